// Save, Load and Save of the received message through the real file
// dialogs, answered by the test.

#include "entries.h"
#include "guitest.h"
#include "hangdetector.h"

#include "keyvaluelist.h"
#include "messagefilereader.h"
#include "messagefilewriter.h"

#include <QPointer>
#include <QProgressDialog>
#include <QTemporaryDir>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace Tolvane;
using namespace TestSupport;

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The folder holds `name` and no other file (no temporary one).
bool onlyFile(const QTemporaryDir &dir, const QString &name)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System) == QStringList{name};
}

// A value long enough that writing or reading it takes the worker many
// blocks.
QByteArray longValue()
{
    return QByteArray("A long value <&> ").repeated(2 << 20);
}

// While it lives, files this process writes cannot grow past `bytes`: a write
// beyond fails with EFBIG (SIGXFSZ ignored), as on a full disk.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_before);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_before;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_handler);
    }
    bool isSet() const { return m_set; }

private:
    rlimit m_before = {};
    void (*m_handler)(int) = nullptr;
    bool m_set = false;
};

// The window with the message commands available, as after connecting.
std::unique_ptr<MainWindow> windowWithFileCommands()
{
    auto window = startWindow();
    for (QAction *action : {action(*window, "actSave"), action(*window, "actLoad"), action(*window, "actSaveOutput")})
        action->setEnabled(true);
    return window;
}

} // namespace

class TestMessageFileCommands : public QObject
{
    Q_OBJECT

private slots:
    void saveWritesChosenFile_data();
    void saveWritesChosenFile();
    void cancelDoesNothing();
    void lastNameOfferedAgain();
    void loadReplacesSendingList();
    void failedLoadKeepsList_data();
    void failedLoadKeepsList();
    void saveRefusesUnwritableText();
    void givenUpFileWorkChangesNothing_data();
    void givenUpFileWorkChangesNothing();
    void failedSaveKeepsOldFile();
    void commandsWaitForFileWork();
    void lastingFileWorkShowsProgress_data();
    void lastingFileWorkShowsProgress();
    void loadRefusesNonRegularFile_data();
    void loadRefusesNonRegularFile();
    void saveCheckShowsItsOwnBox_data();
    void saveCheckShowsItsOwnBox();
    void keysTypedDuringCheckReachDialog();

private:
    QTemporaryDir m_dir;
};

void TestMessageFileCommands::saveWritesChosenFile_data()
{
    QTest::addColumn<bool>("received");
    QTest::addColumn<QString>("typedName");
    QTest::addColumn<QString>("writtenName");
    QTest::addColumn<QString>("title");

    QTest::newRow("sending") << false << "sending.XML" << "sending.XML" << "Save the Sending Message:";
    QTest::newRow("no extension") << false << "plain" << "plain.XML" << "Save the Sending Message:";
    QTest::newRow("received") << true << "received.xml" << "received.xml" << "Save the Received Message";
}

void TestMessageFileCommands::saveWritesChosenFile()
{
    QFETCH(bool, received);
    QFETCH(QString, typedName);
    QFETCH(QString, writtenName);
    QFETCH(QString, title);

    auto window = windowWithFileCommands();
    receivedList(*window)->show(ReceivedLine::of("MsgID$$$7$$$Description$$$Hi$$$Temp$$$20"));
    const QString target = m_dir.filePath(writtenName);
    QFile::remove(target);
    // An existing file is replaced without a question.
    QFile stale(target);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("stale");
    stale.close();

    ModalScript script;
    script.then(ModalScript::chooseFile(m_dir.filePath(typedName)));
    press(received ? button(*window, "BitBtn8") : button(*window, "BitBtn5"));

    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(script.seen()[0].kind, QStringLiteral("file"));
    QCOMPARE(script.seen()[0].title, title);
    const QByteArray written = readAll(target);
    if (received) {
        QVERIFY(written.contains("<Head><MsgID>7</MsgID><Description>Hi</Description></Head>"));
        QVERIFY(written.contains("<Body><Item><Key>Temp</Key><Value>20</Value></Item></Body>"));
    } else {
        QVERIFY(written.contains("<Head><MsgID>1000</MsgID><Description>Test Msg</Description></Head>"));
        QVERIFY(written.contains("<Body></Body>"));
    }
}

