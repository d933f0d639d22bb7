/*
 * Waits on one descriptor with poll() and turns the result into an outcome or a thrown socket
 * failure. PollPolicy keeps no state, so plain() can hand the same static object to every caller.
 */
#include "waitpolicy.h"

#include "socketerror.h"

#include <cerrno>
#include <climits>
#include <poll.h>

namespace Tolvane {

namespace {

class PollWait final : public WaitPolicy::Wait
{
public:
    using Outcome = WaitPolicy::Outcome;

    Outcome until(int fd, short events, QDeadlineTimer deadline) override { return pollFor(fd, events, deadline); }
};

class PollPolicy final : public WaitPolicy
{
public:
    std::unique_ptr<Wait> begin(const Purpose &) override { return std::make_unique<PollWait>(); }
};

} // namespace

int pollTimeoutMs(qint64 remainingMs)
{
    return remainingMs < 0 ? -1 : int(qMin<qint64>(remainingMs, INT_MAX));
}

WaitPolicy::Outcome pollFor(int fd, short events, QDeadlineTimer deadline)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        // The remaining time is read again after each signal, so interruptions do not stretch the
        // wait.
        const int result = ::poll(&entry, 1, pollTimeoutMs(deadline.remainingTime()));
        // POLLERR and POLLHUP also end up here, as poll() reports them unasked and revents is not
        // examined.
        if (result > 0)
            return WaitPolicy::Outcome::Ready;
        if (result == 0)
            return WaitPolicy::Outcome::TimedOut;
        if (errno != EINTR)
            throw socketError(errno);
    }
}

WaitPolicy &WaitPolicy::plain()
{
    static PollPolicy policy;
    return policy;
}

} // namespace Tolvane
