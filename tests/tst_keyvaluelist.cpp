// The key/value list the three grids and every command rely on: data only,
// one row per entry, numbered from 0.

#include "entries.h"
#include "failureof.h"
#include "keyvaluelist.h"
#include "keyvaluerows.h"

#include <QAbstractItemModelTester>
#include <QtTest>

using namespace Tolvane;
using namespace TestSupport;

namespace {

// "k=v" texts (split at the first "=") -> a list built by appending them in
// order.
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
    void keyAndValueKeptApart_data();
    void keyAndValueKeptApart();
    void readingPastTheEnd();
    void valueFor_data();
    void valueFor();
    void setValueKeepsKey();
    void narrowTextInAndOut();
    void longFieldShownCutAtCharacter_data();
    void longFieldShownCutAtCharacter();
    void removeAt();
    void modelSignalsStayConsistent();
    void valuesShared();
    void rawDataCopied();
    void rowsWithPlaceholder();
};

void TestKeyValueList::keyAndValueKeptApart_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("plain") << QByteArray("MsgID") << QByteArray("1000");
    QTest::newRow("= in key") << QByteArray("a=b") << QByteArray("c");
    QTest::newRow("= ending the key") << QByteArray("k=") << QByteArray();
    QTest::newRow("= in value") << QByteArray("a") << QByteArray("=x=");
    QTest::newRow("empty key") << QByteArray() << QByteArray("=v");
    QTest::newRow("blanks kept") << QByteArray(" k ") << QByteArray(" v ");
    QTest::newRow("raw bytes") << QByteArray("\xff\x01", 2) << QByteArray("\0\x80", 2);
}

// Whatever a key holds, it reads back whole and its value stays its own,
// through every way an entry is made.
void TestKeyValueList::keyAndValueKeptApart()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);

    KeyValueList list;
    list.append("first", "1");
    list.append(key, value);
    QCOMPARE(list.key(1), key);
    QCOMPARE(list.value(1), value);
    QCOMPARE(list.at(1), (KeyValue{key, value}));

    list.replace(0, key, value);
    QCOMPARE(list.at(0), (KeyValue{key, value}));

    list.replaceAll({{key, value}, {"z", "26"}});
    QCOMPARE(list.entries(), (QList<KeyValue>{{key, value}, {"z", "26"}}));
}

void TestKeyValueList::readingPastTheEnd()
{
    KeyValueList list;
    fill(list, {"a=1", "b=2"});
    QCOMPARE(failureOf([&] { list.key(2); }), QStringLiteral("List index out of bounds (2)"));
    QCOMPARE(failureOf([&] { list.value(4); }), QStringLiteral("List index out of bounds (4)"));
    QCOMPARE(failureOf([&] { list.removeAt(-1); }), QStringLiteral("List index out of bounds (-1)"));
    QCOMPARE(failureOf([&] { list.setValue(2, "x"); }), QStringLiteral("List index out of bounds (2)"));
    QCOMPARE(shown(list), (QStringList{"a=1", "b=2"}));

    KeyValueList empty;
    QCOMPARE(failureOf([&] { empty.removeAt(0); }), QStringLiteral("List index out of bounds (0)"));
    QCOMPARE(failureOf([&] { empty.key(0); }), QStringLiteral("List index out of bounds (0)"));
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
    QTest::newRow("= in key") << QStringList{"a=1"} << QByteArray("a=1") << QByteArray();
    QTest::newRow("non-ASCII case") << QStringList{"\u00c4rger=1"} << QByteArray("\xc3\xa4RGER") << QByteArray("1");
    QTest::newRow("ASCII, other length") << QStringList{"ab=1"} << QByteArray("abc") << QByteArray();
    QTest::newRow("ASCII against non-ASCII") << QStringList{"K=1"} << QByteArray("\xe2\x84\xaa") << QByteArray("1");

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
    QCOMPARE(Tolvane::valueFor(list.entries(), key), value);
}

// A new value leaves the key, and the lookup by key reads the new value.
void TestKeyValueList::setValueKeepsKey()
{
    KeyValueList list;
    list.append("a=b", "c");
    for (int i = 0; i < 100; ++i)
        list.append("key" + QByteArray::number(i), QByteArray::number(i));
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);

    list.setValue(0, "new=value");
    list.setValue(51, "fifty");
    QCOMPARE(changed.size(), 2);
    QCOMPARE(list.key(0), QByteArray("a=b"));
    QCOMPARE(list.value(0), QByteArray("new=value"));
    QCOMPARE(list.valueFor("A=b"), QByteArray("new=value"));
    QCOMPARE(list.valueFor("KEY50"), QByteArray("fifty"));

    list.setValue(51, "fifty");
    QCOMPARE(changed.size(), 2);
}

// The grid's editor hands values over as narrow bytes: they go in and come
// out unchanged, even where they are not valid UTF-8; a string is narrowed.
void TestKeyValueList::narrowTextInAndOut()
{
    KeyValueList list;
    list.append("k", "v");
    const QByteArray raw("\xff\xfe=\x80", 4);
    QVERIFY(list.setData(list.index(0, 1), QVariant(raw), Qt::EditRole));
    QCOMPARE(list.value(0), raw);
    QCOMPARE(list.data(list.index(0, 1), KeyValueList::NarrowTextRole).toByteArray(), raw);
    QVERIFY(list.setData(list.index(0, 1), QStringLiteral("\u00e9"), Qt::EditRole));
    QCOMPARE(list.value(0), QByteArray("\xc3\xa9"));
    QVERIFY(!list.setData(list.index(0, 0), QVariant(QByteArray("keys stay")), Qt::EditRole));
    QCOMPARE(list.key(0), QByteArray("k"));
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

// Removing an entry moves the ones after it up; the list has no other
// rule about what follows (the grid keeps its current row).
void TestKeyValueList::removeAt()
{
    KeyValueList list;
    fill(list, {"a=1", "b=2", "c=3"});
    QSignalSpy removed(&list, &QAbstractItemModel::rowsRemoved);
    list.removeAt(1);
    QCOMPARE(shown(list), (QStringList{"a=1", "c=3"}));
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.at(0).at(1).toInt(), 1);
    list.removeAt(1);
    list.removeAt(0);
    QVERIFY(list.isEmpty());
    QCOMPARE(list.rowCount(), 0);
}

