// The five slots without a window, against servers on 127.0.0.1 (and ::1)
// that the test runs itself. The session lives on the test's thread and is
// driven by its event loop, which runs while a test waits (waitUntil,
// QTest::qWait); the servers' QTcpSockets live there too, so a live peer
// reads whatever reaches it while the test waits, and a stalled one
// (stall()) reads nothing.

#include "hangdetector.h"
#include "hubsession.h"
#include "linecodec.h"
#include "netsupport.h"
#include "serverentries.h"
#include "processmemory.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace Tolvane;
using namespace TestSupport;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// A bound that no wait of a test reaches: what ends such a wait within the
// hang detector is what the test did, never the bound.
constexpr int FarBoundMs = 2 * HangMs;

// Timers count whole milliseconds, so one may end a wait a little short of
// its interval as another clock measures it.
constexpr int TimerSlackMs = 20;

// A server as the operator listed it: its host and port texts.
QString serverOf(const KeyValue &listed)
{
    return QString::fromLatin1(listed.key + ':' + listed.value);
}

// Connect All of the listed servers, converted as the window converts them.
void connectListed(HubSession &session, const QList<KeyValue> &listed)
{
    const ServersToConnect toConnect = serversToConnect(listed);
    session.connectAll(toConnect.servers, toConnect.stoppedBy);
}

// A session and everything it told, in the order the test saw it.
struct Hub
{
    struct Ended
    {
        HubSession::Request request;
        bool succeeded;
        SlotStates states;
        QString lost;
    };
    struct Wait
    {
        quint64 number;
        WaitPurpose purpose;
        QString server;
        qint64 total;
        bool ended;
    };

    HubSession session;
    SlotServers servers;
    QList<KeyValue> addresses;
    QByteArrayList lines; // "slot:line"
    QStringList failures;
    QList<int> connectFailures;
    QList<Ended> ended;
    QList<Wait> waits;
    // "connectFailed <slot>", "failed", "ended <request>": the order of
    // reports across signals.
    QStringList events;
    QElapsedTimer clock;
    QList<qint64> connectFailedAtMs;
    // A wait shown for this server is cancelled, as the operator's click
    // would: later, from the event loop.
    QString cancelFor;

    explicit Hub(SlotLimits limits = SlotLimits()) : session(nullptr, limits)
    {
        clock.start();
        QObject::connect(&session, &HubSession::lineReceived, &session, [this](int slot, const ReceivedLine &line) {
            lines << QByteArray::number(slot) + ':' + line.bytes;
        });
        QObject::connect(&session, &HubSession::failed, &session, [this](const QString &text) {
            failures << text;
            events << QStringLiteral("failed");
        });
        QObject::connect(&session, &HubSession::connectFailed, &session, [this](int slot) {
            connectFailures << slot;
            connectFailedAtMs << clock.elapsed();
            events << QStringLiteral("connectFailed %1").arg(slot);
        });
        QObject::connect(&session, &HubSession::requestEnded, &session,
                         [this](HubSession::Request request, bool succeeded, SlotStates states, const QString &lost) {
                             ended.append({request, succeeded, states, lost});
                             events << QStringLiteral("ended %1").arg(int(request));
                         });
        QObject::connect(&session, &HubSession::waitChanged, &session, [this](const Tolvane::Wait &report) {
            const quint64 number = report.number;
            if (report.report == Tolvane::Wait::Report::Shown) {
                waits.append({number, report.purpose, report.server, report.total, false});
                if (report.server == cancelFor)
                    QMetaObject::invokeMethod(
                        &session, [this, number] { session.cancelWait(number); }, Qt::QueuedConnection);
            } else if (report.hasEnded()) {
                for (Wait &wait : waits) {
                    if (wait.number == number)
                        wait.ended = true;
                }
            }
        });
    }

    // One server per character of `pattern`, as SlotServers takes it, each
    // connected through its slot. False when the test failed.
    [[nodiscard]] bool connect(const QByteArray &pattern)
    {
        connectSlots(pattern);
        return !QTest::currentTestFailed();
    }

    QTcpSocket *peer(int slot) const { return servers.peer(slot); }
    LineConnection &connection(int slot)
    {
        return *session.findChild<LineConnection *>(QStringLiteral("slot%1").arg(slot), Qt::FindDirectChildrenOnly);
    }
    QString server(int slot) const { return serverOf(addresses[slot - 1]); }

    // The peer of `slot` reads no more: what the session writes to it fills
    // the system's buffers and then waits.
    void stall(int slot) { peer(slot)->setReadBufferSize(1); }

    // Asks for a request and waits for its end; what it raised, joined, or
    // a null text when it raised nothing.
    QString request(const std::function<void()> &ask)
    {
        const qsizetype endedBefore = ended.size();
        const qsizetype failedBefore = failures.size();
        ask();
        if (!waitUntil([&] { return ended.size() > endedBefore; }))
            return QStringLiteral("(the request did not end)");
        const QStringList raised = failures.mid(failedBefore);
        return raised.isEmpty() ? QString() : raised.join(QStringLiteral(" | "));
    }
    QString send(const QByteArray &line)
    {
        return request([&] { session.send(line); });
    }
    QString pass()
    {
        return request([&] { session.poll(); });
    }

    // The session has read a line of `slot`'s, or its end, by itself.
    [[nodiscard]] bool lineArrived(int slot)
    {
        return waitUntil([&] { return connection(slot).hasLine(); });
    }
    [[nodiscard]] bool endArrived(int slot)
    {
        return waitUntil([&] { return connection(slot).hasEnded(); });
    }

    // The first wait shown for `server` of this kind; null when none was.
    const Wait *shownWait(const QString &server, WaitPurpose purpose) const
    {
        for (const Wait &wait : waits) {
            if (wait.server == server && wait.purpose == purpose)
                return &wait;
        }
        return nullptr;
    }
    bool everyShownWaitEnded() const
    {
        return std::all_of(waits.cbegin(), waits.cend(), [](const Wait &wait) { return wait.ended; });
    }
    bool endedRequest(HubSession::Request request) const
    {
        return std::any_of(ended.cbegin(), ended.cend(), [request](const Ended &each) { return each.request == request; });
    }

private:
    void connectSlots(const QByteArray &pattern)
    {
        servers = SlotServers(pattern);
        for (quint16 port : servers.ports())
            addresses.append({"127.0.0.1", QByteArray::number(port)});
        QCOMPARE(request([&] { connectListed(session, addresses); }), QString());
        QCOMPARE(connectFailures.size(), servers.refused());
        servers.acceptAll();
    }
};

// What a live peer has received: at least `expected` bytes unless the hang
// detector runs out, and whatever else comes within a short while after, so
// that a line written twice shows. The event loop runs meanwhile, so the
// session goes on writing while the peer reads.
QByteArray heardLive(QTcpSocket *peer, qsizetype expected)
{
    waitUntil([&] { return peer->bytesAvailable() >= expected; });
    QTest::qWait(60);
    return peer->readAll();
}

// Whether `data` is `line` and its CR LF, without copying either.
bool isWholeLine(const QByteArray &data, const QByteArray &line)
{
    return data.size() == line.size() + 2 && data.startsWith(line) && data.endsWith("\r\n");
}

// A failure raised for the writes to `servers`: one part for each, naming
// its server, with the socket error.
void verifyWriteFailures(const QString &raised, const QStringList &servers)
{
    const QStringList parts = raised.split(QStringLiteral("\r\n\r\n"));
    QCOMPARE(parts.size(), servers.size());
    for (qsizetype i = 0; i < parts.size(); ++i)
        QVERIFY2(parts[i].startsWith(servers[i] + QStringLiteral(": Socket Error # ")), qPrintable(raised));
}

// Lines "<prefix>$$$1" CR LF ... "<prefix>$$$<count>" CR LF.
QByteArray numberedLines(const QByteArray &prefix, int count)
{
    QByteArray lines;
    for (int i = 1; i <= count; ++i)
        lines += prefix + "$$$" + QByteArray::number(i) + "\r\n";
    return lines;
}

// A server that sends numbered lines as fast as its socket takes them, on a
// thread of its own, until it is stopped or the connection breaks.
class Flooder
{
public:
    static QByteArray line(qint64 number) { return "F$$$" + QByteArray::number(number) + "$$$" + QByteArray(4000, 'f'); }

    Flooder()
    {
        if (m_listener.port() != 0)
            m_thread = std::thread([this] { run(); });
    }
    ~Flooder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    quint16 port() const { return m_listener.port(); }
    // Bytes handed to the system so far.
    qint64 sent() const { return m_sent; }
    // How often a send found no room in the system's buffers.
    qint64 blocks() const { return m_blocks; }

private:
    void run()
    {
        pollfd listening{m_listener.fd(), POLLIN, 0};
        int fd = -1;
        while (!m_stop && fd < 0) {
            if (::poll(&listening, 1, 10) > 0)
                fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        }
        qint64 number = 0;
        QByteArray wire;
        qsizetype offset = 0;
        while (!m_stop && fd >= 0) {
            if (offset == wire.size()) {
                wire = line(++number) + "\r\n";
                offset = 0;
            }
            const ssize_t sent = ::send(fd, wire.constData() + offset, size_t(wire.size() - offset),
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                offset += sent;
                m_sent += sent;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ++m_blocks;
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, 10);
            } else if (!(sent < 0 && errno == EINTR)) {
                break;
            }
        }
        if (fd >= 0)
            ::close(fd);
    }

    RawListener m_listener{1};
    std::thread m_thread;
    std::atomic<bool> m_stop = false;
    std::atomic<qint64> m_sent = 0;
    std::atomic<qint64> m_blocks = 0;
};

