#pragma once

// Helpers for driving the real window in tests: answering its modal boxes
// and finding its controls.

#include "application.h"
#include "entries.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "lineclient.h"
#include "mainwindow.h"
#include "serverhub.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <deque>
#include <vector>

#include <sys/socket.h>
#include <functional>
#include <memory>

namespace TestSupport {

// What a modal box showed.
struct SeenBox
{
    QString kind;  // "information", "confirmation", "input", "error", "file"
    QString title;
    QString text;  // message text, input prompt
};

// Answers the modal boxes the code under test opens, in order, and records
// what each one showed. A box that appears with no answer left is closed
// (rejected) and recorded, so a test never hangs on an unexpected box.
class ModalScript : public QObject
{
public:
    using Answer = std::function<void(QWidget *)>;

    ModalScript()
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, &ModalScript::poll);
        m_timer.start();
    }
    ~ModalScript() override
    {
        m_timer.stop();
        // Leave no box behind for the next test.
        for (int i = 0; i < 10 && QApplication::activeModalWidget(); ++i) {
            static_cast<QDialog *>(QApplication::activeModalWidget())->reject();
            QCoreApplication::processEvents();
        }
    }

    ModalScript &then(Answer answer)
    {
        m_answers.push_back(std::move(answer));
        return *this;
    }

    const QList<SeenBox> &seen() const { return m_seen; }
    QStringList texts() const
    {
        QStringList result;
        for (const SeenBox &box : m_seen)
            result << box.text;
        return result;
    }

    static Answer pressOk()
    {
        return [](QWidget *w) { clickMessageBox(w, QMessageBox::Ok); };
    }
    static Answer pressYes()
    {
        return [](QWidget *w) { clickMessageBox(w, QMessageBox::Yes); };
    }
    static Answer pressNo()
    {
        return [](QWidget *w) { clickMessageBox(w, QMessageBox::No); };
    }
    static Answer typeAndAccept(const QString &text)
    {
        return [text](QWidget *w) {
            auto *input = qobject_cast<QInputDialog *>(w);
            QVERIFY(input);
            input->setTextValue(text);
            input->accept();
        };
    }
    static Answer chooseFile(const QString &path)
    {
        return [path](QWidget *w) {
            auto *dialog = qobject_cast<QFileDialog *>(w);
            QVERIFY(dialog);
            dialog->selectFile(path);
            static_cast<QDialog *>(dialog)->accept();
        };
    }
    static Answer cancel()
    {
        return [](QWidget *w) { static_cast<QDialog *>(w)->reject(); };
    }

private:
    static void clickMessageBox(QWidget *w, QMessageBox::StandardButton which)
    {
        auto *box = qobject_cast<QMessageBox *>(w);
        QVERIFY(box);
        QAbstractButton *button = box->button(which);
        QVERIFY(button);
        button->click();
    }

    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal->property("tolvaneAnswered").toBool())
            return;
        modal->setProperty("tolvaneAnswered", true);
        m_seen.append(describe(modal));
        if (m_answers.empty()) {
            static_cast<QDialog *>(modal)->reject();
            return;
        }
        Answer answer = std::move(m_answers.front());
        m_answers.pop_front();
        answer(modal);
        // A failed QVERIFY inside the answer returns early: make sure the
        // box does not stay open and block the test.
        if (modal->isVisible() && QApplication::activeModalWidget() == modal)
            static_cast<QDialog *>(modal)->reject();
    }

    static SeenBox describe(QWidget *modal)
    {
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            QString kind = QStringLiteral("information");
            if (box->icon() == QMessageBox::Critical)
                kind = QStringLiteral("error");
            else if (box->icon() == QMessageBox::Question)
                kind = QStringLiteral("confirmation");
            return {kind, box->windowTitle(), box->text()};
        }
        if (auto *input = qobject_cast<QInputDialog *>(modal))
            return {QStringLiteral("input"), input->windowTitle(), input->labelText()};
        if (qobject_cast<QFileDialog *>(modal))
            return {QStringLiteral("file"), modal->windowTitle(), {}};
        return {QStringLiteral("other"), modal->windowTitle(), {}};
    }

    QTimer m_timer;
    std::deque<Answer> m_answers;
    QList<SeenBox> m_seen;
};

// The window's parts, found as outside tools find them: by object name.
template<typename T>
T *part(const QObject &window, const char *name)
{
    T *found = window.findChild<T *>(QLatin1StringView(name));
    if (!found)
        qFatal("the window has no %s named %s", T::staticMetaObject.className(), name);
    return found;
}
inline QPushButton *button(const QObject &window, const char *name) { return part<QPushButton>(window, name); }
inline QLineEdit *edit(const QObject &window, const char *name) { return part<QLineEdit>(window, name); }
inline Tolvane::KeyValueGrid *grid(const QObject &window, const char *name)
{
    return part<Tolvane::KeyValueGrid>(window, name);
}
inline QAction *action(const QObject &window, const char *name) { return part<QAction>(window, name); }
inline QTimer *pollTimer(const QObject &window) { return part<QTimer>(window, "Timer"); }
inline Tolvane::KeyValueList *sendingList(const QObject &window)
{
    return part<Tolvane::KeyValueList>(window, "sendingList");
}
inline Tolvane::KeyValueList *receivedList(const QObject &window)
{
    return part<Tolvane::KeyValueList>(window, "receivedList");
}
inline Tolvane::KeyValueList *serverList(const QObject &window)
{
    return part<Tolvane::KeyValueList>(window, "serverList");
}
inline Tolvane::LineClient &client(const QObject &window, int slot)
{
    return part<Tolvane::ServerHub>(window, "serverHub")->client(slot);
}

