// The window and the network thread: the operator's commands reach the
// servers whole and in the order given, whatever the network is doing; Close
// and quit() wait for what was asked before them; the window's thread never
// stalls while the network waits.

#include "dialogs.h"
#include "guitest.h"
#include "lineconnection.h"
#include "waitprogressbox.h"

#include <QLabel>
#include <QSemaphore>
#include <QScreen>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCloseEvent>
#include <QElapsedTimer>

using namespace Tolvane;
using namespace TestSupport;

namespace {

constexpr qint64 MiB = 1024 * 1024;

QByteArray lineWith(const QByteArray &value)
{
    return "MsgID$$$" + value + "\r\n";
}

// A timer of the window's thread, every 10 ms while the meter lives: how
// often it ran while the hub was busy with a request, and the longest the
// thread went without running it (a figure for the README, not a check).
class WindowThreadMeter : public QObject
{
public:
    explicit WindowThreadMeter(const ServerHub &hub)
    {
        m_clock.start();
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this, &hub] {
            m_longestGapMs = qMax(m_longestGapMs, m_clock.restart());
            if (!hub.isIdle())
                ++m_ticksWhileBusy;
        });
        m_timer.start();
    }
    int ticksWhileBusy() const { return m_ticksWhileBusy; }
    qint64 longestGapMs() const { return qMax(m_longestGapMs, m_clock.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    int m_ticksWhileBusy = 0;
    qint64 m_longestGapMs = 0;
};

} // namespace

class TestNetworkThread : public QObject
{
    Q_OBJECT

private slots:
    void closeWaitsForSend_data();
    void closeWaitsForSend();
    void closeDuringStuckWrite_data();
    void closeDuringStuckWrite();
    void quitWhileCloseWaitsOnBox();
    void secondSendDuringStuckSend_data();
    void secondSendDuringStuckSend();
    void windowNeverStalls();
    void relayGoesOnWhileABoxIsOpen();
    void longServerNameFitsTheScreen();
    void closeGivesUpConnects();
    void oneBoxNamesEveryWait();
    void pollTicksMerge();
};

void TestNetworkThread::closeWaitsForSend_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Close button") << QStringLiteral("button");
    QTest::newRow("Alt+C") << QStringLiteral("Alt+C");
    QTest::newRow("the desktop's close request") << QStringLiteral("close event");
    QTest::newRow("quit()") << QStringLiteral("quit");
}

// Close given while a long Send is on its way: the server gets every byte of
// the line, then the end, and the program's event loop returns.
void TestNetworkThread::closeWaitsForSend()
{
    QFETCH(QString, how);

    ReadingServer slowReader(16 * 1024, 5);
    auto window = startWindow();
    connectTo(*window, {slowReader.port()});
    const QByteArray value(8 * MiB, 'v');
    sendingList(*window)->replaceAll({{"MsgID", value}});

    ModalScript script;
    click(button(*window, "BitBtn6"));
    bool sending = false;
    QTimer::singleShot(100, window.get(), [&] {
        sending = !hub(*window)->isIdle();
        if (how == QStringLiteral("button")) {
            QTest::mouseClick(button(*window, "BitBtn7"), Qt::LeftButton);
        } else if (how == QStringLiteral("Alt+C")) {
            QTest::keyClick(window->windowHandle(), Qt::Key_C, Qt::AltModifier);
        } else if (how == QStringLiteral("close event")) {
            QCloseEvent request;
            QCoreApplication::sendEvent(window->windowHandle(), &request);
        } else {
            QCoreApplication::quit();
        }
    });
    int code = -1;
    {
        HangWatchdog watchdog("the event loop after Close");
        code = QApplication::exec();
    }
    QCOMPARE(code, 0);
    QVERIFY2(sending, "the Send was over before Close was given");
    QVERIFY(!window->isVisible());
    QCOMPARE(script.texts(), QStringList());
    bool ended = false;
    const QByteArray heard = slowReader.heardUntilEnd(&ended);
    QVERIFY(ended);
    QVERIFY2(heard == lineWith(value), qPrintable(QStringLiteral("the server got %1 bytes").arg(heard.size())));
}

void TestNetworkThread::closeDuringStuckWrite_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Close button") << QStringLiteral("button");
    QTest::newRow("quit()") << QStringLiteral("quit");
}

