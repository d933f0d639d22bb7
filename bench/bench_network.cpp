// A 100 MiB line through the hub over loopback TCP, each way, against the
// bare system calls over the same kind of connection: what the event loop,
// the socket notifiers and the line buffer add on top of the kernel.
//
// Both sides of a figure run in every iteration, in turn, so that they see
// the same machine; the counters are medians of the iterations in wall time
// (two threads do the work, so CPU time of one would not tell the whole cost).
// receive_x = hub / bare receive, goal ≤ 2; send_x = hub / bare send, goal
// ≤ 1.5. The receive figure also has a second baseline, a receiver that
// keeps the line in new memory as the hub must (vs_keeping_x).

#include "benchevents.h"
#include "hubsession.h"
#include "keyvaluelist.h"
#include "linecodec.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Tolvane;

namespace {

constexpr qint64 LineBytes = qint64(100) << 20;
constexpr qint64 BareBuffer = 256 * 1024; // what LineBuffer reads at a time
constexpr qint64 ServerPiece = 64 * 1024;

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2]
                              : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Both ends of one TCP connection over 127.0.0.1, blocking, each owned by
// whoever takes it.
struct LoopbackPair
{
    int client = -1;
    int server = -1;

    bool open()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bool ok = ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::listen(listener, 1) == 0
            && ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0;
        if (ok) {
            // A loopback connect completes from the listen queue before accept.
            client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ok = client >= 0 && ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        }
        if (ok) {
            server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ok = server >= 0;
        }
        ::close(listener);
        if (!ok)
            closeBoth();
        return ok;
    }
    void closeBoth()
    {
        if (client >= 0)
            ::close(std::exchange(client, -1));
        if (server >= 0)
            ::close(std::exchange(server, -1));
    }
};

bool sendAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

// The server's side of the receive figure: "Key$$$", LineBytes of value and
// CR LF, sent in pieces from one small buffer, then the end.
void serveLongLine(int fd)
{
    static const std::vector<char> piece(size_t(ServerPiece), 'v');
    bool ok = sendAll(fd, "Key$$$", 6);
    for (qint64 left = LineBytes; ok && left > 0; left -= ServerPiece)
        ok = sendAll(fd, piece.data(), std::min(left, ServerPiece));
    if (ok)
        sendAll(fd, "\r\n", 2);
    ::close(fd);
}
constexpr qint64 ServedBytes = 6 + LineBytes + 2;

