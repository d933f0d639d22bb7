#pragma once

#include "linescan.h"

#include <QByteArray>
#include <QMetaType>

namespace Tolvane {

// A line as a server sent it, without its end, and where its fields end,
// found while the line's end was looked for so that showing it looks at
// none of its bytes again. A plain value that crosses threads by copy; the
// bytes are shared, never copied.
struct ReceivedLine
{
    QByteArray bytes;
    // Where the fields end: the separators decoding cuts at (LineScan).
    FieldEnds separators;

    // A line that did not come through a scan of its own.
    static ReceivedLine of(const QByteArray &bytes) { return {bytes, LineScan::separatorsOf(bytes)}; }
};

} // namespace Tolvane

Q_DECLARE_METATYPE(Tolvane::ReceivedLine)
