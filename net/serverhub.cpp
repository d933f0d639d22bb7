#include "serverhub.h"

#include "failure.h"
#include "hostwithport.h"
#include "narrow.h"
#include "texttrim.h"

#include <QThread>
#include <QtGlobal>

namespace Tolvane {

ServerHub::ServerHub(QObject *parent) : QObject(parent) {}

void ServerHub::assertOnOwnThread() const
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "ServerHub", "called from a thread other than the hub's");
}

SlotStates ServerHub::slotStates() const
{
    assertOnOwnThread();
    SlotStates states;
    for (int slot = 1; slot <= SlotCount; ++slot) {
        if (client(slot).isConnected())
            states.connected |= quint8(1u << (slot - 1));
        if (client(slot).isSending())
            states.sending |= quint8(1u << (slot - 1));
    }
    return states;
}

Failure ServerHub::combinedFailure(const QList<SlotFailure> &failures)
{
    Q_ASSERT(!failures.isEmpty());
    if (failures.size() == 1)
        return Failure(failures.constFirst().text);
    QStringList parts;
    for (const SlotFailure &failure : failures)
        parts << (failure.server.isNull() ? failure.text : failure.server + QStringLiteral(": ") + failure.text);
    return Failure(parts.join(QStringLiteral("\r\n\r\n")));
}

QString ServerHub::skippedText(const QString &server)
{
    return server + QStringLiteral(": Not sent, because an earlier write to this server failed.");
}

void ServerHub::setWaitPolicy(WaitPolicy *policy)
{
    assertOnOwnThread();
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
    assertOnOwnThread();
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
        // A connected slot keeps talking to its server, and its waits and
        // failures must go on naming that server, not the one listed now.
        if (target.isConnected()) {
            emit connectFailed(slot);
            continue;
        }
        m_skipReported[slot - 1] = false;
        target.setHost(fromNarrow(trimText(server.host)));
        target.setPort(port);
        target.setServerName(hostWithPort(fromNarrow(trimText(server.host)), fromNarrow(server.port)));
        bool connected = true;
        try {
            target.connectToServer();
        } catch (const Failure &) {
            connected = false;
        }
        if (!connected)
            emit connectFailed(slot);
    }
}

void ServerHub::disconnectAll()
{
    assertOnOwnThread();
    for (LineClient &client : m_clients)
        client.disconnect();
    m_skipReported.fill(false);
}

void ServerHub::writeToConnected(QByteArrayView line, int exceptSlot)
{
    assertOnOwnThread();
    QList<SlotFailure> failures;
    writeToSending(line, exceptSlot, Skipped::AlwaysReported, failures);
    if (!failures.isEmpty())
        throw combinedFailure(failures);
}

void ServerHub::writeToSending(QByteArrayView line, int exceptSlot, Skipped skipped, QList<SlotFailure> &failures)
{
    // One dead or stuck server must not cost the others the line. Its client
    // has stopped sending to it; what it sent before is still read. The
    // operator must not believe the line reached it: the part for it names
    // the server whether or not others failed too. A relay says so once,
    // not at every tick.
    for (int slot = 1; slot <= SlotCount; ++slot) {
        LineClient &target = client(slot);
        if (slot == exceptSlot || !target.isConnected())
            continue;
        if (!target.isSending()) {
            bool &reported = m_skipReported[slot - 1];
            if (skipped == Skipped::AlwaysReported || !reported)
                failures.append({QString(), skippedText(target.serverName())});
            if (skipped == Skipped::ReportedOnce)
                reported = true;
            continue;
        }
        try {
            target.writeLine(line);
        } catch (const Failure &failure) {
            failures.append({target.serverName(), failure.text()});
        }
    }
}

void ServerHub::pollOnce()
{
    assertOnOwnThread();
    QList<SlotFailure> relayFailures;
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
        writeToSending(line, slot, Skipped::ReportedOnce, relayFailures);
    }
    if (!relayFailures.isEmpty())
        throw combinedFailure(relayFailures);
}

} // namespace Tolvane