// Close while a write is stuck: the program does not go as if the line had
// been sent. It stays until the write's bound has run out, then goes; the
// server gets part of the line and the end. After the operator's Close one
// box names the server that lost the line, and the program exits normally;
// after quit(), with no one there to answer, no box shows and the program
// exits with 1.
void TestNetworkThread::closeDuringStuckWrite()
{
    QFETCH(QString, how);

    ReadingServer stuck(4096);
    stuck.holdReading(true);
    auto window = startWindow(false, boundedSlot(1, WaitBounds::DefaultConnectMs, 1500));
    connectTo(*window, {stuck.port()});
    const QByteArray value(8 * MiB, 'v');
    sendingList(*window)->replaceAll({{"MsgID", value}});

    ModalScript script;
    script.then(ModalScript::pressOk());
    click(button(*window, "BitBtn6"));
    QTimer::singleShot(200, window.get(), [&] {
        if (how == QStringLiteral("button"))
            QTest::mouseClick(button(*window, "BitBtn7"), Qt::LeftButton);
        else
            QCoreApplication::quit();
    });
    int code = -1;
    {
        HangWatchdog watchdog("the event loop after Close");
        code = QApplication::exec();
    }
    QCOMPARE(code, 0);
    if (how == QStringLiteral("button")) {
        QCOMPARE(window->exitCode(), 0);
        QCOMPARE(script.seen().size(), 1);
        QCOMPARE(script.seen()[0].kind, QStringLiteral("error"));
        QVERIFY2(script.seen()[0].text.startsWith(
                     QStringLiteral("127.0.0.1:%1: Socket Error # %2\r\n").arg(stuck.port()).arg(ETIMEDOUT)),
                 qPrintable(script.seen()[0].text));
    } else {
        QCOMPARE(window->exitCode(), 1);
        QCOMPARE(script.seen().size(), 0);
    }
    stuck.holdReading(false);
    bool ended = false;
    const QByteArray heard = stuck.heardUntilEnd(&ended);
    QVERIFY(ended);
    QVERIFY2(heard.size() < lineWith(value).size() && lineWith(value).startsWith(heard),
             qPrintable(QStringLiteral("the server got %1 bytes").arg(heard.size())));
}

// The operator asks to close while a DeleteKey confirmation is open: the
// Close waits for the answer. Then the session ends with no one there
// (quit()): the confirmation is answered No, the key stays, the window goes
// at once, and no box shows afterwards.
void TestNetworkThread::quitWhileCloseWaitsOnBox()
{
    ConnectedWindow net;
    if (!net.connect("+"))
        return;
    MainWindow &window = net.window();
    const QList<KeyValue> before = sendingList(window)->entries();

    bool closeWaited = false;
    ModalScript script;
    script.then([&](QWidget *box) {
        QCloseEvent request;
        QCoreApplication::sendEvent(window.windowHandle(), &request);
        QTest::qWait(50);
        closeWaited = box->isVisible() && window.isVisible();
        QCoreApplication::quit();
    });
    click(button(window, "BitBtn3"));
    int code = -1;
    {
        HangWatchdog watchdog("the event loop after quit()");
        code = QApplication::exec();
    }
    QCOMPARE(code, 0);
    QVERIFY(closeWaited);
    QVERIFY(!window.isVisible());
    QCOMPARE(window.exitCode(), 0);
    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(script.seen()[0].kind, QStringLiteral("confirmation"));
    QCOMPARE(sendingList(window)->entries(), before);
}

void TestNetworkThread::secondSendDuringStuckSend_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("accessibility action") << QStringLiteral("accessibility");
    QTest::newRow("queued click") << QStringLiteral("queued");
}

// While a Send waits for a server that has stopped reading, Send is pressed
// again, by an assistive tool or by a click that was queued: the second line
// is made when it is pressed and goes out after the first. Both servers get
// both lines, whole and in order, once the stuck one reads again.
void TestNetworkThread::secondSendDuringStuckSend()
{
    QFETCH(QString, how);

    ReadingServer stuck(4096), reader;
    stuck.holdReading(true);
    auto window = startWindow();
    connectTo(*window, {stuck.port(), reader.port()});
    const QByteArray first(4 * MiB, '1');
    sendingList(*window)->replaceAll({{"MsgID", first}});

    ModalScript script;
    click(button(*window, "BitBtn6"));
    QVERIFY2(waitUntil([] { return progressBox() != nullptr; }), "no progress box for the stuck Send");

    const QByteArray second = "second";
    sendingList(*window)->replaceAll({{"MsgID", second}});
    QPushButton *send = button(*window, "BitBtn6");
    QSignalSpy pressed(action(*window, "actSend"), &QAction::triggered);
    if (how == QStringLiteral("accessibility")) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(send);
        QVERIFY(face && face->actionInterface());
        face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    } else {
        QVERIFY(QMetaObject::invokeMethod(send, "click", Qt::QueuedConnection));
    }
    // Taken, and the line made, while the first still waits; an edit
    // afterwards changes neither.
    QVERIFY(waitUntil([&] { return pressed.size() == 1; }));
    sendingList(*window)->replaceAll({{"MsgID", "edited afterwards"}});
    QVERIFY(progressBox());

    stuck.holdReading(false);
    settle(*window);
    QCOMPARE(script.texts(), QStringList());
    const QByteArray expected = lineWith(first) + lineWith(second);
    const QByteArray atReader = reader.heard(expected.size());
    QVERIFY2(atReader == expected, qPrintable(QStringLiteral("the reader got %1 bytes").arg(atReader.size())));
    const QByteArray atStuck = stuck.heard(expected.size());
    QVERIFY2(atStuck == expected, qPrintable(QStringLiteral("the stuck server got %1 bytes").arg(atStuck.size())));
}

