#include "mainwindow.h"

#include "application.h"
#include "commandqueue.h"
#include "constants.h"
#include "dialogs.h"
#include "entryguard.h"
#include "failure.h"
#include "filework.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "linecodec.h"
#include "messagefilereader.h"
#include "messagefilewriter.h"
#include "nameonlyiconprovider.h"
#include "narrow.h"
#include "programicon.h"
#include "receivedmessage.h"
#include "serverentries.h"
#include "serverhub.h"
#include "texttrim.h"
#include "waitprogressbox.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <utility>

namespace Tolvane {

namespace {

template<typename T>
T *placed(T *control, const char *name, const QString &accessibleName, QRect geometry)
{
    control->setObjectName(QLatin1StringView(name));
    control->setAccessibleName(accessibleName);
    control->setGeometry(geometry);
    return control;
}

QPushButton *button(QWidget *parent, const char *name, const QString &caption, QRect geometry,
                    const QString &accessibleName = {})
{
    auto *result = new QPushButton(caption, parent);
    // Outside a dialog only Space would press the focused button; keyboard
    // operators expect Return and keypad Enter to press it too.
    result->setAutoDefault(true);
    QString spoken = accessibleName.isEmpty() ? caption : accessibleName;
    spoken.remove(u'&');
    return placed(result, name, spoken, geometry);
}

QGroupBox *groupBox(QWidget *parent, const char *name, const QString &title, QRect geometry)
{
    return placed(new QGroupBox(title, parent), name, title, geometry);
}

} // namespace

MainWindow::MainWindow(QWidget *parent, SlotLimits limits)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmMain"));
    setFont(windowFont());
    setFixedSize(ClientWidth, ClientHeight);

    m_hub = new ServerHub(this, limits);
    m_hub->setObjectName(QStringLiteral("serverHub"));
    m_commands = new CommandQueue(this, [this](const CommandQueue::Step &step) { runGuarded(step); });
    m_commands->setObjectName(QStringLiteral("commandQueue"));
    connectHub();

    createControls();
    createCommands();
    orderTabStops();
    describeControls();
    setWindowIcon(programIcon());

    m_pollTimer = new QTimer(this);
    m_pollTimer->setObjectName(QStringLiteral("Timer"));
    m_pollTimer->setInterval(PollIntervalMs);
    connect(m_pollTimer, &QTimer::timeout, this, [this] { runGuarded([this] { pollServers(); }); });
    m_pollTimer->start();

    // Esc belongs to the progress box only while it shows; an open modal box
    // is the active window then, and keeps its own Esc.
    m_cancelWaitsKey = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    m_cancelWaitsKey->setContext(Qt::WindowShortcut);
    m_cancelWaitsKey->setEnabled(false);
    connect(m_cancelWaitsKey, &QShortcut::activated, this, [this] { runGuarded([this] { giveUpShownWaits(); }); });

    // quit() reaches the application as a Quit event; so does the session
    // manager's end of the session (its "die").
    qApp->installEventFilter(this);

    centerOnScreen();
    applyVersionToTitle();
}

// The network is closed when m_hub, a child, goes: every wait still
// running is given up first.
MainWindow::~MainWindow()
{
    delete m_fileWork;
    delete m_progressBox;
}

void MainWindow::assertOnWindowThread() const
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "MainWindow", "a hub report reached the wrong thread");
}

// What the hub reports arrives here, on the window's thread, in the order
// the network thread met it.
void MainWindow::connectHub()
{
    connect(m_hub, &ServerHub::connectFailed, this, [this] {
        assertOnWindowThread();
        runGuarded([this] { m_commands->addInformation(QStringLiteral("Error:Server is not avaialble")); });
    });
    connect(m_hub, &ServerHub::failed, this, [this](const QString &text) {
        assertOnWindowThread();
        runGuarded([&] { m_commands->addError(text); });
    });
    connect(m_hub, &ServerHub::lineReceived, this, [this](int, const ReceivedLine &line) {
        assertOnWindowThread();
        runGuarded([&] { showReceivedLine(line); });
    });
    connect(m_hub, &ServerHub::connectAllEnded, this, [this] {
        m_connectAllPass = ConnectAllPass::None;
        runGuarded([this] {
            updateControlStates();
            focusAfterConnectAll();
        });
    });
    connect(m_hub, &ServerHub::disconnectAllEnded, this, [this] { runGuarded([this] { updateControlStates(); }); });
    connect(m_hub, &ServerHub::waitChanged, this, [this](const Wait &wait) { runGuarded([&] { showWait(wait); }); });
    connect(m_hub, &ServerHub::closed, this, [this](const QString &lost) {
        assertOnWindowThread();
        m_lostLines = lost;
        // The one report after the operator's Close: which servers did not
        // get a line whole. After the session's end the queue takes no box.
        if (!lost.isEmpty())
            runGuarded([&] { m_commands->addError(lost); });
        m_hubClosed = true;
        runGuarded([this] { finishClosing(); });
    });
    connect(m_hub, &ServerHub::idle, this, [this] {
        // No Send is queued or being written: the line kept to share
        // between them is let go, so only the list holds the value.
        m_lastSentLine.reset();
        if (m_connectAllPass == ConnectAllPass::Running)
            runGuarded([this] { endConnectAllPass(); });
    });
    connect(m_commands, &CommandQueue::emptied, this, [this] { runGuarded([this] { finishClosing(); }); });
    connect(m_commands, &CommandQueue::boxOpened, this, [this](QWidget *box) {
        m_openBox = box;
        runGuarded([this] { placeProgressBox(); });
    });
}

