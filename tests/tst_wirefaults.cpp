// What a server can do to the window over the wire: refuse, reset, close at
// any point, flood, send bytes no text should hold, stop reading, die. The
// servers are faultserver processes on 127.0.0.1 (a second process, so one
// can be killed outright), each told on its standard input what to do next.
// After every fault the window must still run, show only the boxes that
// fault calls for, relay exactly what it should to the healthy servers, and
// give back the memory a big case took.

#include "cputime.h"
#include "dialogs.h"
#include "guitest.h"
#include "hangdetector.h"
#include "hubsession.h"

#include "keyvaluelist.h"
#include "lineconnection.h"
#include "processmemory.h"

#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

#include <QScopeGuard>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Tolvane;
using namespace TestSupport;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Once a case is over, what the window holds (the allocator's blocks in use)
// must be back within a few MiB of where the case started. The resident size
// may stay higher by what the allocator keeps for reuse: after big blocks
// were freed, glibc raises its trim threshold, up to 64 MiB.
constexpr qint64 InUseSlack = 8 * MiB;
constexpr qint64 ResidentSlack = 64 * MiB;

// One faultserver process.
class FaultServer
{
public:
    explicit FaultServer(const QStringList &options = {})
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(FAULTSERVER_PATH), options);
        const QByteArray greeting = readAnswer(HangMs);
        if (greeting.startsWith("port "))
            m_port = greeting.mid(5).toUShort();
    }
    ~FaultServer()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel(); // the server ends at end of input
        if (!m_process.waitForFinished(3000))
            kill();
    }

    // 0 when the server did not start.
    quint16 port() const { return m_port; }

    // Sends one command; returns the answer, "ok" when it went well.
    QByteArray command(const QByteArray &line, int timeoutMs = HangMs)
    {
        m_process.write(line + '\n');
        m_process.waitForBytesWritten(timeoutMs);
        return readAnswer(timeoutMs);
    }

    // Queues `bytes` for the client.
    QByteArray write(const QByteArray &bytes) { return command("write " + bytes.toHex()); }

    // Everything the client sent since the last call, once `atLeast` bytes
    // have come (or the server gave up waiting for them).
    QByteArray received(qsizetype atLeast = 0)
    {
        const QString path = m_dir.filePath(QStringLiteral("received"));
        const QByteArray answer = command("received " + QFile::encodeName(path) + ' ' + QByteArray::number(atLeast));
        if (answer != "ok")
            return "(faultserver: " + answer + ')';
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    }

    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QByteArray readAnswer(int timeoutMs)
    {
        const QDeadlineTimer deadline = hangDeadline(timeoutMs);
        while (!m_process.canReadLine() && !deadline.hasExpired()
               && m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(qMax(remainingMs(deadline), 1));
        return m_process.canReadLine() ? m_process.readLine().trimmed() : QByteArray("no answer");
    }

    QProcess m_process;
    QTemporaryDir m_dir;
    quint16 m_port = 0;
};

// The options of a server that never reads and takes in almost nothing, so
// the window's writes fill the socket buffers.
const QStringList StopsReading = {QStringLiteral("--rcvbuf"), QStringLiteral("4096"),
                                  QStringLiteral("--no-read")};

// Lists the servers in slot order and presses Connect All; returns the texts
// of the boxes it showed.
QStringList connectAll(MainWindow &window, const QList<FaultServer *> &servers)
{
    for (FaultServer *server : servers)
        addServer(window, QStringLiteral("127.0.0.1"), QString::number(server->port()));
    ModalScript script; // every box is closed as Esc would close it
    press(button(window, "BitBtn1"));
    return script.texts();
}

// Has each server accept the connection the window made to it; the first
// answer that is not "ok", or "ok".
QByteArray acceptAll(const QList<FaultServer *> &servers)
{
    for (FaultServer *server : servers) {
        const QByteArray answer = server->command("accept");
        if (answer != "ok")
            return answer;
    }
    return "ok";
}