// Sends from a small buffer on `fd`, a peer's (non-blocking) socket,
// without ever ending a line, until the other side goes away; on a thread of
// its own, so the test holds none of it.
class EndlessLine
{
public:
    explicit EndlessLine(int fd)
        : m_thread([fd] {
              static const std::vector<char> piece(64 * 1024, 'e');
              for (;;) {
                  if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0)
                      continue;
                  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                      return;
                  pollfd writable{fd, POLLOUT, 0};
                  if (::poll(&writable, 1, HangMs) <= 0)
                      return;
              }
          })
    {
    }
    ~EndlessLine() { m_thread.join(); }

private:
    std::thread m_thread;
};

// The bytes a report of a lost line says had arrived; -1 when it says none.
qint64 bytesArrivedIn(const QString &report)
{
    static const QRegularExpression count(QStringLiteral(" (\\d+) bytes "));
    const QRegularExpressionMatch match = count.match(report);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// The bytes a report of an ended slot says were held for its server; -1
// when it says none.
qint64 bytesHeldIn(const QString &report)
{
    static const QRegularExpression count(QStringLiteral(" (\\d+) bytes were held for this server"));
    const QRegularExpressionMatch match = count.match(report);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// Starts the process's peak resident size (VmHWM) over from what it holds
// now; false where the system cannot.
bool resetResidentPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// The process's peak resident size in bytes, from /proc/self/status.
qint64 residentPeak()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Set in the child that runs one row of a test under an address-space limit.
constexpr const char *AddressLimitedChild = "TOLVANE_ADDRESS_LIMITED";

// Runs the current row of `testFunction` again in a child, this program for
// that row alone, which limits its own address space (limitAddressSpace());
// true in the parent, which has checked that the row passed there.
bool ranInAddressLimitedChild(const char *testFunction)
{
    if (qEnvironmentVariableIsSet(AddressLimitedChild))
        return false;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(AddressLimitedChild), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(testFunction) + QLatin1Char(':') + QString::fromLatin1(QTest::currentDataTag())});
    const bool finished = child.waitForFinished(4 * HangMs);
    const QByteArray output = child.readAll();
    [&] {
        QVERIFY2(finished, output.constData());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestHubSession::" + QByteArray(testFunction)), output.constData());
    }();
    return true;
}

// Lets this process map `room` bytes beyond what it has mapped now.
bool limitAddressSpace(qint64 room)
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return false;
    const qint64 mapped = statm.readAll().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
    const rlimit limit{rlim_t(mapped + room), rlim_t(mapped + room)};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

} // namespace

class TestHubSession : public QObject
{
    Q_OBJECT

private slots:
    // What the operator's requests do, server by server.
    void connectAll_data();
    void connectAll();
    void connectAgainAndDisconnectAll();
    void writeToConnected_data();
    void writeToConnected();
    void pollRelays_data();
    void pollRelays();
    void oneLinePerSlotPerPass();
    void failedReadClosesOnlyThatSlot_data();
    void failedReadClosesOnlyThatSlot();
    void failedRelayClosesTarget_data();
    void failedRelayClosesTarget();
    void failedWriteCostsNoLine();
    void stuckPeerIsStillRelayed();
    void cancelledWaits();
    void cancelledWaitsNamedOnce();
    void skippedServerNamed();
    void relayBetweenIPv6AndIPv4();
    void serverNamesWithPort_data();
    void serverNamesWithPort();

    // Every slot at its own pace.
    void stuckSlotHoldsNoOtherBack();
    void connectsAtOwnPace_data();
    void connectsAtOwnPace();
    void connectAllsInTurn();
    void disconnectAllGivesUpConnect();
    void closeGivesUpConnects();
    void closeWritesQueuedLine_data();
    void closeWritesQueuedLine();
    void floodingPeerIsHeldBack();
    void queuedSendsShareTheLine_data();
    void queuedSendsShareTheLine();
    void longLineReadAtNetworkPace();
    // What one peer may cost.
    void slowReaderIsGivenUp();
    void endlessLineEndsOnlyItsSlot();
    void endlessLineUnderAddressLimit_data();
    void endlessLineUnderAddressLimit();
    // What all peers together may cost.
    void hungriestSlotIsEnded_data();
    void hungriestSlotIsEnded();
    void endlessPeersShareOneBudget_data();
    void endlessPeersShareOneBudget();
    void shownLineCounts();
};

void TestHubSession::connectAll_data()
{
    // In a port text, %L stands for a live server's port, %W for that port
    // plus 65536 (a wrap to 16 bits would reach the live server) and %R for
    // a port that refuses.
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArrayList>("ports");
    QTest::addColumn<QByteArray>("connected"); // per slot: '+' connected, '-' not
    QTest::addColumn<QList<int>>("failed");    // connectFailed, in order
    QTest::addColumn<QString>("error");        // raised by the request, "" for none

    const QByteArray local = "127.0.0.1";
    const auto notANumber = [](const char *text) {
        return QStringLiteral("'%1' is not a valid integer value").arg(QLatin1StringView(text));
    };
    QTest::newRow("refused middle server")
        << local << QByteArrayList{"%L", "%R", "%L"} << QByteArray("+-+") << QList<int>{2} << QString();
    QTest::newRow("refused first and third")
        << local << QByteArrayList{"%R", "%L", "%R", "%L"} << QByteArray("-+-+") << QList<int>{1, 3} << QString();
    QTest::newRow("host by name")
        << QByteArray("localhost") << QByteArrayList{"%L", "%R", "%L"} << QByteArray("+-+") << QList<int>{2}
        << QString();
    QTest::newRow("plus sign and leading zeros")
        << local << QByteArrayList{"+%L", "00%L"} << QByteArray("++") << QList<int>{} << QString();
    QTest::newRow("negative port fails the connect")
        << local << QByteArrayList{"-5", "%L"} << QByteArray("-+") << QList<int>{1} << QString();
    QTest::newRow("port above 65535 fails the connect")
        << local << QByteArrayList{"%W", "%L"} << QByteArray("-+") << QList<int>{1} << QString();
    QTest::newRow("letters stop the request")
        << local << QByteArrayList{"%L", "x5", "%L"} << QByteArray("+--") << QList<int>{} << notANumber("x5");
    QTest::newRow("trailing junk stops the request")
        << local << QByteArrayList{"%L", "80x", "%L"} << QByteArray("+--") << QList<int>{} << notANumber("80x");
    QTest::newRow("sign twice stops the request")
        << local << QByteArrayList{"%L", "+-5", "%L"} << QByteArray("+--") << QList<int>{} << notANumber("+-5");
    QTest::newRow("beyond 32 bits stops the request")
        << local << QByteArrayList{"%R", "4294967301"} << QByteArray("--") << QList<int>{1}
        << notANumber("4294967301");
    QTest::newRow("empty port stops the request")
        << local << QByteArrayList{""} << QByteArray("-") << QList<int>{} << notANumber("");
}

void TestHubSession::connectAll()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArrayList, ports);
    QFETCH(QByteArray, connected);
    QFETCH(QList<int>, failed);
    QFETCH(QString, error);

    Hub net;
    std::vector<std::unique_ptr<TestServer>> servers;
    QList<KeyValue> list;
    for (QByteArray port : ports) {
        servers.emplace_back();
        if (port.contains("%L") || port.contains("%W")) {
            servers.back() = std::make_unique<TestServer>();
            const int live = servers.back()->port();
            port.replace("%L", QByteArray::number(live)).replace("%W", QByteArray::number(live + 65536));
        }
        port.replace("%R", QByteArray::number(refusingPort()));
        list.append({host, port});
    }

    const QString raised = net.request([&] { connectListed(net.session, list); });
    QCOMPARE(raised, error.isEmpty() ? QString() : error);
    QCOMPARE(net.connectFailures, failed);
    QCOMPARE(net.ended.size(), 1);
    QCOMPARE(net.ended[0].succeeded, error.isEmpty());
    // The request ends after everything it reported.
    QCOMPARE(net.events.last(), QStringLiteral("ended %1").arg(int(HubSession::Request::ConnectAll)));
    for (int slot = 1; slot <= HubSession::SlotCount; ++slot) {
        const bool expected = slot <= connected.size() && connected[slot - 1] == '+';
        QCOMPARE(net.connection(slot).isConnected(), expected);
        QCOMPARE(net.ended[0].states.isConnected(slot), expected);
        if (slot <= int(servers.size()) && servers[slot - 1])
            QCOMPARE(servers[slot - 1]->accepted(expected ? HangMs : 0) != nullptr, expected);
    }
}

void TestHubSession::connectAgainAndDisconnectAll()
{
    Hub net;
    if (!net.connect("+++"))
        return;

    // A slot that is connected already refuses to connect again: each one
    // is reported, and its connection stays up, still named for the server
    // it talks to, whatever the list says now.
    const QString firstName = net.connection(1).serverName();
    QCOMPARE(net.request([&] { connectListed(net.session, {net.addresses[2], {"10.9.8.7", "7"}}); }), QString());
    QCOMPARE(net.connectFailures, (QList<int>{1, 2}));
    for (int slot = 1; slot <= 3; ++slot)
        QVERIFY(net.connection(slot).isConnected());
    QCOMPARE(net.connection(1).serverName(), firstName);
    QCOMPARE(net.connection(2).serverName(), net.server(2));

    QCOMPARE(net.request([&] { net.session.disconnectAll(); }), QString());
    QCOMPARE(net.ended.last().request, HubSession::Request::DisconnectAll);
    QCOMPARE(net.ended.last().states.connected, 0);
    for (int slot = 1; slot <= HubSession::SlotCount; ++slot)
        QVERIFY(!net.connection(slot).isConnected());
    for (QTcpSocket *peer : net.servers.peers())
        QVERIFY(waitUntil([peer] { return peer->state() == QAbstractSocket::UnconnectedState; }));

    // Closed slots connect again.
    QCOMPARE(net.request([&] { connectListed(net.session, net.addresses); }), QString());
    QCOMPARE(net.connectFailures.size(), 2);
    for (int slot = 1; slot <= 3; ++slot) {
        QVERIFY(net.connection(slot).isConnected());
        QVERIFY(net.servers.server(slot)->accepted());
    }
}