// Disabled with the keyboard on it, Connect All would hand it to the next
// control of the Tab order that takes it: Close, while nothing is connected,
// which a second Enter would press. It goes where the operator goes next:
// the sending list, or the server list until the sending list can take it.
void MainWindow::keepFocusOffConnectAll()
{
    if (!m_connectAllButton->hasFocus())
        return;
    if (m_sendingView->isEnabled()) {
        m_sendingView->setFocus(Qt::OtherFocusReason);
        return;
    }
    m_serverListView->setFocus(Qt::OtherFocusReason);
    m_focusAwaitsSendingList = true;
}

// Once the pass has ended: the sending list takes the keyboard parked for it
// when the window connected, Connect All takes it back when it did not.
void MainWindow::focusAfterConnectAll()
{
    if (!std::exchange(m_focusAwaitsSendingList, false) || !m_serverListView->hasFocus())
        return;
    if (m_sendingView->isEnabled())
        m_sendingView->setFocus(Qt::OtherFocusReason);
    else if (m_connectAllButton->isEnabled())
        m_connectAllButton->setFocus(Qt::OtherFocusReason);
}

// Connect All stays disabled while its pass waits or runs. A pass that
// ended without connectAllEnded (the hub is idle, so it is over) was stopped
// before the refresh, by an empty list or a port that is not a number: the
// states are not refreshed then, and Connect All is as it was when pressed.
void MainWindow::endConnectAllPass()
{
    m_connectAllPass = ConnectAllPass::None;
    if (!m_closeAsked)
        m_connectAllAction->setEnabled(true);
    focusAfterConnectAll();
}

// The progress of a wait no longer named (its box was cancelled) is left
// alone: it ends soon.
void MainWindow::showWait(const Wait &wait)
{
    assertOnWindowThread();
    switch (wait.report) {
    case Wait::Report::Shown:
        m_waits.insert(wait.number, wait);
        break;
    case Wait::Report::Progress: {
        const auto shown = m_waits.find(wait.number);
        if (shown == m_waits.end())
            return;
        shown->done = wait.done;
        break;
    }
    case Wait::Report::Ended:
        if (!m_waits.remove(wait.number))
            return;
        break;
    }
    refreshProgressBox();
}

// One box for every server waited for; its Cancel gives up every wait it
// names. Waits that begin after a Cancel get a box of their own.
void MainWindow::refreshProgressBox()
{
    if (m_waits.isEmpty()) {
        delete m_progressBox;
        return;
    }
    if (m_sessionEnded)
        return;
    if (!m_progressBox) {
        m_progressBox = new WaitProgressBox(nullptr);
        m_progressBox->setWindowIcon(windowIcon());
        connect(m_progressBox, &QProgressDialog::canceled, this, [this] { runGuarded([this] { giveUpShownWaits(); }); });
        connect(m_progressBox, &QObject::destroyed, m_cancelWaitsKey, [key = m_cancelWaitsKey] { key->setEnabled(false); });
        m_progressBox->setWaits(m_waits.values());
        m_progressBox->show();
        m_cancelWaitsKey->setEnabled(true);
        placeProgressBox();
        return;
    }
    m_progressBox->setWaits(m_waits.values());
}

// The progress box's Cancel, or Esc in the window while it shows.
void MainWindow::giveUpShownWaits()
{
    if (!m_progressBox)
        return;
    // The box goes first: giving up the file work ends its turn at once,
    // and what that turn does next finds no wait named.
    const QMap<quint64, Wait> shown = std::exchange(m_waits, {});
    m_progressBox->deleteLater();
    m_progressBox = nullptr;
    for (auto wait = shown.cbegin(); wait != shown.cend(); ++wait) {
        if (wait.key() == FileWaitNumber)
            giveUpFileWork();
        else
            m_hub->cancelWait(wait.key());
    }
}

// The progress box stands clear of the box open for the operator, so that
// neither hides the other's buttons: beside it where the screen has room,
// else above or below it.
void MainWindow::placeProgressBox()
{
    if (!m_progressBox)
        return;
    const QRect anchor = m_openBox && m_openBox->isVisible() ? m_openBox->frameGeometry() : frameGeometry();
    m_progressBox->moveClearOf(anchor);
}

// Close hands the hub a last request: what was asked before it is carried
// out, every byte written, every connection closed. The window goes once
// that is done and the operator has seen every report.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_mayClose) {
        QWidget::closeEvent(event);
        return;
    }
    event->ignore();
    giveUpFileWork();
    m_sendingView->giveUpHandovers();
    if (m_closeAsked)
        return;
    beginClosing();
    // After the commands given before it, and after the box the operator has
    // yet to answer.
    m_commands->add([this] {
        m_commands->dropReports();
        m_hub->close();
    });
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The window's own close quits the application afterwards: that Quit
    // finds the window gone.
    if (watched == qApp && event->type() == QEvent::Quit && !m_mayClose)
        endSession();
    if (holdsKey(watched, event))
        return true;
    return QWidget::eventFilter(watched, event);
}