// Three servers for slots 1 to 3; the one in slot 2 does `fault` to the
// window: "killed before Connect All" (refused), "killed" (dies before it
// accepts), "accepted, killed", "reset" (accepts, then resets), "stops
// reading" (accepts and never reads) or "" (accepts, and the test tells it
// what to do).
struct FaultInSlot2
{
    explicit FaultInSlot2(const QString &what)
        : faulty(what == QStringLiteral("stops reading") ? StopsReading : QStringList())
        , fault(what)
    {
    }

    // Lists the three and presses Connect All; the fault follows.
    void connect(MainWindow &window)
    {
        const bool refused = fault == QStringLiteral("killed before Connect All");
        if (refused)
            faulty.kill();
        QCOMPARE(connectAll(window, {&first, &faulty, &third}),
                 refused ? QStringList{"Error:Server is not avaialble"} : QStringList());
        QCOMPARE(acceptAll({&first, &third}), QByteArray("ok"));
        if (refused)
            return;
        if (fault == QStringLiteral("killed")) {
            faulty.kill();
            return;
        }
        QCOMPARE(faulty.command("accept"), QByteArray("ok"));
        if (fault == QStringLiteral("reset"))
            QCOMPARE(faulty.command("reset"), QByteArray("ok"));
        else if (fault == QStringLiteral("accepted, killed"))
            faulty.kill();
    }

    FaultServer first;
    FaultServer faulty;
    FaultServer third;
    const QString fault;
};

const QByteArrayList NothingReceived = {"MsgID", "", "Description", ""};

// AddressSanitizer keeps freed blocks in quarantine on purpose and has an
// allocator of its own, so there only its leak check applies.
void verifyMemoryReturned(const Memory &start)
{
#ifndef TOLVANE_UNDER_ASAN
    const Memory now = memoryNow();
    const QString figures = QStringLiteral("in use %1 MiB (started at %2), resident %3 MiB (started at %4)")
                                .arg(now.inUse / MiB)
                                .arg(start.inUse / MiB)
                                .arg(now.resident / MiB)
                                .arg(start.resident / MiB);
    QVERIFY2(now.inUse - start.inUse <= InUseSlack, qPrintable(figures));
    QVERIFY2(now.resident - start.resident <= ResidentSlack, qPrintable(figures));
#else
    Q_UNUSED(start);
#endif
}

// The window paints whatever it was given, a line of megabytes included, at
// about the cost of painting a fresh window (a cell that laid out all 16 MiB
// of its text took seconds, some thousand times that).
void verifyPaintsQuickly(MainWindow &window)
{
    const auto fresh = startWindow();
    const double freshCpuMs = leastCpuMs([&] { QVERIFY(!fresh->grab().isNull()); });
    const double shownCpuMs = leastCpuMs([&] { QVERIFY(!window.grab().isNull()); });
    QVERIFY2(shownCpuMs <= 10 * freshCpuMs,
             qPrintable(QStringLiteral("%1 ms of CPU, a fresh window %2 ms").arg(shownCpuMs).arg(freshCpuMs)));
}

// The text of the progress box for the server listed as 127.0.0.1:<port>.
QString progressText(const char *what, quint16 port)
{
    return QStringLiteral("%1 to 127.0.0.1:%2\u2026").arg(QLatin1StringView(what)).arg(port);
}

// A seen progress box is the program's: the application title, the text
// (which the accessible name starts with), not modal (the window goes on
// taking commands); a bar for a write only.
void verifyProgressBox(const ProgressBoxWatcher::Seen &box, const QString &text, qint64 lineBytes)
{
    QCOMPARE(box.title, QStringLiteral("Tolvane 1.0"));
    QCOMPARE(box.text, text);
    QVERIFY2(box.accessibleName.startsWith(text), qPrintable(box.accessibleName));
    QVERIFY(!box.modal);
    QCOMPARE(box.barShown, lineBytes > 0);
    if (lineBytes > 0) {
        QCOMPARE(box.barMaximum, int(lineBytes));
        QVERIFY2(box.barValue > 0 && box.barValue < lineBytes, qPrintable(QString::number(box.barValue)));
    }
}

} // namespace

