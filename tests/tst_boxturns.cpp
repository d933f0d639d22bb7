// The window's commands take turns with its boxes: a command that arrives
// while a box waits for the operator (by an assistive tool's press, or a
// click that was queued) runs after it, never inside it; a confirmation acts
// on the entry it named; Connect All takes no second press while its pass
// runs; a server left out after a failed write is named; and the progress
// box of a long wait stays usable beside the window's modal boxes.

#include "dialogs.h"
#include "guitest.h"
#include "lineconnection.h"
#include "valuelineedit.h"
#include "waitprogressbox.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QTemporaryDir>

using namespace Tolvane;
using namespace TestSupport;

namespace {

// Presses `button` as an assistive tool does (its accessibility action,
// which modality does not stop) or as a click that was queued meanwhile.
void pressBehind(QPushButton *button, const QString &how)
{
    if (how == QLatin1String("accessibility")) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(button);
        QVERIFY(face && face->actionInterface());
        face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    } else {
        QVERIFY(QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection));
    }
}

// The list a confirmation works on, with the question it asks about an
// entry: the sending list (DeleteKey) or the server list (Remove Server).
struct ConfirmedList
{
    const char *button;
    const char *grid;
    KeyValueList *list;
    QString question(const KeyValue &entry) const
    {
        return QByteArrayView(button) == "BitBtn3"
            ? QStringLiteral("Are you sure delete key %1?").arg(QString::fromLatin1(entry.key))
            : QStringLiteral("Are you sure delete Server %1:%2?")
                  .arg(QString::fromLatin1(entry.key), QString::fromLatin1(entry.value));
    }
};

ConfirmedList confirmedList(MainWindow &window, const QString &which)
{
    if (which == QLatin1String("DeleteKey"))
        return {"BitBtn3", "vleSending", sendingList(window)};
    return {"btnRemove", "vleServerList", serverList(window)};
}

} // namespace

class TestBoxTurns : public QObject
{
    Q_OBJECT

private slots:
    void commandWaitsBehindBox_data();
    void commandWaitsBehindBox();
    void doublePressRemovesOnlyNamed_data();
    void doublePressRemovesOnlyNamed();
    void confirmationFollowsItsEntry_data();
    void confirmationFollowsItsEntry();
    void connectAllTakesNoSecondPress_data();
    void connectAllTakesNoSecondPress();
    void relayNamesSkippedServerOnce();
    void progressBoxBesideReportBox_data();
    void progressBoxBesideReportBox();
    void progressBoxPlacedClear_data();
    void progressBoxPlacedClear();
    void escapeInWindowCancelsWaits_data();
    void escapeInWindowCancelsWaits();
    void boxDeletedUnansweredEndsItsTurn();
};

void TestBoxTurns::commandWaitsBehindBox_data()
{
    QTest::addColumn<QByteArray>("opener"); // the button whose command opens the box
    QTest::addColumn<QString>("kind");      // the box the other command arrives behind
    QTest::addColumn<QString>("how");
    for (const char *how : {"accessibility", "queued"}) {
        const auto row = [how](const char *name, const char *opener, const char *kind) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1StringView(name), QLatin1StringView(how))))
                << QByteArray(opener) << QString::fromLatin1(kind) << QString::fromLatin1(how);
        };
        row("information box", "BitBtn10", "information");
        row("confirmation box", "BitBtn3", "confirmation");
        row("input box", "BitBtn2", "input");
        row("error box", "BitBtn4", "error");
        row("open dialog", "BitBtn4", "file");
        row("save dialog", "BitBtn5", "file");
    }
}