void MainWindow::endSession()
{
    assertOnWindowThread();
    if (m_sessionEnded || m_mayClose)
        return;
    m_sessionEnded = true;
    if (!m_closeAsked)
        beginClosing();
    m_commands->endSession();
    giveUpFileWork();
    m_sendingView->giveUpHandovers();
    // A box that is not the queue's (one a file dialog runs inside itself)
    // is answered too; the bound only guards against one that stays open.
    for (int nested = 0; nested < 8; ++nested) {
        auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!modal)
            break;
        answerSafely(*modal);
    }
    // The progress box goes without giving up its waits: Close gives up the
    // connects and gives the lines their one bound.
    m_waits.clear();
    delete m_progressBox;
    m_hub->close();
    finishClosing();
}

void MainWindow::beginClosing()
{
    m_closeAsked = true;
    m_pollTimer->stop();
    // Commands given now would never run: say so by disabling them.
    for (QAction *action : {m_connectAllAction, m_disconnectAllAction, m_addServerAction, m_removeServerAction,
                            m_addKeyAction, m_deleteKeyAction, m_sendAction, m_loadAction, m_saveAction,
                            m_saveReceivedAction})
        action->setEnabled(false);
    m_closeButton->setEnabled(false);
}

void MainWindow::finishClosing()
{
    if (!m_hubClosed || m_mayClose || !m_commands->isEmpty())
        return;
    if (m_sessionEnded && !m_lostLines.isEmpty()) {
        reportLostLines();
        m_exitCode = 1;
    }
    m_mayClose = true;
    delete m_progressBox;
    close();
}

// One line on standard error for each server that lost a line,
// "<server>: <what went wrong>": the error box's text, whose reports the hub
// parts with a blank line, each put on one line.
void MainWindow::reportLostLines() const
{
    for (QString line : m_lostLines.split(QStringLiteral("\r\n\r\n"), Qt::SkipEmptyParts)) {
        line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
        line.replace(u'\r', u' ').replace(u'\n', u' ');
        std::fputs(qPrintable(line + u'\n'), stderr);
    }
    std::fflush(stderr);
}

void MainWindow::createControls()
{
    auto *bevel = placed(new QFrame(this), "Bevel1", QStringLiteral("Servers"), {8, 8, 601, 153});
    bevel->setFrameShape(QFrame::Box);
    bevel->setFrameShadow(QFrame::Sunken);

    auto *ipLabel = placed(new QLabel(QStringLiteral("Server's IP"), this), "Label1",
                           QStringLiteral("Server's IP"), {14, 22, 65, 16});
    auto *portLabel = placed(new QLabel(QStringLiteral("Port Number"), this), "Label2",
                             QStringLiteral("Port Number"), {265, 21, 75, 16});
    m_serverIpEdit = placed(new QLineEdit(QStringLiteral("127.0.0.1"), this), "edtIPAddress",
                            QStringLiteral("Server's IP"), {85, 17, 168, 24});
    m_portEdit = placed(new QLineEdit(QStringLiteral("7999"), this), "edtPort",
                        QStringLiteral("Port Number"), {349, 18, 76, 24});
    ipLabel->setBuddy(m_serverIpEdit);
    portLabel->setBuddy(m_portEdit);

    m_connectAllButton = button(this, "BitBtn1", QStringLiteral("Connect All"), {456, 87, 138, 28});

    auto *sendingGroup = groupBox(this, "GroupBox1", QStringLiteral("Sending Message"), {7, 165, 293, 357});
    m_addKeyButton = button(sendingGroup, "BitBtn2", QStringLiteral("AddKey"), {6, 292, 93, 27});
    m_deleteKeyButton = button(sendingGroup, "BitBtn3", QStringLiteral("DeleteKey"), {102, 292, 95, 26});
    m_loadButton = button(sendingGroup, "BitBtn4", QStringLiteral("Load"), {6, 320, 93, 26},
                          QStringLiteral("Load sending message"));
    m_saveButton = button(sendingGroup, "BitBtn5", QStringLiteral("Save"), {102, 320, 95, 25},
                          QStringLiteral("Save sending message"));
    m_sendButton = button(sendingGroup, "BitBtn6", QStringLiteral("Send"), {199, 292, 89, 53});

    m_sendingList = new KeyValueList(this);
    // Any change to the message makes the next Send check it and take its
    // pieces anew, and lets go of the last ones.
    const auto markChanged = [this] {
        m_lastSentLine.reset();
        ++m_sendingChanges;
    };
    connect(m_sendingList, &QAbstractItemModel::dataChanged, this, markChanged);
    connect(m_sendingList, &QAbstractItemModel::rowsInserted, this, markChanged);
    connect(m_sendingList, &QAbstractItemModel::rowsRemoved, this, markChanged);
    connect(m_sendingList, &QAbstractItemModel::rowsMoved, this, markChanged);
    connect(m_sendingList, &QAbstractItemModel::modelReset, this, markChanged);
    connect(m_sendingList, &QAbstractItemModel::layoutChanged, this, markChanged);
    m_sendingList->setObjectName(QStringLiteral("sendingList"));
    m_sendingList->append("MsgID", "1000");
    m_sendingList->append("Description", "Test Msg");
    m_sendingView = placed(new KeyValueGrid(m_sendingList, 81, KeyValueGrid::Selection::Cell, sendingGroup),
                           "vleSending", QStringLiteral("Sending Message"), {2, 18, 289, 265});
    m_sendingView->setValuesEditable(true);
    m_sendingView->setRemovesEmptyEntryOnLeave(true);
    connect(m_sendingView, &KeyValueGrid::handoverEnded, this,
            [this](std::exception_ptr failure) { runGuarded([&] { endHandover(failure); }); });
    // Queued: the box opens once the editor's event is over.
    connect(
        m_sendingView, &KeyValueGrid::editFailed, this,
        [this](const QString &failure) { runGuarded([&] { m_commands->showFailure(failure); }); }, Qt::QueuedConnection);

    auto *receivedGroup = groupBox(this, "GroupBox2", QStringLiteral("Message Received"), {309, 161, 300, 358});
    m_receivedMessage = new ReceivedMessage(this);
    m_receivedMessage->setObjectName(QStringLiteral("receivedList"));
    m_receivedMessage->show(ReceivedLine::of(QByteArrayLiteral("MsgID$$$$$$Description")));
    m_receivedView = placed(new KeyValueGrid(m_receivedMessage, 90, KeyValueGrid::Selection::Cell, receivedGroup),
                            "vleReceived", QStringLiteral("Message Received"), {2, 18, 296, 303});
    m_saveReceivedButton = button(receivedGroup, "BitBtn8", QStringLiteral("Save"), {94, 328, 95, 25},
                                  QStringLiteral("Save received message"));

    m_closeButton = button(this, "BitBtn7", QStringLiteral("&Close"), {240, 526, 104, 33});
    connect(m_closeButton, &QPushButton::clicked, this, &QWidget::close);

    m_disconnectAllButton = button(this, "BitBtn9", QStringLiteral("Disconnect All"), {456, 118, 139, 29});

    auto *serverGroup = groupBox(this, "GroupBox3", QStringLiteral("Server List"), {12, 41, 418, 114});
    m_serverList = new KeyValueList(QStringLiteral("Server's IP"), QStringLiteral("Port Number"), this);
    m_serverList->setObjectName(QStringLiteral("serverList"));
    m_serverListView = placed(new KeyValueGrid(m_serverList, 278, KeyValueGrid::Selection::WholeRow, serverGroup),
                              "vleServerList", QStringLiteral("Server List"), {2, 18, 414, 94});

    m_addServerButton = button(this, "BitBtn10", QStringLiteral("Add Server"), {456, 20, 139, 29});
    m_removeServerButton = button(this, "btnRemove", QStringLiteral("Remove Server"), {456, 52, 139, 29});

    m_sendingView->setEnabled(false);
    m_receivedView->setEnabled(false);
}