void TestHubSession::writeToConnected_data()
{
    QTest::addColumn<QByteArray>("pattern"); // as SlotServers takes it

    QTest::newRow("slots 1 and 3 connected") << QByteArray("+-+");
    QTest::newRow("reset target") << QByteArray("+R+");
    QTest::newRow("first and third of four reset") << QByteArray("R+R+");
}

void TestHubSession::writeToConnected()
{
    QFETCH(QByteArray, pattern);

    Hub net;
    if (!net.connect(pattern))
        return;

    const QByteArray line = "MsgID$$$1000$$$Description$$$Test Msg";
    const QString raised = net.send(line);

    QStringList failedServers;
    for (int slot = 1; slot <= pattern.size(); ++slot) {
        const char kind = pattern[slot - 1];
        if (kind == 'R')
            failedServers << net.server(slot);
        // The slot whose write failed takes no more writes, but stays
        // connected to be read; every other keeps its state.
        QCOMPARE(net.connection(slot).isSending(), kind == '+');
        QCOMPARE(net.connection(slot).isConnected(), kind != '-');
        if (kind == '+')
            QCOMPARE(heardLive(net.peer(slot), line.size() + 2), line + "\r\n");
    }
    QCOMPARE(!raised.isNull(), !failedServers.isEmpty());
    QCOMPARE(net.ended.last().succeeded, failedServers.isEmpty());
    if (!failedServers.isEmpty())
        verifyWriteFailures(raised, failedServers);

    // Reading meets the resets and closes those slots without a word.
    for (int slot = 1; slot <= pattern.size(); ++slot) {
        if (pattern[slot - 1] == 'R')
            QVERIFY(net.endArrived(slot));
    }
    QCOMPARE(net.pass(), QString());
    for (int slot = 1; slot <= pattern.size(); ++slot)
        QCOMPARE(net.connection(slot).isConnected(), pattern[slot - 1] == '+');
}

void TestHubSession::pollRelays_data()
{
    QTest::addColumn<QByteArray>("pattern"); // as SlotServers takes it
    QTest::addColumn<int>("from");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("reported"); // "" for no line

    const QByteArray hi = "MsgID$$$7$$$Description$$$Hi";
    QTest::newRow("slot 1 to the others") << QByteArray("+++") << 1 << hi + "\r\n"
                                          << hi;
    QTest::newRow("slot 2 while slot 1 is silent") << QByteArray("+++") << 2 << hi + "\r\n"
                                                   << hi;
    QTest::newRow("slot 3 while slot 1 is not connected") << QByteArray("-++") << 3 << hi + "\n"
                                                          << hi;
    QTest::newRow("bytes unchanged, one CR kept") << QByteArray("++") << 2 << QByteArray("K\xe9$$$\xff\x80\r\r\n")
                                                  << QByteArray("K\xe9$$$\xff\x80\r");
    QTest::newRow("a line with no fields") << QByteArray("++") << 1 << QByteArray("$$$x\n") << QByteArray("$$$x");
    QTest::newRow("an empty line is no line") << QByteArray("+++") << 1 << QByteArray("\r\n") << QByteArray();
    QTest::newRow("a partial line waits") << QByteArray("++") << 1 << QByteArray("A$$$1") << QByteArray();
}

void TestHubSession::pollRelays()
{
    QFETCH(QByteArray, pattern);
    QFETCH(int, from);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, reported);

    Hub net;
    if (!net.connect(pattern))
        return;

    say(net.peer(from), sent);
    if (sent.contains('\n'))
        QVERIFY(net.lineArrived(from));
    else
        QTest::qWait(60);
    QCOMPARE(net.pass(), QString());
    // Taken, whether or not it was a line to tell.
    QVERIFY(!net.connection(from).hasLine());
    const QByteArrayList lines = {QByteArray::number(from) + ':' + reported};
    QCOMPARE(net.lines, reported.isEmpty() ? QByteArrayList() : lines);
    const QByteArray relayed = reported.isEmpty() ? QByteArray() : reported + "\r\n";
    for (int slot = 1; slot <= pattern.size(); ++slot) {
        QCOMPARE(net.connection(slot).isConnected(), pattern[slot - 1] == '+');
        if (pattern[slot - 1] == '+') {
            const QByteArray expected = slot == from ? QByteArray() : relayed;
            QCOMPARE(heardLive(net.peer(slot), expected.size()), expected);
        }
    }
}

void TestHubSession::oneLinePerSlotPerPass()
{
    Hub net;
    if (!net.connect("++"))
        return;

    say(net.peer(1), "A$$$1\r\nA$$$2\r\n");
    say(net.peer(2), "B$$$1\n");
    QVERIFY(net.lineArrived(1) && net.lineArrived(2));
    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines, (QByteArrayList{"1:A$$$1", "2:B$$$1"}));
    QCOMPARE(heardLive(net.peer(1), 7), QByteArray("B$$$1\r\n"));
    QCOMPARE(heardLive(net.peer(2), 7), QByteArray("A$$$1\r\n"));

    net.lines.clear();
    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines, QByteArrayList{"1:A$$$2"});
    QCOMPARE(heardLive(net.peer(1), 0), QByteArray());
    QCOMPARE(heardLive(net.peer(2), 7), QByteArray("A$$$2\r\n"));

    net.lines.clear();
    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines, QByteArrayList());
}

void TestHubSession::failedReadClosesOnlyThatSlot_data()
{
    QTest::addColumn<QByteArray>("pattern"); // as SlotServers takes it
    QTest::newRow("closed") << QByteArray("C++");
    QTest::newRow("reset") << QByteArray("R++");
}

void TestHubSession::failedReadClosesOnlyThatSlot()
{
    QFETCH(QByteArray, pattern);

    Hub net;
    if (!net.connect(pattern))
        return;

    say(net.peer(2), "B$$$2\r\n");
    QVERIFY(net.endArrived(1));
    QVERIFY(net.lineArrived(2));

    // Slot 1 has ended and is closed without a word; slot 2 is still heard
    // in the same pass, and its line is not relayed to the dead slot.
    QCOMPARE(net.pass(), QString());
    QVERIFY(!net.connection(1).isConnected());
    QVERIFY(net.connection(2).isConnected());
    QVERIFY(net.connection(3).isConnected());
    QCOMPARE(net.lines, QByteArrayList{"2:B$$$2"});
    QCOMPARE(heardLive(net.peer(3), 7), QByteArray("B$$$2\r\n"));

    say(net.peer(3), "C$$$3\r\n");
    QVERIFY(net.lineArrived(3));
    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines, (QByteArrayList{"2:B$$$2", "3:C$$$3"}));
    QCOMPARE(heardLive(net.peer(2), 7), QByteArray("C$$$3\r\n"));
}

void TestHubSession::failedRelayClosesTarget_data()
{
    // Slots 1 and 5 speak in the same pass; slot 5 after the failed relay.
    QTest::addColumn<QByteArray>("pattern"); // as SlotServers takes it
    QTest::addColumn<bool>("fails");
    QTest::newRow("slot 2 reset") << QByteArray("+R+++") << true;
    QTest::newRow("slots 2 and 3 reset") << QByteArray("+RR++") << true;
    QTest::newRow("slot 4 reset") << QByteArray("+++R+") << true;
    // The write to a peer that merely closed still succeeds at the TCP
    // level; the slot is closed in the same pass, as its end has come.
    QTest::newRow("slot 2 closed") << QByteArray("+C+++") << false;
}

void TestHubSession::failedRelayClosesTarget()
{
    QFETCH(QByteArray, pattern);
    QFETCH(bool, fails);

    Hub net;
    if (!net.connect(pattern))
        return;

    say(net.peer(1), "A$$$1\r\n");
    say(net.peer(5), "E$$$5\r\n");
    QVERIFY(net.lineArrived(1) && net.lineArrived(5));
    QStringList failedServers;
    for (int slot = 2; slot <= 5; ++slot) {
        if (pattern[slot - 1] != '+')
            QVERIFY(net.endArrived(slot));
        if (pattern[slot - 1] == 'R' && fails)
            failedServers << net.server(slot);
    }
    const QString raised = net.pass();
    if (fails)
        verifyWriteFailures(raised, failedServers);
    else
        QCOMPARE(raised, QString());
    // Raised after the pass: slot 5 was heard and relayed too.
    QCOMPARE(net.lines, (QByteArrayList{"1:A$$$1", "5:E$$$5"}));
    for (int slot = 1; slot <= 5; ++slot) {
        const bool alive = pattern[slot - 1] == '+';
        QCOMPARE(net.connection(slot).isConnected(), alive);
        if (alive) {
            const QByteArray expected = QByteArray(slot == 1 ? "" : "A$$$1\r\n")
                + QByteArray(slot == 5 ? "" : "E$$$5\r\n");
            QCOMPARE(heardLive(net.peer(slot), expected.size()), expected);
        }
    }

    // The dead targets are closed: the next line reaches the living and
    // nothing is raised again.
    say(net.peer(1), "A$$$2\r\n");
    QVERIFY(net.lineArrived(1));
    QCOMPARE(net.pass(), QString());
    for (int slot = 2; slot <= 5; ++slot) {
        if (pattern[slot - 1] == '+')
            QCOMPARE(heardLive(net.peer(slot), 7), QByteArray("A$$$2\r\n"));
    }
}