// The operator picks a file in each dialog, then cancels: nothing is
// written and nothing is loaded.
void TestMessageFileCommands::cancelDoesNothing()
{
    auto window = windowWithFileCommands();
    const QString other = m_dir.filePath(QStringLiteral("cancel-load.XML"));
    {
        QFile file(other);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<Msg><Head><MsgID>9</MsgID></Head><Body/></Msg>");
    }
    const QStringList filesBefore = QDir(m_dir.path()).entryList(QDir::Files);
    const QStringList before = shown(*sendingList(*window));
    const auto pickThenCancel = [](const QString &path) {
        return [path](QWidget *w) {
            auto *dialog = qobject_cast<QFileDialog *>(w);
            QVERIFY(dialog);
            dialog->selectFile(path);
            dialog->reject();
        };
    };
    ModalScript script;
    script.then(pickThenCancel(m_dir.filePath(QStringLiteral("cancel-save.XML"))))
        .then(pickThenCancel(other))
        .then(pickThenCancel(m_dir.filePath(QStringLiteral("cancel-received.XML"))));
    press(button(*window, "BitBtn5"));
    press(button(*window, "BitBtn4"));
    press(button(*window, "BitBtn8"));
    QCOMPARE(script.seen().size(), 3);
    for (const SeenBox &box : script.seen())
        QCOMPARE(box.kind, QStringLiteral("file"));
    QCOMPARE(shown(*sendingList(*window)), before);
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files), filesBefore);
}

void TestMessageFileCommands::lastNameOfferedAgain()
{
    auto window = windowWithFileCommands();
    const QString path = m_dir.filePath(QStringLiteral("again.XML"));
    QStringList offered;
    ModalScript script;
    script.then(ModalScript::chooseFile(path)).then([&](QWidget *w) {
        offered = static_cast<QFileDialog *>(w)->selectedFiles();
        static_cast<QDialog *>(w)->reject();
    });
    press(button(*window, "BitBtn5"));
    press(button(*window, "BitBtn8")); // the received list's Save shares the save dialog
    QCOMPARE(offered, QStringList{path});
}

void TestMessageFileCommands::loadReplacesSendingList()
{
    auto window = windowWithFileCommands();
    sendingList(*window)->replaceAll({{"Color", "red"}, {"MsgID", "5"}, {"Description", "x"}});
    const QString path = m_dir.filePath(QStringLiteral("roundtrip.XML"));
    ModalScript script;
    script.then(ModalScript::chooseFile(path));
    press(button(*window, "BitBtn5"));

    sendingList(*window)->replaceAll({{"Other", "1"}});
    // The open dialog takes a name without extension and adds it.
    script.then(ModalScript::chooseFile(m_dir.filePath(QStringLiteral("roundtrip"))));
    press(button(*window, "BitBtn4"));
    QCOMPARE(script.seen().size(), 2);
    QCOMPARE(shown(*sendingList(*window)), (QStringList{"MsgID=5", "Description=x", "Color=red"}));
}

void TestMessageFileCommands::failedLoadKeepsList_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("errorStart");

    QTest::newRow("missing file") << QByteArray() << QStringLiteral("Cannot open the message file \"%1\": No such file or directory");
    QTest::newRow("not well-formed") << QByteArray("<Msg><Head></Msg>")
                                     << QStringLiteral("mismatched tag\r\nLine: 1\r\n<Msg><Head></Msg>");
    QTest::newRow("not single text")
        << QByteArray("<Msg><Head><MsgID>1</MsgID></Head><Body><Item><Key>a</Key><Value><b/></Value></Item></Body></Msg>")
        << QStringLiteral("Element does not contain a single text node");
}

void TestMessageFileCommands::failedLoadKeepsList()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, errorStart);

    auto window = windowWithFileCommands();
    sendingList(*window)->replaceAll({{"Kept", "yes"}, {"MsgID", "1"}});
    const QString path = m_dir.filePath(QStringLiteral("%1.XML").arg(QTest::currentDataTag()).replace(u' ', u'_'));
    QFile::remove(path);
    if (!content.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    ModalScript script;
    script.then(ModalScript::chooseFile(path)).then(ModalScript::pressOk());
    press(button(*window, "BitBtn4"));
    QCOMPARE(script.seen().size(), 2);
    QCOMPARE(script.seen()[1].kind, QStringLiteral("error"));
    errorStart.replace(QStringLiteral("%1"), QDir::toNativeSeparators(path));
    QVERIFY2(script.seen()[1].text.startsWith(errorStart), qPrintable(script.seen()[1].text));
    QCOMPARE(shown(*sendingList(*window)), (QStringList{"Kept=yes", "MsgID=1"}));
}