// While a command's box is open, AddKey arrives. It is taken, but runs only
// once the box is answered: no box opens inside the open one, the list is
// untouched meanwhile, and its own input box follows.
void TestBoxTurns::commandWaitsBehindBox()
{
    QFETCH(QByteArray, opener);
    QFETCH(QString, kind);
    QFETCH(QString, how);

    ConnectedWindow net;
    if (!net.connect("+"))
        return;
    MainWindow &window = net.window();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (opener == "BitBtn10")
        edit(window, "edtIPAddress")->clear();

    bool waited = false;
    QByteArrayList keysMeanwhile;
    const auto arrive = [&](const ModalScript::Answer &answer) {
        return [&, answer](QWidget *box) {
            QSignalSpy taken(action(window, "actAddKey"), &QAction::triggered);
            pressBehind(button(window, "BitBtn2"), how);
            QVERIFY(waitUntil([&] { return taken.size() == 1; }));
            // Had it run when taken, its box would be up by now.
            waited = QApplication::activeModalWidget() == box && box->isVisible();
            keysMeanwhile = keysOf(*sendingList(window));
            answer(box);
        };
    };
    ModalScript script;
    if (kind == QLatin1String("error"))
        script.then(ModalScript::chooseFile(dir.filePath(QStringLiteral("missing.XML"))));
    const ModalScript::Answer answer = kind == QLatin1String("information") || kind == QLatin1String("error")
        ? ModalScript::pressOk()
        : kind == QLatin1String("confirmation") ? ModalScript::pressNo()
        : kind == QLatin1String("input")        ? ModalScript::typeAndAccept(QStringLiteral("First"))
                                                : ModalScript::cancel();
    script.then(arrive(answer)).then(ModalScript::typeAndAccept(QStringLiteral("Late")));
    press(button(window, opener.constData()));

    QVERIFY(waited);
    QVERIFY(!keysMeanwhile.contains("Late"));
    QList<QString> kinds;
    for (const SeenBox &box : script.seen())
        kinds << box.kind;
    QList<QString> expected;
    if (kind == QLatin1String("error"))
        expected << QStringLiteral("file");
    expected << kind << QStringLiteral("input");
    QCOMPARE(kinds, expected);
    QCOMPARE(script.seen().last().title, QStringLiteral("Add Key"));
    QByteArrayList keys{"MsgID", "Description"};
    if (kind == QLatin1String("input"))
        keys << "First";
    keys << "Late";
    QCOMPARE(keysOf(*sendingList(window)), keys);
}

void TestBoxTurns::doublePressRemovesOnlyNamed_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("how");
    for (const char *which : {"DeleteKey", "Remove Server"})
        for (const char *how : {"accessibility", "queued"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1StringView(which), QLatin1StringView(how))))
                << QString::fromLatin1(which) << QString::fromLatin1(how);
}

// Four entries, the second current; the command is pressed, and pressed
// again while its confirmation is open; both are answered Yes. Every entry
// removed was named in a box answered Yes, and the second box opened only
// after the first had closed.
void TestBoxTurns::doublePressRemovesOnlyNamed()
{
    QFETCH(QString, which);
    QFETCH(QString, how);

    ConnectedWindow net;
    if (!net.connect("+"))
        return;
    MainWindow &window = net.window();
    const ConfirmedList target = confirmedList(window, which);
    const QList<KeyValue> before = {{"A", "1001"}, {"B", "1002"}, {"C", "1003"}, {"D", "1004"}};
    target.list->replaceAll(before);
    grid(window, target.grid)->setCurrentRow(1);
    action(window, "actRemove")->setEnabled(true);

    bool nested = false;
    ModalScript script;
    script.then([&](QWidget *box) {
        QSignalSpy taken(button(window, target.button), &QPushButton::clicked);
        pressBehind(button(window, target.button), how);
        QVERIFY(waitUntil([&] { return taken.size() == 1; }));
        nested = QApplication::activeModalWidget() != box;
        ModalScript::pressYes()(box);
    });
    script.then(ModalScript::pressYes());
    press(button(window, target.button));

    QVERIFY(!nested);
    QCOMPARE(script.seen().size(), 2);
    QStringList namedYes;
    for (const SeenBox &box : script.seen()) {
        QCOMPARE(box.kind, QStringLiteral("confirmation"));
        namedYes << box.text;
    }
    QCOMPARE(namedYes.first(), target.question(before[1]));
    const QList<KeyValue> after = target.list->entries();
    QCOMPARE(after.size(), before.size() - 2);
    for (const KeyValue &entry : before) {
        if (!after.contains(entry))
            QVERIFY2(namedYes.contains(target.question(entry)), qPrintable(target.question(entry)));
    }
}

