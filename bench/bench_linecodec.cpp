// Message line encoding and decoding: the default two-pair message, a
// 64 MiB line of 1,000,000 fields measured against a scan that only finds
// every separator in the same bytes (the least any decoder has to do), and
// the memory a 100 MiB line takes on its way from a socket to the received
// list.

#include "benchmeasures.h"
#include "benchevents.h"
#include "hubsession.h"
#include "linecodec.h"

#include <QFile>

#include <benchmark/benchmark.h>

#include <chrono>
#include <malloc.h>
#include <memory>
#include <random>
#include <string_view>
#include <thread>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

using namespace Tolvane;
using namespace Tolvane::Bench;

namespace {

constexpr qsizetype LongLineBytes = qsizetype(64) << 20;
constexpr int LongLineFields = 1'000'000;

const QList<KeyValue> &defaultMessage()
{
    static const QList<KeyValue> pairs{{"MsgID", "1000"}, {"Description", "Test Msg"}};
    return pairs;
}

// 500,000 pairs whose line is exactly 64 MiB. Field lengths vary around 64
// bytes; the bytes are printable ASCII and high bytes, with a lone "$" here
// and there (never at a field's end, never two in a row), so the decoder
// meets false starts as a real line with prices in it would.
const QList<KeyValue> &longPairs()
{
    static const QList<KeyValue> pairs = [] {
        const qsizetype contentBytes = LongLineBytes - qsizetype(LongLineFields - 1) * FieldSeparator.size();
        const qsizetype base = contentBytes / LongLineFields;
        const qsizetype extra = contentBytes % LongLineFields; // fields that get one byte more

        std::mt19937 random(20240521);
        std::uniform_int_distribution<int> spread(-30, 30);
        std::uniform_int_distribution<int> byte(0x21, 0xfe);
        auto field = [&](qsizetype length) {
            QByteArray text(length, Qt::Uninitialized);
            for (qsizetype i = 0; i < length; ++i) {
                char c = char(byte(random));
                if (c == '$' && (i + 1 == length || (i > 0 && text[i - 1] == '$')))
                    c = 'x';
                text[i] = c;
            }
            return text;
        };

        QList<KeyValue> result;
        result.reserve(LongLineFields / 2);
        for (int i = 0; i < LongLineFields; i += 2) {
            // Neighbouring fields share one length offset with opposite signs,
            // so the total stays exact.
            const int d = spread(random);
            const qsizetype keyLength = base + d + (i < extra ? 1 : 0);
            const qsizetype valueLength = base - d + (i + 1 < extra ? 1 : 0);
            result.append(KeyValue{field(keyLength), field(valueLength)});
        }
        return result;
    }();
    return pairs;
}

const QByteArray &longLine()
{
    static const QByteArray line = [] {
        QByteArray text = encodeLine(longPairs());
        if (text.size() != LongLineBytes)
            qFatal("long line has %lld bytes", qlonglong(text.size()));
        if (decodeLine(text) != longPairs())
            qFatal("long line does not decode into its pairs");
        return text;
    }();
    return line;
}

// The baseline: every separator found, nothing else done with the fields.
qsizetype countSeparators(QByteArrayView line)
{
    const std::string_view text(line.data(), size_t(line.size()));
    const std::string_view separator(FieldSeparator.data(), size_t(FieldSeparator.size()));
    qsizetype count = 0;
    for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, at + separator.size()))
        ++count;
    return count;
}

// Decodes without keeping anything, through the zero-copy core.
qsizetype sumOfFieldSizes(QByteArrayView line)
{
    qsizetype sum = 0;
    forEachPair(line, [&sum](QByteArrayView key, QByteArrayView value) { sum += key.size() + value.size(); });
    return sum;
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

void BM_EncodeDefaultMessage(benchmark::State &state)
{
    const QList<KeyValue> &pairs = defaultMessage();
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeLine(pairs));
}
BENCHMARK(BM_EncodeDefaultMessage);

void BM_DecodeDefaultMessage(benchmark::State &state)
{
    const QByteArray line = encodeLine(defaultMessage());
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeLine(line));
}
BENCHMARK(BM_DecodeDefaultMessage);

