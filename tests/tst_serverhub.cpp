// The hub without a window, against servers on 127.0.0.1 that the test runs
// itself. The hub's calls block, but the system completes each handshake
// from the listen backlog, so a server accepts once connectAll() returned;
// and the hub hands every write to the system before its call returns, so on
// loopback the bytes are there to be read by then.

#include "failureof.h"
#include "netsupport.h"
#include "serverhub.h"

#include <QSignalSpy>
#include <QtTest>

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
    // is reported, and its connection stays up.
    QSignalSpy failed(&net.hub, &ServerHub::connectFailed);
    net.hub.connectAll(net.addresses.mid(0, 2));
    QCOMPARE(failed.size(), 2);
    QCOMPARE(failed[0][0].toInt(), 1);
    QCOMPARE(failed[1][0].toInt(), 2);
    for (int slot = 1; slot <= 3; ++slot)
        QVERIFY(net.hub.isConnected(slot));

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

    bool deadSlotWritten = false;
    for (int slot = 1; slot <= pattern.size(); ++slot) {
        const char kind = pattern[slot - 1];
        const bool written = kind != '-' && slot != exceptSlot;
        deadSlotWritten |= kind == 'R' && written;
        // The slot whose write failed is closed; every other keeps its state.
        QCOMPARE(net.hub.isConnected(slot), kind == '+' || (kind == 'R' && !written));
        if (kind == '+') {
            const QByteArray expected = written ? line + "\r\n" : QByteArray();
            QCOMPARE(heard(net.peer(slot), expected.size()), expected);
        }
    }
    QCOMPARE(!raised.isNull(), deadSlotWritten);
    if (deadSlotWritten)
        QVERIFY2(raised.startsWith(QStringLiteral("Socket Error # ")), qPrintable(raised));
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
    QTest::newRow("slot 2 reset") << QByteArray("+R+++");
    QTest::newRow("slots 2 and 3 reset") << QByteArray("+RR++");
    QTest::newRow("slot 4 reset") << QByteArray("+++R+");
}

void TestServerHub::failedRelayClosesTarget()
{
    QFETCH(QByteArray, pattern);

    ConnectedHub net;
    if (!net.connect(pattern))
        return;

    say(net.peer(1), "A$$$1\r\n");
    say(net.peer(5), "E$$$5\r\n");
    const QString raised = failureOf([&] { net.hub.pollOnce(); });
    QVERIFY2(raised.startsWith(QStringLiteral("Socket Error # ")), qPrintable(raised));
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

QTEST_GUILESS_MAIN(TestServerHub)
#include "tst_serverhub.moc"
