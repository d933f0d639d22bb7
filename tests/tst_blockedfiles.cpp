// Files whose read never returns, as on a hung network share: as root, a
// name that leads to /proc/kmsg once the test has read the kernel's log
// empty, so that a blocking read of it waits for the next kernel message.
// A Load of it is given up at once by Cancel and Esc, with the command's
// turn given back; Close, quit() and a signal end the program, which does
// not wait for the worker still blocked. The file dialog shows such a file
// without reading it. Skipped when not root or /proc/kmsg cannot be read.
//
// The program's end runs the real window in a child process of this test
// (this program, started with WindowChildArgument), as main() runs it.

#include "application.h"
#include "guitest.h"
#include "hangdetector.h"

#include "keyvaluegrid.h"
#include "keyvaluelist.h"

#include <QFileSystemModel>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

using namespace Tolvane;
using namespace TestSupport;

namespace {

constexpr char WindowChildArgument[] = "--window-child";
constexpr char KernelLog[] = "/proc/kmsg";

// Reads the kernel's log empty without blocking: a blocking read of it then
// waits for the next message. False when this process cannot read it.
bool drainKernelLog()
{
    if (::geteuid() != 0)
        return false;
    const int fd = ::open(KernelLog, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[64 * 1024];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    }
    const bool drained = got < 0 && errno == EAGAIN;
    ::close(fd);
    return drained;
}

// A message file by its name, whose read blocks.
QString makeBlockedFile(const QTemporaryDir &dir)
{
    const QString path = dir.filePath(QStringLiteral("kmsg.XML"));
    return QFile::link(QString::fromLatin1(KernelLog), path) ? path : QString();
}

const QList<KeyValue> Composed = {{"MsgID", "42"}, {"Description", "composed"}};

// The window with Load and AddKey available and a message composed.
std::unique_ptr<MainWindow> windowWithMessage()
{
    auto window = startWindow();
    action(*window, "actLoad")->setEnabled(true);
    action(*window, "actAddKey")->setEnabled(true);
    grid(*window, "vleSending")->setEnabled(true);
    sendingList(*window)->replaceAll(Composed);
    return window;
}

// ---- the child: the real window, its Load blocked in read()

// Arguments: the blocked file. Prints "ready" once the Load's progress box
// shows, then, after the window has closed, the keys of the sending list.
// "quit" on standard input quits the application, "close" closes the window.
int runWindowChild(const QStringList &arguments)
{
    const auto fail = [](const char *what) {
        std::printf("child failed: %s\n", what);
        std::fflush(stdout);
        return 3;
    };
    if (arguments.size() != 1)
        return fail("arguments");
    setUpApplication();
    MainWindow window;
    window.show();
    part<QAction>(window, "actLoad")->setEnabled(true);
    part<QPushButton>(window, "BitBtn4")->click();
    QFileDialog *dialog = nullptr;
    waitUntil([&] { return (dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) != nullptr; });
    if (!dialog)
        return fail("no open dialog");
    dialog->selectFile(arguments[0]);
    static_cast<QDialog *>(dialog)->accept();
    if (!waitUntil([] { return progressBox() != nullptr; }))
        return fail("no progress box for the Load");
    if (progressBox()->labelText() != QStringLiteral("Loading kmsg.XML\u2026"))
        return fail("not the Load's progress box");

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input, &window] {
        char bytes[16] = {};
        if (::read(0, bytes, sizeof bytes) <= 0)
            input.setEnabled(false);
        else if (bytes[0] == 'q')
            QCoreApplication::quit();
        else if (bytes[0] == 'c')
            window.close();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    const int code = runMainWindow(window);
    std::printf("keys %s.\n", keysOf(*part<KeyValueList>(window, "sendingList")).join(',').constData());
    std::fflush(stdout);
    return code;
}

// Whether the process `pid` catches `signal`, as /proc tells it.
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

} // namespace

class TestBlockedFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void givenUpWhileReadBlocks_data();
    void givenUpWhileReadBlocks();
    void programEndsWhileReadBlocks_data();
    void programEndsWhileReadBlocks();
    void dialogReadsNoFile();

private:
    QTemporaryDir m_dir;
    QString m_blocked;
};

void TestBlockedFiles::initTestCase()
{
    if (!drainKernelLog())
        QSKIP("needs root and a readable /proc/kmsg for a read that blocks");
    QVERIFY(m_dir.isValid());
    m_blocked = makeBlockedFile(m_dir);
    QVERIFY(!m_blocked.isEmpty());
}

// A kernel message since the last test would end the next read.
void TestBlockedFiles::init()
{
    QVERIFY(drainKernelLog());
}

