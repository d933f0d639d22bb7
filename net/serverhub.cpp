#include "serverhub.h"

#include "hubsession.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QScopeGuard>
#include <QThread>

namespace Tolvane {

namespace {

// How long the join at exit waits for the network thread once everything on
// it has been given up: far longer than closing its sockets should take,
// short enough that a fault there does not hold the exit for ever.
constexpr int JoinBoundMs = 5000;

} // namespace

ServerHub::ServerHub(QObject *parent, SlotLimits limits) : QObject(parent), m_thread(new QThread(this))
{
    // A child by that name, so that whoever holds the hub can find the
    // thread its network runs on.
    m_thread->setObjectName(QStringLiteral("network"));
    m_session = new HubSession(nullptr, limits);
    m_session->moveToThread(m_thread);

    // Queued: the session emits on the network thread, and these arrive here
    // in the order they were emitted, each once.
    constexpr auto queued = Qt::QueuedConnection;
    // Reports still on their way when Close is asked for are dropped here:
    // Close ends the conversation.
    connect(
        m_session, &HubSession::connectFailed, this, [this](int slot) {
            if (!m_closing)
                emit connectFailed(slot);
        },
        queued);
    connect(
        m_session, &HubSession::lineReceived, this, [this](int slot, const ReceivedLine &line) {
            if (!m_closing)
                emit lineReceived(slot, line);
        },
        queued);
    connect(
        m_session, &HubSession::failed, this, [this](const QString &text) {
            if (!m_closing)
                emit failed(text);
        },
        queued);
    connect(
        m_session, &HubSession::requestEnded, this,
        [this](HubSession::Request request, bool succeeded, SlotStates states, const QString &lost) {
            assertOnOwnThread();
            // The slots first: whoever hears of the end reads them.
            m_slotStates = states;
            Q_ASSERT(m_unended > 0);
            --m_unended;
            using Request = HubSession::Request;
            switch (request) {
            case Request::ConnectAll:
                if (succeeded && !m_closing)
                    emit connectAllEnded();
                break;
            case Request::DisconnectAll:
                if (!m_closing)
                    emit disconnectAllEnded();
                break;
            case Request::Close:
                emit closed(lost);
                break;
            case Request::Send:
            case Request::Poll:
                break;
            }
            if (m_unended == 0)
                emit idle();
        },
        queued);
    qRegisterMetaType<Tolvane::Wait>();
    qRegisterMetaType<Tolvane::ReceivedLine>();
    connect(m_session, &HubSession::waitChanged, this, &ServerHub::waitChanged, queued);
    m_thread->start();
}

ServerHub::~ServerHub()
{
    assertOnOwnThread();
    QObject::disconnect(m_session, nullptr, this, nullptr);
    // The session goes on its own thread, as the thread ends, closing every
    // connection there.
    QMetaObject::invokeMethod(
        m_session, [session = m_session] {
            session->deleteLater();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (m_thread->wait(QDeadlineTimer(JoinBoundMs))) {
        delete m_thread;
        return;
    }
    // Something on the thread does not end. Freeing what it uses under it
    // would be worse than leaving it to the end of the process.
    m_thread->setParent(nullptr);
    qWarning("Tolvane: the network thread did not end within %d s of being stopped; left running", JoinBoundMs / 1000);
}

void ServerHub::assertOnOwnThread() const
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "ServerHub", "called from a thread other than its own");
}

// Each request runs through HubSession::runRequest, so that one that fails
// on the network thread still ends; one that cannot be handed over is not
// counted, as its end will never come.
template<typename Work>
void ServerHub::request(Work work)
{
    assertOnOwnThread();
    QMetaObject::invokeMethod(
        m_session, [session = m_session, work = std::move(work)] { work(*session); },
        Qt::QueuedConnection);
    ++m_unended;
}

void ServerHub::connectAll(const QList<ServerAddress> &servers, const QString &stoppedBy)
{
    assertOnOwnThread();
    if (!m_closing)
        request([servers, stoppedBy](HubSession &session) {
            session.runRequest(HubSession::Request::ConnectAll, [&] { session.connectAll(servers, stoppedBy); });
        });
}

void ServerHub::disconnectAll()
{
    assertOnOwnThread();
    if (!m_closing)
        request([](HubSession &session) {
            session.runRequest(HubSession::Request::DisconnectAll, [&] { session.disconnectAll(); });
        });
}

void ServerHub::send(const LinePieces &line)
{
    assertOnOwnThread();
    if (!m_closing)
        request([line](HubSession &session) {
            session.runRequest(HubSession::Request::Send, [&] { session.send(line); });
        });
}

void ServerHub::close()
{
    assertOnOwnThread();
    if (m_closing)
        return;
    request([](HubSession &session) { session.runRequest(HubSession::Request::Close, [&] { session.close(); }); });
    m_closing = true;
}

void ServerHub::poll()
{
    assertOnOwnThread();
    if (m_closing || m_pollQueued->exchange(true))
        return;
    // A pass that could not be asked for is not waiting.
    auto notQueued = qScopeGuard([this] { m_pollQueued->store(false); });
    request([queued = m_pollQueued](HubSession &session) {
        queued->store(false);
        session.runRequest(HubSession::Request::Poll, [&] { session.poll(); });
    });
    notQueued.dismiss();
}

void ServerHub::cancelWait(quint64 waitNumber)
{
    assertOnOwnThread();
    QMetaObject::invokeMethod(
        m_session, [session = m_session, waitNumber] { session->cancelWait(waitNumber); }, Qt::QueuedConnection);
}

} // namespace Tolvane