void TestBoxTurns::confirmationFollowsItsEntry_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<QList<KeyValue>>("remaining");

    const QList<KeyValue> two = {{"X", "1"}, {"Y", "2"}};
    const QList<KeyValue> five = {{"V", "1"}, {"W", "2"}, {"X", "3"}, {"Y", "4"}, {"Z", "5"}};
    for (const char *which : {"DeleteKey", "Remove Server"}) {
        const QString name = QString::fromLatin1(which);
        QTest::newRow(qPrintable(name + QStringLiteral(", list replaced by two entries")))
            << name << "replaced by two" << two;
        QTest::newRow(qPrintable(name + QStringLiteral(", list replaced by five entries")))
            << name << "replaced by five" << five;
        // Keys repeat: the entry asked about is the second B, which the
        // removal of the first row moves up.
        QTest::newRow(qPrintable(name + QStringLiteral(", an entry above it removed")))
            << name << "first removed" << QList<KeyValue>{{"B", "2"}, {"C", "4"}};
    }
}

// A confirmation open on the third of A, B, B, C, while its list changes
// under it: Yes removes the entry asked about wherever it now stands, and
// nothing, without a word, when the list was replaced.
void TestBoxTurns::confirmationFollowsItsEntry()
{
    QFETCH(QString, which);
    QFETCH(QString, meanwhile);
    QFETCH(QList<KeyValue>, remaining);

    ConnectedWindow net;
    if (!net.connect("+"))
        return;
    MainWindow &window = net.window();
    const ConfirmedList target = confirmedList(window, which);
    const QList<KeyValue> before = {{"A", "1"}, {"B", "2"}, {"B", "3"}, {"C", "4"}};
    target.list->replaceAll(before);
    grid(window, target.grid)->setCurrentRow(2);
    action(window, "actRemove")->setEnabled(true);

    ModalScript script;
    script.then([&](QWidget *box) {
        if (meanwhile == QLatin1String("first removed"))
            target.list->removeAt(0);
        else
            target.list->replaceAll(meanwhile == QLatin1String("replaced by two")
                                        ? QList<KeyValue>{{"X", "1"}, {"Y", "2"}}
                                        : QList<KeyValue>{{"V", "1"}, {"W", "2"}, {"X", "3"}, {"Y", "4"}, {"Z", "5"}});
        ModalScript::pressYes()(box);
    });
    press(button(window, target.button));
    QCOMPARE(script.texts(), QStringList{target.question(before[2])});
    QCOMPARE(target.list->entries(), remaining);
}

void TestBoxTurns::connectAllTakesNoSecondPress_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("accessibility") << QStringLiteral("accessibility");
    QTest::newRow("queued click") << QStringLiteral("queued");
}

