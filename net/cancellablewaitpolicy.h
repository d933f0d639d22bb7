#pragma once

#include "waitpolicy.h"

#include <QObject>

#include <atomic>

namespace Tolvane {

// The waiting policy of a hub that runs on a thread of its own. Every wait is
// a bounded poll() on the socket and, beside it, on a cancel descriptor that
// another thread may signal. A wait that has lasted ShowAfterMs announces
// itself (waitShown) with a number of its own; from then on it reports its
// progress, and its end (waitEnded). cancel(number), from any thread, ends
// that wait alone; cancelEverything() ends the running wait and every later
// one, for a program that is going away.
//
// The signals are emitted on the waiting thread; connect them queued.
class CancellableWaitPolicy : public QObject, public WaitPolicy
{
    Q_OBJECT

public:
    static constexpr int ShowAfterMs = 500;

    explicit CancellableWaitPolicy(QObject *parent = nullptr);
    ~CancellableWaitPolicy() override;

    std::unique_ptr<Wait> begin(const Purpose &purpose) override;

    // Thread-safe: an atomic and a write to an eventfd, nothing else.
    void cancel(quint64 waitNumber) noexcept;
    void cancelEverything() noexcept;

signals:
    // kind is a WaitPolicy::Purpose::Kind.
    void waitShown(quint64 waitNumber, int kind, const QString &server, qint64 total, qint64 done);
    void waitProgress(quint64 waitNumber, qint64 done);
    void waitEnded(quint64 waitNumber);

private:
    class CancellableWait;
    friend class CancellableWait;

    void wakeWaiter() noexcept;

    // The descriptor and the two atomics are the only state shared between
    // threads: the waiting thread reads them, cancel() writes them.
    const int m_cancelFd;
    std::atomic<quint64> m_cancelledWait{0};
    std::atomic<bool> m_cancelEverything{false};
    // Touched by the waiting thread alone.
    quint64 m_lastWaitNumber = 0;
};

} // namespace Tolvane
