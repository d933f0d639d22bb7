/*
 * Runs table-driven Qt Test cases over the "$$$"-separated key/value line format: finding
 * separators, decoding, encoding, and deciding whether a composed message may go out. Expected
 * results come either from hand-written rows or from plain reference routines that the production
 * code must agree with. Nearly all cases end in one shared helper, which shows the line in a
 * received message and compares all its readings with the plain decoder. A line alternates key and
 * value, and an empty key ends the message, while an empty value does not.
 */
#include "entries.h"
#include "linecodec.h"
#include "plainencoder.h"
#include "linereference.h"
#include "receivedmessage.h"
#include "separatorreference.h"

#include <QtTest>

using namespace Tolvane;
using namespace TestSupport;

// Qt Test calls the private slots as test functions. A slot whose name ends in _data runs before
// its namesake and fills the table, and the namesake then runs once per row. The two are paired by
// name alone, so renaming one without the other breaks the pair.
class TestLineCodec : public QObject
{
    Q_OBJECT
private slots:
    void separators_data();
    void separators();
    void scanEndsWithTheView();
    void decode_data();
    void decode();
    void encode_data();
    void encode();
    void roundTrip_data();
    void roundTrip();
    void lineToSend_data();
    void lineToSend();
    void longLine();
    void denseLine_data();
    void denseLine();
};

namespace {

// The received message shows `line` exactly as the plain decoder reads it,
// through the view's rows, key() and value(), and Save's rows alike, after
// having shown another line first.
void verifyShownAsDecoded(const QByteArray &line)
{
    // The plain decoder supplies the expectation here, so a line needs no hand-written entries to
    // be checked. The result is a flat list: key, value, key, value.
    const QByteArrayList decoded = flatten(decodeLinePlainly(line));
    ReceivedMessage message;
    // The first line leaves one entry behind. If show() failed to reset, a following line that
    // decodes to nothing would still count 1 instead of 0.
    message.show(ReceivedLine::of("stale$$$entry"));
    message.show(ReceivedLine::of(line));
    const MessageReadings readings = readingsOf(message);
    // When no entry is decoded, the view and Save still show one row with an empty key and an
    // empty value, while count() is 0 and the entries list stays empty. "$$$A$$$1" is such a line.
    const QByteArrayList placeholder{"", ""};
    // flatten() yields two items per entry, hence the halving: "A$$$1$$$B" flattens to A, 1, B and
    // an empty value, which is 2 entries.
    QCOMPARE(message.count(), decoded.size() / 2);
    QCOMPARE(readings.entries, decoded);
    QCOMPARE(readings.view, decoded.isEmpty() ? placeholder : decoded);
    QCOMPARE(readings.saved, decoded.isEmpty() ? placeholder : decoded);
}

} // namespace

