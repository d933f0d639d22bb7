#include "valuehandover.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <utility>

namespace Tolvane {

namespace {

// How much is copied between two looks at whether the copy was given up.
constexpr qsizetype BlockBytes = qsizetype(1) << 20;

} // namespace

struct ValueHandover::Work
{
    PieceText pieces;
    // The pieces as the one array they are all of, when they are.
    QByteArray whole;
    QByteArray current;
    std::atomic<bool> givenUp{false};
    QByteArray value;
    std::exception_ptr failure;

    void run()
    {
        try {
            if (whole.isNull()) {
                const qsizetype size = pieces.size();
                whole = QByteArray(size, Qt::Uninitialized);
                for (qsizetype at = 0; at < size; at += BlockBytes) {
                    if (givenUp.load(std::memory_order_relaxed))
                        return;
                    pieces.copyTo(whole.data() + at, at, std::min(BlockBytes, size - at));
                }
            }
            const bool same = whole.size() == current.size()
                && (whole.constData() == current.constData() || whole == current);
            value = same ? current : std::move(whole);
        } catch (...) {
            failure = std::current_exception();
        }
    }
};

ValueHandover::ValueHandover(const PieceText &value, const QByteArray &current, QObject *parent)
    : QObject(parent), m_work(std::make_shared<Work>())
{
    m_work->pieces = value;
    m_work->whole = value.wholeArray();
    m_work->current = current;
    // Nothing thrown leaves the thread: takeValue() raises it here.
    m_thread = QThread::create([work = m_work] { work->run(); });
    m_thread->setObjectName(QStringLiteral("valueHandover"));
    connect(
        m_thread, &QThread::finished, this, [this] {
            m_thread->wait();
            emit finished();
        },
        Qt::QueuedConnection);
    m_thread->start();
    // A thread the system could not make never ends: fail now, rather than
    // leave a hand-over that commands would wait for for good.
    if (!m_thread->isRunning() && !m_thread->isFinished()) {
        delete m_thread;
        throw std::bad_alloc();
    }
}

ValueHandover::~ValueHandover()
{
    giveUp();
    m_thread->wait();
    delete m_thread;
    // The last holder of a long value may be this: it goes on a pooled
    // thread, whose pool the application waits for when it ends.
    QThreadPool::globalInstance()->start([work = std::move(m_work)]() mutable { work.reset(); });
}

const PieceText &ValueHandover::pieces() const
{
    return m_work->pieces;
}

const QByteArray &ValueHandover::current() const
{
    return m_work->current;
}

void ValueHandover::giveUp()
{
    m_work->givenUp.store(true, std::memory_order_relaxed);
}

bool ValueHandover::isGivenUp() const
{
    return m_work->givenUp.load(std::memory_order_relaxed);
}

QByteArray ValueHandover::takeValue()
{
    Q_ASSERT(m_thread->isFinished());
    if (m_work->failure)
        std::rethrow_exception(std::exchange(m_work->failure, {}));
    return std::exchange(m_work->value, {});
}

} // namespace Tolvane
