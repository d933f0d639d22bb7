// Renders the real window offscreen into the pictures under docs/:
//   tolvane.png           the window as the program starts;
//   tolvane-received.png  connected to one local server that has sent one
//                         message, as the next poll shows it.
//
// Usage: tolvane_screenshot [OUTPUT_DIR]   (default: docs)

#include "application.h"
#include "commandqueue.h"
#include "keyvaluelist.h"
#include "mainwindow.h"
#include "receivedmessage.h"
#include "serverhub.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace {

int fail(const QString &why)
{
    std::fprintf(stderr, "tolvane_screenshot: %s\n", qPrintable(why));
    return 1;
}

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// The window has done everything it was asked (its network requests run on
// a thread of their own); false if that takes longer than `ms`.
bool waitUntilSettled(Tolvane::MainWindow &window, int ms = 5000)
{
    const auto *hub = window.findChild<Tolvane::ServerHub *>(QStringLiteral("serverHub"));
    const auto *turns = window.findChild<Tolvane::CommandQueue *>(QStringLiteral("commandQueue"));
    const auto isSettled = [&] { return hub->isIdle() && turns->isEmpty(); };
    QElapsedTimer clock;
    clock.start();
    while (!isSettled() && clock.elapsed() < ms) {
        QEventLoop loop;
        QObject::connect(hub, &Tolvane::ServerHub::idle, &loop, &QEventLoop::quit);
        QObject::connect(turns, &Tolvane::CommandQueue::emptied, &loop, &QEventLoop::quit);
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return isSettled();
}

bool save(Tolvane::MainWindow &window, const QDir &dir, const QString &name)
{
    settle();
    const QString path = dir.filePath(name);
    if (!window.grab().save(path, "PNG"))
        return false;
    std::printf("%s\n", qPrintable(QDir::cleanPath(path)));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Offscreen unless told otherwise, so the pictures come out the same on
    // a desktop, in a terminal and in CI.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A steady text cursor: no blink phase decides whether it is drawn.
    QApplication::setCursorFlashTime(0);

    const QDir dir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs"));
    if (!QDir().mkpath(dir.path()))
        return fail(QStringLiteral("cannot create %1").arg(dir.path()));

    Tolvane::setUpApplication();
    Tolvane::MainWindow window;
    // Polls are run by hand below, at the moment the picture needs them.
    QTimer *pollTimer = window.findChild<QTimer *>(QStringLiteral("Timer"));
    auto *port = window.findChild<QLineEdit *>(QStringLiteral("edtPort"));
    const auto *received = window.findChild<Tolvane::ReceivedMessage *>(QStringLiteral("receivedList"));
    pollTimer->stop();
    window.show();
    if (!save(window, dir, QStringLiteral("tolvane.png")))
        return fail(QStringLiteral("cannot write tolvane.png"));

    // A server on this machine, on the port the window proposes when free.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, port->text().toUShort())
        && !server.listen(QHostAddress::LocalHost))
        return fail(QStringLiteral("cannot listen on 127.0.0.1: %1").arg(server.errorString()));
    port->setText(QString::number(server.serverPort()));
    window.findChild<QPushButton *>(QStringLiteral("BitBtn10"))->click();
    window.findChild<QPushButton *>(QStringLiteral("BitBtn1"))->click();
    // The connect runs on the window's network thread: it is done once the
    // window has settled, and the connection waits in the server's queue.
    if (!waitUntilSettled(window) || (!server.hasPendingConnections() && !server.waitForNewConnection(5000)))
        return fail(QStringLiteral("the window did not connect"));
    QTcpSocket *peer = server.nextPendingConnection();

    const QByteArray line = "MsgID$$$2001$$$Description$$$Status report$$$Station$$$North gate$$$Temperature$$$21.5"
                            "$$$Status$$$OK";
    peer->write(line + "\r\n");
    peer->waitForBytesWritten(5000);

    // The line may need a moment to cross the loopback; poll until it shows.
    QElapsedTimer clock;
    clock.start();
    // The line's first entry is its MsgID.
    const auto shown = [received] { return !received->isEmpty() && received->value(0) == "2001"; };
    while (!shown() && clock.elapsed() < 5000) {
        QMetaObject::invokeMethod(pollTimer, "timeout");
        waitUntilSettled(window);
    }
    if (!shown())
        return fail(QStringLiteral("the message did not arrive"));

    if (!save(window, dir, QStringLiteral("tolvane-received.png")))
        return fail(QStringLiteral("cannot write tolvane-received.png"));
    return 0;
}
