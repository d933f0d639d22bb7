#pragma once

#include "failure.h"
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

// Which slots are connected and which still take writes, one bit a slot
// (bit 0: slot 1): a plain value that crosses threads by copy.
struct SlotStates
{
    quint8 connected = 0;
    quint8 sending = 0;

    bool isConnected(int slot) const { return connected & (1u << (slot - 1)); }
    bool isSending(int slot) const { return sending & (1u << (slot - 1)); }
};

// The five client slots and what is done with all of them at once: connect,
// disconnect, send a line, and the poll pass that makes the tool a hub.
//
// No widgets: lines received and connects that failed are reported by
// signals, every other failure is raised as Tolvane::Failure. Every call
// blocks as the line client does and runs no event loop, so one call never
// runs inside another and no relayed line can enter a half-written one. The
// hub belongs to the thread that made it: every call must come from there
// (the window keeps it on a network thread of its own, see HubThread).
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
    SlotStates slotStates() const;

    // Handed to every slot's client; not owned. WaitPolicy::plain() until set.
    void setWaitPolicy(WaitPolicy *policy);

    // servers[i] connects through slot i + 1, in order. A connect that fails
    // for whatever reason (refused, unresolved, port out of range, slot
    // already connected, cancelled) emits connectFailed(slot) and the pass
    // goes on; a slot already connected is left exactly as it was, the
    // server it names included. A port text that is not a whole number raises
    // "'<port text>' is not a valid integer value" and ends the pass there;
    // slots connected so far stay connected.
    void connectAll(const QList<ServerAddress> &servers);

    void disconnectAll();

    // Writes the line to every sending slot but exceptSlot (0: none), in
    // slot order. A slot whose write fails stops sending (its peer sees the
    // end) but is still read until its peer's end; the others still get the
    // line, and the failures are raised afterwards as one (see
    // combinedFailure()). A connected slot left out because a write to it
    // failed earlier is one of those failures, every time, worded as
    // skippedText() says.
    void writeToConnected(QByteArrayView line, int exceptSlot = 0);

    // One poll pass: at most one line from each connected slot, in slot
    // order, reported by lineReceived and then relayed raw to every other
    // sending slot. A slot whose read fails is closed without a word; a
    // failed relay write stops its target sending, as above, and the failures
    // of the pass are raised after it as one. A connected slot that a relay
    // leaves out because a write to it failed earlier is raised once, the
    // first time, until connectAll() or disconnectAll() changes that slot.
    void pollOnce();

    // The text of a line left out for a server whose write failed earlier:
    // "<server>: Not sent, because an earlier write to this server failed."
    // It names its server even when it is the only failure raised.
    static QString skippedText(const QString &server);

signals:
    void connectFailed(int slot);
    void lineReceived(int slot, const QByteArray &line);

private:
    // One failure for several servers: alone, its own text; more, one part
    // for each, naming the server it failed for. A null server: the text
    // names it already.
    struct SlotFailure
    {
        QString server;
        QString text;
    };
    static Failure combinedFailure(const QList<SlotFailure> &failures);
    enum class Skipped { AlwaysReported,
                         ReportedOnce };
    void writeToSending(QByteArrayView line, int exceptSlot, Skipped skipped, QList<SlotFailure> &failures);
    void assertOnOwnThread() const;

    std::array<LineClient, SlotCount> m_clients;
    // Slots whose being left out of a relay has been reported since
    // connectAll() or disconnectAll() last changed them.
    std::array<bool, SlotCount> m_skipReported{};
};

} // namespace Tolvane
