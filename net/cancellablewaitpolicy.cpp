/*
 * Runs each wait as a poll() loop over two descriptors, the caller's and an eventfd that the
 * cancel functions write to. The atomics say what is cancelled and the eventfd merely wakes the
 * poll, so a canceller stores first and writes second. A wait from begin() keeps a reference to
 * the policy, which must outlive it.
 */
#include "cancellablewaitpolicy.h"

#include "socketerror.h"

#include <QElapsedTimer>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Tolvane {

namespace {

// Progress is reported at most this often: enough for a bar to move
// smoothly, few enough queued calls for a line of 100 MiB.
constexpr qint64 ProgressIntervalMs = 50;

} // namespace

class CancellableWaitPolicy::CancellableWait final : public WaitPolicy::Wait
{
public:
    // Numbers start at 1, so the 0 that m_cancelledWait begins with matches no wait.
    CancellableWait(CancellableWaitPolicy &policy, const Purpose &purpose)
        : m_policy(policy), m_purpose(purpose), m_number(++policy.m_lastWaitNumber)
    {
        // Started here rather than in until(), so the time before showing counts across several
        // until() calls.
        m_clock.start();
    }
    ~CancellableWait() override
    {
        if (m_shown)
            emit m_policy.waitEnded(m_number);
    }
    CancellableWait(const CancellableWait &) = delete;
    CancellableWait &operator=(const CancellableWait &) = delete;

    Outcome until(int fd, short events, QDeadlineTimer deadline) override
    {
        pollfd entries[2] = {{fd, events, 0}, {m_policy.m_cancelFd, POLLIN, 0}};
        for (;;) {
            // Read before each poll: a cancel that came earlier counts even if its wake-up has
            // been drained.
            if (isCancelled())
                return Outcome::Cancelled;
            qint64 remaining = deadline.remainingTime();
            // remainingTime() is -1 for a deadline that never expires, and qMin would pick it.
            // With 2000 ms left and 120 ms elapsed, the bound is 380.
            if (!m_shown)
                remaining = remaining < 0 ? untilShown() : qMin(remaining, untilShown());
            const int result = ::poll(entries, 2, pollTimeoutMs(remaining));
            if (result < 0) {
                if (errno == EINTR)
                    continue;
                throw socketError(errno);
            }
            // The socket goes first: when it and a cancel arrive together, the result is Ready.
            if (entries[0].revents != 0)
                return Outcome::Ready;
            if (entries[1].revents != 0) {
                // Drained whoever it was meant for: the atomics say whether
                // it was this wait.
                quint64 count = 0;
                [[maybe_unused]] const ssize_t read = ::read(m_policy.m_cancelFd, &count, sizeof count);
                continue;
            }
            if (!m_shown && untilShown() == 0)
                show();
            else if (deadline.hasExpired())
                return Outcome::TimedOut;
        }
    }

    void progress(qint64 done) override
    {
        m_done = done;
        // The final count skips the interval check, so the bar can reach its end.
        if (m_shown && (done == m_purpose.total || m_sinceProgress.elapsed() >= ProgressIntervalMs)) {
            m_sinceProgress.restart();
            emit m_policy.waitProgress(m_number, done);
        }
    }

private:
    bool isCancelled() const
    {
        return m_policy.m_cancelEverything.load() || m_policy.m_cancelledWait.load() == m_number;
    }
    qint64 untilShown() const { return qMax<qint64>(0, ShowAfterMs - m_clock.elapsed()); }
    void show()
    {
        m_shown = true;
        m_sinceProgress.start();
        emit m_policy.waitShown(m_number, m_purpose.kind, m_purpose.server, m_purpose.total, m_done);
    }

    CancellableWaitPolicy &m_policy;
    const Purpose m_purpose;
    const quint64 m_number;
    QElapsedTimer m_clock;
    QElapsedTimer m_sinceProgress;
    qint64 m_done = 0;
    bool m_shown = false;
};

CancellableWaitPolicy::CancellableWaitPolicy(QObject *parent)
    : QObject(parent), m_cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_cancelFd < 0)
        throw socketError(errno);
}

CancellableWaitPolicy::~CancellableWaitPolicy()
{
    ::close(m_cancelFd);
}

std::unique_ptr<WaitPolicy::Wait> CancellableWaitPolicy::begin(const Purpose &purpose)
{
    return std::make_unique<CancellableWait>(*this, purpose);
}

void CancellableWaitPolicy::cancel(quint64 waitNumber) noexcept
{
    m_cancelledWait.store(waitNumber);
    wakeWaiter();
}

void CancellableWaitPolicy::cancelEverything() noexcept
{
    m_cancelEverything.store(true);
    wakeWaiter();
}

void CancellableWaitPolicy::wakeWaiter() noexcept
{
    const quint64 one = 1;
    // Writes add up in the eventfd's counter and one read clears them. A write refused because the
    // counter is full loses no wake-up: the descriptor is readable already.
    [[maybe_unused]] const ssize_t written = ::write(m_cancelFd, &one, sizeof one);
}

} // namespace Tolvane