// Slot 1 sends five lines, and slot 2 three lines and then closes. Relaying
// to slot 2 fails once its system has answered with a reset, but what slot
// 2 sent before closing is still taken, one line per pass, and relayed;
// only then is the slot closed.
void TestHubSession::failedWriteCostsNoLine()
{
    Hub net;
    if (!net.connect("+++"))
        return;

    say(net.peer(1), numberedLines("A", 5));
    say(net.peer(2), numberedLines("B", 3));
    net.peer(2)->close();
    QVERIFY(net.lineArrived(1) && net.lineArrived(2));
    QStringList raised;
    for (int pass = 0; pass < 8; ++pass) {
        const QString failure = net.pass();
        if (!failure.isNull())
            raised << failure;
        // Time for the session to meet slot 2's end once its lines are taken.
        QTest::qWait(10);
    }

    QByteArrayList expected;
    QByteArray relayed;
    for (int i = 1; i <= 5; ++i) {
        expected << "1:A$$$" + QByteArray::number(i);
        relayed += "A$$$" + QByteArray::number(i) + "\r\n";
        if (i <= 3) {
            expected << "2:B$$$" + QByteArray::number(i);
            relayed += "B$$$" + QByteArray::number(i) + "\r\n";
        }
    }
    QCOMPARE(net.lines, expected);
    QCOMPARE(heardLive(net.peer(3), relayed.size()), relayed);
    QVERIFY(!net.connection(2).isConnected());
    QVERIFY(net.connection(1).isConnected());
    QVERIFY(net.connection(3).isConnected());
    // The write after the one that met the closed peer failed, once; the
    // next line that passed the slot by said so, once, while it was still
    // read.
    QCOMPARE(raised.size(), 2);
    QVERIFY2(raised.first().startsWith(net.server(2) + QStringLiteral(": Socket Error # ")), qPrintable(raised.first()));
    QCOMPARE(raised[1], HubSession::skippedText(net.server(2)));
}

// A peer that never reads but keeps talking: once a write to it has timed
// out it gets no more lines, and every line it sends is still relayed.
void TestHubSession::stuckPeerIsStillRelayed()
{
    Hub net(boundedSlot(1, WaitBounds::DefaultConnectMs, 200));
    if (!net.connect("++"))
        return;
    net.stall(1);

    // Lines of 1 MiB fill slot 1's buffers until a write to it times out;
    // slot 2's peer reads each whole.
    const QByteArray big(1 << 20, 'x');
    QString raised;
    for (int i = 0; i < 256 && raised.isNull(); ++i) {
        raised = net.send(big);
        QVERIFY(isWholeLine(heardLive(net.peer(2), big.size() + 2), big));
    }
    QVERIFY2(raised.startsWith(net.server(1) + QStringLiteral(": Socket Error # %1\r\n").arg(ETIMEDOUT)), qPrintable(raised));
    QVERIFY(!net.connection(1).isSending());
    QVERIFY(net.connection(1).isConnected());

    // Slot 2's line passes slot 1 by: said once, in the pass that relays it.
    const QString skipped = HubSession::skippedText(net.server(1));
    say(net.peer(1), numberedLines("A", 3));
    say(net.peer(2), "B$$$1\r\n");
    QVERIFY(net.lineArrived(1) && net.lineArrived(2));
    for (int pass = 0; pass < 3; ++pass) {
        QVERIFY(net.lineArrived(1));
        QCOMPARE(net.pass(), pass == 0 ? skipped : QString());
    }
    QCOMPARE(net.lines, (QByteArrayList{"1:A$$$1", "2:B$$$1", "1:A$$$2", "1:A$$$3"}));
    QCOMPARE(heardLive(net.peer(2), 3 * 7), numberedLines("A", 3));
    QCOMPARE(net.send("C$$$1"), skipped);
    QCOMPARE(heardLive(net.peer(2), 7), QByteArray("C$$$1\r\n"));
}

// A cancelled wait fails that connect or that write alone: the other slots
// connect, and the other servers still get the line.
void TestHubSession::cancelledWaits()
{
    Hub net(boundedSlot(1, WaitBounds::DefaultConnectMs, FarBoundMs, boundedSlot(3, FarBoundMs, WaitBounds::DefaultWriteMs)));
    if (!net.connect("++"))
        return;

    UnansweredServer unanswered;
    TestServer live;
    QList<KeyValue> addresses = net.addresses;
    addresses << KeyValue{"127.0.0.1", QByteArray::number(unanswered.port())}
              << KeyValue{"127.0.0.1", QByteArray::number(live.port())};
    net.cancelFor = serverOf(addresses[2]);
    // Only the cancel can end slot 3's connect within the hang detector.
    QCOMPARE(net.request([&] { connectListed(net.session, addresses); }), QString());
    QCOMPARE(net.connectFailures, (QList<int>{1, 2, 3}));
    QVERIFY(!net.connection(3).isConnected());
    QCOMPARE(net.connection(3).failureText(), QStringLiteral("Connecting to %1 was cancelled.").arg(net.cancelFor));
    QVERIFY(net.connection(4).isConnected());
    QVERIFY(net.shownWait(net.cancelFor, WaitPurpose::Connecting));
    QVERIFY(net.everyShownWaitEnded());
    QTcpSocket *fourth = live.accepted();
    QVERIFY(fourth);

    // Slot 1's peer does not read; its write is cancelled once its wait is
    // shown. The others read meanwhile.
    net.stall(1);
    net.cancelFor = net.server(1);
    const QByteArray big(16 << 20, 'x');
    QCOMPARE(net.send(big), QStringLiteral("Sending to %1 was cancelled.").arg(net.cancelFor));
    const Hub::Wait *sending = net.shownWait(net.cancelFor, WaitPurpose::Sending);
    QVERIFY(sending);
    QCOMPARE(sending->total, big.size() + 2);
    QVERIFY(net.everyShownWaitEnded());
    QVERIFY(!net.connection(1).isSending());
    QVERIFY(isWholeLine(heardLive(net.peer(2), big.size() + 2), big));
    QVERIFY(isWholeLine(heardLive(fourth, big.size() + 2), big));

    // Slot 1's peer gets a prefix of the line and then the end, even as
    // other lines are relayed.
    say(net.peer(2), "B$$$1\r\n");
    QVERIFY(net.lineArrived(2));
    QCOMPARE(net.pass(), HubSession::skippedText(net.cancelFor));
    QCOMPARE(heardLive(fourth, 7), QByteArray("B$$$1\r\n"));
    QTcpSocket *stuck = net.peer(1);
    stuck->setReadBufferSize(0);
    QVERIFY(waitUntil([stuck] { return stuck->state() == QAbstractSocket::UnconnectedState; }));
    const QByteArray prefix = stuck->readAll();
    QVERIFY(!prefix.isEmpty());
    QVERIFY2(prefix.size() < big.size() && big.startsWith(prefix), qPrintable(QString::number(prefix.size())));
}

// Two writes of one Send cancelled: its one report names each server once,
// in the cancel's own words.
void TestHubSession::cancelledWaitsNamedOnce()
{
    Hub net(boundedSlot(1, WaitBounds::DefaultConnectMs, FarBoundMs, boundedSlot(2, WaitBounds::DefaultConnectMs, FarBoundMs)));
    if (!net.connect("++"))
        return;
    net.stall(1);
    net.stall(2);
    const QByteArray big(16 << 20, 'c');
    net.session.send(big);
    QVERIFY(waitUntil([&] {
        return net.shownWait(net.server(1), WaitPurpose::Sending) && net.shownWait(net.server(2), WaitPurpose::Sending);
    }));
    const QString report = net.request([&] {
        for (int slot : {1, 2})
            net.session.cancelWait(net.shownWait(net.server(slot), WaitPurpose::Sending)->number);
    });
    QCOMPARE(report, QStringLiteral("Sending to %1 was cancelled.\r\n\r\nSending to %2 was cancelled.").arg(net.server(1), net.server(2)));
    QVERIFY(net.everyShownWaitEnded());
}