// Slot 1's server never answers, slot 2's does. While the pass waits on
// slot 1, Connect All is disabled and a second press does nothing: slot 1
// is waited for once, and the connected slot 2 gets no second "Error:Server
// is not avaialble". When the pass ends, the states follow slot 1.
void TestBoxTurns::connectAllTakesNoSecondPress()
{
    QFETCH(QString, how);

    UnansweredServer unanswered;
    TestServer live;
    auto window = startWindow(false, boundedSlot(1, 1500, WaitBounds::DefaultWriteMs));
    addServer(*window, QStringLiteral("127.0.0.1"), unanswered.portText());
    addServer(*window, QStringLiteral("127.0.0.1"), live.portText());

    ModalScript script;
    script.then(ModalScript::pressOk());
    QPushButton *connectAll = button(*window, "BitBtn1");
    QSignalSpy passes(action(*window, "actConnect"), &QAction::triggered);
    click(connectAll);
    QVERIFY(!connectAll->isEnabled());
    QVERIFY2(waitUntil([] { return progressBox() != nullptr; }), "no progress box for the unanswered server");
    QVERIFY(!connectAll->isEnabled());
    pressBehind(connectAll, how);
    settle(*window);

    QCOMPARE(passes.size(), 1);
    QCOMPARE(script.texts(), QStringList{"Error:Server is not avaialble"});
    QCOMPARE(connectedSlots(*window, 2), QByteArray("-+"));
    QVERIFY(connectAll->isEnabled());
    QVERIFY(!button(*window, "BitBtn6")->isEnabled());
}

// Slot 2's server stops reading and a Send to it times out. It stays
// connected, to be read; the relay of slot 1's lines leaves it out, and says
// so once, naming it; a later Send names it again.
void TestBoxTurns::relayNamesSkippedServerOnce()
{
    TestServer talker, listener;
    ReadingServer stuck(4096);
    stuck.holdReading(true);
    auto window = startWindow(false, boundedSlot(2, WaitBounds::DefaultConnectMs, 300));
    connectTo(*window, {talker.port(), stuck.port(), listener.port()});
    QTcpSocket *talking = talker.accepted();
    QTcpSocket *listening = listener.accepted();
    QVERIFY(talking && listening);
    const QByteArray value(8 << 20, 'v');
    sendingList(*window)->replaceAll({{"MsgID", value}});

    ModalScript script;
    script.then(ModalScript::pressOk()).then(ModalScript::pressOk()).then(ModalScript::pressOk());
    press(button(*window, "BitBtn6"));
    QCOMPARE(script.seen().size(), 1);
    QVERIFY2(script.seen()[0].text.contains(QStringLiteral(": Socket Error # ")), qPrintable(script.seen()[0].text));
    QCOMPARE(sendingSlots(*window, 3), QByteArray("+-+"));
    QCOMPARE(heard(listening, value.size() + 10).size(), value.size() + 10);

    const QString skipped = QStringLiteral("127.0.0.1:%1: Not sent, because an earlier write to this server failed.")
                                .arg(stuck.port());
    for (int line = 1; line <= 3; ++line) {
        const QByteArray sent = "A$$$" + QByteArray::number(line) + "\r\n";
        say(talking, sent);
        tick(*window);
        QCOMPARE(heard(listening, sent.size()), sent);
    }
    QCOMPARE(script.texts().mid(1), QStringList{skipped});
    QCOMPARE(connectedSlots(*window, 3), QByteArray("+++"));

    sendingList(*window)->replaceAll({{"MsgID", "small"}});
    press(button(*window, "BitBtn6"));
    QCOMPARE(script.texts().mid(1), (QStringList{skipped, skipped}));
    QCOMPARE(heard(listening, 16), QByteArray("MsgID$$$small\r\n"));
}

void TestBoxTurns::progressBoxBesideReportBox_data()
{
    QTest::addColumn<QString>("how"); // how Cancel is reached
    QTest::newRow("mouse") << QStringLiteral("mouse");
    QTest::newRow("F6, then Space") << QStringLiteral("space");
    QTest::newRow("F6, then Esc") << QStringLiteral("escape");
}

