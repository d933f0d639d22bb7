// Add Server, Remove Server, Connect All and Disconnect All against real
// servers on 127.0.0.1, driven through the window's buttons.

#include "guitest.h"

#include "keyvaluegrid.h"
#include "keyvaluelist.h"

#include <QLineEdit>

using namespace Tolvane;
using namespace TestSupport;

namespace {

QStringList servers(const MainWindow &window)
{
    QStringList result;
    for (const KeyValue &entry : serverList(window)->entries())
        result << QString::fromLatin1(entry.key + ':' + entry.value);
    return result;
}

// The enabled states that follow slot 1 being connected or not.
void verifyStatesFor(const MainWindow &window, bool connected)
{
    const QList<QWidget *> followers = {button(window, "BitBtn9"), button(window, "BitBtn2"), button(window, "BitBtn3"),
                                        button(window, "BitBtn4"), button(window, "BitBtn5"), button(window, "BitBtn6"),
                                        button(window, "BitBtn8"), grid(window, "vleSending"), grid(window, "vleReceived")};
    for (QWidget *control : followers)
        QVERIFY2(control->isEnabled() == connected, qPrintable(control->objectName()));
    QCOMPARE(button(window, "BitBtn1")->isEnabled(), !connected);
    QVERIFY(button(window, "BitBtn10")->isEnabled());
    QVERIFY(button(window, "BitBtn7")->isEnabled());
}

} // namespace

class TestServerCommands : public QObject
{
    Q_OBJECT

private slots:
    void addServer_data();
    void addServer();
    void sixthServerRefused();
    void removeServer_data();
    void removeServer();
    void removeOnEmptyList();
    void connectAllWithEmptyList();
    void connectAllWithARefusal();
    void connectAllWithTrimmedHost();
    void connectAgainKeepsConnections();
    void disconnectAll();
    void badPort_data();
    void badPort();
    void twoEntersOnConnectAll_data();
    void twoEntersOnConnectAll();
};

void TestServerCommands::addServer_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("list");

    const QStringList none;
    const QString give = QStringLiteral("Please give server IP and Port");
    QTest::newRow("plain") << "10.0.0.1" << "80" << none << QStringList{"10.0.0.1:80"};
    QTest::newRow("trimmed") << " \t host \x01" << "  81 " << none << QStringList{"host:81"};
    QTest::newRow("not validated") << "no such host" << "port" << none
                                   << QStringList{"no such host:port"};
    QTest::newRow("blank ip") << "   " << "7999" << QStringList{give} << none;
    QTest::newRow("empty port") << "127.0.0.1" << "" << QStringList{give} << none;
    QTest::newRow("blank port") << "127.0.0.1" << " \t" << QStringList{give} << none;
}

void TestServerCommands::addServer()
{
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, list);

    auto window = startWindow();
    ModalScript script;
    script.then(ModalScript::pressOk());
    TestSupport::addServer(*window, ip, port);
    QCOMPARE(script.texts(), boxes);
    QCOMPARE(servers(*window), list);
    QCOMPARE(button(*window, "BitBtn10")->isEnabled(), true);
    QCOMPARE(button(*window, "btnRemove")->isEnabled(), !list.isEmpty());
    // The edit boxes keep what was typed.
    QCOMPARE(edit(*window, "edtIPAddress")->text(), ip);
}

void TestServerCommands::sixthServerRefused()
{
    auto window = startWindow();
    ModalScript script;
    script.then(ModalScript::pressOk());
    for (int i = 1; i <= 6; ++i)
        TestSupport::addServer(*window, QStringLiteral("127.0.0.1"), QString::number(i)); // duplicates allowed
    QCOMPARE(script.texts(), QStringList{"The tolvane could only connect up to 5 servers!"});
    QCOMPARE(serverList(*window)->count(), 5);
}

void TestServerCommands::removeServer_data()
{
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QStringList>("remaining");
    QTest::newRow("yes") << true << QStringList{"b:2"};
    QTest::newRow("no") << false << QStringList{"a:1", "b:2"};
}

void TestServerCommands::removeServer()
{
    QFETCH(bool, yes);
    QFETCH(QStringList, remaining);

    auto window = startWindow();
    TestSupport::addServer(*window, QStringLiteral("a"), QStringLiteral("1"));
    TestSupport::addServer(*window, QStringLiteral("b"), QStringLiteral("2"));
    pressAndConfirm(button(*window, "btnRemove"), yes, QStringLiteral("Are you sure delete Server a:1?"));
    QCOMPARE(servers(*window), remaining);
}