// Offsets are byte positions where a separator starts. Matching goes left to right without
// overlap, and the scan stops after the separator that follows an empty key.
void TestLineCodec::separators_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QList<qsizetype>>("separators");

    using Offsets = QList<qsizetype>;
    // A is byte 0, the first separator takes bytes 1 to 3, 1 is byte 4, and the second separator
    // starts at 5.
    QTest::newRow("two fields and a key") << QByteArray("A$$$1$$$B") << Offsets{1, 5};
    QTest::newRow("no separator") << QByteArray("Hello") << Offsets{};
    QTest::newRow("empty line") << QByteArray() << Offsets{};
    QTest::newRow("leading separator ends the message") << QByteArray("$$$A$$$B") << Offsets{0};
    QTest::newRow("trailing separator") << QByteArray("A$$$") << Offsets{1};
    QTest::newRow("four dollars split leftmost") << QByteArray("A$$$$B") << Offsets{1};
    // The field between offsets 1 and 4 is empty, but it is a value, so the scan goes on.
    QTest::newRow("six dollars are two separators") << QByteArray("A$$$$$$B") << Offsets{1, 4};
    // The separator at 5 ends the value v. The next field is a key and is empty, so the separator
    // at 8 closes it and ends the scan; the one at 12 is not reported.
    QTest::newRow("empty key keeps no later separator") << QByteArray("k$$$v$$$$$$x$$$y") << Offsets{1, 5, 8};
    QTest::newRow("two dollars are no separator") << QByteArray("A$$B") << Offsets{};
    QTest::newRow("partial separator at the end") << QByteArray("A$$") << Offsets{};
    QTest::newRow("near misses before the match") << QByteArray("$a$$b$$$c") << Offsets{5};
    QTest::newRow("other punctuation") << QByteArray("a, b; c$$$d") << Offsets{7};
    QTest::newRow("candidate overlapping the match") << QByteArray("A$x$$$z") << Offsets{3};
    QTest::newRow("LF is a byte like any other") << QByteArray("a\n$$$b") << Offsets{2};
    // Three U+FF04 FULLWIDTH DOLLAR SIGN in UTF-8: only the byte "$" counts.
    QTest::newRow("fullwidth dollars") << QByteArray("a\xef\xbc\x84\xef\xbc\x84\xef\xbc\x84"
                                                     "b")
                                       << Offsets{};
    // Past the first block of bytes looked at together.
    QTest::newRow("separators far in") << QByteArray(100, 'a') + "$$$" + QByteArray(17, 'b') + "$$" + QByteArray(64, 'c')
            + "$$$d"
                                       << Offsets{100, 186};
}

void TestLineCodec::separators()
{
    QFETCH(QByteArray, line);
    QFETCH(QList<qsizetype>, separators);

    QCOMPARE(TestSupport::offsetsOf(LineScan::separatorsOf(line)), separators);
    verifyShownAsDecoded(line);
}

// A view may end inside a separator that continues in the bytes after it;
// those bytes are not part of the line.
void TestLineCodec::scanEndsWithTheView()
{
    // The bytes are held in a named array because the views taken below do not own them. first(3)
    // covers "A$$" and leaves the third dollar just outside, so the two dollars stay part of the
    // key.
    const QByteArray bytes("A$$$B");
    QCOMPARE(TestSupport::offsetsOf(LineScan::separatorsOf(QByteArrayView(bytes).first(3))), QList<qsizetype>());
    QCOMPARE(flatten(decodeLine(QByteArrayView(bytes).first(3))), (QByteArrayList{"A$$", ""}));
}

// Expected entries are flat, key then value. Fields come back byte for byte: nothing is trimmed,
// unescaped or converted.
void TestLineCodec::decode_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArrayList>("entries");

    QTest::newRow("key at the end gets an empty value") << QByteArray("A$$$1$$$B") << QByteArrayList{"A", "1", "B", ""};
    QTest::newRow("trailing separator adds nothing") << QByteArray("A$$$1$$$") << QByteArrayList{"A", "1"};
    QTest::newRow("empty first field ends at once") << QByteArray("$$$A$$$1") << QByteArrayList{};
    // The fields are A, 1 and then an empty key, which ends decoding, so B and 2 are not returned.
    // The next row has its empty field in value position and continues.
    QTest::newRow("empty key drops the rest") << QByteArray("A$$$1$$$$$$B$$$2") << QByteArrayList{"A", "1"};
    QTest::newRow("empty value goes on") << QByteArray("A$$$$$$B$$$2") << QByteArrayList{"A", "", "B", "2"};
    QTest::newRow("dollar run splits leftmost") << QByteArray("A$$$$B") << QByteArrayList{"A", "$B"};
    QTest::newRow("single field is a key") << QByteArray("Hello") << QByteArrayList{"Hello", ""};
    QTest::newRow("equals sign stays in the key") << QByteArray("a=b$$$c") << QByteArrayList{"a=b", "c"};
    QTest::newRow("blanks are kept") << QByteArray(" A $$$ 1 ") << QByteArrayList{" A ", " 1 "};
    QTest::newRow("8-bit bytes unchanged") << QByteArray("K\xe9$$$\xff\x80\r") << QByteArrayList{"K\xe9", "\xff\x80\r"};
    QTest::newRow("default message") << QByteArray("MsgID$$$1000$$$Description$$$Test Msg")
                                     << QByteArrayList{"MsgID", "1000", "Description", "Test Msg"};
}