class TestWireFaults : public QObject
{
    Q_OBJECT

private slots:
    void readFaults_data();
    void readFaults();
    void sendFaults_data();
    void sendFaults();
    void relayFaults_data();
    void relayFaults();
    void floodOfLines();
    void tricklingPeer();
    void hugeLineOverSeveralTicks();
    void unansweredConnect_data();
    void unansweredConnect();
    void cancelledWrite_data();
    void cancelledWrite();
};

void TestWireFaults::readFaults_data()
{
    QTest::addColumn<QByteArrayList>("commands"); // for the server in slot 2, once connected
    QTest::addColumn<bool>("closes");             // slot 2 ends closed
    QTest::addColumn<QByteArrayList>("fields");   // the received list afterwards
    QTest::addColumn<QByteArray>("relayed");      // what slots 1 and 3 get

    const auto write = [](const QByteArray &bytes) { return "write " + bytes.toHex(); };
    const QByteArray binary = QByteArray("\0\xff", 2).repeated(512) + "$$$" + QByteArray("\xff\0", 2).repeated(512);

    QTest::newRow("accept then reset") << QByteArrayList{"reset"} << true << NothingReceived << QByteArray();
    QTest::newRow("close in the middle of a line")
        << QByteArrayList{write("MsgID$$$8$$$Descr"), "close"} << true << NothingReceived << QByteArray();
    QTest::newRow("close after a line")
        << QByteArrayList{write("MsgID$$$7\r\n"), "close"} << true << QByteArrayList{"MsgID", "7"}
        << QByteArray("MsgID$$$7\r\n");
    QTest::newRow("line of NUL and 0xFF bytes")
        << QByteArrayList{write(binary + "\r\n")} << false
        << QByteArrayList{QByteArray("\0\xff", 2).repeated(512), QByteArray("\xff\0", 2).repeated(512)}
        << binary + "\r\n";
    QTest::newRow("100 MiB without a line end, then close")
        << QByteArrayList{"write 78 " + QByteArray::number(100 * MiB), "close"} << true << NothingReceived
        << QByteArray();
}

// Slot 2 misbehaves while slots 1 and 3 listen. Whatever comes in is read
// in ticks; a read that fails closes slot 2 without a word.
void TestWireFaults::readFaults()
{
    QFETCH(QByteArrayList, commands);
    QFETCH(bool, closes);
    QFETCH(QByteArrayList, fields);
    QFETCH(QByteArray, relayed);

    auto window = startWindow();
    FaultInSlot2 servers{QString()};
    servers.connect(*window);
    if (QTest::currentTestFailed())
        return;
    const Memory startMemory = memoryNow();

    ModalScript script;
    for (const QByteArray &command : commands)
        QCOMPARE(servers.faulty.command(command), QByteArray("ok"));
    // A closing server is polled until the window has met the close (the big
    // case takes a few ticks); the others for a few ticks.
    QElapsedTimer clock;
    clock.start();
    for (int ticks = 0; ticks < 3 || (closes && connectedSlots(*window)[1] == '+' && finishedWithin(clock));
         ++ticks)
        tick(*window);

    QCOMPARE(script.seen().size(), 0);
    QCOMPARE(connectedSlots(*window, 3), QByteArray(closes ? "+-+" : "+++"));
    QCOMPARE(receivedFields(*window), fields);
    QCOMPARE(servers.first.received(relayed.size()), relayed);
    QCOMPARE(servers.third.received(relayed.size()), relayed);
    QCOMPARE(servers.faulty.received(), QByteArray());
    verifyPaintsQuickly(*window);

    // The hub still works: slot 1 is heard by slot 3, and by slot 2 while it
    // is still connected.
    const QByteArray after = "MsgID$$$after\r\n";
    QCOMPARE(servers.first.write(after), QByteArray("ok"));
    QCOMPARE(servers.first.command("sync"), QByteArray("ok"));
    tick(*window);
    QCOMPARE(script.seen().size(), 0);
    QCOMPARE(receivedFields(*window), (QByteArrayList{"MsgID", "after"}));
    QCOMPARE(servers.third.received(after.size()), after);
    QCOMPARE(servers.faulty.received(closes ? 0 : after.size()), closes ? QByteArray() : after);
    verifyMemoryReturned(startMemory);
}

