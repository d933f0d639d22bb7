// The receive poll against servers on 127.0.0.1 that the test runs itself:
// what one server says is shown in the received list and heard by every
// other connected server. Ticks are driven by calling the handler, except
// in the one test about the real timer.

#include "guitest.h"

#include "keyvaluelist.h"

using namespace Tolvane;
using namespace TestSupport;

class TestReceivePoll : public QObject
{
    Q_OBJECT

private slots:
    void relay();
    void oneLinePerSlotPerTick();
    void serverCloses_data();
    void serverCloses();
    void linesBeforeClose_data();
    void linesBeforeClose();
    void relayTargetDied();
    void timerTicksWhileBoxIsOpen();
    void soak();
};

// How a line is read, relayed and decoded is the rule of the hub, the line
// client and the codec, each tested there; the window adds the received
// list.
void TestReceivePoll::relay()
{
    ConnectedWindow net;
    if (!net.connect("+++"))
        return;
    MainWindow &window = net.window();

    const QByteArray hi = "MsgID$$$7$$$Description$$$Hi";
    say(net.peer(2), hi + "\n");
    quietTick(window);
    QCOMPARE(receivedFields(window), (QByteArrayList{"MsgID", "7", "Description", "Hi"}));
    for (int slot = 1; slot <= 3; ++slot) {
        const QByteArray expected = slot == 2 ? QByteArray() : hi + "\r\n";
        QCOMPARE(heard(net.peer(slot), expected.size()), expected);
    }
}

void TestReceivePoll::oneLinePerSlotPerTick()
{
    ConnectedWindow net;
    if (!net.connect("+++"))
        return;
    MainWindow &window = net.window();

    say(net.peer(1), "A$$$1\r\nA$$$2\r\n");
    say(net.peer(3), "C$$$1\n");

    // Slot 2 is silent; slots 1 and 3 each give one line, and the list ends
    // up showing the last of them.
    quietTick(window);
    QCOMPARE(receivedFields(window), (QByteArrayList{"C", "1"}));
    QCOMPARE(heard(net.peer(1), 7), QByteArray("C$$$1\r\n"));
    QCOMPARE(heard(net.peer(2), 14), QByteArray("A$$$1\r\nC$$$1\r\n"));
    QCOMPARE(heard(net.peer(3), 7), QByteArray("A$$$1\r\n"));

    quietTick(window);
    QCOMPARE(receivedFields(window), (QByteArrayList{"A", "2"}));
    QCOMPARE(heard(net.peer(1), 0), QByteArray());
    QCOMPARE(heard(net.peer(2), 7), QByteArray("A$$$2\r\n"));
    QCOMPARE(heard(net.peer(3), 7), QByteArray("A$$$2\r\n"));

    quietTick(window);
    QCOMPARE(receivedFields(window), (QByteArrayList{"A", "2"}));
    for (QTcpSocket *peer : net.peers())
        QCOMPARE(heard(peer, 0), QByteArray());
}

void TestReceivePoll::serverCloses_data()
{
    QTest::addColumn<QByteArray>("pattern"); // as ConnectedWindow::connect() takes it
    QTest::newRow("closed") << QByteArray("C++");
    QTest::newRow("reset") << QByteArray("R++");
}

void TestReceivePoll::serverCloses()
{
    QFETCH(QByteArray, pattern);

    ConnectedWindow net;
    if (!net.connect(pattern))
        return;
    MainWindow &window = net.window();

    ModalScript script;
    say(net.peer(2), "MsgID$$$2\r\n");
    pollTimer(window)->start();

    // Slot 1 fails its read and is closed; slot 2 is still heard in the same
    // tick, and the poll goes on.
    tick(window);
    QCOMPARE(connectedSlots(window, 3), QByteArray("-++"));
    QCOMPARE(receivedFields(window), (QByteArrayList{"MsgID", "2"}));
    QCOMPARE(heard(net.peer(3), 11), QByteArray("MsgID$$$2\r\n"));

    say(net.peer(3), "MsgID$$$3\r\n");
    tick(window);
    QCOMPARE(receivedFields(window), (QByteArrayList{"MsgID", "3"}));
    QCOMPARE(heard(net.peer(2), 11), QByteArray("MsgID$$$3\r\n"));

    QVERIFY(pollTimer(window)->isActive());
    QVERIFY(script.seen().isEmpty());
    // The buttons follow slot 1 only at Connect All and Disconnect All.
    QVERIFY(button(window, "BitBtn6")->isEnabled());
    pollTimer(window)->stop();
}

