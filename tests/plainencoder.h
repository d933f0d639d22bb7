#pragma once

#include "keyvaluelist.h"
#include "linepieces.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>

// The line a message makes, built the plainest way there is, for the
// program's encoder and writer to be held to; and the bytes a line's pieces
// stand for, joined.
namespace TestSupport {

// Every key and every value, in order, joined by "$$$"; no pairs, no bytes.
inline QByteArray plainLine(const QList<Tolvane::KeyValue> &pairs)
{
    QByteArrayList fields;
    for (const Tolvane::KeyValue &pair : pairs)
        fields << pair.key << pair.value;
    return fields.join("$$$");
}

inline QByteArray joined(const Tolvane::LinePieces &line)
{
    QByteArray bytes;
    for (const QByteArray &piece : line.pieces())
        bytes += piece;
    return bytes;
}

} // namespace TestSupport
