// What the window system shows as the title of the window and of each box.
// On X11 Qt may add text to the title it hands to the window system that
// windowTitle() never shows, so this test runs the real window on the xcb
// platform, against an Xvfb server of its own, and reads _NET_WM_NAME.

#include "guitest.h"

#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Tolvane;
using namespace TestSupport;

namespace {

// An X server for this test alone. Xvfb chooses a free display itself and
// writes its number to a pipe (-displayfd), so tests running side by side
// never race for the same display.
class XvfbServer
{
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;
    ~XvfbServer() { stop(); }

    // The display name (":N"), or empty when the server did not start.
    std::string start()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        const std::string fd = std::to_string(fds[1]);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            // A test that crashes leaves no server behind.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                     "1280x1024x24", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd wanted{fds[0], POLLIN, 0};
        char c = 0;
        while (m_pid > 0 && ::poll(&wanted, 1, HangMs) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (number.empty() || c != '\n')
            return {};
        return ':' + number;
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// The title the window system has for `window`, once it is on the screen.
QString shownTitle(QWidget *window)
{
    if (!QTest::qWaitForWindowExposed(window, HangMs))
        return QStringLiteral("(%1 never mapped)").arg(window->objectName());
    QProcess xprop;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    xprop.setProcessEnvironment(environment);
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window->winId()),
                                          QStringLiteral("-notype"), QStringLiteral("_NET_WM_NAME")});
    if (!xprop.waitForFinished(HangMs) || xprop.exitCode() != 0)
        return QStringLiteral("(xprop failed: %1)").arg(QString::fromLocal8Bit(xprop.readAllStandardError()));
    // _NET_WM_NAME = "Confirm"
    const QString shown = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    const QString prefix = QStringLiteral("_NET_WM_NAME = \"");
    if (!shown.startsWith(prefix) || !shown.endsWith(u'"'))
        return QStringLiteral("(unexpected: %1)").arg(shown);
    return shown.mid(prefix.size(), shown.size() - prefix.size() - 1);
}

} // namespace

class TestWindowTitles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mainWindow();
    void boxes_data();
    void boxes();
};

void TestWindowTitles::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

// Every window of the run reads "Tolvane 1.0": the version is appended to
// the title once, however many windows are made.
void TestWindowTitles::mainWindow()
{
    auto window = startWindow();
    QCOMPARE(shownTitle(window.get()), QStringLiteral("Tolvane 1.0"));

    MainWindow second;
    second.show();
    QCOMPARE(second.windowTitle(), QStringLiteral("Tolvane 1.0"));
    QCOMPARE(shownTitle(&second), QStringLiteral("Tolvane 1.0"));
    QCOMPARE(shownTitle(window.get()), QStringLiteral("Tolvane 1.0"));
}

void TestWindowTitles::boxes_data()
{
    QTest::addColumn<bool>("connected");     // slot 1 connected to a live server first
    QTest::addColumn<QString>("port");       // edtPort's text, when not the default
    QTest::addColumn<QStringList>("presses"); // the last one opens the box
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");

    const QString app = QStringLiteral("Tolvane 1.0");
    QTest::newRow("information box") << false << QString() << QStringList{"BitBtn1"}
                                     << "information" << app;
    QTest::newRow("error box") << false << "abc" << QStringList{"BitBtn10", "BitBtn1"} << "error"
                               << app;
    QTest::newRow("confirmation box") << true << QString() << QStringList{"BitBtn3"}
                                      << "confirmation" << "Confirm";
    QTest::newRow("input box") << true << QString() << QStringList{"BitBtn2"} << "input"
                               << "Add Key";
    QTest::newRow("save dialog") << true << QString() << QStringList{"BitBtn5"} << "file"
                                 << "Save the Sending Message:";
    QTest::newRow("received save dialog") << true << QString() << QStringList{"BitBtn8"} << "file"
                                          << "Save the Received Message";
}

void TestWindowTitles::boxes()
{
    QFETCH(bool, connected);
    QFETCH(QString, port);
    QFETCH(QStringList, presses);
    QFETCH(QString, kind);
    QFETCH(QString, title);

    auto window = startWindow();
    ConnectedServers servers;
    if (connected)
        connectSlots(*window, "+", servers);
    if (QTest::currentTestFailed())
        return;
    if (!port.isEmpty())
        edit(*window, "edtPort")->setText(port);

    QString shown = QStringLiteral("(no box)");
    ModalScript script;
    script.then([&](QWidget *box) {
        shown = shownTitle(box);
        static_cast<QDialog *>(box)->reject();
    });
    for (const QString &name : presses)
        press(window->findChild<QPushButton *>(name));
    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(script.seen()[0].kind, kind);
    QCOMPARE(script.seen()[0].title, title);
    QCOMPARE(shown, title);
}

int main(int argc, char *argv[])
{
    XvfbServer server;
    const std::string display = server.start();
    if (display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        TestWindowTitles test;
        result = QTest::qExec(&test, argc, argv);
    }
    server.stop();
    return result;
}

#include "tst_windowtitles.moc"
