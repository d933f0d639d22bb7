#include "application.h"

#include "mainwindow.h"

#include <QApplication>
#include <QFontDatabase>
#include <QSocketNotifier>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <memory>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tolvane {

namespace {

QString &title()
{
    static QString text = QStringLiteral("Tolvane");
    return text;
}

// The write end of the pipe that takes a signal to the event loop. A signal
// handler may do almost nothing: it only writes one byte there.
int signalWriteFd = -1;

extern "C" void forwardSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // Full or failed: a byte already waits, and one Close is enough.
    [[maybe_unused]] const ssize_t written = ::write(signalWriteFd, &byte, 1);
    errno = savedErrno;
}

// The read end of that pipe, made once for the process; each window run
// watches it while it runs.
int signalReadFd = -1;

bool forwardSignals()
{
    if (signalReadFd >= 0)
        return true;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
        return false;
    signalReadFd = fds[0];
    signalWriteFd = fds[1];
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    // System calls the signal interrupts go on where they can.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
    return true;
}

} // namespace

int runMainWindow(MainWindow &window)
{
    std::unique_ptr<QSocketNotifier> signalled;
    if (forwardSignals()) {
        signalled = std::make_unique<QSocketNotifier>(signalReadFd, QSocketNotifier::Read);
        QObject::connect(signalled.get(), &QSocketNotifier::activated, &window, [&window] {
            char bytes[64];
            while (::read(signalReadFd, bytes, sizeof bytes) > 0) {
            }
            // Again on every signal: a session already ended ignores it.
            window.endSession();
        });
    }
    window.show();
    const int code = QApplication::exec();
    return code != 0 ? code : window.exitCode();
}

void setUpApplication()
{
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    setApplicationTitle(QStringLiteral("Tolvane"));
    // Lets Wayland desktops match the window to its desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolvane.Tolvane"));
}

QString applicationTitle()
{
    return title();
}

void setApplicationTitle(const QString &text)
{
    title() = text;
}

QFont windowFont()
{
    const QStringList preferred = {QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                                   QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                   QStringLiteral("DejaVu Sans Condensed")};
    // Only the installed ones are named. Qt takes the first family of a
    // font that it finds, but looks each missing one up again among the
    // system's font aliases first: work done before the window shows, for
    // nothing.
    const QStringList installed = QFontDatabase::families();
    QStringList families;
    for (const QString &family : preferred) {
        if (installed.contains(family, Qt::CaseInsensitive))
            families << family;
    }
    QFont font;
    font.setFamilies(families.isEmpty() ? preferred : families);
    font.setPixelSize(13);
    return font;
}

} // namespace Tolvane