// Connect All: slot 1 is refused, so its "Error:Server is not avaialble"
// box opens, modal; slot 2 never answers, so the progress box opens too.
// Neither covers the other. The progress box is blocked by no modality:
// its Cancel works by mouse, or by keyboard after F6; F6 then takes the
// keyboard back to the report box, where Return answers it.
void TestBoxTurns::progressBoxBesideReportBox()
{
    QFETCH(QString, how);

    UnansweredServer unanswered;
    // Long enough that only Cancel ends the wait within the hang limit.
    auto window = startWindow(false, boundedSlot(2, 4 * HangMs, WaitBounds::DefaultWriteMs));
    addServer(*window, QStringLiteral("127.0.0.1"), QString::number(refusingPort()));
    addServer(*window, QStringLiteral("127.0.0.1"), unanswered.portText());

    bool clear = false, cancelled = false, reportStayed = false, keyboardBack = false;
    ModalScript script;
    script.then([&](QWidget *report) {
        QVERIFY2(waitUntil([] { return progressBox() != nullptr; }), "no progress box for the unanswered server");
        QProgressDialog *progress = progressBox();
        QVERIFY(QTest::qWaitForWindowExposed(progress));
        clear = !progress->frameGeometry().intersects(report->frameGeometry());
        auto *cancel = progress->findChild<QPushButton *>();
        QVERIFY(cancel);
        if (how == QLatin1String("mouse")) {
            // Through the window system's path, where a window that a modal
            // box blocks drops the click.
            QTest::mouseClick(progress->windowHandle(), Qt::LeftButton, {},
                              cancel->mapTo(progress, cancel->rect().center()));
        } else {
            // Where the operator is on a desktop, which shows the progress
            // box without activating it (offscreen activates every window
            // it shows).
            report->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(report));
            // There and back, and there again.
            QTest::keyClick(report->windowHandle(), Qt::Key_F6);
            QVERIFY(QTest::qWaitForWindowActive(progress));
            QTest::keyClick(progress->windowHandle(), Qt::Key_F6);
            QVERIFY(QTest::qWaitForWindowActive(report));
            QTest::keyClick(report->windowHandle(), Qt::Key_F6);
            QVERIFY(QTest::qWaitForWindowActive(progress));
            QCOMPARE(QApplication::focusWidget(), cancel);
            QTest::keyClick(progress->windowHandle(), how == QLatin1String("space") ? Qt::Key_Space : Qt::Key_Escape);
        }
        cancelled = waitUntil([] { return progressBox() == nullptr; });
        reportStayed = report->isVisible() && QApplication::activeModalWidget() == report;
        if (how != QLatin1String("mouse"))
            keyboardBack = waitUntil([&] { return QApplication::activeWindow() == report; }, 2000);
        QTest::keyClick(report->windowHandle(), Qt::Key_Return);
    });
    script.then(ModalScript::pressOk());
    press(button(*window, "BitBtn1"));

    QVERIFY(clear);
    QVERIFY2(cancelled, "Cancel did not end the wait");
    QVERIFY(reportStayed);
    if (how != QLatin1String("mouse"))
        QVERIFY(keyboardBack);
    // The cancelled connect is a failed one: a box of its own, after.
    QCOMPARE(script.texts(), QStringList(2, QStringLiteral("Error:Server is not avaialble")));
    QCOMPARE(connectedSlots(*window, 2), QByteArray("--"));
}

void TestBoxTurns::progressBoxPlacedClear_data()
{
    QTest::addColumn<QRect>("other");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<bool>("fits");
    const QRect screen(0, 0, 800, 600);
    QTest::newRow("room on the right") << QRect(100, 100, 300, 150) << QSize(300, 100) << screen << true;
    QTest::newRow("room on the left") << QRect(450, 100, 300, 150) << QSize(300, 100) << screen << true;
    QTest::newRow("room below only") << QRect(50, 50, 700, 150) << QSize(300, 100) << screen << true;
    QTest::newRow("room above only") << QRect(50, 400, 700, 150) << QSize(300, 100) << screen << true;
    QTest::newRow("screen off the origin") << QRect(1800, 200, 400, 400) << QSize(300, 100)
                                           << QRect(1600, 0, 800, 600) << true;
    QTest::newRow("no room anywhere") << QRect(0, 0, 800, 600) << QSize(300, 100) << screen << false;
}

