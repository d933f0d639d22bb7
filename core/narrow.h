#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

// Lists and lines hold narrow text, UTF-8 by the program's own rule (what is
// typed, pasted or loaded is UTF-8), and go onto the wire unchanged. These
// two functions are the only places where such text turns into Unicode (for
// display and message files) and back.
namespace Tolvane {

// Every character is kept, a leading U+FEFF included: QString::fromUtf8()
// takes it for a byte order mark and drops it, so a value that starts with
// one would lose it on display and in a saved file.
inline QString fromNarrow(QByteArrayView text)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(text);
}

inline QByteArray toNarrow(QStringView text)
{
    return text.toUtf8();
}

} // namespace Tolvane
