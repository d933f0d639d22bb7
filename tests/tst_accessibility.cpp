// The window as a screen reader sees it: every control is reachable from the
// window's accessible object, under the accessible object of the control
// that contains it, with a name and the role of its kind; controls whose
// caption does not say what they do carry a description; and the three
// key/value lists expose their title row and every cell.

#include "controls.h"
#include "guitest.h"

#include "keyvaluegrid.h"
#include "keyvaluelist.h"

#include <QAccessible>
#include <QHash>

using namespace Tolvane;
using namespace TestSupport;

namespace {

// Every accessible object below `parent` that stands for a QObject, found
// by walking the tree the way an assistive technology does.
void collect(QAccessibleInterface *parent, QHash<QObject *, QAccessibleInterface *> &found)
{
    for (int i = 0; i < parent->childCount(); ++i) {
        QAccessibleInterface *child = parent->child(i);
        if (!child || !child->object() || found.contains(child->object()))
            continue;
        found.insert(child->object(), child);
        collect(child, found);
    }
}

} // namespace

class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void controls_data();
    void controls();
    void everyControlIsListed();
    void listCells_data();
    void listCells();

private:
    std::unique_ptr<MainWindow> m_window;
    QHash<QObject *, QAccessibleInterface *> m_tree;
};

void TestAccessibility::initTestCase()
{
    m_window = startWindow();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(m_window.get());
    QVERIFY(root);
    QCOMPARE(root->text(QAccessible::Name), QStringLiteral("Tolvane 1.0"));

    // Every list with more than its starting entries, as after some use.
    // Filled before the walk: without a screen reader attached (offscreen)
    // Qt does not tell the accessible tables that their lists changed.
    serverList(*m_window)->append("127.0.0.1", "7999");
    serverList(*m_window)->append("10.0.0.2", "8001");
    receivedList(*m_window)->show(ReceivedLine::of("MsgID$$$2001$$$Description$$$Status$$$Gate$$$North"));
    sendingList(*m_window)->append("Extra", "value");

    collect(root, m_tree);
}

void TestAccessibility::cleanupTestCase()
{
    m_tree.clear();
    m_window.reset();
}

void TestAccessibility::controls_data()
{
    addControlRows();
}

void TestAccessibility::controls()
{
    QFETCH(int, control);
    const Control &expected = Controls[control];

    auto *widget = part<QWidget>(*m_window, expected.name);
    QAccessibleInterface *iface = m_tree.value(widget);
    QVERIFY2(iface, "not reachable from the window's accessible object");
    QCOMPARE(iface->role(), expected.role);
    QCOMPARE(iface->text(QAccessible::Name), QString::fromUtf8(expected.spokenName));
    QVERIFY(!iface->state().invisible);
    if (expected.described)
        QVERIFY(!iface->text(QAccessible::Description).trimmed().isEmpty());

    // The tree mirrors the window: a button in a group box is spoken as
    // part of that group.
    QVERIFY(iface->parent());
    QCOMPARE(iface->parent()->object(), widget->parentWidget());
}

void TestAccessibility::everyControlIsListed()
{
    QSet<QString> listed;
    for (const Control &control : Controls)
        listed.insert(QString::fromLatin1(control.name));
    for (QWidget *widget : m_window->findChildren<QWidget *>()) {
        if (isControl(widget))
            QVERIFY2(listed.contains(widget->objectName()), qPrintable(widget->objectName()));
    }
}

void TestAccessibility::listCells_data()
{
    QTest::addColumn<QString>("grid");
    QTest::addColumn<QStringList>("titles");

    QTest::newRow("sending") << "vleSending" << QStringList{"Key", "Value"};
    QTest::newRow("received") << "vleReceived" << QStringList{"Key", "Value"};
    QTest::newRow("servers") << "vleServerList" << QStringList{"Server's IP", "Port Number"};
}

void TestAccessibility::listCells()
{
    QFETCH(QString, grid);
    QFETCH(QStringList, titles);

    auto *view = m_window->findChild<KeyValueGrid *>(grid);
    QVERIFY(view);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(view);
    QVERIFY(iface);
    QAccessibleTableInterface *table = iface->tableInterface();
    QVERIFY(table);

    const QAbstractItemModel *model = view->model();
    QVERIFY(model->rowCount() >= 2);
    QCOMPARE(table->rowCount(), model->rowCount());
    QCOMPARE(table->columnCount(), 2);
    for (int row = 0; row < model->rowCount(); ++row) {
        for (int column = 0; column < 2; ++column) {
            const QString where = QStringLiteral("row %1, column %2").arg(row).arg(column);
            QAccessibleInterface *cell = table->cellAt(row, column);
            QVERIFY2(cell, qPrintable(where));
            QCOMPARE(cell->role(), QAccessible::Cell);
            QCOMPARE(cell->text(QAccessible::Name), model->index(row, column).data().toString());
            // Reachable by walking the tree, not only by asking the table.
            QCOMPARE(cell->parent(), iface);
            QVERIFY2(iface->indexOfChild(cell) >= 0, qPrintable(where));

            QAccessibleTableCellInterface *position = cell->tableCellInterface();
            QVERIFY(position);
            QCOMPARE(position->rowIndex(), row);
            QCOMPARE(position->columnIndex(), column);
            const QList<QAccessibleInterface *> headers = position->columnHeaderCells();
            // Qt makes new header cells on every call and keeps none of them
            // (their destructor is not public): hand them to the
            // accessibility cache, which deletes them when the application
            // ends, or LeakSanitizer reports them in `make test-asan`.
            for (QAccessibleInterface *header : headers)
                QAccessible::registerAccessibleInterface(header);
            QCOMPARE(headers.size(), 1);
            QCOMPARE(headers.first()->text(QAccessible::Name), titles[column]);
        }
    }
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
