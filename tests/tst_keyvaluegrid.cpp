// The grid's own rules over a data-only list: the placeholder row of an
// empty list, the current row, and the empty entry dropped on leave.

#include "entries.h"
#include "failureof.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"

#include <QAbstractItemModelTester>
#include <QtTest>

using namespace Tolvane;
using namespace TestSupport;

namespace {

// "k=v" texts (split at the first "=") -> entries in order.
QList<KeyValue> entriesOf(const QStringList &texts)
{
    QList<KeyValue> entries;
    for (const QString &text : texts) {
        const qsizetype eq = text.indexOf(u'=');
        entries.append({text.left(eq).toUtf8(), text.mid(eq + 1).toUtf8()});
    }
    return entries;
}

// A list and a grid over it, as the window builds them.
struct Grid
{
    explicit Grid(const QStringList &entries = {}, bool sending = false)
    {
        list.replaceAll(entriesOf(entries));
        grid.setValuesEditable(sending);
        grid.setRemovesEmptyEntryOnLeave(sending);
    }
    QString cell(int row, int column) const { return grid.model()->index(row, column).data().toString(); }

    KeyValueList list;
    KeyValueGrid grid{&list, 81, KeyValueGrid::Selection::Cell};
};

} // namespace

class TestKeyValueGrid : public QObject
{
    Q_OBJECT

private slots:
    void placeholderRow();
    void onlyValueCellsAreCurrent();
    void appendFillsEmptyCurrentEntry();
    void removingTheCurrentRow_data();
    void removingTheCurrentRow();
    void emptyEntryDroppedOnLeave();
    void rowsStayConsistent();
};

// An empty list shows one row whose key and value read as empty; it is the
// current row, cannot be edited, and is what Send and Save see.
void TestKeyValueGrid::placeholderRow()
{
    Grid g({}, true);
    const QAbstractItemModel *rows = g.grid.model();
    QCOMPARE(rows->rowCount(), 1);
    QCOMPARE(g.cell(0, 0), QString());
    QCOMPARE(g.cell(0, 1), QString());
    QVERIFY(!(rows->flags(rows->index(0, 1)) & Qt::ItemIsEditable));
    QCOMPARE(g.grid.currentRow(), 0);
    QCOMPARE(g.grid.currentKey(), QByteArray());
    QCOMPARE(g.list.rows(), (QList<KeyValue>{KeyValue{}}));
    QCOMPARE(failureOf([&] { g.list.removeAt(g.grid.currentRow()); }), QStringLiteral("List index out of bounds (0)"));

    g.list.append("a", "1");
    QCOMPARE(rows->rowCount(), 1);
    QCOMPARE(g.cell(0, 0), QStringLiteral("a"));
    QVERIFY(rows->flags(rows->index(0, 1)) & Qt::ItemIsEditable);
    g.list.append("b", "2");
    QCOMPARE(rows->rowCount(), 2);
    QCOMPARE(g.list.rows(), entriesOf({"a=1", "b=2"}));
    g.grid.setCurrentRow(5); // clamped
    QCOMPARE(g.grid.currentRow(), 1);
    g.list.clear();
    QCOMPARE(rows->rowCount(), 1);
    QCOMPARE(g.grid.currentRow(), 0);
}

// A key cell made current gives way to the value cell of its row; a grid
// that does not edit in place offers no cell for editing.
void TestKeyValueGrid::onlyValueCellsAreCurrent()
{
    Grid g({"a=1", "b=2"});
    g.grid.setCurrentIndex(g.grid.model()->index(1, 0));
    QCOMPARE(g.grid.currentIndex(), g.grid.model()->index(1, 1));
    QVERIFY(!(g.grid.model()->flags(g.grid.model()->index(1, 1)) & Qt::ItemIsEditable));
}

void TestKeyValueGrid::appendFillsEmptyCurrentEntry()
{
    Grid g({"="});
    // The current row holds an entry with empty key and value: it is reused.
    g.grid.appendEntry("a", "1");
    QCOMPARE(shown(g.list), QStringList{"a=1"});
    g.grid.appendEntry("b", "2");
    QCOMPARE(shown(g.list), (QStringList{"a=1", "b=2"}));
    QCOMPARE(g.grid.currentRow(), 0);

    // Only the current row is looked at.
    g.grid.appendEntry({}, {});
    g.grid.appendEntry("c", "3");
    QCOMPARE(shown(g.list), (QStringList{"a=1", "b=2", "=", "c=3"}));

    // Into an empty list: the placeholder row becomes the entry.
    Grid empty;
    empty.grid.appendEntry("k=v", {});
    QCOMPARE(empty.list.entries(), (QList<KeyValue>{{"k=v", ""}}));
    QCOMPARE(empty.grid.currentRow(), 0);
}

