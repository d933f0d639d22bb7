#pragma once

#include "keyvaluelist.h"
#include "keyvaluerows.h"
#include "receivedmessage.h"

#include <QByteArrayList>

namespace TestSupport {

// A received line decoded the plain way, to hold the program's view of it
// to: each field ends at the first "$$$" from its start (or at the line's
// end), fields alternate key and value, a last key without a value gets an
// empty one, and an empty key ends the message.
inline QList<Tolvane::KeyValue> decodeLinePlainly(const QByteArray &line)
{
    QList<Tolvane::KeyValue> entries;
    for (qsizetype start = 0;;) {
        const qsizetype keyEnd = line.indexOf("$$$", start);
        const QByteArray key = line.mid(start, (keyEnd < 0 ? line.size() : keyEnd) - start);
        if (key.isEmpty())
            return entries;
        if (keyEnd < 0) {
            entries.append({key, QByteArray()});
            return entries;
        }
        const qsizetype valueStart = keyEnd + 3;
        const qsizetype valueEnd = line.indexOf("$$$", valueStart);
        entries.append({key, line.mid(valueStart, (valueEnd < 0 ? line.size() : valueEnd) - valueStart)});
        if (valueEnd < 0)
            return entries;
        start = valueEnd + 3;
    }
}

// The rows of a received message as each of its readers reads them, key,
// value, key, value...: "view" through the rows a grid shows (the
// placeholder row of an empty message included), "entries" through
// key() and value(), "saved" as Save Received takes them.
struct MessageReadings
{
    QByteArrayList view;
    QByteArrayList entries;
    QByteArrayList saved;
};

inline MessageReadings readingsOf(const Tolvane::ReceivedMessage &message)
{
    MessageReadings readings;
    Tolvane::ReceivedMessage &shown = const_cast<Tolvane::ReceivedMessage &>(message);
    Tolvane::KeyValueRows rows(&shown);
    while (rows.canFetchMore({}))
        rows.fetchMore({});
    for (int row = 0; row < rows.rowCount(); ++row) {
        for (int column = 0; column < 2; ++column)
            readings.view << rows.index(row, column).data(Tolvane::KeyValueList::NarrowTextRole).toByteArray();
    }
    for (int row = 0; row < message.count(); ++row)
        readings.entries << message.key(row) << message.value(row);
    for (const Tolvane::KeyValue &row : Tolvane::ReceivedMessage::rowsOf(message.line()))
        readings.saved << row.key << row.value;
    return readings;
}

} // namespace TestSupport