void TestLineCodec::decode()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArrayList, entries);

    QCOMPARE(flatten(decodeLine(line)), entries);

    verifyShownAsDecoded(line);
}

void TestLineCodec::encode_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("default message") << QByteArrayList{"MsgID", "1000", "Description", "Test Msg"}
                                     << QByteArray("MsgID$$$1000$$$Description$$$Test Msg");
    QTest::newRow("one pair") << QByteArrayList{"A", "1"} << QByteArray("A$$$1");
    QTest::newRow("no pairs") << QByteArrayList{} << QByteArray();
    // A, two empty fields and 2 are joined by three separators, giving nine dollars in a row. The
    // encoder does not refuse this, though decoding the line gives back just A with an empty
    // value, since the next key is empty.
    QTest::newRow("empty fields stand as they are") << QByteArrayList{"A", "", "", "2"} << QByteArray("A$$$$$$$$$2");
}

void TestLineCodec::encode()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, line);

    // The production encoder and the plain one must both produce the hand-written line, so the
    // plain encoder is itself held to the table.
    QCOMPARE(joined(encodeLine(pairsOf(pairs))), line);
    QCOMPARE(plainLine(pairsOf(pairs)), line);
    verifyShownAsDecoded(line);
}

// Encoded and decoded again. Most messages come back as they were sent;
// where `decoded` differs, nothing guards against the change.
void TestLineCodec::roundTrip_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArrayList>("decoded");

    // For messages that survive the trip, the same list serves as both input and expected output.
    const auto same = [](const char *name, const QByteArrayList &pairs) { QTest::newRow(name) << pairs << pairs; };
    same("default message", {"MsgID", "1000", "Description", "Test Msg"});
    same("repeated key", {"Color", "red", "Color", "red"});
    same("blanks", {" k ", "  ", "\t", "v w"});
    same("high bytes", {"\xe9t\xe9", "\x80\xff", "K", "\xa4"});
    // The explicit lengths are needed: built from a bare literal, a QByteArray would stop at the
    // first NUL.
    same("NUL bytes", {QByteArray("a\0b", 3), QByteArray("\0", 1), "K", QByteArray("\0\0", 2)});
    // A dollar in front of a field is harmless because the leftmost three dollars of a run form
    // the separator. "a$$b" followed by "$$" encodes as "a$$b$$$$$", which splits back into the
    // same two fields.
    same("dollars inside and in front", {"$k", "US$5", "a$$b", "$$"});
    same("CR LF inside", {"k", "line1\r\nline2"});

    QTest::newRow("separator in a value adds entries")
        << QByteArrayList{"A", "1$$$B", "C", "3"} << QByteArrayList{"A", "1", "B", "C", "3", ""};
    // Key "A$" and value "1" encode as "A$$$$1". The leftmost three dollars are taken as the
    // separator, leaving key "A" and value "$1".
    QTest::newRow("dollar at the end of a key moves to the value")
        << QByteArrayList{"A$", "1"} << QByteArrayList{"A", "$1"};
    QTest::newRow("empty first key loses everything") << QByteArrayList{"", "1", "B", "2"} << QByteArrayList{};
}

void TestLineCodec::roundTrip()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArrayList, decoded);

    QCOMPARE(flatten(decodeLine(joined(encodeLine(pairsOf(pairs))))), decoded);
    verifyShownAsDecoded(joined(encodeLine(pairsOf(pairs))));
}

// Each row gives the composed entries and either the line that goes out or the entry that blocks
// it, with its index and key.
void TestLineCodec::lineToSend_data()
{
    QTest::addColumn<QByteArrayList>("entries"); // key, value, key, value... of the composed message
    QTest::addColumn<QString>("blocker");        // "", "empty value" or "line break"
    QTest::addColumn<int>("index");              // the entry named
    QTest::addColumn<QByteArray>("key");         // and its key
    QTest::addColumn<QByteArray>("line");        // what goes out

    // A message that may go out has no blocker, index -1 and an empty key.
    const auto sent = [](const char *name, const QByteArrayList &entries, const QByteArray &line) {
        QTest::newRow(name) << entries << QString() << -1 << QByteArray() << line;
    };
    // A blocked message yields an empty line, so no partial text is expected.
    const auto blocked = [](const char *name, const QByteArrayList &entries, const char *blocker, int index,
                            const QByteArray &key) {
        QTest::newRow(name) << entries << QString::fromLatin1(blocker) << index << key << QByteArray();
    };
    // These two entries take indexes 0 and 1, so the first entry appended to them is index 2.
    const QByteArrayList head{"MsgID", "1000", "Description", "Test Msg"};
    const QByteArray headLine = "MsgID$$$1000$$$Description$$$Test Msg";

    sent("default message", head, headLine);
    // What the grid hands over for an empty list: its placeholder row.
    blocked("placeholder row", {"", ""}, "empty value", 0, "");
    blocked("empty value", head + QByteArrayList{"Color", ""}, "empty value", 2, "Color");
    // Every entry goes out with its own value, whatever the keys before it.
    sent("duplicate keys", head + QByteArrayList{"Color", "red", "Color", "blue"},
         headLine + "$$$Color$$$red$$$Color$$$blue");
    sent("a key repeating MsgID", head + QByteArrayList{"msgid", "X"}, headLine + "$$$msgid$$$X");
    blocked("duplicate, first empty", head + QByteArrayList{"Color", "", "Color", "blue"}, "empty value", 2,
            "Color");
    blocked("duplicate, second empty", head + QByteArrayList{"Color", "red", "Color", ""}, "empty value", 3,
            "Color");
    // The index, not the key, identifies the blocking entry: "color" at 2 has a value, "COLOR" at
    // 3 has none, and 3 is reported with its key in its own spelling.
    blocked("duplicate in another case, empty", head + QByteArrayList{"color", "x", "COLOR", ""}, "empty value",
            3, "COLOR");
    sent("= in a key goes out whole", {"a=b", "c", "k=", "v"}, "a=b$$$c$$$k=$$$v");

    blocked("LF in a value", {"MsgID", "1000", "Note", "two\nlines", "Last", "x"}, "line break", 1, "Note");
    blocked("LF at the end of a value", {"MsgID", "1000", "Note", "x\n"}, "line break", 1, "Note");
    blocked("LF in a key", {"MsgID", "1000", "No\nte", "x"}, "line break", 1, "No\nte");
    blocked("first such entry named", {"MsgID", "1000", "A", "a\n", "B\n", "b"}, "line break", 1, "A");
    // This row and the next fix the order: entries are checked from the front and the first one at
    // fault wins, whichever reason applies. Checking all values for emptiness first would give
    // index 2 instead of 1 in the second row.
    blocked("empty value before a line break", {"MsgID", "", "Note", "two\nlines"}, "empty value", 0, "MsgID");
    blocked("empty value after a line break", {"MsgID", "1000", "Note", "two\nlines", "Last", ""}, "line break",
            1, "Note");
    blocked("LF in a duplicate's value", {"MsgID", "1000", "Color", "red", "Color", "a\nb"}, "line break", 2,
            "Color");
    // CR is let through in keys and values alike; LF is what blocks a message.
    sent("CR alone goes out", {"MsgID", "1000", "Note", "a\rb", "C\rR", "x\r"},
         "MsgID$$$1000$$$Note$$$a\rb$$$C\rR$$$x\r");
    // A separator inside a value is neither escaped nor blocked. Reading this line back gives
    // three entries: MsgID with 1000, Note with a, and b with an empty value.
    sent("$$$ in a value goes out", {"MsgID", "1000", "Note", "a$$$b"}, "MsgID$$$1000$$$Note$$$a$$$b");
}

