// The real program, ended by the signals a desktop session, a terminal or a
// service manager sends, and by quit() (which the session manager's end
// sends too): it ends as its Close button does and exits normally, rather
// than being killed by the signal, and it never waits for a box that no one
// is there to answer.
//
// The end of a session with a box open runs the real window in a child
// process of this test: the child (this program, started with
// WindowChildArgument) opens the box, says "ready", and then runs the window
// as the program's main() does, signals and all.

#include "application.h"
#include "commandqueue.h"
#include "hangdetector.h"
#include "keyvaluelist.h"
#include "mainwindow.h"
#include "netsupport.h"
#include "serverhub.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>

using namespace TestSupport;

namespace {

constexpr char WindowChildArgument[] = "--window-child";
constexpr qsizetype LineValueBytes = 8 << 20;

// Whether the process `pid` catches `signal` (its handler is installed), as
// /proc tells it: before that, the signal would still end it at once.
bool catches(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const quint64 mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask & (quint64(1) << (signal - 1)));
        }
    }
    return false;
}

QProcessEnvironment offscreen()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

QByteArray sentLine()
{
    return "MsgID$$$" + QByteArray(LineValueBytes, 'v') + "$$$Description$$$Test Msg\r\n";
}

// ---- the child: the real window with a box open

template<typename T>
T *part(const QObject &window, const char *name)
{
    return window.findChild<T *>(QLatin1StringView(name));
}

QDialog *openModal(const char *name)
{
    auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget());
    return modal && modal->isVisible() && modal->objectName() == QLatin1StringView(name) ? modal : nullptr;
}

QWidget *shownProgressBox()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1StringView("progressBox") && widget->isVisible())
            return widget;
    }
    return nullptr;
}

QByteArray keysOf(const Tolvane::KeyValueList &list)
{
    QByteArrayList keys;
    for (const Tolvane::KeyValue &entry : list.entries())
        keys << entry.key;
    return keys.join(',');
}

// Arguments: the box to open, the reader's port, the line ("none", "in
// flight", "lost") and a message file for the Load dialog to point at.
// Prints "ready" once the box is open, then, after the window has closed,
// what the lists hold and every box that showed after "ready".
int runWindowChild(const QStringList &arguments)
{
    const auto fail = [](const char *what) {
        std::printf("child failed: %s\n", what);
        std::fflush(stdout);
        return 3;
    };
    if (arguments.size() != 4)
        return fail("arguments");
    const QString box = arguments[0];
    const QString port = arguments[1];
    const QString line = arguments[2];
    const QString file = arguments[3];

    Tolvane::setUpApplication();
    Tolvane::MainWindow window;
    window.show();
    auto *serverIp = part<QLineEdit>(window, "edtIPAddress");
    auto *sendingList = part<Tolvane::KeyValueList>(window, "sendingList");
    auto *serverList = part<Tolvane::KeyValueList>(window, "serverList");
    auto *hub = part<Tolvane::ServerHub>(window, "serverHub");
    part<QLineEdit>(window, "edtPort")->setText(port);
    part<QPushButton>(window, "BitBtn10")->click();
    part<QPushButton>(window, "BitBtn1")->click();
    const auto *turns = part<Tolvane::CommandQueue>(window, "commandQueue");
    if (!waitUntil([&] { return hub->isIdle() && turns->isEmpty() && hub->slotStates().isConnected(1); }))
        return fail("connect");

    if (line != QLatin1String("none")) {
        sendingList->replaceAll({{"MsgID", QByteArray(LineValueBytes, 'v')}, {"Description", "Test Msg"}});
        part<QPushButton>(window, "BitBtn6")->click();
        if (!waitUntil([] { return shownProgressBox() != nullptr; }))
            return fail("no progress box for the Send");
    }

    QDialog *open = nullptr;
    if (box == QLatin1String("information")) {
        serverIp->clear();
        part<QPushButton>(window, "BitBtn10")->click();
        waitUntil([&] { return (open = openModal("informationBox")) != nullptr; });
    } else if (box == QLatin1String("confirmation")) {
        part<QPushButton>(window, "BitBtn3")->click();
        waitUntil([&] { return (open = openModal("confirmationBox")) != nullptr; });
    } else if (box == QLatin1String("Remove Server")) {
        part<QPushButton>(window, "btnRemove")->click();
        waitUntil([&] { return (open = openModal("confirmationBox")) != nullptr; });
    } else {
        part<QPushButton>(window, "BitBtn4")->click();
        QDialog *dialog = nullptr;
        waitUntil([&] { return (dialog = openModal("OpenDialog")) != nullptr; });
        if (!dialog)
            return fail("no open dialog");
        // A file the dialog would load if it were accepted.
        qobject_cast<QFileDialog *>(dialog)->selectFile(file);
        if (box == QLatin1String("file dialog")) {
            open = dialog;
        } else {
            qobject_cast<QFileDialog *>(dialog)->selectFile(file + QStringLiteral(".missing"));
            dialog->accept();
            waitUntil([&] { return (open = openModal("errorBox")) != nullptr; });
        }
    }
    if (!open)
        return fail("the box did not open");
    if (line != QLatin1String("none") && hub->isIdle())
        return fail("the Send was over before the box opened");
    // A lost line: the reader does not read again within the Close's bound,
    // the program's write bound counted from the Close.

    // Every box that shows from now on.
    QSet<QWidget *> seen;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible())
            seen.insert(widget);
    }
    QStringList later;
    QTimer boxWatch;
    boxWatch.setInterval(5);
    QObject::connect(&boxWatch, &QTimer::timeout, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog *>(widget) && widget->isVisible() && !seen.contains(widget)) {
                seen.insert(widget);
                later << widget->objectName();
            }
        }
    });
    boxWatch.start();
    // "quit" on standard input: the application's quit().
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char bytes[16];
        if (::read(0, bytes, sizeof bytes) > 0 && bytes[0] == 'q')
            QCoreApplication::quit();
        else
            input.setEnabled(false);
    });
    std::printf("ready\n");
    std::fflush(stdout);

    const int code = Tolvane::runMainWindow(window);
    std::printf("servers %lld, keys %s, boxes afterwards: %s.\n", qlonglong(serverList->count()),
                keysOf(*sendingList).constData(), qPrintable(later.join(u',')));
    std::fflush(stdout);
    return code;
}

} // namespace

