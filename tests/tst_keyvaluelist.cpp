// The key/value list the three grids and every command rely on.

#include "entries.h"
#include "failureof.h"
#include "keyvaluelist.h"

#include <QAbstractItemModelTester>
#include <QtTest>

using namespace Tolvane;
using namespace TestSupport;

namespace {

// "k=v" texts -> a list built by appending them in order.
void fill(KeyValueList &list, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const qsizetype eq = entry.indexOf(u'=');
        list.append(entry.left(eq).toUtf8(), entry.mid(eq + 1).toUtf8());
    }
}

} // namespace

class TestKeyValueList : public QObject
{
    Q_OBJECT

private slots:
    void storedAsOneLine_data();
    void storedAsOneLine();
    void placeholderRow();
    void readingPastTheEnd();
    void viewsIntoOneLine();
    void failedReplaceLeavesList();
    void valueFor_data();
    void valueFor();
    void setValueKeepsKey();
    void longFieldShownCutAtCharacter_data();
    void longFieldShownCutAtCharacter();
    void appendFillsEmptyCurrentEntry();
    void deleteRow_data();
    void deleteRow();
    void deleteOnEmptyListFails();
    void emptyEntryDroppedOnLeave();
    void modelSignalsStayConsistent();
};

void TestKeyValueList::storedAsOneLine_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("readKey");
    QTest::addColumn<QByteArray>("readValue");

    QTest::newRow("plain") << QByteArray("MsgID") << QByteArray("1000") << QByteArray("MsgID") << QByteArray("1000");
    QTest::newRow("= in key") << QByteArray("a=b") << QByteArray("c") << QByteArray("a") << QByteArray("b=c");
    QTest::newRow("= in value") << QByteArray("a") << QByteArray("=x=") << QByteArray("a") << QByteArray("=x=");
    QTest::newRow("blanks kept") << QByteArray(" k ") << QByteArray(" v ") << QByteArray(" k ") << QByteArray(" v ");
    QTest::newRow("raw bytes") << QByteArray("\xff\x01", 2) << QByteArray("\0\x80", 2)
                               << QByteArray("\xff\x01", 2) << QByteArray("\0\x80", 2);
}

void TestKeyValueList::storedAsOneLine()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, readKey);
    QFETCH(QByteArray, readValue);

    KeyValueList list;
    list.append("first", "1");
    list.append(key, value);
    QCOMPARE(list.key(2), readKey);
    QCOMPARE(list.value(2), readValue);
}

void TestKeyValueList::placeholderRow()
{
    KeyValueList list;
    QCOMPARE(list.entryCount(), 0);
    QCOMPARE(list.lastRow(), 1);
    QCOMPARE(list.rowCount(), 1);
    QCOMPARE(list.currentRow(), 1);
    QCOMPARE(list.key(1), QByteArray());
    QCOMPARE(list.value(1), QByteArray());

    list.append("a", "1");
    QCOMPARE(list.lastRow(), 1);
    list.append("b", "2");
    QCOMPARE(list.lastRow(), 2);
    list.clear();
    QCOMPARE(list.lastRow(), 1);
    QCOMPARE(list.currentRow(), 1);
}

void TestKeyValueList::readingPastTheEnd()
{
    KeyValueList list;
    fill(list, {"a=1", "b=2"});
    QCOMPARE(failureOf([&] { list.key(3); }), QStringLiteral("List index out of bounds (2)"));
    QCOMPARE(failureOf([&] { list.value(5); }), QStringLiteral("List index out of bounds (4)"));
}

// Entries filled as parts of one line read like appended ones, and stay
// readable after the caller lets go of the line.
void TestKeyValueList::viewsIntoOneLine()
{
    KeyValueList list;
    fill(list, {"stale=entry"});
    {
        QByteArray line("a=b|c|K|");
        const QByteArrayView bytes(line);
        list.replaceAllWithViews(line, [&](auto add) {
            add(bytes.sliced(0, 3), bytes.sliced(4, 1));
            // A value that is no part of the line at all, as a key at the
            // end of a received line has.
            add(bytes.sliced(6, 1), QByteArrayView());
        });
        line.fill('#');
    }
    QCOMPARE(flatten(list.entries()), (QByteArrayList{"a", "b=c", "K", ""}));
    QCOMPARE(list.valueFor("k"), QByteArray());
    QCOMPARE(list.valueFor("A"), QByteArray("b=c"));
    QCOMPARE(list.currentRow(), 1);
}

