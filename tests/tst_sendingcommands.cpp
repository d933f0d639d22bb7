// AddKey, DeleteKey and Send driven through the window's buttons, with the
// line checked byte for byte where it arrives: at servers on 127.0.0.1 that
// the test runs itself. Every command that reads the sending list, Save and
// Load too, reads what the open editor shows.

#include "guitest.h"
#include "plainencoder.h"
#include "processmemory.h"

#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "messagefilereader.h"
#include "messagefilewriter.h"
#include "valuelineedit.h"

#include <QAction>
#include <QClipboard>
#include <QLineEdit>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

using namespace Tolvane;
using namespace TestSupport;

namespace {

const QByteArray DefaultLine = "MsgID$$$1000$$$Description$$$Test Msg\r\n";

const QList<KeyValue> DefaultEntries = {{"MsgID", "1000"}, {"Description", "Test Msg"}};

// The window active and connected to one server that reads on a thread of
// its own, with the sending list and its grid at hand: where the operator
// types into a value and gives a command.
struct EditingWindow
{
    ReadingServer server;
    std::unique_ptr<MainWindow> window = startWindow();
    KeyValueList *list = sendingList(*window);
    KeyValueGrid *grid = TestSupport::grid(*window, "vleSending");

    // False when the test failed.
    [[nodiscard]] bool connect()
    {
        [&] {
            QVERIFY(server.port());
            connectTo(*window, {server.port()});
            QVERIFY(QTest::qWaitForWindowActive(window.get()));
        }();
        return !QTest::currentTestFailed();
    }
};

// A value long enough to be handed over as its pieces when its editing
// ends, and made one array on a thread of its own.
const QByteArray LongValue = QByteArray("0123456789abcdef").repeated((8 << 20) / 16);
// LongValue as editAndEnter() edits it: a character off its start, one typed
// at its end. Made once, exactly as long as it is, so that what the tests
// hold is the same before and after the value is handed over.
const QByteArray EditedLongValue = [] {
    QByteArray edited(LongValue.size(), Qt::Uninitialized);
    std::memcpy(edited.data(), LongValue.constData() + 1, size_t(LongValue.size() - 1));
    edited.back() = '!';
    return edited;
}();

// Opens the editor on the sending list's row 2, which holds LongValue, edits
// it into EditedLongValue and confirms with Enter: the value is on its way to
// the list, not in it yet.
void editAndEnter(EditingWindow &editing)
{
    auto &[server, window, list, grid] = editing;
    // An array of the list's own, which only the list and the editor hold.
    list->setValue(1, QByteArray(LongValue.constData(), LongValue.size()));
    const QModelIndex cell = grid->model()->index(1, 1);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cell).center());
    auto *editor = qobject_cast<ValueLineEdit *>(grid->indexWidget(cell));
    if (!editor) {
        QTest::qFail("no editor opened", __FILE__, __LINE__);
        return;
    }
    QTest::keyClick(editor, Qt::Key_End);
    QTest::keyClicks(editor, QStringLiteral("!"));
    QTest::keyClick(editor, Qt::Key_Home);
    QTest::keyClick(editor, Qt::Key_Delete);
    QTest::keyClick(editor, Qt::Key_Return);
    // Qt's delegate commits after Enter in a queued call of its own; that
    // call alone runs here. The list takes the value only once the event
    // loop hears the copy's end: whatever follows now comes before that.
    QCoreApplication::sendPostedEvents(grid->itemDelegate(), QEvent::MetaCall);
    if (!grid->isHandingOver() || list->value(1) != LongValue)
        QTest::qFail("the value was not on its way to the list", __FILE__, __LINE__);
}

// Presses Send, answering a box with OK: it shows information boxes with
// the texts `boxes` alone, every connected server gets `line` (nothing when
// empty), and the sending list stays as it was.
void verifySend(const ConnectedWindow &net, const QStringList &boxes, const QByteArray &line)
{
    const QList<KeyValue> before = sendingList(net.window())->entries();
    ModalScript script;
    script.then(ModalScript::pressOk());
    press(button(net.window(), "BitBtn6"));
    QCOMPARE(script.texts(), boxes);
    for (const SeenBox &box : script.seen()) {
        QCOMPARE(box.kind, QStringLiteral("information"));
        QCOMPARE(box.title, QStringLiteral("Tolvane 1.0"));
    }
    for (QTcpSocket *peer : net.peers()) {
        if (peer)
            QCOMPARE(heard(peer, line.size()), line);
    }
    QCOMPARE(sendingList(net.window())->entries(), before);
}

} // namespace

class TestSendingCommands : public QObject
{
    Q_OBJECT

private slots:
    void sendReachesConnectedSlots_data();
    void sendReachesConnectedSlots();
    void sendsEveryRowsOwnValue_data();
    void sendsEveryRowsOwnValue();
    void lineBreaksRefused();
    void sentAsPlainlyEncoded_data();
    void sentAsPlainlyEncoded();
    void refusalNamesItsKey_data();
    void refusalNamesItsKey();
    void typedValueIsSent_data();
    void typedValueIsSent();
    void commandReadsOpenEditor_data();
    void commandReadsOpenEditor();
    void commandRightAfterEnter_data();
    void commandRightAfterEnter();
    void closeRightAfterEnter_data();
    void closeRightAfterEnter();
    void enterLetsGoOfTheOldValue();
    void addKey_data();
    void addKey();
    void deleteKey_data();
    void deleteKey();
    void deleteKeyOnEmptyList();
    void deadServer_data();
    void deadServer();
    void sentLineLetGo();
};

void TestSendingCommands::sendReachesConnectedSlots_data()
{
    QTest::addColumn<QByteArray>("pattern");
    QTest::newRow("one server") << QByteArray("+");
    QTest::newRow("three servers") << QByteArray("+++");
    QTest::newRow("slot 2 refused") << QByteArray("+-+");
    QTest::newRow("five, 2 and 4 refused") << QByteArray("+-+-+");
}