void TestMessageFileCommands::saveRefusesUnwritableText()
{
    auto window = windowWithFileCommands();
    // Bytes like these can arrive from a server; XML cannot hold them.
    receivedList(*window)->show(ReceivedLine::of("Bell$$$ring\x07"));
    ModalScript script;
    script.then(ModalScript::pressOk());
    press(button(*window, "BitBtn8"));
    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(script.seen()[0].kind, QStringLiteral("error"));
    QVERIFY2(script.seen()[0].text.contains(QStringLiteral("Bell")), qPrintable(script.seen()[0].text));
}

// Close while the worker reads or writes gives the work up at once: a Load
// changes no list, a Save leaves the old file as it was and no temporary
// file beside it, and the window goes.
void TestMessageFileCommands::givenUpFileWorkChangesNothing_data()
{
    QTest::addColumn<bool>("load");
    QTest::newRow("load") << true;
    QTest::newRow("save") << false;
}

void TestMessageFileCommands::givenUpFileWorkChangesNothing()
{
    QFETCH(bool, load);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("work.XML"));
    const QList<KeyValue> longEntries = {{"MsgID", "5"}, {"Description", longValue()}, {"Color", "red"}};
    const QList<KeyValue> composed = {{"Kept", "yes"}, {"MsgID", "1"}};
    const QByteArray old = "old content";
    if (load) {
        writeMessageFile(path, longEntries);
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(old);
    }
    const QByteArray fileBefore = readAll(path);

    auto window = windowWithFileCommands();
    sendingList(*window)->replaceAll(load ? composed : longEntries);
    MainWindow *shown = window.get();
    ModalScript script;
    script.then([path, shown](QWidget *w) {
        ModalScript::chooseFile(path)(w);
        // The work has just started on its thread.
        shown->close();
    });
    click(button(*window, load ? "BitBtn4" : "BitBtn5"));
    QVERIFY2(waitUntil([&] { return !window->isVisible(); }), "Close did not end the file work");

    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(readAll(path), fileBefore);
    // The worker, let go, removes its temporary file at its next block.
    QVERIFY(waitUntil([&] { return onlyFile(dir, QStringLiteral("work.XML")); }));
    if (load)
        QCOMPARE(sendingList(*window)->entries(), composed);
}

// A Save that fails half-way (the disk takes no more) leaves the old file
// as it was and no temporary file, and tells why.
void TestMessageFileCommands::failedSaveKeepsOldFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kept.XML"));
    const QByteArray old = "old content";
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(old);
    }
    auto window = windowWithFileCommands();
    sendingList(*window)->replaceAll({{"MsgID", "5"}, {"Description", longValue()}});
    ModalScript script;
    script.then(ModalScript::chooseFile(path)).then(ModalScript::pressOk());
    {
        FileSizeLimit limit(1 << 20);
        QVERIFY(limit.isSet());
        press(button(*window, "BitBtn5"));
    }
    QCOMPARE(script.seen().size(), 2);
    QCOMPARE(script.seen()[1].kind, QStringLiteral("error"));
    const QString expected = QStringLiteral("Cannot write the message file \"%1\": ").arg(QDir::toNativeSeparators(path));
    QVERIFY2(script.seen()[1].text.startsWith(expected), qPrintable(script.seen()[1].text));
    QCOMPARE(readAll(path), old);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"kept.XML"});
}

// A command given while a Load reads its file waits for the Load's end, as
// behind a box: the key AddKey adds then follows the loaded rows.
void TestMessageFileCommands::commandsWaitForFileWork()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString loaded = dir.filePath(QStringLiteral("loaded.XML"));
    writeMessageFile(loaded, {{"MsgID", "5"}, {"Description", longValue()}, {"Color", "red"}});

    auto window = windowWithFileCommands();
    action(*window, "actAddKey")->setEnabled(true);
    QPushButton *addKey = button(*window, "BitBtn2");
    ModalScript script;
    script
        .then([loaded, addKey](QWidget *w) {
            ModalScript::chooseFile(loaded)(w);
            addKey->click();
        })
        .then(ModalScript::typeAndAccept(QStringLiteral("Added")));
    click(button(*window, "BitBtn4"));
    settle(*window);
    QCOMPARE(script.seen().size(), 2);
    QCOMPARE(script.seen()[1].kind, QStringLiteral("input"));
    const QList<KeyValue> entries = sendingList(*window)->entries();
    QCOMPARE(entries.size(), 4);
    QCOMPARE(entries[1].value.size(), longValue().size());
    QCOMPARE(entries[2].key, QByteArray("Color"));
    QCOMPARE(entries[3].key, QByteArray("Added"));
}

