// The hub without a window, against servers on 127.0.0.1 (and ::1) that the test runs
// itself. The hub's calls block, but the system completes each handshake
// from the listen backlog, so a server accepts once connectAll() returned;
// and the hub hands every write to the system before its call returns, so on
// loopback the bytes are there to be read by then.

#include "failureof.h"
#include "hostwithport.h"
#include "netsupport.h"
#include "serverhub.h"

#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

using namespace Tolvane;
using namespace TestSupport;

namespace {

// The hub connected through slots 1.. to servers the test runs, and the
// lines it reported, as "slot:line".
struct ConnectedHub
{
    QByteArrayList lines;
    ServerHub hub;
    SlotServers servers;
    QList<ServerAddress> addresses;

    // One server per character of `pattern`, as SlotServers takes it. False
    // when the test failed.
    [[nodiscard]] bool connect(const QByteArray &pattern)
    {
        connectSlots(pattern);
        return !QTest::currentTestFailed();
    }
    QTcpSocket *peer(int slot) const { return servers.peer(slot); }

private:
    void connectSlots(const QByteArray &pattern)
    {
        servers = SlotServers(pattern);
        for (quint16 port : servers.ports())
            addresses.append({"127.0.0.1", QByteArray::number(port)});
        QSignalSpy failed(&hub, &ServerHub::connectFailed);
        hub.connectAll(addresses);
        QCOMPARE(failed.size(), servers.refused());
        servers.acceptAll();
        QObject::connect(&hub, &ServerHub::lineReceived, &hub, [this](int slot, const QByteArray &line) {
            lines << QByteArray::number(slot) + ':' + line;
        });
    }
};

// A policy that runs something else (a peer reading) in the middle of each
// wait, which then either cancels or waits as the plain policy does.
class InterruptingPolicy : public WaitPolicy
{
public:
    std::function<void()> meanwhile;
    QString cancelFor; // the server whose waits are cancelled
    QStringList purposes; // "Connecting to <server>" / "Sending to <server> (<total>)"

    std::unique_ptr<Wait> begin(const Purpose &purpose) override
    {
        purposes << (purpose.kind == Purpose::Sending
                         ? QStringLiteral("Sending to %1 (%2)").arg(purpose.server).arg(purpose.total)
                         : QStringLiteral("Connecting to %1").arg(purpose.server));
        return std::make_unique<InterruptedWait>(*this, purpose.server == cancelFor,
                                                 WaitPolicy::plain().begin(purpose));
    }

private:
    class InterruptedWait : public Wait
    {
    public:
        InterruptedWait(InterruptingPolicy &policy, bool cancel, std::unique_ptr<Wait> plain)
            : m_policy(policy), m_cancel(cancel), m_plain(std::move(plain))
        {
        }
        Outcome until(int fd, short events, QDeadlineTimer deadline) override
        {
            if (m_policy.meanwhile)
                m_policy.meanwhile();
            return m_cancel ? Outcome::Cancelled : m_plain->until(fd, events, deadline);
        }

    private:
        InterruptingPolicy &m_policy;
        const bool m_cancel;
        std::unique_ptr<Wait> m_plain;
    };
};

// ConnectedHub waiting through an InterruptingPolicy.
struct InterruptedHub : ConnectedHub
{
    InterruptingPolicy policy;

    [[nodiscard]] bool connect(const QByteArray &pattern)
    {
        hub.setWaitPolicy(&policy);
        return ConnectedHub::connect(pattern);
    }
};

// A failure raised for the writes to `servers`: alone, the socket error; for
// several, one part for each, naming its server.
void verifyWriteFailures(const QString &raised, const QStringList &servers)
{
    if (servers.size() == 1) {
        QVERIFY2(raised.startsWith(QStringLiteral("Socket Error # ")), qPrintable(raised));
        return;
    }
    const QStringList parts = raised.split(QStringLiteral("\r\n\r\n"));
    QCOMPARE(parts.size(), servers.size());
    for (qsizetype i = 0; i < parts.size(); ++i)
        QVERIFY2(parts[i].startsWith(servers[i] + QStringLiteral(": Socket Error # ")), qPrintable(raised));
}

// What has reached a server by now.
QByteArray drained(QTcpSocket *peer)
{
    QByteArray data = peer->readAll();
    for (int i = 0; i < 1000 && peer->waitForReadyRead(5); ++i)
        data += peer->readAll();
    return data;
}

// Lines "<prefix>$$$1" CR LF ... "<prefix>$$$<count>" CR LF.
QByteArray numberedLines(const QByteArray &prefix, int count)
{
    QByteArray lines;
    for (int i = 1; i <= count; ++i)
        lines += prefix + "$$$" + QByteArray::number(i) + "\r\n";
    return lines;
}

} // namespace

