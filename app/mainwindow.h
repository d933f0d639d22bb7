#pragma once

#include "lineclient.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>

class QAction;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Tolvane {

class KeyValueGrid;
class KeyValueList;

// The one window of the program. It owns the three key/value lists, the five
// line clients, the poll timer and the ten commands, each bound to one
// button. The command handlers live in their own files by subject:
// servercommands.cpp, sendingcommands.cpp, receivepoll.cpp and
// messagefilecommands.cpp.
class TfrmMain : public QWidget
{
    Q_OBJECT

public:
    static constexpr int ClientWidth = 610;
    static constexpr int ClientHeight = 561;
    static constexpr int SlotCount = 5;
    static constexpr int PollIntervalMs = 2000;
    static constexpr int ReadTimeoutMs = 5;

    explicit TfrmMain(QWidget *parent = nullptr);
    ~TfrmMain() override;

    // Where a window of outer size `window` stands centred on a screen of
    // size `screen`; halves truncate toward zero, so a window larger than
    // the screen gets a negative position.
    static QPoint centeredPosition(QSize screen, QSize window);

    // Line-client slot 1 to 5.
    LineClient &client(int slot) const { return *Clients[slot - 1]; }

    // Runs a command or a poll tick: any failure it raises ends it there and
    // is shown in the error box. Nothing escapes into the event loop.
    void runGuarded(const std::function<void()> &handler);

    // Command handlers, one per command.
    void actConnectExecute();
    void actDisconnectExecute();
    void actAddServerExecute();
    void actRemoveExecute();
    void actAddKeyExecute();
    void actDeleteKeyExecute();
    void actSendExecute();
    void actLoadExecute();
    void actSaveExecute();
    void actSaveOutputExecute();
    // The poll: one pass over the slots, run by Timer every two seconds.
    void TimerTimer();

    void UpdateControlStates();

private:
    void FormCreate();
    void CenterOnScreen();
    void ApplyVersionToTitle();
    void createControls();
    void createCommands();
    QAction *addCommand(const char *name, const QString &caption, bool enabled,
                        QPushButton *button, void (TfrmMain::*handler)());
    void setTabOrder();
    void writeToConnectedSlots(const QByteArray &line, int exceptSlot);
    void saveListToFile(KeyValueList *list, const QString &title, QString *lastName);

public:
    // Controls, named as the rest of the program and the tests know them.
    QFrame *Bevel1 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *edtIPAddress = nullptr;
    QLineEdit *edtPort = nullptr;
    QPushButton *BitBtn1 = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    QPushButton *BitBtn2 = nullptr;
    QPushButton *BitBtn3 = nullptr;
    QPushButton *BitBtn4 = nullptr;
    QPushButton *BitBtn5 = nullptr;
    QPushButton *BitBtn6 = nullptr;
    KeyValueGrid *vleSending = nullptr;
    QGroupBox *GroupBox2 = nullptr;
    KeyValueGrid *vleReceived = nullptr;
    QPushButton *BitBtn8 = nullptr;
    QPushButton *BitBtn7 = nullptr;
    QPushButton *BitBtn9 = nullptr;
    QGroupBox *GroupBox3 = nullptr;
    KeyValueGrid *vleServerList = nullptr;
    QPushButton *BitBtn10 = nullptr;
    QPushButton *btnRemove = nullptr;

    KeyValueList *sendingList = nullptr;
    KeyValueList *receivedList = nullptr;
    KeyValueList *serverList = nullptr;

    QAction *actConnect = nullptr;
    QAction *actDeleteKey = nullptr;
    QAction *actAddKey = nullptr;
    QAction *actLoad = nullptr;
    QAction *actSave = nullptr;
    QAction *actSend = nullptr;
    QAction *actSaveOutput = nullptr;
    QAction *actDisconnect = nullptr;
    QAction *actAddServer = nullptr;
    QAction *actRemove = nullptr;

    QTimer Timer;

private:
    LineClient tcpServer1, TcpServer2, TcpServer3, TcpServer4, TcpServer5;
    std::array<LineClient *, SlotCount> Clients{};

    // The file name last confirmed in each file dialog, offered again.
    QString m_lastSaveName;
    QString m_lastOpenName;
};

} // namespace Tolvane