void TestKeyValueList::modelSignalsStayConsistent()
{
    KeyValueList list;
    QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::QtTest);

    fill(list, {"a=1", "b=2", "=", "d=4"});
    QCOMPARE(list.rowCount(), 4);
    QVERIFY(list.setData(list.index(0, 1), QStringLiteral("changed")));
    QCOMPARE(list.value(0), QByteArray("changed"));
    QVERIFY(!list.setData(list.index(0, 0), QStringLiteral("keys stay")));
    list.removeAt(0);
    list.replace(1, "c", "3");
    list.append("x", "1");
    list.replaceAll({{"MsgID", "7"}});
    list.removeAt(0);
    list.append("y", "2");
    list.clear();
    QCOMPARE(list.rowCount(), 0);
}

// A value is held once: the array given is the array kept, and every way
// of reading it hands out that same array, never a copy of its bytes.
void TestKeyValueList::valuesShared()
{
    const QByteArray value(1 << 20, 'v');
    KeyValueList list;
    list.append("MsgID", "1");
    list.append("Long", QByteArray("old"));
    list.setValue(1, value);
    QCOMPARE(list.value(1).constData(), value.constData());
    QCOMPARE(list.data(list.index(1, 1), KeyValueList::NarrowTextRole).toByteArray().constData(), value.constData());
    QCOMPARE(list.entries().at(1).value.constData(), value.constData());
    QCOMPARE(list.rows().at(1).value.constData(), value.constData());
    QCOMPARE(list.valueFor("long").constData(), value.constData());
    QVERIFY(list.setData(list.index(1, 1), QVariant(value)));
    list.replaceAll({{"Long", value}});
    QCOMPARE(list.value(0).constData(), value.constData());
    list.append("Other", value);
    QCOMPARE(list.value(1).constData(), value.constData());
}

// An array that only points at someone else's bytes is copied: they may be
// gone by the time the list is read.
void TestKeyValueList::rawDataCopied()
{
    KeyValueList list;
    QByteArray bytes("raw value");
    list.append(QByteArray::fromRawData(bytes.constData(), 3), QByteArray::fromRawData(bytes.constData(), bytes.size()));
    list.setValue(0, QByteArray::fromRawData(bytes.constData() + 4, 5));
    bytes.fill('#');
    QCOMPARE(list.at(0), (KeyValue{"raw", "value"}));
}

// The rows a view shows: the entries, or one placeholder row of empty texts
// that cannot be edited; the model's signals stay consistent as the list
// gains its first entry and loses its last.
void TestKeyValueList::rowsWithPlaceholder()
{
    KeyValueList list;
    KeyValueRows rows(&list);
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
    rows.setValuesEditable(true);
    QCOMPARE(list.rows(), (QList<KeyValue>{KeyValue{}}));
    QCOMPARE(rows.rowCount(), 1);
    QCOMPARE(rows.data(rows.index(0, 0)), QVariant(QString()));
    QCOMPARE(rows.data(rows.index(0, 1), KeyValueList::NarrowTextRole), QVariant(QByteArray()));
    QVERIFY(!(rows.flags(rows.index(0, 1)) & Qt::ItemIsEditable));
    QVERIFY(!rows.setData(rows.index(0, 1), QByteArray("x")));
    QCOMPARE(rows.headerData(1, Qt::Horizontal), QVariant(QStringLiteral("Value")));

    QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
    list.append("a", "1");
    QCOMPARE(rows.rowCount(), 1);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(rows.data(rows.index(0, 0)), QVariant(QStringLiteral("a")));
    QVERIFY(rows.flags(rows.index(0, 1)) & Qt::ItemIsEditable);
    QVERIFY(!(rows.flags(rows.index(0, 0)) & Qt::ItemIsEditable));
    QVERIFY(rows.setData(rows.index(0, 1), QByteArray("2")));
    QCOMPARE(list.value(0), QByteArray("2"));
    list.append("b", "3");
    QCOMPARE(rows.rowCount(), 2);
    QCOMPARE(list.rows(), (QList<KeyValue>{{"a", "2"}, {"b", "3"}}));
    list.removeAt(0);
    list.removeAt(0);
    QCOMPARE(rows.rowCount(), 1);
    QCOMPARE(rows.data(rows.index(0, 0)), QVariant(QString()));
    list.replaceAll({{"x", "1"}, {"y", "2"}});
    QCOMPARE(rows.rowCount(), 2);
    rows.setValuesEditable(false);
    QVERIFY(!(rows.flags(rows.index(0, 1)) & Qt::ItemIsEditable));
    list.clear();
    QCOMPARE(rows.rowCount(), 1);
}

QTEST_GUILESS_MAIN(TestKeyValueList)
#include "tst_keyvaluelist.moc"
