#pragma once

// Helpers for driving the real window in tests: answering its modal boxes,
// finding its controls, and a window connected to servers the test runs
// (ConnectedWindow). What needs no window is in netsupport.h.

#include "application.h"
#include "commandqueue.h"
#include "entries.h"
#include "hangdetector.h"
#include "serverhub.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "mainwindow.h"
#include "netsupport.h"
#include "receivedmessage.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <deque>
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
// (rejected) and recorded, so a test never hangs on an unexpected box. The
// progress box of a long network wait is left alone (it closes itself when
// the wait ends); ProgressBoxWatcher is for tests about it.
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
            // selectFile() leaves the name field alone while it has the focus.
            if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")); name && name->hasFocus())
                name->setText(QFileInfo(path).fileName());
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
        if (!modal || !modal->isVisible() || modal->property("tolvaneAnswered").toBool()
            || modal->objectName() == QLatin1StringView("progressBox"))
            return;
        modal->setProperty("tolvaneAnswered", true);
        m_seen.append(describe(modal));
        if (m_answers.empty()) {
            static_cast<QDialog *>(modal)->reject();
            return;
        }
        Answer answer = std::move(m_answers.front());
        m_answers.pop_front();
        // An answered box is deleted once the events after its answer have
        // run, which an answer that waits for something may already do.
        const QPointer<QWidget> box = modal;
        answer(modal);
        // A failed QVERIFY inside the answer returns early: make sure the
        // box does not stay open and block the test.
        if (box && box->isVisible() && QApplication::activeModalWidget() == box)
            static_cast<QDialog *>(box.data())->reject();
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

// The progress box of a long network wait, when one shows.
inline QProgressDialog *progressBox()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1StringView("progressBox") && widget->isVisible())
            return qobject_cast<QProgressDialog *>(widget);
    }
    return nullptr;
}

// Watches for the progress box of a long network wait, records what each one
// showed and, when asked, presses its Cancel button as the operator would.
class ProgressBoxWatcher : public QObject
{
public:
    struct Seen
    {
        QString title;
        QString text;
        QString accessibleName;
        bool modal = false;
        bool barShown = false;
        int barMaximum = 0;
        int barValue = 0; // when it was cancelled, or first seen
    };

    // Cancels the box showing `cancelText` once it has been up for
    // `cancelAfterMs`; an empty text cancels none. `whenUp` runs once for
    // each box, when it is first seen.
    explicit ProgressBoxWatcher(const QString &cancelText = {}, int cancelAfterMs = 0,
                                std::function<void()> whenUp = {})
        : m_cancelText(cancelText), m_cancelAfterMs(cancelAfterMs), m_whenUp(std::move(whenUp))
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, &ProgressBoxWatcher::poll);
        m_timer.start();
    }

    // Cancels with the Esc key instead of the button.
    void cancelWithEscape() { m_escape = true; }

    const QList<Seen> &seen() const { return m_seen; }
    // Those boxes that showed `text`.
    QList<Seen> seen(const QString &text) const
    {
        QList<Seen> result;
        for (const Seen &box : m_seen)
            if (box.text == text)
                result << box;
        return result;
    }

private:
    void poll()
    {
        QProgressDialog *box = progressBox();
        if (!box)
            return;
        auto *bar = box->findChild<QProgressBar *>();
        if (box != m_current) {
            m_current = box;
            m_shownFor.start();
            m_seen.append({box->windowTitle(), box->labelText(), box->accessibleName(), box->isModal(),
                           bar && bar->isVisible(), bar ? bar->maximum() : 0, bar ? bar->value() : 0});
            if (m_whenUp)
                m_whenUp();
            return;
        }
        if (box->labelText() != m_cancelText || m_shownFor.elapsed() < m_cancelAfterMs || box->wasCanceled())
            return;
        m_seen.last().barValue = bar ? bar->value() : 0;
        if (m_escape) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        auto *cancel = box->findChild<QPushButton *>();
        QVERIFY(cancel);
        QCOMPARE(cancel->text(), QStringLiteral("Cancel (Esc)"));
        QTest::mouseClick(cancel, Qt::LeftButton);
    }

    QTimer m_timer;
    const QString m_cancelText;
    const int m_cancelAfterMs;
    bool m_escape = false;
    std::function<void()> m_whenUp;
    QPointer<QProgressDialog> m_current;
    QElapsedTimer m_shownFor;
    QList<Seen> m_seen;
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
// The keys of a list's entries, in order.
inline QByteArrayList keysOf(const Tolvane::KeyValueList &list)
{
    QByteArrayList keys;
    for (const Tolvane::KeyValue &entry : list.entries())
        keys << entry.key;
    return keys;
}
inline Tolvane::KeyValueList *sendingList(const QObject &window)
{
    return part<Tolvane::KeyValueList>(window, "sendingList");
}
inline Tolvane::ReceivedMessage *receivedList(const QObject &window)
{
    return part<Tolvane::ReceivedMessage>(window, "receivedList");
}
inline Tolvane::KeyValueList *serverList(const QObject &window)
{
    return part<Tolvane::KeyValueList>(window, "serverList");
}
inline Tolvane::ServerHub *hub(const QObject &window)
{
    return part<Tolvane::ServerHub>(window, "serverHub");
}

