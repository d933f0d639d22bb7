/*
 * Runs queued work against a hub that exists from start() to stop(), so run() must fall between
 * them; what the work throws becomes a failed text, sent before requestEnded.
 */
#include "hubworker.h"

#include "failure.h"

#include <QThread>

#include <new>

namespace Tolvane {

HubWorker::HubWorker(WaitPolicy *waitPolicy) : m_waitPolicy(waitPolicy) {}

HubWorker::~HubWorker() = default;

void HubWorker::start()
{
    // Made here because a QObject belongs to the thread that creates it, and the constructor runs
    // before the worker is moved.
    m_hub = std::make_unique<ServerHub>();
    m_hub->setWaitPolicy(m_waitPolicy);
    connect(m_hub.get(), &ServerHub::connectFailed, this, &HubWorker::connectFailed);
    connect(m_hub.get(), &ServerHub::lineReceived, this, &HubWorker::lineReceived);
}

void HubWorker::stop()
{
    m_hub.reset();
    QThread::currentThread()->quit();
}

void HubWorker::run(Request request, std::function<void(ServerHub &)> work)
{
    Q_ASSERT(m_hub);
    Q_ASSERT(QThread::currentThread() == thread());
    // Told before the work, so a tick during this pass can queue one more.
    if (request == Request::Poll)
        emit pollStarted();
    bool succeeded = false;
    try {
        work(*m_hub);
        succeeded = true;
    } catch (const Failure &failure) {
        emit failed(failure.text());
    } catch (const std::bad_alloc &) {
        // Caught ahead of std::exception, its base, which would otherwise take it.
        emit failed(QStringLiteral("Out of memory"));
    } catch (const std::exception &error) {
        emit failed(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        emit failed(QStringLiteral("Unexpected failure"));
    }
    // Whoever hears of the end may count on the request's memory being
    // given back.
    work = nullptr;
    emit requestEnded(request, succeeded, m_hub->slotStates());
}

} // namespace Tolvane
