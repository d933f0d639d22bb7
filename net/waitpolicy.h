#pragma once

#include <QDeadlineTimer>
#include <QString>

#include <memory>

namespace Tolvane {

// How the line client waits for the network: every connect, name lookup and
// write waiting for room goes through one of these. The plain policy is a
// bounded poll() that processes no events; a window gives the hub a policy
// of its own that keeps painting and lets the operator cancel.
class WaitPolicy
{
public:
    enum class Outcome { Ready, TimedOut, Cancelled };

    // What a long wait is for, in the words the operator would read.
    struct Purpose
    {
        enum Kind { Connecting, Sending };
        Kind kind = Connecting;
        QString server; // "host:port" as the operator listed it
        qint64 total = 0; // bytes of a line to write, CR LF included
    };

    // One connect or one line's write, from its start to its end (the
    // object's end): the operator sees one wait however many times the
    // client has to wait within it.
    class Wait
    {
    public:
        virtual ~Wait() = default;
        // Until `fd` is ready for `events` (poll() flags, one of POLLIN and
        // POLLOUT), `deadline` passes or the operator cancels. Once
        // cancelled, every later call answers Cancelled at once. Raises a
        // socket failure when the descriptor cannot be waited on.
        virtual Outcome until(int fd, short events, QDeadlineTimer deadline) = 0;
        // Bytes handed to the system so far, out of the purpose's total.
        virtual void progress(qint64 done) { Q_UNUSED(done); }
    };

    virtual ~WaitPolicy() = default;
    virtual std::unique_ptr<Wait> begin(const Purpose &purpose) = 0;

    // A bounded poll(): nothing shown, never cancelled. Tests, benchmarks and
    // fuzzers wait so; it is every client's policy until given another.
    static WaitPolicy &plain();
};

// A remaining time in milliseconds as poll() takes it: negative (a deadline
// that never passes) waits for ever, a longer one than an int holds is cut.
int pollTimeoutMs(qint64 remainingMs);

// poll() for one descriptor until it is ready for `events` or `deadline`
// passes, restarted after signals; never Cancelled. Raises a socket failure
// when the descriptor cannot be polled.
WaitPolicy::Outcome pollFor(int fd, short events, QDeadlineTimer deadline);

} // namespace Tolvane
