// Message line encoding and decoding: the default two-pair message, a
// 64 MiB line of 1,000,000 fields measured against a scan that only finds
// every separator in the same bytes (the least any decoder has to do), and
// the memory a 100 MiB line takes on its way from a socket to the received
// list.

#include "benchevents.h"
#include "benchmeasures.h"
#include "benchsockets.h"
#include "linecodec.h"
#include "plainencoder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <thread>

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
        QByteArray text = TestSupport::plainLine(longPairs());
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

void BM_EncodeDefaultMessage(benchmark::State &state)
{
    const QList<KeyValue> &pairs = defaultMessage();
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeLine(pairs));
}
BENCHMARK(BM_EncodeDefaultMessage);

void BM_DecodeDefaultMessage(benchmark::State &state)
{
    const QByteArray line = TestSupport::plainLine(defaultMessage());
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
// side takes nothing that counts. The hub, connected to it over loopback,
// runs on this thread's event loop and polls once a millisecond, standing
// for the window's tick. It starts from a reset heap, so
// memory that earlier benchmarks freed counts as new when the line takes it.
void BM_ReceivedLine_Peak(benchmark::State &state)
{
    constexpr qint64 LineBytes = qint64(100) << 20;
    resetHeap();
    double peakBytes = 0;
    for (auto _ : state) {
        ReceivingSession hub;
        if (hub.serverFd < 0) {
            state.SkipWithError("the hub did not connect to the loopback server");
            return;
        }
        if (!resetPeakMemory()) {
            state.SkipWithError("cannot reset the peak of resident memory (/proc/self/clear_refs)");
            return;
        }
        const qint64 idle = statusBytes("VmRSS");
        std::thread server(serveLongLine, std::exchange(hub.serverFd, -1), LineBytes);
        const bool arrived = hub.waitForLine();
        server.join();
        peakBytes = double(statusBytes("VmHWM") - idle);
        if (!arrived || hub.received.value(0).size() != LineBytes) {
            state.SkipWithError("the line did not arrive whole");
            return;
        }
    }
    state.counters["line_MiB"] = double(LineBytes) / (1 << 20);
    state.counters["peak_MiB"] = peakBytes / (1 << 20);
    state.counters["peak_x"] = peakBytes / double(LineBytes);
}
BENCHMARK(BM_ReceivedLine_Peak)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LongLine_FindSeparators(benchmark::State &state)
{
    passesOver(state, longLine(), countSeparators);
}
BENCHMARK(BM_LongLine_FindSeparators)->Unit(benchmark::kMillisecond);

void BM_LongLine_Encode(benchmark::State &state)
{
    passesOver(state, longLine(), [](const QByteArray &) { return encodeLine(longPairs()); });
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

// What receiving and showing a line do between them: its separators found
// (by the network's pass, as the line arrives) and the line shown in the
// long-lived received message, replacing the message shown before.
void BM_LongLine_DecodeIntoList(benchmark::State &state)
{
    ReceivedMessage message;
    passesOver(state, longLine(), [&message](const QByteArray &line) {
        message.show(ReceivedLine::of(line));
        return message.count();
    });
}
BENCHMARK(BM_LongLine_DecodeIntoList)->Unit(benchmark::kMillisecond);

void BM_LongLine_ForEachPair(benchmark::State &state)
{
    passesOver(state, longLine(), sumOfFieldSizes);
}
BENCHMARK(BM_LongLine_ForEachPair)->Unit(benchmark::kMillisecond);

// The long-line figures taken in turn in every iteration, so that all of
// them see the same machine state, and timed in CPU time of this thread so
// that other processes on the machine do not count (page faults do). The
// counters give mean milliseconds and how many times the baseline each
// decoder takes: forEachPair() alone, decodeLine() into owned entries alone,
// and decodeLine() together with freeing its result. Its state is its own:
// it starts from a reset heap (resetHeap()) and one untimed round, so what
// earlier benchmarks freed does not serve it.
void BM_LongLine_DecodeVsBaseline(benchmark::State &state)
{
    resetHeap();
    const QByteArray &line = longLine();
    decodeLine(line);
    double baselineMs = 0, forEachPairMs = 0, decodeMs = 0, freeMs = 0;
    for (auto _ : state) {
        baselineMs += cpuMsOf([&] { benchmark::DoNotOptimize(countSeparators(line)); });
        forEachPairMs += cpuMsOf([&] { benchmark::DoNotOptimize(sumOfFieldSizes(line)); });
        std::unique_ptr<QList<KeyValue>> entries;
        const double decode = cpuMsOf([&] { entries = std::make_unique<QList<KeyValue>>(decodeLine(line)); });
        benchmark::DoNotOptimize(entries->data());
        freeMs += cpuMsOf([&] { entries.reset(); });
        decodeMs += decode;
        state.SetIterationTime(decode / 1000.0);
    }
    reportAgainstBaseline(state, baselineMs, {{"forEachPair", forEachPairMs}, {"decodeLine", decodeMs}});
    state.counters["free_ms"] = freeMs / double(state.iterations());
    state.counters["decodeAndFree_x"] = (decodeMs + freeMs) / baselineMs;
}
BENCHMARK(BM_LongLine_DecodeVsBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The poll's path against the baseline, in turn in every iteration.
// decodeIntoList is the window's share, the received message shown from the
// separators the network's pass found while the line arrived (the figure
// that must stay within 1.5 times the baseline); scanAndDecode is the whole
// of it, the separators found in a pass of their own and then the message
// shown. Its state is its own: nothing else allocates between them, and the
// heap is reset (resetHeap()) first, whatever benchmarks ran before in this
// process.
void BM_LongLine_DecodeIntoListVsBaseline(benchmark::State &state)
{
    resetHeap();
    const QByteArray &line = longLine();
    const ReceivedLine received = ReceivedLine::of(line);
    ReceivedMessage message;
    for (int warm = 0; warm < 3; ++warm)
        message.show(ReceivedLine::of(line));
    double baselineMs = 0, intoListMs = 0, scanAndDecodeMs = 0;
    for (auto _ : state) {
        baselineMs += cpuMsOf([&] { benchmark::DoNotOptimize(countSeparators(line)); });
        const double intoList = cpuMsOf([&] { message.show(received); });
        benchmark::DoNotOptimize(message.count());
        scanAndDecodeMs += cpuMsOf([&] { message.show(ReceivedLine::of(line)); });
        benchmark::DoNotOptimize(message.count());
        intoListMs += intoList;
        state.SetIterationTime(intoList / 1000.0);
    }
    reportAgainstBaseline(state, baselineMs, {{"decodeIntoList", intoListMs}, {"scanAndDecode", scanAndDecodeMs}});
}
BENCHMARK(BM_LongLine_DecodeIntoListVsBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The network's pass over a received line, LineScan in the steps one
// receive gives, against a search for the line's end alone in the same
// steps, the least any receiver does: over the 64 MiB line of 1,000,000
// fields (0) and over 64 MiB of one value with no separator (1). Its state
// is its own: the bytes are the same each time, and the separators found
// are let go before the next pass.
void BM_ReceivedBytes_ScanVsLineEndSearch(benchmark::State &state)
{
    static const QByteArray plain(LongLineBytes, 'v');
    const QByteArray &line = state.range(0) == 0 ? longLine() : plain;
    constexpr qsizetype Step = 256 * 1024;
    double baselineMs = 0, scanMs = 0;
    for (auto _ : state) {
        baselineMs += cpuMsOf([&] {
            for (qsizetype at = 0; at < line.size(); at += Step)
                benchmark::DoNotOptimize(std::memchr(line.constData() + at, '\n', size_t(std::min(Step, line.size() - at))));
        });
        scanMs += cpuMsOf([&] {
            LineScan scan;
            for (qsizetype end = Step; end < line.size() + Step; end += Step)
                benchmark::DoNotOptimize(scan.findLineEnd(line.constData(), std::min(end, line.size())));
            benchmark::DoNotOptimize(scan.takeSeparators().size());
        });
    }
    reportAgainstBaseline(state, baselineMs, {{"lineScan", scanMs}});
}
BENCHMARK(BM_ReceivedBytes_ScanVsLineEndSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
