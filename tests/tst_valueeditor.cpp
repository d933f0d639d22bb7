// How the long-value editor keeps its value, without a widget: the pieces it
// is held in read exactly like the bytes they stand for, through any run of
// edits, and parts taken out earlier (a selection on the clipboard, what an
// edit removed) keep reading as they did. Its undo history, through long
// runs of edits, undo and redo, walks back and forth through exactly the
// values the edits made, as far back as its limits keep.

#include "cputime.h"
#include "editedvalue.h"
#include "piecetext.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <deque>
#include <limits>
#include <vector>

using namespace Tolvane;

namespace {

// The first position from `from` on (or last one before `before`) whose byte
// is a blank, as the reference reads it.
qsizetype blankAfter(const QByteArray &bytes, qsizetype from)
{
    const qsizetype at = bytes.indexOf(' ', from);
    return at < 0 ? bytes.size() : at;
}

qsizetype blankBefore(const QByteArray &bytes, qsizetype before)
{
    return before <= 0 ? -1 : bytes.lastIndexOf(' ', before - 1);
}

// Random bytes of multi-byte characters and blanks, so that character
// starts and the searches have something to find.
QByteArray randomBytes(QRandomGenerator &random, qsizetype length)
{
    static const QByteArray alphabet = "ab \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    QByteArray bytes;
    while (bytes.size() < length)
        bytes += alphabet.at(random.bounded(int(alphabet.size())));
    return bytes;
}

} // namespace

class TestValueEditor : public QObject
{
    Q_OBJECT

private slots:
    void piecesReadLikeBytes_data();
    void piecesReadLikeBytes();
    void editCostDoesNotGrowWithPieces();
    void wholeArrayIsTheArrayGiven();
    void historyWalksThroughEveryEdit_data();
    void historyWalksThroughEveryEdit();
    void newestEditStaysUndoable();
};

void TestValueEditor::piecesReadLikeBytes_data()
{
    QTest::addColumn<int>("initial"); // bytes the text starts with
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("steps");
    QTest::newRow("empty") << 0 << 1u << 3000;
    QTest::newRow("1 KiB") << 1024 << 2u << 3000;
    QTest::newRow("300 KiB") << 300 * 1024 << 3u << 3000;
    // Long enough for the tree of pieces to be rebuilt in every shape many
    // times over.
    QTest::newRow("long history") << 64 * 1024 << 4u << 20000;
}

