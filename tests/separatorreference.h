#pragma once

#include <QByteArray>
#include <QList>

namespace TestSupport {

// Where decoding cuts a whole line, found the plain way, to hold the
// one-pass scan to: each field ends at the first "$$$" from its start, and
// an empty key ends the message (its separator is the last one kept).
inline QList<qsizetype> separatorsByFind(const QByteArray &line)
{
    QList<qsizetype> found;
    for (qsizetype fieldStart = 0;;) {
        const qsizetype at = line.indexOf("$$$", fieldStart);
        if (at < 0)
            return found;
        found.append(at);
        if (found.size() % 2 == 1 && at == fieldStart)
            return found;
        fieldStart = at + 3;
    }
}

} // namespace TestSupport
