#pragma once

// Servers on 127.0.0.1 that a test runs itself, for the hub and for the
// window alike: no widgets here.

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/socket.h>

#include <memory>
#include <vector>

namespace TestSupport {

// Only a hang detector: nothing here asserts speed.
constexpr int HangMs = 10000;

// A port on which nothing listens: connecting to it is refused.
inline quint16 refusingPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// A server on 127.0.0.1; accepted() hands out the server side of each
// connection in the order they came.
class TestServer
{
public:
    TestServer() { QVERIFY(m_server.listen(QHostAddress::LocalHost)); }
    quint16 port() const { return m_server.serverPort(); }
    QString portText() const { return QString::number(port()); }

    // The next connection, or null when none came within `timeoutMs`. The
    // system completes each handshake from the listen backlog, so a
    // connection the client made is here at once.
    QTcpSocket *accepted(int timeoutMs = HangMs)
    {
        if (!m_server.hasPendingConnections() && !m_server.waitForNewConnection(timeoutMs))
            return nullptr;
        QTcpSocket *socket = m_server.nextPendingConnection();
        socket->setParent(nullptr);
        m_sockets.emplace_back(socket);
        return socket;
    }

private:
    QTcpServer m_server;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
};

// The server side drops the connection with a reset: a read on the client's
// side fails with a socket error, and a write fails at once instead of
// succeeding once at the TCP level.
inline void resetConnection(QTcpSocket *peer)
{
    const linger hard{1, 0};
    QCOMPARE(::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    peer->abort();
}

// A server writes bytes to the client and waits until its system took them.
inline void say(QTcpSocket *peer, const QByteArray &bytes)
{
    QCOMPARE(peer->write(bytes), bytes.size());
    QDeadlineTimer hang(HangMs);
    while (peer->bytesToWrite() > 0 && !hang.hasExpired())
        peer->waitForBytesWritten(50);
    QCOMPARE(peer->bytesToWrite(), 0);
}

// What a server has received since it was last asked: at least `expected`
// bytes unless the hang detector runs out, and whatever else comes within a
// short while after, so that a line written twice shows. The client hands
// its writes to the system before its call returns, so on loopback the short
// while catches them all.
inline QByteArray heard(QTcpSocket *peer, qsizetype expected = 0)
{
    QByteArray data = peer->readAll();
    QDeadlineTimer hang(HangMs);
    while (data.size() < expected && !hang.hasExpired()) {
        peer->waitForReadyRead(50);
        data += peer->readAll();
    }
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 60) {
        if (peer->bytesAvailable() || peer->waitForReadyRead(10))
            data += peer->readAll();
    }
    return data;
}

// The servers of the client slots 1.., one per character of a pattern:
// '+' a live server, '-' a port that refuses, 'R' a live server that drops
// the connection with a reset once it is accepted, 'C' one that closes it
// in order.
class SlotServers
{
public:
    explicit SlotServers(const QByteArray &pattern = {})
        : m_pattern(pattern)
    {
        for (char kind : pattern) {
            m_listening.push_back(kind == '-' ? nullptr : std::make_unique<TestServer>());
            m_ports << (kind == '-' ? refusingPort() : m_listening.back()->port());
        }
    }

    const QByteArray &pattern() const { return m_pattern; }
    qsizetype refused() const { return m_pattern.count('-'); }
    // The port for each slot, in slot order.
    const QList<quint16> &ports() const { return m_ports; }
    TestServer *server(int slot) const { return m_listening[slot - 1].get(); }

    // Takes the connection of every live server, then drops those the
    // pattern says; the test fails when one did not come.
    void acceptAll()
    {
        for (int slot = 1; slot <= m_pattern.size(); ++slot) {
            QTcpSocket *peer = server(slot) ? server(slot)->accepted() : nullptr;
            QVERIFY2(peer || !server(slot), qPrintable(QStringLiteral("slot %1 was not connected").arg(slot)));
            if (m_pattern[slot - 1] == 'R')
                resetConnection(peer);
            else if (m_pattern[slot - 1] == 'C')
                peer->close();
            m_peers << peer;
        }
    }

    // The accepted server sides, in slot order; null for a refused slot.
    const QList<QTcpSocket *> &peers() const { return m_peers; }
    QTcpSocket *peer(int slot) const { return m_peers[slot - 1]; }

private:
    QByteArray m_pattern;
    std::vector<std::unique_ptr<TestServer>> m_listening;
    QList<quint16> m_ports;
    QList<QTcpSocket *> m_peers;
};

} // namespace TestSupport