void TestKeyValueGrid::removingTheCurrentRow_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("current");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<int>("currentAfter");
    QTest::addColumn<QString>("currentKey");

    const QStringList abc{"a=1", "b=2", "c=3"};
    QTest::newRow("first: the next entry takes its number") << abc << 0 << QStringList{"b=2", "c=3"} << 0 << "b";
    QTest::newRow("middle: the next entry takes its number") << abc << 1 << QStringList{"a=1", "c=3"} << 1 << "c";
    QTest::newRow("last: moves up") << abc << 2 << QStringList{"a=1", "b=2"} << 1 << "b";
    QTest::newRow("only entry: the placeholder") << QStringList{"a=1"} << 0 << QStringList{} << 0 << "";
}

// DeleteKey and Remove Server remove the current row: the current row keeps
// its number, or moves up by one from the last row, and no empty entry it
// passes is dropped by the move.
void TestKeyValueGrid::removingTheCurrentRow()
{
    QFETCH(QStringList, entries);
    QFETCH(int, current);
    QFETCH(QStringList, remaining);
    QFETCH(int, currentAfter);
    QFETCH(QString, currentKey);

    Grid g(entries, true);
    g.grid.setCurrentRow(current);
    g.list.removeAt(g.grid.currentRow());
    QCOMPARE(shown(g.list), remaining);
    QCOMPARE(g.grid.currentRow(), currentAfter);
    QCOMPARE(g.grid.currentKey(), currentKey.toUtf8());
    QCOMPARE(g.grid.currentIndex().column(), 1);
}

void TestKeyValueGrid::emptyEntryDroppedOnLeave()
{
    Grid sending({"a=1", "=", "c=3"}, true);
    sending.grid.setCurrentRow(1);
    sending.grid.setCurrentRow(2);
    // Row 1 was empty and is gone; the current row is still the entry c.
    QCOMPARE(shown(sending.list), (QStringList{"a=1", "c=3"}));
    QCOMPARE(sending.grid.currentRow(), 1);
    QCOMPARE(sending.grid.currentKey(), QByteArray("c"));

    // Leaving upwards, and an entry with only a key or only a value stays.
    Grid upwards({"a=1", "=x", "k=", "="}, true);
    upwards.grid.setCurrentRow(3);
    upwards.grid.setCurrentRow(0);
    upwards.grid.setCurrentRow(1);
    upwards.grid.setCurrentRow(2);
    upwards.grid.setCurrentRow(0);
    QCOMPARE(shown(upwards.list), (QStringList{"a=1", "=x", "k="}));
    QCOMPARE(upwards.grid.currentKey(), QByteArray("a"));

    Grid keeping({"a=1", "="});
    keeping.grid.setCurrentRow(1);
    keeping.grid.setCurrentRow(0);
    QCOMPARE(shown(keeping.list), (QStringList{"a=1", "="}));
}

// The grid's rows stay a consistent Qt model through every change of the
// list, the empty list's placeholder row coming and going included, and a
// value written through them arrives as bytes.
void TestKeyValueGrid::rowsStayConsistent()
{
    Grid g({}, true);
    QAbstractItemModel *rows = g.grid.model();
    QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::QtTest);

    g.list.append("a", "1");
    g.list.append("b", "2");
    g.list.removeAt(0);
    g.list.removeAt(0);
    g.list.replaceAll(entriesOf({"x=1", "y=2", "=", "z=3"}));
    g.grid.setCurrentRow(2);
    g.grid.setCurrentRow(0);
    QCOMPARE(rows->rowCount(), 3);
    const QByteArray raw("\xff=\x01", 3);
    QVERIFY(rows->setData(rows->index(0, 1), QVariant(raw), Qt::EditRole));
    QCOMPARE(g.list.value(0), raw);
    QCOMPARE(rows->index(0, 1).data(KeyValueList::NarrowTextRole).toByteArray(), raw);
    QVERIFY(!rows->setData(rows->index(0, 0), QVariant(QByteArray("key")), Qt::EditRole));
    g.list.clear();
    QVERIFY(!rows->setData(rows->index(0, 1), QVariant(QByteArray("placeholder")), Qt::EditRole));
    QVERIFY(g.list.isEmpty());
    g.list.replaceAll(entriesOf({"p=1", "q=2"}));
    g.list.removeAt(1);
    g.list.removeAt(0);
    QCOMPARE(rows->rowCount(), 1);
}

QTEST_MAIN(TestKeyValueGrid)
#include "tst_keyvaluegrid.moc"
