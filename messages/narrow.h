#pragma once

#include <QByteArray>
#include <QString>

// Lists and lines hold narrow 8-bit text in the system's character set and go
// onto the wire unchanged. These two functions are the only places where such
// text turns into Unicode (for display and message files) and back.
namespace Tolvane {

inline QString fromNarrow(QByteArrayView text)
{
    return QString::fromLocal8Bit(text);
}

inline QByteArray toNarrow(QStringView text)
{
    return text.toLocal8Bit();
}

} // namespace Tolvane