class TestServerHub : public QObject
{
    Q_OBJECT

private slots:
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
    void skippedServerNamed();
    void relayBetweenIPv6AndIPv4();
    void serverNamesWithPort_data();
    void serverNamesWithPort();
};

void TestServerHub::connectAll_data()
{
    // In a port text, %L stands for a live server's port, %W for that port
    // plus 65536 (a wrap to 16 bits would reach the live server) and %R for
    // a port that refuses.
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArrayList>("ports");
    QTest::addColumn<QByteArray>("connected"); // per slot: '+' connected, '-' not
    QTest::addColumn<QList<int>>("failed");    // connectFailed, in order
    QTest::addColumn<QString>("error");        // raised by the pass, "" for none

    const QByteArray local = "127.0.0.1";
    const auto notANumber = [](const char *text) {
        return QStringLiteral("'%1' is not a valid integer value").arg(QLatin1StringView(text));
    };
    QTest::newRow("refused middle server")
        << local << QByteArrayList{"%L", "%R", "%L"} << QByteArray("+-+") << QList<int>{2} << QString();
    QTest::newRow("host by name")
        << QByteArray("localhost") << QByteArrayList{"%L", "%R", "%L"} << QByteArray("+-+") << QList<int>{2}
        << QString();
    QTest::newRow("host trimmed")
        << QByteArray(" \t127.0.0.1\x01 ") << QByteArrayList{"%L"} << QByteArray("+") << QList<int>{} << QString();
    QTest::newRow("plus sign and leading zeros")
        << local << QByteArrayList{"+%L", "00%L"} << QByteArray("++") << QList<int>{} << QString();
    QTest::newRow("negative port fails the connect")
        << local << QByteArrayList{"-5", "%L"} << QByteArray("-+") << QList<int>{1} << QString();
    QTest::newRow("port above 65535 fails the connect")
        << local << QByteArrayList{"%W", "%L"} << QByteArray("-+") << QList<int>{1} << QString();
    QTest::newRow("letters stop the pass")
        << local << QByteArrayList{"%L", "x5", "%L"} << QByteArray("+--") << QList<int>{} << notANumber("x5");
    QTest::newRow("trailing junk stops the pass")
        << local << QByteArrayList{"%L", "80x", "%L"} << QByteArray("+--") << QList<int>{} << notANumber("80x");
    QTest::newRow("sign twice stops the pass")
        << local << QByteArrayList{"%L", "+-5", "%L"} << QByteArray("+--") << QList<int>{} << notANumber("+-5");
    QTest::newRow("beyond 32 bits stops the pass")
        << local << QByteArrayList{"%R", "4294967301"} << QByteArray("--") << QList<int>{1}
        << notANumber("4294967301");
    QTest::newRow("empty port stops the pass")
        << local << QByteArrayList{""} << QByteArray("-") << QList<int>{} << notANumber("");
}

void TestServerHub::connectAll()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArrayList, ports);
    QFETCH(QByteArray, connected);
    QFETCH(QList<int>, failed);
    QFETCH(QString, error);

    ServerHub hub;
    std::vector<std::unique_ptr<TestServer>> servers;
    QList<ServerAddress> list;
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

    QList<int> failedSlots;
    bool laterSlotConnected = false;
    connect(&hub, &ServerHub::connectFailed, this, [&](int slot) {
        failedSlots << slot;
        // Reported while the pass waits, before the next server is tried.
        for (int later = slot + 1; later <= ServerHub::SlotCount; ++later)
            laterSlotConnected |= hub.isConnected(later);
    });
    QCOMPARE(failureOf([&] { hub.connectAll(list); }), error);
    QCOMPARE(failedSlots, failed);
    QVERIFY(!laterSlotConnected);
    for (int slot = 1; slot <= ServerHub::SlotCount; ++slot) {
        const bool expected = slot <= connected.size() && connected[slot - 1] == '+';
        QCOMPARE(hub.isConnected(slot), expected);
        if (slot <= int(servers.size()) && servers[slot - 1])
            QCOMPARE(servers[slot - 1]->accepted(expected ? HangMs : 0) != nullptr, expected);
    }
}

