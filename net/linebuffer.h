#pragma once

#include "linescan.h"
#include "peerbudget.h"
#include "receivedline.h"

#include <QByteArray>

namespace Tolvane {

// What a server has sent and the caller has not taken yet, cut into lines:
// a line ends at LF, and one CR right before the LF is not part of it.
//
// Each byte is looked at once however the line arrives: the search for the
// line's end also finds where its fields end (LineScan). A long line
// leaves in the buffer itself rather than as a copy of it, so a line of N
// bytes costs little more than N at its peak and linear time overall. A
// line that outgrows a small buffer gets a mapping of its own, grown in
// place, so its cost does not depend on what the heap held before.
class LineBuffer
{
public:
    enum class Received { Data,
                          NothingYet,
                          End,
                          Error,
                          TooLong };

    static constexpr qsizetype ReceiveChunk = 256 * 1024;

    // What the buffer holds, its record of where the line's fields end
    // included, counts for `holder` in `budget`, which must outlive it;
    // without a budget it may hold what the machine allows
    // (PeerBudget::machineLimit()).
    LineBuffer() = default;
    LineBuffer(PeerBudget *budget, int holder) : m_budget(budget), m_holder(holder) {}

    // One recv() of at most ReceiveChunk bytes from `fd`, a non-blocking
    // stream socket. End: the peer has closed its sending side. Error: the
    // errno is in `error`. TooLong: the buffer holds no complete line and
    // may not grow, as it holds the most of the budget's holders and no room
    // is left; nothing was read. Raises std::bad_alloc when memory for the
    // bytes cannot be had.
    Received receiveFrom(int fd, int &error);
    // Appends bytes that arrived some other way.
    void append(QByteArrayView bytes);

    // A complete line is buffered.
    bool hasLine();
    // The first complete line, without its end, and its fields' ends;
    // hasLine() must be true.
    ReceivedLine takeLine();
    // Bytes are buffered, a partial line or lines.
    bool isEmpty() const { return m_buffer.size() == m_head; }
    // Bytes of the line not yet complete, as far as they have arrived.
    qsizetype partialLineBytes() const { return m_buffer.size() - m_head; }
    // Drops everything and gives the memory back.
    void clear();

private:
    bool makeRoom();
    // The bytes received and not taken, and the record of their fields.
    qsizetype heldBytes() const;
    // How many bytes more the buffer may take, at least `least`; -1 when
    // `least` cannot be had.
    qsizetype roomToGrow(qsizetype least);
    // Tells the budget what the buffer holds now.
    void weigh();
    void dropConsumedBytes();

    // Received bytes not yet taken start at m_head, where the line being
    // scanned starts; m_lf is the LF that ends the first complete line, -1
    // when none is known.
    // The buffer grows by a quarter at a time, not doubled: the address
    // space it holds beyond a long line counts against a limit on it.
    QByteArray m_buffer;
    PeerBudget *m_budget = nullptr;
    int m_holder = -1;
    qsizetype m_head = 0;
    LineScan m_scan;
    qsizetype m_lf = -1;
};

} // namespace Tolvane