// What a control does, for screen readers, where its caption alone does not
// tell.
void MainWindow::describeControls()
{
    const std::pair<QWidget *, const char *> descriptions[] = {
        {m_serverIpEdit, "IP address of the server that Add Server puts in the server list"},
        {m_portEdit, "Port number of the server that Add Server puts in the server list"},
        {m_addServerButton, "Adds the server's IP and port number to the server list"},
        {m_removeServerButton, "Removes the selected server from the server list"},
        {m_connectAllButton, "Connects to every server in the server list"},
        {m_disconnectAllButton, "Closes the connections to all servers"},
        {m_serverListView, "IP address and port number of each server, at most five"},
        {m_sendingView, "Keys and values of the message to send; the values can be edited"},
        {m_addKeyButton, "Adds a key to the message to send"},
        {m_deleteKeyButton, "Deletes the selected key from the message to send"},
        {m_loadButton, "Loads the message to send from an XML message file"},
        {m_saveButton, "Saves the message to send into an XML message file"},
        {m_sendButton, "Sends the message to every connected server"},
        {m_receivedView, "Keys and values of the last message received from a server"},
        {m_saveReceivedButton, "Saves the last message received into an XML message file"},
        {m_closeButton, "Closes Tolvane and every connection"},
    };
    for (const auto &[control, text] : descriptions)
        control->setAccessibleDescription(QString::fromUtf8(text));
}

// A command is an action bound to its one button: the button follows the
// action's enabled state and a click runs the handler, guarded.
QAction *MainWindow::addCommand(const char *name, const QString &caption, bool enabled,
                                QPushButton *button, void (MainWindow::*handler)())
{
    auto *action = new QAction(caption, this);
    action->setObjectName(QLatin1StringView(name));
    action->setEnabled(enabled);
    button->setEnabled(enabled);
    connect(action, &QAction::enabledChanged, button, &QWidget::setEnabled);
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    // A command taken while another's box is open waits for its turn. A long
    // value being edited reaches the list when its editing ends: a command
    // reads the list only once the open editor has handed it over, and the
    // list has taken every value handed over.
    connect(action, &QAction::triggered, this, [this, action, handler] {
        // A second pass while one waits or runs would only retry what is
        // being tried: Connect All is off from the moment it is taken.
        if (action == m_connectAllAction) {
            m_connectAllPass = ConnectAllPass::Waiting;
            keepFocusOffConnectAll();
            m_connectAllAction->setEnabled(false);
        }
        // By reference: a handler held in place, which takes no allocation.
        runGuarded([&] {
            m_commands->add([this, handler] {
                m_sendingView->commitOpenEditor();
                afterHandovers([this, handler] { (this->*handler)(); });
            });
        });
    });
    return action;
}