void TestServerCommands::removeOnEmptyList()
{
    auto window = startWindow();
    TestSupport::addServer(*window, QStringLiteral("a"), QStringLiteral("1"));
    ModalScript script;
    script.then(ModalScript::pressYes()).then(ModalScript::pressOk());
    press(button(*window, "btnRemove"));
    // Remove Server stays enabled after the last server went; pressing it
    // again reports the empty list.
    press(button(*window, "btnRemove"));
    QCOMPARE(script.texts(), (QStringList{"Are you sure delete Server a:1?", "No item to remove!"}));
    QCOMPARE(script.seen()[1].title, QStringLiteral("Tolvane 1.0"));
    QVERIFY(servers(*window).isEmpty());
}

void TestServerCommands::connectAllWithEmptyList()
{
    auto window = startWindow();
    action(*window, "actRemove")->setEnabled(true); // a refresh would turn it off; Connect All must not refresh
    ModalScript script;
    script.then(ModalScript::pressOk());
    press(button(*window, "BitBtn1"));
    QCOMPARE(script.texts(), QStringList{"No server in list, please add at least 1 Server!"});
    QVERIFY(button(*window, "btnRemove")->isEnabled());
    // Off while the command ran, on again: it never reached the hub.
    QVERIFY(button(*window, "BitBtn1")->isEnabled());
}

// Which connects fail is the hub's rule (tst_serverhub); the window adds
// the box for each and the states, which follow slot 1 alone.
void TestServerCommands::connectAllWithARefusal()
{
    TestServer live;
    auto window = startWindow();
    TestSupport::addServer(*window, QStringLiteral("127.0.0.1"), QString::number(refusingPort()));
    TestSupport::addServer(*window, QStringLiteral("127.0.0.1"), live.portText());
    ModalScript script;
    script.then(ModalScript::pressOk());
    press(button(*window, "BitBtn1"));
    QCOMPARE(script.texts(), QStringList{"Error:Server is not avaialble"});
    QCOMPARE(script.seen()[0].kind, QStringLiteral("information"));
    QCOMPARE(connectedSlots(*window, 2), QByteArray("-+"));
    QVERIFY(live.accepted());
    verifyStatesFor(*window, false);
}

// A host typed with blanks and control characters around it is listed
// trimmed, and connects.
void TestServerCommands::connectAllWithTrimmedHost()
{
    TestServer live;
    auto window = startWindow();
    TestSupport::addServer(*window, QStringLiteral(" \t127.0.0.1\x01 "), live.portText());
    ModalScript script;
    press(button(*window, "BitBtn1"));
    QCOMPARE(script.texts(), QStringList());
    QCOMPARE(connectedSlots(*window, 1), QByteArray("+"));
    QVERIFY(live.accepted());
}

void TestServerCommands::connectAgainKeepsConnections()
{
    TestServer first, second;
    auto window = startWindow();
    TestSupport::addServer(*window, QStringLiteral("127.0.0.1"), first.portText());
    TestSupport::addServer(*window, QStringLiteral("127.0.0.1"), second.portText());
    action(*window, "actConnect")->setEnabled(true);
    ModalScript script;
    action(*window, "actConnect")->trigger();
    settle(*window);
    QVERIFY(script.texts().isEmpty());
    QTcpSocket *firstPeer = first.accepted();
    QVERIFY(firstPeer);

    // A second pass: both slots are connected already, so each fails and
    // keeps its connection to the server it had, though the list now names
    // another server first.
    TestServer third;
    script.then(ModalScript::pressYes()).then(ModalScript::pressOk()).then(ModalScript::pressOk());
    press(button(*window, "btnRemove"));
    TestSupport::addServer(*window, QStringLiteral("127.0.0.1"), third.portText());
    action(*window, "actConnect")->setEnabled(true);
    action(*window, "actConnect")->trigger();
    settle(*window);
    QCOMPARE(script.texts().mid(1), QStringList(2, "Error:Server is not avaialble"));
    QCOMPARE(connectedSlots(*window, 3), QByteArray("++-"));
    QVERIFY(!third.accepted(0));
    press(button(*window, "BitBtn6"));
    QCOMPARE(heard(firstPeer, 39), QByteArray("MsgID$$$1000$$$Description$$$Test Msg\r\n"));
}