void TestValueEditor::piecesReadLikeBytes()
{
    QFETCH(int, initial);
    QFETCH(quint32, seed);
    QFETCH(int, steps);

    QRandomGenerator random(seed);
    const auto someBytes = [&random](qsizetype length) { return randomBytes(random, length); };
    QByteArray reference = someBytes(initial);
    PieceText text(reference);
    struct Kept
    {
        PieceText part;
        QByteArray bytes;
    };
    // The parts taken out, each checked once a few hundred edits have been
    // made after it (and the rest at the end), so that a long run does not
    // keep them all.
    std::deque<Kept> kept;

    for (int step = 0; step < steps; ++step) {
        const qsizetype size = reference.size();
        const qsizetype at = random.bounded(size + 1);
        switch (random.bounded(7)) {
        case 0:
        case 1: { // typing
            const QByteArray typed = someBytes(1 + random.bounded(4));
            text.insert(at, typed);
            reference.insert(at, typed);
            break;
        }
        case 2: { // a paste, long enough to keep its own buffer
            const QByteArray pasted = someBytes(1 + random.bounded(3000));
            text.insert(at, pasted);
            reference.insert(at, pasted);
            break;
        }
        case 3: { // a part of the text put back elsewhere, as undo does
            const qsizetype start = random.bounded(size + 1);
            // Bounded, so that the text does not double again and again.
            const qsizetype length = random.bounded(std::min<qsizetype>(size - start, 5000) + 1);
            text.insert(at, text.slice(start, length));
            reference.insert(at, reference.mid(start, length));
            break;
        }
        case 4: { // Backspace, Delete or a selection removed
            const qsizetype length = random.bounded(2) ? random.bounded(std::min<qsizetype>(4, size - at) + 1)
                                                       : random.bounded(size - at + 1);
            kept.push_back({text.slice(at, length), reference.mid(at, length)});
            text.remove(at, length);
            reference.remove(at, length);
            break;
        }
        case 5: { // a selection taken for the clipboard
            const qsizetype length = random.bounded(size - at + 1);
            kept.push_back({text.slice(at, length), reference.mid(at, length)});
            break;
        }
        case 6: { // a copy, edited apart from the text it was made from
            PieceText copy(text);
            copy.insert(at, QByteArray("copy"));
            QByteArray copied = reference;
            copied.insert(at, "copy");
            QVERIFY(copy.toByteArray() == copied);
            QVERIFY(copy.equals(copied));
            // And the text itself assigned back and forth.
            PieceText assigned(QByteArray("x"));
            assigned = text;
            text = std::move(assigned);
            break;
        }
        }
        const QString where = QStringLiteral("step %1").arg(step);
        if (kept.size() > 200) {
            QVERIFY2(kept.front().part.toByteArray() == kept.front().bytes, qPrintable(where));
            kept.pop_front();
        }
        QCOMPARE(text.size(), reference.size());
        const qsizetype probe = random.bounded(reference.size() + 1);
        const qsizetype span = random.bounded(reference.size() - probe + 1);
        QVERIFY2(text.mid(probe, span) == reference.mid(probe, span), qPrintable(where));
        QByteArray copied(span, '\0');
        text.copyTo(copied.data(), probe, span);
        QVERIFY2(copied == reference.mid(probe, span), qPrintable(where));
        if (probe < reference.size())
            QVERIFY2(text.at(probe) == reference.at(probe), qPrintable(where));
        QVERIFY2(text.findForward(probe, [](char c) { return c == ' '; }) == blankAfter(reference, probe),
                 qPrintable(where));
        QVERIFY2(text.findBackward(probe, [](char c) { return c == ' '; }) == blankBefore(reference, probe),
                 qPrintable(where));
        qsizetype start = probe;
        for (int i = 0; i < 3 && start > 0 && start < reference.size() && (uchar(reference[start]) & 0xC0) == 0x80; ++i)
            --start;
        QVERIFY2(text.characterStart(probe) == start, qPrintable(where));
        if (step % 100 == 0) {
            QVERIFY2(text.toByteArray() == reference, qPrintable(where));
            QVERIFY(text.equals(reference));
            if (!reference.isEmpty())
                QVERIFY(!text.equals(reference.chopped(1) + char(reference.back() ^ 1)));
        }
    }
    for (const Kept &part : kept)
        QVERIFY(part.part.toByteArray() == part.bytes);
}

// A text is handed out as one array without a copy only while it is all of
// an array it was given: never a part of one, and never the chunk typing
// goes into, which the next keystroke appends to.
void TestValueEditor::wholeArrayIsTheArrayGiven()
{
    const QByteArray given(300 * 1024, 'v');
    PieceText text(given);
    QCOMPARE(text.wholeArray().constData(), given.constData());
    text.insert(text.size(), QByteArray("x"));
    QVERIFY(text.wholeArray().isNull());
    text.remove(text.size() - 1, 1);
    QCOMPARE(text.wholeArray().constData(), given.constData());
    QVERIFY(text.slice(1, given.size() - 1).wholeArray().isNull());
    QVERIFY(text.slice(0, given.size()).wholeArray() == given);

    PieceText typed;
    for (int i = 0; i < 200 * 1024; ++i)
        typed.insert(typed.size(), QByteArray("t"));
    QVERIFY(typed.wholeArray().isNull());
    PieceText chunk;
    for (int i = 0; i < 1000; ++i)
        chunk.insert(chunk.size(), QByteArray("t"));
    QCOMPARE(chunk.pieceCount(), 1);
    QVERIFY(chunk.wholeArray().isNull());
}