void TestWireFaults::sendFaults_data()
{
    QTest::addColumn<QString>("fault");      // what happens to the server in slot 2
    QTest::addColumn<qint64>("valueBytes");  // the Description's size; 0 keeps "Test Msg"
    QTest::addColumn<int>("writeTimeoutMs"); // 0 keeps the window's own
    QTest::addColumn<int>("failingSend");    // the Send of three that shows the box; 0 none

    QTest::newRow("refused") << "killed before Connect All" << qint64(0) << 0 << 0;
    QTest::newRow("accept then reset") << "reset" << qint64(0) << 0 << 1;
    QTest::newRow("died before accepting") << "killed" << qint64(0) << 0 << 1;
    // A peer that merely closed takes one more write at the TCP level; its
    // system answers that write with a reset, so the next write fails.
    QTest::newRow("died after accepting") << "accepted, killed" << qint64(0) << 0 << 2;
    QTest::newRow("stopped reading, short time-out") << "stops reading" << 16 * MiB << 300 << 1;
    // Long enough for the progress box, which closes itself at the time-out.
    QTest::newRow("stopped reading, time-out with the box") << "stops reading" << 16 * MiB << 1500 << 1;
}

// Send with slot 2 dead, dying or stuck: slots 1 and 3 get every line, one
// error box tells of the failed write, and slot 2 takes no more writes:
// each later Send leaves it out and says so in its error box.
void TestWireFaults::sendFaults()
{
    QFETCH(QString, fault);
    QFETCH(qint64, valueBytes);
    QFETCH(int, writeTimeoutMs);
    QFETCH(int, failingSend);

    const int timeoutMs = writeTimeoutMs > 0 ? writeTimeoutMs : WaitBounds::DefaultWriteMs;
    auto window = startWindow(false, boundedSlot(2, WaitBounds::DefaultConnectMs, timeoutMs));
    FaultInSlot2 servers(fault);
    servers.connect(*window);
    if (QTest::currentTestFailed())
        return;
    const Memory startMemory = memoryNow();

    if (valueBytes > 0)
        sendingList(*window)->setValue(1, QByteArray(valueBytes, 'v'));

    ProgressBoxWatcher progress;
    ModalScript script;
    script.then(ModalScript::pressOk());
    const bool stuck = fault == QStringLiteral("stops reading");
    for (int send = 1; send <= 3; ++send) {
        QElapsedTimer clock;
        clock.start();
        press(button(*window, "BitBtn6"));
        const qint64 tookMs = clock.elapsed();
        QCOMPARE(script.seen().size(), failingSend > 0 && send >= failingSend ? send - failingSend + 1 : 0);
        if (stuck && send == failingSend) {
            // The write gave up once the system had taken nothing for the
            // time-out, and the window never froze for good.
            QVERIFY2(lastedAtLeast(tookMs, timeoutMs) && finishedWithin(clock), qPrintable(QString::number(tookMs)));
        }
    }
    // Every Send after the failed one leaves slot 2 out, and names it.
    for (qsizetype later = 1; later < script.seen().size(); ++later) {
        QCOMPARE(script.seen()[later].kind, QStringLiteral("error"));
        QCOMPARE(script.seen()[later].text,
                 HubSession::skippedText(QStringLiteral("127.0.0.1:%1").arg(servers.faulty.port())));
    }
    // The failure names the server, as every box about one server does.
    const QString faulty = QStringLiteral("127.0.0.1:%1: ").arg(servers.faulty.port());
    if (failingSend > 0)
        QVERIFY2(script.seen()[0].text.startsWith(faulty + QStringLiteral("Socket Error # ")), qPrintable(script.seen()[0].text));
    if (stuck)
        QVERIFY2(script.seen()[0].text.startsWith(faulty + QStringLiteral("Socket Error # %1\r\n").arg(ETIMEDOUT)),
                 qPrintable(script.seen()[0].text));
    // A box shows for a wait that outlasts LineConnection::ShowWaitAfterMs
    // (500 ms); a slow machine may show one for the readers too.
    if (stuck && timeoutMs > 1000)
        QCOMPARE(progress.seen(progressText("Sending", servers.faulty.port())).size(), 1);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(sendingSlots(*window, 3), QByteArray("+-+"));

    sendingList(*window)->replaceAll({{"MsgID", "1000"}, {"Description", "Test Msg"}});
    verifyMemoryReturned(startMemory);
    const QByteArray value = valueBytes > 0 ? QByteArray(valueBytes, 'v') : QByteArray("Test Msg");
    const QByteArray expected = ("MsgID$$$1000$$$Description$$$" + value + "\r\n").repeated(3);
    const QByteArray atFirst = servers.first.received(expected.size());
    QVERIFY2(atFirst == expected, qPrintable(QStringLiteral("slot 1 got %1 of %2 bytes").arg(atFirst.size()).arg(expected.size())));
    const QByteArray atThird = servers.third.received(expected.size());
    QVERIFY2(atThird == expected, qPrintable(QStringLiteral("slot 3 got %1 of %2 bytes").arg(atThird.size()).arg(expected.size())));
}

