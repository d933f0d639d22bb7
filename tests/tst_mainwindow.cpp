// The window as it starts: controls, states, position, title, focus, boxes.

#include "controls.h"
#include "guitest.h"

#include "dialogs.h"
#include "failure.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>

using namespace Tolvane;
using namespace TestSupport;

// Checks the main window through Qt Test, which runs each private slot as a test and feeds it the
// rows of its _data partner where there is one. The class has no fields, so a test that needs a
// window builds its own, with startWindow() for the state at start or with ConnectedWindow for one
// with servers connected. Two table-driven tests, for box position and error text, call plain
// functions and need no window. The keyboard tests first wait until the window is active, then
// send keys to its window handle, so that Qt's own focus and shortcut handling decides where they
// go.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void controls_data();
    void controls();
    void startState();
    void listsAtStart_data();
    void listsAtStart();
    void centeredPosition_data();
    void centeredPosition();
    void tabOrder();
    void tabKeys_data();
    void tabKeys();
    void arrowKeysMoveBetweenCells();
    void enterPressesFocusedButton_data();
    void enterPressesFocusedButton();
    void errorBoxText_data();
    void errorBoxText();
    void errorBoxShowsFailure();
    void closeWithAltC();
};

void TestMainWindow::controls_data()
{
    addControlRows();
}

void TestMainWindow::controls()
{
    QFETCH(int, control);
    // The row carries just an index; name, class, parent, geometry and caption all come from this
    // table entry.
    const Control &expected = Controls[control];

    auto window = startWindow();
    auto *widget = part<QWidget>(*window, expected.name);
    // className() gives the most derived class that has a Q_OBJECT, so a subclass put in place of
    // the expected kind fails here.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), QString::fromLatin1(expected.kind));
    // The parent is checked along with the geometry because a child's geometry is relative to its
    // parent: the same rectangle in another group box would be another place on screen.
    QCOMPARE(widget->parentWidget()->objectName(), QString::fromLatin1(expected.parent));
    QCOMPARE(widget->geometry(), expected.geometry);
    QVERIFY(!widget->accessibleName().isEmpty());

    // Stays empty for a control that is none of the four kinds below, such as a grid, and then the
    // table's caption has to be empty too.
    QString shown;
    if (auto *button = qobject_cast<QPushButton *>(widget))
        shown = button->text();
    else if (auto *label = qobject_cast<QLabel *>(widget))
        shown = label->text();
    else if (auto *edit = qobject_cast<QLineEdit *>(widget))
        shown = edit->text();
    else if (auto *group = qobject_cast<QGroupBox *>(widget))
        shown = group->title();
    QCOMPARE(shown, QString::fromUtf8(expected.caption));
}

void TestMainWindow::startState()
{
    auto window = startWindow();
    // QApplication::focusWidget() is null while no window of the application has the focus, so the
    // focus check below would fail without this wait.
    QVERIFY(QTest::qWaitForWindowActive(window.get()));

    QCOMPARE(window->windowTitle(), QStringLiteral("Tolvane 1.0"));
    QCOMPARE(Tolvane::applicationTitle(), QStringLiteral("Tolvane 1.0"));
    // Qt's display name stays unset: on X11 it would be appended to the
    // title of every box.
    QCOMPARE(QApplication::applicationDisplayName(), QApplication::applicationName());
    QCOMPARE(window->size(), QSize(610, 561));
    // Equal minimum and maximum sizes mean that the operator cannot resize the window.
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(QApplication::focusWidget(), edit(*window, "edtIPAddress"));

    // These 6 controls and the 10 disabled ones below make up the 16 tab stops that tabOrder()
    // expects.
    const QList<QWidget *> enabled = {button(*window, "BitBtn1"), button(*window, "BitBtn10"), button(*window, "BitBtn7"),
                                      edit(*window, "edtIPAddress"), edit(*window, "edtPort"), grid(*window, "vleServerList")};
    const QList<QWidget *> disabled = {button(*window, "BitBtn9"), button(*window, "btnRemove"), button(*window, "BitBtn2"),
                                       button(*window, "BitBtn3"), button(*window, "BitBtn4"), button(*window, "BitBtn5"),
                                       button(*window, "BitBtn6"), button(*window, "BitBtn8"), grid(*window, "vleSending"),
                                       grid(*window, "vleReceived")};
    // The object name goes into the failure message, since the line number alone would not tell
    // which control of the loop was wrong.
    for (QWidget *control : enabled)
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
    for (QWidget *control : disabled)
        QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));

    // Each button follows its command's enabled state.
    action(*window, "actSend")->setEnabled(true);
    QVERIFY(button(*window, "BitBtn6")->isEnabled());
    // Send was switched on and Connect is switched off, so the buttons are seen to follow in both
    // directions.
    action(*window, "actConnect")->setEnabled(false);
    QVERIFY(!button(*window, "BitBtn1")->isEnabled());

    // One character per server slot: all five are unconnected at start. A connected slot is
    // written as "+", as in the rows of tabKeys_data().
    QCOMPARE(connectedSlots(*window), QByteArray("-----"));
    QVERIFY(pollTimer(*window)->interval() == 2000);
}