// A fresh window as the program starts it. Its poll timer is stopped unless
// asked for, so tests that are not about the poll decide when a tick runs.
inline std::unique_ptr<Tolvane::MainWindow> startWindow(bool pollTimerRunning = false)
{
    Tolvane::setUpApplication();
    auto window = std::make_unique<Tolvane::MainWindow>();
    if (!pollTimerRunning)
        pollTimer(*window)->stop();
    window->show();
    return window;
}

// A server on 127.0.0.1 that the window can connect to; accepted() hands
// out the server side of each connection in the order they came.
class TestServer
{
public:
    TestServer() { QVERIFY(m_server.listen(QHostAddress::LocalHost)); }
    quint16 port() const { return m_server.serverPort(); }
    QByteArray portText() const { return QByteArray::number(port()); }

    QTcpSocket *accepted(int timeoutMs = 2000)
    {
        if (!m_server.hasPendingConnections() && !m_server.waitForNewConnection(timeoutMs))
            return nullptr;
        QTcpSocket *socket = m_server.nextPendingConnection();
        socket->setParent(nullptr);
        m_sockets.emplace_back(socket);
        return socket;
    }

    // Everything that arrived on `socket` within `timeoutMs`.
    static QByteArray received(QTcpSocket *socket, int timeoutMs = 200)
    {
        QByteArray data;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            if (socket->bytesAvailable() || socket->waitForReadyRead(10))
                data += socket->readAll();
        }
        return data;
    }

    // A port on which nothing listens: connecting to it is refused.
    static quint16 refusingPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        const quint16 port = probe.serverPort();
        probe.close();
        return port;
    }

private:
    QTcpServer m_server;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
};

// Presses a button as the operator would; returns after its command ended,
// with every box it opened answered by `script`.
inline void press(QPushButton *button)
{
    QVERIFY2(button->isEnabled(), qPrintable(button->objectName() + " is disabled"));
    QTest::mouseClick(button, Qt::LeftButton);
}

// The server sides of the window's slots, in slot order; a slot whose
// connect was refused has no peer.
struct ConnectedServers
{
    std::vector<std::unique_ptr<TestServer>> listening;
    QList<QTcpSocket *> peers;
    QTcpSocket *peer(int slot) const { return peers[slot - 1]; }
};

// Lists one server per character of `pattern` and presses Connect All:
// '+' is a live server, '-' a port that refuses.
inline void connectSlots(Tolvane::MainWindow &window, const QByteArray &pattern, ConnectedServers &out)
{
    for (char kind : pattern) {
        quint16 port = TestServer::refusingPort();
        if (kind == '+') {
            out.listening.push_back(std::make_unique<TestServer>());
            port = out.listening.back()->port();
        }
        edit(window, "edtIPAddress")->setText(QStringLiteral("127.0.0.1"));
        edit(window, "edtPort")->setText(QString::number(port));
        press(button(window, "BitBtn10"));
    }
    ModalScript script;
    const int refused = int(pattern.count('-'));
    for (int i = 0; i < refused; ++i)
        script.then(ModalScript::pressOk());
    press(button(window, "BitBtn1"));
    QCOMPARE(script.texts(), QStringList(refused, QStringLiteral("Error:Server is not avaialble")));
    size_t next = 0;
    for (char kind : pattern) {
        QTcpSocket *peer = nullptr;
        if (kind == '+') {
            peer = out.listening[next++]->accepted();
            QVERIFY(peer);
        }
        out.peers << peer;
    }
}

// Everything the server side has received since it was last asked. The
// window hands its writes to the system before a command or tick returns, so
// on loopback a short wait catches them all, and anything written twice.
inline QByteArray heard(QTcpSocket *peer)
{
    return TestServer::received(peer, 60);
}

// The server side drops the connection with a reset: a read on the window's
// side fails with a socket error, and a write fails at once instead of
// succeeding once at the TCP level.
inline void resetConnection(QTcpSocket *peer)
{
    const linger hard{1, 0};
    QCOMPARE(::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    peer->abort();
}

// One poll tick, as the timer runs it: its failures go to the error box.
inline void tick(Tolvane::MainWindow &window)
{
    QVERIFY(QMetaObject::invokeMethod(pollTimer(window), "timeout"));
}

// The received list as key, value, key, value...
inline QByteArrayList receivedFields(const Tolvane::MainWindow &window)
{
    return flatten(receivedList(window)->entries());
}

} // namespace TestSupport