// Where the progress box goes: on the screen, and clear of the other box
// whenever the screen has room for that.
void TestBoxTurns::progressBoxPlacedClear()
{
    QFETCH(QRect, other);
    QFETCH(QSize, size);
    QFETCH(QRect, screen);
    QFETCH(bool, fits);
    const QRect placed(WaitProgressBox::clearPosition(other, size, screen), size);
    QVERIFY2(screen.contains(placed), qPrintable(QStringLiteral("%1,%2").arg(placed.x()).arg(placed.y())));
    QCOMPARE(!placed.intersects(other), fits);
}

void TestBoxTurns::escapeInWindowCancelsWaits_data()
{
    QTest::addColumn<QString>("where"); // where the keyboard is when Esc is pressed
    QTest::addColumn<bool>("cancels");
    QTest::newRow("an edit box") << QStringLiteral("edit box") << true;
    QTest::newRow("the Send button") << QStringLiteral("Send") << true;
    QTest::newRow("an open value editor") << QStringLiteral("value editor") << false;
    QTest::newRow("an open value editor, after its own Esc") << QStringLiteral("value editor, Esc twice") << true;
    QTest::newRow("an open value editor, nothing typed") << QStringLiteral("value editor, nothing typed") << true;
    QTest::newRow("the received list") << QStringLiteral("received list") << true;
    QTest::newRow("the server list") << QStringLiteral("server list") << true;
    QTest::newRow("AddKey's input box") << QStringLiteral("input box") << false;
}