void TestMainWindow::listsAtStart_data()
{
    QTest::addColumn<QString>("grid");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("keyWidth");

    // Each entry of the rows column is one grid row written as key=value. The server list's "=" is
    // therefore a single row with both cells empty, not an empty list.
    QTest::newRow("sending") << "vleSending" << QStringList{"Key", "Value"}
                             << QStringList{"MsgID=1000", "Description=Test Msg"} << 81;
    QTest::newRow("received") << "vleReceived" << QStringList{"Key", "Value"}
                              << QStringList{"MsgID=", "Description="} << 90;
    QTest::newRow("servers") << "vleServerList" << QStringList{"Server's IP", "Port Number"}
                             << QStringList{"="} << 278;
}

void TestMainWindow::listsAtStart()
{
    QFETCH(QString, grid);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, rows);
    QFETCH(int, keyWidth);

    auto window = startWindow();
    // The fetched string named grid hides the helper function grid() in this scope, so the view is
    // looked up directly and checked for null before use.
    auto *view = window->findChild<KeyValueGrid *>(grid);
    QVERIFY(view);
    QAbstractItemModel *model = view->model();
    QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), titles[0]);
    QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), titles[1]);
    QStringList shown;
    // Joins the two cells of each row the way the data rows are written. Comparing whole lists
    // also catches a missing or an extra row.
    for (int row = 0; row < model->rowCount(); ++row)
        shown << model->index(row, 0).data().toString() + u'=' + model->index(row, 1).data().toString();
    QCOMPARE(shown, rows);
    QCOMPARE(view->columnWidth(0), keyWidth);
    QCOMPARE(view->verticalHeader()->defaultSectionSize(), 18);
    // The current cell starts in the value column, column 1, not on the key.
    QCOMPARE(view->currentIndex().column(), 1);
}

void TestMainWindow::centeredPosition_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QPoint>("position");

    // Each coordinate is half the difference between screen and window: (1920 - 626) / 2 = 647 and
    // (1080 - 600) / 2 = 240.
    QTest::newRow("full hd") << QSize(1920, 1080) << QSize(626, 600) << QPoint(647, 240);
    // Both differences are odd: 399 / 2 gives 199 and 169 / 2 gives 84, the fraction being
    // dropped.
    QTest::newRow("odd difference") << QSize(1025, 769) << QSize(626, 600) << QPoint(199, 84);
    QTest::newRow("exact fit") << QSize(626, 600) << QSize(626, 600) << QPoint(0, 0);
    // A window larger than the screen: halves truncate toward zero.
    QTest::newRow("larger by 3") << QSize(623, 597) << QSize(626, 600) << QPoint(-1, -1);
    // The height tells truncation from rounding down: (500 - 601) / 2 is -50.5, which must become
    // -50 and not -51. The width is even, -26 / 2 = -13.
    QTest::newRow("larger") << QSize(600, 500) << QSize(626, 601) << QPoint(-13, -50);
}

