// Every entry from the event loop into the program, with allocation made to
// fail at each of its allocations in turn: each failure ends only what the
// entry was doing, with an error box or a slot's failure, never the program,
// and the window goes on working.
#include "allocationfailure.h"
#include "guitest.h"
#include "keyvaluegrid.h"
#include "valuelineedit.h"

#include <QAction>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>

#include <sys/resource.h>
#include <unistd.h>

using namespace Tolvane;
using namespace TestSupport;

namespace {

enum class Entry { Command,
                   Request,
                   Lookup,
                   Reading,
                   EditorKey,
                   EditorPaste,
                   EditorInput };

// Runs `work` on the network thread and returns once it has run.
class NetworkThread
{
public:
    explicit NetworkThread(const MainWindow &window)
    {
        auto *thread = hub(window)->findChild<QThread *>(QStringLiteral("network"));
        Q_ASSERT(thread);
        m_probe->moveToThread(thread);
    }
    ~NetworkThread() { m_probe.release()->deleteLater(); }

    void run(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(m_probe.get(), work, Qt::BlockingQueuedConnection);
    }

private:
    std::unique_ptr<QObject> m_probe = std::make_unique<QObject>();
};

} // namespace

class EntryGuardTest : public QObject
{
    Q_OBJECT

private slots:
    void eachAllocationFails_data();
    void eachAllocationFails();
    void valueHandOverFails();
};

void EntryGuardTest::eachAllocationFails_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::newRow("a command (Send)") << Entry::Command;
    QTest::newRow("a queued request on the network thread (Send)") << Entry::Request;
    QTest::newRow("the lookup thread's end (Connect All to localhost)") << Entry::Lookup;
    QTest::newRow("a received line (read notifier, poll)") << Entry::Reading;
    QTest::newRow("the editor's key") << Entry::EditorKey;
    QTest::newRow("the editor's paste") << Entry::EditorPaste;
    QTest::newRow("the editor's input method") << Entry::EditorInput;
}

void EntryGuardTest::eachAllocationFails()
{
    QFETCH(Entry, entry);
    QTcpServer localhostServer;
    ConnectedWindow net;
    MainWindow &window = net.window();
    if (entry == Entry::Lookup) {
        QVERIFY(localhostServer.listen(QHostAddress::LocalHost));
        addServer(window, QStringLiteral("localhost"), QString::number(localhostServer.serverPort()));
    } else {
        QVERIFY(net.connect("+"));
    }
    NetworkThread network(window);
    KeyValueGrid *sending = grid(window, "vleSending");
    const QModelIndex cell = sending->model()->index(1, 1);
    const auto openEditor = [&]() -> ValueLineEdit * {
        if (!sending->indexWidget(cell) || !sending->indexWidget(cell)->hasFocus())
            QTest::mouseClick(sending->viewport(), Qt::LeftButton, {}, sending->visualRect(cell).center());
        return qobject_cast<ValueLineEdit *>(sending->indexWidget(cell));
    };
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));

    // Runs the entry with the Nth allocation of its thread failing.
    const auto runFailing = [&](int n) {
        switch (entry) {
        case Entry::Command: {
            QAction *send = action(window, "actSend");
            AllocationFailure::failNth(n);
            send->trigger();
            AllocationFailure::failNth(0);
            break;
        }
        case Entry::Request:
            network.run([n] { AllocationFailure::failNth(n); });
            press(button(window, "BitBtn6"));
            break;
        case Entry::Lookup:
            network.run([n] { AllocationFailure::failNth(n); });
            press(button(window, "BitBtn1"));
            waitUntil([&] { return window.findChild<QAction *>(QStringLiteral("actConnect"))->isEnabled()
                                || action(window, "actDisconnect")->isEnabled(); });
            break;
        case Entry::Reading:
            network.run([n] { AllocationFailure::failNth(n); });
            if (net.peer(1)->state() == QAbstractSocket::ConnectedState) {
                net.peer(1)->write("MsgID\x01"
                                   "7\r\n");
                net.peer(1)->flush();
            }
            tick(window);
            break;
        case Entry::EditorKey:
        case Entry::EditorPaste:
        case Entry::EditorInput: {
            ValueLineEdit *editor = openEditor();
            QVERIFY(editor);
            QKeyEvent key(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
            QInputMethodEvent input;
            input.setCommitString(QStringLiteral("y"));
            QObject *target = editor;
            AllocationFailure::failNth(n);
            if (entry == Entry::EditorKey)
                target->event(&key);
            else if (entry == Entry::EditorInput)
                target->event(&input);
            else
                editor->paste();
            AllocationFailure::failNth(0);
            break;
        }
        }
    };

    int struck = 0;
    for (int n = 1; n <= 400; ++n) {
        ModalScript script;
        const int before = AllocationFailure::struck();
        runFailing(n);
        network.run([] { AllocationFailure::failNth(0); });
        settle(window);
        if (QTest::currentTestFailed())
            return;
        for (const SeenBox &box : script.seen()) {
            const bool told = box.text.contains(QStringLiteral("Out of memory"))
                || box.text == QStringLiteral("Error:Server is not avaialble");
            QVERIFY2(told, qPrintable(QStringLiteral("allocation %1: %2").arg(n).arg(box.text)));
        }
        if (entry == Entry::Lookup && hub(window)->slotStates().isConnected(1)) {
            hub(window)->disconnectAll();
            settle(window);
        }
        if (AllocationFailure::struck() == before)
            break; // the entry ran whole: each of its allocations has failed once
        ++struck;
    }
    QVERIFY(struck > 0);

    // What failed was ended, and the window still works.
    ModalScript script;
    switch (entry) {
    case Entry::Command:
    case Entry::Request:
    case Entry::Reading:
        press(button(window, "BitBtn6"));
        break;
    case Entry::Lookup:
        press(button(window, "BitBtn1"));
        QCOMPARE(connectedSlots(window, 1), QByteArray("+"));
        break;
    case Entry::EditorKey:
    case Entry::EditorPaste:
    case Entry::EditorInput: {
        ValueLineEdit *editor = openEditor();
        QVERIFY(editor);
        editor->replaceValue("after");
        sending->commitOpenEditor();
        QCOMPARE(sendingList(window)->rows().at(1).value, QByteArray("after"));
        break;
    }
    }
    settle(window);
    QCOMPARE(script.texts(), QStringList());
}