void TestSendingCommands::sendReachesConnectedSlots()
{
    QFETCH(QByteArray, pattern);

    ConnectedWindow net;
    if (!net.connect(pattern))
        return;
    verifySend(net, {}, DefaultLine);
    QCOMPARE(connectedSlots(net.window(), int(pattern.size())), pattern);
    QCOMPARE(sendingList(net.window())->entries(), DefaultEntries);
}

void TestSendingCommands::sendsEveryRowsOwnValue_data()
{
    QTest::addColumn<int>("deleted");        // DeleteKey presses on row 1 first
    QTest::addColumn<QByteArrayList>("added"); // "key=value", added with AddKey
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QByteArray>("line");    // what each server gets

    const QStringList none;
    const QByteArray nothing;
    const QByteArray head = "MsgID$$$1000$$$Description$$$Test Msg";
    QTest::newRow("default") << 0 << QByteArrayList{} << none << DefaultLine;
    QTest::newRow("added key without value")
        << 0 << QByteArrayList{"Color="} << QStringList{"Please give a value for the key: Color"}
        << nothing;
    QTest::newRow("added key with value")
        << 0 << QByteArrayList{"Color=red"} << none << head + "$$$Color$$$red\r\n";
    QTest::newRow("duplicate keys")
        << 0 << QByteArrayList{"Color=red", "Color=blue"} << none
        << head + "$$$Color$$$red$$$Color$$$blue\r\n";
    QTest::newRow("a key repeating MsgID in another case")
        << 0 << QByteArrayList{"msgid=X"} << none << head + "$$$msgid$$$X\r\n";
    QTest::newRow("duplicate, first empty")
        << 0 << QByteArrayList{"Color=", "Color=blue"}
        << QStringList{"Please give a value for the key: Color"} << nothing;
    QTest::newRow("duplicate, second empty")
        << 0 << QByteArrayList{"Color=red", "Color="}
        << QStringList{"Please give a value for the key: Color"} << nothing;
    QTest::newRow("duplicate in another case, empty")
        << 0 << QByteArrayList{"color=x", "COLOR="}
        << QStringList{"Please give a value for the key: COLOR"} << nothing;
    QTest::newRow("empty list") << 2 << QByteArrayList{}
                                << QStringList{"Please give a value for the key: "} << nothing;
}

void TestSendingCommands::sendsEveryRowsOwnValue()
{
    QFETCH(int, deleted);
    QFETCH(QByteArrayList, added);
    QFETCH(QStringList, boxes);
    QFETCH(QByteArray, line);

    ConnectedWindow net;
    if (!net.connect("++"))
        return;
    MainWindow &window = net.window();
    deleteKeys(window, deleted);
    {
        ModalScript setup;
        for (const QByteArray &entry : added) {
            const qsizetype equals = entry.indexOf('=');
            setup.then(ModalScript::typeAndAccept(QString::fromLatin1(entry.left(equals))));
            press(button(window, "BitBtn2"));
            sendingList(window)->setValue(sendingList(window)->count() - 1, entry.mid(equals + 1));
        }
        QCOMPARE(setup.seen().size(), added.size());
    }
    verifySend(net, boxes, line);
}

// A key or value holding LF would reach every server as two lines; Send
// refuses it in one box naming the row, writes nothing anywhere and leaves
// the composed message as it was. Which row blocks a message, and why, is
// the line codec's rule (tst_linecodec).
void TestSendingCommands::lineBreaksRefused()
{
    const QByteArrayList entries{"MsgID", "1000", "Note", "two\nlines", "Last", "x"};
    ConnectedWindow net;
    if (!net.connect("+-+"))
        return;
    sendingList(net.window())->replaceAll(pairsOf(entries));
    verifySend(net, {QStringLiteral("Please remove the line break from the key or value of: Note")}, QByteArray());
    QCOMPARE(flatten(sendingList(net.window())->entries()), entries);
}