void TestWireFaults::relayFaults_data()
{
    QTest::addColumn<QString>("fault");      // what happens to the server in slot 2
    QTest::addColumn<qint64>("valueBytes");  // the relayed value's size
    QTest::addColumn<int>("writeTimeoutMs");

    QTest::newRow("target reset") << "reset" << qint64(1) << 300;
    QTest::newRow("target died before accepting") << "killed" << qint64(1) << 300;
    QTest::newRow("target stopped reading") << "stops reading" << 16 * MiB << 300;
}

// Slot 1 speaks, slot 2 cannot take the relayed line, slot 3 listens: slot 3
// gets the line, one error box tells of the failed write, slot 2 is closed,
// and the hub goes on.
void TestWireFaults::relayFaults()
{
    QFETCH(QString, fault);
    QFETCH(qint64, valueBytes);
    QFETCH(int, writeTimeoutMs);

    auto window = startWindow(false, boundedSlot(2, WaitBounds::DefaultConnectMs, writeTimeoutMs));
    FaultInSlot2 servers(fault);
    servers.connect(*window);
    if (QTest::currentTestFailed())
        return;
    const Memory startMemory = memoryNow();

    // The line goes out in pieces; the window may need more than one tick to
    // take it all in.
    QCOMPARE(servers.first.write("MsgID$$$"), QByteArray("ok"));
    QCOMPARE(servers.first.command("write 76 " + QByteArray::number(valueBytes)), QByteArray("ok"));
    QCOMPARE(servers.first.write("\r\n"), QByteArray("ok"));
    ModalScript script;
    script.then(ModalScript::pressOk());
    QElapsedTimer clock;
    clock.start();
    while (receivedFields(*window) == NothingReceived && finishedWithin(clock))
        tick(*window);

    verifyOneSocketError(script);
    QCOMPARE(sendingSlots(*window, 3), QByteArray("+-+"));
    {
        const QByteArray value(valueBytes, 'v');
        QVERIFY(receivedFields(*window) == (QByteArrayList{"MsgID", value}));
        const QByteArray relayed = "MsgID$$$" + value + "\r\n";
        const QByteArray atThird = servers.third.received(relayed.size());
        QVERIFY2(atThird == relayed,
                 qPrintable(QStringLiteral("slot 3 got %1 bytes").arg(atThird.size())));
    }
    QCOMPARE(servers.first.received(), QByteArray());
    verifyPaintsQuickly(*window);

    // The next lines are relayed to slot 3 alone. A slot 2 still connected
    // (its server stopped reading, but is read) is named once, in the first
    // relay that leaves it out; a closed one is no longer a target.
    const bool stillRead = fault == QStringLiteral("stops reading");
    QCOMPARE(connectedSlots(*window, 3), QByteArray(stillRead ? "+++" : "+-+"));
    script.then(ModalScript::pressOk());
    for (const QByteArray &next : {QByteArray("MsgID$$$2\r\n"), QByteArray("MsgID$$$3\r\n")}) {
        QCOMPARE(servers.first.write(next), QByteArray("ok"));
        QCOMPARE(servers.first.command("sync"), QByteArray("ok"));
        tick(*window);
        QCOMPARE(receivedFields(*window), (QByteArrayList{"MsgID", next.mid(8, 1)}));
        QCOMPARE(servers.third.received(next.size()), next);
    }
    QCOMPARE(script.seen().size(), stillRead ? 2 : 1);
    if (stillRead)
        QCOMPARE(script.seen()[1].text, HubSession::skippedText(QStringLiteral("127.0.0.1:%1").arg(servers.faulty.port())));
    verifyMemoryReturned(startMemory);
}

