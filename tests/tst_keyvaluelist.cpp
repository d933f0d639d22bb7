#include "keyvaluelist.h"

#include <QtTest>

using namespace Tolvane;

class TestKeyValueList : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() {
        KeyValueList list;
        QCOMPARE(list.lastRow(), 1);
        QCOMPARE(list.key(1), QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestKeyValueList)
#include "tst_keyvaluelist.moc"