void TestBlockedFiles::givenUpWhileReadBlocks_data()
{
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Cancel clicked") << false;
    QTest::newRow("Esc in the window") << true;
}

// The worker is blocked in read() for good. Cancel or Esc ends the Load at
// once: the list is as it was and the turn is given back, so the command
// given next runs.
void TestBlockedFiles::givenUpWhileReadBlocks()
{
    QFETCH(bool, byEscape);
    auto window = windowWithMessage();
    ModalScript script;
    script.then(ModalScript::chooseFile(m_blocked)).then(ModalScript::typeAndAccept(QStringLiteral("After")));
    click(button(*window, "BitBtn4"));
    QVERIFY2(waitUntil([] { return progressBox() != nullptr; }), "no progress box for the blocked Load");
    QCOMPARE(progressBox()->labelText(), QStringLiteral("Loading kmsg.XML\u2026"));
    if (byEscape) {
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    } else {
        QTest::mouseClick(progressBox()->findChild<QPushButton *>(), Qt::LeftButton);
    }
    QVERIFY2(waitUntil([] { return progressBox() == nullptr; }), "the Load was not given up");
    QVERIFY2(waitUntil([&] { return commandQueue(*window)->isEmpty(); }), "the Load kept its turn");
    QCOMPARE(sendingList(*window)->entries(), Composed);

    press(button(*window, "BitBtn2"));
    QCOMPARE(script.seen().size(), 2);
    QCOMPARE(keysOf(*sendingList(*window)).join(','), QByteArray("MsgID,Description,After"));
}

void TestBlockedFiles::programEndsWhileReadBlocks_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Close") << QStringLiteral("close");
    QTest::newRow("quit()") << QStringLiteral("quit");
    QTest::newRow("SIGTERM") << QStringLiteral("SIGTERM");
}

// Close, quit() and a signal end the program while its Load is blocked in
// read(): the window goes, the list as it was, and the process exits
// normally without waiting for the worker.
void TestBlockedFiles::programEndsWhileReadBlocks()
{
    QFETCH(QString, how);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(WindowChildArgument), m_blocked});
    QVERIFY2(program.waitForStarted(HangMs), qPrintable(program.errorString()));
    QByteArray output;
    const QDeadlineTimer ready = hangDeadline();
    while (!output.contains("ready\n") && !output.contains("child failed") && !ready.hasExpired()) {
        program.waitForReadyRead(remainingMs(ready));
        output += program.readAllStandardOutput();
    }
    QVERIFY2(output.contains("ready\n"), output.constData());

    if (how == QLatin1String("SIGTERM")) {
        QTRY_VERIFY_WITH_TIMEOUT(catches(program.processId(), SIGTERM), HangMs);
        QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
    } else {
        const QByteArray command = how.toLatin1() + '\n';
        QCOMPARE(program.write(command), command.size());
        QVERIFY(program.waitForBytesWritten(HangMs));
    }
    QVERIFY2(program.waitForFinished(HangMs), "the program did not end");
    output += program.readAllStandardOutput();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY2(output.contains("keys MsgID,Description.\n"), output.constData());
}

// The open dialog shows a folder holding a file whose read blocks, and /proc
// typed into its file name: nothing reads a file to type it, so the window
// goes on and every entry gets its type.
void TestBlockedFiles::dialogReadsNoFile()
{
    auto window = windowWithMessage();
    bool typed = false;
    ModalScript script;
    script.then([&](QWidget *box) {
        auto *dialog = qobject_cast<QFileDialog *>(box);
        QVERIFY(dialog);
        auto *model = dialog->findChild<QFileSystemModel *>();
        QVERIFY(model);
        dialog->setDirectory(m_dir.path());
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setFocus();
        QTest::keyClicks(name, QStringLiteral("/proc/"));
        for (const QString &path : {m_blocked, QString::fromLatin1(KernelLog)}) {
            const auto typeOf = [&] { return model->index(path, 2).data().toString(); };
            QVERIFY2(waitUntil([&] { return !typeOf().isEmpty(); }), qPrintable(path + " got no type"));
        }
        dialog->grab();
        typed = true;
        dialog->reject();
    });
    {
        const HangWatchdog watch("The open dialog on a file whose read blocks", std::chrono::milliseconds(2 * HangMs));
        press(button(*window, "BitBtn4"));
    }
    QVERIFY(typed);
    QCOMPARE(sendingList(*window)->entries(), Composed);
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], WindowChildArgument) == 0)
        return runWindowChild(QCoreApplication::arguments().mid(2));
    TestBlockedFiles test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_blockedfiles.moc"