// A box of the window's turns (a modal one) is open.
inline bool isBoxOpen()
{
    return QApplication::activeModalWidget() != nullptr;
}

inline Tolvane::CommandQueue *commandQueue(const QObject &window)
{
    return part<Tolvane::CommandQueue>(window, "commandQueue");
}

// No request of the window's is waiting or running on the network, and no
// turn of it (a command, a report, a box) is running or waiting.
inline bool isSettled(const Tolvane::MainWindow &window)
{
    return hub(window)->isIdle() && commandQueue(window)->isEmpty();
}

// Processes events until every command given has had its full effect and
// every box it brought has been answered (by a ModalScript).
inline void settle(const Tolvane::MainWindow &window)
{
    // Woken by the hub's and the turns' signals, so thousands of ticks in a
    // row cost no sleeping; the short waits only guard against a missed one.
    const QDeadlineTimer deadline = hangDeadline();
    while (!isSettled(window) && !deadline.hasExpired()) {
        QEventLoop loop;
        QObject::connect(hub(window), &Tolvane::ServerHub::idle, &loop, &QEventLoop::quit);
        QObject::connect(commandQueue(window), &Tolvane::CommandQueue::emptied, &loop, &QEventLoop::quit);
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QVERIFY2(isSettled(window), "the window did not settle");
}

// A fresh window as the program starts it, its hub's slots under `limits`.
// Its poll timer is stopped unless asked for, so tests that are not about
// the poll decide when a tick runs.
inline std::unique_ptr<Tolvane::MainWindow> startWindow(bool pollTimerRunning = false,
                                                        Tolvane::SlotLimits limits = Tolvane::SlotLimits())
{
    Tolvane::setUpApplication();
    auto window = std::make_unique<Tolvane::MainWindow>(nullptr, limits);
    if (!pollTimerRunning)
        pollTimer(*window)->stop();
    window->show();
    return window;
}

// Clicks a button as the operator would, and returns at once: a command that
// reaches the network may still be running.
inline void click(QPushButton *button)
{
    QVERIFY2(button->isEnabled(), qPrintable(button->objectName() + " is disabled"));
    QTest::mouseClick(button, Qt::LeftButton);
}

// Presses a button as the operator would; returns after its command ended,
// with every box it opened answered by `script`.
inline void press(QPushButton *button)
{
    click(button);
    if (QTest::currentTestFailed())
        return;
    auto *window = qobject_cast<Tolvane::MainWindow *>(button->window());
    QVERIFY(window);
    settle(*window);
}

// Types a server into the edit boxes and presses Add Server.
inline void addServer(QObject &window, const QString &host, const QString &port)
{
    edit(window, "edtIPAddress")->setText(host);
    edit(window, "edtPort")->setText(port);
    press(button(window, "BitBtn10"));
}

// The servers of the window's slots (see SlotServers) and their server
// sides, in slot order; a refused slot has no peer.
struct ConnectedServers
{
    std::unique_ptr<SlotServers> servers;
    QList<QTcpSocket *> peers;
    QTcpSocket *peer(int slot) const { return peers[slot - 1]; }
};

// Lists one server per character of `pattern` (as SlotServers takes it) and
// presses Connect All, answering the box of each refused one; the test fails
// when the window did not connect so. An empty pattern lists nothing and
// presses nothing.
inline void connectSlots(Tolvane::MainWindow &window, const QByteArray &pattern, ConnectedServers &out)
{
    out.servers = std::make_unique<SlotServers>(pattern);
    if (pattern.isEmpty())
        return;
    for (quint16 port : out.servers->ports())
        addServer(window, QStringLiteral("127.0.0.1"), QString::number(port));
    ModalScript script;
    for (qsizetype i = 0; i < out.servers->refused(); ++i)
        script.then(ModalScript::pressOk());
    press(button(window, "BitBtn1"));
    QCOMPARE(script.texts(), QStringList(out.servers->refused(), QStringLiteral("Error:Server is not avaialble")));
    out.servers->acceptAll();
    out.peers = out.servers->peers();
}

// The window as the program starts it, connected through slots 1.. to
// servers the test runs.
class ConnectedWindow
{
public:
    // As connectSlots(); false when the test failed.
    [[nodiscard]] bool connect(const QByteArray &pattern)
    {
        connectSlots(*m_window, pattern, m_servers);
        return !QTest::currentTestFailed();
    }

    Tolvane::MainWindow &window() const { return *m_window; }
    const QList<QTcpSocket *> &peers() const { return m_servers.peers; }
    QTcpSocket *peer(int slot) const { return m_servers.peer(slot); }
    // The server of a slot as the window lists it, "127.0.0.1:<port>".
    QString serverName(int slot) const
    {
        return QStringLiteral("127.0.0.1:%1").arg(m_servers.servers->ports()[slot - 1]);
    }

private:
    std::unique_ptr<Tolvane::MainWindow> m_window = startWindow();
    ConnectedServers m_servers;
};

// The slots as the window's hub last reported them: '+' for a connected
// slot, '-' for one that is not; `sending` asks whether each still takes
// writes instead.
inline QByteArray slotStateText(const Tolvane::SlotStates &states, bool sending = false)
{
    QByteArray result;
    for (int slot = 1; slot <= Tolvane::ServerHub::SlotCount; ++slot)
        result += (sending ? states.isSending(slot) : states.isConnected(slot)) ? '+' : '-';
    return result;
}

// Whether each of the first `count` slots is connected: '+' or '-' a slot.
inline QByteArray connectedSlots(const Tolvane::MainWindow &window, int count = Tolvane::ServerHub::SlotCount)
{
    return slotStateText(hub(window)->slotStates()).left(count);
}

// Whether each of the first `count` slots still takes writes: '+' or '-' a
// slot.
inline QByteArray sendingSlots(const Tolvane::MainWindow &window, int count = Tolvane::ServerHub::SlotCount)
{
    return slotStateText(hub(window)->slotStates(), true).left(count);
}

// Lists the servers on 127.0.0.1 at `ports` in slot order and presses Connect
// All; every one must connect without a box.
inline void connectTo(Tolvane::MainWindow &window, const QList<quint16> &ports)
{
    for (quint16 port : ports)
        addServer(window, QStringLiteral("127.0.0.1"), QString::number(port));
    ModalScript script;
    press(button(window, "BitBtn1"));
    QCOMPARE(script.texts(), QStringList());
    QCOMPARE(connectedSlots(window, int(ports.size())), QByteArray(ports.size(), '+'));
}

// Presses `button` and answers the one box it shows, a confirmation titled
// "Confirm" that asks `question`, with Yes or No.
inline void pressAndConfirm(QPushButton *button, bool yes, const QString &question)
{
    ModalScript script;
    script.then(yes ? ModalScript::pressYes() : ModalScript::pressNo());
    press(button);
    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(script.seen()[0].kind, QStringLiteral("confirmation"));
    QCOMPARE(script.seen()[0].title, QStringLiteral("Confirm"));
    QCOMPARE(script.seen()[0].text, question);
}

// The one box `script` saw is the error box with a socket failure that
// names its server.
inline void verifyOneSocketError(const ModalScript &script)
{
    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(script.seen()[0].kind, QStringLiteral("error"));
    static const QRegularExpression named(QStringLiteral("^127\\.0\\.0\\.1:\\d+: Socket Error # "));
    QVERIFY2(named.match(script.seen()[0].text).hasMatch(), qPrintable(script.seen()[0].text));
}

// Presses DeleteKey `count` times, each time answering Yes.
inline void deleteKeys(QObject &window, int count)
{
    ModalScript script;
    for (int i = 0; i < count; ++i) {
        script.then(ModalScript::pressYes());
        press(button(window, "BitBtn3"));
    }
    QCOMPARE(script.seen().size(), count);
}

// One poll tick, as the timer runs it, and its pass to the end: its failures
// go to the error box.
inline void tick(Tolvane::MainWindow &window)
{
    QVERIFY(QMetaObject::invokeMethod(pollTimer(window), "timeout"));
    settle(window);
}

// One poll tick that must show no box.
inline void quietTick(Tolvane::MainWindow &window)
{
    ModalScript script;
    tick(window);
    QCOMPARE(script.texts(), QStringList());
}

// The received list as key, value, key, value...
inline QByteArrayList receivedFields(const Tolvane::MainWindow &window)
{
    const Tolvane::ReceivedMessage &message = *receivedList(window);
    QByteArrayList fields;
    for (int row = 0; row < message.count(); ++row)
        fields << message.key(row) << message.value(row);
    return fields;
}

} // namespace TestSupport