// File work that lasts shows the progress box, as a network wait does; its
// Cancel, by mouse or by Esc, gives the work up: a Load changes no list, a
// Save leaves the old file and no temporary one. How long file work lasts
// depends on the machine, so the value doubles until the box shows.
void TestMessageFileCommands::lastingFileWorkShowsProgress_data()
{
    QTest::addColumn<bool>("load");
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("load, Cancel clicked") << true << false;
    QTest::newRow("save, Esc in the box") << false << true;
}

void TestMessageFileCommands::lastingFileWorkShowsProgress()
{
    QFETCH(bool, load);
    QFETCH(bool, byEscape);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("lasting.XML"));
    const QList<KeyValue> composed = {{"Kept", "yes"}, {"MsgID", "1"}};
    const QByteArray old = "old content";
    auto window = windowWithFileCommands();

    bool givenUp = false;
    for (qsizetype valueBytes = qsizetype(32) << 20; !givenUp && valueBytes <= (qsizetype(512) << 20); valueBytes *= 2) {
        const QByteArray value = QByteArray("A long value <&> ").repeated(valueBytes / 17);
        const QList<KeyValue> longEntries = {{"MsgID", "5"}, {"Description", value}};
        if (load) {
            writeMessageFile(path, longEntries);
            sendingList(*window)->replaceAll(composed);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(old);
            file.close();
            sendingList(*window)->replaceAll(longEntries);
        }
        const QByteArray fileBefore = readAll(path);
        const QList<KeyValue> listBefore = sendingList(*window)->entries();

        ModalScript script;
        script.then(ModalScript::chooseFile(path));
        click(button(*window, load ? "BitBtn4" : "BitBtn5"));
        const auto workEnded = [&] {
            return load ? sendingList(*window)->entries() != listBefore : QFileInfo(path).size() != old.size();
        };
        QVERIFY2(waitUntil([&] { return progressBox() != nullptr || workEnded(); }), "the file work neither ended nor showed its progress");
        const bool shown = progressBox() != nullptr;
        if (QProgressDialog *progress = progressBox()) {
            // No event is processed before the Cancel: the box goes with
            // the work, which may end at any moment.
            QVERIFY(progress->maximum() > 0);
            if (byEscape) {
                QTest::keyClick(progress->windowHandle(), Qt::Key_Escape);
            } else {
                auto *cancel = progress->findChild<QPushButton *>();
                QVERIFY(cancel);
                QTest::mouseClick(progress->windowHandle(), Qt::LeftButton, {}, cancel->mapTo(progress, cancel->rect().center()));
            }
            QVERIFY2(waitUntil([] { return progressBox() == nullptr; }), "Cancel did not end the file work");
        }
        settle(*window);
        if (!shown)
            continue;
        // Neither a given-up work nor one that ended first tells anything
        // beyond the file dialog, or leaves a temporary file.
        QVERIFY(script.seen().size() <= 1);
        QVERIFY(waitUntil([&] { return onlyFile(dir, QStringLiteral("lasting.XML")); }));
        if (workEnded()) {
            // The work ended before the Cancel reached it: its effect is
            // whole, and a longer one is tried.
            QCOMPARE(load ? sendingList(*window)->entries() : readMessageFile(path), longEntries);
            continue;
        }
        givenUp = true;
        QCOMPARE(sendingList(*window)->entries(), listBefore);
        QCOMPARE(readAll(path), fileBefore);
    }
    QVERIFY2(givenUp, "no Load or Save of up to half a GiB was given up by the progress box's Cancel");
}

void TestMessageFileCommands::loadRefusesNonRegularFile_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::newRow("fifo") << true;
    QTest::newRow("directory") << false;
}

// Nothing but a regular file is read; a FIFO that no one writes to is
// refused at once, never waited on.
void TestMessageFileCommands::loadRefusesNonRegularFile()
{
    QFETCH(bool, fifo);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("special.XML"));
    if (fifo)
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("special.XML")));

    auto window = windowWithFileCommands();
    sendingList(*window)->replaceAll({{"Kept", "yes"}});
    ModalScript script;
    script.then([path](QWidget *w) {
              // The dialog would go into a directory rather than choose it.
              auto *dialog = qobject_cast<QFileDialog *>(w);
              QVERIFY(dialog);
              dialog->setFileMode(QFileDialog::AnyFile);
              dialog->selectFile(path);
              static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
          })
        .then(ModalScript::pressOk());
    {
        HangWatchdog watchdog("Load of a FIFO or directory");
        press(button(*window, "BitBtn4"));
    }
    QCOMPARE(script.seen().size(), 2);
    QCOMPARE(script.seen()[1].kind, QStringLiteral("error"));
    QCOMPARE(script.seen()[1].text, QStringLiteral("Cannot open the message file \"%1\": it is not a regular file.").arg(QDir::toNativeSeparators(path)));
    QCOMPARE(sendingList(*window)->entries(), (QList<KeyValue>{{"Kept", "yes"}}));
}