void TestReceivePoll::linesBeforeClose_data()
{
    QTest::addColumn<QByteArray>("sent");            // by slot 1, which then closes
    QTest::addColumn<QByteArrayList>("heardPerTick"); // by slot 2 after each tick
    QTest::addColumn<int>("closedAtTick");

    QTest::newRow("two lines") << QByteArray("A$$$1\r\nB$$$2\n")
                               << QByteArrayList{"A$$$1\r\n", "B$$$2\r\n", ""} << 3;
    QTest::newRow("line and partial line") << QByteArray("A$$$1\r\nB$$$2")
                                           << QByteArrayList{"A$$$1\r\n", ""} << 2;
    QTest::newRow("line and line without LF") << QByteArray("A$$$1\r\nB$$$2\r")
                                              << QByteArrayList{"A$$$1\r\n", ""} << 2;
    QTest::newRow("partial line only") << QByteArray("B$$$2") << QByteArrayList{""} << 1;
}

void TestReceivePoll::linesBeforeClose()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArrayList, heardPerTick);
    QFETCH(int, closedAtTick);

    ConnectedWindow net;
    if (!net.connect("++"))
        return;
    MainWindow &window = net.window();

    ModalScript script;
    say(net.peer(1), sent);
    net.peer(1)->close();
    pollTimer(window)->start();
    for (int i = 1; i <= heardPerTick.size(); ++i) {
        tick(window);
        QCOMPARE(heard(net.peer(2), heardPerTick[i - 1].size()), heardPerTick[i - 1]);
        QCOMPARE(connectedSlots(window, 1), QByteArray(i < closedAtTick ? "+" : "-"));
    }
    // The closed slot stays closed and silent; the other one is untouched.
    tick(window);
    QCOMPARE(heard(net.peer(2), 0), QByteArray());
    QCOMPARE(connectedSlots(window, 2), QByteArray("-+"));
    QVERIFY(pollTimer(window)->isActive());
    QVERIFY(script.seen().isEmpty());
    pollTimer(window)->stop();
}

// Which relays fail, and what becomes of their slots, is the hub's rule
// (tst_serverhub); the window adds exactly one box for a pass however many
// relays failed in it, naming every server it failed for.
void TestReceivePoll::relayTargetDied()
{
    // Slot 1 speaks, and slot 5 speaks in the same tick after the failed
    // relays.
    const QByteArray fates = "+RR++";

    ConnectedWindow net;
    if (!net.connect(fates))
        return;
    MainWindow &window = net.window();

    ModalScript script;
    script.then(ModalScript::pressOk());
    pollTimer(window)->start();
    say(net.peer(1), "A$$$1\r\n");
    say(net.peer(5), "E$$$5\r\n");
    tick(window);

    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(script.seen()[0].kind, QStringLiteral("error"));
    const QStringList parts = script.seen()[0].text.split(QStringLiteral("\r\n\r\n"));
    QCOMPARE(parts.size(), 2);
    for (int slot : {2, 3}) {
        const QString server = net.serverName(slot);
        QVERIFY2(parts[slot - 2].startsWith(server + QStringLiteral(": Socket Error # ")), qPrintable(parts[slot - 2]));
    }
    // The pass went on after the failed relays: slot 5 was heard too.
    QCOMPARE(receivedFields(window), (QByteArrayList{"E", "5"}));
    for (int slot = 1; slot <= 5; ++slot) {
        const bool alive = fates[slot - 1] == '+';
        QCOMPARE(connectedSlots(window)[slot - 1], alive ? '+' : '-');
        if (alive) {
            const QByteArray expected = QByteArray(slot == 1 ? "" : "A$$$1\r\n")
                                        + QByteArray(slot == 5 ? "" : "E$$$5\r\n");
            QCOMPARE(heard(net.peer(slot), expected.size()), expected);
        }
    }

    // The dead slots are closed: the next line reaches the living without a
    // further box.
    say(net.peer(1), "A$$$2\r\n");
    tick(window);
    QCOMPARE(script.seen().size(), 1);
    for (int slot = 2; slot <= 5; ++slot) {
        if (fates[slot - 1] == '+')
            QCOMPARE(heard(net.peer(slot), 7), QByteArray("A$$$2\r\n"));
    }
    QVERIFY(pollTimer(window)->isActive());
    pollTimer(window)->stop();
}

