#pragma once

#include "linepieces.h"
#include "slotlimits.h"
#include "waitprogressbox.h"

#include <QByteArray>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <vector>

class QAction;
class QCloseEvent;
class QShortcut;
class QDialog;
class QFileDialog;
class QKeyEvent;
class QPersistentModelIndex;
class QLineEdit;
class QPushButton;
class QTimer;

namespace Tolvane {

class ServerHub;
class FileProgress;
class FileWork;
class KeyValueGrid;
class KeyValueList;
struct KeyValue;
class ReceivedMessage;
class CommandQueue;
struct LineToSend;
struct ReceivedLine;

// The one window of the program: the server list, the message being
// composed, the last message received, and the ten commands that work on
// them, each bound to one button. The connections themselves belong to the
// ServerHub, whose every server goes its own pace: the window never waits
// for the network. Connect All, Disconnect All, Send, the
// poll and Close become requests to the hub, carried out in the order they
// were given; the window shows what the hub reports (received lines, the
// progress of a long wait, failures one box at a time) and asks the operator
// through the modal boxes. The commands and the hub's reports take turns
// (CommandQueue): one that comes while a box waits for the operator runs
// after it, and a command goes on in a step of its own once its box is
// answered.
//
// Every control, command, the poll timer, the hub and the turns carry a
// fixed object name (BitBtn6, vleSending, actSend, Timer, serverHub,
// commandQueue...): tests and outside tools find them by it. The window has
// done all it was asked when the hub is idle and the turns are empty.
//
// mainwindow.cpp builds the window and runs the poll; the command handlers
// follow there, grouped by subject: the server list and the slots, the
// "Sending Message" group, the message files.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int ClientWidth = 610;
    static constexpr int ClientHeight = 561;
    static constexpr int PollIntervalMs = 2000;

    // limits: what the hub's slots may hold and how long they wait.
    explicit MainWindow(QWidget *parent = nullptr, SlotLimits limits = SlotLimits());
    ~MainWindow() override;

    // Where a window of outer size `window` stands centred on a screen of
    // size `screen`; halves truncate toward zero, so a window larger than
    // the screen gets a negative position.
    static QPoint centeredPosition(QSize screen, QSize window);

    // Every entry from the event loop into the window (a step of a command, a
    // tick, a report of the hub's) runs through here: a failure ends it there
    // and is shown in the error box (a command's at once, as part of its
    // turn; the others' in their turn). Nothing escapes into the event loop.
    void runGuarded(const std::function<void()> &handler);

    // Ends the program for a session that ends with no one to answer it (a
    // signal, quit(), the session manager): every open box gets its safe
    // answer and nothing it would have done is done, commands still waiting
    // are dropped, and Close runs at once. No box shows afterwards; a server
    // that did not get a line whole is named on standard error instead.
    void endSession();
    // What the program exits with once the window has closed: 1 when a
    // session that ended with no one there lost a line, else 0.
    int exitCode() const { return m_exitCode; }

protected:
    // The operator's Close: after the box the operator has yet to answer.
    void closeEvent(QCloseEvent *event) override;
    // The application's quit() (and the session manager's end) ends the
    // session.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The server list and the slots.
    void addServer();
    void removeServer();
    void connectAll();
    void disconnectAll();
    // The "Sending Message" group.
    void addKey();
    void deleteKey();
    void sendMessage();
    // Send once its message is checked: the box that refuses it, or the
    // line to the hub. `changesSeen`: m_sendingChanges when it was pressed.
    void sendChecked(const LineToSend &outgoing, quint64 changesSeen);
    // Message files.
    void loadMessage();
    void saveMessage();
    void saveReceivedMessage();
    // Every PollIntervalMs: one pass of the hub over the slots.
    void pollServers();

    void showReceivedLine(const ReceivedLine &line);
    void connectHub();
    void showWait(const Wait &wait);
    void refreshProgressBox();
    void giveUpShownWaits();
    void placeProgressBox();
    void endConnectAllPass();
    void keepFocusOffConnectAll();
    void focusAfterConnectAll();
    void beginClosing();
    void finishClosing();
    void reportLostLines() const;
    void assertOnWindowThread() const;
    void updateControlStates();
    void updateRemoveServerState();
    void centerOnScreen();
    void applyVersionToTitle();
    void createControls();
    void createCommands();
    void orderTabStops();
    void describeControls();
    QAction *addCommand(const char *name, const QString &caption, bool enabled,
                        QPushButton *button, void (MainWindow::*handler)());
    // Saves the rows `rows` makes, which it makes on a worker thread, each
    // time from the same values: the rows' making costs the window nothing.
    void saveRowsToFile(std::function<QList<KeyValue>()> rows, const QString &title);
    // Within a command's step: runs `job` on a worker thread, the turn held
    // open meanwhile; once it has succeeded, `then` goes on with the command
    // on this thread. The progress box names the work after a while.
    void runFileWork(WaitPurpose purpose, const QString &path, std::function<void(FileProgress &)> job,
                     std::function<void()> then = {});
    void showFileWait();
    void endFileWork(const QString &failure);
    void giveUpFileWork();
    // Within a command's step: runs `then` once every value the sending grid
    // handed over is in the list, the turn held meanwhile.
    void afterHandovers(std::function<void()> then);
    void endHandover(std::exception_ptr failure);
    // Within a command: ask() for a file dialog, which takes the keyboard.
    void askForFile(QFileDialog *dialog, std::function<void(int result)> answered);
    // Whether `event`, a key typed in the window, waits for the check before
    // Save's dialog (and is kept for passHeldKeysOn()).
    bool holdsKey(QObject *watched, QEvent *event);
    void passHeldKeysOn();
    // Within a command: opens `box` for the operator; `answered` goes on
    // with the command once the box is answered.
    void ask(QDialog *box, std::function<void(int result)> answered = {});
    static void removeNamedEntry(KeyValueList &list, const QPersistentModelIndex &named, const QByteArray &key);