void MainWindow::ask(QDialog *box, std::function<void(int result)> answered)
{
    m_commands->openBox(box, std::move(answered));
}

// The entry a confirmation named, followed through whatever was added or
// removed around it while the box was open, is removed only while it is
// still there with the key it was asked about. Its row number could name
// another entry by then, and its key another entry of the same key; a list
// replaced since (a Load) has none of its entries left.
void MainWindow::removeNamedEntry(KeyValueList &list, const QPersistentModelIndex &named, const QByteArray &key)
{
    if (named.isValid() && named.model() == &list && list.key(named.row()) == key)
        list.removeAt(named.row());
}

void MainWindow::createCommands()
{
    m_connectAllAction = addCommand("actConnect", QStringLiteral("Connect"), true, m_connectAllButton,
                                    &MainWindow::connectAll);
    m_deleteKeyAction = addCommand("actDeleteKey", QStringLiteral("DeleteKey"), false, m_deleteKeyButton,
                                   &MainWindow::deleteKey);
    m_addKeyAction = addCommand("actAddKey", QStringLiteral("AddKey"), false, m_addKeyButton,
                                &MainWindow::addKey);
    m_loadAction = addCommand("actLoad", QStringLiteral("Load"), false, m_loadButton, &MainWindow::loadMessage);
    m_saveAction = addCommand("actSave", QStringLiteral("Save"), false, m_saveButton, &MainWindow::saveMessage);
    m_sendAction = addCommand("actSend", QStringLiteral("Send"), false, m_sendButton, &MainWindow::sendMessage);
    m_saveReceivedAction = addCommand("actSaveOutput", QStringLiteral("Save"), false, m_saveReceivedButton,
                                      &MainWindow::saveReceivedMessage);
    m_disconnectAllAction = addCommand("actDisconnect", QStringLiteral("Disconnect"), false,
                                       m_disconnectAllButton, &MainWindow::disconnectAll);
    m_addServerAction = addCommand("actAddServer", QStringLiteral("Add Server"), true, m_addServerButton,
                                   &MainWindow::addServer);
    m_removeServerAction = addCommand("actRemove", QStringLiteral("Remove Server"), false,
                                      m_removeServerButton, &MainWindow::removeServer);
}

void MainWindow::orderTabStops()
{
    QWidget *const order[] = {m_serverIpEdit, m_portEdit, m_connectAllButton,
                              m_addKeyButton, m_deleteKeyButton, m_loadButton,
                              m_saveButton, m_sendButton, m_sendingView,
                              m_receivedView, m_saveReceivedButton, m_closeButton,
                              m_disconnectAllButton, m_serverListView, m_addServerButton,
                              m_removeServerButton};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);
    QWidget::setTabOrder(m_removeServerButton, m_serverIpEdit);
    m_serverIpEdit->setFocus();
}

QPoint MainWindow::centeredPosition(QSize screen, QSize window)
{
    // Integer division in C++ truncates toward zero, as the position must.
    return {(screen.width() - window.width()) / 2, (screen.height() - window.height()) / 2};
}

void MainWindow::centerOnScreen()
{
    // The outer size counts the frame, which the window system reports once
    // the native window exists.
    create();
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    const QSize outer = size().grownBy(frame);
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    move(centeredPosition(screen->geometry().size(), outer));
}

void MainWindow::applyVersionToTitle()
{
    // A title that already carries the version keeps it as it is: a second
    // window must not read "Tolvane 1.0 1.0".
    const QString title = applicationTitle();
    if (!title.endsWith(AppVersion))
        setApplicationTitle(title + AppVersion);
    setWindowTitle(applicationTitle());
}

// The commands and lists follow slot 1 alone, and only when a Connect All
// or Disconnect All has ended: a server closing meanwhile changes nothing
// here.
void MainWindow::updateControlStates()
{
    assertOnWindowThread();
    if (m_closeAsked)
        return;
    const bool connected = m_hub->slotStates().isConnected(1);
    for (QAction *action : {m_deleteKeyAction, m_addKeyAction, m_loadAction, m_saveAction, m_sendAction,
                            m_saveReceivedAction, m_disconnectAllAction})
        action->setEnabled(connected);
    m_connectAllAction->setEnabled(!connected && m_connectAllPass == ConnectAllPass::None);
    m_receivedView->setEnabled(connected);
    m_sendingView->setEnabled(connected);
    updateRemoveServerState();
}

// Remove Server is offered when the server list's current row holds a server
// (an empty list's placeholder row holds none).
void MainWindow::updateRemoveServerState()
{
    m_removeServerAction->setEnabled(!trimText(m_serverListView->currentKey()).isEmpty());
}

void MainWindow::runGuarded(const std::function<void()> &handler)
{
    guardEntry(handler, [this](const QString &failure) { m_commands->showFailure(failure); });
}

void MainWindow::pollServers()
{
    m_hub->poll();
}

// The received list holds exactly the entries of the last line, however
// many that line decodes into (none, when its first field is empty).
void MainWindow::showReceivedLine(const ReceivedLine &line)
{
    m_receivedMessage->show(line);
}

// The server list and the slots: Add Server (addServer), Remove Server
// (removeServer), Connect All (connectAll) and Disconnect All (disconnectAll).