void TestReceivePoll::timerTicksWhileBoxIsOpen()
{
    TestServer talker, listener;
    const auto started = startWindow(/*pollTimerRunning=*/true);
    MainWindow &window = *started;
    for (quint16 port : {talker.port(), listener.port(), refusingPort()})
        addServer(window, QStringLiteral("127.0.0.1"), QString::number(port));

    // Connect All reports the refused third server in an information box.
    // While it is open, slot 1 speaks and the timer's tick must relay it.
    // The box is watched from a timer of its own, not from a nested wait, so
    // an unexpected box on top of it (an error from a tick) cannot hang the
    // test: it is recorded and closed.
    const QByteArray line = "MsgID$$$9$$$Description$$$Boxed\r\n";
    QMessageBox *infoBox = nullptr;
    QTcpSocket *to = nullptr;
    QDeadlineTimer deadline;
    QByteArray heardWhileOpen;
    QByteArrayList shownWhileOpen;
    QStringList boxes;
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        if (box != infoBox) {
            boxes << box->text();
            if (infoBox || box->icon() != QMessageBox::NoIcon) {
                box->reject();
                return;
            }
            infoBox = box;
            deadline = hangDeadline();
            QTcpSocket *from = talker.accepted();
            to = listener.accepted();
            if (from && to)
                say(from, line);
            return;
        }
        if (to && to->bytesAvailable() < line.size() && !deadline.hasExpired())
            return;
        if (to)
            heardWhileOpen = to->readAll();
        shownWhileOpen = receivedFields(window);
        box->button(QMessageBox::Ok)->click();
    });
    watcher.start();
    press(button(window, "BitBtn1"));
    watcher.stop();
    pollTimer(window)->stop();

    QCOMPARE(boxes, QStringList{"Error:Server is not avaialble"});
    QCOMPARE(heardWhileOpen, line);
    QCOMPARE(shownWhileOpen, (QByteArrayList{"MsgID", "9", "Description", "Boxed"}));
}

void TestReceivePoll::soak()
{
    // Each server writes its numbered lines in chunks of varying size that
    // cut lines anywhere, odd servers ending lines with LF only, while the
    // poll ticks; every line must reach every other server exactly once, in
    // order, with CR LF.
    constexpr int Count = 5;
    constexpr int Lines = 100;

    ConnectedWindow net;
    if (!net.connect(QByteArray(Count, '+')))
        return;
    MainWindow &window = net.window();

    std::array<QByteArray, Count> stream;
    std::array<QByteArrayList, Count> lines; // as relayed, without CR LF
    for (int k = 0; k < Count; ++k) {
        for (int n = 1; n <= Lines; ++n) {
            const QByteArray line = "From$$$" + QByteArray::number(k + 1) + "$$$Seq$$$"
                                    + QByteArray::number(n) + "$$$Pad$$$"
                                    + QByteArray((n * 7 + k) % 40, char('a' + k));
            lines[k] << line;
            stream[k] += line + (k % 2 ? "\n" : "\r\n");
        }
    }
    std::array<qsizetype, Count> written{};
    std::array<QByteArray, Count> received;
    std::array<qsizetype, Count> expectedSize{};
    for (int j = 0; j < Count; ++j)
        for (int k = 0; k < Count; ++k)
            if (k != j)
                for (const QByteArray &line : lines[k])
                    expectedSize[j] += line.size() + 2;

    auto allHeard = [&] {
        for (int j = 0; j < Count; ++j)
            if (received[j].size() < expectedSize[j])
                return false;
        return true;
    };
    int ticks = 0;
    for (; ticks < 8 * Lines && !allHeard(); ++ticks) {
        for (int k = 0; k < Count; ++k) {
            const qsizetype chunk = 5 + 17 * ((ticks * 3 + k) % 6);
            if (written[k] < stream[k].size()) {
                say(net.peers()[k], stream[k].mid(written[k], chunk));
                written[k] += chunk;
            }
        }
        quietTick(window);
        for (int j = 0; j < Count; ++j) {
            received[j] += net.peers()[j]->readAll();
            while (net.peers()[j]->waitForReadyRead(0))
                received[j] += net.peers()[j]->readAll();
        }
    }
    // Anything still on its way, and anything sent twice, arrives now.
    for (int j = 0; j < Count; ++j)
        received[j] += heard(net.peers()[j], expectedSize[j] - received[j].size());

    QVERIFY2(allHeard(), qPrintable(QStringLiteral("not done after %1 ticks").arg(ticks)));
    for (int j = 0; j < Count; ++j) {
        QVERIFY(received[j].endsWith("\r\n"));
        std::array<QByteArrayList, Count> bySource;
        const QByteArrayList got = received[j].chopped(1).split('\n');
        for (const QByteArray &withCr : got) {
            QVERIFY2(withCr.endsWith('\r'), withCr.constData());
            const QByteArray line = withCr.chopped(1);
            const int source = line.split('$').value(3).toInt(); // "From$$$k..."
            QVERIFY2(source >= 1 && source <= Count && source != j + 1, line.constData());
            bySource[source - 1] << line;
        }
        for (int k = 0; k < Count; ++k)
            QCOMPARE(bySource[k], k == j ? QByteArrayList() : lines[k]);
    }
    QCOMPARE(connectedSlots(window, Count), QByteArray(Count, '+'));
}

QTEST_MAIN(TestReceivePoll)
#include "tst_receivepoll.moc"
