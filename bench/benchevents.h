#pragma once

#include "hubsession.h"
#include "benchsockets.h"
#include "receivedmessage.h"

#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace Tolvane::Bench {

// Runs this thread's event loop until `done` holds, sleeping in the loop
// between events rather than spinning, so the time measured is the
// network layer's and the kernel's, not a poller's. A run that outlasts
// `boundMs` (far above anything the benchmarks need) gives up and says so.
inline bool runEventsUntil(const std::function<bool()> &done, int boundMs = 120'000)
{
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    bound.start(boundMs); // its timeout wakes the loop, and ends the wait
    while (!done()) {
        if (!bound.isActive())
            return false;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Starts one request of `kind` on the session and runs the event loop until
// it has ended; whether it ended well.
template<typename Start>
bool requestAndWait(HubSession &session, HubSession::Request kind, Start start)
{
    bool ended = false, succeeded = false;
    const QMetaObject::Connection watch = QObject::connect(
        &session, &HubSession::requestEnded, [&](HubSession::Request request, bool ok, SlotStates, const QString &) {
            if (request == kind) {
                ended = true;
                succeeded = ok;
            }
        });
    start();
    const bool done = runEventsUntil([&] { return ended; });
    QObject::disconnect(watch);
    return done && succeeded;
}

// Sends `line` through the session until the Send has ended (every byte
// handed to the system, or a failure); whether it ended well.
inline bool sendAndWait(HubSession &session, const LinePieces &line)
{
    return requestAndWait(session, HubSession::Request::Send, [&] { session.send(line); });
}

// Connects the session's slot 1 to `listener` as the window does (Connect
// All); the server's end of the connection, or -1 when it did not connect.
inline int connectSlot1(HubSession &session, LoopbackListener &listener)
{
    const bool connected = requestAndWait(session, HubSession::Request::ConnectAll, [&] {
        session.connectAll({ServerAddress{QStringLiteral("127.0.0.1"), listener.port, QStringLiteral("bench")}});
    });
    return connected ? listener.accept() : -1;
}

// A session with slot 1 connected to a loopback server, each line it takes
// shown in `received`: the receive path of the window's network thread
// and of the window.
struct ReceivingSession
{
    HubSession session;
    ReceivedMessage received;
    LoopbackListener listener;
    // The server's end, or -1 when the session did not connect.
    int serverFd = -1;

    ReceivingSession()
    {
        QObject::connect(&session, &HubSession::lineReceived,
                         [this](int, const ReceivedLine &line) { received.show(line); });
        if (listener.listen())
            serverFd = connectSlot1(session, listener);
    }
    // Polls the session once a millisecond, as the window's tick asks for a
    // poll pass, until a line is shown or the server has gone; whether a
    // line is shown.
    bool waitForLine()
    {
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, &session, &HubSession::poll);
        tick.start(1);
        return runEventsUntil([this] { return !received.isEmpty() || !session.slotStates().isConnected(1); })
            && !received.isEmpty();
    }
};

} // namespace Tolvane::Bench
