#pragma once

#include "serverhub.h"

#include <QObject>

#include <functional>
#include <memory>

namespace Tolvane {

class WaitPolicy;

// The network thread's side of HubThread: it owns the ServerHub, made on
// that thread, and carries out one request at a time. A request's failure is
// caught here and reported; nothing is raised into the thread's event loop.
class HubWorker : public QObject
{
    Q_OBJECT

public:
    enum class Request { ConnectAll, DisconnectAll, Send, Close, Poll, Configure };
    Q_ENUM(Request)

    explicit HubWorker(WaitPolicy *waitPolicy);
    ~HubWorker() override;

    // On the network thread: makes the hub.
    void start();
    // On the network thread: closes every connection and ends the thread.
    void stop();
    // On the network thread: runs one request against the hub, reports its
    // failure if it raised one, lets go of the work (and the line it may
    // hold), then tells requestEnded with the slots as they are now.
    void run(Request request, std::function<void(ServerHub &)> work);

signals:
    void connectFailed(int slot);
    void lineReceived(int slot, const QByteArray &line);
    void failed(const QString &text);
    void pollStarted();
    void requestEnded(Tolvane::HubWorker::Request request, bool succeeded, Tolvane::SlotStates states);

private:
    WaitPolicy *const m_waitPolicy;
    std::unique_ptr<ServerHub> m_hub;
};

} // namespace Tolvane