void TestMainWindow::centeredPosition()
{
    QFETCH(QSize, screen);
    QFETCH(QSize, window);
    QFETCH(QPoint, position);
    QCOMPARE(MainWindow::centeredPosition(screen, window), position);
}

void TestMainWindow::tabOrder()
{
    auto window = startWindow();
    const QList<QWidget *> expected = tabStops(*window);
    // Pins the number of stops, because the loop below compares against this list and would pass
    // just as well with a shortened one.
    QCOMPARE(expected.size(), 16);
    QList<QWidget *> chain;
    QWidget *widget = edit(*window, "edtIPAddress");
    // Qt's focus chain is a ring that also holds widgets which are no tab stops, so those are
    // skipped and a stop met again is not added twice. The limit of 200 steps ends the walk if an
    // expected stop is not in the ring; the comparison then fails instead of the loop running
    // forever.
    for (int step = 0; step < 200 && chain.size() < expected.size(); ++step) {
        if (expected.contains(widget) && !chain.contains(widget))
            chain << widget;
        widget = widget->nextInFocusChain();
    }
    QCOMPARE(chain, expected);
}

void TestMainWindow::errorBoxText_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("shown");

    // A period is added after a letter, a digit, a question mark or a colon. It is not added after
    // a period, an exclamation mark, a closing parenthesis, a quote, a blank or a control
    // character, nor to an empty text.
    QTest::newRow("letter") << "abc" << "abc.";
    QTest::newRow("digit") << "Error 7" << "Error 7.";
    QTest::newRow("question") << "why?" << "why?.";
    QTest::newRow("colon") << "Line:" << "Line:.";
    QTest::newRow("period") << "done." << "done.";
    QTest::newRow("bang") << "stop!" << "stop!";
    QTest::newRow("paren") << "(x)" << "(x)";
    QTest::newRow("quote") << "'x'" << "'x'";
    QTest::newRow("blank") << "x " << "x ";
    QTest::newRow("control") << "x\r\n" << "x\r\n";
    QTest::newRow("empty") << "" << "";
    // Just the end of the whole text counts: the first line gets no period although it ends in a
    // letter.
    QTest::newRow("lines") << "first\r\nsecond" << "first\r\nsecond.";
}

void TestMainWindow::tabKeys_data()
{
    QTest::addColumn<QByteArray>("servers"); // connected first, as connectSlots() takes them
    QTest::addColumn<int>("deletedKeys");    // DeleteKey presses, from the top
    QTest::addColumn<int>("currentRow");     // of the sending grid (from 0), where its editor opens

    // With no server the sending grid is disabled, so Tab has to pass it by.
    QTest::newRow("not connected") << QByteArray() << 0 << 0;
    QTest::newRow("slot 1 connected") << QByteArray("+") << 0 << 0;
    QTest::newRow("slot 1 connected, editor in the last row") << QByteArray("+") << 0 << 1;
    QTest::newRow("slot 1 connected, one key deleted") << QByteArray("+") << 1 << 0;
    // Deleting both starting keys leaves the grid enabled but without a cell to edit, so the grid
    // itself must take the focus.
    QTest::newRow("slot 1 connected, sending list empty") << QByteArray("+") << 2 << 0;
}

