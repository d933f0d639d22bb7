// Fuzz target: the line client's line splitting, whose input is whatever a
// server sends, in whatever pieces the network delivers it.
//
// The real LineClient reads from one end of a socketpair; this target writes
// the bytes into the other end piece by piece and, after each piece, reads
// every line that piece completed, then once more to see that nothing else
// comes. A local stream socket hands each write to the reader before write()
// returns, so what the client can read at each step is fixed by the input
// alone and every run of an input is the same.
//
// Properties: the lines come out exactly as a reference splitter cuts the
// whole stream (a line ends at LF; one CR right before the LF is dropped,
// any other CR is kept), whatever the piece boundaries; a partial line is
// kept until its LF arrives; when the peer closes, a pending partial line is
// given up with one empty read that closes the client, and with nothing
// pending the read fails with "Connection Closed Gracefully.".
//
// Input: one flags byte, then pieces, each a length byte L and L bytes of
// stream (the last piece may be cut short by the end of the input).
// Flags: bit 0, the peer closes at the end (else the client disconnects);
// bit 1, the peer closes by shutdown() rather than close(); bit 2, lines
// are read with a short wait instead of none (data is there either way).

#include "failure.h"
#include "fuzzcheck.h"
#include "lineclient.h"

#include <QList>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

using namespace Tolvane;

namespace {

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

void writeAll(int fd, QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        const ssize_t sent = ::send(fd, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        FUZZ_CHECK(sent > 0);
        bytes = bytes.sliced(sent);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned flags = data[0];
    const bool peerCloses = flags & 1;
    const bool byShutdown = flags & 2;
    const int waitMs = (flags & 4) ? 1 : 0;

    QList<QByteArray> pieces;
    QByteArray stream;
    for (size_t at = 1; at < size;) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        pieces.append(QByteArray(reinterpret_cast<const char *>(data + at + 1), qsizetype(length)));
        stream.append(pieces.last());
        at += 1 + length;
    }
    QByteArray partial;
    const QList<QByteArray> expected = referenceLines(stream, &partial);

    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    const int peer = ends[1];
    LineClient client;
    client.adoptConnectedSocket(ends[0]);
    FUZZ_CHECK(client.isConnected());

    QList<QByteArray> got;
    QByteArray delivered;
    try {
        for (const QByteArray &piece : pieces) {
            writeAll(peer, piece);
            delivered.append(piece);
            // Every line completed so far, one read each, then nothing more.
            const qsizetype complete = delivered.count('\n');
            while (got.size() < complete) {
                got.append(client.readLine(waitMs));
                if (got.last() != expected.at(got.size() - 1)) {
                    FuzzSupport::dump("stream", stream);
                    FuzzSupport::dump("expected", expected.at(got.size() - 1));
                    FuzzSupport::dump("got", got.last());
                    FUZZ_CHECK(got.last() == expected.at(got.size() - 1));
                }
            }
            FUZZ_CHECK(client.readLine(0).isEmpty());
            FUZZ_CHECK(client.isConnected());
        }
    } catch (const Failure &failure) {
        std::fprintf(stderr, "unexpected failure: %s\n", failure.what());
        FUZZ_CHECK(!"a read failed while the peer was connected");
    }
    FUZZ_CHECK(got == expected);

    if (peerCloses) {
        if (byShutdown)
            FUZZ_CHECK(::shutdown(peer, SHUT_WR) == 0);
        else
            FUZZ_CHECK(::close(peer) == 0);
        bool failed = false;
        try {
            const QByteArray last = client.readLine(waitMs);
            FUZZ_CHECK(last.isEmpty());
        } catch (const Failure &failure) {
            failed = true;
            FUZZ_CHECK(failure.text() == QLatin1String("Connection Closed Gracefully."));
        }
        // The partial line is given up, not returned; either way the
        // client has closed.
        FUZZ_CHECK(failed == partial.isEmpty());
        FUZZ_CHECK(!client.isConnected());
        if (byShutdown)
            ::close(peer);
    } else {
        client.disconnect();
        FUZZ_CHECK(!client.isConnected());
        // The peer sees an orderly end, not a reset.
        char byte;
        FUZZ_CHECK(::recv(peer, &byte, 1, 0) == 0);
        ::close(peer);
    }
    return 0;
}