// While a connect waits on a server that never answers, and while a write
// waits on one that does not read, the window's thread keeps running its
// timers: a window that waited for the network would run none until the
// request had ended.
void TestNetworkThread::windowNeverStalls()
{
    constexpr int BoundMs = 3000;
    UnansweredServer unanswered;
    ReadingServer stuck(4096);
    stuck.holdReading(true);
    auto window = startWindow(false, boundedSlot(2, BoundMs, BoundMs, boundedSlot(1, BoundMs, BoundMs)));
    addServer(*window, QStringLiteral("127.0.0.1"), unanswered.portText());
    addServer(*window, QStringLiteral("127.0.0.1"), stuck.portText());
    const QByteArray value(8 * MiB, 'v');
    sendingList(*window)->replaceAll({{"MsgID", value}});

    ModalScript script;
    script.then(ModalScript::pressOk()).then(ModalScript::pressOk());
    WindowThreadMeter connecting(*hub(*window));
    press(button(*window, "BitBtn1"));
    QCOMPARE(connectedSlots(*window, 2), QByteArray("-+"));

    action(*window, "actSend")->setEnabled(true);
    WindowThreadMeter sending(*hub(*window));
    press(button(*window, "BitBtn6"));
    QCOMPARE(script.seen().size(), 2);
    QCOMPARE(script.seen()[1].kind, QStringLiteral("error"));

    qInfo("longest stall of the window's thread: %lld ms during a %d ms connect, %lld ms during a %d ms write",
          connecting.longestGapMs(), BoundMs, sending.longestGapMs(), BoundMs);
    QVERIFY2(connecting.ticksWhileBusy() >= 2, qPrintable(QString::number(connecting.ticksWhileBusy())));
    QVERIFY2(sending.ticksWhileBusy() >= 2, qPrintable(QString::number(sending.ticksWhileBusy())));
}

// Slot 1 talks, slot 2's server has reset, slot 3 listens. The relay to slot
// 2 fails and its error box stays open; meanwhile slot 1 goes on talking,
// and slot 3 hears every line before anyone answers the box.
void TestNetworkThread::relayGoesOnWhileABoxIsOpen()
{
    ConnectedWindow net;
    if (!net.connect("+R+"))
        return;
    MainWindow &window = net.window();
    pollTimer(window)->start(50);

    QByteArray atThird;
    bool heardWhileOpen = false;
    ModalScript script;
    script.then([&](QWidget *box) {
        say(net.peer(1), "B$$$2\r\nB$$$3\r\n");
        heardWhileOpen = waitUntil([&] {
            atThird += net.peer(3)->readAll();
            return atThird.size() >= 21;
        });
        QVERIFY(box->isVisible());
        static_cast<QDialog *>(box)->accept();
    });
    say(net.peer(1), "A$$$1\r\n");
    QVERIFY(waitUntil([&] { return !script.seen().isEmpty() && !isBoxOpen(); }));
    pollTimer(window)->stop();
    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(script.seen()[0].kind, QStringLiteral("error"));
    QVERIFY(heardWhileOpen);
    QCOMPARE(atThird, QByteArray("A$$$1\r\nB$$$2\r\nB$$$3\r\n"));
}

