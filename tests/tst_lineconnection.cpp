#include "cputime.h"
#include "hangdetector.h"
#include "linebuffer.h"
#include "lineconnection.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace Tolvane;
using TestSupport::finishedWithin;
using TestSupport::hangDeadline;
using TestSupport::HangMs;
using TestSupport::lastedAtLeast;
using TestSupport::remainingMs;
using TestSupport::threadUserCpuMs;

// Every peer here is a raw socket owned by the test: one on 127.0.0.1 (or
// ::1) that a listener accepted, or the other end of a socket pair. The
// connection only moves while the test thread runs its event loop (a signal
// spy's wait, QTest::qWaitFor), so whatever the peer must do meanwhile is
// done by a std::jthread; the peer's blocking calls carry the hang limit as
// their socket time-out, and every loop is bounded.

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

void setHangTimeouts(int fd)
{
    const timeval limit{HangMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// A socket bound to 127.0.0.1 (or another address: "::1", or "::" for every
// IPv6 address of the machine and no IPv4 one) on a port the system picks
// (or `port`); listening unless asked not to, in which case connecting to it
// is refused.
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
            v4->sin_port = htons(port);
            length = sizeof *v4;
        } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            length = sizeof *v6;
        } else {
            return;
        }
        m_fd.reset(::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int v6Only = 1;
        if (bound.ss_family == AF_INET6)
            ::setsockopt(m_fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr *>(&bound), length) == 0
            && (!listening || ::listen(m_fd.get(), backlog) == 0)
            && ::getsockname(m_fd.get(), reinterpret_cast<sockaddr *>(&bound), &length) == 0) {
            m_port = ntohs(bound.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
            m_address = bound;
            m_length = length;
        }
    }
    quint16 port() const { return m_port; }

    // The next incoming connection, or an invalid Fd when none comes in time.
    Fd accept(int timeoutMs = HangMs)
    {
        pollfd entry{m_fd.get(), POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0)
            return Fd();
        Fd peer(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        setHangTimeouts(peer.get());
        return peer;
    }

    // Makes the listener leave every further handshake unanswered, as a host
    // behind a firewall that drops packets: with a backlog of 0 its accept
    // queue holds one connection, which nobody accepts.
    bool fillBacklog()
    {
        m_filler.reset(::socket(m_address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        setHangTimeouts(m_filler.get());
        return m_port != 0 && ::connect(m_filler.get(), reinterpret_cast<sockaddr *>(&m_address), m_length) == 0;
    }

private:
    Fd m_fd;
    Fd m_filler;
    quint16 m_port = 0;
    sockaddr_storage m_address{};
    socklen_t m_length = 0;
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

// True once the other end has acknowledged everything sent on `fd` (a TCP
// socket), FIN included: the bytes then sit in the connection's receive queue.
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

QString socketErrorStart(int error)
{
    return QStringLiteral("Socket Error # %1\r\n").arg(error);
}

// Starts a connect and runs the event loop until it ends: the failure text,
// or a null text once connected. `atOnce` tells whether it ended in the call.
QString connectAndWait(LineConnection &connection, const QString &host, qint64 port, bool *atOnce = nullptr)
{
    QSignalSpy ended(&connection, &LineConnection::connectEnded);
    const LineConnection::Outcome outcome = connection.connectToServer(host, port);
    if (atOnce)
        *atOnce = outcome != LineConnection::Outcome::Underway;
    if (outcome == LineConnection::Outcome::Done)
        return ended.isEmpty() ? QString() : QStringLiteral("connectEnded after Done");
    if (outcome == LineConnection::Outcome::Failed)
        return ended.isEmpty() ? connection.failureText() : QStringLiteral("connectEnded after Failed");
    if (!ended.wait(HangMs))
        return QStringLiteral("the connect never ended");
    if (ended.size() != 1)
        return QStringLiteral("the connect ended %1 times").arg(ended.size());
    const QString failure = ended.first().first().value<QString>();
    if (failure.isNull() != connection.isConnected() || connection.isConnecting())
        return QStringLiteral("connected: %1, connecting: %2, failure: %3")
            .arg(connection.isConnected())
            .arg(connection.isConnecting())
            .arg(failure);
    return failure;
}

// A write as its caller sees it: under way from writeLine()'s Underway until
// lineWritten() or writeFailed() comes, or a close or a stop of sending drops
// it without a word.
struct WriteWatch
{
    explicit WriteWatch(LineConnection &watched)
        : connection(watched), written(&watched, &LineConnection::lineWritten), failed(&watched, &LineConnection::writeFailed)
    {
    }
    LineConnection::Outcome writeLine(const LinePieces &line)
    {
        written.clear();
        failed.clear();
        const LineConnection::Outcome outcome = connection.writeLine(line);
        underway = outcome == LineConnection::Outcome::Underway;
        return outcome;
    }
    bool isWriting() const { return underway && written.isEmpty() && failed.isEmpty() && connection.isSending(); }

    LineConnection &connection;
    QSignalSpy written;
    QSignalSpy failed;
    bool underway = false;
};

// Starts writing a line and runs the event loop until the write ends: the
// failure text, or a null text once the line is written.
QString writeAndWait(WriteWatch &write, const LinePieces &line)
{
    switch (write.writeLine(line)) {
    case LineConnection::Outcome::Done:
        return QString();
    case LineConnection::Outcome::Failed:
        return write.connection.failureText();
    case LineConnection::Outcome::Underway:
        break;
    }
    const QSignalSpy &written = write.written;
    const QSignalSpy &failed = write.failed;
    if (!QTest::qWaitFor([&] { return !written.isEmpty() || !failed.isEmpty(); }, HangMs))
        return QStringLiteral("the write never ended");
    if (written.size() + failed.size() != 1)
        return QStringLiteral("%1 lineWritten, %2 writeFailed").arg(written.size()).arg(failed.size());
    return written.isEmpty() ? failed.first().first().toString() : QString();
}
QString writeAndWait(LineConnection &connection, const LinePieces &line)
{
    WriteWatch write(connection);
    return writeAndWait(write, line);
}
QString writeAndWait(LineConnection &connection, const QByteArray &line)
{
    return writeAndWait(connection, LinePieces(line));
}

// Runs the event loop until a line waits or the peer has ended, reading what
// has arrived as the hub's poll does; false when neither came within the
// hang limit.
bool waitArrival(LineConnection &connection)
{
    return TestSupport::waitUntil([&] {
        connection.readArrived();
        return connection.hasLine() || connection.hasEnded();
    });
}

// Every line up to the peer's end, or until `count` lines came.
QByteArrayList linesUntilEnd(LineConnection &connection, qsizetype count = -1)
{
    QByteArrayList lines;
    while ((count < 0 || lines.size() < count) && waitArrival(connection)) {
        if (!connection.hasLine())
            break;
        lines << connection.takeLine().bytes;
    }
    return lines;
}

// A connection to a peer socket that the test drives.
struct Pair
{
    explicit Pair(WaitBounds bounds = WaitBounds()) : connection(nullptr, 0, bounds) {}

    Server server;
    LineConnection connection;
    Fd peer;

    bool open()
    {
        connection.setServerName(QStringLiteral("127.0.0.1:%1").arg(server.port()));
        QSignalSpy ended(&connection, &LineConnection::connectEnded);
        const auto outcome = connection.connectToServer(QStringLiteral("127.0.0.1"), server.port());
        if (outcome == LineConnection::Outcome::Failed)
            return false;
        peer = server.accept();
        if (outcome == LineConnection::Outcome::Underway && !ended.wait(HangMs))
            return false;
        return peer.valid() && connection.isConnected();
    }
    bool feed(QByteArrayView bytes) { return sendAll(peer.get(), bytes) && waitDelivered(peer.get()); }
};

// A connection on one end of a socket pair. The connection's end takes
// little before a write must wait, so a line of a MiB waits on the peer.
struct SocketPair
{
    // budget: what the connection may hold; 0 for the machine's own.
    explicit SocketPair(qsizetype budget = 0, WaitBounds bounds = WaitBounds())
        : ends(socketPairEnds()), budget(budget), connection(nullptr, &this->budget, bounds, ends[0]), peer(ends[1])
    {
    }

    std::array<int, 2> ends;
    PeerBudget budget;
    LineConnection connection;
    Fd peer;

    bool open(int sendBuffer = 0)
    {
        if (ends[0] < 0)
            return false;
        if (sendBuffer > 0)
            ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        setHangTimeouts(peer.get());
        connection.setServerName(QStringLiteral("pair:1"));
        return connection.isConnected() && connection.isSending();
    }

private:
    static std::array<int, 2> socketPairEnds()
    {
        std::array<int, 2> ends{-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0)
            return {-1, -1};
        return ends;
    }
};

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}

// The threads of this process, as the system lists them.
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// A script step of the read table.
struct Step
{
    enum Kind { Send,
                Close,
                Reset,
                Read,
                NoLine,
                Ended } kind;
    QByteArray bytes; // sent, or the line expected
};
using Script = QList<Step>;

Step send(QByteArray bytes) { return {Step::Send, std::move(bytes)}; }
Step closePeer() { return {Step::Close, {}}; }
Step resetPeer() { return {Step::Reset, {}}; }
Step read(QByteArray line) { return {Step::Read, std::move(line)}; }
Step noLine() { return {Step::NoLine, {}}; }
Step ended() { return {Step::Ended, {}}; }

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

// The far end of a socket pair that reads on a thread of its own: not at
// all until told to, then one piece every `tickMs` (0: all, as it comes),
// until the end of the stream.
class PeerReader
{
public:
    PeerReader(int fd, int tickMs) : m_fd(fd), m_tickMs(tickMs)
    {
        m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    void startReading(int tickMs)
    {
        m_tickMs = tickMs;
        m_reading = true;
    }
    // Waits for the end of the stream (or the hang limit).
    Received finish()
    {
        m_reading = true;
        m_tickMs = 0;
        m_thread.join();
        return m_got;
    }

private:
    void run(const std::stop_token &stop)
    {
        const QDeadlineTimer hang = hangDeadline();
        char chunk[64 * 1024];
        while (!stop.stop_requested() && !hang.hasExpired()) {
            if (!m_reading) {
                QThread::msleep(5);
                continue;
            }
            // A reader on a tick takes one piece each time: one that takes
            // all there is would keep taking while the writer keeps giving.
            for (int pieces = 0; m_tickMs == 0 || pieces < 1; ++pieces) {
                const ssize_t got = ::recv(m_fd, chunk, m_tickMs == 0 ? sizeof chunk : TickPiece, MSG_DONTWAIT);
                if (got > 0) {
                    m_got.bytes.append(chunk, got);
                } else if (got == 0) {
                    m_got.end = true;
                    return;
                } else if (errno != EINTR) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        m_got.error = errno;
                        return;
                    }
                    break;
                }
            }
            if (m_tickMs > 0) {
                QThread::msleep(unsigned(m_tickMs.load()));
            } else {
                pollfd entry{m_fd, POLLIN, 0};
                ::poll(&entry, 1, 20);
            }
        }
    }

    // What a reader on a tick takes each time: what the connection's end
    // holds (see SocketPair), so the writer may fill it again.
    static constexpr size_t TickPiece = 32 << 10;

    const int m_fd;
    std::atomic_int m_tickMs;
    std::atomic_bool m_reading = false;
    Received m_got;
    std::jthread m_thread; // last: starts once the members it uses exist
};

enum class WaitAction { None,
                        Cancel,
                        WrongNumber,
                        GiveUpBeforeShown,
                        GiveUpAfterShown };

// What a row of a wait table expects: a line written or a connect made, a
// cancel's text, or a socket error's.
constexpr int Succeeds = 0;
constexpr int Cancelled = -1;

// Records the wait reports of one connection, each kind apart, with the
// time the first was shown.
struct WaitWatch
{
    explicit WaitWatch(LineConnection &connection)
    {
        clock.start();
        QObject::connect(&connection, &LineConnection::waitChanged, &context, [this](const Wait &wait) {
            switch (wait.report) {
            case Wait::Report::Shown:
                if (shown.isEmpty())
                    shownAfterMs = clock.elapsed();
                shown << wait;
                break;
            case Wait::Report::Progress:
                progress << wait;
                break;
            case Wait::Report::Ended:
                ended << wait;
                break;
            }
        });
    }
    quint64 number() const { return shown.isEmpty() ? 0 : shown.first().number; }
    // Processes events until a wait has been shown, within the hang limit.
    bool waitShown() const
    {
        return QTest::qWaitFor([this] { return !shown.isEmpty(); }, HangMs);
    }

    QObject context;
    QElapsedTimer clock;
    qint64 shownAfterMs = -1;
    QList<Wait> shown;
    QList<Wait> progress;
    QList<Wait> ended;
};

} // namespace

Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(WaitAction)