void TestServerHub::connectAgainAndDisconnectAll()
{
    ConnectedHub net;
    if (!net.connect("+++"))
        return;

    // A slot that is connected already refuses to connect again: each one
    // is reported, and its connection stays up, still named for the server
    // it talks to, whatever the list says now.
    const QString firstName = net.hub.client(1).serverName();
    QSignalSpy failed(&net.hub, &ServerHub::connectFailed);
    net.hub.connectAll({net.addresses[2], {"10.9.8.7", "7"}});
    QCOMPARE(failed.size(), 2);
    QCOMPARE(failed[0][0].toInt(), 1);
    QCOMPARE(failed[1][0].toInt(), 2);
    for (int slot = 1; slot <= 3; ++slot)
        QVERIFY(net.hub.isConnected(slot));
    QCOMPARE(net.hub.client(1).serverName(), firstName);
    QCOMPARE(net.hub.client(2).serverName(), QString::fromLatin1(net.addresses[1].host + ':' + net.addresses[1].port));

    net.hub.disconnectAll();
    for (int slot = 1; slot <= ServerHub::SlotCount; ++slot)
        QVERIFY(!net.hub.isConnected(slot));
    for (QTcpSocket *peer : net.servers.peers())
        QVERIFY(peer->state() == QAbstractSocket::UnconnectedState || peer->waitForDisconnected(HangMs));

    // Closed slots connect again.
    net.hub.connectAll(net.addresses);
    QCOMPARE(failed.size(), 2);
    for (int slot = 1; slot <= 3; ++slot) {
        QVERIFY(net.hub.isConnected(slot));
        QVERIFY(net.servers.server(slot)->accepted());
    }
}

void TestServerHub::writeToConnected_data()
{
    QTest::addColumn<QByteArray>("pattern"); // as ConnectedHub::connect() takes it
    QTest::addColumn<int>("exceptSlot");

    QTest::newRow("slots 1 and 3 connected") << QByteArray("+-+") << 0;
    QTest::newRow("all but one") << QByteArray("+++") << 2;
    QTest::newRow("reset target") << QByteArray("+R+") << 0;
    QTest::newRow("first and third of four reset") << QByteArray("R+R+") << 0;
    QTest::newRow("reset slot left out") << QByteArray("+R+") << 2;
}

void TestServerHub::writeToConnected()
{
    QFETCH(QByteArray, pattern);
    QFETCH(int, exceptSlot);

    ConnectedHub net;
    if (!net.connect(pattern))
        return;

    const QByteArray line = "MsgID$$$1000$$$Description$$$Test Msg";
    const QString raised = failureOf([&] { net.hub.writeToConnected(line, exceptSlot); });

    QStringList failedServers;
    for (int slot = 1; slot <= pattern.size(); ++slot) {
        const char kind = pattern[slot - 1];
        const bool written = kind != '-' && slot != exceptSlot;
        if (kind == 'R' && written)
            failedServers << QString::fromLatin1(net.addresses[slot - 1].host + ':' + net.addresses[slot - 1].port);
        // The slot whose write failed takes no more writes, but stays
        // connected to be read; every other keeps its state.
        QCOMPARE(net.hub.client(slot).isSending(), kind == '+' || (kind == 'R' && !written));
        QCOMPARE(net.hub.isConnected(slot), kind != '-');
        if (kind == '+') {
            const QByteArray expected = written ? line + "\r\n" : QByteArray();
            QCOMPARE(heard(net.peer(slot), expected.size()), expected);
        }
    }
    QCOMPARE(!raised.isNull(), !failedServers.isEmpty());
    if (!failedServers.isEmpty())
        verifyWriteFailures(raised, failedServers);

    // Reading meets the resets and closes those slots without a word.
    QCOMPARE(failureOf([&] { net.hub.pollOnce(); }), QString());
    for (int slot = 1; slot <= pattern.size(); ++slot)
        QCOMPARE(net.hub.isConnected(slot), pattern[slot - 1] == '+');
}