// Slot 2's write is cancelled, so slot 2 takes no more lines while it is
// still read. Every Send names it, alone or among other failures in the
// "<server>: <reason>" form; a relay names it once, until Disconnect All and
// Connect All have made the slot anew.
void TestHubSession::skippedServerNamed()
{
    Hub net(boundedSlot(2, WaitBounds::DefaultConnectMs, FarBoundMs));
    if (!net.connect("+++"))
        return;
    const QString skipped = HubSession::skippedText(net.server(2));
    QCOMPARE(skipped, net.server(2) + QStringLiteral(": Not sent, because an earlier write to this server failed."));
    // A line too long for the buffers, so that the write to slot 2 waits
    // and is cancelled; slots 1 and 3 read theirs meanwhile.
    const QByteArray big(16 << 20, 'x');
    QTcpSocket *readers[2] = {net.peer(1), net.peer(3)};
    const auto failSlot2 = [&](QTcpSocket *second) {
        second->setReadBufferSize(1);
        net.cancelFor = net.server(2);
        QCOMPARE(net.send(big), QStringLiteral("Sending to %1 was cancelled.").arg(net.server(2)));
        net.cancelFor.clear();
        for (QTcpSocket *reader : readers)
            QVERIFY(isWholeLine(heardLive(reader, big.size() + 2), big));
        QVERIFY(net.connection(2).isConnected() && !net.connection(2).isSending());
    };
    failSlot2(net.peer(2));
    if (QTest::currentTestFailed())
        return;

    for (int send = 1; send <= 2; ++send)
        QCOMPARE(net.send("S$$$1"), skipped);
    QCOMPARE(heardLive(net.peer(3), 2 * 7), QByteArray("S$$$1\r\nS$$$1\r\n"));

    // Relays from slot 1 and from slot 3: one report in all.
    const QByteArrayList talks = {"A$$$1", "C$$$1", "A$$$2"};
    for (int pass = 0; pass < talks.size(); ++pass) {
        const int from = talks[pass][0] == 'A' ? 1 : 3;
        say(net.peer(from), talks[pass] + "\r\n");
        QVERIFY(net.lineArrived(from));
        QCOMPARE(net.pass(), pass == 0 ? skipped : QString());
    }
    QCOMPARE(net.lines, (QByteArrayList{"1:A$$$1", "3:C$$$1", "1:A$$$2"}));

    // Among other failures, each part names its server.
    resetConnection(net.peer(3));
    const QStringList parts = net.send("S$$$2").split(QStringLiteral("\r\n\r\n"));
    QCOMPARE(parts.size(), 2);
    QCOMPARE(parts[0], skipped);
    QVERIFY2(parts[1].startsWith(net.server(3) + QStringLiteral(": Socket Error # ")), qPrintable(parts[1]));

    // Made anew, the slot is reported again the next time a relay leaves
    // it out.
    QCOMPARE(net.request([&] { net.session.disconnectAll(); }), QString());
    QCOMPARE(net.request([&] { connectListed(net.session, net.addresses); }), QString());
    for (int slot : {1, 3}) {
        readers[slot / 2] = net.servers.server(slot)->accepted();
        QVERIFY(readers[slot / 2]);
    }
    QTcpSocket *second = net.servers.server(2)->accepted();
    QVERIFY(second);
    failSlot2(second);
    for (int pass = 0; pass < 2; ++pass) {
        say(readers[0], "A$$$" + QByteArray::number(3 + pass) + "\r\n");
        QVERIFY(net.lineArrived(1));
        QCOMPARE(net.pass(), pass == 0 ? skipped : QString());
    }
}

// Slot 1 on ::1, slot 2 on 127.0.0.1, slot 3 on ::1 listed in brackets: a
// line from either family reaches the others, and each slot is named with
// its port as the operator reads it.
void TestHubSession::relayBetweenIPv6AndIPv4()
{
    if (!hasIPv6Loopback())
        QSKIP("this machine has no IPv6 loopback address (::1)");
    const QHostAddress v6(QHostAddress::LocalHostIPv6);
    TestServer first(v6);
    TestServer second;
    TestServer third(v6);
    Hub net;
    QCOMPARE(net.request([&] {
        connectListed(net.session, {{"::1", first.portText().toLatin1()}, {"127.0.0.1", second.portText().toLatin1()}, {"[::1]", third.portText().toLatin1()}});
    }),
             QString());
    QCOMPARE(net.connectFailures.size(), 0);
    QCOMPARE(net.connection(1).serverName(), QStringLiteral("[::1]:%1").arg(first.port()));
    QCOMPARE(net.connection(2).serverName(), QStringLiteral("127.0.0.1:%1").arg(second.port()));
    QCOMPARE(net.connection(3).serverName(), QStringLiteral("[::1]:%1").arg(third.port()));
    QTcpSocket *peers[] = {first.accepted(), second.accepted(), third.accepted()};
    QVERIFY(peers[0] && peers[1] && peers[2]);

    say(peers[0], "from$$$v6\r\n");
    QVERIFY(net.lineArrived(1));
    QCOMPARE(net.pass(), QString());
    QCOMPARE(heardLive(peers[1], 11), QByteArray("from$$$v6\r\n"));
    QCOMPARE(heardLive(peers[2], 11), QByteArray("from$$$v6\r\n"));

    say(peers[1], "from$$$v4\r\n");
    QVERIFY(net.lineArrived(2));
    QCOMPARE(net.pass(), QString());
    QCOMPARE(heardLive(peers[0], 11), QByteArray("from$$$v4\r\n"));
    QCOMPARE(heardLive(peers[2], 11), QByteArray("from$$$v4\r\n"));
    QCOMPARE(net.lines, (QByteArrayList{"1:from$$$v6", "2:from$$$v4"}));
}

void TestHubSession::serverNamesWithPort_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("named");
    QTest::newRow("IPv4 address") << QStringLiteral("10.0.0.5") << QStringLiteral("10.0.0.5:7999");
    QTest::newRow("name") << QStringLiteral("localhost") << QStringLiteral("localhost:7999");
    QTest::newRow("IPv6 address") << QStringLiteral("::1") << QStringLiteral("[::1]:7999");
    QTest::newRow("IPv6 address with its scope") << QStringLiteral("fe80::1%eth0") << QStringLiteral("[fe80::1%eth0]:7999");
    QTest::newRow("IPv6 address already in brackets") << QStringLiteral("[::1]") << QStringLiteral("[::1]:7999");
}

void TestHubSession::serverNamesWithPort()
{
    QFETCH(QString, host);
    QFETCH(QString, named);
    QCOMPARE(hostWithPort(host, QStringLiteral("7999")), named);
}

// Slot 1's peer reads nothing and slot 1's write may wait longer than the
// hang detector; slot 2's peer reads: slot 2 has the whole line while slot
// 1's write still waits, and the Send ends once slot 1's does.
void TestHubSession::stuckSlotHoldsNoOtherBack()
{
    Hub net(boundedSlot(1, WaitBounds::DefaultConnectMs, FarBoundMs));
    if (!net.connect("++"))
        return;
    net.stall(1);

    // More than the system's buffers of slot 1 take.
    const QByteArray big(16 << 20, 'y');
    net.session.send(big);
    QVERIFY(waitUntil([&] { return net.peer(2)->bytesAvailable() >= big.size() + 2; }));
    // Slot 2's write has ended, its peer holding the whole line; slot 1's
    // is under way: it still takes writes and the Send has not ended.
    QVERIFY(net.session.slotStates().isSending(1));
    QVERIFY(net.session.slotStates().isSending(2));
    QVERIFY(!net.endedRequest(HubSession::Request::Send));
    QVERIFY(isWholeLine(net.peer(2)->readAll(), big));

    // Slot 1's wait is shown; cancelled, it ends the Send.
    QVERIFY(waitUntil([&] { return net.shownWait(net.server(1), WaitPurpose::Sending) != nullptr; }));
    QCOMPARE(net.request([&] { net.session.cancelWait(net.shownWait(net.server(1), WaitPurpose::Sending)->number); }),
             QStringLiteral("Sending to %1 was cancelled.").arg(net.server(1)));
    QCOMPARE(net.ended.last().request, HubSession::Request::Send);
    QVERIFY(!net.ended.last().succeeded);
    QVERIFY(net.everyShownWaitEnded());
}

void TestHubSession::connectsAtOwnPace_data()
{
    // Per slot: 'U' a server that never answers (its connect bounded by
    // BoundMs), '+' a live one, '-' one that refuses at once.
    QTest::addColumn<QByteArray>("kinds");
    QTest::addColumn<QList<int>>("failed"); // connectFailed, in order
    QTest::newRow("unanswered, live") << QByteArray("U+") << QList<int>{1};
    QTest::newRow("unanswered, refused, live") << QByteArray("U-+") << QList<int>{1, 2};
    QTest::newRow("live, unanswered, refused, unanswered")
        << QByteArray("+U-U") << QList<int>{2, 3, 4};
}

// Every slot connects on its own: a live server is connected while an
// unanswered one is still waited for, and the unanswered one fails when its
// own bound runs out. Failures are still told in slot order: a slot that
// failed at once waits for the slots before it to be told.
// A second Connect All while the first still waits for a server that never
// answers: each slot tries again once its first connect has ended, and each
// pass tells its failures and its end in turn, the first pass's first.
void TestHubSession::connectAllsInTurn()
{
    constexpr int BoundMs = 700;
    Hub net(boundedSlot(1, BoundMs, WaitBounds::DefaultWriteMs));
    UnansweredServer unanswered;
    TestServer live;
    const QList<KeyValue> addresses = {{"127.0.0.1", QByteArray::number(unanswered.port())},
                                       {"127.0.0.1", QByteArray::number(live.port())},
                                       {"127.0.0.1", QByteArray::number(refusingPort())}};
    connectListed(net.session, addresses);
    QVERIFY(waitUntil([&] { return net.connection(2).isConnected(); }));
    connectListed(net.session, addresses);
    QVERIFY(waitUntil([&] { return net.ended.size() == 2; }));
    const QString connectAllEnded = QStringLiteral("ended %1").arg(int(HubSession::Request::ConnectAll));
    QCOMPARE(net.events, (QStringList{QStringLiteral("connectFailed 1"), QStringLiteral("connectFailed 3"),
                                      connectAllEnded, QStringLiteral("connectFailed 1"),
                                      QStringLiteral("connectFailed 2"), QStringLiteral("connectFailed 3"),
                                      connectAllEnded}));
    // Slot 1 was tried twice, each time for its whole bound.
    QVERIFY2(lastedAtLeast(net.connectFailedAtMs[3] + TimerSlackMs, 2 * BoundMs),
             qPrintable(QString::number(net.connectFailedAtMs[3])));
    QCOMPARE(net.session.slotStates().connected, quint8(0b010));
}

