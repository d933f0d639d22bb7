// Typing into a long value of the sending list: one keystroke at the end of
// the value, delivered to the grid's in-place editor as the operator's would
// be, with everything it sets off (the value handed to the list, the list
// echoing it back, the repaint) done before the next. Target: under 50 ms a
// keystroke. The baseline types the same into a bare line edit: what is
// left above it is the grid's own cost, and at 1 MiB it shows why longer
// values are not opened in a line edit.

#include "keyvaluegrid.h"
#include "keyvaluelist.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <limits>

using namespace Tolvane;

namespace {

// The benchmarks share one application on the offscreen platform; it lives
// until the program ends.
void ensureApplication()
{
    static QApplication *app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "tolvane_bench";
        static char *argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
}

void BM_KeystrokeIntoLongValue(benchmark::State &state)
{
    ensureApplication();
    KeyValueList list;
    list.setValuesEditable(true);
    list.append("MsgID", "1000");
    list.append("Long", QByteArray(state.range(0), 'v'));
    KeyValueGrid grid(&list, 81, KeyValueGrid::Selection::Cell);
    grid.resize(289, 265);
    grid.show();
    grid.activateWindow();
    if (!QTest::qWaitForWindowActive(&grid)) {
        state.SkipWithError("the grid did not become active");
        return;
    }
    list.setCurrentRow(2);
    grid.setFocus();
    QCoreApplication::processEvents();
    auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    if (!editor || editor->text().size() != state.range(0)) {
        state.SkipWithError("no editor holding the whole value");
        return;
    }
    QTest::keyClick(editor, Qt::Key_End);
    QCoreApplication::processEvents();

    for (auto _ : state) {
        QTest::keyClick(editor, Qt::Key_A);
        QCoreApplication::processEvents();
    }
    if (list.value(2).size() != state.range(0) + qsizetype(state.iterations()))
        state.SkipWithError("a keystroke did not reach the list");
    state.SetLabel("bytes in the value");
}
// 64 KiB is the longest value the grid opens in place (keyvaluegrid.cpp).
BENCHMARK(BM_KeystrokeIntoLongValue)->Arg(1 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

// Baseline: the same keystrokes into a bare line edit holding the same text,
// the least an editor built on QLineEdit has to do.
void BM_KeystrokeIntoBareLineEdit(benchmark::State &state)
{
    ensureApplication();
    QLineEdit editor;
    editor.setMaxLength(std::numeric_limits<int>::max());
    editor.setText(QString(state.range(0), u'v'));
    editor.resize(200, 18);
    editor.show();
    editor.activateWindow();
    if (!QTest::qWaitForWindowActive(&editor)) {
        state.SkipWithError("the editor did not become active");
        return;
    }
    editor.setFocus();
    QTest::keyClick(&editor, Qt::Key_End);
    QCoreApplication::processEvents();
    for (auto _ : state) {
        QTest::keyClick(&editor, Qt::Key_A);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_KeystrokeIntoBareLineEdit)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace
