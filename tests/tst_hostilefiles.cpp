// Hostile message files loaded through the real Load command, the open
// dialog answered by the test: huge, deeply nested, full of entities, in
// UTF-16, cut short, binary, not files at all. Each loads exactly or fails
// with one error box and the composed message untouched, and none takes
// more work than its size calls for or hangs.

#include "cputime.h"
#include "entries.h"
#include "guitest.h"
#include "hangdetector.h"

#include "failureof.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "messagefile.h"
#include "messagefilereader.h"
#include "messagefilewriter.h"

#include <QRandomGenerator>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <chrono>

#include <sys/stat.h>

using namespace Tolvane;
using namespace TestSupport;

namespace {

constexpr qint64 MiB = 1024 * 1024;
// Far beyond any load here, the 100 MiB one under sanitizers on a busy
// machine included (a few seconds).
constexpr std::chrono::milliseconds HangTime{2 * TestSupport::HangMs};

// What the operator had composed before loading.
const QList<KeyValue> Composed = {{"MsgID", "42"}, {"Description", "composed"}, {"Color", "red"}};

// A message with "Déjà" in it, so that a wrong decoding shows.
const QString Message = QStringLiteral(
    "<Msg><Head><MsgID>1</MsgID><Description>D\u00e9j\u00e0</Description></Head>"
    "<Body><Item><Key>K</Key><Value>V</Value></Item></Body></Msg>");
const QByteArrayList MessageRows = {"MsgID", "1", "Description", "D\xc3\xa9j\xc3\xa0", "K", "V"};

QByteArray utf16(QStringConverter::Encoding encoding, const QString &text)
{
    QStringEncoder encoder(encoding, QStringConverter::Flag::WriteBom);
    return encoder(text);
}

QByteArray nested(const QByteArray &inner, int levels)
{
    return QByteArray("<a>").repeated(levels) + inner + QByteArray("</a>").repeated(levels);
}

QByteArray withValue(const QByteArray &value)
{
    return "<Msg><Head><MsgID>1</MsgID><Description>d</Description></Head>"
           "<Body><Item><Key>K</Key><Value>" + value + "</Value></Item></Body></Msg>";
}

// The window with Load available and a message composed.
std::unique_ptr<MainWindow> windowWithMessage()
{
    auto window = startWindow();
    action(*window, "actLoad")->setEnabled(true);
    grid(*window, "vleSending")->setEnabled(true);
    sendingList(*window)->replaceAll(Composed);
    return window;
}

struct LoadOutcome
{
    QList<SeenBox> boxes; // after the open dialog
    double cpuMs = 0;     // this thread's, from accepting the dialog to the end of the command
};

// Presses Load and chooses `path`; an error box that follows is recorded
// and closed.
LoadOutcome load(MainWindow &window, const QString &path)
{
    LoadOutcome outcome;
    double start = -1;
    ModalScript script;
    script.then([&](QWidget *dialog) {
        auto *files = qobject_cast<QFileDialog *>(dialog);
        QVERIFY(files);
        files->selectFile(path);
        start = threadCpuMs();
        static_cast<QDialog *>(dialog)->accept();
    });
    script.then(ModalScript::pressOk());
    {
        const HangWatchdog watch("The load", HangTime);
        press(button(window, "BitBtn4"));
    }
    if (start >= 0)
        outcome.cpuMs = threadCpuMs() - start;
    outcome.boxes = script.seen().mid(1);
    return outcome;
}

// A bare stream reader's pass over `bytes`: the least work any load of them
// does.
double parseCpuMs(const QByteArray &bytes)
{
    const double start = threadCpuMs();
    QXmlStreamReader reader(bytes);
    while (!reader.atEnd())
        reader.readNext();
    return threadCpuMs() - start;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

void verifyWithinBound(double cpuMs, double boundMs)
{
    QVERIFY2(cpuMs <= boundMs, qPrintable(QStringLiteral("%1 ms, bound %2 ms").arg(cpuMs).arg(boundMs)));
}

// The load failed with one error box and left the composed message alone.
void verifyRefused(const MainWindow &window, const LoadOutcome &outcome)
{
    QCOMPARE(outcome.boxes.size(), 1);
    QCOMPARE(outcome.boxes[0].kind, QStringLiteral("error"));
    QCOMPARE(sendingList(window)->entries(), Composed);
}

} // namespace

class TestHostileFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loads_data();
    void loads();
    void fails_data();
    void fails();
    void notAFile_data();
    void notAFile();
    void truncatedNeverLoadsPart();
    void longValue_data();
    void longValue();

private:
    // The most CPU time a load of `bytes` may take, measured in this run:
    // ten times what loading the small file `reference` through the same
    // window takes plus a bare parse of `bytes`. A load that does more per
    // byte than a parser does, or grows faster than its file, goes far past
    // it; a busy machine does not, as only this thread's time counts.
    double loadBoundMs(MainWindow &window, const QByteArray &reference, const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("reference.XML"));
        if (!writeFile(path, reference))
            qFatal("cannot write %s", qPrintable(path));
        return 10 * (load(window, path).cpuMs + parseCpuMs(bytes));
    }

    // Loads `content` from a file.
    LoadOutcome loadContent(MainWindow &window, const QByteArray &content)
    {
        const QString path = m_dir.filePath(QStringLiteral("content.XML"));
        if (!writeFile(path, content))
            qFatal("cannot write %s", qPrintable(path));
        return load(window, path);
    }

    QTemporaryDir m_dir;
    const QByteArray m_failing = "<Msg><Head></Msg>";
};

// The first load and the first error box in this program pay for loading
// styles and icons; a reference load in a row must not be the first.
void TestHostileFiles::initTestCase()
{
    auto window = windowWithMessage();
    loadBoundMs(*window, Message.toUtf8(), {});
    loadBoundMs(*window, m_failing, {});
}

void TestHostileFiles::loads_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArrayList>("rows");

    // XML allows UTF-16 when the file starts with a byte order mark; the
    // reader decodes it, so such a file loads like its UTF-8 twin.
    QTest::newRow("UTF-8") << Message.toUtf8() << MessageRows;
    QTest::newRow("UTF-8 with a BOM") << "\xef\xbb\xbf" + Message.toUtf8() << MessageRows;
    QTest::newRow("UTF-16 LE with a BOM") << utf16(QStringConverter::Utf16LE, Message) << MessageRows;
    QTest::newRow("UTF-16 BE with a BOM") << utf16(QStringConverter::Utf16BE, Message) << MessageRows;
    QTest::newRow("UTF-16 with a BOM and its declaration")
        << utf16(QStringConverter::Utf16LE, QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n") + Message)
        << MessageRows;

    QTest::newRow("full of entity references")
        << withValue(QByteArray("&lt;&amp;&gt;&quot;&apos;&#x41;&#66;").repeated(100000))
        << QByteArrayList{"MsgID", "1", "Description", "d", "K", QByteArray("<&>\"'AB").repeated(100000)};

    // Elements nobody reads are skipped however deep they go.
    QTest::newRow("100,000 levels beside Head and Body")
        << "<Msg>" + nested("x", 100000) + Message.toUtf8().mid(5) << MessageRows;
    QTest::newRow("100,000 levels in an item's other child")
        << withValue("V</Value><Extra>" + nested("x", 100000) + "</Extra><Value>ignored")
        << QByteArrayList{"MsgID", "1", "Description", "d", "K", "V"};
}

void TestHostileFiles::loads()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArrayList, rows);

    auto window = windowWithMessage();
    const LoadOutcome outcome = loadContent(*window, content);
    QCOMPARE(outcome.boxes.size(), 0);
    QCOMPARE(flatten(sendingList(*window)->entries()), rows);
    verifyWithinBound(outcome.cpuMs, loadBoundMs(*window, Message.toUtf8(), content));
}

