#include "cputime.h"
#include "failureof.h"
#include "hangdetector.h"
#include "lineclient.h"

#include <QElapsedTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <vector>
#include <cerrno>
#include <csignal>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace Tolvane;
using TestSupport::failureOf;
using TestSupport::finishedWithin;
using TestSupport::HangMs;
using TestSupport::lastedAtLeast;
using TestSupport::hangDeadline;
using TestSupport::threadCpuMs;

// Every peer here is a raw socket on 127.0.0.1 (or ::1) owned by the test. The
// client's calls block, so whatever must happen while one of them runs is
// done by a std::jthread; every blocking call on the peer side carries the
// hang limit as its socket time-out, and every loop is bounded.

namespace {

class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// A socket bound to 127.0.0.1 (or another address: "::1", or "::" for every
// IPv6 address of the machine and no IPv4 one) on a port the system picks;
// listening unless asked not to, in which case connecting to it is refused.
class Server
{
public:
    explicit Server(bool listening = true, int backlog = 8, const char *address = "127.0.0.1", quint16 port = 0)
    {
        sockaddr_storage bound{};
        socklen_t length = 0;
        auto *v4 = reinterpret_cast<sockaddr_in *>(&bound);
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&bound);
        if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            length = sizeof *v4;
        } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            length = sizeof *v6;
        } else {
            return;
        }
        if (bound.ss_family == AF_INET6)
            v6->sin6_port = htons(port);
        else
            v4->sin_port = htons(port);
        m_fd.reset(::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int v6Only = 1;
        if (bound.ss_family == AF_INET6)
            ::setsockopt(m_fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr *>(&bound), length) == 0
            && (!listening || ::listen(m_fd.get(), backlog) == 0)
            && ::getsockname(m_fd.get(), reinterpret_cast<sockaddr *>(&bound), &length) == 0)
            m_port = ntohs(bound.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
    }
    quint16 port() const { return m_port; }

    // The next incoming connection, or an invalid Fd when none comes in time.
    Fd accept(int timeoutMs = HangMs)
    {
        pollfd entry{m_fd.get(), POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0)
            return Fd();
        Fd peer(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const timeval limit{HangMs / 1000, 0};
        ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return peer;
    }

private:
    Fd m_fd;
    quint16 m_port = 0;
};

bool sendAll(int fd, QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        const ssize_t sent = ::send(fd, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes = bytes.sliced(sent);
    }
    return true;
}

// True once the other end has acknowledged everything sent on `fd`, FIN
// included: the bytes then sit in the client's receive queue and a read
// finds them without depending on scheduling.
bool waitDelivered(int fd)
{
    const QDeadlineTimer hang = hangDeadline();
    while (!hang.hasExpired()) {
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0)
            return false;
        if (unacknowledged == 0)
            return true;
        QThread::usleep(1000);
    }
    return false;
}

struct Received
{
    QByteArray bytes;
    bool end = false; // the orderly end of the stream was met
    int error = 0;    // or this error
};

// Reads until `limit` bytes have come, the stream ends or fails, or the
// socket's receive time-out passes; a slow reader pauses `pauseMs` after
// each MiB.
Received receive(int fd, qsizetype limit, int pauseMs = 0)
{
    Received result;
    qsizetype nextPause = 1 << 20;
    char chunk[64 * 1024];
    while (result.bytes.size() < limit) {
        const ssize_t got = ::recv(fd, chunk, std::min<qsizetype>(sizeof chunk, limit - result.bytes.size()), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            result.end = got == 0;
            result.error = got < 0 ? errno : 0;
            break;
        }
        result.bytes.append(chunk, got);
        if (pauseMs > 0 && result.bytes.size() >= nextPause) {
            QThread::msleep(pauseMs);
            nextPause += 1 << 20;
        }
    }
    return result;
}

#define VERIFY_NO_FAILURE(call)                                                                 \
    do {                                                                                        \
        const QString failure_ = failureOf([&] { call; });                                     \
        QVERIFY2(failure_.isNull(), qPrintable(QStringLiteral("failed: ") + failure_));         \
    } while (false)

// A client connected to a peer socket that the test drives.
struct Pair
{
    Server server;
    LineClient client;
    Fd peer;

