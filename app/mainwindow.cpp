#include "mainwindow.h"

#include "application.h"
#include "constants.h"
#include "dialogs.h"
#include "failure.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <optional>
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
    result->setAutoDefault(false);
    QString spoken = accessibleName.isEmpty() ? caption : accessibleName;
    spoken.remove(u'&');
    return placed(result, name, spoken, geometry);
}

QGroupBox *groupBox(QWidget *parent, const char *name, const QString &title, QRect geometry)
{
    return placed(new QGroupBox(title, parent), name, title, geometry);
}

// The program's icon in every size rendered at build time (desktop/), one
// directory per size under :/icons. PNGs only: no image plugin is loaded.
QIcon programIcon()
{
    QIcon icon;
    const QDir sizes(QStringLiteral(":/icons"));
    for (const QString &size : sizes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const int side = size.toInt();
        icon.addFile(sizes.filePath(size + QStringLiteral("/org.tolvane.Tolvane.png")),
                     QSize(side, side));
    }
    return icon;
}

// What a control does, for screen readers, where its caption alone does not
// tell.
void describeControls(TfrmMain &w)
{
    const std::pair<QWidget *, const char *> descriptions[] = {
        {w.edtIPAddress, "IP address of the server that Add Server puts in the server list"},
        {w.edtPort, "Port number of the server that Add Server puts in the server list"},
        {w.BitBtn10, "Adds the server's IP and port number to the server list"},
        {w.btnRemove, "Removes the selected server from the server list"},
        {w.BitBtn1, "Connects to every server in the server list"},
        {w.BitBtn9, "Closes the connections to all servers"},
        {w.vleServerList, "IP address and port number of each server, at most five"},
        {w.vleSending, "Keys and values of the message to send; the values can be edited"},
        {w.BitBtn2, "Adds a key to the message to send"},
        {w.BitBtn3, "Deletes the selected key from the message to send"},
        {w.BitBtn4, "Loads the message to send from an XML message file"},
        {w.BitBtn5, "Saves the message to send into an XML message file"},
        {w.BitBtn6, "Sends the message to every connected server"},
        {w.vleReceived, "Keys and values of the last message received from a server"},
        {w.BitBtn8, "Saves the last message received into an XML message file"},
        {w.BitBtn7, "Closes Tolvane and every connection"},
    };
    for (const auto &[control, text] : descriptions)
        control->setAccessibleDescription(QString::fromUtf8(text));
}

} // namespace