void TestHostileFiles::fails_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error"); // how the error box's text starts

    const QString noEntities = QStringLiteral("The file declares the entity");
    // Not well-formed: expat's reason, the line and its start.
    const QString noElement = QStringLiteral("no element found\r\nLine: ");
    const QString unclosed = QStringLiteral("unclosed token\r\nLine: ");
    const QString badEncoding = QStringLiteral("not well-formed (invalid token)\r\nLine: 1\r\n");

    QByteArray laughs = "<!DOCTYPE Msg [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i)
        laughs += "<!ENTITY l" + QByteArray::number(i) + " \"" + ("&l" + QByteArray::number(i - 1) + ";").repeated(10) + "\">";
    laughs += "]>" + withValue("&l9;");
    // The reader's entity rules (declarations refused, nothing fetched) are
    // tested with the reader; here one such file shows what the command
    // adds: one box, and the composed message left alone.
    QTest::newRow("billion laughs") << laughs << noEntities;

    QTest::newRow("100,000 levels in a value") << withValue(nested("x", 100000)) << QString(NotSingleTextNode);
    QTest::newRow("100,000 levels, never closed")
        << "<Msg><Head>" + QByteArray("<a>").repeated(100000) << noElement + "1\r\n<Msg><Head><a><a>";
    QTest::newRow("100,000 levels as the message") << nested("x", 100000)
                                                    << QStringLiteral("The message file has no Head element");

    const QByteArray whole = Message.toUtf8();
    QTest::newRow("cut in the declaration") << QByteArray("<?xml version=\"1.") << unclosed + "1\r\n<?xml version=\"1.";
    QTest::newRow("cut in a tag") << whole.left(whole.indexOf("Body") + 2) << unclosed + "1\r\n";
    QTest::newRow("cut in a value") << whole.left(whole.indexOf("<Value>") + 8) << noElement + "1\r\n";
    QTest::newRow("cut before the last '>'") << whole.chopped(1) << unclosed + "1\r\n";
    QTest::newRow("UTF-16 with a BOM, cut short, error shows the line")
        << utf16(QStringConverter::Utf16LE, QStringLiteral("<Msg>\n<Head><MsgID>1</MsgID>"))
        << noElement + "2\r\n<Head><MsgID>1</MsgID>";
    QTest::newRow("empty") << QByteArray() << noElement + "1\r\n";

    QByteArray garbage(64 * 1024, Qt::Uninitialized);
    QRandomGenerator random(20240601);
    random.fillRange(reinterpret_cast<quint32 *>(garbage.data()), garbage.size() / 4);
    QTest::newRow("random bytes") << garbage << badEncoding;
    QTest::newRow("'<' then random bytes") << "<" + garbage << badEncoding + "<";
    // The NUL the parser names does not reach the box.
    QTest::newRow("NUL in a value") << withValue(QByteArray("a\0b", 3))
                                    << QStringLiteral("not well-formed (invalid token)\r\nLine: 1\r\n<Msg><Head><MsgID>1</MsgID><Description>");
    // The line is shown as the parser read it: as UTF-16.
    QTest::newRow("a byte order mark that lies")
        << "\xff\xfe" + whole << QStringLiteral("not well-formed (invalid token)\r\nLine: 1\r\n") + QStringDecoder(QStringConverter::Utf16LE)(whole.left(20));
    QTest::newRow("unknown encoding")
        << "<?xml version=\"1.0\" encoding=\"X-NONE\"?>" + whole << QStringLiteral("unknown encoding\r\nLine: 1\r\n<?xml version=\"1.0\" encoding=\"X-NONE\"?>");
}

void TestHostileFiles::fails()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);

    auto window = windowWithMessage();
    const LoadOutcome outcome = loadContent(*window, content);
    verifyRefused(*window, outcome);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(outcome.boxes[0].text.startsWith(error), qPrintable(outcome.boxes[0].text));
    QVERIFY2(!outcome.boxes[0].text.contains(QChar(0)), "the error box shows a NUL character");
    verifyWithinBound(outcome.cpuMs, loadBoundMs(*window, m_failing, content));
}

void TestHostileFiles::notAFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("this test program") << QCoreApplication::applicationFilePath();
    // Reading these would never end: one never gives an end of file, the
    // other blocks in open() until someone writes to it.
    QTest::newRow("an endless device") << QStringLiteral("/dev/zero");
    QTest::newRow("a FIFO nobody writes to") << QStringLiteral("fifo");
}

void TestHostileFiles::notAFile()
{
    QFETCH(QString, path);
    if (path == QStringLiteral("fifo")) {
        path = m_dir.filePath(QStringLiteral("fifo.XML"));
        QFile::remove(path);
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }

    auto window = windowWithMessage();
    const LoadOutcome outcome = load(*window, path);
    verifyRefused(*window, outcome);
    // Refused before a byte is read: no more work than a small bad file.
    verifyWithinBound(outcome.cpuMs, loadBoundMs(*window, m_failing, {}));
}

