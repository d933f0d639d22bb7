#pragma once

// What this process holds: for tests that check that memory is given back
// or stays bounded. Under AddressSanitizer (TOLVANE_UNDER_ASAN) the figures
// mean little: it keeps freed blocks in quarantine and has an allocator of
// its own.

#include <QFile>

#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TOLVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_UNDER_ASAN 1
#endif
#endif

namespace TestSupport {

struct Memory
{
    qint64 resident = 0; // bytes, from /proc/self/statm
    qint64 inUse = 0;    // bytes the allocator has handed out
};

inline Memory memoryNow()
{
    Memory memory;
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (statm.open(QIODevice::ReadOnly))
        memory.resident = statm.readAll().split(' ').value(1).toLongLong() * ::sysconf(_SC_PAGESIZE);
    const struct mallinfo2 heap = ::mallinfo2();
    memory.inUse = qint64(heap.uordblks + heap.hblkhd);
    return memory;
}

} // namespace TestSupport