// Two servers each send 10,000 lines at once. Every tick takes at most one
// line from each and relays it to the other: once all have come in, after
// 10,000 ticks or more (a server a loaded machine keeps waiting lets a tick
// find nothing), each has heard every line of the other exactly once, in
// order, and nothing else.
void TestWireFaults::floodOfLines()
{
    constexpr int Lines = 10000;
    auto window = startWindow();
    FaultServer first, second;
    QCOMPARE(connectAll(*window, {&first, &second}), QStringList());
    QCOMPARE(acceptAll({&first, &second}), QByteArray("ok"));
    const Memory startMemory = memoryNow();

    QCOMPARE(first.command("lines A " + QByteArray::number(Lines)), QByteArray("ok"));
    QCOMPARE(second.command("lines B " + QByteArray::number(Lines)), QByteArray("ok"));
    ModalScript script;
    QSignalSpy lines(hub(*window), &ServerHub::lineReceived);
    QElapsedTimer clock;
    clock.start();
    int ticks = 0;
    for (; lines.size() < 2 * Lines && finishedWithin(clock, 2 * HangMs); ++ticks)
        tick(*window);
    QCOMPARE(lines.size(), 2 * Lines);
    QVERIFY2(ticks >= Lines, qPrintable(QString::number(ticks)));
    QCOMPARE(script.seen().size(), 0);
    QCOMPARE(receivedFields(*window), (QByteArrayList{"B", QByteArray::number(Lines)}));

    QByteArray linesOfA, linesOfB;
    for (int i = 1; i <= Lines; ++i) {
        linesOfA += "A$$$" + QByteArray::number(i) + "\r\n";
        linesOfB += "B$$$" + QByteArray::number(i) + "\r\n";
    }
    QCOMPARE(first.received(linesOfB.size()), linesOfB);
    QCOMPARE(second.received(linesOfA.size()), linesOfA);

    tick(*window);
    QCOMPARE(first.received(), QByteArray());
    QCOMPARE(second.received(), QByteArray());
    QCOMPARE(connectedSlots(*window, 2), QByteArray("++"));
    verifyMemoryReturned(startMemory);
}

// Slot 1 sends a few bytes every half millisecond and never ends its line.
// Each tick still returns at once (the read gives up after its budget),
// nothing is shown or relayed, and slot 2 is still heard.
void TestWireFaults::tricklingPeer()
{
    auto window = startWindow();
    FaultServer trickler, other;
    QCOMPARE(connectAll(*window, {&trickler, &other}), QStringList());
    QCOMPARE(acceptAll({&trickler, &other}), QByteArray("ok"));
    // 60 s of trickle: longer than the hang limit, so a tick that waited for
    // the line's end would be caught.
    QCOMPARE(trickler.command("trickle " + QByteArray("trickle!").toHex() + " 120000 500"), QByteArray("ok"));

    ModalScript script;
    for (int ticks = 0; ticks < 5; ++ticks) {
        QElapsedTimer clock;
        clock.start();
        tick(*window);
        QVERIFY2(finishedWithin(clock), qPrintable(QString::number(clock.elapsed())));
    }
    QCOMPARE(script.seen().size(), 0);
    QCOMPARE(receivedFields(*window), NothingReceived);
    QCOMPARE(connectedSlots(*window, 1), QByteArray("+"));

    QCOMPARE(other.write("MsgID$$$heard\r\n"), QByteArray("ok"));
    QCOMPARE(other.command("sync"), QByteArray("ok"));
    tick(*window);
    QCOMPARE(receivedFields(*window), (QByteArrayList{"MsgID", "heard"}));
    QCOMPARE(other.received(), QByteArray());
}

