#include "application.h"

#include <QApplication>
#include <QFontDatabase>
#include <QSocketNotifier>
#include <QStringList>
#include <QWidget>

#include <cerrno>
#include <csignal>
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

} // namespace

void closeOnSignals(QWidget &window)
{
    int fds[2];
    if (signalWriteFd >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
        return;
    signalWriteFd = fds[1];
    auto *notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, readFd = fds[0]] {
        char bytes[64];
        while (::read(readFd, bytes, sizeof bytes) > 0) {
        }
        // Again on every signal: a close already under way ignores it.
        window.close();
    });
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    // System calls the signal interrupts go on where they can.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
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
