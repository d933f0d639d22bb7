#include "hubthread.h"

#include "cancellablewaitpolicy.h"
#include "hubworker.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QtGlobal>

namespace Tolvane {

namespace {

// How long closing waits for the network thread to end once every wait on
// it has been cancelled: far longer than any system call it makes should
// take, short enough that a fault there does not hold the exit for ever.
constexpr int JoinBoundMs = 5000;

} // namespace

HubThread::HubThread(QObject *parent) : QObject(parent), m_waitPolicy(new CancellableWaitPolicy(this))
{
    qRegisterMetaType<Tolvane::SlotStates>();
    qRegisterMetaType<Tolvane::HubWorker::Request>();
    m_thread->setObjectName(QStringLiteral("network"));
    m_worker = new HubWorker(m_waitPolicy);
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);

    // Queued: the worker and the policy emit on the network thread, and
    // these arrive here in the order they were emitted.
    constexpr auto queued = Qt::QueuedConnection;
    connect(m_worker, &HubWorker::connectFailed, this, &HubThread::connectFailed, queued);
    connect(m_worker, &HubWorker::lineReceived, this, &HubThread::lineReceived, queued);
    connect(m_worker, &HubWorker::failed, this, &HubThread::failed, queued);
    connect(m_worker, &HubWorker::pollStarted, this, [this] {
        assertOnOwnThread();
        m_pollQueued = false;
    }, queued);
    connect(m_worker, &HubWorker::requestEnded, this, &HubThread::requestEnded, queued);
    connect(m_waitPolicy, &CancellableWaitPolicy::waitShown, this, &HubThread::waitShown, queued);
    connect(m_waitPolicy, &CancellableWaitPolicy::waitProgress, this, &HubThread::waitProgress, queued);
    connect(m_waitPolicy, &CancellableWaitPolicy::waitEnded, this, &HubThread::waitEnded, queued);

    m_thread->start();
    QMetaObject::invokeMethod(m_worker, &HubWorker::start, queued);
}

HubThread::~HubThread()
{
    assertOnOwnThread();
    // Whatever is still queued runs, but no wait in it lasts.
    m_waitPolicy->cancelEverything();
    QMetaObject::invokeMethod(m_worker, &HubWorker::stop, Qt::QueuedConnection);
    if (m_thread->wait(QDeadlineTimer(JoinBoundMs))) {
        delete m_thread;
        return;
    }
    // Something on the thread ignores the cancel. Freeing what it uses
    // under it would be worse than leaving it to the end of the process.
    qWarning("Tolvane: the network thread did not end within %d s of being stopped; left running", JoinBoundMs / 1000);
    m_waitPolicy->setParent(nullptr);
}

void HubThread::assertOnOwnThread() const
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "HubThread", "called from a thread other than its own");
}

void HubThread::request(HubWorker::Request request, std::function<void(ServerHub &)> work)
{
    assertOnOwnThread();
    ++m_pending;
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, request, work = std::move(work)]() mutable { worker->run(request, std::move(work)); },
        Qt::QueuedConnection);
}

void HubThread::requestEnded(HubWorker::Request request, bool succeeded, SlotStates states)
{
    assertOnOwnThread();
    // The slots first: whoever hears of the end reads them.
    m_slotStates = states;
    Q_ASSERT(m_pending > 0);
    --m_pending;
    using Request = HubWorker::Request;
    switch (request) {
    case Request::ConnectAll:
        if (succeeded)
            emit connectAllEnded();
        break;
    case Request::DisconnectAll:
        if (succeeded)
            emit disconnectAllEnded();
        break;
    case Request::Close:
        // Closed whatever became of the lines before it: the window goes.
        emit closed();
        break;
    case Request::Send:
    case Request::Poll:
    case Request::Configure:
        break;
    }
    if (m_pending == 0)
        emit idle();
}

void HubThread::connectAll(const QList<ServerAddress> &servers)
{
    if (m_closing)
        return;
    request(HubWorker::Request::ConnectAll, [servers](ServerHub &hub) { hub.connectAll(servers); });
}

void HubThread::disconnectAll()
{
    if (m_closing)
        return;
    request(HubWorker::Request::DisconnectAll, [](ServerHub &hub) { hub.disconnectAll(); });
}

void HubThread::send(const QByteArray &line)
{
    if (m_closing)
        return;
    request(HubWorker::Request::Send, [line](ServerHub &hub) { hub.writeToConnected(line); });
}

void HubThread::close()
{
    if (m_closing)
        return;
    m_closing = true;
    request(HubWorker::Request::Close, [](ServerHub &hub) { hub.disconnectAll(); });
}

void HubThread::poll()
{
    if (m_closing || m_pollQueued)
        return;
    m_pollQueued = true;
    request(HubWorker::Request::Poll, [](ServerHub &hub) { hub.pollOnce(); });
}

void HubThread::setWaitBounds(int slot, int connectMs, int writeMs)
{
    request(HubWorker::Request::Configure, [slot, connectMs, writeMs](ServerHub &hub) {
        hub.client(slot).setConnectTimeoutMs(connectMs);
        hub.client(slot).setWriteTimeoutMs(writeMs);
    });
}

void HubThread::cancelWait(quint64 waitNumber)
{
    m_waitPolicy->cancel(waitNumber);
}

} // namespace Tolvane