// A host name may be 253 characters long: the progress box elides it in the
// middle and stays on the screen, Cancel included; its accessible name keeps
// the whole text.
void TestNetworkThread::longServerNameFitsTheScreen()
{
    const QString host = QString(120, u'a') + QStringLiteral(".example.") + QString(120, u'z');
    const QString server = host + QStringLiteral(":7999");
    auto window = startWindow();
    WaitProgressBox box(window.get());
    box.setWaits({{1, WaitPurpose::Sending, server, 100, 0}});
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    const QString label = box.findChild<QLabel *>()->text();
    QVERIFY2(label.startsWith(QStringLiteral("Sending to aaa")) && label.endsWith(QStringLiteral("zzz:7999\u2026"))
                 && label.contains(QChar(0x2026)) && label.size() < server.size(),
             qPrintable(label));
    QCOMPARE(box.accessibleName(), QStringLiteral("Sending to %1\u2026").arg(server));
    const QRect screen = box.screen()->availableGeometry();
    QVERIFY2(box.frameGeometry().width() <= screen.width(), qPrintable(QString::number(box.width())));
    auto *cancel = box.findChild<QPushButton *>();
    QVERIFY(cancel);
    QVERIFY(screen.contains(QRect(cancel->mapToGlobal(QPoint(0, 0)), cancel->size())));
}

// Close while five connects wait for servers that never answer: the window
// goes at once, with no box, and takes no connect's bound to do so.
void TestNetworkThread::closeGivesUpConnects()
{
    UnansweredServer unanswered;
    auto window = startWindow();
    for (int slot = 1; slot <= ServerHub::SlotCount; ++slot)
        addServer(*window, QStringLiteral("127.0.0.1"), unanswered.portText());
    ModalScript script;
    QElapsedTimer clock;
    clock.start();
    click(button(*window, "BitBtn1"));
    QVERIFY2(waitUntil([] { return progressBox() != nullptr; }), "no progress box for the unanswered servers");
    QCOMPARE(progressBox()->labelText().count(QStringLiteral("Connecting to 127.0.0.1:%1").arg(unanswered.port())),
             ServerHub::SlotCount);
    click(button(*window, "BitBtn7"));
    QVERIFY2(waitUntil([&] { return !window->isVisible(); }), "the window did not go");
    // Well within the connects' own bound of 10 s, which would end them.
    QVERIFY2(clock.elapsed() < WaitBounds::DefaultConnectMs, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(100);
    QCOMPARE(script.texts(), QStringList());
    QCOMPARE(progressBox(), nullptr);
}

// Two servers waited for at once: one box names both, and its Cancel gives
// up both connects, each then reported as usual.
void TestNetworkThread::oneBoxNamesEveryWait()
{
    UnansweredServer first;
    UnansweredServer second;
    auto window = startWindow();
    addServer(*window, QStringLiteral("127.0.0.1"), first.portText());
    addServer(*window, QStringLiteral("127.0.0.1"), second.portText());
    ModalScript script;
    script.then(ModalScript::pressOk()).then(ModalScript::pressOk());
    click(button(*window, "BitBtn1"));
    QVERIFY2(waitUntil([] {
                 return progressBox() != nullptr && progressBox()->labelText().count(u'\n') == 1;
             }),
             "no progress box naming both servers");
    QCOMPARE(progressBox()->labelText(), QStringLiteral("Connecting to 127.0.0.1:%1\u2026\nConnecting to 127.0.0.1:%2\u2026").arg(first.port()).arg(second.port()));
    auto *cancel = progressBox()->findChild<QPushButton *>();
    QVERIFY(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    settle(*window);
    QCOMPARE(script.texts(), QStringList(2, QStringLiteral("Error:Server is not avaialble")));
    QCOMPARE(connectedSlots(*window, 2), QByteArray("--"));
    QCOMPARE(progressBox(), nullptr);
}

// Ticks that come while the network thread is busy make one pass, not a
// burst: a server with three lines waiting gives one of them.
void TestNetworkThread::pollTicksMerge()
{
    ConnectedWindow net;
    if (!net.connect("++"))
        return;
    MainWindow &window = net.window();
    say(net.peer(1), "A$$$1\r\nA$$$2\r\nA$$$3\r\n");
    // The network thread waits for the test while the ticks come.
    auto *network = hub(window)->findChild<QThread *>(QStringLiteral("network"));
    QVERIFY(network);
    auto *blocker = new QObject;
    blocker->moveToThread(network);
    QSemaphore busy;
    QMetaObject::invokeMethod(
        blocker,
        [&busy, blocker] {
            busy.acquire();
            blocker->deleteLater();
        },
        Qt::QueuedConnection);
    for (int tick = 0; tick < 3; ++tick)
        QVERIFY(QMetaObject::invokeMethod(pollTimer(window), "timeout"));
    busy.release();
    settle(window);
    QCOMPARE(heard(net.peer(2), 7), QByteArray("A$$$1\r\n"));
    QCOMPARE(receivedFields(window), (QByteArrayList{"A", "1"}));
}

QTEST_MAIN(TestNetworkThread)
#include "tst_networkthread.moc"
