/*
 * Waits for a socket in a local event loop, so that painting goes on, and puts up a box with
 * Cancel once the wait has lasted long enough. The clock, box, byte count and cancellation belong
 * to the wait object and carry over from one until() to the next. Socket, deadline, show timer and
 * Cancel each end the loop with an exit code, which until() returns as an outcome or answers by
 * showing the box.
 */
#include "windowwaitpolicy.h"

#include "waitprogressbox.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <climits>
#include <poll.h>

namespace Tolvane {

namespace {

using Outcome = WaitPolicy::Outcome;

// exec() codes of the local loop besides the outcomes.
constexpr int TimeToShowBox = 100;

class WindowWait final : public WaitPolicy::Wait
{
public:
    WindowWait(const WaitPolicy::Purpose &purpose, QWidget *window) : m_purpose(purpose), m_window(window)
    {
        m_clock.start();
    }
    ~WindowWait() override { delete m_box; }
    WindowWait(const WindowWait &) = delete;
    WindowWait &operator=(const WindowWait &) = delete;

    Outcome until(int fd, short events, QDeadlineTimer deadline) override
    {
        // A cancellation is final: it may have come between two calls, when no loop was there to
        // end.
        if (m_cancelled)
            return Outcome::Cancelled;
        QEventLoop loop;
        // Watches one direction only: with POLLIN among the events it is reading, otherwise
        // writing.
        QSocketNotifier notifier(qintptr(fd), events & POLLIN ? QSocketNotifier::Read : QSocketNotifier::Write);
        QObject::connect(&notifier, &QSocketNotifier::activated, &loop,
                         [&loop] { loop.exit(int(Outcome::Ready)); });
        QTimer deadlineTimer;
        deadlineTimer.setSingleShot(true);
        deadlineTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&deadlineTimer, &QTimer::timeout, &loop, [&loop] { loop.exit(int(Outcome::TimedOut)); });
        // Started once, before the loop, so showing the box does not extend the deadline. A
        // deadline already past gives 0 and fires on the first pass.
        if (!deadline.isForever())
            deadlineTimer.start(int(qBound<qint64>(0, deadline.remainingTime(), qint64(INT_MAX))));
        QTimer showTimer;
        showTimer.setSingleShot(true);
        QObject::connect(&showTimer, &QTimer::timeout, &loop, [&loop] { loop.exit(TimeToShowBox); });

        m_loop = &loop;
        int code = TimeToShowBox;
        for (;;) {
            if (!m_box) {
                // Counted from the wait's construction, not from this call: after 300 ms in
                // earlier calls the box is due in 200 ms, after 700 ms at once.
                showTimer.start(int(qMax<qint64>(0, WindowWaitPolicy::ShowBoxAfterMs - m_clock.elapsed())));
                // Painting and timers go on; a click or key waits until the
                // box is up (then it is modal) or the wait is over.
                code = loop.exec(QEventLoop::ExcludeUserInputEvents);
                showTimer.stop();
            } else {
                code = loop.exec();
            }
            if (code != TimeToShowBox || m_cancelled)
                break;
            showBox();
        }
        // The loop is a local of this call, so Cancel must not find a pointer to it afterwards.
        m_loop = nullptr;
        // Cancel wins even if the loop ended with another code.
        return m_cancelled ? Outcome::Cancelled : Outcome(code);
    }

    void progress(qint64 done) override
    {
        // Kept even without a box, so that showBox() can start it at the current count.
        m_done = done;
        if (m_box)
            m_box->setBytesDone(done);
    }

private:
    void showBox()
    {
        m_box = new WaitProgressBox(m_purpose, m_window);
        m_box->setBytesDone(m_done);
        QObject::connect(m_box, &QProgressDialog::canceled, m_box, [this] {
            m_cancelled = true;
            if (m_loop)
                m_loop->exit(int(Outcome::Cancelled));
        });
        m_box->show();
    }

    const WaitPolicy::Purpose m_purpose;
    QPointer<QWidget> m_window;
    QElapsedTimer m_clock;
    QEventLoop *m_loop = nullptr;
    WaitProgressBox *m_box = nullptr;
    qint64 m_done = 0;
    bool m_cancelled = false;
};

} // namespace

std::unique_ptr<WaitPolicy::Wait> WindowWaitPolicy::begin(const Purpose &purpose)
{
    return std::make_unique<WindowWait>(purpose, m_window);
}

} // namespace Tolvane