// Send writes the rows' keys and values where they lie, piece by piece:
// what each server gets is, byte for byte, the line the plain encoder builds
// of the rows, for short messages and for long ones (which are checked on a
// worker), the second Send of an unchanged message included.
void TestSendingCommands::sentAsPlainlyEncoded_data()
{
    QTest::addColumn<QByteArrayList>("entries"); // key, value, key, value...

    const QByteArray longValue = QByteArray("long$$$value").repeated(100'000);
    QByteArrayList manyRows;
    for (int row = 0; row < 3000; ++row)
        manyRows << "k" + QByteArray::number(row) << QByteArray::number(row, 36);

    QTest::newRow("default message") << QByteArrayList{"MsgID", "1000", "Description", "Test Msg"};
    QTest::newRow("one row") << QByteArrayList{"A", "1"};
    QTest::newRow("empty first key") << QByteArrayList{"", "x", "B", "2"};
    QTest::newRow("empty keys inside") << QByteArrayList{"MsgID", "1000", "", "x", "", "y"};
    QTest::newRow("$$$ inside keys and values") << QByteArrayList{"a$$$b", "c$$$", "$$$", "$", "$$", "$$$$$$"};
    QTest::newRow("CR, NUL and high bytes")
        << QByteArrayList{"C\rR", "x\r", QByteArray("N\0L", 3), QByteArray("\0", 1), "\xe9t\xe9", "\x80\xff"};
    QTest::newRow("many rows") << manyRows;
    QTest::newRow("a long value") << QByteArrayList{"MsgID", "1000", "Description", longValue};
    QTest::newRow("long values among short ones")
        << QByteArrayList{"A", longValue, "", "1", "B", longValue.left(70'001), "C", "$"};
}

void TestSendingCommands::sentAsPlainlyEncoded()
{
    QFETCH(QByteArrayList, entries);

    ConnectedWindow net;
    if (!net.connect("+-+"))
        return;
    sendingList(net.window())->replaceAll(pairsOf(entries));
    const QByteArray line = plainLine(pairsOf(entries)) + "\r\n";
    ModalScript script;
    press(button(net.window(), "BitBtn6"));
    press(button(net.window(), "BitBtn6"));
    QCOMPARE(script.texts(), QStringList());
    for (QTcpSocket *peer : net.peers()) {
        if (peer) {
            const QByteArray got = heard(peer, 2 * line.size());
            QCOMPARE(got.size(), 2 * line.size());
            QVERIFY(got == line + line);
        }
    }
    QCOMPARE(flatten(sendingList(net.window())->entries()), entries);
}

// The first row that keeps a message from going out is named in the same
// box whether the message is checked at once or, being long, on a worker.
void TestSendingCommands::refusalNamesItsKey_data()
{
    QTest::addColumn<QByteArrayList>("entries");
    QTest::addColumn<QString>("box");

    const QByteArray longValue(200'000, 'v');
    const QString empty = QStringLiteral("Please give a value for the key: ");
    const QString lineBreak = QStringLiteral("Please remove the line break from the key or value of: ");
    QTest::newRow("short, empty value") << QByteArrayList{"MsgID", "1000", "Color", ""} << empty + "Color";
    QTest::newRow("long, empty value after it") << QByteArrayList{"MsgID", longValue, "Color", ""} << empty + "Color";
    QTest::newRow("long, empty value before it") << QByteArrayList{"Note", "", "Text", longValue} << empty + "Note";
    QTest::newRow("long, LF at its end") << QByteArrayList{"MsgID", "1", "Text", longValue + "\n"} << lineBreak + "Text";
    QTest::newRow("long, LF at its start") << QByteArrayList{"Text", "\n" + longValue} << lineBreak + "Text";
    QTest::newRow("long, LF in a later key")
        << QByteArrayList{"Text", longValue, "No\nte", "x", "Color", ""} << lineBreak + "No\nte";
    QTest::newRow("long, empty key's value empty") << QByteArrayList{"Text", longValue, "", ""} << empty;
}

void TestSendingCommands::refusalNamesItsKey()
{
    QFETCH(QByteArrayList, entries);
    QFETCH(QString, box);

    ConnectedWindow net;
    if (!net.connect("++"))
        return;
    sendingList(net.window())->replaceAll(pairsOf(entries));
    verifySend(net, {box}, QByteArray());
    QCOMPARE(flatten(sendingList(net.window())->entries()), entries);
}

void TestSendingCommands::typedValueIsSent_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QByteArray>("loaded");   // the row's value before the click; empty keeps it
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QTestEventList>("keys");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QByteArray>("line");

    QTestEventList replace;
    replace.addKeyClick(Qt::Key_A, Qt::ControlModifier);
    replace.addKeyClicks(QStringLiteral("7"));
    QTest::newRow("replaced") << 1 << QByteArray() << QString() << replace << QStringList{}
                              << QByteArray("MsgID$$$7$$$Description$$$Test Msg\r\n");

    QTestEventList append;
    append.addKeyClick(Qt::Key_End);
    append.addKeyClicks(QStringLiteral(" 2"));
    QTest::newRow("appended") << 2 << QByteArray() << QString() << append << QStringList{}
                              << QByteArray("MsgID$$$1000$$$Description$$$Test Msg 2\r\n");

    QTestEventList escaped;
    escaped.addKeyClick(Qt::Key_A, Qt::ControlModifier);
    escaped.addKeyClicks(QStringLiteral("99"));
    escaped.addKeyClick(Qt::Key_Escape);
    QTest::newRow("escape restores") << 1 << QByteArray() << QString() << escaped << QStringList{}
                                     << DefaultLine;

    QTestEventList erased;
    erased.addKeyClick(Qt::Key_A, Qt::ControlModifier);
    erased.addKeyClick(Qt::Key_Backspace);
    QTest::newRow("erased") << 2 << QByteArray() << QString() << erased
                            << QStringList{"Please give a value for the key: Description"}
                            << QByteArray();

    // Long values: nothing is cut, however they got into the cell. A line
    // edit holds 32,767 characters unless told otherwise.
    const QByteArray pattern = "0123456789abcdef";
    const QByteArray long40k = pattern.repeated(2500);
    const QByteArray long64k = pattern.repeated(4096);
    QTestEventList paste;
    paste.addKeyClick(Qt::Key_A, Qt::ControlModifier);
    paste.addKeyClick(Qt::Key_V, Qt::ControlModifier);
    paste.addKeyClicks(QStringLiteral("!"));
    QTest::newRow("40,000 characters pasted")
        << 2 << QByteArray() << QString::fromLatin1(long40k) << paste << QStringList{}
        << "MsgID$$$1000$$$Description$$$" + long40k + "!\r\n";
    QTestEventList edit;
    edit.addKeyClick(Qt::Key_End);
    edit.addKeyClicks(QStringLiteral("!"));
    edit.addKeyClick(Qt::Key_Home);
    edit.addKeyClick(Qt::Key_Delete);
    QTest::newRow("40,000 characters loaded, edited")
        << 2 << long40k << QString() << edit << QStringList{}
        << "MsgID$$$1000$$$Description$$$" + long40k.mid(1) + "!\r\n";
    QTest::newRow("64 KiB loaded, edited")
        << 2 << long64k << QString() << edit << QStringList{}
        << "MsgID$$$1000$$$Description$$$" + long64k.mid(1) + "!\r\n";

    // A value of a mebibyte is edited in place like a short one: at its
    // start, its end, and far from both, reached with the arrow keys.
    const QByteArray mebibyte = pattern.repeated((1 << 20) / pattern.size());
    const QByteArray head = "MsgID$$$1000$$$Description$$$";
    const int farLeft = 12000;
    QTestEventList startMiddleEnd;
    startMiddleEnd.addKeyClick(Qt::Key_Home);
    startMiddleEnd.addKeyClicks(QStringLiteral("<"));
    startMiddleEnd.addKeyClick(Qt::Key_End);
    startMiddleEnd.addKeyClicks(QStringLiteral(">"));
    for (int i = 0; i < farLeft; ++i)
        startMiddleEnd.addKeyClick(Qt::Key_Left);
    startMiddleEnd.addKeyClick(Qt::Key_Right);
    startMiddleEnd.addKeyClicks(QStringLiteral("|"));
    startMiddleEnd.addKeyClick(Qt::Key_Delete);
    QByteArray edited = '<' + mebibyte + '>';
    edited.replace(edited.size() - farLeft + 1, 1, "|");
    QTest::newRow("1 MiB loaded, edited at start, far inside and end")
        << 2 << mebibyte << QString() << startMiddleEnd << QStringList{}
        << head + edited + "\r\n";

    // Characters of two and three bytes: the editor's window never splits one.
    const QString accented = QStringLiteral("a\u00e9\u20ac").repeated(40000);
    const int fewLeft = 5000;
    QTestEventList wideChars;
    wideChars.addKeyClick(Qt::Key_Home);
    wideChars.addKeyClicks(QStringLiteral("<"));
    wideChars.addKeyClick(Qt::Key_End);
    wideChars.addKeyClicks(QStringLiteral(">"));
    for (int i = 0; i < fewLeft; ++i)
        wideChars.addKeyClick(Qt::Key_Left);
    wideChars.addKeyClicks(QStringLiteral("|"));
    QString editedAccented = '<' + accented + '>';
    editedAccented.insert(editedAccented.size() - fewLeft, u'|');
    QTest::newRow("240,000 bytes of UTF-8 loaded, edited at start, inside and end")
        << 2 << accented.toUtf8() << QString() << wideChars << QStringList{}
        << head + editedAccented.toUtf8() + "\r\n";

    // Select All selects the whole value, not only what the editor holds.
    QTestEventList typedOver;
    typedOver.addKeyClick(Qt::Key_End);
    typedOver.addKeyClick(Qt::Key_A, Qt::ControlModifier);
    typedOver.addKeyClicks(QStringLiteral("7"));
    QTest::newRow("1 MiB loaded, all typed over")
        << 2 << mebibyte << QString() << typedOver << QStringList{} << head + "7\r\n";
    QTestEventList erasedAll;
    erasedAll.addKeyClick(Qt::Key_Home);
    erasedAll.addKeyClick(Qt::Key_A, Qt::ControlModifier);
    erasedAll.addKeyClick(Qt::Key_Backspace);
    QTest::newRow("1 MiB loaded, all erased")
        << 2 << mebibyte << QString() << erasedAll
        << QStringList{"Please give a value for the key: Description"} << QByteArray();
    QTestEventList cutAndPasted;
    cutAndPasted.addKeyClick(Qt::Key_A, Qt::ControlModifier);
    cutAndPasted.addKeyClick(Qt::Key_X, Qt::ControlModifier);
    cutAndPasted.addKeyClicks(QStringLiteral("("));
    cutAndPasted.addKeyClick(Qt::Key_V, Qt::ControlModifier);
    cutAndPasted.addKeyClicks(QStringLiteral(")"));
    QTest::newRow("1 MiB loaded, all cut and pasted back")
        << 2 << mebibyte << QString() << cutAndPasted << QStringList{}
        << head + '(' + mebibyte + ")\r\n";
    QTestEventList copiedAll;
    copiedAll.addKeyClick(Qt::Key_A, Qt::ControlModifier);
    copiedAll.addKeyClick(Qt::Key_C, Qt::ControlModifier);
    copiedAll.addKeyClick(Qt::Key_Home);
    copiedAll.addKeyClick(Qt::Key_V, Qt::ControlModifier);
    QTest::newRow("1 MiB loaded, all copied to its start")
        << 2 << mebibyte << QString() << copiedAll << QStringList{}
        << head + mebibyte + mebibyte + "\r\n";
    QTestEventList toStart;
    toStart.addKeyClick(Qt::Key_End);
    for (int i = 0; i < 5; ++i)
        toStart.addKeyClick(Qt::Key_Left);
    toStart.addKeyClick(Qt::Key_Home, Qt::ShiftModifier);
    toStart.addKeyClicks(QStringLiteral("x"));
    QTest::newRow("1 MiB loaded, selected to its start, typed over")
        << 2 << mebibyte << QString() << toStart << QStringList{}
        << head + 'x' + mebibyte.right(5) + "\r\n";
    // A selection reaching past what the editor shows keeps its far end.
    QTestEventList allButFirst;
    allButFirst.addKeyClick(Qt::Key_End);
    allButFirst.addKeyClick(Qt::Key_Home, Qt::ShiftModifier);
    allButFirst.addKeyClick(Qt::Key_Right, Qt::ShiftModifier);
    allButFirst.addKeyClick(Qt::Key_Delete);
    QTest::newRow("1 MiB loaded, all but the first character selected and deleted")
        << 2 << mebibyte << QString() << allButFirst << QStringList{} << head + mebibyte.left(1) + "\r\n";
    // A word longer than what the editor shows is selected as a word, not as
    // the whole value.
    const QByteArray longWord = "start " + QByteArray(20000, 'w') + " end";
    QTestEventList wordReplaced;
    wordReplaced.addKeyClick(Qt::Key_Home);
    wordReplaced.addKeyClick(Qt::Key_Right, Qt::ControlModifier);
    wordReplaced.addKeyClick(Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier);
    wordReplaced.addKeyClicks(QStringLiteral("x"));
    QTest::newRow("20,000-character word selected by word and typed over")
        << 2 << longWord << QString() << wordReplaced << QStringList{} << head + "start xend\r\n";
    // Undo reaches back past a jump to the start.
    QTestEventList undone;
    undone.addKeyClick(Qt::Key_End);
    undone.addKeyClicks(QStringLiteral("xyz"));
    undone.addKeyClick(Qt::Key_Home);
    undone.addKeyClick(Qt::Key_Z, Qt::ControlModifier);
    QTest::newRow("1 MiB loaded, typed at the end, undone from the start")
        << 2 << mebibyte << QString() << undone << QStringList{} << head + mebibyte + "\r\n";
    QTestEventList escapedLong;
    escapedLong.addKeyClick(Qt::Key_Home);
    escapedLong.addKeyClick(Qt::Key_Delete);
    escapedLong.addKeyClick(Qt::Key_End);
    escapedLong.addKeyClicks(QStringLiteral("y"));
    escapedLong.addKeyClick(Qt::Key_A, Qt::ControlModifier);
    escapedLong.addKeyClick(Qt::Key_Delete);
    escapedLong.addKeyClick(Qt::Key_Escape);
    QTest::newRow("1 MiB loaded, escape restores")
        << 2 << mebibyte << QString() << escapedLong << QStringList{}
        << head + mebibyte + "\r\n";
}

void TestSendingCommands::typedValueIsSent()
{
    QFETCH(int, row);
    QFETCH(QByteArray, loaded);
    QFETCH(QString, clipboard);
    QFETCH(QTestEventList, keys);
    QFETCH(QStringList, boxes);
    QFETCH(QByteArray, line);

    EditingWindow editing;
    if (!editing.connect())
        return;
    auto &[server, window, list, grid] = editing;
    if (!loaded.isEmpty())
        list->setValue(row - 1, loaded);
    if (!clipboard.isEmpty())
        QApplication::clipboard()->setText(clipboard);

    // Click the value cell: the grid takes the focus and opens its editor.
    const QModelIndex cell = grid->model()->index(row - 1, 1);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cell).center());
    auto *editor = qobject_cast<QLineEdit *>(grid->indexWidget(cell));
    QVERIFY(editor);
    QCOMPARE(editor->accessibleName(), QStringLiteral("Value"));
    keys.simulate(editor);
    QVERIFY(editor->isVisible()); // typed, never confirmed with Enter

    ModalScript script;
    script.then(ModalScript::pressOk());
    press(button(*window, "BitBtn6"));
    QCOMPARE(script.texts(), boxes);
    const QByteArray received = server.heard(line.size());
    QCOMPARE(received.size(), line.size());
    QVERIFY(received == line);
}

// A command run while the editor is still open on a long value it has
// changed reads the value as the editor shows it: by its button (the focus
// leaves the editor) and by its action, which leaves the focus where it is,
// as a shortcut or an automation tool does. Afterwards the focus leaves the
// grid, and the editor changes nothing more.
void TestSendingCommands::commandReadsOpenEditor_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QByteArray>("pressed"); // the button pressed instead of running the action, if any
    QTest::addColumn<QString>("answer");     // the box's: "yes", "no", "cancel", or a text or file name

    const QByteArray none;
    QTest::newRow("Send") << "actSend" << none << QString();
    QTest::newRow("Send, by its button") << "actSend" << QByteArray("BitBtn6") << QString();
    QTest::newRow("Save") << "actSave" << none << "composed";
    QTest::newRow("Save, by its button") << "actSave" << QByteArray("BitBtn5") << "composed";
    QTest::newRow("AddKey") << "actAddKey" << none << "Color";
    QTest::newRow("DeleteKey, answered No") << "actDeleteKey" << none << "no";
    QTest::newRow("DeleteKey, answered Yes") << "actDeleteKey" << none << "yes";
    QTest::newRow("Load, cancelled") << "actLoad" << none << "cancel";
    QTest::newRow("Load") << "actLoad" << none << "loaded";
}