// Send's rule: each entry with its own value, and the first entry that
// blocks the message named with the reason the window gives.
void TestLineCodec::lineToSend()
{
    QFETCH(QByteArrayList, entries);
    QFETCH(QString, blocker);
    QFETCH(int, index);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, line);

    // The namespace must be spelled out, since inside this member function the plain name finds
    // the test slot itself.
    const LineToSend outgoing = Tolvane::lineToSend(pairsOf(entries));
    const QHash<LineToSend::Blocker, QString> names{{LineToSend::Blocker::None, QString()},
                                                    {LineToSend::Blocker::EmptyValue, QStringLiteral("empty value")},
                                                    {LineToSend::Blocker::LineBreak, QStringLiteral("line break")}};
    QCOMPARE(names.value(outgoing.blocker), blocker);
    QCOMPARE(outgoing.index, index);
    QCOMPARE(outgoing.key, key);
    QCOMPARE(joined(outgoing.line), line);
    // For blocked rows the line is empty, so this checks the placeholder reading.
    verifyShownAsDecoded(line);
}

// A million fields: a decoder that copies the rest of the line per field, or
// searches from the start each time, would not finish within the time-out.
void TestLineCodec::longLine()
{
    constexpr int pairCount = 500'000;
    QList<KeyValue> pairs;
    pairs.reserve(pairCount);
    // Keys are unique, and values carry a lone dollar that the scan must pass over: entry 36 is
    // "k36" with value "v$10".
    for (int i = 0; i < pairCount; ++i)
        pairs.append(KeyValue{"k" + QByteArray::number(i), "v$" + QByteArray::number(i, 36)});

    const QByteArray line = joined(encodeLine(pairs));
    const QList<KeyValue> decoded = decodeLine(line);
    QCOMPARE(decoded.size(), pairs.size());
    QVERIFY(decoded == pairs);
}

// Lines of the densest fields, and of fields of every length around where
// the record keeps a field's length in a byte and where it starts a new
// group: the view reads every row as the plain decoder does.
void TestLineCodec::denseLine_data()
{
    QTest::addColumn<QByteArray>("line");

    // Eight bytes repeated give 200,000 separators and 100,000 entries; the trailing separator
    // adds no entry.
    QTest::newRow("one-byte fields") << QByteArray("k$$$v$$$").repeated(100'000);
    QTest::newRow("empty values") << QByteArray("a$$$$$$").repeated(100'000);
    QTest::newRow("one-byte fields, then a key") << QByteArray("k$$$v$$$").repeated(1000) + "end";
    // Keys run from 1 to 600 bytes and values from 0 to 599. The key is one byte longer because an
    // empty one would end the message at the first pair.
    QByteArray lengths;
    for (int length = 0; length < 600; ++length)
        lengths += QByteArray(length + 1, char('a' + length % 26)) + "$$$" + QByteArray(length, 'v') + "$$$";
    QTest::newRow("fields of every length to 600") << lengths;
    // The pairs before the long value end in a separator and those after it begin with one, so no
    // empty key arises at either join. The line holds 141 entries.
    QTest::newRow("a long value among short ones")
        << QByteArray("k$$$v$$$").repeated(70) + "Long$$$" + QByteArray(300'000, 'x') + QByteArray("$$$k$$$v").repeated(70);
    // Each unit reads as key "$k" and value "$v". The runs of four dollars, within a unit and
    // where units meet, must split after their third dollar.
    QTest::newRow("dollars before separators") << QByteArray("$k$$$$v$$$").repeated(10'000);
    // The 64 pairs fill 512 bytes and end in a separator, so the one at 512 closes an empty key.
    // It is the last offset reported, and "rest" and "more" are not decoded.
    QTest::newRow("ends in an empty key") << QByteArray("k$$$v$$$").repeated(64) + "$$$rest$$$more";
}

void TestLineCodec::denseLine()
{
    QFETCH(QByteArray, line);

    // These lines are too long for offsets written by hand, so a plain search provides them. It
    // has to stop at an empty key too, or the last row would differ.
    QCOMPARE(TestSupport::offsetsOf(LineScan::separatorsOf(line)), separatorsByFind(line));
    verifyShownAsDecoded(line);
}

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc include
// after it is needed because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestLineCodec)
#include "tst_linecodec.moc"