// The slow reader's pause after each MiB.
constexpr int SlowReaderPauseMs = 250;

// The budget of the connection whose line grows past it.
constexpr qsizetype LineCeiling = qsizetype(2) << 20;

class TestLineConnection : public QObject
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
        const double cpuStart = threadUserCpuMs();
        const bool arrived = waitArrival(pair.connection) && pair.connection.hasLine();
        const QByteArray got = arrived ? pair.connection.takeLine().bytes : QByteArray();
        const Timing timing{got == line, clock.elapsed(), threadUserCpuMs() - cpuStart};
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

    // Each server listens on one address family only, so a connection that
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
        LineConnection connection;
        QCOMPARE(connectAndWait(connection, host, server.port()), QString());
        QVERIFY(connection.isConnected() && connection.isSending());
        Fd peer = server.accept();
        QVERIFY(peer.valid());
        QCOMPARE(writeAndWait(connection, "ping"), QString());
        QCOMPARE(receive(peer.get(), 6).bytes, QByteArray("ping\r\n"));
        QVERIFY(sendAll(peer.get(), "pong\r\n"));
        QCOMPARE(linesUntilEnd(connection, 1), QByteArrayList{"pong"});
    }

    // "localhost" on a port of 127.0.0.1 and ::1 alike: every address is
    // tried, within the one bound, and their failure is one failed connect.
    // Where ::1 never answers, the connect waits on it after 127.0.0.1
    // refused, until it is cancelled.
    void everyAddressFails_data()
    {
        QTest::addColumn<bool>("unansweredIPv6");
        QTest::newRow("every address refused") << false;
        QTest::newRow("refused, then unanswered, cancelled") << true;
    }
    void everyAddressFails()
    {
        QFETCH(bool, unansweredIPv6);
        if (Server(true, 8, "::1").port() == 0)
            QSKIP(NoIPv6Loopback);
        std::unique_ptr<Server> v4;
        std::unique_ptr<Server> v6;
        for (int attempt = 0; attempt < 20 && !(v6 && v6->port()); ++attempt) {
            v4 = std::make_unique<Server>(false);
            v6 = std::make_unique<Server>(unansweredIPv6, 0, "::1", v4->port());
        }
        QVERIFY2(v4->port() != 0 && v6->port() == v4->port(), "no port free on both loopback addresses");
        if (unansweredIPv6)
            QVERIFY(v6->fillBacklog());

        LineConnection connection;
        const QString server = QStringLiteral("localhost:%1").arg(v4->port());
        connection.setServerName(server);
        WaitWatch waits(connection);
        QSignalSpy ended(&connection, &LineConnection::connectEnded);
        QCOMPARE(connection.connectToServer(QStringLiteral("localhost"), v4->port()), LineConnection::Outcome::Underway);
        if (unansweredIPv6) {
            QVERIFY(waits.waitShown());
            QVERIFY(connection.isConnecting());
            QVERIFY(connection.cancelWait(waits.number()));
            QCOMPARE(ended.size(), 1);
            QCOMPARE(ended.first().first().toString(), QStringLiteral("Connecting to %1 was cancelled.").arg(server));
        } else {
            QVERIFY(ended.wait(HangMs));
            const QString failure = ended.first().first().toString();
            QVERIFY2(failure.startsWith(socketErrorStart(ECONNREFUSED)), qPrintable(failure));
        }
        QTest::qWait(50);
        QCOMPARE(ended.size(), 1);
        QVERIFY(!connection.isConnected() && !connection.isConnecting());
    }

    void connectFails_data()
    {
        const qint64 listening = m_listener.port();
        QTest::addColumn<QString>("host");
        QTest::addColumn<qint64>("port");
        QTest::addColumn<QString>("failure"); // how the text starts
        QTest::addColumn<bool>("atOnce");     // or either way
        const QString refused = socketErrorStart(ECONNREFUSED);
        QTest::newRow("refused") << "127.0.0.1" << qint64(m_refusing.port()) << refused << false;
        QTest::newRow("port above range") << "127.0.0.1" << listening + 65536
                                          << QStringLiteral("Invalid port %1").arg(listening + 65536) << true;
        QTest::newRow("negative port") << "127.0.0.1" << listening - 65536
                                       << QStringLiteral("Invalid port %1").arg(listening - 65536) << true;
        QTest::newRow("port 65536") << "127.0.0.1" << qint64(65536) << "Invalid port 65536" << true;
        QTest::newRow("empty host") << "" << listening << "Host not found: " << true;
        QTest::newRow("name nobody knows") << "tolvane-test.invalid" << listening
                                           << "Host not found: tolvane-test.invalid" << false;
        // Brackets hold an IPv6 address and nothing else.
        QTest::newRow("IPv4 address in brackets") << "[127.0.0.1]" << listening << "Host not found: [127.0.0.1]" << true;
        QTest::newRow("name in brackets") << "[localhost]" << listening << "Host not found: [localhost]" << true;
        // A text with a colon that is no IPv6 address names no host: it
        // fails at once, with nothing looked up.
        QTest::newRow("IPv6 address with an unknown scope")
            << "fe80::1%no-such-if" << listening << "Host not found: fe80::1%no-such-if" << true;
        QTest::newRow("three numbers") << "1:2:3" << listening << "Host not found: 1:2:3" << true;
        QTest::newRow("closing bracket alone") << "::1]" << listening << "Host not found: ::1]" << true;
        QTest::newRow("opening bracket alone") << "[::1" << listening << "Host not found: [::1" << true;
        QTest::newRow("name with a port") << "localhost:80" << listening << "Host not found: localhost:80" << true;
        QTest::newRow("too many groups") << "1:2:3:4:5:6:7:8:9" << listening << "Host not found: 1:2:3:4:5:6:7:8:9"
                                         << true;
    }
    void connectFails()
    {
        QFETCH(QString, host);
        QFETCH(qint64, port);
        QFETCH(QString, failure);
        QFETCH(bool, atOnce);
        LineConnection connection;
        WaitWatch waits(connection);
        bool endedAtOnce = false;
        const QString got = connectAndWait(connection, host, port, &endedAtOnce);
        QVERIFY2(!got.isNull() && got.startsWith(failure), qPrintable(got));
        QVERIFY(!connection.isConnected() && !connection.isConnecting());
        if (atOnce) {
            QVERIFY(endedAtOnce);
            QVERIFY(waits.shown.isEmpty());
        }
        QVERIFY(!m_listener.accept(50).valid());

        // The same connection connects once the address is right.
        QCOMPARE(connectAndWait(connection, QStringLiteral("127.0.0.1"), m_listener.port()), QString());
        QVERIFY(connection.isConnected());
        QVERIFY(m_listener.accept().valid());
    }

    void connectWhileConnected()
    {
        Pair pair;
        QVERIFY(pair.open());
        QVERIFY(pair.feed("par"));
        QTest::qWait(20);
        QVERIFY(!pair.connection.hasLine());

        QCOMPARE(pair.connection.connectToServer(QStringLiteral("127.0.0.1"), pair.server.port()),
                 LineConnection::Outcome::Failed);
        QCOMPARE(pair.connection.failureText(), QStringLiteral("Already connected."));
        QVERIFY(pair.connection.isConnected() && pair.connection.isSending());
        QVERIFY(!pair.server.accept(50).valid());

        // The connection and its partial line are untouched.
        QVERIFY(pair.feed("tial\n"));
        QCOMPARE(linesUntilEnd(pair.connection, 1), QByteArrayList{"partial"});
        QCOMPARE(writeAndWait(pair.connection, "still"), QString());
        QCOMPARE(receive(pair.peer.get(), 7).bytes, QByteArray("still\r\n"));
    }

    void reconnectDropsUnreadData()
    {
        Pair first;
        QVERIFY(first.open());
        QVERIFY(first.feed("a\nb\npart"));
        QCOMPARE(linesUntilEnd(first.connection, 1), QByteArrayList{"a"});
        QVERIFY(first.connection.hasLine()); // "b", never taken
        first.connection.closeConnection();
        QVERIFY(!first.connection.isConnected());

        Server second;
        QCOMPARE(connectAndWait(first.connection, QStringLiteral("127.0.0.1"), second.port()), QString());
        QVERIFY(!first.connection.hasLine());
        Fd peer = second.accept();
        QVERIFY(peer.valid());
        QVERIFY(sendAll(peer.get(), "new\n"));
        QCOMPARE(linesUntilEnd(first.connection, 1), QByteArrayList{"new"});
        QVERIFY(!first.connection.hasEnded());
    }

    // Disconnecting a connection that holds no socket, never connected or
    // disconnected already, closes nothing: the number of the socket it once
    // had belongs to whoever opened a descriptor next.
    void disconnectWhenNotConnected()
    {
        Pair pair;
        QVERIFY(pair.open());
        pair.connection.closeConnection();
        QVERIFY(!pair.connection.isConnected());
        int ends[2];
        QCOMPARE(::pipe(ends), 0);
        const Fd readEnd(ends[0]);
        const Fd writeEnd(ends[1]);

        pair.connection.closeConnection();
        LineConnection never;
        never.closeConnection();

        QVERIFY(!pair.connection.isConnected());
        QVERIFY(!never.isConnected());
        QCOMPARE(::write(writeEnd.get(), "x", 1), ssize_t(1));
        char byte = 0;
        QCOMPARE(::read(readEnd.get(), &byte, 1), ssize_t(1));
        QCOMPARE(byte, 'x');
    }

    // The peer gets everything handed to the system, then an orderly end of
    // stream, even when input the connection never read is still waiting
    // and the line is still on its way; a write still running is dropped
    // without a word, and the peer gets part of it and the same orderly end.
    void peerSeesClose_data()
    {
        QTest::addColumn<QByteArray>("unread");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("whole"); // the write ends before the disconnect
        QTest::newRow("nothing unread") << QByteArray() << QByteArray("bye") << true;
        QTest::newRow("unread input") << QByteArray("never read\r\n") << QByteArray("bye") << true;
        QTest::newRow("unread input, line in transit") << QByteArray("never read\r\n") << pattern(512 << 10) << true;
        QTest::newRow("unread input, write still running") << QByteArray("never read\r\n") << pattern(64 << 20) << false;
    }
    void peerSeesClose()
    {
        QFETCH(QByteArray, unread);
        QFETCH(QByteArray, line);
        QFETCH(bool, whole);
        // When the system's buffers take the line, the bound only catches a
        // hang; otherwise the write is closed long before it.
        Pair pair(WaitBounds{WaitBounds::DefaultConnectMs, HangMs});
        QVERIFY(pair.open());
        QVERIFY(pair.feed(unread));
        WriteWatch write(pair.connection);
        QSignalSpy &written = write.written;
        const QSignalSpy &failed = write.failed;
        if (whole) {
            QCOMPARE(writeAndWait(write, line), QString()); // the peer is not reading yet
        } else {
            QCOMPARE(write.writeLine(line), LineConnection::Outcome::Underway);
            QTest::qWait(20);
            QVERIFY(write.isWriting());
        }
        written.clear();
        pair.connection.closeConnection();
        QVERIFY(!pair.connection.isConnected() && !write.isWriting());
        pair.connection.closeConnection();

        const QByteArray sent = line + "\r\n";
        const Received got = receive(pair.peer.get(), sent.size() + 1024);
        if (whole) {
            QCOMPARE(got.bytes.size(), sent.size());
            QVERIFY(got.bytes == sent);
        } else {
            QVERIFY(got.bytes.size() < sent.size() && sent.startsWith(got.bytes));
        }
        QCOMPARE(got.error, 0);
        QVERIFY(got.end);
        QTest::qWait(20);
        QVERIFY(written.isEmpty() && failed.isEmpty());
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
        // Each pause of the reader stays far below the time-out, however late
        // a loaded machine wakes the reader or the writer after it. A fixed
        // receive buffer keeps most of the line out of the buffers, so the
        // write lasts for most of the pauses, several times the time-out.
        constexpr int WriteBoundMs = 8 * SlowReaderPauseMs;
        Pair pair(WaitBounds{WaitBounds::DefaultConnectMs, WriteBoundMs});
        QVERIFY(pair.open());
        if (readerPauseMs > 0) {
            const int buffer = 256 << 10;
            QCOMPARE(::setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
        }
        Received got;
        std::jthread reader([&] { got = receive(pair.peer.get(), line.size() + 2, readerPauseMs); });
        QElapsedTimer clock;
        clock.start();
        WriteWatch write(pair.connection);
        QCOMPARE(writeAndWait(write, line), QString());
        const qint64 writeMs = clock.elapsed();
        reader.join();
        QCOMPARE(got.bytes.size(), line.size() + 2);
        QVERIFY(got.bytes == line + "\r\n");
        QVERIFY(pair.connection.isSending() && !write.isWriting());
        // Only a write that outlasted its time-out shows that progress
        // restarts it.
        if (readerPauseMs > 0)
            QVERIFY2(lastedAtLeast(writeMs, WriteBoundMs + 1), qPrintable(QString::number(writeMs)));
    }

    // A line of pieces goes out as the pieces joined and CR LF, whatever
    // their number and sizes. The peer reads slowly: over TCP, behind a
    // small receive buffer, so that long pieces are cut; over a socket pair
    // whose sending end holds little, so that writes end inside short pieces
    // too.
    void writePieces_data()
    {
        QTest::addColumn<QByteArrayList>("pieces");
        QByteArrayList small;
        for (int i = 0; i < 20'000; ++i)
            small << pattern(i % 61);
        QByteArrayList empties{"first"};
        for (int i = 0; i < 3000; ++i)
            empties << QByteArray();
        empties << "last";
        QByteArrayList mixed{pattern(3 << 20), "$$$", "k", "$$$", pattern(1 << 20), QByteArray(), pattern(5)};
        for (int i = 0; i < 2000; ++i)
            mixed << pattern(i % 3) << "$$$";
        mixed << pattern((1 << 20) + 3);
        QTest::newRow("no pieces") << QByteArrayList{};
        QTest::newRow("one empty piece") << QByteArrayList{QByteArray()};
        QTest::newRow("one piece") << QByteArrayList{pattern(2 << 20)};
        QTest::newRow("thousands of short pieces, empty ones among them") << small;
        QTest::newRow("a run of empty pieces") << empties;
        QTest::newRow("long pieces among short ones") << mixed;
    }
    void writePieces()
    {
        QFETCH(QByteArrayList, pieces);
        const QByteArray expected = pieces.join() + "\r\n";
        {
            Pair pair(WaitBounds{WaitBounds::DefaultConnectMs, HangMs});
            QVERIFY(pair.open());
            const int buffer = 256 << 10;
            QCOMPARE(::setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
            Received got;
            std::jthread reader([&] { got = receive(pair.peer.get(), expected.size(), 20); });
            QCOMPARE(writeAndWait(pair.connection, LinePieces(pieces)), QString());
            reader.join();
            QCOMPARE(got.bytes.size(), expected.size());
            QVERIFY(got.bytes == expected);
            QVERIFY(pair.connection.isSending());
        }
        SocketPair pair;
        QVERIFY(pair.open(4096));
        Received got;
        std::jthread reader([&] { got = receive(pair.peer.get(), expected.size(), 5); });
        QCOMPARE(writeAndWait(pair.connection, LinePieces(pieces)), QString());
        reader.join();
        QCOMPARE(got.bytes.size(), expected.size());
        QVERIFY(got.bytes == expected);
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
            failure = writeAndWait(pair.connection, "x");
            if (failure.isNull())
                QTest::qWait(5);
        }
        QVERIFY(!failure.isNull());
        QVERIFY2(failure.startsWith(QLatin1String("Socket Error # ")), qPrintable(failure));
        QVERIFY2(failure.contains(QLatin1String("\r\n")), qPrintable(failure));
        QVERIFY(pair.connection.isConnected() && !pair.connection.isSending());
        QCOMPARE(writeAndWait(pair.connection, "x"), QStringLiteral("Not Connected"));
        QVERIFY(waitArrival(pair.connection) && pair.connection.hasEnded());
        QVERIFY(pair.connection.isConnected());
    }

    void writeTimesOutWhenPeerStopsReading()
    {
        Pair pair(WaitBounds{WaitBounds::DefaultConnectMs, 300});
        QVERIFY(pair.open());
        const QByteArray payload = pattern(64 << 20); // far beyond the socket buffers
        QElapsedTimer clock;
        clock.start();
        const QString failure = writeAndWait(pair.connection, payload);
        const qint64 ms = clock.elapsed();
        QVERIFY2(failure.startsWith(socketErrorStart(ETIMEDOUT)), qPrintable(failure));
        QVERIFY2(lastedAtLeast(ms, 300) && finishedWithin(clock), qPrintable(QString::number(ms)));

        // Part of the line left, so no other line may follow it: the
        // connection takes no more writes and the peer gets a prefix and then
        // the end. What the peer sends is still read.
        QVERIFY(pair.connection.isConnected());
        QVERIFY(!pair.connection.isSending());
        QCOMPARE(writeAndWait(pair.connection, "next"), QStringLiteral("Not Connected"));
        QVERIFY(sendAll(pair.peer.get(), "late\r\n"));
        QCOMPARE(linesUntilEnd(pair.connection, 1), QByteArrayList{"late"});
        const Received got = receive(pair.peer.get(), payload.size() + 2);
        QVERIFY(got.end);
        QVERIFY(!got.bytes.isEmpty() && got.bytes.size() < payload.size() && payload.startsWith(got.bytes));
        QVERIFY(pair.connection.isConnected());
    }

    // A line's write on a socket pair whose peer reads as the row says; the
    // wait is shown once it has lasted ShowWaitAfterMs and not before, its
    // number ends it and no other does, and a bound ends it once nothing
    // has moved for that long, or at a final deadline whatever moves.
    void writeWaits_data()
    {
        QTest::addColumn<int>("boundMs");
        QTest::addColumn<int>("finalDeadlineMs"); // 0: none
        QTest::addColumn<int>("peerTickMs");      // -1: the peer does not read
        QTest::addColumn<WaitAction>("action");   // once the wait is shown
        QTest::addColumn<int>("lineKiB");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("lastsAtLeastMs");
        const int show = LineConnection::ShowWaitAfterMs;
        QTest::newRow("cancelled by its number") << HangMs << 0 << -1 << WaitAction::Cancel << 1024 << Cancelled << show;
        QTest::newRow("a wrong number does nothing")
            << HangMs << 0 << -1 << WaitAction::WrongNumber << 1024 << Succeeds << show;
        QTest::newRow("no progress: the bound runs out")
            << 600 << 0 << -1 << WaitAction::None << 1024 << ETIMEDOUT << 600;
        // The peer takes what there is every 50 ms: the write lasts several
        // bounds, and each take restarts it.
        QTest::newRow("progress restarts the bound") << 700 << 0 << 50 << WaitAction::None << 1024 << Succeeds << 700;
        QTest::newRow("a final deadline is not restarted by progress")
            << HangMs << 700 << 50 << WaitAction::None << 8192 << ETIMEDOUT << 700;
    }
    void writeWaits()
    {
        QFETCH(int, boundMs);
        QFETCH(int, finalDeadlineMs);
        QFETCH(int, peerTickMs);
        QFETCH(WaitAction, action);
        QFETCH(int, lineKiB);
        QFETCH(int, outcome);
        QFETCH(int, lastsAtLeastMs);

        SocketPair pair(0, WaitBounds{WaitBounds::DefaultConnectMs, boundMs});
        QVERIFY(pair.open(16 << 10));
        LineConnection &connection = pair.connection;
        const QByteArray line = pattern(qsizetype(lineKiB) << 10);
        const QByteArray sent = line + "\r\n";

        PeerReader peer(pair.peer.get(), std::max(peerTickMs, 0));
        if (peerTickMs >= 0)
            peer.startReading(peerTickMs);
        WaitWatch waits(connection);
        WriteWatch write(connection);
        const QSignalSpy &written = write.written;
        const QSignalSpy &failed = write.failed;
        if (finalDeadlineMs > 0)
            connection.setFinalWriteDeadline(QDeadlineTimer(finalDeadlineMs));
        QCOMPARE(write.writeLine(line), LineConnection::Outcome::Underway);

        if (action != WaitAction::None) {
            QVERIFY(waits.waitShown());
            QVERIFY(write.isWriting());
            const quint64 number = waits.number();
            if (action == WaitAction::Cancel) {
                QVERIFY(connection.cancelWait(number));
                // Told before the call returns.
                QCOMPARE(failed.size(), 1);
                QCOMPARE(waits.ended.size(), 1);
            } else {
                QVERIFY(!connection.cancelWait(number + 1));
                QVERIFY(!connection.cancelWait(0));
                QTest::qWait(100);
                QVERIFY(failed.isEmpty() && written.isEmpty() && waits.ended.isEmpty());
                QVERIFY(write.isWriting() && connection.isSending());
                peer.startReading(0);
            }
        }
        QVERIFY(QTest::qWaitFor([&] { return !written.isEmpty() || !failed.isEmpty(); }, HangMs));
        const qint64 lastedMs = waits.clock.elapsed();
        QCOMPARE(written.size() + failed.size(), 1);

        if (outcome == Succeeds) {
            QVERIFY(failed.isEmpty());
            QVERIFY(connection.isSending());
        } else {
            QVERIFY(written.isEmpty());
            const QString failure = failed.first().first().toString();
            if (outcome == Cancelled)
                QCOMPARE(failure, QStringLiteral("Sending to pair:1 was cancelled."));
            else
                QVERIFY2(failure.startsWith(socketErrorStart(outcome)), qPrintable(failure));
            QCOMPARE(connection.failureText(), failure);
            QVERIFY(connection.isConnected() && !connection.isSending());
        }
        QVERIFY(!write.isWriting());
        QVERIFY2(lastedAtLeast(lastedMs, lastsAtLeastMs), qPrintable(QString::number(lastedMs)));

        // Shown once, not before its time; its progress within the line and
        // never going back; ended once, under the same number.
        QCOMPARE(waits.shown.size(), 1);
        QVERIFY2(lastedAtLeast(waits.shownAfterMs, LineConnection::ShowWaitAfterMs),
                 qPrintable(QString::number(waits.shownAfterMs)));
        const Wait &shown = waits.shown.first();
        QCOMPARE(shown.purpose, WaitPurpose::Sending);
        QCOMPARE(shown.server, QStringLiteral("pair:1"));
        QCOMPARE(shown.total, qint64(sent.size()));
        qint64 done = shown.done;
        QVERIFY(done >= 0 && done < sent.size());
        for (const Wait &report : std::as_const(waits.progress)) {
            QCOMPARE(report.number, waits.number());
            QVERIFY(report.done >= done && report.done <= sent.size());
            done = report.done;
        }
        if (peerTickMs > 0)
            QVERIFY(!waits.progress.isEmpty());
        QCOMPARE(waits.ended.size(), 1);
        QCOMPARE(waits.ended.first().number, waits.number());

        // A failed write shut the sending side: the peer gets part of the
        // line and then the end.
        if (outcome == Succeeds)
            connection.closeConnection();
        const Received got = peer.finish();
        QVERIFY(got.end);
        if (outcome == Succeeds) {
            QVERIFY(got.bytes == sent);
        } else {
            QVERIFY(got.bytes.size() < sent.size() && sent.startsWith(got.bytes));
        }
        QCOMPARE(written.size() + failed.size(), 1);
    }

    // A connect to a listener that leaves the handshake unanswered: shown
    // once it has lasted ShowWaitAfterMs, ended by its number, a bound, or
    // silently when given up.
    void connectWaits_data()
    {
        QTest::addColumn<int>("boundMs");
        QTest::addColumn<WaitAction>("action");
        QTest::addColumn<int>("outcome");
        const int cancelled = Cancelled;
        QTest::newRow("cancelled by its number") << HangMs << WaitAction::Cancel << cancelled;
        QTest::newRow("a wrong number does nothing, then cancelled") << HangMs << WaitAction::WrongNumber << cancelled;
        QTest::newRow("the bound runs out") << 600 << WaitAction::None << ETIMEDOUT;
        // Given up, the connect reports nothing; a wait already shown is
        // told to have ended, or it would stay on the screen.
        QTest::newRow("given up before it is shown") << HangMs << WaitAction::GiveUpBeforeShown << Succeeds;
        QTest::newRow("given up once shown") << HangMs << WaitAction::GiveUpAfterShown << Succeeds;
    }
    void connectWaits()
    {
        QFETCH(int, boundMs);
        QFETCH(WaitAction, action);
        QFETCH(int, outcome);
        Server unanswered(true, 0);
        QVERIFY(unanswered.fillBacklog());

        LineConnection connection(nullptr, nullptr, WaitBounds{boundMs, WaitBounds::DefaultWriteMs});
        const QString server = QStringLiteral("unanswered:%1").arg(unanswered.port());
        connection.setServerName(server);
        WaitWatch waits(connection);
        QSignalSpy ended(&connection, &LineConnection::connectEnded);
        QCOMPARE(connection.connectToServer(QStringLiteral("127.0.0.1"), unanswered.port()),
                 LineConnection::Outcome::Underway);
        QVERIFY(connection.isConnecting());
        // One connect at a time; the running one goes on.
        QCOMPARE(connection.connectToServer(QStringLiteral("127.0.0.1"), m_listener.port()),
                 LineConnection::Outcome::Failed);
        QCOMPARE(connection.failureText(), QStringLiteral("Already connected."));
        QVERIFY(connection.isConnecting());

        if (action == WaitAction::GiveUpBeforeShown) {
            connection.giveUpConnect();
            QVERIFY(!connection.isConnecting() && !connection.isConnected());
            QTest::qWait(LineConnection::ShowWaitAfterMs + 200);
            QVERIFY(ended.isEmpty() && waits.shown.isEmpty() && waits.ended.isEmpty());
            return;
        }
        if (action != WaitAction::None) {
            QVERIFY(waits.waitShown());
            QVERIFY(connection.isConnecting());
            const quint64 number = waits.number();
            if (action == WaitAction::WrongNumber) {
                QVERIFY(!connection.cancelWait(number + 1));
                QVERIFY(!connection.cancelWait(0));
                QTest::qWait(100);
                QVERIFY(ended.isEmpty() && waits.ended.isEmpty() && connection.isConnecting());
            }
            if (action == WaitAction::GiveUpAfterShown) {
                connection.giveUpConnect();
            } else {
                QVERIFY(connection.cancelWait(number));
                // Told before the call returns.
                QCOMPARE(ended.size(), 1);
            }
            QCOMPARE(waits.ended.size(), 1);
        }
        if (outcome != Succeeds && ended.isEmpty())
            QVERIFY(ended.wait(HangMs));
        const qint64 lastedMs = waits.clock.elapsed();
        QTest::qWait(50);
        QVERIFY(!connection.isConnecting() && !connection.isConnected());

        QCOMPARE(waits.shown.size(), 1);
        QVERIFY2(lastedAtLeast(waits.shownAfterMs, LineConnection::ShowWaitAfterMs),
                 qPrintable(QString::number(waits.shownAfterMs)));
        const Wait &shown = waits.shown.first();
        QCOMPARE(shown.purpose, WaitPurpose::Connecting);
        QCOMPARE(shown.server, server);
        QCOMPARE(waits.ended.size(), 1);
        QCOMPARE(waits.ended.first().number, waits.number());
        if (outcome == Succeeds) {
            QVERIFY(ended.isEmpty());
            return;
        }
        QCOMPARE(ended.size(), 1);
        const QString failure = ended.first().first().toString();
        if (outcome == Cancelled) {
            QCOMPARE(failure, QStringLiteral("Connecting to %1 was cancelled.").arg(server));
        } else {
            QVERIFY2(failure.startsWith(socketErrorStart(outcome)), qPrintable(failure));
            QVERIFY2(lastedAtLeast(lastedMs, boundMs), qPrintable(QString::number(lastedMs)));
        }
        QCOMPARE(connection.failureText(), failure);
    }

    void readsLines_data()
    {
        QTest::addColumn<Script>("script");
        QTest::newRow("CR LF") << Script{send("abc\r\n"), read("abc")};
        QTest::newRow("LF") << Script{send("abc\n"), read("abc")};
        QTest::newRow("CR CR LF keeps one CR") << Script{send("abc\r\r\n"), read("abc\r")};
        QTest::newRow("CR inside kept") << Script{send("a\rb\n"), read("a\rb")};
        QTest::newRow("empty lines") << Script{send("\r\n\nx\n"), read(""), read(""), read("x"), noLine()};
        QTest::newRow("bytes unchanged") << Script{send(QByteArray("\0\xff\x80$\n", 5)), read(QByteArray("\0\xff\x80$", 4))};
        QTest::newRow("nothing arrives") << Script{noLine()};
        QTest::newRow("partial line completed later")
            << Script{send("par"), noLine(), send("t"), noLine(), send("ial\r\nne"), read("partial"), noLine(), send("xt\n"), read("next")};
        QTest::newRow("CR and LF in separate pieces") << Script{send("abc\r"), noLine(), send("\n"), read("abc")};
        QTest::newRow("two lines at once") << Script{send("one\ntwo\r\n"), read("one"), read("two"), noLine()};
        QTest::newRow("close, nothing buffered") << Script{closePeer(), ended()};
        QTest::newRow("partial line, then close") << Script{send("part"), closePeer(), ended()};
        QTest::newRow("partial line read, then close") << Script{send("part"), noLine(), closePeer(), ended()};
        QTest::newRow("reset") << Script{resetPeer(), ended()};
        QTest::newRow("partial line, then reset") << Script{send("part"), noLine(), resetPeer(), ended()};
        QTest::newRow("lines, then close")
            << Script{send("a\nb\r\n\n"), closePeer(), read("a"), read("b"), read(""), ended()};
        QTest::newRow("lines and a partial one, then close") << Script{send("a\nb"), closePeer(), read("a"), ended()};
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
            case Step::Read:
                QVERIFY2(waitArrival(pair.connection) && pair.connection.hasLine(), qPrintable(where + "no line"));
                {
                    const QByteArray line = pair.connection.takeLine().bytes;
                    QVERIFY2(line == step.bytes, qPrintable(where + QString::fromLatin1(line.toPercentEncoding())));
                }
                break;
            case Step::NoLine:
                // What was delivered is in the connection's receive queue:
                // one turn of the event loop reads it.
                QTest::qWait(20);
                QVERIFY2(!pair.connection.hasLine() && !pair.connection.hasEnded(), qPrintable(where));
                break;
            case Step::Ended:
                // A partial line left is given up.
                QVERIFY2(waitArrival(pair.connection) && pair.connection.hasEnded(), qPrintable(where + "no end"));
                QVERIFY2(!pair.connection.hasLine(), qPrintable(where));
                break;
            }
            // Connected until the connection is told to disconnect.
            QVERIFY2(pair.connection.isConnected(), qPrintable(where + "connected test"));
        }
    }

    // A peer that floods lines is held back by TCP: once a complete line
    // waits, the connection reads nothing more, so the peer's sending stalls
    // with what the system's buffers hold and at most one receive more.
    // Taking the lines lets the rest come, in order, and lines sent before
    // the peer's close are all there before the end.
    void readingPausesWhileLineWaits()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        int peerBuffer = 0;
        socklen_t length = sizeof peerBuffer;
        QCOMPARE(::getsockopt(pair.peer.get(), SOL_SOCKET, SO_SNDBUF, &peerBuffer, &length), 0);
        QByteArray all;
        constexpr int Count = 400000;
        for (int i = 0; i < Count; ++i)
            all += "flood line " + QByteArray::number(i) + "\r\n";
        const qsizetype limit = 2 * qsizetype(peerBuffer) + 2 * LineBuffer::ReceiveChunk;
        QVERIFY(all.size() > 4 * limit);

        // The peer sends without blocking, the event loop running between
        // sends, until ten sends in a row over 200 ms find no room.
        QCOMPARE(::fcntl(pair.peer.get(), F_SETFL, ::fcntl(pair.peer.get(), F_GETFL) | O_NONBLOCK), 0);
        qsizetype at = 0;
        int stalled = 0;
        while (stalled < 10 && at < limit) {
            const ssize_t sent = ::send(pair.peer.get(), all.constData() + at, size_t(all.size() - at), MSG_NOSIGNAL);
            if (sent > 0) {
                at += sent;
                stalled = 0;
            } else {
                QVERIFY2(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR, qPrintable(qt_error_string(errno)));
                ++stalled;
            }
            QTest::qWait(20);
        }
        QVERIFY2(at < limit, qPrintable(QStringLiteral("the peer sent %1 bytes unhindered").arg(at)));
        QVERIFY(pair.connection.hasLine());

        // The rest, then the peer's close, while the lines are taken.
        QCOMPARE(::fcntl(pair.peer.get(), F_SETFL, ::fcntl(pair.peer.get(), F_GETFL) & ~O_NONBLOCK), 0);
        bool sentAll = false;
        std::jthread sender([&] {
            sentAll = sendAll(pair.peer.get(), QByteArrayView(all).sliced(at));
            pair.peer.reset();
        });
        const QByteArrayList lines = linesUntilEnd(pair.connection);
        sender.join();
        QVERIFY(sentAll);
        QVERIFY(pair.connection.hasEnded() && !pair.connection.hasLine());
        QCOMPARE(lines.size(), Count);
        for (int i = 0; i < Count; ++i)
            QVERIFY2(lines[i] == "flood line " + QByteArray::number(i), qPrintable(QStringLiteral("line %1").arg(i)));
    }

    // A reset ends reading with the system's error number kept; an orderly
    // end keeps none.
    void readErrorKeepsErrorNumber()
    {
        Pair pair;
        QVERIFY(pair.open());
        QVERIFY(pair.feed("first\n"));
        QVERIFY(waitArrival(pair.connection));
        QCOMPARE(pair.connection.takeLine().bytes, QByteArray("first"));
        QVERIFY(pair.connection.readFailureText().isNull());
        const linger hard{1, 0};
        QCOMPARE(::setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        pair.peer.reset();
        QVERIFY(waitArrival(pair.connection));
        QVERIFY(pair.connection.hasEnded());
        const QString failure = pair.connection.readFailureText();
        QVERIFY2(failure.startsWith(socketErrorStart(ECONNRESET)), qPrintable(failure));
    }

    void lineBeyondCeilingIsLost_data()
    {
        QTest::addColumn<QByteArray>("piece");
        QTest::addColumn<qsizetype>("leastArrived");
        QTest::addColumn<qsizetype>("mostArrived");

        QTest::newRow("one long value") << QByteArray("x") << LineCeiling - 2 * LineBuffer::ReceiveChunk
                                        << LineCeiling;
        // Two fields end in every 7 bytes: a byte is kept for each, and 16
        // bytes for every 64 of them, in room that may be half as large
        // again. The line is lost between about 0.56 and 0.74 of the
        // ceiling.
        QTest::newRow("fields of one byte") << QByteArray("a$$$$$$") << LineCeiling * 3 / 8 << LineCeiling * 3 / 4;
    }

    // A line that passes the connection's budget is dropped, once, with
    // the bytes that had arrived told; nothing more is read. What is kept of
    // where its fields end counts against the budget.
    void lineBeyondCeilingIsLost()
    {
        QFETCH(QByteArray, piece);
        QFETCH(qsizetype, leastArrived);
        QFETCH(qsizetype, mostArrived);

        SocketPair pair(LineCeiling);
        QVERIFY(pair.open());
        QSignalSpy lost(&pair.connection, &LineConnection::lineLost);
        std::thread peer([fd = pair.peer.get(), &piece] { sendAll(fd, piece.repeated(2 * LineCeiling / piece.size())); });
        const bool told = TestSupport::waitUntil([&] { return !lost.isEmpty(); });
        // The peer's send ends once nobody reads.
        pair.connection.closeConnection();
        peer.join();
        QVERIFY(told);
        QCOMPARE(lost.size(), 1);
        const QString failure = lost.first().first().toString();
        QVERIFY2(failure.startsWith(QStringLiteral("Line too long: ")), qPrintable(failure));
        const qsizetype arrived = failure.section(QLatin1Char(' '), 3, 3).toLongLong();
        QVERIFY2(arrived > leastArrived && arrived <= mostArrived, qPrintable(failure));
        QCOMPARE(pair.connection.readFailureText(), failure);
    }

    // Lines sent just before the peer closes are all there before its end,
    // however many: the end waits behind them.
    void linesBeforeCloseAllThere()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        QVERIFY(sendAll(pair.peer.get(), "one\r\ntwo\nthree\r\n"));
        pair.peer.reset();
        QVERIFY(waitArrival(pair.connection));
        QTest::qWait(20);
        QVERIFY(pair.connection.hasLine());
        QCOMPARE(linesUntilEnd(pair.connection), (QByteArrayList{"one", "two", "three"}));
        QVERIFY(pair.connection.hasEnded());
        QVERIFY(pair.connection.isConnected());
    }

    // Each lookup of a name runs on a thread of its own. Connects given up
    // while their lookup still runs do not start one thread each: a
    // connection has at most one lookup thread, and the answer of one given
    // up is never told. A connect after them looks its name up and connects.
    void givenUpLookupsDoNotPileUp()
    {
        const QByteArray nobody = "tolvane-test.invalid";
        const int before = threadCount();
        LineConnection connection;
        QSignalSpy ended(&connection, &LineConnection::connectEnded);
        int most = before;
        for (int attempt = 0; attempt < 50; ++attempt) {
            QCOMPARE(connection.connectToServer(QString::fromLatin1(nobody), m_listener.port()),
                     LineConnection::Outcome::Underway);
            most = std::max(most, threadCount());
            connection.giveUpConnect();
            QVERIFY(!connection.isConnecting());
        }
        QVERIFY2(most <= before + 1, qPrintable(QStringLiteral("%1 threads, %2 before").arg(most).arg(before)));

        // The lookup thread ends, and nobody hears of its answer.
        QVERIFY(TestSupport::waitUntil([&] { return threadCount() <= before; }));
        QTest::qWait(50);
        QVERIFY(ended.isEmpty());

        // Given up and then asked for again at once: the new connect waits
        // for the lookup still running and then looks up its own name.
        QCOMPARE(connection.connectToServer(QString::fromLatin1(nobody), m_listener.port()),
                 LineConnection::Outcome::Underway);
        connection.giveUpConnect();
        QCOMPARE(connectAndWait(connection, QStringLiteral("localhost"), m_listener.port()), QString());
        QVERIFY(connection.isConnected());
        QVERIFY(m_listener.accept().valid());
        QCOMPARE(ended.size(), 1);
    }

    void hugeLineInLinearTime()
    {
        const Timing quarter = readHugeLine(25 << 20);
        const Timing whole = readHugeLine(100 << 20);
        qInfo("25 MiB line: %lld ms (%.0f ms user CPU), 100 MiB line: %lld ms (%.0f ms user CPU)",
              quarter.wallMs, quarter.cpuMs, whole.wallMs, whole.cpuMs);
        QVERIFY(quarter.ok && whole.ok);
        // The reader's own CPU time in user mode, unlike wall time, depends
        // neither on what else the machine runs nor on whether the kernel has
        // huge pages to map the line into. Linear time gives a ratio of about
        // 4; a line rescanned or recopied for each piece, about 16.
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
        QTest::newRow("empty lines around a long one") << QByteArrayList{"", long1m, ""} << QByteArray("\r\n");
    }
    void longLinesAmongOthers()
    {
        QFETCH(QByteArrayList, lines);
        QFETCH(QByteArray, ending);
        Pair pair;
        QVERIFY(pair.open());
        QByteArray all;
        for (const QByteArray &line : lines)
            all += line + ending;
        std::jthread sender([&] {
            sendAll(pair.peer.get(), all);
            pair.peer.reset();
        });
        const QByteArrayList got = linesUntilEnd(pair.connection);
        sender.join();
        QVERIFY(pair.connection.hasEnded());
        QCOMPARE(got.size(), lines.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            QVERIFY2(got[i] == lines[i], qPrintable(QStringLiteral("line %1: %2 bytes, %3 expected").arg(i).arg(got[i].size()).arg(lines[i].size())));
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
        const QByteArrayList got = linesUntilEnd(pair.connection, Count);
        qInfo("%d short lines: %lld ms", Count, clock.elapsed());
        QCOMPARE(got.size(), Count);
        for (int i = 0; i < Count; ++i)
            QVERIFY2(got[i] == "line " + QByteArray::number(i), qPrintable(QStringLiteral("line %1").arg(i)));
    }
};

QTEST_GUILESS_MAIN(TestLineConnection)
#include "tst_lineconnection.moc"
