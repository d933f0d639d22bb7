// Message line encoding and decoding: the default two-pair message, and a
// 64 MiB line of 1,000,000 fields measured against a scan that only finds
// every separator in the same bytes (the least any decoder has to do).

#include "linecodec.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string_view>

#include <time.h>

using namespace Tolvane;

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

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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
        benchmark::DoNotOptimize(list.entryCount());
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
// decoder takes: forEachPair() alone, decodeLineInto() the received list (the
// poll's path, and the figure that must stay within 3 times the baseline),
// decodeLine() into owned entries alone, and decodeLine() together with
// freeing its result.
void BM_LongLine_DecodeVsBaseline(benchmark::State &state)
{
    const QByteArray &line = longLine();
    double baselineMs = 0, forEachPairMs = 0, decodeMs = 0, freeMs = 0, intoListMs = 0;
    KeyValueList list;
    for (auto _ : state) {
        double start = threadCpuMs();
        benchmark::DoNotOptimize(countSeparators(line));
        const double baseline = threadCpuMs() - start;

        start = threadCpuMs();
        benchmark::DoNotOptimize(sumOfFieldSizes(line));
        forEachPairMs += threadCpuMs() - start;

        start = threadCpuMs();
        decodeLineInto(line, list);
        intoListMs += threadCpuMs() - start;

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
    state.counters["decodeIntoList_ms"] = intoListMs / n;
    state.counters["decodeIntoList_x"] = intoListMs / baselineMs;
}
BENCHMARK(BM_LongLine_DecodeVsBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
