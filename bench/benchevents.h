#pragma once

#include "hubsession.h"
#include "keyvaluelist.h"
#include "linecodec.h"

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

// Sends `line` through the session and runs the event loop until the Send
// has ended (every byte handed to the system, or a failure); whether it
// ended well.
inline bool sendAndWait(HubSession &session, const QByteArray &line)
{
    bool ended = false, succeeded = false;
    const QMetaObject::Connection watch = QObject::connect(
        &session, &HubSession::requestEnded, [&](HubSession::Request request, bool ok, SlotStates, const QString &) {
            if (request == HubSession::Request::Send) {
                ended = true;
                succeeded = ok;
            }
        });
    session.send(line);
    const bool done = runEventsUntil([&] { return ended; });
    QObject::disconnect(watch);
    return done && succeeded;
}

// A session whose slot 1 is connected over `fd` and polled whenever a line
// (or the end) has arrived there, each line decoded into `received`: the
// receive path of the window's network thread and of the window.
struct ReceivingSession
{
    HubSession session;
    KeyValueList received;

    explicit ReceivingSession(int fd)
    {
        QObject::connect(&session, &HubSession::lineReceived,
                         [this](int, const QByteArray &line) { decodeLineInto(line, received); });
        QObject::connect(&slot(), &LineConnection::arrived, &session, &HubSession::poll);
        slot().adoptConnectedSocket(fd);
    }
    LineConnection &slot() { return *session.findChild<LineConnection *>(QStringLiteral("slot1")); }
    // Runs the event loop until a line is shown or the server has gone;
    // whether a line is shown.
    bool waitForLine()
    {
        return runEventsUntil([this] { return !received.isEmpty() || !slot().isConnected(); })
            && !received.isEmpty();
    }
};

} // namespace Tolvane::Bench