void TestSendingCommands::commandReadsOpenEditor()
{
    QFETCH(QString, action);
    QFETCH(QByteArray, pressed);
    QFETCH(QString, answer);

    EditingWindow editing;
    if (!editing.connect())
        return;
    auto &[server, window, list, grid] = editing;
    // Long enough that the editor hands it over when editing ends rather
    // than at every keystroke.
    const QByteArray mebibyte = QByteArray("0123456789abcdef").repeated((1 << 20) / 16);
    list->setValue(1, mebibyte);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString loaded = dir.filePath(QStringLiteral("loaded.XML"));
    writeMessageFile(loaded, QList<KeyValue>{{"Loaded", "from a file"}});
    const QList<KeyValue> fileEntries = readMessageFile(loaded);

    const QModelIndex cell = grid->model()->index(1, 1);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cell).center());
    auto *editor = qobject_cast<ValueLineEdit *>(grid->indexWidget(cell));
    QVERIFY(editor);
    QTest::keyClick(editor, Qt::Key_End);
    QTest::keyClicks(editor, QStringLiteral("!"));
    QTest::keyClick(editor, Qt::Key_Home);
    QTest::keyClick(editor, Qt::Key_Delete);
    const QByteArray shown = editor->value();
    QCOMPARE(shown.size(), mebibyte.size());
    QVERIFY(shown == mebibyte.mid(1) + '!');
    QVERIFY(editor->hasFocus());

    ModalScript script;
    if (answer == QLatin1String("yes"))
        script.then(ModalScript::pressYes());
    else if (answer == QLatin1String("no"))
        script.then(ModalScript::pressNo());
    else if (answer == QLatin1String("cancel"))
        script.then(ModalScript::cancel());
    else if (action == QLatin1String("actAddKey"))
        script.then(ModalScript::typeAndAccept(answer));
    else if (!answer.isEmpty())
        script.then(ModalScript::chooseFile(dir.filePath(answer + QStringLiteral(".XML"))));
    auto *command = window->findChild<QAction *>(action);
    QVERIFY(command && command->isEnabled());
    if (!pressed.isEmpty()) {
        press(button(*window, pressed.constData()));
    } else {
        command->trigger();
        settle(*window);
    }
    QCOMPARE(script.seen().size(), answer.isEmpty() ? 0 : 1);

    QList<KeyValue> expected = {{"MsgID", "1000"}, {"Description", shown}};
    if (action == QLatin1String("actSend")) {
        const QByteArray line = "MsgID$$$1000$$$Description$$$" + shown + "\r\n";
        const QByteArray received = server.heard(line.size());
        QCOMPARE(received.size(), line.size());
        QVERIFY(received == line);
    } else if (action == QLatin1String("actSave")) {
        QVERIFY(readMessageFile(dir.filePath(QStringLiteral("composed.XML"))) == expected);
    } else if (action == QLatin1String("actAddKey")) {
        expected.append(KeyValue{"Color", ""});
    } else if (answer == QLatin1String("yes")) {
        expected.removeLast();
    } else if (answer == QLatin1String("loaded")) {
        expected = fileEntries;
    }
    QVERIFY(list->entries() == expected);
    edit(*window, "edtIPAddress")->setFocus();
    QCoreApplication::processEvents();
    QVERIFY(list->entries() == expected);
}