// A Send waits on a server that has stopped reading, and the progress box
// shows without taking the keyboard. Esc in the window gives up the wait, as
// the box's Cancel does: the Send reports its cancel, and nothing is sent
// again. An open box, and a value editor with a change to put back, keep
// their own Esc, and the wait goes on; once the editor has put its value
// back, or from a grid, Esc reaches the box.
void TestBoxTurns::escapeInWindowCancelsWaits()
{
    QFETCH(QString, where);
    QFETCH(bool, cancels);

    ReadingServer stuck(4096);
    stuck.holdReading(true);
    auto window = startWindow();
    connectTo(*window, {stuck.port()});
    sendingList(*window)->replaceAll({{"MsgID", QByteArray(4 << 20, 'v')}, {"Description", "Test Msg"}});
    const QByteArray sent = "MsgID$$$" + QByteArray(4 << 20, 'v') + "$$$Description$$$Test Msg\r\n";

    ModalScript script;
    QPushButton *send = button(*window, "BitBtn6");
    click(send);
    QVERIFY2(waitUntil([] { return progressBox() != nullptr; }), "no progress box for the stuck Send");
    auto *cancel = progressBox()->findChild<QPushButton *>();
    QVERIFY(cancel);
    QCOMPARE(cancel->text(), QStringLiteral("Cancel (Esc)"));
    QAccessibleInterface *spoken = QAccessible::queryAccessibleInterface(cancel);
    QVERIFY(spoken);
    QCOMPARE(spoken->text(QAccessible::Name), QStringLiteral("Cancel (Esc)"));

    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QWidget *focused = nullptr;
    QDialog *inputBox = nullptr;
    if (where == QLatin1String("edit box")) {
        focused = edit(*window, "edtIPAddress");
    } else if (where == QLatin1String("Send")) {
        focused = send;
    } else if (where.startsWith(QLatin1String("value editor"))) {
        KeyValueGrid *sending = grid(*window, "vleSending");
        const QModelIndex cell = sending->model()->index(1, 1);
        QTest::mouseClick(sending->viewport(), Qt::LeftButton, {}, sending->visualRect(cell).center());
        focused = qobject_cast<ValueLineEdit *>(sending->indexWidget(cell));
        QVERIFY(focused);
        if (where != QLatin1String("value editor, nothing typed"))
            QTest::keyClicks(focused, QStringLiteral("!"));
        if (where == QLatin1String("value editor, Esc twice")) {
            // The first Esc puts the value back, and is the editor's alone.
            focused->setFocus();
            QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
            QTest::qWait(50);
            QVERIFY2(progressBox() != nullptr, "the editor's own Esc gave up the wait");
            QCOMPARE(qobject_cast<ValueLineEdit *>(focused)->value(), QByteArray("Test Msg"));
        }
    } else if (where == QLatin1String("received list")) {
        focused = grid(*window, "vleReceived");
    } else if (where == QLatin1String("server list")) {
        focused = grid(*window, "vleServerList");
    } else {
        // Answered by the Esc below, not by the script.
        script.then([&](QWidget *box) {
            inputBox = qobject_cast<QDialog *>(box);
            QTest::keyClick(box->windowHandle(), Qt::Key_Escape);
        });
        click(button(*window, "BitBtn2"));
        QVERIFY(waitUntil([&] { return inputBox != nullptr; }));
    }
    if (focused) {
        focused->setFocus();
        QCOMPARE(QApplication::focusWidget(), focused);
        QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    }
    QTest::qWait(50);
    if (!cancels) {
        QVERIFY2(progressBox() != nullptr, "Esc in a box or editor gave up the wait");
        if (where.startsWith(QLatin1String("value editor")))
            QCOMPARE(qobject_cast<ValueLineEdit *>(focused)->value(), QByteArray("Test Msg"));
        QTest::mouseClick(progressBox()->findChild<QPushButton *>(), Qt::LeftButton);
    }
    QVERIFY2(waitUntil([] { return progressBox() == nullptr; }), "the wait was not given up");
    settle(*window);
    QStringList expected;
    if (where == QLatin1String("input box"))
        expected << QStringLiteral("Please input the new key you want to add");
    expected << QStringLiteral("Sending to 127.0.0.1:%1 was cancelled.").arg(stuck.port());
    QCOMPARE(script.texts(), expected);
    QCOMPARE(sendingList(*window)->entries().size(), 2);

    // The server reads again: what it gets is part of the one line, then the
    // end, when the window goes.
    stuck.holdReading(false);
    window.reset();
    bool ended = false;
    const QByteArray heard = stuck.heardUntilEnd(&ended);
    QVERIFY(ended);
    QVERIFY2(heard.size() < sent.size() && sent.startsWith(heard),
             qPrintable(QStringLiteral("the server got %1 bytes").arg(heard.size())));
}

// A confirmation deleted before anyone answered it: its turn ends, nothing it
// would have done on Yes is done, and the next command runs.
void TestBoxTurns::boxDeletedUnansweredEndsItsTurn()
{
    ConnectedWindow net;
    if (!net.connect("+"))
        return;
    MainWindow &window = net.window();
    const QList<KeyValue> before = sendingList(window)->entries();

    QPointer<QWidget> confirmation;
    ModalScript script;
    script.then([&](QWidget *box) {
        confirmation = box;
        // Pressed behind the box: waits for its turn.
        pressBehind(button(window, "BitBtn2"), QStringLiteral("queued"));
        QTimer::singleShot(0, box, [box] { delete box; });
    });
    script.then(ModalScript::typeAndAccept(QStringLiteral("Late")));
    press(button(window, "BitBtn3"));

    QVERIFY(confirmation.isNull());
    QCOMPARE(script.seen().size(), 2);
    QCOMPARE(script.seen()[0].kind, QStringLiteral("confirmation"));
    QCOMPARE(script.seen()[1].kind, QStringLiteral("input"));
    QList<KeyValue> expected = before;
    expected.append(KeyValue{"Late", {}});
    QCOMPARE(sendingList(window)->entries(), expected);
}

QTEST_MAIN(TestBoxTurns)
#include "tst_boxturns.moc"