void MainWindow::addServer()
{
    if (trimText(m_serverIpEdit->text()).isEmpty() || trimText(m_portEdit->text()).isEmpty()) {
        ask(informationBox(this, QStringLiteral("Please give server IP and Port")));
        return;
    }
    if (m_serverList->count() >= ServerHub::SlotCount) {
        ask(informationBox(this, QStringLiteral("The tolvane could only connect up to 5 servers!")));
        return;
    }
    m_serverListView->appendEntry(toNarrow(trimText(m_serverIpEdit->text())), toNarrow(trimText(m_portEdit->text())));
    updateRemoveServerState();
}

void MainWindow::removeServer()
{
    const QByteArray key = m_serverListView->currentKey();
    if (trimText(key).isEmpty()) {
        ask(informationBox(this, QStringLiteral("No item to remove!")));
        return;
    }
    const QString question = QStringLiteral("Are you sure delete Server %1:%2?")
                                 .arg(fromNarrow(key), fromNarrow(m_serverListView->currentValue()));
    // Yes removes the entry asked about, wherever it stands by then, and
    // nothing when it is gone (see removeNamedEntry()).
    const QPersistentModelIndex named = m_serverList->index(m_serverListView->currentRow(), 0);
    QDialog *box = confirmationBox(this, question);
    ask(box, [this, box, named, key](int result) {
        if (isYes(*box, result))
            removeNamedEntry(*m_serverList, named, key);
    });
}

void MainWindow::connectAll()
{
    if (m_serverList->isEmpty() || m_serverList->key(0).isEmpty()) {
        ask(informationBox(this, QStringLiteral("No server in list, please add at least 1 Server!")));
        endConnectAllPass();
        return;
    }
    // The list as it stands now goes to the hub; the control states follow
    // once the pass has ended.
    const ServersToConnect toConnect = serversToConnect(m_serverList->entries());
    m_connectAllPass = ConnectAllPass::Running;
    m_hub->connectAll(toConnect.servers, toConnect.stoppedBy);
}

void MainWindow::disconnectAll()
{
    m_hub->disconnectAll();
}

// The "Sending Message" group: AddKey (addKey), DeleteKey (deleteKey) and
// Send (sendMessage).

void MainWindow::addKey()
{
    const QString offered;
    QDialog *box = inputBox(this, QStringLiteral("Add Key"), QStringLiteral("Please input the new key you want to add"),
                            offered);
    ask(box, [this, box, offered](int result) {
        const QString key = trimText(inputAnswer(*box, result, offered));
        if (!key.isEmpty())
            m_sendingView->appendEntry(toNarrow(key), QByteArray());
    });
}

void MainWindow::deleteKey()
{
    const int row = m_sendingView->currentRow();
    const QByteArray key = m_sendingView->currentKey();
    // Yes removes the entry asked about, wherever it stands by then, and
    // nothing when it is gone (see removeNamedEntry()). An empty list's
    // placeholder row is no entry: Yes on it is refused by the list, as
    // long as the list is still empty.
    const QPersistentModelIndex named = m_sendingList->index(row, 0);
    const bool placeholder = m_sendingList->isEmpty();
    QDialog *box = confirmationBox(this, QStringLiteral("Are you sure delete key %1?").arg(fromNarrow(key)));
    ask(box, [this, box, named, key, placeholder, row](int result) {
        if (!isYes(*box, result))
            return;
        if (!placeholder)
            removeNamedEntry(*m_sendingList, named, key);
        else if (m_sendingList->isEmpty())
            m_sendingList->removeAt(row);
    });
}

namespace {

// A message longer than this is checked on a worker, as file work is: the
// window's thread reads no long value. A short one is checked in its turn,
// at once.
constexpr qsizetype CheckedAtOnceBytes = 64 * 1024;

qsizetype bytesOf(const QList<KeyValue> &rows)
{
    qsizetype bytes = 0;
    for (const KeyValue &row : rows)
        bytes += row.key.size() + row.value.size();
    return bytes;
}

} // namespace

void MainWindow::sendMessage()
{
    // Pressed again on the same message, Send hands on the same pieces:
    // Sends waiting behind a slow server hold one line between them, not a
    // copy each.
    if (m_lastSentLine) {
        m_hub->send(*m_lastSentLine);
        return;
    }
    // Every row with its own value; an empty list's placeholder row is one
    // pair of empty texts, so Send names its empty key. The rows are taken
    // now: an edit after the press does not change the line, which shares
    // their keys and values.
    const QList<KeyValue> rows = m_sendingList->rows();
    const quint64 changesSeen = m_sendingChanges;
    if (bytesOf(rows) <= CheckedAtOnceBytes) {
        sendChecked(lineToSend(rows), changesSeen);
        return;
    }
    auto outgoing = std::make_shared<LineToSend>();
    runFileWork(
        WaitPurpose::Checking, QString(), [rows, outgoing](FileProgress &) { *outgoing = lineToSend(rows); },
        [this, outgoing, changesSeen] { sendChecked(std::exchange(*outgoing, {}), changesSeen); });
}

