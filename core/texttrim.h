#pragma once

#include <QByteArray>
#include <QString>

#include <type_traits>

namespace Tolvane {

// Removes blanks and control characters (every code up to and including the
// blank) from both ends. Unlike QString::trimmed(), it strips control
// characters such as U+0001 and keeps non-ASCII spaces.
template<typename Text>
Text trimText(const Text &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto isTrimmed = [](auto c) {
        if constexpr (std::is_same_v<decltype(c), QChar>)
            return c.unicode() <= 0x20u;
        else
            return uchar(c) <= 0x20u;
    };
    while (begin < end && isTrimmed(text.at(begin)))
        ++begin;
    while (end > begin && isTrimmed(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace Tolvane