void TestServerHub::pollRelays_data()
{
    QTest::addColumn<QByteArray>("pattern"); // as ConnectedHub::connect() takes it
    QTest::addColumn<int>("from");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("reported"); // "" for no line

    const QByteArray hi = "MsgID$$$7$$$Description$$$Hi";
    QTest::newRow("slot 1 to the others") << QByteArray("+++") << 1 << hi + "\r\n" << hi;
    QTest::newRow("slot 2 while slot 1 is silent") << QByteArray("+++") << 2 << hi + "\r\n" << hi;
    QTest::newRow("slot 3 while slot 1 is not connected") << QByteArray("-++") << 3 << hi + "\n" << hi;
    QTest::newRow("bytes unchanged, one CR kept") << QByteArray("++") << 2 << QByteArray("K\xe9$$$\xff\x80\r\r\n")
                                                 << QByteArray("K\xe9$$$\xff\x80\r");
    QTest::newRow("a line with no fields") << QByteArray("++") << 1 << QByteArray("$$$x\n") << QByteArray("$$$x");
    QTest::newRow("an empty line is no line") << QByteArray("+++") << 1 << QByteArray("\r\n") << QByteArray();
    QTest::newRow("a partial line waits") << QByteArray("++") << 1 << QByteArray("A$$$1") << QByteArray();
}

void TestServerHub::pollRelays()
{
    QFETCH(QByteArray, pattern);
    QFETCH(int, from);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, reported);

    ConnectedHub net;
    if (!net.connect(pattern))
        return;

    say(net.peer(from), sent);
    QCOMPARE(failureOf([&] { net.hub.pollOnce(); }), QString());
    const QByteArrayList lines = {QByteArray::number(from) + ':' + reported};
    QCOMPARE(net.lines, reported.isEmpty() ? QByteArrayList() : lines);
    const QByteArray relayed = reported.isEmpty() ? QByteArray() : reported + "\r\n";
    for (int slot = 1; slot <= pattern.size(); ++slot) {
        QCOMPARE(net.hub.isConnected(slot), pattern[slot - 1] == '+');
        if (pattern[slot - 1] == '+') {
            const QByteArray expected = slot == from ? QByteArray() : relayed;
            QCOMPARE(heard(net.peer(slot), expected.size()), expected);
        }
    }
}

void TestServerHub::oneLinePerSlotPerPass()
{
    ConnectedHub net;
    if (!net.connect("++"))
        return;

    say(net.peer(1), "A$$$1\r\nA$$$2\r\n");
    say(net.peer(2), "B$$$1\n");
    net.hub.pollOnce();
    QCOMPARE(net.lines, (QByteArrayList{"1:A$$$1", "2:B$$$1"}));
    QCOMPARE(heard(net.peer(1), 7), QByteArray("B$$$1\r\n"));
    QCOMPARE(heard(net.peer(2), 7), QByteArray("A$$$1\r\n"));

    net.lines.clear();
    net.hub.pollOnce();
    QCOMPARE(net.lines, QByteArrayList{"1:A$$$2"});
    QCOMPARE(heard(net.peer(1), 0), QByteArray());
    QCOMPARE(heard(net.peer(2), 7), QByteArray("A$$$2\r\n"));

    net.lines.clear();
    net.hub.pollOnce();
    QCOMPARE(net.lines, QByteArrayList());
}

void TestServerHub::failedReadClosesOnlyThatSlot_data()
{
    QTest::addColumn<QByteArray>("pattern"); // as ConnectedHub::connect() takes it
    QTest::newRow("closed") << QByteArray("C++");
    QTest::newRow("reset") << QByteArray("R++");
}

void TestServerHub::failedReadClosesOnlyThatSlot()
{
    QFETCH(QByteArray, pattern);

    ConnectedHub net;
    if (!net.connect(pattern))
        return;

    say(net.peer(2), "B$$$2\r\n");

    // Slot 1's read fails and closes it without a word; slot 2 is still
    // heard in the same pass, and its line is not relayed to the dead slot.
    QCOMPARE(failureOf([&] { net.hub.pollOnce(); }), QString());
    QVERIFY(!net.hub.isConnected(1));
    QVERIFY(net.hub.isConnected(2));
    QVERIFY(net.hub.isConnected(3));
    QCOMPARE(net.lines, QByteArrayList{"2:B$$$2"});
    QCOMPARE(heard(net.peer(3), 7), QByteArray("B$$$2\r\n"));

    say(net.peer(3), "C$$$3\r\n");
    QCOMPARE(failureOf([&] { net.hub.pollOnce(); }), QString());
    QCOMPARE(net.lines, (QByteArrayList{"2:B$$$2", "3:C$$$3"}));
    QCOMPARE(heard(net.peer(2), 7), QByteArray("C$$$3\r\n"));
}