// The delegate copies a long value into the list with malloc, which the hook
// does not reach: the address space is bounded instead, for that one call.
void EntryGuardTest::valueHandOverFails()
{
    ConnectedWindow net;
    QVERIFY(net.connect("+"));
    MainWindow &window = net.window();
    KeyValueGrid *sending = grid(window, "vleSending");
    const QModelIndex cell = sending->model()->index(1, 1);
    QTest::mouseClick(sending->viewport(), Qt::LeftButton, {}, sending->visualRect(cell).center());
    auto *editor = qobject_cast<ValueLineEdit *>(sending->indexWidget(cell));
    QVERIFY(editor);
    constexpr qsizetype Size = 64 << 20;
    editor->replaceValue(QByteArray(Size, 'v'));
    // Two pieces, so that handing the value over copies it whole.
    editor->setCursorPosition(editor->text().size());
    QTest::keyClick(editor, Qt::Key_X);
    QVERIFY(sendingList(window)->rows().at(1).value.size() < Size);

    ModalScript script;
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_AS, &before), 0);
    QFile statm(QStringLiteral("/proc/self/statm"));
    QVERIFY(statm.open(QIODevice::ReadOnly));
    const rlim_t mapped = statm.readAll().split(' ').at(0).toULongLong() * rlim_t(::sysconf(_SC_PAGESIZE));
    rlimit bounded = before;
    bounded.rlim_cur = mapped + (16 << 20);
    QSignalSpy handedOver(sending, &KeyValueGrid::handoverEnded);
    QCOMPARE(::setrlimit(RLIMIT_AS, &bounded), 0);
    sending->commitOpenEditor();
    // The copy is made on a worker: the bound stays until it has ended.
    const bool ended = waitUntil([&] { return !handedOver.isEmpty(); });
    QCOMPARE(::setrlimit(RLIMIT_AS, &before), 0);
    QVERIFY(ended);
    QVERIFY(waitUntil([&] { return !script.seen().isEmpty(); }));
    settle(window);
    // The box takes the focus from the editor, which hands the value over
    // again: under the bound still, that one may fail the same way.
    const QStringList texts = script.texts();
    QVERIFY(!texts.isEmpty());
    for (const QString &text : texts)
        QCOMPARE(text, QStringLiteral("Out of memory."));

    // The box takes the focus from the editor, which closes and hands its
    // value over again: after the bound was lifted, the value goes over;
    // under it, that copy fails too and the list keeps the old value whole.
    sending->commitOpenEditor();
    QVERIFY(waitUntil([&] { return !sending->isHandingOver(); }));
    const qsizetype kept = sendingList(window)->rows().at(1).value.size();
    QVERIFY2(kept == Size + 1 || kept == qsizetype(qstrlen("Test Msg")), qPrintable(QString::number(kept)));
}

QTEST_MAIN(EntryGuardTest)
#include "tst_entryguard.moc"
