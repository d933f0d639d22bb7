// One value of 100 MiB from file to wire: Load, Save and Send. Each reports
// the peak of the process's resident memory during the step, above what the
// process held before the value existed, as a multiple of the value
// (load_peak_x, save_peak_x, send_peak_x; the value itself counts 1), and
// what is still held once the step is over (*_held_x). Load is also timed
// against a bare readAll() of the same file (load_vs_readall_x). Targets:
// load ≤ 1.5 × and ≤ 4 × readAll, save ≤ 1.5 ×, send ≤ 1.1 × (the value
// alone: its line is never built), each step within 1 s. Each starts from a reset heap
// (resetHeap(): what earlier benchmarks freed goes back to the system), so
// that the figures count this step's memory alone, whatever ran before.

#include "benchevents.h"
#include "benchmeasures.h"
#include "benchsockets.h"
#include "hubsession.h"
#include "keyvaluelist.h"
#include "linecodec.h"
#include "messagefilereader.h"
#include "messagefilewriter.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

using namespace Tolvane;
using namespace Tolvane::Bench;

namespace {

constexpr qsizetype ValueBytes = qsizetype(100) << 20;

// Text of 100 MiB with now and then a character that a file escapes.
QByteArray longValue()
{
    const QByteArray pattern = "A long value: <tags> & \"quotes\", 0123456789 abcdefghijklmnopqr.\t";
    static_assert(ValueBytes % 64 == 0);
    if (pattern.size() != 64)
        qFatal("the pattern must be 64 bytes");
    return pattern.repeated(ValueBytes / 64);
}

QList<KeyValue> longMessage()
{
    return {{"MsgID", "1000"}, {"Description", longValue()}, {"Color", "red"}};
}

QString benchDir()
{
    static QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary directory");
    return dir.path();
}

void BM_LongValue_Load(benchmark::State &state)
{
    resetHeap();
    const QString path = benchDir() + QStringLiteral("/long.XML");
    writeMessageFile(path, longMessage());
    double readAllMs = 0, loadMs = 0, peak = 0, held = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                qFatal("cannot read the file");
            benchmark::DoNotOptimize(file.readAll().size());
        }
        readAllMs += millisecondsSince(start);

        const double idle = statusBytes("VmRSS");
        if (!resetPeakMemory()) {
            state.SkipWithError("cannot reset the peak of resident memory (/proc/self/clear_refs)");
            return;
        }
        KeyValueList list;
        start = std::chrono::steady_clock::now();
        list.replaceAll(readMessageFile(path));
        const double ms = millisecondsSince(start);
        state.SetIterationTime(ms / 1000);
        loadMs += ms;
        peak = std::max(peak, statusBytes("VmHWM") - idle);
        held = statusBytes("VmRSS") - idle;
        if (list.value(1).size() != ValueBytes) {
            state.SkipWithError("the value did not load whole");
            return;
        }
    }
    reportMeans(state, {{"load_ms", loadMs}, {"readall_ms", readAllMs}});
    state.counters["load_vs_readall_x"] = loadMs / readAllMs;
    state.counters["load_peak_x"] = peak / ValueBytes;
    state.counters["load_held_x"] = held / ValueBytes;
}
BENCHMARK(BM_LongValue_Load)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LongValue_Save(benchmark::State &state)
{
    resetHeap();
    const QString path = benchDir() + QStringLiteral("/saved.XML");
    const double idle = statusBytes("VmRSS");
    KeyValueList list;
    list.replaceAll(longMessage());
    double saveMs = 0, peak = 0, held = 0;
    for (auto _ : state) {
        if (!resetPeakMemory()) {
            state.SkipWithError("cannot reset the peak of resident memory (/proc/self/clear_refs)");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        writeMessageFile(path, list.rows());
        const double ms = millisecondsSince(start);
        state.SetIterationTime(ms / 1000);
        saveMs += ms;
        peak = std::max(peak, statusBytes("VmHWM") - idle);
        held = statusBytes("VmRSS") - idle;
    }
    reportMeans(state, {{"save_ms", saveMs}});
    state.counters["save_peak_x"] = peak / ValueBytes;
    state.counters["save_held_x"] = held / ValueBytes;
}
BENCHMARK(BM_LongValue_Save)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Send as the window does it: the rows checked and their pieces handed to
// the hub, which writes them to a server, here a loopback server that
// a thread reads into one small buffer. The Send is over once the hub says
// so (requestEnded), every byte handed to the system.
void BM_LongValue_Send(benchmark::State &state)
{
    resetHeap();
    const double idle = statusBytes("VmRSS");
    KeyValueList list;
    list.replaceAll(longMessage());
    double sendMs = 0, peak = 0, held = 0;
    for (auto _ : state) {
        LoopbackListener listener;
        HubSession session;
        const int serverFd = listener.listen() ? Bench::connectSlot1(session, listener) : -1;
        if (serverFd < 0) {
            state.SkipWithError("the hub did not connect to the loopback server");
            return;
        }
        qint64 received = 0;
        std::thread server([serverFd, &received] { received = readToEnd(serverFd); });
        if (!resetPeakMemory()) {
            state.SkipWithError("cannot reset the peak of resident memory (/proc/self/clear_refs)");
            session.disconnectAll();
            server.join();
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        bool sent = false;
        {
            const LineToSend outgoing = lineToSend(list.rows());
            sent = Bench::sendAndWait(session, outgoing.line);
        }
        const double ms = millisecondsSince(start);
        state.SetIterationTime(ms / 1000);
        sendMs += ms;
        peak = std::max(peak, statusBytes("VmHWM") - idle);
        held = statusBytes("VmRSS") - idle;
        session.disconnectAll();
        server.join();
        if (!sent || received < ValueBytes) {
            state.SkipWithError("the line did not arrive whole");
            return;
        }
    }
    reportMeans(state, {{"send_ms", sendMs}});
    state.counters["send_peak_x"] = peak / ValueBytes;
    state.counters["send_held_x"] = held / ValueBytes;
}
BENCHMARK(BM_LongValue_Send)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