// A command given right after Enter, before the list has the value handed
// over, waits for it and acts on it. So does one given after the reopened
// editor took more keys: a short value typed over the long one wins over the
// long one still on its way, and a second Enter over the first.
void TestSendingCommands::commandRightAfterEnter_data()
{
    QTest::addColumn<QByteArray>("pressed");
    QTest::addColumn<QString>("answer");      // the box's: "yes", "no", or a file name
    QTest::addColumn<QTestEventList>("keys"); // into the editor open again after Enter
    QTest::addColumn<QByteArray>("typed");    // what they add to the edited value, or replace it with

    const QTestEventList none;
    QTest::newRow("Send") << QByteArray("BitBtn6") << QString() << none << QByteArray();
    QTest::newRow("Save") << QByteArray("BitBtn5") << "composed" << none << QByteArray();
    QTest::newRow("DeleteKey, answered Yes") << QByteArray("BitBtn3") << "yes" << none << QByteArray();
    QTest::newRow("DeleteKey, answered No") << QByteArray("BitBtn3") << "no" << none << QByteArray();
    QTestEventList retyped;
    retyped.addKeyClicks(QStringLiteral("short"));
    QTest::newRow("Send, after a short value typed over it") << QByteArray("BitBtn6") << QString() << retyped
                                                             << QByteArray("short");
    QTestEventList enteredAgain;
    enteredAgain.addKeyClick(Qt::Key_End);
    enteredAgain.addKeyClicks(QStringLiteral("?"));
    enteredAgain.addKeyClick(Qt::Key_Return);
    QTest::newRow("Send, after more typed and Enter again") << QByteArray("BitBtn6") << QString() << enteredAgain
                                                            << QByteArray("+?");
    QTest::newRow("Save, after more typed and Enter again") << QByteArray("BitBtn5") << "composed"
                                                            << enteredAgain << QByteArray("+?");
}