namespace {

// A text of about `pieces` pieces: a value with single bytes typed at
// scattered places, as the editor's keystrokes leave it.
PieceText scatteredText(qsizetype pieces, QRandomGenerator &random)
{
    PieceText text(QByteArray(1 << 20, 'v'));
    for (qsizetype i = 0; i < pieces / 2; ++i)
        text.insert(random.bounded(text.size() + 1), QByteArray("t"));
    return text;
}

} // namespace

// An edit finds its place through the tree of pieces, so one costs about the
// same in a text of a few hundred pieces as in one of a few hundred thousand;
// shifting every piece after it would cost hundreds of times as much.
void TestValueEditor::editCostDoesNotGrowWithPieces()
{
    QRandomGenerator random(28);
    PieceText few = scatteredText(200, random);
    PieceText many = scatteredText(200'000, random);
    const qsizetype fewPieces = few.pieceCount();
    const qsizetype manyPieces = many.pieceCount();
    QVERIFY(fewPieces < 300);
    QVERIFY(manyPieces > 150'000);
    // A byte typed and taken out again: the piece it split becomes one
    // again, so every run finds as many pieces as the first.
    const auto edits = [&random](PieceText &text) {
        return [&random, &text] {
            for (int i = 0; i < 10'000; ++i) {
                const qsizetype at = random.bounded(text.size());
                text.insert(at, QByteArray("e"));
                text.remove(at, 1);
            }
        };
    };
    const double fewCpuMs = TestSupport::leastCpuMs(edits(few));
    const double manyCpuMs = TestSupport::leastCpuMs(edits(many));
    QCOMPARE(few.pieceCount(), fewPieces);
    QCOMPARE(many.pieceCount(), manyPieces);
    qInfo("20,000 edits: %.1f ms of CPU among %lld pieces, %.1f ms among %lld", fewCpuMs, qlonglong(fewPieces), manyCpuMs,
          qlonglong(manyPieces));
    // A ratio of CPU times from this run, never a time: logarithmic means
    // log(200,000) / log(200), 2.3, and the larger tree is out of the caches,
    // which makes it about 7 on the development machine; shifting every piece
    // after the place made it about 700.
    const double ratio = manyCpuMs / fewCpuMs;
    QVERIFY2(ratio < 100, qPrintable(QStringLiteral("%1 times the CPU time of the small tree").arg(ratio)));
}

void TestValueEditor::historyWalksThroughEveryEdit_data()
{
    QTest::addColumn<qsizetype>("entryLimit");
    QTest::addColumn<qsizetype>("byteLimit");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("steps");
    constexpr qsizetype unbounded = std::numeric_limits<qsizetype>::max();
    // Whether the history comes to its limits: then to the entry limit if it
    // has one, else to the byte limit.
    QTest::addColumn<bool>("reached");
    QTest::newRow("within the limits") << unbounded << unbounded << 11u << 6000 << false;
    QTest::newRow("default limits") << EditHistoryLimits().entries << EditHistoryLimits().bytes << 12u << 6000 << true;
    QTest::newRow("entry limit") << qsizetype(400) << unbounded << 13u << 12000 << true;
    QTest::newRow("byte limit") << unbounded << qsizetype(256 * 1024) << 14u << 12000 << true;
}

// Each edit here starts somewhere the cursor was not, so it is an undo step
// of its own; a reference keeps the value after each one. Undo must
// walk back through the same values, step by step, as far as the history
// keeps, and redo forward through them again.
// After a run of edits with no undo in it, that is under an entry limit of L
// no more than L / 2 steps (each is at least a separator and an edit) and no
// fewer than (L - 3) / 4 (at most a separator, a selection, what it removed
// and what replaced it); under a byte limit, what the history holds is close
// to the limit and over it by no more than one edit.
void TestValueEditor::historyWalksThroughEveryEdit()
{
    QFETCH(qsizetype, entryLimit);
    QFETCH(qsizetype, byteLimit);
    QFETCH(quint32, seed);
    QFETCH(int, steps);
    QFETCH(bool, reached);
    constexpr qsizetype unbounded = std::numeric_limits<qsizetype>::max();
    constexpr qsizetype longestEdit = 4000; // bytes one edit inserts or removes at most
    // What one edit holds at most: its text, its pieces and its entries.
    constexpr qsizetype oneEdit = 2 * longestEdit + 64 * 1024;

    QRandomGenerator random(seed);
    const auto someBytes = [&random](qsizetype length) { return randomBytes(random, length); };

    EditedValue edited(16, {entryLimit, byteLimit});
    edited.reset(someBytes(2048));
    std::vector<QByteArray> values{edited.value()}; // after each step
    std::size_t current = 0;

    // A place between two characters, other than the cursor's.
    const auto somewhereElse = [&](qsizetype from, qsizetype to) {
        for (;;) {
            const qsizetype at = edited.characterStart(from + random.bounded(to - from + 1));
            if (at != edited.cursor() && at >= from)
                return at;
        }
    };
    // One edit of the operator's at a random place, made on both; false if
    // none was made.
    const auto edit = [&]() -> bool {
        QByteArray expected = values[current];
        const qsizetype size = expected.size();
        const int choice = random.bounded(8);
        if (choice <= 2) { // typing
            const qsizetype at = somewhereElse(0, size);
            const QByteArray typed = someBytes(1 + random.bounded(4));
            edited.moveCursor(at, false);
            edited.insert(typed);
            expected.insert(at, typed);
        } else if (choice == 3) { // a paste, long enough to keep its own buffer now and then
            const qsizetype at = somewhereElse(0, size);
            const QByteArray pasted = someBytes(1 + random.bounded(longestEdit - 4));
            edited.moveCursor(at, false);
            edited.paste(pasted);
            expected.insert(at, pasted);
        } else if (choice <= 5 && size > 64) { // Backspace
            const qsizetype at = somewhereElse(1, size);
            const qsizetype start = edited.characterStart(at - 1);
            edited.moveCursor(at, false);
            edited.backspace();
            expected.remove(start, at - start);
        } else if (size > 64) { // a selection removed or typed over
            const qsizetype start = somewhereElse(0, size - 1);
            // A quarter of the value at most, so that it never runs out.
            const qsizetype longest = std::min(longestEdit, size / 4);
            const qsizetype end = edited.characterStart(std::min(size, start + 1 + random.bounded(longest)));
            if (end <= start)
                return false;
            edited.moveCursor(start, false);
            edited.moveCursor(end, true);
            expected.remove(start, end - start);
            if (random.bounded(2)) {
                edited.del();
            } else {
                edited.insert("over");
                expected.insert(start, "over");
            }
        } else {
            return false;
        }
        values.resize(current + 1);
        values.push_back(expected);
        ++current;
        return true;
    };
    // Redo, as QLineEdit's, does not stop where undo does: after a step it
    // may also redo the cursor placed for the next, or stop at that
    // placement. What it comes to is a value of a later step, or the same.
    const auto redoneTo = [&](std::size_t from) {
        for (std::size_t to = from; to < values.size(); ++to) {
            if (values[to] == edited.value())
                return to;
        }
        return values.size(); // none: fails below
    };
    // Undo all the way back and redo all the way again, checking each step;
    // how many steps back it went.
    const auto walkWholeHistory = [&](const QString &where) -> std::size_t {
        std::size_t undone = 0;
        while (edited.canUndo() && undone < current) {
            edited.undo();
            ++undone;
            if (edited.value() != values[current - undone]) {
                QTest::qFail(qPrintable(where + QStringLiteral(": undo %1").arg(undone)), __FILE__, __LINE__);
                return undone;
            }
        }
        if (edited.canUndo())
            QTest::qFail(qPrintable(where + QStringLiteral(": undo before the start")), __FILE__, __LINE__);
        for (std::size_t at = current - undone; at < current;) {
            if (!edited.canRedo()) {
                QTest::qFail(qPrintable(where + QStringLiteral(": no redo at %1").arg(at)), __FILE__, __LINE__);
                return undone;
            }
            edited.redo();
            at = redoneTo(at);
            if (at > current) {
                QTest::qFail(qPrintable(where + QStringLiteral(": redo to no value undone")), __FILE__, __LINE__);
                return undone;
            }
        }
        if (edited.value() != values[current])
            QTest::qFail(qPrintable(where + QStringLiteral(": redo short of the end")), __FILE__, __LINE__);
        return undone;
    };

    for (int step = 0; step < steps; ++step) {
        const QString where = QStringLiteral("step %1").arg(step);
        const int choice = random.bounded(10);
        if (choice == 0 && edited.canUndo()) {
            edited.undo();
            QVERIFY2(current > 0, qPrintable(where));
            --current;
        } else if (choice == 1 && edited.canRedo()) {
            edited.redo();
            current = redoneTo(current);
        } else if (edit()) {
            QVERIFY2(edited.canUndo() && !edited.canRedo(), qPrintable(where));
        }
        QVERIFY2(current < values.size() && edited.value() == values[current], qPrintable(where));
        QVERIFY2(edited.historyEntries() <= std::max<qsizetype>(entryLimit, 4), qPrintable(where));
        if (byteLimit < unbounded)
            QVERIFY2(edited.historyBytes() < byteLimit + oneEdit, qPrintable(where));
        if (step % 1000 == 999) {
            walkWholeHistory(where);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // Then a run of edits with no undo, long enough for either limit.
    for (int i = 0; i < 2000; ++i)
        edit();
    QCOMPARE(edited.value(), values[current]);
    const std::size_t undone = walkWholeHistory(QStringLiteral("at the end"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(undone <= std::size_t(entryLimit / 2));
    if (byteLimit < unbounded)
        QVERIFY(edited.historyBytes() < byteLimit + oneEdit);
    if (reached && entryLimit < unbounded)
        QVERIFY(undone >= std::size_t((entryLimit - 3) / 4));
    else if (reached)
        QVERIFY(edited.historyBytes() > byteLimit - oneEdit);
    if (!reached)
        QCOMPARE(undone, current);
}

// However much the newest edit removed, it can be undone, even past the
// history's byte limit, and stays so while the edits after it hold little.
void TestValueEditor::newestEditStaysUndoable()
{
    const QByteArray value = QByteArray(100 * 1024, 'v') + "end";
    EditedValue edited(16, {1000, 4096});
    edited.reset(value);
    edited.moveCursor(0, false);
    edited.moveCursor(100 * 1024, true);
    edited.del();
    QCOMPARE(edited.value(), QByteArray("end"));
    edited.moveCursor(3, false);
    edited.insert("!");
    edited.moveCursor(0, false);
    edited.insert("<");
    QCOMPARE(edited.value(), QByteArray("<end!"));
    edited.undo();
    edited.undo();
    QCOMPARE(edited.value(), QByteArray("end"));
    edited.undo();
    QCOMPARE(edited.value(), value);
    QVERIFY(!edited.canUndo());

    // Once the edits after it come to the limit on their own, it goes.
    edited.redo();
    for (int i = 0; i < 100; ++i) {
        edited.moveCursor(i % 2 ? 0 : edited.size(), false);
        edited.insert(QByteArray(100, 'n'));
    }
    while (edited.canUndo())
        edited.undo();
    QVERIFY(edited.value().contains("end"));
    QVERIFY(!edited.value().contains('v'));
    QVERIFY(edited.historyBytes() < 4096 + 4096);
}

QTEST_MAIN(TestValueEditor)
#include "tst_valueeditor.moc"
