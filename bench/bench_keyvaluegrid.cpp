// Editing a long value of the sending list in place. A keystroke is
// delivered to the grid's in-place editor as the operator's would be, with
// everything it sets off (the whole value handed to the list, the list's
// echo, the repaint) done before the next. Target: under 50 ms a keystroke
// at 1 MiB. The baseline types the same into a bare line edit holding the
// whole text, which lays it all out at every change: what the grid's editor
// avoids by holding only a window of a long value (valuelineedit.h).
// Opening the editor on a value of 100 MiB must not freeze the window or
// take gigabytes: its time and the process's peak memory above what it held
// before are reported.

#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "valuelineedit.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <limits>
#include <memory>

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

// A figure of /proc/self/status, in KiB.
double statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toDouble();
    return 0;
}

// The sending list's grid, with a second control to take the focus away.
struct GridWindow
{
    KeyValueList list;
    QWidget window;
    KeyValueGrid *grid = nullptr;
    QLineEdit *other = nullptr;

    explicit GridWindow(qsizetype valueBytes)
    {
        list.append("MsgID", "1000");
        list.append("Long", QByteArray(valueBytes, 'v'));
        auto *layout = new QVBoxLayout(&window);
        grid = new KeyValueGrid(&list, 81, KeyValueGrid::Selection::Cell, &window);
        grid->setValuesEditable(true);
        other = new QLineEdit(&window);
        layout->addWidget(grid);
        layout->addWidget(other);
        window.resize(289, 300);
        window.show();
        window.activateWindow();
    }
    bool active() { return QTest::qWaitForWindowActive(&window); }
    // Gives the grid the focus, which opens the editor on the current value.
    ValueLineEdit *open()
    {
        grid->setCurrentRow(1);
        grid->setFocus();
        QCoreApplication::processEvents();
        return qobject_cast<ValueLineEdit *>(QApplication::focusWidget());
    }
    // Takes the focus away, which closes the editor, and lets it go as the
    // event loop would.
    void close()
    {
        other->setFocus();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

enum Where { AtStart, AtEnd };

// A shown grid window with a value of `valueBytes` in row 1, or none once
// the benchmark has been told why.
std::unique_ptr<GridWindow> activeGridWindow(benchmark::State &state, qsizetype valueBytes)
{
    ensureApplication();
    auto window = std::make_unique<GridWindow>(valueBytes);
    if (window->active())
        return window;
    state.SkipWithError("the grid did not become active");
    return nullptr;
}

void BM_KeystrokeIntoLongValue(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    const auto shown = activeGridWindow(state, size);
    if (!shown)
        return;
    GridWindow &window = *shown;
    ValueLineEdit *editor = window.open();
    if (!editor || editor->value().size() != size) {
        state.SkipWithError("no editor holding the whole value");
        return;
    }
    QTest::keyClick(editor, state.range(1) == AtStart ? Qt::Key_Home : Qt::Key_End);
    QCoreApplication::processEvents();

    for (auto _ : state) {
        QTest::keyClick(editor, Qt::Key_A);
        QCoreApplication::processEvents();
    }
    if (window.list.value(1).size() != size + qsizetype(state.iterations()))
        state.SkipWithError("a keystroke did not reach the list");
    state.SetLabel(state.range(1) == AtStart ? "bytes, typed at the start" : "bytes, typed at the end");
}
BENCHMARK(BM_KeystrokeIntoLongValue)
    ->ArgsProduct({{64 << 10, 1 << 20, 16 << 20}, {AtStart, AtEnd}})
    ->Unit(benchmark::kMillisecond);

// Ctrl+Right from the start of a value that is one word: the editor asks a
// text layout where the word ends, giving it twice as much text each time
// the end is not in what it has, so the cost grows with the word, not with
// the square of it.
void BM_WordMoveAcrossLongValue(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    const auto shown = activeGridWindow(state, size);
    if (!shown)
        return;
    ValueLineEdit *editor = shown->open();
    if (!editor || editor->value().size() != size) {
        state.SkipWithError("no editor holding the whole value");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        QTest::keyClick(editor, Qt::Key_Home);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        QTest::keyClick(editor, Qt::Key_Right, Qt::ControlModifier);
        QCoreApplication::processEvents();
    }
    if (editor->valueCursor() != size)
        state.SkipWithError("the cursor did not reach the end of the word");
    state.SetLabel("bytes in one word");
}
BENCHMARK(BM_WordMoveAcrossLongValue)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Giving the grid the focus opens the editor on a value of 100 MiB; taking it
// away again closes it, untimed.
void BM_OpenEditorOnLongValue(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    const auto shown = activeGridWindow(state, size);
    if (!shown)
        return;
    GridWindow &window = *shown;
    const double before = statusKiB("VmRSS:");
    // Writing 5 there resets the peak the kernel keeps (VmHWM).
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();

    for (auto _ : state) {
        ValueLineEdit *editor = window.open();
        state.PauseTiming();
        if (!editor || editor->value().size() != size) {
            state.SkipWithError("no editor holding the whole value");
            break;
        }
        window.close();
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = (statusKiB("VmHWM:") - before) / 1024;
    state.SetLabel("bytes; peak memory above the list's");
}
BENCHMARK(BM_OpenEditorOnLongValue)->Arg(100 << 20)->Iterations(5)->Unit(benchmark::kMillisecond);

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