// A line of 100 MiB sent at full speed takes several ticks to come in; it is
// shown and relayed once, whole, when its end arrives.
void TestWireFaults::hugeLineOverSeveralTicks()
{
    auto window = startWindow();
    FaultServer source, target;
    QCOMPARE(connectAll(*window, {&source, &target}), QStringList());
    QCOMPARE(acceptAll({&source, &target}), QByteArray("ok"));
    const Memory startMemory = memoryNow();

    QCOMPARE(source.write("MsgID$$$"), QByteArray("ok"));
    QCOMPARE(source.command("write 76 " + QByteArray::number(100 * MiB)), QByteArray("ok"));
    QCOMPARE(source.write("\r\n"), QByteArray("ok"));
    ModalScript script;
    QElapsedTimer clock;
    clock.start();
    int ticks = 0;
    while (receivedFields(*window) == NothingReceived && finishedWithin(clock, 2 * HangMs)) {
        tick(*window);
        ++ticks;
    }
    qInfo("100 MiB line in %d ticks", ticks);
    QCOMPARE(script.seen().size(), 0);
    {
        const QByteArray value(100 * MiB, 'v');
        QVERIFY(receivedFields(*window) == (QByteArrayList{"MsgID", value}));
        const QByteArray relayed = "MsgID$$$" + value + "\r\n";
        const QByteArray atTarget = target.received(relayed.size());
        QVERIFY2(atTarget == relayed,
                 qPrintable(QStringLiteral("slot 2 got %1 bytes").arg(atTarget.size())));
    }
    for (int more = 0; more < 3; ++more)
        tick(*window);
    QCOMPARE(target.received(), QByteArray());
    QCOMPARE(source.received(), QByteArray());
    receivedList(*window)->show(ReceivedLine::of({}));
    verifyMemoryReturned(startMemory);
}

void TestWireFaults::unansweredConnect_data()
{
    QTest::addColumn<int>("connectTimeoutMs");
    QTest::addColumn<QString>("cancel"); // how the progress box is cancelled; "" not at all

    QTest::newRow("short time-out") << 300 << QString();
    QTest::newRow("time-out with the box") << 1500 << QString();
    // A bound no test run reaches: only the cancel can end these waits.
    QTest::newRow("Cancel pressed") << 600000 << QStringLiteral("button");
    QTest::newRow("Esc pressed") << 600000 << QStringLiteral("Esc");
}

// A server that never answers the handshake (its accept queue is full) is a
// failed connect once the bound runs out or the operator cancels, and Connect
// All goes on with the next server.
void TestWireFaults::unansweredConnect()
{
    QFETCH(int, connectTimeoutMs);
    QFETCH(QString, cancel);

    UnansweredServer unanswered;
    auto window = startWindow(/*pollTimerRunning=*/true, boundedSlot(1, connectTimeoutMs, WaitBounds::DefaultWriteMs));
    FaultServer good;
    addServer(*window, QStringLiteral("127.0.0.1"), unanswered.portText());
    addServer(*window, QStringLiteral("127.0.0.1"), QString::number(good.port()));

    const QString boxText = progressText("Connecting", unanswered.port());
    ProgressBoxWatcher progress(cancel.isEmpty() ? QString() : boxText, 100);
    if (cancel == QStringLiteral("Esc"))
        progress.cancelWithEscape();
    ModalScript script;
    script.then(ModalScript::pressOk());
    QElapsedTimer clock;
    clock.start();
    press(button(*window, "BitBtn1"));
    pollTimer(*window)->stop();
    QVERIFY2(clock.elapsed() < connectTimeoutMs || cancel.isEmpty(), "the connect was not cancelled");
    QCOMPARE(script.texts(), QStringList{"Error:Server is not avaialble"});
    if (connectTimeoutMs > 1000)
        QCOMPARE(progress.seen().size(), 1);
    for (const ProgressBoxWatcher::Seen &box : progress.seen())
        verifyProgressBox(box, boxText, 0);
    QCOMPARE(connectedSlots(*window, 2), QByteArray("-+"));
    QCOMPARE(good.command("accept"), QByteArray("ok"));
}

void TestWireFaults::cancelledWrite_data()
{
    QTest::addColumn<bool>("relay"); // the line comes from slot 3; else it is sent
    QTest::newRow("Send") << false;
    QTest::newRow("relay") << true;
}