void TestSendingCommands::commandRightAfterEnter()
{
    QFETCH(QByteArray, pressed);
    QFETCH(QString, answer);
    QFETCH(QTestEventList, keys);
    QFETCH(QByteArray, typed);

    EditingWindow editing;
    if (!editing.connect())
        return;
    auto &[server, window, list, grid] = editing;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    editAndEnter(editing);
    if (QTest::currentTestFailed())
        return;
    QByteArray edited = EditedLongValue;
    if (!keys.isEmpty()) {
        // The editor opens again with the value handed over, all of it
        // selected, as after any Enter: in a queued call of the grid's,
        // which alone runs here, before the list has the value.
        QCoreApplication::sendPostedEvents(grid, QEvent::MetaCall);
        auto *editor = qobject_cast<ValueLineEdit *>(grid->indexWidget(grid->currentIndex()));
        QVERIFY(editor);
        QCOMPARE(editor->valueSize(), edited.size());
        QCOMPARE(editor->selectedValue().size(), edited.size());
        keys.simulate(editor);
        QCoreApplication::sendPostedEvents(grid->itemDelegate(), QEvent::MetaCall); // an Enter's commit
        QVERIFY(grid->isHandingOver());
        edited = typed.startsWith('+') ? edited + typed.mid(1) : typed;
    }

    ModalScript script;
    if (answer == QLatin1String("yes"))
        script.then(ModalScript::pressYes());
    else if (answer == QLatin1String("no"))
        script.then(ModalScript::pressNo());
    else if (!answer.isEmpty())
        script.then(ModalScript::chooseFile(dir.filePath(answer + QStringLiteral(".XML"))));
    press(button(*window, pressed.constData()));
    QCOMPARE(script.seen().size(), answer.isEmpty() ? 0 : 1);
    QVERIFY(!grid->isHandingOver());

    QList<KeyValue> expected = {{"MsgID", "1000"}, {"Description", edited}};
    if (pressed == "BitBtn6") {
        const QByteArray line = "MsgID$$$1000$$$Description$$$" + edited + "\r\n";
        const QByteArray received = server.heard(line.size());
        QCOMPARE(received.size(), line.size());
        QVERIFY(received == line);
    } else if (pressed == "BitBtn5") {
        QVERIFY(readMessageFile(dir.filePath(QStringLiteral("composed.XML"))) == expected);
    } else if (answer == QLatin1String("yes")) {
        QCOMPARE(script.texts(), QStringList{QStringLiteral("Are you sure delete key Description?")});
        expected.removeLast();
    }
    QVERIFY(list->entries() == expected);
}