void TestServerHub::failedRelayClosesTarget_data()
{
    // Slots 1 and 5 speak in the same pass; slot 5 after the failed relay.
    QTest::addColumn<QByteArray>("pattern"); // as ConnectedHub::connect() takes it
    QTest::addColumn<bool>("fails");
    QTest::newRow("slot 2 reset") << QByteArray("+R+++") << true;
    QTest::newRow("slots 2 and 3 reset") << QByteArray("+RR++") << true;
    QTest::newRow("slot 4 reset") << QByteArray("+++R+") << true;
    // The write to a peer that merely closed still succeeds at the TCP
    // level; the read of that slot later in the same pass meets the close
    // and closes the slot quietly.
    QTest::newRow("slot 2 closed") << QByteArray("+C+++") << false;
}

void TestServerHub::failedRelayClosesTarget()
{
    QFETCH(QByteArray, pattern);
    QFETCH(bool, fails);

    ConnectedHub net;
    if (!net.connect(pattern))
        return;

    say(net.peer(1), "A$$$1\r\n");
    say(net.peer(5), "E$$$5\r\n");
    const QString raised = failureOf([&] { net.hub.pollOnce(); });
    QStringList failedServers;
    for (int slot = 2; slot <= 5 && fails; ++slot) {
        if (pattern[slot - 1] == 'R')
            failedServers << QString::fromLatin1(net.addresses[slot - 1].host + ':' + net.addresses[slot - 1].port);
    }
    if (fails)
        verifyWriteFailures(raised, failedServers);
    else
        QCOMPARE(raised, QString());
    // Raised after the pass: slot 5 was heard and relayed too.
    QCOMPARE(net.lines, (QByteArrayList{"1:A$$$1", "5:E$$$5"}));
    for (int slot = 1; slot <= 5; ++slot) {
        const bool alive = pattern[slot - 1] == '+';
        QCOMPARE(net.hub.isConnected(slot), alive);
        if (alive) {
            const QByteArray expected = QByteArray(slot == 1 ? "" : "A$$$1\r\n")
                                        + QByteArray(slot == 5 ? "" : "E$$$5\r\n");
            QCOMPARE(heard(net.peer(slot), expected.size()), expected);
        }
    }

    // The dead targets are closed: the next line reaches the living and
    // nothing is raised again.
    say(net.peer(1), "A$$$2\r\n");
    QCOMPARE(failureOf([&] { net.hub.pollOnce(); }), QString());
    for (int slot = 2; slot <= 5; ++slot) {
        if (pattern[slot - 1] == '+')
            QCOMPARE(heard(net.peer(slot), 7), QByteArray("A$$$2\r\n"));
    }
}

// Within one pass slot 1 sends five lines, and slot 2 three lines and then
// closes. Relaying to slot 2 fails once its system has answered with a
// reset, but what slot 2 sent before closing is still read, one line per
// pass, and relayed; only then is the slot closed.
void TestServerHub::failedWriteCostsNoLine()
{
    ConnectedHub net;
    if (!net.connect("+++"))
        return;

    say(net.peer(1), numberedLines("A", 5));
    say(net.peer(2), numberedLines("B", 3));
    net.peer(2)->close();
    QStringList raised;
    for (int pass = 0; pass < 8; ++pass) {
        const QString failure = failureOf([&] { net.hub.pollOnce(); });
        if (!failure.isNull())
            raised << failure;
    }

    QByteArrayList expected;
    for (int i = 1; i <= 5; ++i) {
        expected << "1:A$$$" + QByteArray::number(i);
        if (i <= 3)
            expected << "2:B$$$" + QByteArray::number(i);
    }
    QCOMPARE(net.lines, expected);
    QByteArray relayed;
    for (int i = 1; i <= 5; ++i) {
        relayed += "A$$$" + QByteArray::number(i) + "\r\n";
        if (i <= 3)
            relayed += "B$$$" + QByteArray::number(i) + "\r\n";
    }
    QCOMPARE(heard(net.peer(3), relayed.size()), relayed);
    QVERIFY(!net.hub.isConnected(2));
    QVERIFY(net.hub.isConnected(1));
    QVERIFY(net.hub.isConnected(3));
    // The write after the one that met the closed peer failed, once; the
    // next line that passed the slot by said so, once, while it was still
    // read.
    QCOMPARE(raised.size(), 2);
    QVERIFY2(raised.first().startsWith(QStringLiteral("Socket Error # ")), qPrintable(raised.first()));
    QCOMPARE(raised[1], HubSession::skippedText(QString::fromLatin1(net.addresses[1].host + ':' + net.addresses[1].port)));
}

