// A 100 MiB line through the hub over loopback TCP, each way, against the
// bare system calls over the same kind of connection: what the event loop,
// the socket notifiers and the line buffer add on top of the kernel.
//
// Both sides of a figure run in every iteration, in turn, so that they see
// the same machine; the counters are medians of the iterations in wall time
// (two threads do the work, so CPU time of one would not tell the whole cost).
// Each figure starts from a reset heap and one untimed round, and the line
// buffer maps memory of its own, so no benchmark run before changes it.
// receive_x = hub / bare receive, goal ≤ 2; send_x = hub / bare send, goal
// ≤ 1.5. The receive figure also has a second baseline, a receiver that
// keeps the line in new memory as the hub must (vs_keeping_x, goal ≤ 1.5).
// A 64 MiB line of one-byte fields through the hub, shown as the window
// shows it, against that same receiver of its bytes, which maps new memory
// for each line (dense_receive_x, goal ≤ 3): what the record of where its
// fields end costs the network thread, made as the bytes arrive.

#include "benchevents.h"
#include "benchmeasures.h"
#include "benchsockets.h"
#include "hubsession.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Tolvane;
using namespace Tolvane::Bench;

namespace {

constexpr qint64 LineBytes = qint64(100) << 20;
constexpr qint64 BareBuffer = 256 * 1024; // what LineBuffer reads at a time
constexpr qint64 ServedBytes = servedBytes(LineBytes);

void serveLine(int fd)
{
    serveLongLine(fd, LineBytes);
}

// Through the hub as the window's network thread takes it: a poll pass each
// millisecond, standing for the window's tick, the line decoded into the
// received list. From the server's first byte to the list holding the line; -1 when
// the line did not arrive whole.
double hubReceiveMs()
{
    ReceivingSession hub;
    if (hub.serverFd < 0)
        return -1;
    const auto start = std::chrono::steady_clock::now();
    std::thread server(serveLine, std::exchange(hub.serverFd, -1));
    const bool done = hub.waitForLine();
    const double ms = millisecondsSince(start);
    server.join();
    return done && hub.received.value(0).size() == LineBytes ? ms : -1;
}

// The least a receiver does: recv() into one buffer of the size the hub
// reads at a time, until the end; blocking, so no event loop at all.
double bareReceiveMs()
{
    SocketPair pair;
    if (!pair.openLoopback())
        return -1;
    static std::vector<char> buffer = std::vector<char>(size_t(BareBuffer));
    const auto start = std::chrono::steady_clock::now();
    std::thread server(serveLine, std::exchange(pair.server, -1));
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
double keepingReceiveMsOf(void (*serve)(int), qint64 served)
{
    SocketPair pair;
    if (!pair.openLoopback())
        return -1;
    constexpr size_t HugePage = size_t(2) << 20;
    const size_t length = (size_t(served) + HugePage - 1) & ~(HugePage - 1);
    const auto start = std::chrono::steady_clock::now();
    std::thread server(serve, std::exchange(pair.server, -1));
    void *memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    qint64 total = 0;
    bool whole = false;
    if (memory != MAP_FAILED) {
        ::madvise(memory, length, MADV_HUGEPAGE);
        char *const line = static_cast<char *>(memory);
        for (ssize_t got; total < served
             && (got = ::recv(pair.client, line + total, size_t(std::min(BareBuffer, served - total)), 0)) != 0;) {
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            total += got;
        }
        whole = total == served && std::memchr(line, '\n', size_t(total)) == line + served - 1;
    }
    const double ms = millisecondsSince(start);
    server.join();
    pair.closeBoth();
    if (memory != MAP_FAILED)
        ::munmap(memory, length);
    return whole ? ms : -1;
}

double keepingReceiveMs()
{
    return keepingReceiveMsOf(serveLine, ServedBytes);
}

// One way of moving the line: its name in a failure, and its time in ms
// (-1 when the line did not arrive whole).
struct Side
{
    const char *through;
    double (*ms)();
};

// Every side once per iteration, in turn, after one untimed round; the
// iteration's time is the first side's. The median time of each side, or
// none once the benchmark has been told which side failed.
template<size_t N>
std::optional<std::array<double, N>> medianTimes(benchmark::State &state, const std::array<Side, N> &sides)
{
    resetHeap();
    for (const Side &side : sides)
        side.ms();
    std::array<std::vector<double>, N> times;
    for (auto _ : state) {
        for (size_t i = 0; i < N; ++i) {
            const double ms = sides[i].ms();
            if (ms < 0) {
                state.SkipWithError(QByteArray("the line did not arrive whole through ") + sides[i].through);
                return std::nullopt;
            }
            times[i].push_back(ms);
        }
        state.SetIterationTime(times[0].back() / 1000);
    }
    std::array<double, N> medians{};
    for (size_t i = 0; i < N; ++i)
        medians[i] = median(times[i]);
    return medians;
}

void BM_Receive_VsBareRecv(benchmark::State &state)
{
    const auto ms = medianTimes<3>(state, {{{"the hub", hubReceiveMs}, {"recv()", bareReceiveMs}, {"recv() into new memory", keepingReceiveMs}}});
    if (!ms)
        return;
    const auto [hub, bare, keeping] = *ms;
    state.counters["hub_ms"] = hub;
    state.counters["bare_ms"] = bare;
    state.counters["receive_x"] = hub / bare;
    state.counters["keeping_ms"] = keeping;
    state.counters["vs_keeping_x"] = hub / keeping;
}
BENCHMARK(BM_Receive_VsBareRecv)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr qint64 DensePairs = (qint64(64) << 20) / DensePair;

void serveDense(int fd)
{
    serveDenseLine(fd, DensePairs);
}

// The dense line through the hub, from the server's first byte to the
// received message showing it; -1 when it did not arrive whole.
double hubDenseReceiveMs()
{
    ReceivingSession hub;
    if (hub.serverFd < 0)
        return -1;
    const auto start = std::chrono::steady_clock::now();
    std::thread server(serveDense, std::exchange(hub.serverFd, -1));
    const bool done = hub.waitForLine();
    const double ms = millisecondsSince(start);
    server.join();
    return done && hub.received.count() == DensePairs + 1 ? ms : -1;
}

double keepingDenseReceiveMs()
{
    return keepingReceiveMsOf(serveDense, denseServedBytes(DensePairs));
}

void BM_DenseReceive_VsKeeping(benchmark::State &state)
{
    const auto ms = medianTimes<2>(state, {{{"the hub", hubDenseReceiveMs}, {"recv() into new memory", keepingDenseReceiveMs}}});
    if (!ms)
        return;
    const auto [hub, keeping] = *ms;
    state.counters["hub_ms"] = hub;
    state.counters["keeping_ms"] = keeping;
    state.counters["dense_receive_x"] = hub / keeping;
}
BENCHMARK(BM_DenseReceive_VsKeeping)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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
    LoopbackListener listener;
    if (!listener.listen())
        return -1;
    HubSession session;
    const int serverFd = Bench::connectSlot1(session, listener);
    if (serverFd < 0)
        return -1;
    qint64 read = 0;
    std::thread server([serverFd, &read] { read = readToEnd(serverFd); });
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
    SocketPair pair;
    if (!pair.openLoopback())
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
    const auto ms = medianTimes<2>(state, {{{"the hub", hubSendMs}, {"send()", bareSendMs}}});
    if (!ms)
        return;
    const auto [hub, bare] = *ms;
    state.counters["hub_ms"] = hub;
    state.counters["bare_ms"] = bare;
    state.counters["send_x"] = hub / bare;
}
BENCHMARK(BM_Send_VsBareSend)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