// The server's side of the send figure: everything read into one small
// buffer until the end; what it read.
qint64 readToEnd(int fd)
{
    static thread_local char piece[ServerPiece];
    qint64 total = 0;
    for (ssize_t got; (got = ::recv(fd, piece, sizeof piece, 0)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        total += got;
    }
    ::close(fd);
    return total;
}

// Through the hub as the window's network thread takes it: a poll each time
// the connection says a line has arrived, the line decoded into the received
// list. From the server's first byte to the list holding the line; -1 when
// the line did not arrive whole.
double hubReceiveMs()
{
    LoopbackPair pair;
    if (!pair.open())
        return -1;
    HubSession session;
    KeyValueList received;
    QObject::connect(&session, &HubSession::lineReceived,
                     [&received](int, const QByteArray &line) { decodeLineInto(line, received); });
    LineConnection &connection = *session.findChild<LineConnection *>(QStringLiteral("slot1"));
    QObject::connect(&connection, &LineConnection::arrived, &session, &HubSession::poll);
    connection.adoptConnectedSocket(std::exchange(pair.client, -1));
    const auto start = std::chrono::steady_clock::now();
    std::thread server(serveLongLine, std::exchange(pair.server, -1));
    const bool done = Bench::runEventsUntil([&] { return !received.isEmpty() || !connection.isConnected(); });
    const double ms = millisecondsSince(start);
    server.join();
    return done && received.value(0).size() == LineBytes ? ms : -1;
}

// The least a receiver does: recv() into one buffer of the size the hub
// reads at a time, until the end; blocking, so no event loop at all.
double bareReceiveMs()
{
    LoopbackPair pair;
    if (!pair.open())
        return -1;
    static std::vector<char> buffer = std::vector<char>(size_t(BareBuffer));
    const auto start = std::chrono::steady_clock::now();
    std::thread server(serveLongLine, std::exchange(pair.server, -1));
    qint64 total = 0;
    for (ssize_t got; (got = ::recv(pair.client, buffer.data(), buffer.size(), 0)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        total += got;
    }
    const double ms = millisecondsSince(start);
    server.join();
    pair.closeBoth();
    return total == ServedBytes ? ms : -1;
}

// The least a receiver that keeps the line does: recv() straight into new
// memory of the line's size, in huge pages where the system gives them (as
// the hub's buffer is), then the line's end found by reading it once. What
// this costs beyond the bare recv() is the system zeroing and mapping the
// new memory, which no receiver that keeps the line escapes.
double keepingReceiveMs()
{
    LoopbackPair pair;
    if (!pair.open())
        return -1;
    constexpr size_t HugePage = size_t(2) << 20;
    const size_t length = (size_t(ServedBytes) + HugePage - 1) & ~(HugePage - 1);
    const auto start = std::chrono::steady_clock::now();
    std::thread server(serveLongLine, std::exchange(pair.server, -1));
    void *memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    qint64 total = 0;
    bool whole = false;
    if (memory != MAP_FAILED) {
        ::madvise(memory, length, MADV_HUGEPAGE);
        char *const line = static_cast<char *>(memory);
        for (ssize_t got; total < ServedBytes
             && (got = ::recv(pair.client, line + total, size_t(std::min(BareBuffer, ServedBytes - total)), 0)) != 0;) {
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            total += got;
        }
        whole = total == ServedBytes && std::memchr(line, '\n', size_t(total)) == line + ServedBytes - 1;
    }
    const double ms = millisecondsSince(start);
    server.join();
    pair.closeBoth();
    if (memory != MAP_FAILED)
        ::munmap(memory, length);
    return whole ? ms : -1;
}

void BM_Receive_VsBareRecv(benchmark::State &state)
{
    std::vector<double> hub, bare, keeping;
    for (auto _ : state) {
        const double hubMs = hubReceiveMs();
        const double bareMs = bareReceiveMs();
        const double keepingMs = keepingReceiveMs();
        if (hubMs < 0 || bareMs < 0 || keepingMs < 0) {
            state.SkipWithError(hubMs < 0 ? "the line did not arrive whole through the hub"
                                          : "the line did not arrive whole through recv()");
            return;
        }
        hub.push_back(hubMs);
        bare.push_back(bareMs);
        keeping.push_back(keepingMs);
        state.SetIterationTime(hubMs / 1000);
    }
    state.counters["hub_ms"] = median(hub);
    state.counters["bare_ms"] = median(bare);
    state.counters["receive_x"] = median(hub) / median(bare);
    state.counters["keeping_ms"] = median(keeping);
    state.counters["vs_keeping_x"] = median(hub) / median(keeping);
}
BENCHMARK(BM_Receive_VsBareRecv)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

const QByteArray &lineToWrite()
{
    static const QByteArray line = QByteArray("Key$$$") + QByteArray(LineBytes, 'v');
    return line;
}

// A Send through the hub to one server, until the hub says the Send has
// ended (every byte handed to the system); -1 when it failed or the server
// did not read it all.
double hubSendMs()
{
    LoopbackPair pair;
    if (!pair.open())
        return -1;
    HubSession session;
    session.findChild<LineConnection *>(QStringLiteral("slot1"))->adoptConnectedSocket(std::exchange(pair.client, -1));
    qint64 read = 0;
    std::thread server([fd = std::exchange(pair.server, -1), &read] { read = readToEnd(fd); });
    const auto start = std::chrono::steady_clock::now();
    const bool sent = Bench::sendAndWait(session, lineToWrite());
    const double ms = millisecondsSince(start);
    session.disconnectAll();
    server.join();
    return sent && read == lineToWrite().size() + 2 ? ms : -1;
}

// The same bytes with blocking send() calls, no event loop.
double bareSendMs()
{
    LoopbackPair pair;
    if (!pair.open())
        return -1;
    qint64 read = 0;
    std::thread server([fd = std::exchange(pair.server, -1), &read] { read = readToEnd(fd); });
    const QByteArray &line = lineToWrite();
    const auto start = std::chrono::steady_clock::now();
    const bool sent = sendAll(pair.client, line.constData(), line.size()) && sendAll(pair.client, "\r\n", 2);
    const double ms = millisecondsSince(start);
    pair.closeBoth();
    server.join();
    return sent && read == line.size() + 2 ? ms : -1;
}

void BM_Send_VsBareSend(benchmark::State &state)
{
    lineToWrite(); // made, and its pages touched, before anything is timed
    std::vector<double> hub, bare;
    for (auto _ : state) {
        const double hubMs = hubSendMs();
        const double bareMs = bareSendMs();
        if (hubMs < 0 || bareMs < 0) {
            state.SkipWithError(hubMs < 0 ? "the line did not arrive whole through the hub"
                                          : "the line did not arrive whole through send()");
            return;
        }
        hub.push_back(hubMs);
        bare.push_back(bareMs);
        state.SetIterationTime(hubMs / 1000);
    }
    state.counters["hub_ms"] = median(hub);
    state.counters["bare_ms"] = median(bare);
    state.counters["send_x"] = median(hub) / median(bare);
}
BENCHMARK(BM_Send_VsBareSend)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
