#pragma once

#include <QByteArray>
#include <QFile>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>
#include <time.h>

namespace Tolvane::Bench {

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes; -1 when absent.
inline qint64 statusBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Starts a new peak of this process's resident memory at what it uses now.
inline bool resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1 && clearRefs.flush();
}

inline double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The CPU time this thread has had: another process's turn on a busy
// machine does not count, page faults do.
inline double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// How long `work` takes: in wall time, and in this thread's CPU time.
template<typename Work>
double wallMsOf(Work &&work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return millisecondsSince(start);
}
template<typename Work>
double cpuMsOf(Work &&work)
{
    const double start = threadCpuMs();
    work();
    return threadCpuMs() - start;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2]
                              : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Passes of `pass` over `bytes`, as bytes per second.
template<typename Pass>
void passesOver(benchmark::State &state, const QByteArray &bytes, Pass &&pass)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(pass(bytes));
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

// Each total of the iterations as a counter of its mean.
inline void reportMeans(benchmark::State &state, std::initializer_list<std::pair<const char *, double>> totals)
{
    for (const auto &[name, total] : totals)
        state.counters[name] = total / double(state.iterations());
}

// The mean milliseconds of a baseline and of each figure taken beside it
// (name_ms), and how many times the baseline each figure takes (name_x).
inline void reportAgainstBaseline(benchmark::State &state, double baselineMs,
                                  std::initializer_list<std::pair<const char *, double>> figuresMs)
{
    const double n = double(state.iterations());
    state.counters["baseline_ms"] = baselineMs / n;
    for (const auto &[name, ms] : figuresMs) {
        state.counters[std::string(name) + "_ms"] = ms / n;
        state.counters[std::string(name) + "_x"] = ms / baselineMs;
    }
}

// Gives what earlier benchmarks freed back to the system, so that a figure
// taken next counts its own memory and maps pages of its own: the state each
// ratio starts from, whatever ran before it in this process.
inline void resetHeap()
{
    ::malloc_trim(0);
}

} // namespace Tolvane::Bench
