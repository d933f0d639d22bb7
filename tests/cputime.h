#pragma once

// CPU time for tests that compare two pieces of work done in the same run.
// Only the calling thread's CPU time counts, so a busy machine (other
// processes, sanitizers on the other core) slows neither side of a ratio.

#include <algorithm>
#include <limits>

#include <sys/resource.h>
#include <time.h>

namespace TestSupport {

inline double threadCpuMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// This thread's CPU time in user mode alone: what the kernel does for it
// (copying received bytes, mapping fresh pages, in huge pages or small ones
// as the machine has them) is left out.
inline double threadUserCpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec) * 1e3 + double(usage.ru_utime.tv_usec) / 1e3;
}

// The least CPU time of this thread that `work` takes in `runs` runs: a
// one-off cost (a first allocation, a cold cache) does not count.
template<typename Work>
double leastCpuMs(Work &&work, int runs = 3)
{
    double least = std::numeric_limits<double>::max();
    for (int i = 0; i < runs; ++i) {
        const double start = threadCpuMs();
        work();
        least = std::min(least, threadCpuMs() - start);
    }
    return least;
}

} // namespace TestSupport
