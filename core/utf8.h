#pragma once

#include <QByteArrayView>

namespace Tolvane {

// The start of the character that byte `at` of the UTF-8 `text` belongs to:
// `at` moved back over at most three continuation bytes, so a cut there
// never splits a character. Positions at either end stay as they are.
inline qsizetype utf8CharacterStart(QByteArrayView text, qsizetype at)
{
    for (int i = 0; i < 3 && at > 0 && at < text.size() && (uchar(text[at]) & 0xC0) == 0x80; ++i)
        --at;
    return at;
}

} // namespace Tolvane
