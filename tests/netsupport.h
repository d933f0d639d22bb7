#pragma once

// Servers on 127.0.0.1 (or ::1) that a test runs itself, for the hub and
// for the window alike: no widgets here.

#include "hangdetector.h"
#include "slotlimits.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace TestSupport {

// `limits` with the connect and write bounds of the one slot whose server is
// to time out, so the test need not wait out what the program waits. The
// other slots keep the program's bounds: a healthy server that a loaded
// machine leaves unscheduled for a moment must not time out too.
inline Tolvane::SlotLimits boundedSlot(int slot, int connectMs, int writeMs,
                                       Tolvane::SlotLimits limits = Tolvane::SlotLimits())
{
    limits.waits[slot - 1] = {connectMs, writeMs};
    return limits;
}

// A port on which nothing listens: connecting to it is refused.
inline quint16 refusingPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// A server on 127.0.0.1 (or on `address` alone); accepted() hands out the
// server side of each connection in the order they came.
class TestServer
{
public:
    explicit TestServer(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost))
    {
        QVERIFY(m_server.listen(address));
    }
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

// Whether this machine can listen on the IPv6 loopback address, ::1.
inline bool hasIPv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6);
}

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
    const QDeadlineTimer hang = hangDeadline();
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
    const QDeadlineTimer hang = hangDeadline();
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

// A listening socket on 127.0.0.1 of our own, for what QTcpServer cannot do;
// port() is 0 when it could not be set up.
class RawListener
{
public:
    // `receiveBuffer` > 0 limits what each accepted connection takes in
    // before its peer's writes stall (set before listening, so the window
    // the peer sees is small from the start).
    explicit RawListener(int backlog, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::listen(m_fd, backlog) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RawListener()
    {
        for (int fd : m_accepted)
            ::close(fd);
        ::close(m_fd);
    }
    RawListener(const RawListener &) = delete;
    RawListener &operator=(const RawListener &) = delete;

    quint16 port() const { return m_port; }
    QString portText() const { return QString::number(m_port); }
    int fd() const { return m_fd; }

    // The next connection's descriptor (owned here), or -1 when none came
    // within the hang detector.
    int accept()
    {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, HangMs) <= 0)
            return -1;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            m_accepted.push_back(fd);
        return fd;
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::vector<int> m_accepted;
};

// A listener that never answers a handshake, as a host behind a firewall
// that drops packets: its accept queue is full and nobody accepts.
class UnansweredServer
{
public:
    UnansweredServer()
    {
        m_filler.connectToHost(QHostAddress::LocalHost, m_full.port());
        QVERIFY(m_filler.waitForConnected(HangMs));
    }
    quint16 port() const { return m_full.port(); }
    QString portText() const { return m_full.portText(); }

private:
    RawListener m_full{0}; // a backlog of 0 holds the one connection below
    QTcpSocket m_filler;
};

// Everything `fd` receives until the peer's end (or a reset, or the hang
// detector); `ended` tells whether the end was seen.
inline QByteArray receivedUntilEnd(int fd, bool *ended = nullptr)
{
    QByteArray data;
    const QDeadlineTimer hang = hangDeadline();
    char chunk[64 * 1024];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, remainingMs(hang)) <= 0)
            break;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            if (ended)
                *ended = got == 0;
            return data;
        }
        data.append(chunk, got);
    }
    if (ended)
        *ended = false;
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

// A server on 127.0.0.1 that takes one connection and reads it on a thread
// of its own: a Send of megabytes can fill the system's socket buffers, and
// the window writes them while the test waits for its command to end, or
// while the test thread runs the application's event loop. It can be told
// to hold off reading, and to read slowly (`pauseMs` after each read of at
// most 64 KiB); `receiveBuffer` > 0 limits what the system takes in for it.
class ReadingServer
{
public:
    explicit ReadingServer(int receiveBuffer = 0, int pauseMs = 0) : m_listener(1, receiveBuffer), m_pauseMs(pauseMs)
    {
        if (m_listener.port() != 0)
            m_thread = std::thread([this] { run(); });
    }
    ~ReadingServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    quint16 port() const { return m_listener.port(); }
    QString portText() const { return m_listener.portText(); }

    // While held, nothing is read: the client's writes fill the buffers.
    void holdReading(bool hold) { m_held = hold; }

    // Everything received up to the client's end, and whether that end came
    // within the hang limit.
    QByteArray heardUntilEnd(bool *ended)
    {
        const QDeadlineTimer hang = hangDeadline();
        while (!m_ended && !hang.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        *ended = m_ended;
        std::lock_guard lock(m_mutex);
        return std::exchange(m_data, {});
    }

    // Everything received, once at least `expected` bytes came, they end in
    // a line end (or nothing came) and nothing more has come for 60 ms, so
    // that a line written twice shows; whatever came within the hang limit
    // otherwise. Only bytes still missing are waited for: a reading thread
    // that a loaded machine leaves unscheduled cannot cut a line short.
    QByteArray heard(qsizetype expected)
    {
        using namespace std::chrono;
        const QDeadlineTimer hang = hangDeadline();
        const auto started = steady_clock::now();
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                const auto now = steady_clock::now();
                const bool quiet = now - std::max(m_lastArrival, started) >= 60ms;
                const bool complete = m_data.size() >= expected && (m_data.isEmpty() || m_data.endsWith("\r\n"));
                if ((quiet && complete) || hang.hasExpired())
                    return std::exchange(m_data, {});
            }
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    void run()
    {
        int peer = -1;
        pollfd watched{m_listener.fd(), POLLIN, 0};
        while (!m_stop) {
            if ((peer >= 0 && m_held) || ::poll(&watched, 1, 10) <= 0) {
                if (peer >= 0 && m_held)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (peer < 0) {
                peer = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (peer >= 0)
                    watched.fd = peer;
                continue;
            }
            char buffer[64 * 1024];
            const ssize_t got = ::read(peer, buffer, sizeof buffer);
            if (got <= 0) {
                m_ended = got == 0;
                break;
            }
            {
                std::lock_guard lock(m_mutex);
                m_data.append(buffer, got);
                m_lastArrival = std::chrono::steady_clock::now();
            }
            if (m_pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs));
        }
        if (peer >= 0)
            ::close(peer);
    }

    RawListener m_listener;
    const int m_pauseMs;
    std::thread m_thread;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_held = false;
    std::atomic<bool> m_ended = false;
    std::mutex m_mutex;
    QByteArray m_data;
    std::chrono::steady_clock::time_point m_lastArrival;
};

} // namespace TestSupport