TfrmMain::TfrmMain(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmMain"));
    // The layout is measured for a narrow 13-pixel sans face; where it is
    // missing, prefer the narrowest common substitute so captions fit.
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans Condensed")});
    font.setPixelSize(13);
    setFont(font);
    setFixedSize(ClientWidth, ClientHeight);

    createControls();
    createCommands();
    setTabOrder();
    describeControls(*this);
    setWindowIcon(programIcon());

    Timer.setObjectName(QStringLiteral("Timer"));
    Timer.setInterval(PollIntervalMs);
    connect(&Timer, &QTimer::timeout, this, [this] { runGuarded([this] { TimerTimer(); }); });
    Timer.start();

    FormCreate();
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::createControls()
{
    Bevel1 = placed(new QFrame(this), "Bevel1", QStringLiteral("Servers"), {8, 8, 601, 153});
    Bevel1->setFrameShape(QFrame::Box);
    Bevel1->setFrameShadow(QFrame::Sunken);

    Label1 = placed(new QLabel(QStringLiteral("Server's IP"), this), "Label1",
                    QStringLiteral("Server's IP"), {14, 22, 65, 16});
    Label2 = placed(new QLabel(QStringLiteral("Port Number"), this), "Label2",
                    QStringLiteral("Port Number"), {265, 21, 75, 16});
    edtIPAddress = placed(new QLineEdit(QStringLiteral("127.0.0.1"), this), "edtIPAddress",
                          QStringLiteral("Server's IP"), {85, 17, 168, 24});
    edtPort = placed(new QLineEdit(QStringLiteral("7999"), this), "edtPort",
                     QStringLiteral("Port Number"), {349, 18, 76, 24});
    Label1->setBuddy(edtIPAddress);
    Label2->setBuddy(edtPort);

    BitBtn1 = button(this, "BitBtn1", QStringLiteral("Connect All"), {456, 87, 138, 28});

    GroupBox1 = groupBox(this, "GroupBox1", QStringLiteral("Sending Message"), {7, 165, 293, 357});
    BitBtn2 = button(GroupBox1, "BitBtn2", QStringLiteral("AddKey"), {6, 292, 93, 27});
    BitBtn3 = button(GroupBox1, "BitBtn3", QStringLiteral("DeleteKey"), {102, 292, 95, 26});
    BitBtn4 = button(GroupBox1, "BitBtn4", QStringLiteral("Load"), {6, 320, 93, 26},
                     QStringLiteral("Load sending message"));
    BitBtn5 = button(GroupBox1, "BitBtn5", QStringLiteral("Save"), {102, 320, 95, 25},
                     QStringLiteral("Save sending message"));
    BitBtn6 = button(GroupBox1, "BitBtn6", QStringLiteral("Send"), {199, 292, 89, 53});

    sendingList = new KeyValueList(this);
    sendingList->setObjectName(QStringLiteral("sendingList"));
    sendingList->setValuesEditable(true);
    sendingList->setRemovesEmptyEntryOnLeave(true);
    sendingList->append("MsgID", "1000");
    sendingList->append("Description", "Test Msg");
    vleSending = placed(new KeyValueGrid(sendingList, 81, KeyValueGrid::Selection::Cell, GroupBox1),
                        "vleSending", QStringLiteral("Sending Message"), {2, 18, 289, 265});

    GroupBox2 = groupBox(this, "GroupBox2", QStringLiteral("Message Received"), {309, 161, 300, 358});
    receivedList = new KeyValueList(this);
    receivedList->setObjectName(QStringLiteral("receivedList"));
    receivedList->append("MsgID", {});
    receivedList->append("Description", {});
    vleReceived = placed(new KeyValueGrid(receivedList, 90, KeyValueGrid::Selection::Cell, GroupBox2),
                         "vleReceived", QStringLiteral("Message Received"), {2, 18, 296, 303});
    BitBtn8 = button(GroupBox2, "BitBtn8", QStringLiteral("Save"), {94, 328, 95, 25},
                     QStringLiteral("Save received message"));

    BitBtn7 = button(this, "BitBtn7", QStringLiteral("&Close"), {240, 526, 104, 33});
    connect(BitBtn7, &QPushButton::clicked, this, &QWidget::close);

    BitBtn9 = button(this, "BitBtn9", QStringLiteral("Disconnect All"), {456, 118, 139, 29});

    GroupBox3 = groupBox(this, "GroupBox3", QStringLiteral("Server List"), {12, 41, 418, 114});
    serverList = new KeyValueList(QStringLiteral("Server's IP"), QStringLiteral("Port Number"), this);
    serverList->setObjectName(QStringLiteral("serverList"));
    vleServerList = placed(new KeyValueGrid(serverList, 278, KeyValueGrid::Selection::WholeRow, GroupBox3),
                           "vleServerList", QStringLiteral("Server List"), {2, 18, 414, 94});

    BitBtn10 = button(this, "BitBtn10", QStringLiteral("Add Server"), {456, 20, 139, 29});
    btnRemove = button(this, "btnRemove", QStringLiteral("Remove Server"), {456, 52, 139, 29});

    vleSending->setEnabled(false);
    vleReceived->setEnabled(false);
}

QAction *TfrmMain::addCommand(const char *name, const QString &caption, bool enabled,
                              QPushButton *button, void (TfrmMain::*handler)())
{
    auto *action = new QAction(caption, this);
    action->setObjectName(QLatin1StringView(name));
    action->setEnabled(enabled);
    button->setEnabled(enabled);
    connect(action, &QAction::enabledChanged, button, &QWidget::setEnabled);
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    connect(action, &QAction::triggered, this, [this, handler] { runGuarded([=, this] { (this->*handler)(); }); });
    return action;
}

void TfrmMain::createCommands()
{
    actConnect = addCommand("actConnect", QStringLiteral("Connect"), true, BitBtn1,
                            &TfrmMain::actConnectExecute);
    actDeleteKey = addCommand("actDeleteKey", QStringLiteral("DeleteKey"), false, BitBtn3,
                              &TfrmMain::actDeleteKeyExecute);
    actAddKey = addCommand("actAddKey", QStringLiteral("AddKey"), false, BitBtn2,
                           &TfrmMain::actAddKeyExecute);
    actLoad = addCommand("actLoad", QStringLiteral("Load"), false, BitBtn4, &TfrmMain::actLoadExecute);
    actSave = addCommand("actSave", QStringLiteral("Save"), false, BitBtn5, &TfrmMain::actSaveExecute);
    actSend = addCommand("actSend", QStringLiteral("Send"), false, BitBtn6, &TfrmMain::actSendExecute);
    actSaveOutput = addCommand("actSaveOutput", QStringLiteral("Save"), false, BitBtn8,
                               &TfrmMain::actSaveOutputExecute);
    actDisconnect = addCommand("actDisconnect", QStringLiteral("Disconnect"), false, BitBtn9,
                               &TfrmMain::actDisconnectExecute);
    actAddServer = addCommand("actAddServer", QStringLiteral("Add Server"), true, BitBtn10,
                              &TfrmMain::actAddServerExecute);
    actRemove = addCommand("actRemove", QStringLiteral("Remove Server"), false, btnRemove,
                           &TfrmMain::actRemoveExecute);
}

void TfrmMain::setTabOrder()
{
    const QWidget *order[] = {edtIPAddress, edtPort,      BitBtn1,   BitBtn2,      BitBtn3,
                              BitBtn4,      BitBtn5,      BitBtn6,   vleSending,   vleReceived,
                              BitBtn8,      BitBtn7,      BitBtn9,   vleServerList, BitBtn10,
                              btnRemove};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(const_cast<QWidget *>(order[i]), const_cast<QWidget *>(order[i + 1]));
    QWidget::setTabOrder(btnRemove, edtIPAddress);
    edtIPAddress->setFocus();
}

void TfrmMain::FormCreate()
{
    CenterOnScreen();
    ApplyVersionToTitle();
    Clients = {&tcpServer1, &TcpServer2, &TcpServer3, &TcpServer4, &TcpServer5};
}

QPoint TfrmMain::centeredPosition(QSize screen, QSize window)
{
    // Integer division in C++ truncates toward zero, as the position must.
    return {(screen.width() - window.width()) / 2, (screen.height() - window.height()) / 2};
}

void TfrmMain::CenterOnScreen()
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

void TfrmMain::ApplyVersionToTitle()
{
    // A title that already carries the version keeps it as it is: a second
    // window must not read "Tolvane 1.0 1.0".
    const QString title = applicationTitle();
    if (!title.endsWith(AppVersion))
        setApplicationTitle(title + AppVersion);
    setWindowTitle(applicationTitle());
}

void TfrmMain::UpdateControlStates()
{
    const bool connected = client(1).isConnected();
    for (QAction *action : {actDeleteKey, actAddKey, actLoad, actSave, actSend, actSaveOutput,
                            actDisconnect})
        action->setEnabled(connected);
    actConnect->setEnabled(!connected);
    vleReceived->setEnabled(connected);
    vleSending->setEnabled(connected);
    actRemove->setEnabled(!serverList->key(serverList->currentRow()).trimmed().isEmpty());
}

void TfrmMain::runGuarded(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const Failure &failure) {
        showError(this, failure.text());
    } catch (const std::bad_alloc &) {
        showError(this, QStringLiteral("Out of memory"));
    } catch (const std::exception &error) {
        showError(this, QString::fromLocal8Bit(error.what()));
    } catch (...) {
        showError(this, QStringLiteral("Unexpected failure"));
    }
}

void TfrmMain::writeToConnectedSlots(const QByteArray &line, int exceptSlot)
{
    // One dead server must not cost the others the line: every connected
    // slot gets its write, a slot whose write fails is closed (it would fail
    // every later write too), and the first failure is reported afterwards.
    std::optional<Failure> firstFailure;
    for (int slot = 1; slot <= SlotCount; ++slot) {
        if (slot == exceptSlot || !client(slot).isConnected())
            continue;
        try {
            client(slot).writeLine(line);
        } catch (const Failure &failure) {
            client(slot).disconnect();
            if (!firstFailure)
                firstFailure = failure;
        }
    }
    if (firstFailure)
        throw *firstFailure;
}

} // namespace Tolvane
