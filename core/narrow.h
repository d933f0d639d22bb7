#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

// Lists and lines hold narrow 8-bit text in the system's character set and go
// onto the wire unchanged. These two functions are the only places where such
// text turns into Unicode (for display and message files) and back.
namespace Tolvane {

// Every character is kept, a leading U+FEFF included: QString::fromLocal8Bit()
// would take it for a byte order mark and drop it, so a value that starts
// with one would lose it on display and in a saved file.
inline QString fromNarrow(QByteArrayView text)
{
    QStringDecoder decoder(QStringConverter::System,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(text);
}

inline QByteArray toNarrow(QStringView text)
{
    return text.toLocal8Bit();
}

} // namespace Tolvane