QTEST_MAIN(TestMessageFileCommands)
// Save checks the message before its dialog, on the worker: a check that
// lasts shows "Checking the message…", which Esc gives up like any file work
// (no dialog follows, and the turn is over); and when the check ends with
// the keyboard in the progress box (F6), the dialog takes it. How long the
// check lasts depends on the machine, so the value doubles until the box
// shows.
void TestMessageFileCommands::saveCheckShowsItsOwnBox_data()
{
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Esc in the window gives it up") << true;
    QTest::newRow("F6, then the dialog takes the keyboard") << false;
}

void TestMessageFileCommands::saveCheckShowsItsOwnBox()
{
    QFETCH(bool, byEscape);
    auto window = windowWithFileCommands();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));

    bool shown = false;
    for (qsizetype valueBytes = qsizetype(64) << 20; !shown && valueBytes <= (qsizetype(2) << 30); valueBytes *= 2) {
        sendingList(*window)->replaceAll({{"MsgID", "1"}, {"Description", QByteArray(valueBytes, 'c')}});
        QPointer<QWidget> dialog;
        bool dialogHadKeyboard = false;
        ModalScript script;
        script.then([&](QWidget *box) {
            dialog = box;
            // What the window does as the dialog opens (the progress box
            // hands the keyboard back) is over once the events have run.
            QTest::qWait(50);
            dialogHadKeyboard = QApplication::activeWindow() == box && box->isAncestorOf(QApplication::focusWidget());
            static_cast<QDialog *>(box)->reject();
        });
        ProgressBoxWatcher watcher;
        click(button(*window, "BitBtn5"));
        QVERIFY2(waitUntil([&] { return progressBox() != nullptr || !script.seen().isEmpty(); }), "the check neither ended nor showed");
        if (const QPointer<QProgressDialog> progress = progressBox()) {
            shown = true;
            QCOMPARE(progress->labelText(), QStringLiteral("Checking the message\u2026"));
            if (byEscape) {
                window->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(window.get()));
                QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
                QVERIFY2(waitUntil([] { return progressBox() == nullptr; }), "Esc did not give the check up");
            } else {
                QTest::keyClick(window->windowHandle(), Qt::Key_F6);
                QVERIFY(waitUntil([&] { return !progress || progress->isActiveWindow() || !script.seen().isEmpty(); }));
            }
        }
        settle(*window);
        if (!shown)
            continue;
        if (byEscape) {
            // A check given up just as it ended may still have opened the
            // dialog; one given up in time opens none.
            if (!script.seen().isEmpty())
                shown = false;
            continue;
        }
        QCOMPARE(watcher.seen().size(), 1);
        QCOMPARE(script.seen().size(), 1);
        QCOMPARE(script.seen()[0].kind, QStringLiteral("file"));
        QVERIFY2(dialogHadKeyboard, "the file dialog did not take the keyboard");
    }
    QVERIFY2(shown, "no check of up to 2 GiB lasted long enough to show its box");
    sendingList(*window)->replaceAll({});
}

// Keys typed while Save checks the message wait for the dialog that
// follows, in order, as a command waits for its turn: none reaches the
// window meanwhile, none is lost.
void TestMessageFileCommands::keysTypedDuringCheckReachDialog()
{
    auto window = windowWithFileCommands();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QLineEdit *serverIp = edit(*window, "edtIPAddress");
    serverIp->setFocus();
    const QString ipBefore = serverIp->text();
    QString typedInDialog;
    ModalScript script;
    script.then([&](QWidget *box) {
        auto *name = box->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        waitUntil([&] { return name->text().size() >= 5; }, HangMs / 10);
        typedInDialog = name->text();
        static_cast<QDialog *>(box)->reject();
    });
    // The check starts with the click and ends on the worker; the window
    // hears of its end only once the keys below have been typed, to the
    // control that has the keyboard, with no event handled in between.
    click(button(*window, "BitBtn5"));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("typed"));
    settle(*window);
    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(typedInDialog, QStringLiteral("typed"));
    QCOMPARE(serverIp->text(), ipBefore);
}

#include "tst_messagefilecommands.moc"
