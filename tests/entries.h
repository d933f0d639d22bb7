#pragma once

// Key/value entries in shapes that QCOMPARE prints readably on a mismatch.

#include "keyvaluelist.h"

#include <QByteArrayList>
#include <QStringList>

namespace TestSupport {

// key1, value1, key2, value2...
inline QByteArrayList flatten(const QList<Tolvane::KeyValue> &entries)
{
    QByteArrayList flat;
    for (const Tolvane::KeyValue &entry : entries)
        flat << entry.key << entry.value;
    return flat;
}

// The pairs of a flat key1, value1, key2, value2... list.
inline QList<Tolvane::KeyValue> pairsOf(const QByteArrayList &flat)
{
    QList<Tolvane::KeyValue> pairs;
    for (qsizetype i = 0; i + 1 < flat.size(); i += 2)
        pairs.append(Tolvane::KeyValue{flat[i], flat[i + 1]});
    return pairs;
}

// Every entry of a list as "key=value".
inline QStringList shown(const Tolvane::KeyValueList &list)
{
    QStringList result;
    for (const Tolvane::KeyValue &entry : list.entries())
        result << QString::fromUtf8(entry.key + '=' + entry.value);
    return result;
}

} // namespace TestSupport