void TestHubSession::connectsAtOwnPace()
{
    QFETCH(QByteArray, kinds);
    QFETCH(QList<int>, failed);
    constexpr int BoundMs = 700;

    SlotLimits limits;
    for (int slot = 1; slot <= kinds.size(); ++slot) {
        if (kinds[slot - 1] == 'U')
            limits.waits[slot - 1].connectMs = BoundMs;
    }
    Hub net(limits);
    std::vector<std::unique_ptr<UnansweredServer>> unanswered;
    std::vector<std::unique_ptr<TestServer>> live;
    QList<KeyValue> addresses;
    for (int slot = 1; slot <= kinds.size(); ++slot) {
        quint16 port = 0;
        switch (kinds[slot - 1]) {
        case 'U':
            unanswered.push_back(std::make_unique<UnansweredServer>());
            port = unanswered.back()->port();
            break;
        case '+':
            live.push_back(std::make_unique<TestServer>());
            port = live.back()->port();
            break;
        default:
            port = refusingPort();
        }
        addresses.append({"127.0.0.1", QByteArray::number(port)});
    }

    connectListed(net.session, addresses);
    const auto liveConnected = [&] {
        for (int slot = 1; slot <= kinds.size(); ++slot) {
            if (kinds[slot - 1] == '+' && !net.connection(slot).isConnected())
                return false;
        }
        return true;
    };
    QVERIFY(waitUntil(liveConnected));
    const int firstUnanswered = kinds.indexOf('U') + 1;
    QVERIFY(net.connection(firstUnanswered).isConnecting());
    QVERIFY(net.ended.isEmpty());
    // Nothing after the first unanswered slot is told before it is.
    QVERIFY(std::all_of(net.connectFailures.cbegin(), net.connectFailures.cend(),
                        [&](int slot) { return slot < firstUnanswered; }));

    QVERIFY(waitUntil([&] { return !net.ended.isEmpty(); }));
    QCOMPARE(net.connectFailures, failed);
    // Each failure is told before the request's end.
    QCOMPARE(net.events.last(), QStringLiteral("ended %1").arg(int(HubSession::Request::ConnectAll)));
    const qsizetype firstUnansweredTold = net.connectFailures.indexOf(firstUnanswered);
    QVERIFY2(lastedAtLeast(net.connectFailedAtMs[firstUnansweredTold] + TimerSlackMs, BoundMs),
             qPrintable(QString::number(net.connectFailedAtMs[firstUnansweredTold])));
    for (int slot = 1; slot <= kinds.size(); ++slot) {
        QCOMPARE(net.connection(slot).isConnected(), kinds[slot - 1] == '+');
        if (kinds[slot - 1] == 'U')
            QVERIFY2(net.connection(slot).failureText().startsWith(QStringLiteral("Socket Error # %1\r\n").arg(ETIMEDOUT)),
                     qPrintable(net.connection(slot).failureText()));
    }
    for (const auto &server : live)
        QVERIFY(server->accepted());
}

// Disconnect All gives a running connect up without a word: the request
// that started it ends at once, not when its bound runs out, and the wait
// shown for it ends.
void TestHubSession::disconnectAllGivesUpConnect()
{
    Hub net(boundedSlot(1, FarBoundMs, WaitBounds::DefaultWriteMs));
    UnansweredServer unanswered;
    TestServer live;
    const QList<KeyValue> addresses = {{"127.0.0.1", QByteArray::number(unanswered.port())},
                                       {"127.0.0.1", QByteArray::number(live.port())}};
    connectListed(net.session, addresses);
    QVERIFY(waitUntil([&] { return net.shownWait(serverOf(addresses[0]), WaitPurpose::Connecting) != nullptr; }));
    QVERIFY(net.connection(2).isConnected());
    QVERIFY(net.connection(1).isConnecting());

    net.session.disconnectAll();
    QVERIFY(waitUntil([&] { return net.ended.size() == 2; }));
    QCOMPARE(net.ended[0].request, HubSession::Request::ConnectAll);
    QCOMPARE(net.ended[1].request, HubSession::Request::DisconnectAll);
    QCOMPARE(net.ended[1].states.connected, 0);
    QVERIFY(!net.connection(1).isConnecting());
    QVERIFY(!net.connection(1).isConnected());
    QVERIFY(!net.connection(2).isConnected());
    QVERIFY(net.everyShownWaitEnded());
    // Nor does it tell anything later.
    QTest::qWait(100);
    QCOMPARE(net.connectFailures, QList<int>());
    QCOMPARE(net.failures, QStringList());
}

// Close gives every connect up at once and without a word.
void TestHubSession::closeGivesUpConnects()
{
    Hub net(boundedSlot(2, FarBoundMs, WaitBounds::DefaultWriteMs, boundedSlot(1, FarBoundMs, WaitBounds::DefaultWriteMs)));
    UnansweredServer first;
    UnansweredServer second;
    connectListed(net.session,
                  {{"127.0.0.1", QByteArray::number(first.port())}, {"127.0.0.1", QByteArray::number(second.port())}});
    QVERIFY(net.connection(1).isConnecting() && net.connection(2).isConnecting());

    net.session.close();
    QVERIFY(waitUntil([&] { return net.endedRequest(HubSession::Request::Close); }));
    QCOMPARE(net.ended.last().request, HubSession::Request::Close);
    QVERIFY(net.ended.last().succeeded);
    QCOMPARE(net.ended.last().lost, QString());
    QCOMPARE(net.ended.last().states.connected, 0);
    for (int slot : {1, 2})
        QVERIFY(!net.connection(slot).isConnecting());
    QTest::qWait(100);
    QCOMPARE(net.connectFailures, QList<int>());
    QCOMPARE(net.failures, QStringList());
}

void TestHubSession::closeWritesQueuedLine_data()
{
    QTest::addColumn<int>("receiveBuffer"); // the reader's, 0 for the system's
    QTest::addColumn<int>("pauseMs");       // after each read
    QTest::addColumn<int>("writeBoundMs");
    QTest::addColumn<qint64>("lineSize");
    QTest::addColumn<bool>("lost");

    // 64 KiB every 10 ms at most: the line takes seconds, far beyond the
    // bound, yet the writes progress far more often than the bound, so a
    // bound that progress restarted would let the line go on to its end.
    QTest::newRow("slow reader") << 65536 << 10 << 700 << 64 * MiB << true;
    QTest::newRow("good reader") << 0 << 0 << int(WaitBounds::DefaultWriteMs) << 4 * MiB << false;
}

// A line asked for before Close is still written, within one write bound
// counted from the Close that progress does not restart; a server that did
// not get it whole is named in what Close reports.
void TestHubSession::closeWritesQueuedLine()
{
    QFETCH(int, receiveBuffer);
    QFETCH(int, pauseMs);
    QFETCH(int, writeBoundMs);
    QFETCH(qint64, lineSize);
    QFETCH(bool, lost);

    ReadingServer reader(receiveBuffer, pauseMs);
    QVERIFY(reader.port() != 0);
    Hub net(boundedSlot(1, WaitBounds::DefaultConnectMs, writeBoundMs));
    const KeyValue address{"127.0.0.1", QByteArray::number(reader.port())};
    QCOMPARE(net.request([&] { connectListed(net.session, {address}); }), QString());
    QVERIFY(net.connection(1).isConnected());

    const QByteArray line(lineSize, 'z');
    net.session.send(line);
    QElapsedTimer clock;
    clock.start();
    net.session.close();
    QVERIFY(waitUntil([&] { return net.endedRequest(HubSession::Request::Close); }));
    const qint64 tookMs = clock.elapsed();
    const Hub::Ended closed = net.ended.last();
    QCOMPARE(closed.request, HubSession::Request::Close);
    QCOMPARE(net.failures, QStringList());
    QCOMPARE(closed.states.connected, 0);
    QCOMPARE(closed.succeeded, !lost);
    if (lost) {
        QVERIFY2(closed.lost.startsWith(serverOf(address) + QStringLiteral(": Socket Error # %1\r\n").arg(ETIMEDOUT)),
                 qPrintable(closed.lost));
        // The line was given its bound, not dropped at the Close; that the
        // bound ran out although the reader kept taking bytes shows that
        // progress did not restart it.
        QVERIFY2(lastedAtLeast(tookMs + TimerSlackMs, writeBoundMs), qPrintable(QString::number(tookMs)));
    } else {
        QCOMPARE(closed.lost, QString());
        bool ended = false;
        QVERIFY(isWholeLine(reader.heardUntilEnd(&ended), line));
        QVERIFY(ended);
    }
}

// A peer that sends lines as fast as it can, and nobody polls: the session
// reads until a line is there and then no more, so the peer's sends stall
// in the system's buffers rather than in our memory. Polls then take its
// lines one per pass, in order.
void TestHubSession::floodingPeerIsHeldBack()
{
    Flooder flooder;
    QVERIFY(flooder.port() != 0);
    TestServer live;
    Hub net;
    QCOMPARE(net.request([&] {
        connectListed(net.session, {{"127.0.0.1", QByteArray::number(flooder.port())}, {"127.0.0.1", QByteArray::number(live.port())}});
    }),
             QString());
    QTcpSocket *second = live.accepted();
    QVERIFY(second);

    // Once the session holds a line, the flooder's next send that finds no
    // room comes after the session's last read: from then on the buffers
    // stay full.
    QVERIFY(net.lineArrived(1));
    const qint64 blocksBefore = flooder.blocks();
    QVERIFY(waitUntil([&] { return flooder.blocks() > blocksBefore; }));
    const qint64 sentBefore = flooder.sent();
    const Memory memoryBefore = memoryNow();
    QTest::qWait(1500);
    const qint64 sentMeanwhile = flooder.sent() - sentBefore;
    QVERIFY2(sentMeanwhile < MiB, qPrintable(QStringLiteral("%1 bytes more").arg(sentMeanwhile)));
#ifndef TOLVANE_UNDER_ASAN
    // AddressSanitizer's allocator and shadow memory make the resident size
    // say little; the stalled sends above are the check there.
    const qint64 grown = memoryNow().resident - memoryBefore.resident;
    QVERIFY2(grown < 4 * MiB, qPrintable(QStringLiteral("resident size grew by %1 KiB").arg(grown / 1024)));
#else
    Q_UNUSED(memoryBefore);
#endif
    QVERIFY(net.lines.isEmpty());

    // Enough passes to run through several of the session's reads.
    constexpr int Passes = 300;
    QByteArray relayed;
    for (int pass = 1; pass <= Passes; ++pass) {
        QVERIFY(net.lineArrived(1));
        QCOMPARE(net.pass(), QString());
        QCOMPARE(net.lines.size(), pass);
        QVERIFY2(net.lines.last() == "1:" + Flooder::line(pass), qPrintable(net.lines.last().left(20)));
        relayed += Flooder::line(pass) + "\r\n";
    }
    QVERIFY(heardLive(second, relayed.size()) == relayed);
}