// A message file cut anywhere before the end of its root never passes for
// a shorter message: every such prefix fails, and the whole file loads.
void TestHostileFiles::truncatedNeverLoadsPart()
{
    const QList<KeyValue> entries{{"MsgID", "7"}, {"Description", "d"}, {"A", "1"}, {"B", "2"}, {"C", "3"}};
    const QByteArray whole = messageDocument(entries);
    const qsizetype rootEnd = whole.indexOf("</Msg>") + 6;
    for (qsizetype size = 0; size < rootEnd; ++size) {
        const bool failed = !failureOf([&] { parseMessageDocument(whole.left(size)); }).isNull();
        QVERIFY2(failed, qPrintable(QStringLiteral("the first %1 bytes loaded").arg(size)));
    }
    QCOMPARE(parseMessageDocument(whole.left(rootEnd)), entries);
}

void TestHostileFiles::longValue_data()
{
    QTest::addColumn<qint64>("size");
    // A line edit holds 32767 characters; the grid's in-place editor is one.
    QTest::newRow("40,000 bytes") << qint64(40000);
    QTest::newRow("100 MiB") << 100 * MiB;
}

namespace {

// Shows the sending list, the operator clicking into row 3 and away again.
void clickThroughRow3(MainWindow &window)
{
    grid(window, "vleSending")->setCurrentRow(0);
    QVERIFY(!window.grab().isNull());
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    grid(window, "vleSending")->setFocus();
    grid(window, "vleSending")->setCurrentRow(2);
    QCoreApplication::processEvents();
    edit(window, "edtIPAddress")->setFocus();
    QCoreApplication::processEvents();
    QVERIFY(!window.grab().isNull());
}

} // namespace

// A long value loads whole, shows without freezing the window, and survives
// the operator clicking into it and away again.
void TestHostileFiles::longValue()
{
    QFETCH(qint64, size);

    const QString path = m_dir.filePath(QStringLiteral("long.XML"));
    const QByteArray pattern = "0123456789abcdef";
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray around = withValue("@");
        const qsizetype at = around.indexOf('@');
        file.write(around.left(at));
        const QByteArray chunk = pattern.repeated(qMin(size, MiB) / pattern.size());
        for (qint64 written = 0; written < size; written += chunk.size())
            QCOMPARE(file.write(chunk.left(size - written)), qMin(chunk.size(), size - written));
        file.write(around.mid(at + 1));
    }

    const QByteArray value = pattern.repeated(size / pattern.size() + 1).left(size);
    auto window = windowWithMessage();
    // The same steps first with the value's first 4 KiB in row 3: as much of
    // it as a cell shows.
    sendingList(*window)->setValue(2, value.left(4096));
    const double baselineShowMs = leastCpuMs([&] { clickThroughRow3(*window); }, 2);

    const LoadOutcome outcome = load(*window, path);
    QCOMPARE(outcome.boxes.size(), 0);
    QCOMPARE(sendingList(*window)->count(), 3);
    QCOMPARE(sendingList(*window)->key(2), QByteArray("K"));
    QVERIFY(sendingList(*window)->value(2) == value);

    const double showStart = threadCpuMs();
    clickThroughRow3(*window);
    const double showMs = threadCpuMs() - showStart;
    QCOMPARE(sendingList(*window)->value(2).size(), size);
    QVERIFY(sendingList(*window)->value(2) == value);

    // Whatever looks at the value as a whole may take time in proportion to
    // its size (a parse of the file is the yardstick); laying out megabytes
    // of text would take far longer than ten times that.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const double parseMs = parseCpuMs(file.readAll());
    QVERIFY2(showMs <= 10 * (baselineShowMs + parseMs),
             qPrintable(QStringLiteral("%1 ms against %2 ms, parse %3 ms").arg(showMs).arg(baselineShowMs).arg(parseMs)));
    verifyWithinBound(outcome.cpuMs, loadBoundMs(*window, Message.toUtf8(), {}) + 10 * parseMs);
}

QTEST_MAIN(TestHostileFiles)
#include "tst_hostilefiles.moc"