class TestSignals : public QObject
{
    Q_OBJECT

private slots:
    void signalCloses_data();
    void signalCloses();
    void sessionEndAnswersBoxes_data();
    void sessionEndAnswersBoxes();
};

void TestSignals::signalCloses_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("times");
    QTest::newRow("SIGTERM") << int(SIGTERM) << 1;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 1;
    QTest::newRow("SIGINT") << int(SIGINT) << 1;
    QTest::newRow("SIGTERM three times in a row") << int(SIGTERM) << 3;
}

void TestSignals::signalCloses()
{
    QFETCH(int, signal);
    QFETCH(int, times);
    QProcess program;
    program.setProcessEnvironment(offscreen());
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(TOLVANE_PATH), {});
    QVERIFY2(program.waitForStarted(HangMs), qPrintable(program.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(catches(program.processId(), signal), HangMs);
    for (int i = 0; i < times; ++i)
        QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
    QVERIFY2(program.waitForFinished(HangMs), "the program did not end");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void TestSignals::sessionEndAnswersBoxes_data()
{
    QTest::addColumn<QString>("how");  // a signal's name, or "quit()"
    QTest::addColumn<QString>("box");  // the box open when the session ends
    QTest::addColumn<QString>("line"); // "none", "in flight" to a reader that waits, "lost"
    const char *const ends[] = {"SIGTERM", "SIGHUP", "SIGINT", "quit()"};
    for (const char *how : ends) {
        for (const char *box : {"information", "error", "confirmation", "Remove Server", "file dialog"}) {
            for (const char *line : {"none", "in flight"})
                QTest::addRow("%s, %s box, line %s", how, box, line) << QString::fromLatin1(how)
                                                                     << QString::fromLatin1(box)
                                                                     << QString::fromLatin1(line);
        }
        QTest::addRow("%s, confirmation box, line lost", how)
            << QString::fromLatin1(how) << QStringLiteral("confirmation") << QStringLiteral("lost");
    }
}

// The session ends while a box waits for the operator, a Send perhaps on its
// way: the box gets its safe answer (nothing it would do on Yes is done), no
// box shows afterwards, and the program goes at once, giving the line its
// bound. A line written whole reaches the reader, then the end; one that
// could not be is named on standard error, and the program exits with 1.
void TestSignals::sessionEndAnswersBoxes()
{
    QFETCH(QString, how);
    QFETCH(QString, box);
    QFETCH(QString, line);

    // Held until the session has ended, so the line is still on its way; a
    // lost line's reader, until the program has ended.
    const bool lost = line == QLatin1String("lost");
    ReadingServer reader(lost ? 4096 : 0);
    reader.holdReading(line != QLatin1String("none"));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString messageFile = dir.filePath(QStringLiteral("other.XML"));
    {
        QFile file(messageFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<?xml version=\"1.0\"?>\n<Msg><Head><MsgID>2</MsgID><Description>loaded</Description></Head>"
                   "<Body><Item><Key>Loaded</Key><Value>yes</Value></Item></Body></Msg>\n");
    }

    QProcess program;
    program.setProcessEnvironment(offscreen());
    program.start(QCoreApplication::applicationFilePath(),
                  {QString::fromLatin1(WindowChildArgument), box, reader.portText(), line, messageFile});
    QVERIFY2(program.waitForStarted(HangMs), qPrintable(program.errorString()));
    QByteArray output;
    const QDeadlineTimer ready = hangDeadline();
    while (!output.contains("ready\n") && !output.contains("child failed") && !ready.hasExpired()) {
        program.waitForReadyRead(remainingMs(ready));
        output += program.readAllStandardOutput();
    }
    QVERIFY2(output.contains("ready\n"), output.constData());

    if (how == QLatin1String("quit()")) {
        QCOMPARE(program.write("quit\n"), 5);
        QVERIFY(program.waitForBytesWritten(HangMs));
    } else {
        const int signal = how == QLatin1String("SIGTERM") ? SIGTERM : how == QLatin1String("SIGHUP") ? SIGHUP
                                                                                                      : SIGINT;
        QTRY_VERIFY_WITH_TIMEOUT(catches(program.processId(), signal), HangMs);
        QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
    }
    if (!lost)
        reader.holdReading(false);
    QVERIFY2(program.waitForFinished(HangMs), "the program did not end");
    reader.holdReading(false);
    output += program.readAllStandardOutput();
    const QByteArray errors = program.readAllStandardError();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);

    // Nothing a box would have done on Yes or OK was done: the server is
    // still listed, the keys are the composed message's, no file was loaded.
    QVERIFY2(output.contains("servers 1, keys MsgID,Description, boxes afterwards: .\n"), output.constData());

    bool ended = false;
    const QByteArray heard = reader.heardUntilEnd(&ended);
    QVERIFY(ended);
    QByteArrayList named;
    for (const QByteArray &errorLine : errors.split('\n')) {
        if (errorLine.startsWith("127.0.0.1:"))
            named << errorLine;
        // The rest (a sanitizer's report among it) goes where CTest logs it.
        else if (!errorLine.isEmpty() && !errorLine.contains("propagateSizeHints"))
            std::fprintf(stderr, "child: %s\n", errorLine.constData());
    }
    if (lost) {
        QCOMPARE(program.exitCode(), 1);
        QVERIFY2(heard.size() < sentLine().size() && sentLine().startsWith(heard),
                 qPrintable(QStringLiteral("the reader got %1 bytes").arg(heard.size())));
        QCOMPARE(named.size(), 1);
        QVERIFY2(named[0].startsWith("127.0.0.1:" + reader.portText().toLatin1() + ": "), named[0].constData());
    } else {
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(named.isEmpty(), errors.constData());
        const QByteArray expected = line == QLatin1String("none") ? QByteArray() : sentLine();
        QVERIFY2(heard == expected, qPrintable(QStringLiteral("the reader got %1 bytes").arg(heard.size())));
    }
}

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], WindowChildArgument) == 0) {
        QApplication app(argc, argv);
        return runWindowChild(QCoreApplication::arguments().mid(2));
    }
    QCoreApplication app(argc, argv);
    TestSignals test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signals.moc"