    bool open()
    {
        client.setHost(QStringLiteral("127.0.0.1"));
        client.setPort(server.port());
        if (!failureOf([&] { client.connectToServer(); }).isNull())
            return false;
        peer = server.accept();
        return peer.valid();
    }
    bool feed(QByteArrayView bytes) { return sendAll(peer.get(), bytes) && waitDelivered(peer.get()); }
};

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}

// A script step of the read table.
struct Step
{
    enum Kind { Send, Close, Reset, Read, ReadFails, Connected } kind;
    QByteArray bytes;       // sent, or the line expected, or the start of the failure text
    bool connected = true;  // the connected test after the step
};
using Script = QList<Step>;

Step send(QByteArray bytes) { return {Step::Send, std::move(bytes)}; }
Step closePeer() { return {Step::Close, {}}; }
Step resetPeer() { return {Step::Reset, {}}; }
Step read(QByteArray line, bool connected = true) { return {Step::Read, std::move(line), connected}; }
Step readFails(QByteArray text = {}, bool connected = false) { return {Step::ReadFails, std::move(text), connected}; }
Step connected(bool yes) { return {Step::Connected, {}, yes}; }

constexpr const char *NoIPv6Loopback = "this machine has no IPv6 loopback address (::1)";

// An IPv6 link-local address of this machine with its scope
// ("fe80::…%eth0"), or the empty text when it has none.
QString linkLocalAddress()
{
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0)
        return {};
    QString found;
    for (const ifaddrs *entry = all; entry && found.isEmpty(); entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || !(entry->ifa_flags & IFF_UP))
            continue;
        const in6_addr &address = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr;
        char text[INET6_ADDRSTRLEN];
        if (IN6_IS_ADDR_LINKLOCAL(&address) && inet_ntop(AF_INET6, &address, text, sizeof text))
            found = QString::fromLatin1(text) + u'%' + QString::fromLocal8Bit(entry->ifa_name);
    }
    ::freeifaddrs(all);
    return found;
}

// Waits as the plain policy does and records every wait: its deadline, and
// for a connect's wait the address family of the socket. The `cancelAt`th
// connect wait (from 1; 0: none) is cancelled, as the operator would.
class RecordingPolicy : public WaitPolicy
{
public:
    int cancelAt = 0;
    QList<int> families;
    QList<qint64> deadlines;

    std::unique_ptr<Wait> begin(const Purpose &purpose) override
    {
        return std::make_unique<RecordingWait>(*this, WaitPolicy::plain().begin(purpose));
    }

private:
    class RecordingWait : public Wait
    {
    public:
        RecordingWait(RecordingPolicy &policy, std::unique_ptr<Wait> plain)
            : m_policy(policy), m_plain(std::move(plain))
        {
        }
        Outcome until(int fd, short events, QDeadlineTimer deadline) override
        {
            m_policy.deadlines << deadline.deadlineNSecs();
            if (events == POLLOUT) {
                int family = 0;
                socklen_t length = sizeof family;
                ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length);
                m_policy.families << family;
                if (m_policy.families.size() == m_policy.cancelAt)
                    return Outcome::Cancelled;
            }
            return m_plain->until(fd, events, deadline);
        }

    private:
        RecordingPolicy &m_policy;
        std::unique_ptr<Wait> m_plain;
    };
};

} // namespace

Q_DECLARE_METATYPE(Script)

// The slow reader's pause after each MiB.
constexpr int SlowReaderPauseMs = 250;

class TestLineClient : public QObject
{
    Q_OBJECT

    Server m_listener;
    Server m_refusing{false};

    struct Timing
    {
        bool ok = false;
        qint64 wallMs = 0;
        double cpuMs = 0; // spent by the reading thread alone
    };

    // Sends one line of `size` bytes in 64 KiB pieces and reads it back.
    static Timing readHugeLine(qsizetype size)
    {
        Pair pair;
        if (!pair.open())
            return {};
        const QByteArray line = pattern(size);
        std::jthread sender([&] {
            for (qsizetype at = 0; at < line.size(); at += 64 * 1024)
                if (!sendAll(pair.peer.get(), QByteArrayView(line).sliced(at, std::min<qsizetype>(64 * 1024, line.size() - at))))
                    return;
            sendAll(pair.peer.get(), "\r\n");
        });
        QElapsedTimer clock;
        clock.start();
        const double cpuStart = threadCpuMs();
        QByteArray got;
        while (got.isEmpty() && finishedWithin(clock))
            got = pair.client.readLine(5);
        const Timing timing{got == line, clock.elapsed(), threadCpuMs() - cpuStart};
        sender.join();
        return timing;
    }

private slots:
    void initTestCase()
    {
        // A raised SIGPIPE must end this process, as it would the program.
        std::signal(SIGPIPE, SIG_DFL);
        QVERIFY(m_listener.port() != 0);
        QVERIFY(m_refusing.port() != 0);
    }

