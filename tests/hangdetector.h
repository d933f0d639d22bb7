#pragma once

// The one wall-clock check a test may make: that something ended at all.
// Each limit is a hang detector, not a speed test: far above the time the
// work should take (ten times or more, under sanitizers on a busy machine),
// and far below how long a frozen window would stay so.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTest>
#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace TestSupport {

// How long any wait in a test may last before it counts as hung. Work that
// should take milliseconds has been seen to take seconds in a sanitizer
// build sharing two cores with other builds; nothing here comes close.
constexpr int HangMs = 30000;

// A deadline at the hang limit (or `limitMs`) from now, for loops that wait
// on something other than Qt's events.
inline QDeadlineTimer hangDeadline(qint64 limitMs = HangMs)
{
    return QDeadlineTimer(limitMs);
}

// What is left of `deadline` as a timeout for poll() and Qt's waitFor...()
// calls. remainingTime() is 0 once a deadline has passed and negative only
// for one that never expires, which both calls would take as "forever"; the
// hang detectors' deadlines always expire, and such a one would read as 0.
inline int remainingMs(const QDeadlineTimer &deadline)
{
    return int(qMax<qint64>(deadline.remainingTime(), 0));
}

// Processes events until `done` holds or `limitMs` has passed; whether it
// holds in the end.
template<typename Predicate>
bool waitUntil(Predicate &&done, qint64 limitMs = HangMs)
{
    const QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QTest::qWait(10);
    }
    return true;
}

// For work that returned: whether it did so within the hang limit (or
// `limitMs`) of `clock` starting.
inline bool finishedWithin(const QElapsedTimer &clock, qint64 limitMs = HangMs)
{
    return clock.elapsed() < limitMs;
}

// For a wait that a bound should have ended: whether it lasted at least the
// bound, so the bound ended it and not something sooner. Load only makes a
// wait longer, so this is no speed check and cannot flake.
inline bool lastedAtLeast(qint64 tookMs, qint64 boundMs)
{
    return tookMs >= boundMs;
}

// For a call that may never return (opening a FIFO nobody writes to), which
// the thread it blocks cannot time: while a HangWatchdog lives, a thread of
// its own ends the test program, naming `what`, once `limit` has passed.
class HangWatchdog
{
public:
    explicit HangWatchdog(const char *what, std::chrono::milliseconds limit = std::chrono::milliseconds(HangMs))
        : m_watch([this, limit, what] {
              std::unique_lock lock(m_mutex);
              if (!m_returned.wait_for(lock, limit, [this] { return m_done; }))
                  qFatal("%s did not return within %lld ms", what, qlonglong(limit.count()));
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