    QLineEdit *m_serverIpEdit = nullptr;
    QLineEdit *m_portEdit = nullptr;
    QPushButton *m_connectAllButton = nullptr;
    QPushButton *m_disconnectAllButton = nullptr;
    QPushButton *m_addServerButton = nullptr;
    QPushButton *m_removeServerButton = nullptr;
    QPushButton *m_addKeyButton = nullptr;
    QPushButton *m_deleteKeyButton = nullptr;
    QPushButton *m_loadButton = nullptr;
    QPushButton *m_saveButton = nullptr;
    QPushButton *m_sendButton = nullptr;
    QPushButton *m_saveReceivedButton = nullptr;
    QPushButton *m_closeButton = nullptr;

    KeyValueList *m_sendingList = nullptr;
    ReceivedMessage *m_receivedMessage = nullptr;
    KeyValueList *m_serverList = nullptr;
    KeyValueGrid *m_sendingView = nullptr;
    KeyValueGrid *m_receivedView = nullptr;
    KeyValueGrid *m_serverListView = nullptr;

    QAction *m_connectAllAction = nullptr;
    QAction *m_disconnectAllAction = nullptr;
    QAction *m_addServerAction = nullptr;
    QAction *m_removeServerAction = nullptr;
    QAction *m_addKeyAction = nullptr;
    QAction *m_deleteKeyAction = nullptr;
    QAction *m_sendAction = nullptr;
    QAction *m_loadAction = nullptr;
    QAction *m_saveAction = nullptr;
    QAction *m_saveReceivedAction = nullptr;

    QTimer *m_pollTimer = nullptr;
    ServerHub *m_hub = nullptr;
    CommandQueue *m_commands = nullptr;
    // Not a child of the window: the window's modal boxes must not block it.
    QPointer<WaitProgressBox> m_progressBox;
    // The waits the box names, by their numbers.
    QMap<quint64, Wait> m_waits;
    // Esc in the window, while the progress box shows: its Cancel.
    QShortcut *m_cancelWaitsKey = nullptr;
    // The box of a turn that is open now, kept clear of the progress box.
    QPointer<QWidget> m_openBox;
    // Connect All taken and waiting for its turn, or its pass handed to the
    // hub and not ended yet.
    enum class ConnectAllPass {
        None,
        Waiting,
        Running,
    };
    ConnectAllPass m_connectAllPass = ConnectAllPass::None;
    // The keyboard left Connect All for the server list, to go on to the
    // sending list once the pass has connected it.
    bool m_focusAwaitsSendingList = false;
    // Close asked for; the session ended with no one there; the hub has
    // closed every connection; the window may go.
    bool m_closeAsked = false;
    bool m_sessionEnded = false;
    bool m_hubClosed = false;
    bool m_mayClose = false;
    // The servers that did not get a line whole, as the hub's Close told.
    QString m_lostLines;
    int m_exitCode = 0;

    // The line of the last Send, shared by the next one while the sending
    // list has not changed and a Send of it is still queued or written.
    std::optional<LinePieces> m_lastSentLine;
    // Changes of the sending list so far: a Send checked on a worker keeps
    // its line for the next Send only if the list did not change meanwhile.
    quint64 m_sendingChanges = 0;

    // The file work running now, and what the progress box is told of it.
    QPointer<FileWork> m_fileWork;
    QTimer *m_fileWaitTimer = nullptr;
    WaitPurpose m_fileWaitPurpose = WaitPurpose::Loading;
    QString m_fileWaitPath;
    std::function<void()> m_afterFileWork;

    // The command waiting for the sending grid's handovers, and the first
    // failure among them.
    std::function<void()> m_afterHandovers;
    std::exception_ptr m_handoverFailure;
    // Keys typed in the window while Save checks the message, in order.
    bool m_holdingKeys = false;
    std::vector<std::unique_ptr<QKeyEvent>> m_heldKeys;
    // The progress box's number for the file work: the hub numbers its
    // waits from 1 up and never reaches it.
    static constexpr quint64 FileWaitNumber = ~quint64(0);

    // The file name last confirmed in each file dialog, offered again.
    QString m_lastSaveName;
    QString m_lastOpenName;
};

} // namespace Tolvane