    // Each server listens on one address family only, so a client that
    // tries the wrong family, or stops after one address, finds nobody.
    void connects_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("listenOn");
        QTest::newRow("IPv4 address") << "127.0.0.1" << QByteArray("127.0.0.1");
        QTest::newRow("name, server on IPv4 only") << "localhost" << QByteArray("127.0.0.1");
        QTest::newRow("IPv6 address") << "::1" << QByteArray("::1");
        QTest::newRow("IPv6 address in brackets") << "[::1]" << QByteArray("::1");
        QTest::newRow("name, server on IPv6 only") << "localhost" << QByteArray("::1");
        // Empty where the machine has none; the test then skips.
        QTest::newRow("IPv6 link-local address with its scope") << linkLocalAddress() << QByteArray("::");
    }
    void connects()
    {
        QFETCH(QString, host);
        QFETCH(QByteArray, listenOn);
        if (host.isEmpty())
            QSKIP("this machine has no IPv6 link-local address");
        Server server(true, 8, listenOn.constData());
        if (server.port() == 0 && listenOn.contains(':'))
            QSKIP(NoIPv6Loopback);
        QVERIFY(server.port() != 0);
        LineClient client;
        client.setHost(host);
        client.setPort(server.port());
        VERIFY_NO_FAILURE(client.connectToServer());
        QVERIFY(client.isConnected());
        Fd peer = server.accept();
        QVERIFY(peer.valid());
        VERIFY_NO_FAILURE(client.writeLine("ping"));
        QCOMPARE(receive(peer.get(), 6).bytes, QByteArray("ping\r\n"));
        QVERIFY(sendAll(peer.get(), "pong\r\n") && waitDelivered(peer.get()));
        QCOMPARE(client.readLine(5), QByteArray("pong"));
    }

    // "localhost" on a port refused on 127.0.0.1 and on ::1: both are tried,
    // within the one bound, and their failure is one failed connect.
    void everyAddressFails_data()
    {
        QTest::addColumn<int>("cancelAt");
        QTest::newRow("every address refused") << 0;
        QTest::newRow("cancelled while the second address is tried") << 2;
    }
    void everyAddressFails()
    {
        QFETCH(int, cancelAt);
        if (Server(true, 8, "::1").port() == 0)
            QSKIP(NoIPv6Loopback);
        std::unique_ptr<Server> v4;
        std::unique_ptr<Server> v6;
        for (int attempt = 0; attempt < 20 && !(v6 && v6->port()); ++attempt) {
            v4 = std::make_unique<Server>(false);
            v6 = std::make_unique<Server>(false, 8, "::1", v4->port());
        }
        QVERIFY2(v4->port() != 0 && v6->port() == v4->port(), "no port free on both loopback addresses");

        RecordingPolicy policy;
        policy.cancelAt = cancelAt;
        LineClient client;
        client.setWaitPolicy(&policy);
        client.setHost(QStringLiteral("localhost"));
        client.setPort(v4->port());
        const QString failure = failureOf([&] { client.connectToServer(); });
        QVERIFY(!client.isConnected());
        if (cancelAt)
            QCOMPARE(failure, QStringLiteral("Connecting to localhost:%1 was cancelled.").arg(v4->port()));
        else
            QVERIFY2(failure.startsWith(QStringLiteral("Socket Error # %1\r\n").arg(ECONNREFUSED)), qPrintable(failure));
        // Both families were tried, and nothing after a cancel.
        QVERIFY(policy.families.contains(AF_INET) && policy.families.contains(AF_INET6));
        if (cancelAt)
            QCOMPARE(policy.families.size(), cancelAt);
        QVERIFY(!policy.deadlines.isEmpty());
        QCOMPARE(policy.deadlines.count(policy.deadlines.first()), policy.deadlines.size());
    }

    void connectFails_data()
    {
        const qint64 listening = m_listener.port();
        QTest::addColumn<QString>("host");
        QTest::addColumn<qint64>("port");
        QTest::newRow("refused") << "127.0.0.1" << qint64(m_refusing.port());
        QTest::newRow("port above range, wraps onto a listener") << "127.0.0.1" << listening + 65536;
        QTest::newRow("negative port, wraps onto a listener") << "127.0.0.1" << listening - 65536;
        QTest::newRow("port 65536") << "127.0.0.1" << qint64(65536);
        QTest::newRow("empty host") << "" << listening;
        // Brackets hold an IPv6 address and nothing else.
        QTest::newRow("IPv4 address in brackets") << "[127.0.0.1]" << listening;
        QTest::newRow("name in brackets") << "[localhost]" << listening;
        QTest::newRow("IPv6 address with an unknown scope") << "fe80::1%no-such-if" << listening;
    }
    void connectFails()
    {
        QFETCH(QString, host);
        QFETCH(qint64, port);
        LineClient client;
        client.setHost(host);
        client.setPort(port);
        QVERIFY(!failureOf([&] { client.connectToServer(); }).isNull());
        QVERIFY(!client.isConnected());
        QVERIFY(!m_listener.accept(50).valid());

        // The same client connects once the address is right.
        client.setHost(QStringLiteral("127.0.0.1"));
        client.setPort(m_listener.port());
        VERIFY_NO_FAILURE(client.connectToServer());
        QVERIFY(client.isConnected());
        QVERIFY(m_listener.accept().valid());
    }

    // A text with a colon that is no IPv6 address names no host: it fails at
    // once, with nothing waited for (a look-up would be a wait on its thread).
    void colonButNoAddress_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("three numbers") << "1:2:3";
        QTest::newRow("closing bracket alone") << "::1]";
        QTest::newRow("opening bracket alone") << "[::1";
        QTest::newRow("name with a port") << "localhost:80";
        QTest::newRow("too many groups") << "1:2:3:4:5:6:7:8:9";
    }
    void colonButNoAddress()
    {
        QFETCH(QString, host);
        RecordingPolicy policy;
        LineClient client;
        client.setWaitPolicy(&policy);
        client.setHost(host);
        client.setPort(m_listener.port());
        QCOMPARE(failureOf([&] { client.connectToServer(); }), QStringLiteral("Host not found: %1").arg(host));
        QVERIFY(!client.isConnected());
        QVERIFY(policy.deadlines.isEmpty());
        QVERIFY(!m_listener.accept(50).valid());
    }

    void connectWhileConnected()
    {
        Pair pair;
        QVERIFY(pair.open());
        QVERIFY(pair.feed("par"));
        QCOMPARE(pair.client.readLine(5), QByteArray());

        QVERIFY(!failureOf([&] { pair.client.connectToServer(); }).isNull());
        QVERIFY(pair.client.isConnected());
        QVERIFY(!pair.server.accept(50).valid());

        // The connection and its partial line are untouched.
        QVERIFY(pair.feed("tial\n"));
        QCOMPARE(pair.client.readLine(5), QByteArray("partial"));
        VERIFY_NO_FAILURE(pair.client.writeLine("still"));
        QCOMPARE(receive(pair.peer.get(), 7).bytes, QByteArray("still\r\n"));
    }

    void reconnectDropsUnreadData()
    {
        Pair first;
        QVERIFY(first.open());
        QVERIFY(first.feed("a\nb\npart"));
        QCOMPARE(first.client.readLine(5), QByteArray("a"));
        first.client.disconnect();
        QVERIFY(!first.client.isConnected());

        Server second;
        first.client.setPort(second.port());
        VERIFY_NO_FAILURE(first.client.connectToServer());
        Fd peer = second.accept();
        QVERIFY(peer.valid());
        QVERIFY(sendAll(peer.get(), "new\n") && waitDelivered(peer.get()));
        QCOMPARE(first.client.readLine(5), QByteArray("new"));
    }

    // Disconnecting a client that holds no connection, never connected or
    // disconnected already, closes nothing: the number of the socket it once
    // had belongs to whoever opened a descriptor next.
    void disconnectWhenNotConnected()
    {
        Pair pair;
        QVERIFY(pair.open());
        pair.client.disconnect();
        QVERIFY(!pair.client.isConnected());
        int ends[2];
        QCOMPARE(::pipe(ends), 0);
        const Fd readEnd(ends[0]);
        const Fd writeEnd(ends[1]);

        pair.client.disconnect();
        LineClient never;
        never.disconnect();

        QVERIFY(!pair.client.isConnected());
        QVERIFY(!never.isConnected());
        QCOMPARE(::write(writeEnd.get(), "x", 1), ssize_t(1));
        char byte = 0;
        QCOMPARE(::read(readEnd.get(), &byte, 1), ssize_t(1));
        QCOMPARE(byte, 'x');
    }

    // The peer gets everything written, then an orderly end of stream, even
    // when input the client never read is still waiting and the line is
    // still on its way.
    void peerSeesClose_data()
    {
        QTest::addColumn<QByteArray>("unread");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("nothing unread") << QByteArray() << QByteArray("bye");
        QTest::newRow("unread input") << QByteArray("never read\r\n") << QByteArray("bye");
        QTest::newRow("unread input, line in transit") << QByteArray("never read\r\n") << pattern(512 << 10);
    }
    void peerSeesClose()
    {
        QFETCH(QByteArray, unread);
        QFETCH(QByteArray, line);
        Pair pair;
        QVERIFY(pair.open());
        QVERIFY(pair.feed(unread));
        // The system's buffers take the line: the bound only catches a hang.
        pair.client.setWriteTimeoutMs(HangMs);
        VERIFY_NO_FAILURE(pair.client.writeLine(line)); // the peer is not reading yet
        pair.client.disconnect();
        QVERIFY(!pair.client.isConnected());
        pair.client.disconnect();

        const Received got = receive(pair.peer.get(), line.size() + 1024);
        QCOMPARE(got.bytes.size(), line.size() + 2);
        QVERIFY(got.bytes == line + "\r\n");
        QCOMPARE(got.error, 0);
        QVERIFY(got.end);
    }

    void writeLine_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("readerPauseMs");
        QTest::newRow("text") << QByteArray("MsgID$$$1000$$$Description$$$Test Msg") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("NUL, 0xFF, CR") << QByteArray("a\0b\xff\r\x80z", 7) << 0;
        // The peer reads slowly: the whole write takes longer than the
        // time-out, but bytes keep moving, so it must not time out.
        QTest::newRow("16 MiB to a slow reader") << pattern(16 << 20) << SlowReaderPauseMs;
    }
    void writeLine()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, readerPauseMs);
        Pair pair;
        QVERIFY(pair.open());
        // Each pause of the reader stays far below the time-out, however late
        // a loaded machine wakes the reader or the writer after it. A fixed
        // receive buffer keeps most of the line out of the buffers, so the
        // write lasts for most of the pauses, several times the time-out.
        pair.client.setWriteTimeoutMs(8 * SlowReaderPauseMs);
        if (readerPauseMs > 0) {
            const int buffer = 256 << 10;
            QCOMPARE(::setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
        }
        Received got;
        std::jthread reader([&] { got = receive(pair.peer.get(), line.size() + 2, readerPauseMs); });
        QElapsedTimer clock;
        clock.start();
        VERIFY_NO_FAILURE(pair.client.writeLine(line));
        const qint64 writeMs = clock.elapsed();
        reader.join();
        QCOMPARE(got.bytes.size(), line.size() + 2);
        QVERIFY(got.bytes == line + "\r\n");
        // Only a write that outlasted its time-out shows that progress
        // restarts it.
        if (readerPauseMs > 0)
            QVERIFY2(lastedAtLeast(writeMs, pair.client.writeTimeoutMs() + 1), qPrintable(QString::number(writeMs)));
    }

    void writeAfterPeerGone_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("peer closed") << false;
        QTest::newRow("peer reset") << true;
    }
    void writeAfterPeerGone()
    {
        QFETCH(bool, reset);
        Pair pair;
        QVERIFY(pair.open());
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        pair.peer.reset();

        // A closed peer may take one more write before the system knows.
        QString failure;
        for (int attempt = 0; attempt < 100 && failure.isNull(); ++attempt) {
            failure = failureOf([&] { pair.client.writeLine("x"); });
            if (failure.isNull())
                QThread::msleep(5);
        }
        QVERIFY(!failure.isNull());
        QVERIFY2(failure.startsWith(QLatin1String("Socket Error # ")), qPrintable(failure));
        QVERIFY2(failure.contains(QLatin1String("\r\n")), qPrintable(failure));
        QVERIFY(pair.client.isConnected());
        QVERIFY(!failureOf([&] { pair.client.writeLine("x"); }).isNull());
    }

    void writeTimesOutWhenPeerStopsReading()
    {
        Pair pair;
        QVERIFY(pair.open());
        pair.client.setWriteTimeoutMs(300);
        const QByteArray payload = pattern(64 << 20); // far beyond the socket buffers
        QElapsedTimer clock;
        clock.start();
        const auto failure = failureOf([&] { pair.client.writeLine(payload); });
        const qint64 ms = clock.elapsed();
        QVERIFY(!failure.isNull());
        QVERIFY2(failure.startsWith(QStringLiteral("Socket Error # %1\r\n").arg(ETIMEDOUT)), qPrintable(failure));
        QVERIFY2(lastedAtLeast(ms, 300) && finishedWithin(clock), qPrintable(QString::number(ms)));

        // Part of the line left, so no other line may follow it: the client
        // takes no more writes and the peer gets a prefix and then the end.
        // What the peer sends is still read.
        QVERIFY(pair.client.isConnected());
        QVERIFY(!pair.client.isSending());
        QCOMPARE(failureOf([&] { pair.client.writeLine("next"); }), QStringLiteral("Not Connected"));
        QVERIFY(pair.feed("late\r\n"));
        QCOMPARE(pair.client.readLine(5), QByteArray("late"));
        const Received got = receive(pair.peer.get(), payload.size() + 2);
        QVERIFY(got.end);
        QVERIFY(!got.bytes.isEmpty() && got.bytes.size() < payload.size() && payload.startsWith(got.bytes));
        QVERIFY(pair.client.isConnected());
    }

    void readsLines_data()
    {
        QTest::addColumn<Script>("script");
        QTest::newRow("CR LF") << Script{send("abc\r\n"), read("abc")};
        QTest::newRow("LF") << Script{send("abc\n"), read("abc")};
        QTest::newRow("CR CR LF keeps one CR") << Script{send("abc\r\r\n"), read("abc\r")};
        QTest::newRow("CR inside kept") << Script{send("a\rb\n"), read("a\rb")};
        QTest::newRow("empty line") << Script{send("\r\nx\n"), read(""), read("x")};
        QTest::newRow("bytes unchanged") << Script{send(QByteArray("\0\xff\x80$\n", 5)), read(QByteArray("\0\xff\x80$", 4))};
        QTest::newRow("nothing arrives") << Script{read(""), read("")};
        QTest::newRow("partial line completed later")
            << Script{send("par"), read(""), read(""), send("t"), read(""), send("ial\r\nne"), read("partial"), read(""), send("xt\n"), read("next")};
        QTest::newRow("CR and LF in separate pieces") << Script{send("abc\r"), read(""), send("\n"), read("abc")};
        QTest::newRow("two lines at once") << Script{send("one\ntwo\r\n"), read("one"), read("two"), read("")};
        QTest::newRow("close, nothing buffered")
            << Script{closePeer(), connected(true), readFails("Connection Closed Gracefully."), readFails()};
        QTest::newRow("partial line, then close")
            << Script{send("part"), closePeer(), connected(true), read("", false), readFails()};
        QTest::newRow("partial line read, then close")
            << Script{send("part"), read(""), closePeer(), read("", false), readFails()};
        QTest::newRow("reset") << Script{resetPeer(), readFails("Socket Error # ", true)};
        QTest::newRow("partial line, then reset") << Script{send("part"), read(""), resetPeer(), readFails("Socket Error # ", true)};
        QTest::newRow("lines, then close")
            << Script{send("a\nb\r\n\n"), closePeer(), read("a"), read("b"), read(""), readFails("Connection Closed Gracefully.")};
        QTest::newRow("lines and a partial one, then close")
            << Script{send("a\nb"), closePeer(), read("a"), read("", false), readFails()};
    }
    void readsLines()
    {
        QFETCH(Script, script);
        Pair pair;
        QVERIFY(pair.open());
        for (qsizetype i = 0; i < script.size(); ++i) {
            const Step &step = script.at(i);
            const QString where = QStringLiteral("step %1: ").arg(i);
            switch (step.kind) {
            case Step::Send:
                QVERIFY2(pair.feed(step.bytes), qPrintable(where));
                break;
            case Step::Close:
                QVERIFY2(::shutdown(pair.peer.get(), SHUT_WR) == 0 && waitDelivered(pair.peer.get()), qPrintable(where));
                pair.peer.reset();
                break;
            case Step::Reset: {
                const linger abort{1, 0};
                QVERIFY(::setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort) == 0);
                pair.peer.reset();
                break;
            }
            case Step::Read: {
                QByteArray line;
                const auto failure = failureOf([&] { line = pair.client.readLine(5); });
                QVERIFY2(failure.isNull(), qPrintable(where + failure));
                QVERIFY2(line == step.bytes, qPrintable(where + QString::fromLatin1(line.toPercentEncoding())));
                break;
            }
            case Step::ReadFails: {
                const auto failure = failureOf([&] { pair.client.readLine(5); });
                QVERIFY2(!failure.isNull(), qPrintable(where + "no failure"));
                QVERIFY2(failure.startsWith(QLatin1String(step.bytes)), qPrintable(where + failure));
                break;
            }
            case Step::Connected:
                break;
            }
            QVERIFY2(pair.client.isConnected() == step.connected, qPrintable(where + "connected test"));
        }
    }

    void readReturnsBufferedLineAtOnce()
    {
        Pair pair;
        QVERIFY(pair.open());
        QVERIFY(pair.feed("x\ny\n"));
        QCOMPARE(pair.client.readLine(5), QByteArray("x"));
        // Were the read to wait, it would wait twice the hang limit.
        pair.client.setReadBudgetMs(2 * HangMs);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(pair.client.readLine(2 * HangMs), QByteArray("y"));
        QVERIFY(finishedWithin(clock));
    }

    void readWaitsWhileDataKeepsArriving()
    {
        Pair pair;
        QVERIFY(pair.open());
        pair.client.setReadBudgetMs(HangMs);
        std::jthread sender([&] {
            for (const char *piece : {"a", "b", "c\n"}) {
                QThread::msleep(30);
                sendAll(pair.peer.get(), piece);
            }
        });
        QCOMPARE(pair.client.readLine(HangMs), QByteArray("abc"));
    }

    // A peer that never stops sending and never ends its line: every read
    // gives up after its budget and keeps what came, and the line, once
    // ended, comes back whole.
    void readEndsWhilePeerTrickles()
    {
        Pair pair;
        QVERIFY(pair.open());
        std::atomic_bool trickling = true;
        std::atomic<qsizetype> sent = 0;
        // The trickle outlasts the hang limit, so a read that waited for
        // the line's end would be caught.
        std::jthread sender([&] {
            const QDeadlineTimer stop = hangDeadline(2 * HangMs);
            while (trickling && !stop.hasExpired()) {
                if (!sendAll(pair.peer.get(), "trickle!"))
                    return;
                sent += 8;
                QThread::usleep(500);
            }
        });
        for (int read = 0; read < 3; ++read) {
            QElapsedTimer clock;
            clock.start();
            QCOMPARE(pair.client.readLine(5), QByteArray());
            QVERIFY2(finishedWithin(clock), qPrintable(QString::number(clock.elapsed())));
        }
        trickling = false;
        sender.join();
        QVERIFY(pair.feed("\r\n"));
        QByteArray line;
        for (int read = 0; read < 100 && line.isEmpty(); ++read)
            line = pair.client.readLine(5);
        QCOMPARE(line.size(), sent.load());
        QCOMPARE(line, QByteArray("trickle!").repeated(sent / 8));
    }

    // A listener whose accept queue is full lets a handshake go unanswered,
    // which the system would wait on for minutes.
    void connectTimesOut()
    {
        Server full(true, 0);
        std::vector<std::unique_ptr<LineClient>> queued;
        QString failure;
        qint64 failedAfterMs = 0;
        bool returned = false;
        for (int attempt = 0; attempt < 4 && failure.isNull(); ++attempt) {
            auto client = std::make_unique<LineClient>();
            client->setHost(QStringLiteral("127.0.0.1"));
            client->setPort(full.port());
            client->setConnectTimeoutMs(300);
            QElapsedTimer clock;
            clock.start();
            failure = failureOf([&] { client->connectToServer(); });
            failedAfterMs = clock.elapsed();
            returned = finishedWithin(clock);
            if (!failure.isNull())
                QVERIFY(!client->isConnected());
            queued.push_back(std::move(client));
        }
        QVERIFY2(!failure.isNull(), "every connect was answered");
        QVERIFY2(failure.startsWith(QStringLiteral("Socket Error # %1\r\n").arg(ETIMEDOUT)), qPrintable(failure));
        QVERIFY2(lastedAtLeast(failedAfterMs, 300) && returned, qPrintable(QString::number(failedAfterMs)));
    }

    void hugeLineInLinearTime()
    {
        const Timing quarter = readHugeLine(25 << 20);
        const Timing whole = readHugeLine(100 << 20);
        qInfo("25 MiB line: %lld ms (%.0f ms CPU), 100 MiB line: %lld ms (%.0f ms CPU)",
              quarter.wallMs, quarter.cpuMs, whole.wallMs, whole.cpuMs);
        QVERIFY(quarter.ok && whole.ok);
        // The reader's own CPU time, unlike wall time, does not depend on what
        // else the machine runs. Linear time gives a ratio of about 4; a line
        // rescanned or recopied for each piece, about 16.
        QVERIFY2(whole.cpuMs < 9 * std::max(quarter.cpuMs, 20.0), "time grows faster than the line");
    }

    // Long lines leave in the receive buffer itself when they end at or
    // near its end, and are copied out when much follows them; either way
    // each line comes back whole and in order, whatever was read before it
    // and whatever arrived with it.
    void longLinesAmongOthers_data()
    {
        QTest::addColumn<QByteArrayList>("lines");
        QTest::addColumn<QByteArray>("ending");
        const QByteArray long300k = pattern(300 << 10);
        const QByteArray long1m = pattern((1 << 20) + 7);
        QTest::newRow("between short lines, CR LF") << QByteArrayList{"a", long300k, "b", long1m, "c"} << QByteArray("\r\n");
        QTest::newRow("between short lines, LF") << QByteArrayList{"a", long1m, "b"} << QByteArray("\n");
        QTest::newRow("long lines back to back") << QByteArrayList{long300k, long1m, long300k} << QByteArray("\r\n");
        QTest::newRow("many short lines after a long one")
            << (QByteArrayList{long300k} << QByteArray("short line").repeated(2).split('s')) << QByteArray("\n");
        QTest::newRow("a long line right after another")
            << QByteArrayList{long300k, pattern(200 << 10), "z"} << QByteArray("\r\n");
    }
    void longLinesAmongOthers()
    {
        QFETCH(QByteArrayList, lines);
        QFETCH(QByteArray, ending);
        lines.removeAll(QByteArray()); // an empty line reads like no line

        Pair pair;
        QVERIFY(pair.open());
        QByteArray all;
        for (const QByteArray &line : lines)
            all += line + ending;
        std::jthread sender([&] { sendAll(pair.peer.get(), all); });

        QElapsedTimer clock;
        clock.start();
        QByteArrayList got;
        for (int call = 0; call < 100000 && got.size() < lines.size() && finishedWithin(clock); ++call) {
            const QByteArray line = pair.client.readLine(5);
            if (!line.isEmpty())
                got << line;
        }
        QCOMPARE(got.size(), lines.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            QVERIFY2(got[i] == lines[i], qPrintable(QStringLiteral("line %1: %2 bytes, %3 expected")
                                                        .arg(i).arg(got[i].size()).arg(lines[i].size())));
    }

    void manyShortLines()
    {
        constexpr int Count = 10000;
        Pair pair;
        QVERIFY(pair.open());
        QByteArray all;
        for (int i = 0; i < Count; ++i)
            all += "line " + QByteArray::number(i) + "\r\n";
        std::jthread sender([&] { sendAll(pair.peer.get(), all); });

        QElapsedTimer clock;
        clock.start();
        int next = 0;
        for (int call = 0; call < 4 * Count && next < Count && finishedWithin(clock); ++call) {
            const QByteArray line = pair.client.readLine(5);
            if (line.isEmpty())
                continue; // not yet arrived
            QCOMPARE(line, "line " + QByteArray::number(next));
            ++next;
        }
        qInfo("%d short lines: %lld ms", Count, clock.elapsed());
        QCOMPARE(next, Count);
    }
};

QTEST_GUILESS_MAIN(TestLineClient)
#include "tst_lineclient.moc"
