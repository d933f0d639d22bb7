// The received message as a model: a view of the line it holds, whose rows
// share the line's bytes and stay readable after it has moved on.

#include "failureof.h"
#include "receivedmessage.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

using namespace Tolvane;
using namespace TestSupport;

class TestReceivedMessage : public QObject
{
    Q_OBJECT
private slots:
    void fieldsShareTheLine();
    void readingPastTheEnd();
    void showResetsOnce();
    void rowsToldInBatches();
};

// Keys and values are handed out as arrays over the line's own bytes, which
// stay readable after the message has moved on to another line; changing
// one changes nothing else.
void TestReceivedMessage::fieldsShareTheLine()
{
    ReceivedMessage message;
    QByteArray key, value;
    {
        const QByteArray line("Key$$$" + QByteArray(4096, 'v'));
        message.show(ReceivedLine::of(line));
        key = message.key(0);
        value = message.data(message.index(0, 1), ReceivedMessage::NarrowTextRole).toByteArray();
        QCOMPARE(key.constData(), line.constData());
        QCOMPARE(value.constData(), line.constData() + 6);
        QCOMPARE(ReceivedMessage::rowsOf(message.line()).constFirst().value.constData(), line.constData() + 6);
    }
    message.show(ReceivedLine::of("other"));
    message.show(ReceivedLine::of({}));
    QCOMPARE(key, QByteArray("Key"));
    QCOMPARE(value, QByteArray(4096, 'v'));
    value[0] = 'w';
    key.append("s");
    QCOMPARE(key, QByteArray("Keys"));
    QCOMPARE(value.left(2), QByteArray("wv"));
}

void TestReceivedMessage::readingPastTheEnd()
{
    ReceivedMessage message;
    message.show(ReceivedLine::of("a$$$1$$$b$$$2"));
    QCOMPARE(failureOf([&] { message.key(2); }), QStringLiteral("List index out of bounds (2)"));
    QCOMPARE(failureOf([&] { message.value(-1); }), QStringLiteral("List index out of bounds (-1)"));
    QCOMPARE(message.data(message.index(2, 0)), QVariant());

    message.show(ReceivedLine::of("$$$a$$$1"));
    QVERIFY(message.isEmpty());
    QCOMPARE(failureOf([&] { message.key(0); }), QStringLiteral("List index out of bounds (0)"));
    QCOMPARE(ReceivedMessage::rowsOf(message.line()), QList<KeyValue>{KeyValue{}});
}

// A new line is one reset of the model, whose rows are then the new line's;
// nothing can be edited.
void TestReceivedMessage::showResetsOnce()
{
    ReceivedMessage message;
    QAbstractItemModelTester tester(&message, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy resets(&message, &QAbstractItemModel::modelReset);
    message.show(ReceivedLine::of("x$$$y$$$z"));
    QCOMPARE(resets.size(), 1);
    QCOMPARE(message.rowCount(), 2);
    QCOMPARE(message.data(message.index(1, 0)).toString(), QStringLiteral("z"));
    QCOMPARE(message.data(message.index(1, 1), ReceivedMessage::NarrowTextRole).toByteArray(), QByteArray());
    QVERIFY(!(message.flags(message.index(0, 1)) & Qt::ItemIsEditable));
    QVERIFY(!message.setData(message.index(0, 1), QStringLiteral("changed")));
    QCOMPARE(message.value(0), QByteArray("y"));
}

// A line of many entries is told to views a batch at a time, each batch
// inserted after the rows told before, until every entry is; each entry
// reads the same however it is reached. A new line starts over.
void TestReceivedMessage::rowsToldInBatches()
{
    constexpr int Entries = 100'000;
    ReceivedMessage message;
    message.show(ReceivedLine::of(QByteArray("k$$$v$$$").repeated(Entries - 1) + "last"));
    QCOMPARE(message.count(), Entries);
    QVERIFY(message.rowCount() > 0 && message.rowCount() < Entries);
    QVERIFY(message.canFetchMore({}));
    int batches = 0;
    for (int told = message.rowCount(); message.canFetchMore({}); told = message.rowCount()) {
        QSignalSpy inserted(&message, &QAbstractItemModel::rowsInserted);
        message.fetchMore({});
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted.first().at(1).toInt(), told);
        QCOMPARE(inserted.first().at(2).toInt(), message.rowCount() - 1);
        ++batches;
    }
    QVERIFY(batches > 0);
    QCOMPARE(message.rowCount(), Entries);
    QCOMPARE(message.data(message.index(Entries - 1, 0)).toString(), QStringLiteral("last"));
    QCOMPARE(message.key(Entries - 1), QByteArray("last"));
    QCOMPARE(message.data(message.index(Entries - 2, 1), ReceivedMessage::NarrowTextRole).toByteArray(), QByteArray("v"));

    message.show(ReceivedLine::of(QByteArray("k$$$v$$$").repeated(Entries)));
    QVERIFY(message.rowCount() < Entries);
}

QTEST_GUILESS_MAIN(TestReceivedMessage)
#include "tst_receivedmessage.moc"