void TestSendingCommands::closeRightAfterEnter_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("sendFirst");
    QTest::newRow("Close") << QStringLiteral("button") << false;
    QTest::newRow("Send, then Close") << QStringLiteral("button") << true;
    QTest::newRow("the session's end") << QStringLiteral("session") << false;
    QTest::newRow("Send, then the session's end") << QStringLiteral("session") << true;
}

// Close, or the session's end, right after Enter gives up the value on its
// way to the list, and a Send waiting for it: the window goes without it,
// the list keeps what it held and the server gets no line.
void TestSendingCommands::closeRightAfterEnter()
{
    QFETCH(QString, how);
    QFETCH(bool, sendFirst);

    EditingWindow editing;
    if (!editing.connect())
        return;
    auto &[server, window, list, grid] = editing;
    editAndEnter(editing);
    if (QTest::currentTestFailed())
        return;
    ModalScript script;
    if (sendFirst) {
        click(button(*window, "BitBtn6"));
        QVERIFY(!isSettled(*window));
    }
    if (how == QLatin1String("button"))
        click(button(*window, "BitBtn7"));
    else
        window->endSession(); // what quit() and the session manager's end call
    int code = -1;
    {
        HangWatchdog watchdog("the event loop after Close");
        code = QApplication::exec();
    }
    QCOMPARE(code, 0);
    QVERIFY(!window->isVisible());
    QCOMPARE(window->exitCode(), 0);
    QCOMPARE(script.texts(), QStringList());
    QVERIFY(waitUntil([&] { return !grid->isHandingOver(); }));
    QVERIFY(list->value(1) == LongValue);
    bool ended = false;
    const QByteArray heard = server.heardUntilEnd(&ended);
    QVERIFY(ended);
    QCOMPARE(heard.size(), 0);
}

// Once the list has the value Enter handed over, the old one is let go: the
// editor, open again and not edited since, shares the list's array rather
// than keeping the pieces of the old one.
void TestSendingCommands::enterLetsGoOfTheOldValue()
{
#ifdef TOLVANE_UNDER_ASAN
    QSKIP("AddressSanitizer keeps freed blocks in quarantine");
#endif
    EditingWindow editing;
    if (!editing.connect())
        return;
    auto &[server, window, list, grid] = editing;
    const Memory before = memoryNow();
    editAndEnter(editing);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(waitUntil([&] { return !grid->isHandingOver(); }));
    QVERIFY(list->value(1) == EditedLongValue);
    QVERIFY(waitUntil([&] { return grid->indexWidget(grid->currentIndex()) != nullptr; }));
    auto *editor = qobject_cast<ValueLineEdit *>(grid->indexWidget(grid->currentIndex()));
    QVERIFY(editor);
    QCOMPARE(editor->pieces().wholeArray().constData(), list->value(1).constData());
    // The old value goes on a thread of its own.
    const auto held = [&] { return memoryNow().inUse - before.inUse; };
    QVERIFY2(waitUntil([&] { return held() < LongValue.size() * 3 / 2; }),
             qPrintable(QStringLiteral("%1 MiB more in use after Enter").arg(held() >> 20)));
}

void TestSendingCommands::addKey_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QList<QByteArrayList>>("added"); // {key, value} of each new entry

    const QList<QByteArrayList> none;
    const QList<QByteArrayList> color = {{"Color", ""}};
    QTest::newRow("plain") << "Color" << true << color;
    QTest::newRow("blanks trimmed") << " \tColor " << true << color;
    QTest::newRow("control characters trimmed") << "\x01" "Color\x1f\r\n" << true << color;
    QTest::newRow("inner blank kept") << "Dark Color" << true
                                      << QList<QByteArrayList>{{"Dark Color", ""}};
    QTest::newRow("existing key added again") << "MsgID" << true
                                              << QList<QByteArrayList>{{"MsgID", ""}};
    QTest::newRow("equals kept in the key") << "k=v" << true << QList<QByteArrayList>{{"k=v", ""}};
    QTest::newRow("blank answer") << " \t " << true << none;
    QTest::newRow("empty answer") << "" << true << none;
    QTest::newRow("cancel after typing") << "Color" << false << none;
}

void TestSendingCommands::addKey()
{
    QFETCH(QString, typed);
    QFETCH(bool, accept);
    QFETCH(QList<QByteArrayList>, added);

    ConnectedWindow net;
    if (!net.connect("+"))
        return;
    MainWindow &window = net.window();

    QString offered = QStringLiteral("(not shown)");
    ModalScript script;
    script.then([&](QWidget *box) {
        auto *input = qobject_cast<QInputDialog *>(box);
        QVERIFY(input);
        offered = input->textValue();
        input->setTextValue(typed);
        accept ? input->accept() : input->reject();
    });
    press(button(window, "BitBtn2"));

    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(script.seen()[0].kind, QStringLiteral("input"));
    QCOMPARE(script.seen()[0].title, QStringLiteral("Add Key"));
    QCOMPARE(script.seen()[0].text, QStringLiteral("Please input the new key you want to add"));
    QCOMPARE(offered, QString());

    QList<QByteArrayList> entries;
    for (const KeyValue &entry : sendingList(window)->entries())
        entries << QByteArrayList{entry.key, entry.value};
    const QList<QByteArrayList> expected =
        QList<QByteArrayList>{{"MsgID", "1000"}, {"Description", "Test Msg"}} + added;
    QCOMPARE(entries, expected);
}