void MainWindow::sendChecked(const LineToSend &outgoing, quint64 changesSeen)
{
    switch (outgoing.blocker) {
    case LineToSend::Blocker::EmptyValue:
        ask(informationBox(this, QStringLiteral("Please give a value for the key: ") + fromNarrow(outgoing.key)));
        return;
    case LineToSend::Blocker::LineBreak:
        ask(informationBox(this, QStringLiteral("Please remove the line break from the key or value of: ") + fromNarrow(outgoing.key)));
        return;
    case LineToSend::Blocker::None:
        break;
    }
    // Shared by the next Send only while the list is still as it was read.
    if (changesSeen == m_sendingChanges)
        m_lastSentLine = outgoing.line;
    m_hub->send(outgoing.line);
}

// Message files: Load (loadMessage) and Save (saveMessage) of the sending
// list, Save of the received list (saveReceivedMessage).

namespace {

// Qt's own dialog, so its behaviour is the same on every desktop: the given
// filter, "XML" added to a name typed without an extension, and the name
// confirmed last offered again. Its entries are typed by their names alone
// (NameOnlyIconProvider): drawing a folder never reads a file.
void prepareFileDialog(QFileDialog &dialog, const char *name, const QString &filter,
                       const QString &lastName)
{
    dialog.setObjectName(QLatin1StringView(name));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto *icons = new NameOnlyIconProvider;
    dialog.setIconProvider(icons);
    // The dialog's model asks the provider until the model goes. Children go
    // in the order they came, and the model came with the dialog: the
    // provider goes with a child that comes after it.
    auto *iconsOwner = new QObject(&dialog);
    QObject::connect(iconsOwner, &QObject::destroyed, [icons] { delete icons; });
    dialog.setDefaultSuffix(QStringLiteral("XML"));
    dialog.setNameFilter(filter);
    if (!lastName.isEmpty())
        dialog.selectFile(lastName);
}

} // namespace

// A file dialog may open as a wait ends, while the progress box has the
// keyboard and hands it back to the window: the dialog takes it after that,
// as the operator's next step.
void MainWindow::askForFile(QFileDialog *dialog, std::function<void(int result)> answered)
{
    ask(dialog, std::move(answered));
    QMetaObject::invokeMethod(
        dialog, [dialog] {
            if (!dialog->isVisible())
                return;
            dialog->raise();
            dialog->activateWindow();
            if (!dialog->focusWidget())
                dialog->setFocus(Qt::ActiveWindowFocusReason);
        },
        Qt::QueuedConnection);
}

void MainWindow::saveRowsToFile(std::function<QList<KeyValue>()> rows, const QString &title)
{
    // The rows are taken (sharing their values) and checked before the
    // dialog opens, so a poll tick while the dialog is open cannot change
    // what is saved. An empty list's placeholder row is written as one empty
    // Item. The check reads every byte of every value: on the worker too,
    // and what the operator types meanwhile goes to the dialog.
    runFileWork(
        WaitPurpose::Checking, QString(), [rows](FileProgress &) { checkMessageEntries(rows()); },
        [this, rows, title] {
            auto *dialog = new QFileDialog(this, title);
            prepareFileDialog(*dialog, "SaveDialog", QStringLiteral("XML Files (*.XML)"), m_lastSaveName);
            dialog->setAcceptMode(QFileDialog::AcceptSave);
            dialog->setOption(QFileDialog::DontConfirmOverwrite);
            askForFile(dialog, [this, dialog, rows](int result) {
                if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty())
                    return;
                m_lastSaveName = dialog->selectedFiles().constFirst();
                const QString path = m_lastSaveName;
                runFileWork(WaitPurpose::Saving, path, [path, rows](FileProgress &progress) {
                    writeMessageFile(path, rows(), progress.blocks());
                });
            });
        });
}

void MainWindow::saveMessage()
{
    saveRowsToFile([rows = m_sendingList->rows()] { return rows; }, QStringLiteral("Save the Sending Message:"));
}

void MainWindow::saveReceivedMessage()
{
    // The received rows are as many as the line's fields: only the line,
    // shared, and its record cross to the worker, which makes them there.
    saveRowsToFile([line = m_receivedMessage->line()] { return ReceivedMessage::rowsOf(line); },
                   QStringLiteral("Save the Received Message"));
}

void MainWindow::loadMessage()
{
    auto *dialog = new QFileDialog(this);
    prepareFileDialog(*dialog, "OpenDialog", QStringLiteral("XML File( *.XML)"), m_lastOpenName);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::AnyFile);
    askForFile(dialog, [this, dialog](int result) {
        if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty())
            return;
        m_lastOpenName = dialog->selectedFiles().constFirst();
        // The whole file is read before the list changes: a file that fails
        // to load, or a Load given up, leaves the composed message as it was.
        const QString path = m_lastOpenName;
        auto rows = std::make_shared<QList<KeyValue>>();
        runFileWork(
            WaitPurpose::Loading, path,
            [path, rows](FileProgress &progress) { *rows = readMessageFile(path, progress.blocks()); },
            [this, rows] { m_sendingList->replaceAll(std::exchange(*rows, {})); });
    });
}

