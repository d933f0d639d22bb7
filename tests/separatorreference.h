#pragma once

#include "fieldends.h"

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

// The offsets a record holds, read one by one through at() and all at once
// through forEachFrom(), which must agree.
inline QList<qsizetype> offsetsOf(const Tolvane::FieldEnds &ends)
{
    QList<qsizetype> walked;
    ends.forEachFrom(0, [&walked](qsizetype end) {
        walked.append(end);
        return true;
    });
    QList<qsizetype> each;
    for (qsizetype index = 0; index < ends.size(); ++index)
        each.append(ends.at(index));
    return walked == each ? walked : QList<qsizetype>{-1};
}

} // namespace TestSupport