void TestServerCommands::disconnectAll()
{
    TestServer first, second;
    auto window = startWindow();
    TestSupport::addServer(*window, QStringLiteral("127.0.0.1"), first.portText());
    TestSupport::addServer(*window, QStringLiteral("127.0.0.1"), second.portText());
    press(button(*window, "BitBtn1"));
    QTcpSocket *peers[] = {first.accepted(), second.accepted()};

    press(button(*window, "BitBtn9"));
    verifyStatesFor(*window, false);
    QVERIFY(button(*window, "btnRemove")->isEnabled());
    for (QTcpSocket *peer : peers) {
        QVERIFY(peer);
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, HangMs);
    }

    // The remaining server connects through slot 1 once the first is gone.
    ModalScript script;
    script.then(ModalScript::pressYes());
    press(button(*window, "btnRemove"));
    press(button(*window, "BitBtn1"));
    QCOMPARE(connectedSlots(*window, 2), QByteArray("+-"));
    QVERIFY(second.accepted());
}

void TestServerCommands::badPort_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("kind");

    // Which ports are refused, and how, is the hub's rule (tst_serverhub);
    // the window adds the box of each kind.
    QTest::newRow("letters") << "abc" << "'abc' is not a valid integer value." << "error";
    QTest::newRow("above 65535") << "70000" << "Error:Server is not avaialble" << "information";
}

void TestServerCommands::badPort()
{
    QFETCH(QString, port);
    QFETCH(QString, box);
    QFETCH(QString, kind);

    TestServer good;
    auto window = startWindow();
    TestSupport::addServer(*window, QStringLiteral("127.0.0.1"), good.portText());
    TestSupport::addServer(*window, QStringLiteral("127.0.0.1"), port);
    ModalScript script;
    script.then(ModalScript::pressOk());
    press(button(*window, "BitBtn1"));
    QCOMPARE(script.texts(), QStringList{box});
    QCOMPARE(script.seen()[0].kind, kind);
    QVERIFY(hub(*window)->slotStates().isConnected(1));
    // The conversion error ends the pass before the refresh.
    QCOMPARE(button(*window, "BitBtn1")->isEnabled(), kind == QStringLiteral("error"));
}

QTEST_MAIN(TestServerCommands)
void TestServerCommands::twoEntersOnConnectAll_data()
{
    QTest::addColumn<bool>("atOnce");
    QTest::newRow("the second at once") << true;
    QTest::newRow("the second once connected") << false;
}

// Connect All disables itself at the first Enter; the keyboard goes where
// the operator goes next, never to Close or Disconnect All, so a second
// Enter connects nothing twice and leaves the window up. Once connected,
// the keyboard is in the sending list. (tst_mainwindow's tabOrder checks
// that the Tab order stays as it is.)
void TestServerCommands::twoEntersOnConnectAll()
{
    QFETCH(bool, atOnce);
    TestServer server;
    auto window = startWindow();
    TestSupport::addServer(*window, QStringLiteral("127.0.0.1"), server.portText());
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QPushButton *connectAll = button(*window, "BitBtn1");
    const QList<QWidget *> notNext = {button(*window, "BitBtn7"), button(*window, "BitBtn9")};
    connectAll->setFocus();
    ModalScript script;
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    QVERIFY2(!notNext.contains(QApplication::focusWidget()), qPrintable(QApplication::focusWidget()->objectName()));
    if (!atOnce)
        settle(*window);
    QVERIFY2(!notNext.contains(QApplication::focusWidget()), qPrintable(QApplication::focusWidget()->objectName()));
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    settle(*window);
    QVERIFY2(window->isVisible(), "the second Enter closed the window");
    QVERIFY(script.seen().isEmpty());
    QCOMPARE(connectedSlots(*window, 1), QByteArray("+"));
    QVERIFY(server.accepted());
    QVERIFY2(!server.accepted(100), "a second connection was made");
    KeyValueGrid *sending = grid(*window, "vleSending");
    QVERIFY2(QApplication::focusWidget() == sending || sending->isAncestorOf(QApplication::focusWidget()),
             qPrintable(QApplication::focusWidget()->objectName()));
}

#include "tst_servercommands.moc"