// Tab and Shift+Tab, pressed as the operator does, walk every enabled control
// in the window's order, through the lists whether an editor is open in them
// or not, and round again.
void TestMainWindow::tabKeys()
{
    QFETCH(QByteArray, servers);
    QFETCH(int, deletedKeys);
    QFETCH(int, currentRow);

    ConnectedWindow net;
    // The walk depends on which controls the connection enables, so there is no point in going on
    // without it.
    if (!net.connect(servers))
        return;
    MainWindow &window = net.window();
    // Keys are deleted before the current row is set, because a deletion could move it.
    deleteKeys(window, deletedKeys);
    QCOMPARE(sendingList(window)->count(), 2 - deletedKeys);
    grid(window, "vleSending")->setCurrentRow(currentRow);
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    edit(window, "edtIPAddress")->setFocus();

    QList<QWidget *> expected;
    for (QWidget *control : tabStops(window)) {
        if (control->isEnabled())
            expected << control;
    }
    // Makes sure the data row tests what its name says: the sending grid is among the stops
    // exactly when a server is connected.
    QCOMPARE(expected.contains(grid(window, "vleSending")), !servers.isEmpty());

    // The control that has the focus; an open editor stands for its grid.
    const auto focused = [&]() -> QWidget * {
        QWidget *focus = QApplication::focusWidget();
        // isAncestorOf() is false for the grid itself, but then the focus widget returned below is
        // that same grid, so both cases give the same answer.
        for (KeyValueGrid *grid : {grid(window, "vleSending"), grid(window, "vleReceived"), grid(window, "vleServerList")}) {
            if (focus && grid->isAncestorOf(focus))
                return grid;
        }
        return focus;
    };
    const bool editorExpected = !servers.isEmpty() && sendingList(window)->count() > 0;

    for (const bool forward : {true, false}) {
        // Runs one press per stop, so each direction ends where it began. The Shift+Tab round can
        // therefore start from the first stop, where the Tab round left the focus.
        for (qsizetype step = 1; step <= expected.size(); ++step) {
            QTest::keyClick(window.windowHandle(), forward ? Qt::Key_Tab : Qt::Key_Backtab,
                            forward ? Qt::NoModifier : Qt::ShiftModifier);
            // With 5 stops, Tab expects the indexes 1, 2, 3, 4, 0 and Shift+Tab expects 4, 3, 2,
            // 1, 0. The remainder brings both back to 0 on the last step.
            const qsizetype at = forward ? step % expected.size()
                                         : (expected.size() - step) % expected.size();
            QWidget *want = expected[at];
            const QString where = QStringLiteral("%1 step %2: %3")
                                      .arg(forward ? "Tab" : "Shift+Tab")
                                      .arg(step)
                                      .arg(want->objectName());
            QVERIFY2(focused() == want, qPrintable(where + QStringLiteral(", focus in ")
                                                   + (focused() ? focused()->objectName() : "none")));
            if (want == grid(window, "vleSending")) {
                const bool editorOpen = QApplication::focusWidget() != grid(window, "vleSending");
                QVERIFY2(editorOpen == editorExpected, qPrintable(where));
                if (editorOpen) {
                    QCOMPARE(grid(window, "vleSending")->currentRow(), currentRow);
                    // The focused editor must be the one placed on the current cell, not one left
                    // open in another row.
                    QCOMPARE(grid(window, "vleSending")->indexWidget(grid(window, "vleSending")->currentIndex()),
                             QApplication::focusWidget());
                }
            }
        }
    }
    // Nothing typed: the lists are as they were.
    QCOMPARE(sendingList(window)->count(), 2 - deletedKeys);
}

// In a list the arrow keys move the current row, its editor going along with
// it in the sending list.
void TestMainWindow::arrowKeysMoveBetweenCells()
{
    ConnectedWindow net;
    // The walk below needs a second row in each grid, and the server list starts with a single
    // blank one.
    if (!net.connect("++"))
        return;
    MainWindow &window = net.window();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    struct Walk
    {
        KeyValueGrid *grid;
        bool editor;
    };
    for (const Walk &walk : {Walk{grid(window, "vleSending"), true}, Walk{grid(window, "vleReceived"), false},
                             Walk{grid(window, "vleServerList"), false}}) {
        walk.grid->setCurrentRow(0);
        walk.grid->setFocus();
        // Down from row 0 to row 1, then Up again, so both keys are tried in each grid.
        const QList<int> rows = {1, 0};
        for (int wanted : rows) {
            QTest::keyClick(window.windowHandle(), wanted == 1 ? Qt::Key_Down : Qt::Key_Up);
            QCOMPARE(walk.grid->currentRow(), wanted);
            QWidget *focus = QApplication::focusWidget();
            QVERIFY2(focus == walk.grid || walk.grid->isAncestorOf(focus),
                     qPrintable(walk.grid->objectName()));
            auto *editor = qobject_cast<QLineEdit *>(focus);
            // A line edit has the focus in the sending list and in neither of the others, where
            // the grid keeps it.
            QCOMPARE(editor != nullptr, walk.editor);
            // The editor's text shows that it moved with the row: row 0 holds MsgID's value and
            // row 1 Description's.
            if (editor)
                QCOMPARE(editor->text(), wanted == 0 ? QStringLiteral("1000") : QStringLiteral("Test Msg"));
        }
    }
}

