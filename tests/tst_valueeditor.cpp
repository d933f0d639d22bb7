// How the long-value editor keeps its value, without a widget: the pieces it
// is held in read exactly like the bytes they stand for, through any run of
// edits, and parts taken out earlier (a selection on the clipboard, what an
// edit removed) keep reading as they did.

#include "piecetext.h"

#include <QRandomGenerator>
#include <QTest>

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

} // namespace

class TestValueEditor : public QObject
{
    Q_OBJECT

private slots:
    void piecesReadLikeBytes_data();
    void piecesReadLikeBytes();
};

void TestValueEditor::piecesReadLikeBytes_data()
{
    QTest::addColumn<int>("initial"); // bytes the text starts with
    QTest::addColumn<quint32>("seed");
    // Short texts are put back into one piece now and then; long ones keep
    // their pieces.
    QTest::newRow("empty") << 0 << 1u;
    QTest::newRow("1 KiB") << 1024 << 2u;
    QTest::newRow("300 KiB") << 300 * 1024 << 3u;
}

void TestValueEditor::piecesReadLikeBytes()
{
    QFETCH(int, initial);
    QFETCH(quint32, seed);

    QRandomGenerator random(seed);
    // Multi-byte characters and blanks, so that character starts and the
    // searches have something to find.
    const QByteArray alphabet = "ab \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    const auto someBytes = [&](qsizetype length) {
        QByteArray bytes;
        while (bytes.size() < length)
            bytes += alphabet.at(random.bounded(int(alphabet.size())));
        return bytes;
    };
    QByteArray reference = someBytes(initial);
    PieceText text(reference);
    struct Kept
    {
        PieceText part;
        QByteArray bytes;
    };
    std::vector<Kept> kept;

    for (int step = 0; step < 3000; ++step) {
        const qsizetype size = reference.size();
        const qsizetype at = random.bounded(size + 1);
        switch (random.bounded(6)) {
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
        }
        const QString where = QStringLiteral("step %1").arg(step);
        QCOMPARE(text.size(), reference.size());
        const qsizetype probe = random.bounded(reference.size() + 1);
        const qsizetype span = random.bounded(reference.size() - probe + 1);
        QVERIFY2(text.mid(probe, span) == reference.mid(probe, span), qPrintable(where));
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

QTEST_MAIN(TestValueEditor)
#include "tst_valueeditor.moc"
