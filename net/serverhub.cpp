#include "serverhub.h"

#include "failure.h"
#include "narrow.h"
#include "texttrim.h"

#include <QtGlobal>

#include <optional>

namespace Tolvane {

ServerHub::ServerHub(QObject *parent) : QObject(parent) {}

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
        bool connected = true;
        try {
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
    for (LineClient &client : m_clients)
        client.disconnect();
}

void ServerHub::writeToConnected(QByteArrayView line, int exceptSlot)
{
    // One dead server must not cost the others the line, and a dead
    // connection would fail every later write too, so it is closed.
    std::optional<Failure> firstFailure;
    for (int slot = 1; slot <= SlotCount; ++slot) {
        LineClient &target = client(slot);
        if (slot == exceptSlot || !target.isConnected())
            continue;
        try {
            target.writeLine(line);
        } catch (const Failure &failure) {
            target.disconnect();
            if (!firstFailure)
                firstFailure = failure;
        }
    }
    if (firstFailure)
        throw *firstFailure;
}

void ServerHub::pollOnce()
{
    std::optional<Failure> relayFailure;
    // Every connected slot is heard in every pass: a silent or unconnected
    // slot does not keep the ones after it from speaking.
    for (int slot = 1; slot <= SlotCount; ++slot) {
        LineClient &source = client(slot);
        if (!source.isConnected())
            continue;
        QByteArray line;
        try {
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
            writeToConnected(line, slot);
        } catch (const Failure &failure) {
            if (!relayFailure)
                relayFailure = failure;
        }
    }
    if (relayFailure)
        throw *relayFailure;
}

} // namespace Tolvane
