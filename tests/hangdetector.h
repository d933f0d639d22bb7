#pragma once

// The one wall-clock check a test may make: that something ended at all.
// Each limit is a hang detector, not a speed test: far above the time the
// work should take (ten times or more, under sanitizers on a busy machine),
// and far below how long a frozen window would stay so.

#include <QElapsedTimer>
#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace TestSupport {

// For work that returned: whether it did so within `hangLimitMs` of `clock`
// starting.
inline bool finishedWithin(const QElapsedTimer &clock, qint64 hangLimitMs)
{
    return clock.elapsed() < hangLimitMs;
}

// For a call that may never return (opening a FIFO nobody writes to), which
// the thread it blocks cannot time: while a HangWatchdog lives, a thread of
// its own ends the test program, naming `what`, once `limit` has passed.
class HangWatchdog
{
public:
    HangWatchdog(std::chrono::seconds limit, const char *what)
        : m_watch([this, limit, what] {
              std::unique_lock lock(m_mutex);
              if (!m_returned.wait_for(lock, limit, [this] { return m_done; }))
                  qFatal("%s did not return within %lld s", what, qlonglong(limit.count()));
          })
    {
    }
    HangWatchdog(const HangWatchdog &) = delete;
    HangWatchdog &operator=(const HangWatchdog &) = delete;
    ~HangWatchdog()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_returned.notify_one();
        m_watch.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_returned;
    bool m_done = false;
    std::thread m_watch; // last: starts once the members it uses exist
};

} // namespace TestSupport
