// Fuzz target: the line splitting of the connection's receive buffer
// (LineBuffer), whose input is whatever a server sends, in whatever pieces
// the network delivers it.
//
// The buffer receives from one end of a socket pair; this target writes the
// bytes into the other end piece by piece and, after each piece, receives
// until nothing more is there and takes every line that piece completed. A
// local stream socket hands each write to the reader before send() returns,
// so what a receive finds at each step is fixed by the input alone and every
// run of an input is the same. A second buffer is handed the same pieces
// with append(), as bytes that came some other way, and must cut them alike.
//
// Properties: the lines come out exactly as a reference splitter cuts the
// whole stream (a line ends at LF; one CR right before the LF is dropped,
// any other CR is kept), whatever the piece boundaries and however receives
// and takes interleave; each line's separators, found while its end was
// looked for, are those a plain search of the whole line finds; a partial
// line is kept, and is no line, until its LF arrives; when the peer closes, the receive tells the end and a pending
// partial line is given up, never handed out as a line; a buffer cleared
// (as for a new connection) holds nothing and cuts new lines as before.
//
// Input: one flags byte, then pieces, each a length byte L and L bytes of
// stream (the last piece may be cut short by the end of the input).
// Flags: bit 0, the peer closes at the end (else the buffer is cleared);
// bit 1, the peer closes by shutdown() rather than close(); bit 2, lines
// are taken after every receive, as the connection does (it stops reading
// while a line waits), rather than once a piece is all received; bit 3,
// each piece is its bytes repeated 1024 times, so lines reach the length
// at which the buffer hands a line over in itself.

#include "fuzzcheck.h"
#include "linebuffer.h"
#include "separatorreference.h"

#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

using namespace Tolvane;
using TestSupport::separatorsByFind;

namespace {

constexpr qsizetype LongPieceRepeat = 1024;

// The stream cut into lines: a line ends at LF, and one CR right before the
// LF is not part of it. Bytes after the last LF are the partial line.
QList<QByteArray> referenceLines(QByteArrayView stream, QByteArray *partial)
{
    QList<QByteArray> lines;
    QByteArray current;
    for (const char c : stream) {
        if (c == '\n') {
            if (current.endsWith('\r'))
                current.chop(1);
            lines.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    *partial = current;
    return lines;
}

// Cuts lines out of one buffer and checks each against the reference.
struct Reader
{
    const QList<QByteArray> &expected;
    const QByteArray &stream;
    LineBuffer buffer;
    QList<QByteArray> got;

    void takeLines()
    {
        while (buffer.hasLine()) {
            FUZZ_CHECK(got.size() < expected.size());
            const ReceivedLine line = buffer.takeLine();
            got.append(line.bytes);
            if (TestSupport::offsetsOf(line.separators) != separatorsByFind(line.bytes)) {
                FuzzSupport::dump("line", line.bytes);
                FUZZ_CHECK(TestSupport::offsetsOf(line.separators) == separatorsByFind(line.bytes));
            }
            if (got.last() != expected.at(got.size() - 1)) {
                FuzzSupport::dump("stream", stream);
                FuzzSupport::dump("expected", expected.at(got.size() - 1));
                FuzzSupport::dump("got", got.last());
                FUZZ_CHECK(got.last() == expected.at(got.size() - 1));
            }
        }
    }

    // Receives until nothing more is there (or the end, or an error).
    LineBuffer::Received receiveAll(int fd, bool takeEachTime)
    {
        for (;;) {
            int error = 0;
            const LineBuffer::Received received = buffer.receiveFrom(fd, error);
            if (received == LineBuffer::Received::Error) {
                std::fprintf(stderr, "receive failed: %s\n", std::strerror(error));
                FUZZ_CHECK(!"a receive failed while the peer was connected");
            }
            if (received != LineBuffer::Received::Data)
                return received;
            if (takeEachTime)
                takeLines();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned flags = data[0];
    const bool peerCloses = flags & 1;
    const bool byShutdown = flags & 2;
    const bool takeEachTime = flags & 4;
    const qsizetype repeat = (flags & 8) ? LongPieceRepeat : 1;

    QList<QByteArray> pieces;
    QByteArray stream;
    for (size_t at = 1; at < size;) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        pieces.append(QByteArray(reinterpret_cast<const char *>(data + at + 1), qsizetype(length)).repeated(repeat));
        stream.append(pieces.last());
        at += 1 + length;
    }
    QByteArray partial;
    const QList<QByteArray> expected = referenceLines(stream, &partial);

    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0);
    const int fd = ends[0];
    const int peer = ends[1];

    Reader received{expected, stream};
    Reader appended{expected, stream};
    QByteArray delivered;
    for (const QByteArray &piece : pieces) {
        // A piece larger than the socket's buffers goes in as it drains.
        QByteArrayView rest(piece);
        while (!rest.isEmpty()) {
            const ssize_t sent = ::send(peer, rest.data(), size_t(rest.size()), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            FUZZ_CHECK(sent > 0 || errno == EAGAIN || errno == EWOULDBLOCK);
            if (sent > 0)
                rest = rest.sliced(sent);
            FUZZ_CHECK(received.receiveAll(fd, takeEachTime) == LineBuffer::Received::NothingYet);
        }
        delivered.append(piece);
        appended.buffer.append(piece);

        // Every line completed so far, then no line; the partial line is
        // held and is what is left.
        received.takeLines();
        appended.takeLines();
        const qsizetype complete = delivered.count('\n');
        FUZZ_CHECK(received.got.size() == complete);
        FUZZ_CHECK(appended.got.size() == complete);
        const bool partialHeld = !delivered.endsWith('\n') && !delivered.isEmpty();
        FUZZ_CHECK(received.buffer.isEmpty() == !partialHeld);
        FUZZ_CHECK(appended.buffer.isEmpty() == !partialHeld);
    }
    FUZZ_CHECK(received.got == expected);
    FUZZ_CHECK(appended.got == expected);

    if (peerCloses) {
        if (byShutdown)
            FUZZ_CHECK(::shutdown(peer, SHUT_WR) == 0);
        else
            FUZZ_CHECK(::close(peer) == 0);
        // The end is told, and told again; the partial line stays no line.
        FUZZ_CHECK(received.receiveAll(fd, takeEachTime) == LineBuffer::Received::End);
        FUZZ_CHECK(received.receiveAll(fd, takeEachTime) == LineBuffer::Received::End);
        FUZZ_CHECK(!received.buffer.hasLine());
        FUZZ_CHECK(received.buffer.isEmpty() == partial.isEmpty());
        FUZZ_CHECK(received.got == expected);
        if (byShutdown)
            ::close(peer);
    } else {
        // Cleared for a new connection: the partial line is gone, and the
        // next line is cut as the first would be.
        received.buffer.clear();
        FUZZ_CHECK(received.buffer.isEmpty() && !received.buffer.hasLine());
        FUZZ_CHECK(::send(peer, "next\r\n", 6, MSG_NOSIGNAL) == 6);
        FUZZ_CHECK(received.receiveAll(fd, false) == LineBuffer::Received::NothingYet);
        FUZZ_CHECK(received.buffer.hasLine());
        FUZZ_CHECK(received.buffer.takeLine().bytes == "next");
        FUZZ_CHECK(received.buffer.isEmpty() && !received.buffer.hasLine());
        ::close(peer);
    }
    ::close(fd);
    return 0;
}