// A peer that never reads but keeps talking: once a write to it has timed
// out it gets no more lines, and every line it sends is still relayed.
void TestServerHub::stuckPeerIsStillRelayed()
{
    ConnectedHub net;
    if (!net.connect("++"))
        return;
    net.hub.client(1).setWriteTimeoutMs(200);

    // Slot 1's peer reads nothing, slot 2's everything: lines of 1 MiB fill
    // slot 1's buffers until a write to it times out. Slot 2 keeps the
    // program's bound, as its peer reads only once the write has returned.
    const QByteArray big(1 << 20, 'x');
    QString raised;
    for (int i = 0; i < 256 && raised.isNull(); ++i) {
        raised = failureOf([&] { net.hub.writeToConnected(big); });
        QVERIFY(heard(net.peer(2), big.size() + 2) == big + "\r\n");
    }
    QVERIFY2(raised.startsWith(QStringLiteral("Socket Error # %1\r\n").arg(ETIMEDOUT)), qPrintable(raised));
    QVERIFY(!net.hub.client(1).isSending());
    QVERIFY(net.hub.isConnected(1));

    // Slot 2's line passes slot 1 by: said once, in the pass that relays it.
    const QString skipped = HubSession::skippedText(QString::fromLatin1(net.addresses[0].host + ':' + net.addresses[0].port));
    say(net.peer(1), numberedLines("A", 3));
    say(net.peer(2), "B$$$1\r\n");
    for (int pass = 0; pass < 3; ++pass)
        QCOMPARE(failureOf([&] { net.hub.pollOnce(); }), pass == 0 ? skipped : QString());
    QCOMPARE(net.lines, (QByteArrayList{"1:A$$$1", "2:B$$$1", "1:A$$$2", "1:A$$$3"}));
    QCOMPARE(heard(net.peer(2), 3 * 7), numberedLines("A", 3));
    QCOMPARE(failureOf([&] { net.hub.writeToConnected("C$$$1"); }), skipped);
    QCOMPARE(heard(net.peer(2), 7), QByteArray("C$$$1\r\n"));
}

// A cancelled wait fails that connect or that write alone: Connect All goes
// on with the next server, and the other servers still get the line.
void TestServerHub::cancelledWaits()
{
    InterruptedHub net;
    if (!net.connect("++"))
        return;
    InterruptingPolicy &policy = net.policy;

    UnansweredServer unanswered;
    TestServer live;
    const QByteArray unansweredPort = QByteArray::number(unanswered.port());
    policy.cancelFor = QStringLiteral("127.0.0.1:") + QString::fromLatin1(unansweredPort);
    QList<int> failed;
    connect(&net.hub, &ServerHub::connectFailed, this, [&](int slot) { failed << slot; });
    QList<ServerAddress> addresses = net.addresses;
    addresses << ServerAddress{"127.0.0.1", unansweredPort} << ServerAddress{"127.0.0.1", live.portText().toLatin1()};
    net.hub.connectAll(addresses);
    QCOMPARE(failed, (QList<int>{1, 2, 3}));
    QVERIFY(!net.hub.isConnected(3));
    QVERIFY(net.hub.isConnected(4));
    QTcpSocket *fourth = live.accepted();
    QVERIFY(fourth);

    // Slot 1's peer does not read; its write is cancelled once it waits.
    // The others read while their writes wait.
    policy.cancelFor = QString::fromLatin1(net.addresses[0].host + ':' + net.addresses[0].port);
    QByteArray atSecond, atFourth;
    policy.meanwhile = [&] {
        atSecond += drained(net.peer(2));
        atFourth += drained(fourth);
    };
    const QByteArray big(16 << 20, 'x');
    const QString raised = failureOf([&] { net.hub.writeToConnected(big); });
    QCOMPARE(raised, QStringLiteral("Sending to %1 was cancelled.").arg(policy.cancelFor));
    QVERIFY(policy.purposes.contains(QStringLiteral("Sending to %1 (%2)").arg(policy.cancelFor).arg(big.size() + 2)));
    QVERIFY(!net.hub.client(1).isSending());
    atSecond += heard(net.peer(2), big.size() + 2 - atSecond.size());
    atFourth += heard(fourth, big.size() + 2 - atFourth.size());
    QVERIFY(atSecond == big + "\r\n");
    QVERIFY(atFourth == big + "\r\n");
    policy.meanwhile = nullptr;

    // Slot 1's peer gets a prefix of the line and then the end, even as
    // other lines are relayed.
    say(net.peer(2), "B$$$1\r\n");
    QCOMPARE(failureOf([&] { net.hub.pollOnce(); }), HubSession::skippedText(policy.cancelFor));
    QCOMPARE(heard(fourth, 7), QByteArray("B$$$1\r\n"));
    QTcpSocket *stuck = net.peer(1);
    QByteArray prefix;
    const QDeadlineTimer hang = hangDeadline();
    while (stuck->state() == QAbstractSocket::ConnectedState && !hang.hasExpired()) {
        stuck->waitForReadyRead(50);
        prefix += stuck->readAll();
    }
    prefix += stuck->readAll();
    QVERIFY(!prefix.isEmpty());
    QVERIFY2(prefix.size() < big.size() && big.startsWith(prefix), qPrintable(QString::number(prefix.size())));
}