void MainWindow::runFileWork(WaitPurpose purpose, const QString &path, std::function<void(FileProgress &)> job,
                             std::function<void()> then)
{
    Q_ASSERT(!m_fileWork);
    // Made before the turn is held: a thread that cannot start fails the
    // step, and the turn ends as any failed step's does.
    m_fileWork = new FileWork(std::move(job), this);
    connect(m_fileWork, &FileWork::finished, this,
            [this](const QString &failure) { runGuarded([&] { endFileWork(failure); }); });
    m_commands->holdTurn();
    m_fileWaitPurpose = purpose;
    m_fileWaitPath = QFileInfo(path).fileName();
    m_afterFileWork = std::move(then);
    m_holdingKeys = purpose == WaitPurpose::Checking;
    if (!m_fileWaitTimer) {
        m_fileWaitTimer = new QTimer(this);
        connect(m_fileWaitTimer, &QTimer::timeout, this, [this] { runGuarded([this] { showFileWait(); }); });
    }
    m_fileWaitTimer->start(Wait::ShowAfterMs);
}

// Shown after a while, as a network wait is, then its bar kept up to date.
// A check counts nothing: no bar.
void MainWindow::showFileWait()
{
    if (!m_fileWork || m_fileWork->isGivenUp())
        return;
    constexpr int RefreshMs = 100;
    m_fileWaitTimer->start(RefreshMs);
    const FileProgress &progress = m_fileWork->progress();
    const qint64 total = m_fileWaitPurpose == WaitPurpose::Checking ? 0 : qMax<qint64>(progress.total(), 1);
    m_waits.insert(FileWaitNumber, {FileWaitNumber, m_fileWaitPurpose, m_fileWaitPath, total, qMin(progress.done(), total)});
    refreshProgressBox();
}

// The work has ended, or was given up and let go: either way its turn goes
// on now.
void MainWindow::endFileWork(const QString &failure)
{
    assertOnWindowThread();
    m_fileWaitTimer->stop();
    const bool givenUp = m_fileWork->isGivenUp();
    m_fileWork->deleteLater();
    m_fileWork = nullptr;
    if (m_waits.remove(FileWaitNumber))
        refreshProgressBox();
    // Given up, the work has no effect and tells nothing: a Load changes no
    // list, a Save leaves the file as it was.
    std::function<void()> then = std::exchange(m_afterFileWork, {});
    m_commands->resumeTurn([&] {
        if (givenUp)
            return;
        if (!failure.isEmpty())
            throw Failure(failure);
        if (then)
            then();
    });
    if (std::exchange(m_holdingKeys, false))
        passHeldKeysOn();
}

// Cancel, Esc, Close, quit() and a signal: the worker may be blocked in the
// system for good, so it is let go rather than waited for.
void MainWindow::giveUpFileWork()
{
    if (!m_fileWork)
        return;
    m_fileWork->giveUp();
    endFileWork(QString());
}

// While Save checks the message, what is typed waits, as a command would:
// for the dialog that follows, or the window again when none does. Esc and
// F6 stay the progress box's.
bool MainWindow::holdsKey(QObject *watched, QEvent *event)
{
    if (!m_holdingKeys || m_sessionEnded)
        return false;
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return false;
    auto *target = qobject_cast<QWidget *>(watched);
    if (!target || target->window() != this)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() == WaitProgressBox::SwitchKey || (key->key() == Qt::Key_Escape && m_progressBox))
        return false;
    // Accepted, an override keeps the window's shortcuts from taking the
    // key: it is typed later, where the operator goes next.
    if (type == QEvent::ShortcutOverride)
        event->accept();
    else
        m_heldKeys.emplace_back(key->clone());
    return true;
}

void MainWindow::passHeldKeysOn()
{
    auto keys = std::make_shared<std::vector<std::unique_ptr<QKeyEvent>>>(std::exchange(m_heldKeys, {}));
    if (m_sessionEnded || keys->empty())
        return;
    // Once the box that follows has opened, to the control that has its
    // keyboard (the window's, when none is open), in the order they were
    // typed: a Return that answers the box sends the rest to the window.
    QMetaObject::invokeMethod(
        this, [this, keys] {
            for (const std::unique_ptr<QKeyEvent> &key : *keys) {
                if (m_sessionEnded)
                    return;
                QWidget *box = m_openBox && m_openBox->isVisible() ? m_openBox.data() : static_cast<QWidget *>(this);
                QCoreApplication::sendEvent(box->focusWidget() ? box->focusWidget() : box, key.get());
            }
        },
        Qt::QueuedConnection);
}

void MainWindow::afterHandovers(std::function<void()> then)
{
    if (!m_sendingView->isHandingOver()) {
        then();
        return;
    }
    Q_ASSERT(!m_afterHandovers);
    m_commands->holdTurn();
    m_afterHandovers = std::move(then);
}

void MainWindow::endHandover(std::exception_ptr failure)
{
    assertOnWindowThread();
    if (!m_afterHandovers) {
        // Handed over by Enter or by the focus leaving, with no command
        // waiting: its failure is a report in its turn.
        if (failure)
            runGuarded([&] { std::rethrow_exception(failure); });
        return;
    }
    if (!m_handoverFailure)
        m_handoverFailure = failure;
    if (m_sendingView->isHandingOver())
        return;
    const std::function<void()> then = std::exchange(m_afterHandovers, {});
    const std::exception_ptr failed = std::exchange(m_handoverFailure, {});
    m_commands->resumeTurn([&] {
        if (failed)
            std::rethrow_exception(failed);
        // Close gave the handovers up, and the command that waited for them.
        if (m_closeAsked)
            return;
        then();
    });
}

} // namespace Tolvane
