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
// blocks as the line client does and processes no events itself, but a slot
// connected to connectFailed may (a modal box does), so a poll pass can run
// in the middle of a Connect All.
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

    // servers[i] connects through slot i + 1, in order. A connect that fails
    // for whatever reason (refused, unresolved, port out of range, slot
    // already connected) emits connectFailed(slot) and the pass goes on. A
    // port text that is not a whole number raises
    // "'<port text>' is not a valid integer value" and ends the pass there;
    // slots connected so far stay connected.
    void connectAll(const QList<ServerAddress> &servers);

    void disconnectAll();

    // Writes the line to every connected slot but exceptSlot (0: none), in
    // slot order. A slot whose write fails is closed and the others still
    // get the line; the first failure is raised afterwards.
    void writeToConnected(QByteArrayView line, int exceptSlot = 0);

    // One poll pass: at most one line from each connected slot, in slot
    // order, reported by lineReceived and then relayed raw to every other
    // connected slot. A slot whose read fails is closed without a word; a
    // failed relay write closes its target, and the first such failure is
    // raised after the pass.
    void pollOnce();

signals:
    void connectFailed(int slot);
    void lineReceived(int slot, const QByteArray &line);

private:
    std::array<LineClient, SlotCount> m_clients;
};

} // namespace Tolvane
