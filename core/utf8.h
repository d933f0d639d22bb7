#pragma once

#include <QByteArrayView>

namespace Tolvane {

// Where UTF-8 characters begin and end: the one place that reads the
// encoding's bytes, for every text held as narrow bytes.

// Whether `byte` continues a character rather than starting one.
constexpr bool isUtf8Continuation(uchar byte)
{
    return (byte & 0xC0) == 0x80;
}

// How many bytes the character that starts with `lead` takes, by the lead
// byte alone; 0 when no character starts with it (a continuation byte, or
// 0xF8 and above).
constexpr int utf8SequenceLength(uchar lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    return (lead & 0xF8) == 0xF0 ? 4 : 0;
}

// The start of the character that byte `at` belongs to, in a text of `size`
// bytes read through `byteAt`: `at` moved back over at most three
// continuation bytes, so a cut there never splits a character. Positions at
// either end stay as they are.
template<typename ByteAt>
qsizetype utf8CharacterStart(qsizetype size, qsizetype at, ByteAt byteAt)
{
    for (int i = 0; i < 3 && at > 0 && at < size && isUtf8Continuation(uchar(byteAt(at))); ++i)
        --at;
    return at;
}

inline qsizetype utf8CharacterStart(QByteArrayView text, qsizetype at)
{
    return utf8CharacterStart(text.size(), at, [text](qsizetype i) { return text[i]; });
}

// The length of the valid UTF-8 character that starts at byte `at` of
// `text`, with its code point in `codePoint`; 0 when none does there (a
// stray continuation byte, a cut or overlong sequence, a surrogate, a code
// point past U+10FFFF).
inline int utf8CharacterAt(QByteArrayView text, qsizetype at, char32_t &codePoint)
{
    const uchar lead = uchar(text[at]);
    const int length = utf8SequenceLength(lead);
    if (length == 0 || at + length > text.size())
        return 0;
    static constexpr uchar LeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static constexpr char32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    codePoint = lead & LeadBits[length];
    for (int i = 1; i < length; ++i) {
        const uchar next = uchar(text[at + i]);
        if (!isUtf8Continuation(next))
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < Smallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

} // namespace Tolvane