// Several Sends of one line wait behind a slot that does not read: the
// session holds that one line, not a copy per Send, and counts it once
// against the slot's bound, whether it is one array or a message's pieces.
void TestHubSession::queuedSendsShareTheLine_data()
{
    QTest::addColumn<bool>("pieces");
    QTest::newRow("a line whole") << false;
    QTest::newRow("a message's pieces") << true;
}

void TestHubSession::queuedSendsShareTheLine()
{
    QFETCH(bool, pieces);
    Hub net(boundedSlot(1, WaitBounds::DefaultConnectMs, FarBoundMs));
    if (!net.connect("+"))
        return;
    net.stall(1);

    QByteArray line(20 * MiB, 's');
    const Memory before = memoryNow();
    const LinePieces sent = pieces ? encodeLine({{"Key", line}, {"Next", "v"}}) : LinePieces(line);
    for (int send = 0; send < 10; ++send)
        net.session.send(sent);
    // The session writes as the peer's buffers allow, then waits.
    QTest::qWait(200);
    // Slot 1's write is under way: it still takes writes and the Sends have
    // not ended.
    QVERIFY(net.session.slotStates().isSending(1) && !net.endedRequest(HubSession::Request::Send));
    QVERIFY(!line.isDetached());
#ifndef TOLVANE_UNDER_ASAN
    // One copy of the line would show as its size, ten as ten times that.
    const Memory after = memoryNow();
    QVERIFY2(after.inUse - before.inUse < line.size() / 2,
             qPrintable(QStringLiteral("in use grew by %1 KiB").arg((after.inUse - before.inUse) / 1024)));
    QVERIFY2(after.resident - before.resident < line.size() / 2,
             qPrintable(QStringLiteral("resident size grew by %1 KiB").arg((after.resident - before.resident) / 1024)));
#else
    // AddressSanitizer's allocator is not the one mallinfo2() describes.
    Q_UNUSED(before);
#endif
    QVERIFY(net.ended.size() == 1); // Connect All only: every Send still waits
}

// A long line is read as it arrives, without a poll asking for it; one pass
// then takes it whole and relays it.
void TestHubSession::longLineReadAtNetworkPace()
{
    Hub net;
    if (!net.connect("++"))
        return;

    QByteArray big(50 * MiB, 'r');
    for (qsizetype i = 0; i < big.size(); i += 4096)
        big[i] = char('a' + (i / 4096) % 26);
    net.peer(1)->write(big + "\r\n");
    QVERIFY(net.lineArrived(1));
    QVERIFY(net.lines.isEmpty());

    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines.size(), 1);
    QVERIFY(net.lines[0] == "1:" + big);
    net.lines.clear();
    QVERIFY(isWholeLine(heardLive(net.peer(2), big.size() + 2), big));
}

// A server that reads more slowly than lines come for it is given up once
// the lines waiting for it would pass the bound: told once, read still, no
// longer written to. The other server gets every line, the memory stays
// within the bound and the lines in flight, and what the slow one held
// goes back to the system.
void TestHubSession::slowReaderIsGivenUp()
{
    constexpr qsizetype LineBytes = 16 * MiB;
    SlotLimits limits;
    limits.waitingBytes = 40 * MiB;
    Hub net(boundedSlot(1, WaitBounds::DefaultConnectMs, FarBoundMs, limits));
    if (!net.connect("++"))
        return;
    QTcpSocket *slow = net.peer(1);
    slow->setReadBufferSize(16 * 1024);
    QTimer trickle;
    trickle.callOnTimeout([slow] { slow->read(16 * 1024); });
    trickle.start(20);

    ::malloc_trim(0);
    const Memory before = memoryNow();
    // The first line is being written to slot 1, two wait behind it, and the
    // fourth would pass the bound.
    Memory afterLast;
    for (int i = 0; i < 4; ++i) {
        {
            const QByteArray line(LineBytes, char('a' + i));
            net.session.send(line);
            const Memory now = memoryNow();
            QVERIFY2(now.inUse - before.inUse <= limits.waitingBytes + 2 * LineBytes + 4 * MiB,
                     qPrintable(QStringLiteral("in use grew by %1 MiB").arg((now.inUse - before.inUse) / MiB)));
            afterLast = now;
        }
        const QByteArray heard = heardLive(net.peer(2), LineBytes + 2);
        QVERIFY2(isWholeLine(heard, QByteArray(LineBytes, char('a' + i))), qPrintable(QString::number(heard.size())));
        if (i < 3)
            QVERIFY(net.failures.isEmpty());
    }
    QVERIFY(waitUntil([&] { return !net.failures.isEmpty(); }));
    QCOMPARE(net.failures, QStringList{net.server(1) + QStringLiteral(": ") + HubSession::tooSlowText()});
    QVERIFY(!net.connection(1).isSending());
    QVERIFY(net.connection(1).isConnected());
#ifndef TOLVANE_UNDER_ASAN
    // Only the last line, on its way to slot 2, was still held.
    QVERIFY2(afterLast.resident - before.resident < LineBytes + 8 * MiB,
             qPrintable(QStringLiteral("resident size grew by %1 MiB").arg((afterLast.resident - before.resident) / MiB)));
#else
    Q_UNUSED(afterLast);
#endif

    // Later Sends say they left it out; what it says is still heard.
    QCOMPARE(net.send("2$$$after"), HubSession::skippedText(net.server(1)));
    QCOMPARE(heardLive(net.peer(2), 11), QByteArray("2$$$after\r\n"));
    slow->write("1$$$still heard\r\n");
    QVERIFY(net.lineArrived(1));
    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines, QByteArrayList{"1:1$$$still heard"});
    QCOMPARE(net.failures.size(), 2);
}

// A peer that never ends its line: once the line passes the budget, its
// slot is closed with one report naming the server and the bytes that had
// arrived; the other slots go on, and the memory comes back.
void TestHubSession::endlessLineEndsOnlyItsSlot()
{
    SlotLimits limits;
    limits.budget = 8 * MiB;
    Hub net(limits);
    if (!net.connect("+++"))
        return;
    ::malloc_trim(0);
    const Memory before = memoryNow();
    {
        EndlessLine endless(int(net.peer(1)->socketDescriptor()));
        QVERIFY(waitUntil([&] { return !net.failures.isEmpty(); }));
        QVERIFY(!net.connection(1).isConnected());
    }
    QCOMPARE(net.failures.size(), 1);
    const QString &report = net.failures.first();
    QVERIFY2(report.startsWith(net.server(1) + QStringLiteral(": Line too long: ")), qPrintable(report));
    const qint64 arrived = bytesArrivedIn(report);
    QVERIFY2(arrived > 0 && arrived <= limits.budget, qPrintable(report));
#ifndef TOLVANE_UNDER_ASAN
    const Memory after = memoryNow();
    QVERIFY2(after.resident - before.resident < 4 * MiB,
             qPrintable(QStringLiteral("resident size grew by %1 KiB").arg((after.resident - before.resident) / 1024)));
#else
    Q_UNUSED(before);
#endif

    net.peer(2)->write("2$$$go on\r\n");
    QVERIFY(net.lineArrived(2));
    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines, QByteArrayList{"2:2$$$go on"});
    QCOMPARE(heardLive(net.peer(3), 11), QByteArray("2$$$go on\r\n"));
    QCOMPARE(net.failures.size(), 1);
}

void TestHubSession::endlessLineUnderAddressLimit_data()
{
    QTest::addColumn<qsizetype>("budget");
    QTest::newRow("the machine's budget") << qsizetype(0);
    // A budget beyond the limit: the allocation itself fails.
    QTest::newRow("memory runs out") << (qsizetype(1) << 40);
}

// With the address space limited, as a container or a small machine does,
// a peer that never ends its line ends only its slot. The limit is set in a
// child: this program run again for this case alone.
void TestHubSession::endlessLineUnderAddressLimit()
{
#ifdef TOLVANE_UNDER_ASAN
    QSKIP("AddressSanitizer reserves address space of its own");
#endif
    QFETCH(qsizetype, budget);
    if (ranInAddressLimitedChild("endlessLineUnderAddressLimit"))
        return;

    SlotLimits limits;
    limits.budget = budget;
    Hub net(limits);
    if (!net.connect("+++"))
        return;
    QVERIFY(limitAddressSpace(1024 * MiB));
    {
        EndlessLine endless(int(net.peer(1)->socketDescriptor()));
        QVERIFY(waitUntil([&] { return !net.failures.isEmpty(); }, 4 * HangMs));
        QVERIFY(!net.connection(1).isConnected());
    }
    QCOMPARE(net.failures.size(), 1);
    const QString &report = net.failures.first();
    const QString expected = budget == 0 ? QStringLiteral(": Line too long: ") : QStringLiteral(": Out of memory: ");
    QVERIFY2(report.startsWith(net.server(1) + expected), qPrintable(report));
    QVERIFY2(bytesArrivedIn(report) > 256 * MiB, qPrintable(report));

    net.peer(2)->write("2$$$go on\r\n");
    QVERIFY(net.lineArrived(2));
    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines, QByteArrayList{"2:2$$$go on"});
    QCOMPARE(heardLive(net.peer(3), 11), QByteArray("2$$$go on\r\n"));
}

