#include "serverhub.h"

#include "failure.h"
#include "hostwithport.h"
#include "narrow.h"
#include "texttrim.h"

#include <QScopedValueRollback>
#include <QtGlobal>

#include <optional>

namespace Tolvane {

ServerHub::ServerHub(QObject *parent) : QObject(parent) {}

void ServerHub::setWaitPolicy(WaitPolicy *policy)
{
    for (LineClient &client : m_clients)
        client.setWaitPolicy(policy);
}

LineClient &ServerHub::client(int slot)
{
    Q_ASSERT(slot >= 1 && slot <= SlotCount);
    return m_clients[slot - 1];
}

const LineClient &ServerHub::client(int slot) const
{
    Q_ASSERT(slot >= 1 && slot <= SlotCount);
    return m_clients[slot - 1];
}

void ServerHub::connectAll(const QList<ServerAddress> &servers)
{
    Q_ASSERT(servers.size() <= SlotCount);
    Q_ASSERT(!m_waiting);
    const int count = int(qMin(servers.size(), qsizetype(SlotCount)));
    for (int slot = 1; slot <= count; ++slot) {
        const ServerAddress &server = servers[slot - 1];
        // Qt's conversion takes one optional sign and decimal digits in the
        // range of an int (so "+-5" is refused), and ignores blanks around
        // them, which a trimmed entry never has. Whether the number is a
        // usable port is the connect's business, not the conversion's.
        bool isNumber = false;
        const int port = server.port.toInt(&isNumber, 10);
        if (!isNumber)
            throw Failure(QStringLiteral("'%1' is not a valid integer value").arg(fromNarrow(server.port)));

        LineClient &target = client(slot);
        target.setHost(fromNarrow(trimText(server.host)));
        target.setPort(port);
        target.setServerName(hostWithPort(fromNarrow(trimText(server.host)), fromNarrow(server.port)));
        bool connected = true;
        try {
            const QScopedValueRollback waiting(m_waiting, true);
            target.connectToServer();
        } catch (const Failure &) {
            connected = false;
        }
        // Emitted outside the handler: the receiver may hold a modal box
        // open, and poll passes run meanwhile.
        if (!connected)
            emit connectFailed(slot);
    }
}

void ServerHub::disconnectAll()
{
    Q_ASSERT(!m_waiting);
    for (LineClient &client : m_clients)
        client.disconnect();
}

void ServerHub::writeToConnected(QByteArrayView line, int exceptSlot)
{
    Q_ASSERT(!m_waiting);
    writeToSending(line, exceptSlot);
}

void ServerHub::writeToSending(QByteArrayView line, int exceptSlot)
{
    // One dead or stuck server must not cost the others the line. Its client
    // has stopped sending to it; what it sent before is still read.
    std::optional<Failure> firstFailure;
    const QScopedValueRollback waiting(m_waiting, true);
    for (int slot = 1; slot <= SlotCount; ++slot) {
        LineClient &target = client(slot);
        if (slot == exceptSlot || !target.isSending())
            continue;
        try {
            target.writeLine(line);
        } catch (const Failure &failure) {
            if (!firstFailure)
                firstFailure = failure;
        }
    }
    if (firstFailure)
        throw *firstFailure;
}

void ServerHub::pollOnce()
{
    // A tick that comes while a connect or a write waits (the waiting policy
    // or its box runs the event loop) is skipped; the next one polls.
    if (m_waiting)
        return;
    std::optional<Failure> relayFailure;
    // Every connected slot is heard in every pass: a silent or unconnected
    // slot does not keep the ones after it from speaking.
    for (int slot = 1; slot <= SlotCount; ++slot) {
        LineClient &source = client(slot);
        if (!source.isConnected())
            continue;
        QByteArray line;
        try {
            const QScopedValueRollback waiting(m_waiting, true);
            line = source.readLine(ReadTimeoutMs);
        } catch (const Failure &) {
            // The server closed or the connection broke: this slot is done
            // until it is connected again, the others go on being polled.
            source.disconnect();
            continue;
        }
        if (line.isEmpty())
            continue;

        emit lineReceived(slot, line);
        try {
            writeToSending(line, slot);
        } catch (const Failure &failure) {
            if (!relayFailure)
                relayFailure = failure;
        }
    }
    if (relayFailure)
        throw *relayFailure;
}

} // namespace Tolvane