// What the poll does with a 100 MiB line, and the most memory it takes at
// once above what was in use before: the hub reads the line from a socket,
// reports it, and it is decoded into the received list, which keeps it.
// One copy is the least any reader that keeps the line needs, so peak_x is
// the peak over the line's size; it stays below about 1.2. The server is a
// thread that sends the line in 64 KiB pieces from one small buffer, so its
// side takes nothing that counts. The hub runs on this thread's event loop
// and polls whenever its connection says a line (or the end) has arrived,
// as the window's network thread does.
void BM_ReceivedLine_Peak(benchmark::State &state)
{
    constexpr qint64 LineBytes = qint64(100) << 20;
    static constexpr qint64 Piece = 64 * 1024;
    double peakBytes = 0;
    for (auto _ : state) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        HubSession session;
        KeyValueList received;
        QObject::connect(&session, &HubSession::lineReceived,
                         [&received](int, const QByteArray &line) { decodeLineInto(line, received); });
        LineConnection &connection = *session.findChild<LineConnection *>(QStringLiteral("slot1"));
        QObject::connect(&connection, &LineConnection::arrived, &session, &HubSession::poll);
        connection.adoptConnectedSocket(fds[0]);
        if (!resetPeakMemory()) {
            ::close(fds[1]);
            state.SkipWithError("cannot reset the peak of resident memory (/proc/self/clear_refs)");
            return;
        }
        const qint64 idle = statusBytes("VmRSS");
        std::thread server([fd = fds[1]] {
            static char piece[Piece];
            std::fill(std::begin(piece), std::end(piece), 'v');
            auto sendAll = [fd](const char *data, qint64 size) {
                while (size > 0) {
                    const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
                    if (sent <= 0)
                        return false;
                    data += sent;
                    size -= sent;
                }
                return true;
            };
            bool ok = sendAll("Key$$$", 6);
            for (qint64 left = LineBytes; ok && left > 0; left -= Piece)
                ok = sendAll(piece, std::min(left, Piece));
            if (ok)
                sendAll("\r\n", 2);
            ::close(fd);
        });
        const bool arrived = Bench::runEventsUntil([&] { return !received.isEmpty() || !connection.isConnected(); });
        server.join();
        peakBytes = double(statusBytes("VmHWM") - idle);
        if (!arrived || received.value(0).size() != LineBytes) {
            state.SkipWithError("the line did not arrive whole");
            return;
        }
    }
    state.counters["line_MiB"] = double(LineBytes) / (1 << 20);
    state.counters["peak_MiB"] = peakBytes / (1 << 20);
    state.counters["peak_x"] = peakBytes / double(LineBytes);
}
// Before the long-line figures, whose freed memory the allocator would
// hand out again without it counting as new.
BENCHMARK(BM_ReceivedLine_Peak)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LongLine_FindSeparators(benchmark::State &state)
{
    const QByteArray &line = longLine();
    for (auto _ : state)
        benchmark::DoNotOptimize(countSeparators(line));
    state.SetBytesProcessed(state.iterations() * line.size());
}
BENCHMARK(BM_LongLine_FindSeparators)->Unit(benchmark::kMillisecond);

void BM_LongLine_Encode(benchmark::State &state)
{
    const QList<KeyValue> &pairs = longPairs();
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeLine(pairs));
    state.SetBytesProcessed(state.iterations() * longLine().size());
}
BENCHMARK(BM_LongLine_Encode)->Unit(benchmark::kMillisecond);

// decodeLine() into owned entries; freeing them is not part of the time.
void BM_LongLine_Decode(benchmark::State &state)
{
    const QByteArray &line = longLine();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QList<KeyValue> entries = decodeLine(line);
        state.SetIterationTime(millisecondsSince(start) / 1000.0);
        benchmark::DoNotOptimize(entries.data());
    }
    state.SetBytesProcessed(state.iterations() * line.size());
}
BENCHMARK(BM_LongLine_Decode)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the receive poll does: the line decoded into the long-lived received
// list, replacing the message shown before.
void BM_LongLine_DecodeIntoList(benchmark::State &state)
{
    const QByteArray &line = longLine();
    KeyValueList list;
    for (auto _ : state) {
        decodeLineInto(line, list);
        benchmark::DoNotOptimize(list.count());
    }
    state.SetBytesProcessed(state.iterations() * line.size());
}
BENCHMARK(BM_LongLine_DecodeIntoList)->Unit(benchmark::kMillisecond);