// Slot 1's server reads nothing, slot 2's reads, slot 3's talks. A line of
// 16 MiB stalls on slot 1; the box shows, and Cancel there fails slot 1's
// write alone: slot 2 still gets the whole line, and slot 1's server gets a
// prefix of it and then the end, nothing of the lines relayed meanwhile and
// afterwards.
void TestWireFaults::cancelledWrite()
{
    QFETCH(bool, relay);

    RawListener stuckListener(8, 4096);
    auto window = startWindow();
    FaultServer reader, talker;
    addServer(*window, QStringLiteral("127.0.0.1"), stuckListener.portText());
    QCOMPARE(connectAll(*window, {&reader, &talker}), QStringList());
    QCOMPARE(acceptAll({&reader, &talker}), QByteArray("ok"));
    const int stuck = stuckListener.accept();
    QVERIFY(stuck >= 0);

    const QByteArray value(16 * MiB, 'v');
    const QByteArray line = "MsgID$$$" + value + "\r\n";
    const QByteArray later = "MsgID$$$later\r\n";
    bool sentLater = false;
    // Ticks come every 50 ms while the box is up; they must do nothing.
    pollTimer(*window)->start(50);
    const QString boxText = progressText("Sending", stuckListener.port());
    ProgressBoxWatcher progress(boxText, 300, [&] {
        if (!sentLater)
            QCOMPARE(talker.write(later), QByteArray("ok"));
        sentLater = true;
    });
    ModalScript script;
    script.then(ModalScript::pressOk());
    if (relay) {
        QCOMPARE(talker.write("MsgID$$$"), QByteArray("ok"));
        QCOMPARE(talker.command("write 76 " + QByteArray::number(value.size())), QByteArray("ok"));
        QCOMPARE(talker.write("\r\n"), QByteArray("ok"));
        waitUntil([&] { return !script.seen().isEmpty(); });
    } else {
        sendingList(*window)->replaceAll({{"MsgID", value}});
        press(button(*window, "BitBtn6"));
    }
    QCOMPARE(script.texts().first(), "Sending to 127.0.0.1:" + stuckListener.portText() + " was cancelled.");
    QCOMPARE(script.seen()[0].kind, QStringLiteral("error"));
    QCOMPARE(progress.seen(boxText).size(), 1);
    verifyProgressBox(progress.seen(boxText)[0], boxText, line.size());

    // The line the talker sent while the box was up is relayed by the next
    // ticks, to slot 2 alone; the relay names slot 1, once.
    waitUntil([&] { return receivedFields(*window) == QByteArrayList{"MsgID", "later"}; });
    waitUntil([&] { return script.seen().size() >= 2 && !isBoxOpen(); });
    pollTimer(*window)->stop();
    settle(*window);
    QCOMPARE(script.texts(), (QStringList{"Sending to 127.0.0.1:" + stuckListener.portText() + " was cancelled.", HubSession::skippedText("127.0.0.1:" + stuckListener.portText())}));
    QCOMPARE(receivedFields(*window), (QByteArrayList{"MsgID", "later"}));
    QCOMPARE(sendingSlots(*window, 3), QByteArray("-++"));
    QCOMPARE(connectedSlots(*window, 3), QByteArray("+++"));
    {
        const QByteArray atReader = reader.received(line.size() + later.size());
        QVERIFY2(atReader == line + later, qPrintable(QStringLiteral("slot 2 got %1 bytes").arg(atReader.size())));
        const QByteArray atTalker = talker.received(relay ? 0 : line.size());
        QVERIFY2(atTalker == (relay ? QByteArray() : line), qPrintable(QString::number(atTalker.size())));
        bool ended = false;
        const QByteArray atStuck = receivedUntilEnd(stuck, &ended);
        QVERIFY(ended);
        QVERIFY2(!atStuck.isEmpty() && atStuck.size() < line.size() && line.startsWith(atStuck),
                 qPrintable(QStringLiteral("slot 1 got %1 bytes").arg(atStuck.size())));
    }
}

QTEST_MAIN(TestWireFaults)
#include "tst_wirefaults.moc"