void TestMainWindow::enterPressesFocusedButton_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
}

// Tab to Send and press Enter, as a keyboard operator does: the message goes
// out, as with Space or a click.
void TestMainWindow::enterPressesFocusedButton()
{
    QFETCH(int, key);
    ConnectedWindow net;
    if (!net.connect("+"))
        return;
    MainWindow &window = net.window();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QPushButton *send = button(window, "BitBtn6");
    QList<QWidget *> enabled;
    for (QWidget *control : tabStops(window)) {
        if (control->isEnabled())
            enabled << control;
    }
    const qsizetype at = enabled.indexOf(send);
    // indexOf() gives -1 if Send is not enabled, and 0 would leave no control before it; either
    // would make the index at - 1 below invalid.
    QVERIFY(at > 0);
    // Starts one stop before Send so that a real Tab press brings the focus there, as it would for
    // the operator.
    enabled[at - 1]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), send);

    // A script without steps, there to record boxes: sending must open none.
    ModalScript none;
    // Qt marks the keypad's Enter with KeypadModifier, so the test sends it the way a real keypad
    // would.
    QTest::keyClick(window.windowHandle(), Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QCOMPARE(none.texts(), QStringList{});
    // The two starting rows of the sending list as one line: keys and values alternate, joined by
    // $$$, and CR LF ends the message.
    const QByteArray line = "MsgID$$$1000$$$Description$$$Test Msg\r\n";
    QCOMPARE(heard(net.peer(1), line.size()), line);
}

void TestMainWindow::errorBoxText()
{
    QFETCH(QString, failure);
    QFETCH(QString, shown);
    QCOMPARE(Tolvane::errorBoxText(failure), shown);
}

void TestMainWindow::errorBoxShowsFailure()
{
    auto window = startWindow();
    ModalScript script;
    script.then(ModalScript::pressOk());
    // Outside a command, as a poll tick runs: each failure is a box in its
    // turn, the second after the first was answered.
    window->runGuarded([] { throw Failure(QStringLiteral("List index out of bounds (0)")); });
    // An ordinary standard exception must end up in a box just as a Failure does.
    window->runGuarded([] { throw std::runtime_error("plain exception"); });
    settle(*window);
    QCOMPARE(script.seen().size(), 2);
    QCOMPARE(script.seen()[0].kind, QStringLiteral("error"));
    QCOMPARE(script.seen()[0].title, QStringLiteral("Tolvane 1.0"));
    // The text ends in a parenthesis and stays as it is, while the second one ends in a letter and
    // gets a period, by the rule errorBoxText() tests.
    QCOMPARE(script.seen()[0].text, QStringLiteral("List index out of bounds (0)"));
    QCOMPARE(script.seen()[1].text, QStringLiteral("plain exception."));
}

void TestMainWindow::closeWithAltC()
{
    auto window = startWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // Sent to the window and not to a button, so that Qt has to resolve Alt+C as a shortcut, which
    // it does just for the active window.
    QTest::keyClick(window->windowHandle(), Qt::Key_C, Qt::AltModifier);
    // Keeps events running while it checks again and again, so a close that finishes later than
    // the key press still passes within HangMs.
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), HangMs);
}

// Supplies main() with a QApplication. The moc output is included below because the Q_OBJECT class
// is declared in this source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
