#pragma once

#include "failure.h"
#include "messagefile.h"

#include <atomic>

namespace Tolvane {

// A Load's or Save's file work as the window follows it from its own
// thread: how far it is, and a way to give it up. Given up, the work fails
// at its next block.
class FileProgress
{
public:
    void cancel() noexcept { m_cancelled.store(true, std::memory_order_relaxed); }
    bool isCancelled() const noexcept { return m_cancelled.load(std::memory_order_relaxed); }
    qint64 done() const noexcept { return m_done.load(std::memory_order_relaxed); }
    qint64 total() const noexcept { return m_total.load(std::memory_order_relaxed); }

    // What the reader or writer tells after each block.
    BlockProgress blocks()
    {
        return [this](qint64 done, qint64 total) {
            m_total.store(total, std::memory_order_relaxed);
            m_done.store(done, std::memory_order_relaxed);
            if (isCancelled())
                throw Failure(QStringLiteral("Given up"));
        };
    }

private:
    std::atomic<bool> m_cancelled{false};
    std::atomic<qint64> m_done{0};
    std::atomic<qint64> m_total{0};
};

} // namespace Tolvane
