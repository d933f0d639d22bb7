#pragma once

#include "lineclient.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>

#include <array>

namespace Tolvane {

// One listed server as the operator typed it (narrow text, trimmed on entry).
struct ServerAddress
{
    QByteArray host;
    QByteArray port;
};

// The five client slots and what is done with all of them at once: connect,
// disconnect, send a line, and the poll pass that makes the tool a hub.
//
// No widgets: lines received and connects that failed are reported by
// signals, every other failure is raised as Tolvane::Failure. Every call
// blocks as the line client does. Events may be processed meanwhile: by the
// waiting policy while a connect or a write waits, and by a slot connected to
// connectFailed (a modal box). A poll pass asked for while a call of the hub
// waits does nothing, so the hub is never entered twice and no relayed line
// can enter a half-written one; one asked for from a connectFailed slot runs
// (nothing waits then).
class ServerHub : public QObject
{
    Q_OBJECT

public:
    static constexpr int SlotCount = 5;
    static constexpr int ReadTimeoutMs = 5;

    explicit ServerHub(QObject *parent = nullptr);

    // slot 1..SlotCount
    LineClient &client(int slot);
    const LineClient &client(int slot) const;
    bool isConnected(int slot) const { return client(slot).isConnected(); }

    // Handed to every slot's client; not owned. WaitPolicy::plain() until set.
    void setWaitPolicy(WaitPolicy *policy);
    // True while a call of the hub waits on the network.
    bool isWaiting() const { return m_waiting; }

    // servers[i] connects through slot i + 1, in order. A connect that fails
    // for whatever reason (refused, unresolved, port out of range, slot
    // already connected, cancelled) emits connectFailed(slot) and the pass
    // goes on. A port text that is not a whole number raises
    // "'<port text>' is not a valid integer value" and ends the pass there;
    // slots connected so far stay connected.
    void connectAll(const QList<ServerAddress> &servers);

    void disconnectAll();

    // Writes the line to every sending slot but exceptSlot (0: none), in
    // slot order. A slot whose write fails stops sending (its peer sees the
    // end) but is still read until its peer's end; the others still get the
    // line, and the first failure is raised afterwards.
    void writeToConnected(QByteArrayView line, int exceptSlot = 0);

    // One poll pass: at most one line from each connected slot, in slot
    // order, reported by lineReceived and then relayed raw to every other
    // sending slot. A slot whose read fails is closed without a word; a
    // failed relay write stops its target sending, as above, and the first
    // such failure is raised after the pass. Does nothing while another call
    // of the hub waits.
    void pollOnce();

signals:
    void connectFailed(int slot);
    void lineReceived(int slot, const QByteArray &line);

private:
    void writeToSending(QByteArrayView line, int exceptSlot);

    std::array<LineClient, SlotCount> m_clients;
    bool m_waiting = false;
};

} // namespace Tolvane