void TestHubSession::hungriestSlotIsEnded_data()
{
    QTest::addColumn<bool>("whole");
    QTest::newRow("a line without its end") << false;
    QTest::newRow("a whole line waiting for the tick") << true;
}

// Past the budget the slot holding the most is closed, though another
// slot's line is what passed it: that line arrives whole, is shown and
// relayed, and what the closed slot held goes back. A line that has arrived
// whole is not told as one without its end.
void TestHubSession::hungriestSlotIsEnded()
{
    QFETCH(bool, whole);
    constexpr qsizetype Hungry = 48 * MiB;
    constexpr qsizetype Good = 24 * MiB;
    SlotLimits limits;
    limits.budget = 64 * MiB;
    Hub net(limits);
    if (!net.connect("+++"))
        return;
    ::malloc_trim(0);
    const Memory before = memoryNow();

    net.peer(1)->write(QByteArray(Hungry, 'h') + (whole ? "\r\n" : ""));
    QVERIFY(waitUntil([&] { return net.peer(1)->bytesToWrite() == 0; }));
    if (whole)
        QVERIFY(net.lineArrived(1));
    // What the system still holds on the way is read meanwhile.
    QTest::qWait(100);
    QVERIFY(net.failures.isEmpty());
    {
        QByteArray good(Good, 'g');
        good[0] = 'k';
        net.peer(2)->write(good + "\r\n");
        QVERIFY(net.lineArrived(2));
        QCOMPARE(net.failures.size(), 1);
        const QString &report = net.failures.first();
        const QString expected = whole ? QStringLiteral(": Too much held: ") : QStringLiteral(": Line too long: ");
        QVERIFY2(report.startsWith(net.server(1) + expected), qPrintable(report));
        QVERIFY2(!whole || !report.contains(QStringLiteral("without its end")), qPrintable(report));
        const qint64 held = bytesHeldIn(report);
        QVERIFY2(held >= Hungry / 2 && held <= limits.budget, qPrintable(report));
        QVERIFY(!net.connection(1).isConnected());

        QCOMPARE(net.pass(), QString());
        QCOMPARE(net.lines.size(), 1);
        QVERIFY(net.lines[0] == "2:" + good);
        QVERIFY(isWholeLine(heardLive(net.peer(3), Good + 2), good));
        net.lines.clear();
    }
    // The line shown counts until another replaces it.
    net.peer(2)->write("2$$$next\r\n");
    QVERIFY(net.lineArrived(2));
    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines, QByteArrayList{"2:2$$$next"});
    QCOMPARE(net.failures.size(), 1);
#ifndef TOLVANE_UNDER_ASAN
    ::malloc_trim(0);
    const Memory after = memoryNow();
    QVERIFY2(after.resident - before.resident < 8 * MiB,
             qPrintable(QStringLiteral("resident size grew by %1 MiB").arg((after.resident - before.resident) / MiB)));
#else
    Q_UNUSED(before);
#endif
}

void TestHubSession::endlessPeersShareOneBudget_data()
{
    QTest::addColumn<int>("endless");
    QTest::addColumn<bool>("addressLimited");
    QTest::newRow("two endless peers") << 2 << false;
    QTest::newRow("three endless peers") << 3 << false;
    QTest::newRow("two endless peers, address space limited") << 2 << true;
    QTest::newRow("three endless peers, address space limited") << 3 << true;
}

// Peers that never end a line share one budget with a good server: each
// endless slot is ended in turn, as the one holding the most, and the good
// server's line, which waited meanwhile, is shown and relayed. With the
// address space limited the budget is what is left of it; that row runs in
// a child, this program run again for it alone.
void TestHubSession::endlessPeersShareOneBudget()
{
    QFETCH(int, endless);
    QFETCH(bool, addressLimited);
    if (addressLimited) {
#ifdef TOLVANE_UNDER_ASAN
        QSKIP("AddressSanitizer reserves address space of its own");
#endif
        if (ranInAddressLimitedChild("endlessPeersShareOneBudget"))
            return;
    }
    const qsizetype goodBytes = addressLimited ? 16 * MiB : 4 * MiB;
    SlotLimits limits;
    limits.budget = addressLimited ? 0 : 48 * MiB;
    Hub net(limits);
    const int goodSlot = endless + 1;
    const int reader = endless + 2;
    if (!net.connect(QByteArray(reader, '+')))
        return;
    if (addressLimited)
        QVERIFY(limitAddressSpace(768 * MiB));
    ::malloc_trim(0);
    const Memory before = memoryNow();
    {
        QByteArray good(goodBytes, 'g');
        good[0] = 'k';
        net.peer(goodSlot)->write(good + "\r\n");
        QVERIFY(net.lineArrived(goodSlot));
        const qint64 residentBefore = memoryNow().resident;
        const bool peakReset = resetResidentPeak();
        {
            std::vector<std::unique_ptr<EndlessLine>> peers;
            for (int slot = 1; slot <= endless; ++slot)
                peers.push_back(std::make_unique<EndlessLine>(int(net.peer(slot)->socketDescriptor())));
            QVERIFY(waitUntil([&] { return net.failures.size() >= endless; }, 4 * HangMs));
        }
        QCOMPARE(net.failures.size(), endless);
#ifndef TOLVANE_UNDER_ASAN
        // The endless lines together took the budget at most, beside what
        // the allocator kept of their first MiBs and the huge pages their
        // last bytes began.
        if (peakReset && !addressLimited) {
            const qint64 growth = residentPeak() - residentBefore;
            QVERIFY2(growth < limits.budget + 32 * MiB,
                     qPrintable(QStringLiteral("resident size peaked %1 MiB above").arg(growth / MiB)));
        }
#else
        Q_UNUSED(residentBefore);
        Q_UNUSED(peakReset);
#endif
        QStringList ended;
        for (const QString &report : std::as_const(net.failures)) {
            const QString server = report.section(QStringLiteral(": "), 0, 0);
            ended << server;
            const QString text = report.mid(server.size() + 2);
            // Memory may run out before the budget is reached, for the slot
            // that asked for it.
            QVERIFY2(text.startsWith(QStringLiteral("Line too long: "))
                         || (addressLimited && text.startsWith(QStringLiteral("Out of memory: "))),
                     qPrintable(report));
            const qint64 held = bytesHeldIn(report);
            QVERIFY2(held > goodBytes && (addressLimited || held <= limits.budget), qPrintable(report));
        }
        ended.sort();
        QStringList endlessServers;
        for (int slot = 1; slot <= endless; ++slot)
            endlessServers << net.server(slot);
        endlessServers.sort();
        QCOMPARE(ended, endlessServers);

        QCOMPARE(net.pass(), QString());
        QCOMPARE(net.lines.size(), 1);
        QVERIFY(net.lines[0] == QByteArray::number(goodSlot) + ':' + good);
        QVERIFY(isWholeLine(heardLive(net.peer(reader), good.size() + 2), good));
        net.lines.clear();
    }
    net.peer(goodSlot)->write("next\r\n");
    QVERIFY(net.lineArrived(goodSlot));
    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines, QByteArrayList{QByteArray::number(goodSlot) + ":next"});
    QCOMPARE(net.failures.size(), endless);
#ifndef TOLVANE_UNDER_ASAN
    ::malloc_trim(0);
    const Memory after = memoryNow();
    QVERIFY2(after.resident - before.resident < 8 * MiB,
             qPrintable(QStringLiteral("resident size grew by %1 MiB").arg((after.resident - before.resident) / MiB)));
#else
    Q_UNUSED(before);
#endif
}

// The line last shown counts until another replaces it: what is left of the
// budget beside it is all a peer's endless line may take.
void TestHubSession::shownLineCounts()
{
    constexpr qsizetype Shown = 24 * MiB;
    SlotLimits limits;
    limits.budget = 32 * MiB;
    Hub net(limits);
    if (!net.connect("+++"))
        return;
    net.peer(1)->write(QByteArray(Shown, 's') + "\r\n");
    QVERIFY(net.lineArrived(1));
    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines.size(), 1);
    net.lines.clear();
    QVERIFY(isWholeLine(heardLive(net.peer(2), Shown + 2), QByteArray(Shown, 's')));
    QVERIFY(isWholeLine(heardLive(net.peer(3), Shown + 2), QByteArray(Shown, 's')));
    {
        EndlessLine endless(int(net.peer(2)->socketDescriptor()));
        QVERIFY(waitUntil([&] { return !net.failures.isEmpty(); }));
    }
    QCOMPARE(net.failures.size(), 1);
    const QString &report = net.failures.first();
    QVERIFY2(report.startsWith(net.server(2) + QStringLiteral(": Line too long: ")), qPrintable(report));
    const qint64 held = bytesHeldIn(report);
    QVERIFY2(held > 0 && held <= limits.budget - Shown, qPrintable(report));

    // A line that replaces it frees its share.
    net.peer(1)->write("1$$$short\r\n");
    QVERIFY(net.lineArrived(1));
    QCOMPARE(net.pass(), QString());
    QCOMPARE(net.lines, QByteArrayList{"1:1$$$short"});
    QCOMPARE(heardLive(net.peer(3), 11), QByteArray("1$$$short\r\n"));
}

QTEST_GUILESS_MAIN(TestHubSession)
#include "tst_hubsession.moc"
