#pragma once

// What this process holds: for tests that check that memory is given back
// or stays bounded.

#include <QFile>

#include <malloc.h>
#include <unistd.h>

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