void TestSendingCommands::deleteKey_data()
{
    QTest::addColumn<int>("clicked"); // row clicked first; 0 leaves the current row alone
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QByteArrayList>("remaining");

    QTest::newRow("yes") << 0 << true << "Are you sure delete key MsgID?"
                         << QByteArrayList{"Description"};
    QTest::newRow("no") << 0 << false << "Are you sure delete key MsgID?"
                        << QByteArrayList{"MsgID", "Description"};
    QTest::newRow("clicked row, yes") << 2 << true << "Are you sure delete key Description?"
                                      << QByteArrayList{"MsgID"};
    QTest::newRow("clicked row, no") << 2 << false << "Are you sure delete key Description?"
                                     << QByteArrayList{"MsgID", "Description"};
}

void TestSendingCommands::deleteKey()
{
    QFETCH(int, clicked);
    QFETCH(bool, yes);
    QFETCH(QString, question);
    QFETCH(QByteArrayList, remaining);

    ConnectedWindow net;
    if (!net.connect("+"))
        return;
    MainWindow &window = net.window();
    if (clicked) {
        KeyValueGrid *grid = TestSupport::grid(window, "vleSending");
        const QModelIndex cell = grid->model()->index(clicked - 1, 1);
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cell).center());
        QCOMPARE(grid->currentRow(), clicked - 1);
    }

    pressAndConfirm(button(window, "BitBtn3"), yes, question);
    QCOMPARE(keysOf(*sendingList(window)), remaining);
}

void TestSendingCommands::deleteKeyOnEmptyList()
{
    ConnectedWindow net;
    if (!net.connect("+"))
        return;
    MainWindow &window = net.window();

    ModalScript script;
    script.then(ModalScript::pressYes())
        .then(ModalScript::pressYes())
        .then(ModalScript::pressYes())
        .then(ModalScript::pressOk());
    for (int i = 0; i < 3; ++i)
        press(button(window, "BitBtn3"));
    QCOMPARE(script.texts(), (QStringList{"Are you sure delete key MsgID?",
                                          "Are you sure delete key Description?",
                                          "Are you sure delete key ?",
                                          "List index out of bounds (0)"}));
    QCOMPARE(script.seen()[3].kind, QStringLiteral("error"));
    QCOMPARE(script.seen()[3].title, QStringLiteral("Tolvane 1.0"));
    QCOMPARE(sendingList(window)->count(), 0);
    QCOMPARE(connectedSlots(window, 1), QByteArray("+"));
}

void TestSendingCommands::deadServer_data()
{
    QTest::addColumn<QByteArray>("pattern"); // as ConnectedWindow::connect() takes it
    QTest::addColumn<int>("dead");
    QTest::newRow("slot 1 reset") << QByteArray("R++") << 1;
    QTest::newRow("slot 2 reset") << QByteArray("+R+") << 2;
    QTest::newRow("slot 2 closed") << QByteArray("+C+") << 2;
    QTest::newRow("slot 3 closed") << QByteArray("++C") << 3;
}

void TestSendingCommands::deadServer()
{
    QFETCH(QByteArray, pattern);
    QFETCH(int, dead);

    ConnectedWindow net;
    if (!net.connect(pattern))
        return;
    MainWindow &window = net.window();

    // A reset peer fails the first write. One that merely closed may still
    // take one write at the TCP level (its system answers it with a reset),
    // so the failure can come one Send later.
    ModalScript script;
    script.then(ModalScript::pressOk());
    int sends = 0;
    while (sends < 3 && script.seen().isEmpty()) {
        press(button(window, "BitBtn6"));
        ++sends;
    }
    verifyOneSocketError(script);
    if (pattern[dead - 1] == 'R')
        QCOMPARE(sends, 1);
    QCOMPARE(sendingSlots(window)[dead - 1], '-');

    // The dead slot takes no more writes while it is still read: the next
    // Send leaves it out and says so in its one error box, naming it.
    script.then(ModalScript::pressOk());
    press(button(window, "BitBtn6"));
    ++sends;
    QCOMPARE(script.seen().size(), 2);
    QCOMPARE(script.seen()[1].kind, QStringLiteral("error"));
    QCOMPARE(connectedSlots(window)[dead - 1], '+');
    QCOMPARE(script.seen()[1].text,
             net.serverName(dead) + QStringLiteral(": Not sent, because an earlier write to this server failed."));
    for (int slot = 1; slot <= 3; ++slot) {
        if (slot == dead)
            continue;
        QCOMPARE(connectedSlots(window)[slot - 1], '+');
        QCOMPARE(heard(net.peer(slot), DefaultLine.size() * sends), DefaultLine.repeated(sends));
    }
}

// Once the Send's end is reported, only the list holds the value: the line
// kept for a repeated Send is let go. Two Sends given at once share one
// line, and both arrive.
void TestSendingCommands::sentLineLetGo()
{
#ifdef TOLVANE_UNDER_ASAN
    QSKIP("AddressSanitizer keeps freed blocks in quarantine");
#endif
    constexpr qsizetype ValueBytes = qsizetype(32) << 20;
    ConnectedWindow net;
    QVERIFY(net.connect("+"));
    KeyValueList *list = sendingList(net.window());
    list->replaceAll({{"MsgID", "1"}, {"Description", QByteArray(ValueBytes, 'v')}});
    const Memory before = memoryNow();
    click(button(net.window(), "BitBtn6"));
    press(button(net.window(), "BitBtn6"));
    {
        const QByteArray line = "MsgID$$$1$$$Description$$$" + QByteArray(ValueBytes, 'v') + "\r\n";
        QVERIFY(heard(net.peer(1), 2 * line.size()) == line + line);
    }
    const Memory after = memoryNow();
    QVERIFY2(after.inUse - before.inUse < ValueBytes / 2,
             qPrintable(QStringLiteral("%1 MiB more in use after Send").arg((after.inUse - before.inUse) >> 20)));
}

QTEST_MAIN(TestSendingCommands)
#include "tst_sendingcommands.moc"