// Slot 2's write is cancelled, so slot 2 takes no more lines while it is
// still read. Every Send names it, alone or among other failures in the
// "<server>: <reason>" form; a relay names it once, until Disconnect All and
// Connect All have made the slot anew.
void TestServerHub::skippedServerNamed()
{
    InterruptedHub net;
    if (!net.connect("+++"))
        return;
    const auto serverOf = [&](int slot) {
        return QString::fromLatin1(net.addresses[slot - 1].host + ':' + net.addresses[slot - 1].port);
    };
    const QString skipped = HubSession::skippedText(serverOf(2));
    QCOMPARE(skipped, serverOf(2) + QStringLiteral(": Not sent, because an earlier write to this server failed."));
    // A line too long for the buffers, so that the write to slot 2 waits
    // and is cancelled; slots 1 and 3 read theirs meanwhile.
    const QByteArray big(16 << 20, 'x');
    QTcpSocket *readers[2] = {net.peer(1), net.peer(3)};
    const auto failSlot2 = [&] {
        qsizetype got[2] = {0, 0};
        net.policy.cancelFor = serverOf(2);
        net.policy.meanwhile = [&] {
            for (int i = 0; i < 2; ++i)
                got[i] += drained(readers[i]).size();
        };
        QCOMPARE(failureOf([&] { net.hub.writeToConnected(big); }),
                 QStringLiteral("Sending to %1 was cancelled.").arg(serverOf(2)));
        net.policy.cancelFor.clear();
        net.policy.meanwhile = nullptr;
        for (int i = 0; i < 2; ++i)
            QCOMPARE(got[i] + heard(readers[i], big.size() + 2 - got[i]).size(), big.size() + 2);
        QVERIFY(net.hub.isConnected(2) && !net.hub.client(2).isSending());
    };
    failSlot2();
    if (QTest::currentTestFailed())
        return;

    for (int send = 1; send <= 2; ++send)
        QCOMPARE(failureOf([&] { net.hub.writeToConnected("S$$$1"); }), skipped);
    QCOMPARE(heard(net.peer(3), 2 * 7), QByteArray("S$$$1\r\nS$$$1\r\n"));

    // Relays from slot 1 and from slot 3: one report in all.
    const QByteArrayList talks = {"A$$$1", "C$$$1", "A$$$2"};
    for (int pass = 0; pass < talks.size(); ++pass) {
        say(net.peer(talks[pass][0] == 'A' ? 1 : 3), talks[pass] + "\r\n");
        QCOMPARE(failureOf([&] { net.hub.pollOnce(); }), pass == 0 ? skipped : QString());
    }
    QCOMPARE(net.lines, (QByteArrayList{"1:A$$$1", "3:C$$$1", "1:A$$$2"}));

    // Among other failures, each part names its server.
    resetConnection(net.peer(3));
    const QStringList parts = failureOf([&] { net.hub.writeToConnected("S$$$2"); }).split(QStringLiteral("\r\n\r\n"));
    QCOMPARE(parts.size(), 2);
    QCOMPARE(parts[0], skipped);
    QVERIFY2(parts[1].startsWith(serverOf(3) + QStringLiteral(": Socket Error # ")), qPrintable(parts[1]));

    // Made anew, the slot is reported again the next time a relay leaves
    // it out.
    net.hub.disconnectAll();
    net.hub.connectAll(net.addresses);
    for (int slot : {1, 3}) {
        readers[slot / 2] = net.servers.server(slot)->accepted();
        QVERIFY(readers[slot / 2]);
    }
    QVERIFY(net.servers.server(2)->accepted());
    failSlot2();
    for (int pass = 0; pass < 2; ++pass) {
        say(readers[0], "A$$$" + QByteArray::number(3 + pass) + "\r\n");
        QCOMPARE(failureOf([&] { net.hub.pollOnce(); }), pass == 0 ? skipped : QString());
    }
}

