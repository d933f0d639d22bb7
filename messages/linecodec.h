#pragma once

#include "constants.h"
#include "keyvaluelist.h"
#include "linepieces.h"
#include "receivedline.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// The one-line wire form of a message: key1$$$value1$$$key2$$$value2...
// No header, no count, no quoting, no escaping; bytes pass unchanged.
// Neither direction fails.
namespace Tolvane {

// Joins the pairs in order: every key and value, neighbours separated by one
// FieldSeparator. Nothing is checked: a key or value that holds "$$$", or
// ends with "$", decodes differently from how it was sent. No pairs give the
// empty line. The keys and values are the pieces themselves, shared, never
// copied: the line is only ever joined on its way into the socket.
LinePieces encodeLine(const QList<KeyValue> &pairs);

// Calls onPair(QByteArrayView key, QByteArrayView value) for each entry of
// `line`, in line order, with views into `line`, cutting it at `separators`,
// the offsets LineScan found in it. Fields alternate key, value; a key at
// the end without a value gets an empty value, and the first empty field in
// key position ends decoding (whatever follows is dropped). No byte of the
// line is looked at.
template<typename OnPair>
void forEachPair(QByteArrayView line, const FieldEnds &separators, OnPair &&onPair)
{
    qsizetype start = 0;
    qsizetype index = 0;
    QByteArrayView key;
    // Takes the field that ends at `end`; false once the message has ended.
    const auto takeField = [&](qsizetype end) {
        Q_ASSERT(start <= end && end <= line.size());
        const QByteArrayView field = line.sliced(start, end - start);
        start = end + FieldSeparator.size();
        if (index++ % 2 == 0) {
            key = field;
            return !key.isEmpty();
        }
        onPair(key, field);
        return true;
    };
    bool goesOn = true;
    separators.forEachFrom(0, [&](qsizetype end) { return goesOn = takeField(end); });
    if (goesOn && takeField(line.size()) && index % 2 == 1)
        onPair(key, QByteArrayView());
}

// The same for a line not scanned before: one pass finds its separators.
template<typename OnPair>
void forEachPair(QByteArrayView line, OnPair &&onPair)
{
    forEachPair(line, LineScan::separatorsOf(line), std::forward<OnPair>(onPair));
}

// forEachPair() collected into owned entries.
QList<KeyValue> decodeLine(QByteArrayView line);

// What Send makes of a composed message: the line to write, or the first
// entry that keeps the message from going out and why.
struct LineToSend
{
    enum class Blocker
    {
        None,
        EmptyValue, // the entry's value is empty
        LineBreak,  // its key or value holds LF
    };
    Blocker blocker = Blocker::None;
    // The entry that blocks (its index, from 0), and its key; -1 and empty
    // when none does.
    int index = -1;
    QByteArray key;
    // The encoded line, without CR LF; empty when an entry blocks.
    LinePieces line;
};

// Encodes `entries`, each with its own value. The first entry, in order,
// whose value is empty or whose key or value holds LF blocks the whole
// message. A line ends at LF: every server, and the relay, would take what
// follows it for a second message. CR alone ends nothing and goes out as it
// is, and so does "$$$".
LineToSend lineToSend(const QList<KeyValue> &entries);

} // namespace Tolvane