// Both ways of replacing the entries are all or nothing: a fill that fails
// halfway leaves the old entries, and the model never starts a reset it
// does not finish.
void TestKeyValueList::failedReplaceLeavesList()
{
    KeyValueList list;
    fill(list, {"a=1", "b=2"});
    QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy resets(&list, &QAbstractItemModel::modelAboutToBeReset);

    const QByteArray line("x$y");
    const QByteArrayView bytes(line);
    QCOMPARE(failureOf([&] {
                 list.replaceAllWithViews(line, [&](auto add) {
                     add(bytes.first(1), bytes.last(1));
                     throw Failure(QStringLiteral("cut short"));
                 });
             }),
             QStringLiteral("cut short"));
    QCOMPARE(resets.size(), 0);
    QCOMPARE(shown(list), (QStringList{"a=1", "b=2"}));

    list.replaceAllWithViews(line, [&](auto add) { add(bytes.first(1), bytes.last(1)); });
    QCOMPARE(resets.size(), 1);
    QCOMPARE(shown(list), QStringList{"x=y"});
}

void TestKeyValueList::valueFor_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("exact") << QStringList{"MsgID=1000", "Description=Test Msg"} << QByteArray("Description") << QByteArray("Test Msg");
    QTest::newRow("case") << QStringList{"MsgID=1000"} << QByteArray("msgid") << QByteArray("1000");
    QTest::newRow("first wins") << QStringList{"Color=red", "color=blue"} << QByteArray("COLOR") << QByteArray("red");
    QTest::newRow("missing") << QStringList{"a=1"} << QByteArray("b") << QByteArray();
    QTest::newRow("empty key") << QStringList{"a=1", "=x"} << QByteArray() << QByteArray("x");

    // Long lists take the indexed path; the answers must not change.
    QStringList many;
    for (int i = 0; i < 100; ++i)
        many << QStringLiteral("key%1=%1").arg(i);
    many << QStringLiteral("KEY7=late");
    QTest::newRow("long list") << many << QByteArray("Key7") << QByteArray("7");
    QTest::newRow("long list missing") << many << QByteArray("key100") << QByteArray();
}

void TestKeyValueList::valueFor()
{
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);

    KeyValueList list;
    fill(list, entries);
    QCOMPARE(list.valueFor(key), value);
}

// A new value leaves the key, an "=" split off it included, and the lookup
// by key (the indexed one of a long list too) reads the new value.
void TestKeyValueList::setValueKeepsKey()
{
    KeyValueList list;
    list.append("a=b", "c");
    for (int i = 0; i < 100; ++i)
        list.append("key" + QByteArray::number(i), QByteArray::number(i));
    QCOMPARE(list.valueFor("key50"), QByteArray("50"));
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);

    list.setValue(1, "new=value");
    list.setValue(52, "fifty");
    QCOMPARE(changed.size(), 2);
    QCOMPARE(list.key(1), QByteArray("a"));
    QCOMPARE(list.value(1), QByteArray("new=value"));
    QCOMPARE(list.valueFor("A"), QByteArray("new=value"));
    QCOMPARE(list.valueFor("KEY50"), QByteArray("fifty"));

    list.setValue(52, "fifty");
    QCOMPARE(changed.size(), 2);
}

void TestKeyValueList::longFieldShownCutAtCharacter_data()
{
    QTest::addColumn<QByteArray>("character");
    QTest::addColumn<int>("offset");

    // The cell shows 4096 bytes; `character` is placed to start `offset`
    // bytes before that cut, so the cut falls on or inside it.
    QTest::newRow("ASCII at the cut") << QByteArray("x") << 0;
    QTest::newRow("2 bytes, cut inside") << QByteArray("\xc3\xa9") << 1;
    QTest::newRow("3 bytes, cut after 1") << QByteArray("\xe2\x82\xac") << 1;
    QTest::newRow("3 bytes, cut after 2") << QByteArray("\xe2\x82\xac") << 2;
    QTest::newRow("4 bytes, cut after 3") << QByteArray("\xf0\x9f\x98\x80") << 3;
    QTest::newRow("4 bytes, ends at the cut") << QByteArray("\xf0\x9f\x98\x80") << 4;
}