// Slot 1 on ::1, slot 2 on 127.0.0.1, slot 3 on ::1 listed in brackets: a
// line from either family reaches the others, and each slot is named with
// its port as the operator reads it.
void TestServerHub::relayBetweenIPv6AndIPv4()
{
    if (!hasIPv6Loopback())
        QSKIP("this machine has no IPv6 loopback address (::1)");
    const QHostAddress v6(QHostAddress::LocalHostIPv6);
    TestServer first(v6);
    TestServer second;
    TestServer third(v6);
    ServerHub hub;
    QSignalSpy failed(&hub, &ServerHub::connectFailed);
    QByteArrayList lines;
    QObject::connect(&hub, &ServerHub::lineReceived, &hub, [&](int slot, const QByteArray &line) {
        lines << QByteArray::number(slot) + ':' + line;
    });
    hub.connectAll({{"::1", first.portText().toLatin1()},
                    {"127.0.0.1", second.portText().toLatin1()},
                    {"[::1]", third.portText().toLatin1()}});
    QCOMPARE(failed.size(), 0);
    QCOMPARE(hub.client(1).serverName(), QStringLiteral("[::1]:%1").arg(first.port()));
    QCOMPARE(hub.client(2).serverName(), QStringLiteral("127.0.0.1:%1").arg(second.port()));
    QCOMPARE(hub.client(3).serverName(), QStringLiteral("[::1]:%1").arg(third.port()));
    QTcpSocket *peers[] = {first.accepted(), second.accepted(), third.accepted()};
    QVERIFY(peers[0] && peers[1] && peers[2]);

    say(peers[0], "from$$$v6\r\n");
    QCOMPARE(failureOf([&] { hub.pollOnce(); }), QString());
    QCOMPARE(heard(peers[1], 11), QByteArray("from$$$v6\r\n"));
    QCOMPARE(heard(peers[2], 11), QByteArray("from$$$v6\r\n"));

    say(peers[1], "from$$$v4\r\n");
    QCOMPARE(failureOf([&] { hub.pollOnce(); }), QString());
    QCOMPARE(heard(peers[0], 11), QByteArray("from$$$v4\r\n"));
    QCOMPARE(heard(peers[2], 11), QByteArray("from$$$v4\r\n"));
    QCOMPARE(lines, (QByteArrayList{"1:from$$$v6", "2:from$$$v4"}));
}

void TestServerHub::serverNamesWithPort_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("named");
    QTest::newRow("IPv4 address") << QStringLiteral("10.0.0.5") << QStringLiteral("10.0.0.5:7999");
    QTest::newRow("name") << QStringLiteral("localhost") << QStringLiteral("localhost:7999");
    QTest::newRow("IPv6 address") << QStringLiteral("::1") << QStringLiteral("[::1]:7999");
    QTest::newRow("IPv6 address with its scope") << QStringLiteral("fe80::1%eth0") << QStringLiteral("[fe80::1%eth0]:7999");
    QTest::newRow("IPv6 address already in brackets") << QStringLiteral("[::1]") << QStringLiteral("[::1]:7999");
}
void TestServerHub::serverNamesWithPort()
{
    QFETCH(QString, host);
    QFETCH(QString, named);
    QCOMPARE(hostWithPort(host, QStringLiteral("7999")), named);
}

QTEST_GUILESS_MAIN(TestServerHub)
#include "tst_serverhub.moc"