void BM_LongLine_ForEachPair(benchmark::State &state)
{
    const QByteArray &line = longLine();
    for (auto _ : state)
        benchmark::DoNotOptimize(sumOfFieldSizes(line));
    state.SetBytesProcessed(state.iterations() * line.size());
}
BENCHMARK(BM_LongLine_ForEachPair)->Unit(benchmark::kMillisecond);

// The long-line figures taken in turn in every iteration, so that all of
// them see the same machine state, and timed in CPU time of this thread so
// that other processes on the machine do not count (page faults do). The
// counters give mean milliseconds and how many times the baseline each
// decoder takes: forEachPair() alone, decodeLine() into owned entries alone,
// and decodeLine() together with freeing its result. It starts from a reset
// heap (malloc_trim()), so what earlier benchmarks freed does not serve it.
void BM_LongLine_DecodeVsBaseline(benchmark::State &state)
{
    ::malloc_trim(0);
    const QByteArray &line = longLine();
    double baselineMs = 0, forEachPairMs = 0, decodeMs = 0, freeMs = 0;
    for (auto _ : state) {
        double start = threadCpuMs();
        benchmark::DoNotOptimize(countSeparators(line));
        const double baseline = threadCpuMs() - start;

        start = threadCpuMs();
        benchmark::DoNotOptimize(sumOfFieldSizes(line));
        forEachPairMs += threadCpuMs() - start;

        start = threadCpuMs();
        auto entries = std::make_unique<QList<KeyValue>>(decodeLine(line));
        const double decode = threadCpuMs() - start;
        benchmark::DoNotOptimize(entries->data());

        start = threadCpuMs();
        entries.reset();
        freeMs += threadCpuMs() - start;

        baselineMs += baseline;
        decodeMs += decode;
        state.SetIterationTime(decode / 1000.0);
    }
    const double n = double(state.iterations());
    state.counters["baseline_ms"] = baselineMs / n;
    state.counters["forEachPair_ms"] = forEachPairMs / n;
    state.counters["decodeLine_ms"] = decodeMs / n;
    state.counters["free_ms"] = freeMs / n;
    state.counters["forEachPair_x"] = forEachPairMs / baselineMs;
    state.counters["decodeLine_x"] = decodeMs / baselineMs;
    state.counters["decodeAndFree_x"] = (decodeMs + freeMs) / baselineMs;
}
BENCHMARK(BM_LongLine_DecodeVsBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The poll's path, decodeLineInto() the received list, against the baseline,
// the two in turn in every iteration (the figure that must stay within 1.5
// times the baseline). Its state is its own: nothing else allocates between
// them, the heap is reset (malloc_trim()) and the list warmed first, so
// that its storage (kept from one message to the next) is in place and
// touched, as in a running program, whatever benchmarks ran before in this
// process.
void BM_LongLine_DecodeIntoListVsBaseline(benchmark::State &state)
{
    ::malloc_trim(0);
    const QByteArray &line = longLine();
    KeyValueList list;
    for (int warm = 0; warm < 3; ++warm)
        decodeLineInto(line, list);
    double baselineMs = 0, intoListMs = 0;
    for (auto _ : state) {
        double start = threadCpuMs();
        benchmark::DoNotOptimize(countSeparators(line));
        const double baseline = threadCpuMs() - start;

        start = threadCpuMs();
        decodeLineInto(line, list);
        const double intoList = threadCpuMs() - start;
        benchmark::DoNotOptimize(list.count());

        baselineMs += baseline;
        intoListMs += intoList;
        state.SetIterationTime(intoList / 1000.0);
    }
    const double n = double(state.iterations());
    state.counters["baseline_ms"] = baselineMs / n;
    state.counters["decodeIntoList_ms"] = intoListMs / n;
    state.counters["decodeIntoList_x"] = intoListMs / baselineMs;
}
BENCHMARK(BM_LongLine_DecodeIntoListVsBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
