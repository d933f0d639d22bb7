#pragma once

// The one place where the fault-schedule runner touches the network side:
// the façade the window uses, driven without widgets. Everything it hears
// is written into one log, in the order it was observed on this thread, so
// that the runner's invariants read plain records and never the façade.

#include "serverhub.h"
#include "wait.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <memory>
#include <utility>
#include <vector>

namespace TestSupport {

struct HubEvent
{
    enum Kind {
        // What the operator asked for.
        AskedConnectAll,
        AskedDisconnectAll,
        AskedSend,
        AskedPoll,
        AskedCancel,
        AskedClose,
        // What the network side told.
        LineReceived,
        ConnectFailed,
        Failed,
        ConnectAllEnded,
        DisconnectAllEnded,
        Closed,
        Idle,
        WaitShown,
        WaitProgress,
        WaitEnded,
    };
    Kind kind = Idle;
    qint64 atMs = 0;
    int slot = 0;
    QByteArray line;
    QString text;
    quint64 waitNumber = 0;
    // For WaitShown: a connect's wait, or a write's.
    bool connecting = false;
    qint64 done = 0;
    // For Idle: which slots were connected, and which still took writes.
    quint8 connected = 0;
    quint8 sending = 0;
};

inline const char *kindName(HubEvent::Kind kind)
{
    static const char *const names[] = {
        "ask-connect-all",
        "ask-disconnect-all",
        "ask-send",
        "ask-poll",
        "ask-cancel",
        "ask-close",
        "line",
        "connect-failed",
        "failed",
        "connect-all-ended",
        "disconnect-all-ended",
        "closed",
        "idle",
        "wait-shown",
        "wait-progress",
        "wait-ended",
    };
    return names[kind];
}

// How the network side names a server in its texts, for a server given by
// a loopback IPv4 port.
inline QString serverName(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

class HubDriver
{
public:
    static constexpr int SlotCount = Tolvane::ServerHub::SlotCount;

    explicit HubDriver(Tolvane::SlotLimits limits = Tolvane::SlotLimits())
        : m_hub(std::make_unique<Tolvane::ServerHub>(nullptr, limits))
    {
        m_clock.start();
        using Tolvane::ServerHub;
        ServerHub *hub = m_hub.get();
        QObject::connect(hub, &ServerHub::lineReceived, hub, [this](int slot, const Tolvane::ReceivedLine &line) {
            HubEvent event = record(HubEvent::LineReceived);
            event.slot = slot;
            event.line = line.bytes;
            m_log.push_back(event);
        });
        QObject::connect(hub, &ServerHub::connectFailed, hub, [this](int slot) {
            HubEvent event = record(HubEvent::ConnectFailed);
            event.slot = slot;
            m_log.push_back(event);
        });
        QObject::connect(hub, &ServerHub::failed, hub, [this](const QString &text) {
            HubEvent event = record(HubEvent::Failed);
            event.text = text;
            m_log.push_back(event);
        });
        QObject::connect(hub, &ServerHub::connectAllEnded, hub,
                         [this] { m_log.push_back(record(HubEvent::ConnectAllEnded)); });
        QObject::connect(hub, &ServerHub::disconnectAllEnded, hub,
                         [this] { m_log.push_back(record(HubEvent::DisconnectAllEnded)); });
        QObject::connect(hub, &ServerHub::closed, hub, [this](const QString &lost) {
            m_closed = true;
            HubEvent event = record(HubEvent::Closed);
            event.text = lost;
            m_log.push_back(event);
        });
        QObject::connect(hub, &ServerHub::idle, hub, [this] {
            HubEvent event = record(HubEvent::Idle);
            const Tolvane::SlotStates states = m_hub->slotStates();
            event.connected = states.connected;
            event.sending = states.sending;
            m_log.push_back(event);
        });
        QObject::connect(hub, &ServerHub::waitChanged, hub, [this](const Tolvane::Wait &wait) {
            using Report = Tolvane::Wait::Report;
            HubEvent event = record(wait.report == Report::Shown          ? HubEvent::WaitShown
                                        : wait.report == Report::Progress ? HubEvent::WaitProgress
                                                                          : HubEvent::WaitEnded);
            event.waitNumber = wait.number;
            if (wait.report == Report::Shown) {
                event.connecting = wait.purpose == Tolvane::WaitPurpose::Connecting;
                event.text = wait.server;
                m_shownWaits.push_back(wait.number);
            }
            if (wait.report != Report::Ended)
                event.done = wait.done;
            else
                m_shownWaits.removeAll(wait.number);
            m_log.push_back(event);
        });
    }

    // Gives up every wait and joins the network thread.
    void destroy() { m_hub.reset(); }
    bool exists() const { return bool(m_hub); }

    void connectAll(const QList<quint16> &ports)
    {
        QList<Tolvane::ServerAddress> servers;
        for (quint16 port : ports)
            servers.append({QStringLiteral("127.0.0.1"), port, QStringLiteral("127.0.0.1:%1").arg(port)});
        m_log.push_back(record(HubEvent::AskedConnectAll));
        m_hub->connectAll(servers);
    }
    void disconnectAll()
    {
        m_log.push_back(record(HubEvent::AskedDisconnectAll));
        m_hub->disconnectAll();
    }
    void send(const QByteArray &line)
    {
        HubEvent event = record(HubEvent::AskedSend);
        event.line = line;
        m_log.push_back(event);
        m_hub->send(line);
    }
    void poll()
    {
        m_log.push_back(record(HubEvent::AskedPoll));
        m_hub->poll();
    }
    void close()
    {
        m_log.push_back(record(HubEvent::AskedClose));
        m_hub->close();
    }
    // Cancels the wait shown longest ago that has not ended; false when
    // none is shown.
    bool cancelShownWait()
    {
        if (m_shownWaits.isEmpty())
            return false;
        HubEvent event = record(HubEvent::AskedCancel);
        event.waitNumber = m_shownWaits.constFirst();
        m_log.push_back(event);
        m_hub->cancelWait(event.waitNumber);
        return true;
    }

    bool isIdle() const { return m_hub->isIdle(); }
    bool isClosed() const { return m_closed; }
    bool isConnected(int slot) const { return m_hub->slotStates().isConnected(slot); }
    qint64 elapsedMs() const { return m_clock.elapsed(); }
    const std::vector<HubEvent> &log() const { return m_log; }
    // The events so far, leaving the log empty: for runs too long to keep
    // every line.
    std::vector<HubEvent> takeLog() { return std::exchange(m_log, {}); }

private:
    HubEvent record(HubEvent::Kind kind) const
    {
        HubEvent event;
        event.kind = kind;
        event.atMs = m_clock.elapsed();
        return event;
    }

    std::unique_ptr<Tolvane::ServerHub> m_hub;
    QElapsedTimer m_clock;
    std::vector<HubEvent> m_log;
    QList<quint64> m_shownWaits;
    bool m_closed = false;
};

} // namespace TestSupport