// A field longer than a cell can show is shown cut before the character
// that would cross the cut, never halfway into it, and ends in an ellipsis;
// the edit text stays whole.
void TestKeyValueList::longFieldShownCutAtCharacter()
{
    QFETCH(QByteArray, character);
    QFETCH(int, offset);

    const qsizetype cut = 4096;
    const QByteArray value = QByteArray(cut - offset, 'a') + character + QByteArray(100, 'z');
    KeyValueList list;
    list.append("k", value);

    const QString shownValue = list.data(list.index(0, 1)).toString();
    const QString whole = QString::fromUtf8(value);
    const qsizetype keptBytes = offset == 0 || offset == character.size() ? cut : cut - offset;
    QCOMPARE(shownValue, QString::fromUtf8(value.first(keptBytes)) + QChar(0x2026));
    QVERIFY(!shownValue.contains(QChar::ReplacementCharacter));
    QCOMPARE(list.data(list.index(0, 1), Qt::EditRole).toString(), whole);
}

void TestKeyValueList::appendFillsEmptyCurrentEntry()
{
    KeyValueList list;
    list.append({}, {});
    QCOMPARE(list.entryCount(), 1);
    // The current row holds an entry with empty key and value: it is reused.
    list.append("a", "1");
    QCOMPARE(shown(list), QStringList{"a=1"});
    list.append("b", "2");
    QCOMPARE(shown(list), (QStringList{"a=1", "b=2"}));
    QCOMPARE(list.currentRow(), 1);

    // Only the current row is looked at.
    list.append({}, {});
    list.append("c", "3");
    QCOMPARE(shown(list), (QStringList{"a=1", "b=2", "=", "c=3"}));
}

void TestKeyValueList::deleteRow_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("row");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<int>("currentAfter");

    const QStringList abc{"a=1", "b=2", "c=3"};
    QTest::newRow("middle") << abc << 2 << 2 << QStringList{"a=1", "c=3"} << 2;
    QTest::newRow("last current moves up") << abc << 3 << 3 << QStringList{"a=1", "b=2"} << 2;
    QTest::newRow("first while last current") << abc << 3 << 1 << QStringList{"b=2", "c=3"} << 2;
    QTest::newRow("only entry") << QStringList{"a=1"} << 1 << 1 << QStringList{} << 1;
}

void TestKeyValueList::deleteRow()
{
    QFETCH(QStringList, entries);
    QFETCH(int, current);
    QFETCH(int, row);
    QFETCH(QStringList, remaining);
    QFETCH(int, currentAfter);

    KeyValueList list;
    fill(list, entries);
    list.setCurrentRow(current);
    list.deleteRow(row);
    QCOMPARE(shown(list), remaining);
    QCOMPARE(list.currentRow(), currentAfter);
}

void TestKeyValueList::deleteOnEmptyListFails()
{
    KeyValueList list;
    QCOMPARE(failureOf([&] { list.deleteRow(1); }), QStringLiteral("List index out of bounds (0)"));
    fill(list, {"a=1"});
    QCOMPARE(failureOf([&] { list.deleteRow(2); }), QStringLiteral("List index out of bounds (1)"));
    QCOMPARE(shown(list), QStringList{"a=1"});
}

void TestKeyValueList::emptyEntryDroppedOnLeave()
{
    KeyValueList list;
    list.setRemovesEmptyEntryOnLeave(true);
    fill(list, {"a=1", "=", "c=3"});
    list.setCurrentRow(2);
    list.setCurrentRow(3);
    // Row 2 was empty and is gone; the current row is still the entry c.
    QCOMPARE(shown(list), (QStringList{"a=1", "c=3"}));
    QCOMPARE(list.currentRow(), 2);
    QCOMPARE(list.key(list.currentRow()), QByteArray("c"));

    KeyValueList keeping;
    fill(keeping, {"a=1", "="});
    keeping.setCurrentRow(2);
    keeping.setCurrentRow(1);
    QCOMPARE(shown(keeping), (QStringList{"a=1", "="}));
}

void TestKeyValueList::modelSignalsStayConsistent()
{
    KeyValueList list;
    list.setValuesEditable(true);
    list.setRemovesEmptyEntryOnLeave(true);
    QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::QtTest);

    fill(list, {"a=1", "b=2", "=", "d=4"});
    list.setCurrentRow(3);
    list.setCurrentRow(1);
    QVERIFY(list.setData(list.index(0, 1), QStringLiteral("changed")));
    QCOMPARE(list.value(1), QByteArray("changed"));
    QVERIFY(!list.setData(list.index(0, 0), QStringLiteral("keys stay")));
    list.deleteRow(1);
    list.append("x", "1");
    list.append("y", "2");
    list.replaceAll({{"MsgID", "7"}});
    list.deleteRow(1);
    QCOMPARE(list.rowCount(), 1);
    QVERIFY(!(list.flags(list.index(0, 1)) & Qt::ItemIsEditable));
}

QTEST_GUILESS_MAIN(TestKeyValueList)
#include "tst_keyvaluelist.moc"
