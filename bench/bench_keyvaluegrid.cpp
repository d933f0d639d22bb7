// Editing a long value of the sending list in place. A key is delivered to
// the grid's in-place editor as the operator's would be, with everything it
// sets off (the repaint, and for a value under 256 KiB the value handed to
// the list) done before the next. Targets, at 64 KiB, 1 MiB, 16 MiB and
// 100 MiB: at most 16 ms of CPU time for a keystroke (typing, Backspace,
// Delete at the start, the middle and the end), for the undo and the redo of
// one, and for a key that selects across the whole value. The baseline types
// the same into a bare line edit holding the whole text, which lays it all
// out at every change: what the grid's editor avoids by holding only a window
// of a long value (valuelineedit.h). Opening the editor on 100 MiB, and
// editing it with a thousand keystrokes, report the process's peak memory
// above what it held before, as a multiple of the value. A hundred thousand
// keystrokes at scattered places go straight into the editor's model, each
// timed: at most 16 ms the worst, 1 ms on average, and 1.5 × the value and
// what was typed in memory after them.
// Each memory figure starts from a reset heap (resetHeap()), so memory that
// earlier benchmarks freed counts when a step takes it again.

#include "benchmeasures.h"
#include "editedvalue.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "valuelineedit.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>
#include <limits>
#include <memory>
#include <random>

using namespace Tolvane;
using namespace Tolvane::Bench;

namespace {

// A value of `bytes` bytes: one word, or two halves with a blank between
// them, so that Ctrl+Right from the start reaches the middle.
QByteArray longValue(qsizetype bytes, bool halves)
{
    QByteArray value(bytes, 'v');
    if (halves)
        value[bytes / 2] = ' ';
    return value;
}

// The sending list's grid, with a second control to take the focus away.
struct GridWindow
{
    KeyValueList list;
    QWidget window;
    KeyValueGrid *grid = nullptr;
    QLineEdit *other = nullptr;

    explicit GridWindow(qsizetype valueBytes, bool halves)
    {
        list.append("MsgID", "1000");
        list.append("Long", longValue(valueBytes, halves));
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
    // Takes the focus away, which closes the editor (handing its value to the
    // list), and lets it go as the event loop would.
    void close()
    {
        other->setFocus();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// A shown grid window with a value of `valueBytes` in row 1, or none once
// the benchmark has been told why.
std::unique_ptr<GridWindow> activeGridWindow(benchmark::State &state, qsizetype valueBytes, bool halves = false)
{
    auto window = std::make_unique<GridWindow>(valueBytes, halves);
    if (window->active())
        return window;
    state.SkipWithError("the grid did not become active");
    return nullptr;
}

// The editor open on a value of `bytes` bytes in two halves, or none once the
// benchmark has been told why.
ValueLineEdit *openEditor(benchmark::State &state, GridWindow &window, qsizetype bytes)
{
    ValueLineEdit *editor = window.open();
    if (editor && editor->valueSize() == bytes)
        return editor;
    state.SkipWithError("no editor holding the whole value");
    return nullptr;
}

// A shown grid window with its editor open on the value, or no editor once
// the benchmark has been told why.
struct EditorWindow
{
    std::unique_ptr<GridWindow> window;
    ValueLineEdit *editor = nullptr;

    EditorWindow(benchmark::State &state, qsizetype size, bool halves)
        : window(activeGridWindow(state, size, halves))
    {
        if (window)
            editor = openEditor(state, *window, size);
    }
};

void key(ValueLineEdit *editor, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(editor, key, modifiers);
    QCoreApplication::processEvents();
}

void keySequence(ValueLineEdit *editor, QKeySequence::StandardKey sequence)
{
    QTest::keySequence(editor, QKeySequence(sequence));
    QCoreApplication::processEvents();
}

enum Where { AtStart, InMiddle, AtEnd };
enum Keystroke { Typing, Backspace, Delete };

// The cursor to the start, the middle (after the blank) or the end; for
// Backspace one character on from there, for Delete one back, so that each
// has a character to take.
void placeCursor(ValueLineEdit *editor, Where where, Keystroke keystroke)
{
    key(editor, where == AtEnd ? Qt::Key_End : Qt::Key_Home);
    if (where == InMiddle)
        key(editor, Qt::Key_Right, Qt::ControlModifier);
    if (keystroke == Backspace && where == AtStart)
        key(editor, Qt::Key_Right);
    if (keystroke == Delete && where == AtEnd)
        key(editor, Qt::Key_Left);
}

// One keystroke a step, timed; what Backspace or Delete took is typed back
// (as "x") untimed, so every step finds the same value.
void BM_KeystrokeIntoLongValue(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    const auto where = Where(state.range(1));
    const auto keystroke = Keystroke(state.range(2));
    const EditorWindow shown(state, size, true);
    ValueLineEdit *const editor = shown.editor;
    if (!editor)
        return;
    GridWindow &window = *shown.window;
    placeCursor(editor, where, keystroke);

    for (auto _ : state) {
        key(editor, keystroke == Typing ? Qt::Key_A : keystroke == Backspace ? Qt::Key_Backspace : Qt::Key_Delete);
        if (keystroke != Typing) {
            state.PauseTiming();
            key(editor, Qt::Key_X);
            if (keystroke == Delete)
                key(editor, Qt::Key_Left);
            state.ResumeTiming();
        }
    }
    window.close();
    const QByteArray value = window.list.value(1);
    const qsizetype expected = keystroke == Typing ? size + qsizetype(state.iterations()) : size;
    if (value.size() != expected || !value.contains(keystroke == Typing ? 'a' : 'x'))
        state.SkipWithError("the keystrokes did not reach the list");
    static const char *const places[] = {"at the start", "in the middle", "at the end"};
    static const char *const keys[] = {"typing", "Backspace", "Delete"};
    state.SetLabel(QByteArray("bytes; ") + keys[keystroke] + ' ' + places[where]);
}
BENCHMARK(BM_KeystrokeIntoLongValue)
    ->ArgsProduct({{64 << 10, 1 << 20, 16 << 20, 100 << 20}, {AtStart, InMiddle, AtEnd}, {Typing, Backspace, Delete}})
    ->Unit(benchmark::kMillisecond);

// Undo and redo of a character typed in the middle: each step takes one
// back, timed, and the other untimed.
void BM_UndoRedoKeystroke(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    const bool redo = state.range(1);
    const EditorWindow shown(state, size, true);
    ValueLineEdit *const editor = shown.editor;
    if (!editor)
        return;
    placeCursor(editor, InMiddle, Typing);
    key(editor, Qt::Key_A);
    if (redo)
        keySequence(editor, QKeySequence::Undo);

    for (auto _ : state) {
        keySequence(editor, redo ? QKeySequence::Redo : QKeySequence::Undo);
        state.PauseTiming();
        keySequence(editor, redo ? QKeySequence::Undo : QKeySequence::Redo);
        state.ResumeTiming();
    }
    if (editor->valueSize() != (redo ? size : size + 1))
        state.SkipWithError("undo and redo did not take the keystroke back and forth");
    state.SetLabel(redo ? "bytes; redo of a typed character" : "bytes; undo of a typed character");
}
BENCHMARK(BM_UndoRedoKeystroke)
    ->ArgsProduct({{64 << 10, 1 << 20, 16 << 20, 100 << 20}, {false, true}})
    ->Unit(benchmark::kMillisecond);

enum Selecting { ShiftHome, ShiftEnd, CtrlA, ShiftRightAfterAll, CopyAll };

// A key that makes or keeps a selection of the whole value, timed, from the
// place it is pressed at. Ctrl+C after Ctrl+A shows that a selection reaches
// the clipboard without being copied out of the value.
void BM_SelectWholeValue(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    const auto selecting = Selecting(state.range(1));
    const EditorWindow shown(state, size, true);
    ValueLineEdit *const editor = shown.editor;
    if (!editor)
        return;

    for (auto _ : state) {
        state.PauseTiming();
        key(editor, selecting == ShiftHome ? Qt::Key_End : Qt::Key_Home);
        if (selecting == ShiftRightAfterAll || selecting == CopyAll)
            key(editor, Qt::Key_A, Qt::ControlModifier);
        state.ResumeTiming();
        switch (selecting) {
        case ShiftHome: key(editor, Qt::Key_Home, Qt::ShiftModifier); break;
        case ShiftEnd: key(editor, Qt::Key_End, Qt::ShiftModifier); break;
        case CtrlA: key(editor, Qt::Key_A, Qt::ControlModifier); break;
        case ShiftRightAfterAll: key(editor, Qt::Key_Right, Qt::ShiftModifier); break;
        case CopyAll: key(editor, Qt::Key_C, Qt::ControlModifier); break;
        }
    }
    if (std::abs(editor->valueCursor() - editor->valueAnchor()) != size)
        state.SkipWithError("the whole value was not selected");
    static const char *const keys[] = {"Shift+Home", "Shift+End", "Ctrl+A", "Shift+Right after Ctrl+A",
                                       "Ctrl+C after Ctrl+A"};
    state.SetLabel(QByteArray("bytes; ") + keys[selecting]);
}
BENCHMARK(BM_SelectWholeValue)
    ->ArgsProduct({{64 << 10, 1 << 20, 16 << 20, 100 << 20}, {ShiftHome, ShiftEnd, CtrlA, ShiftRightAfterAll, CopyAll}})
    ->Unit(benchmark::kMillisecond);

// A thousand keystrokes into a value of 100 MiB (typing, every fourth one a
// Backspace, at the start, the middle and the end in turn), with the undo
// history they leave. The peak of the process's memory above what it held
// before the window was made, as a multiple of the value: while the editor
// is open (editing_x), and once it has closed and handed the value to the
// list (closed_x).
void BM_EditLongValueMemory(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    resetHeap();
    const double idle = statusBytes("VmRSS") / 1024.0;
    const auto shown = activeGridWindow(state, size, true);
    if (!shown)
        return;
    GridWindow &window = *shown;
    // Making the value for the list is not editing it.
    resetPeakMemory();
    double editing = 0;
    for (auto _ : state) {
        ValueLineEdit *editor = openEditor(state, window, size);
        if (!editor)
            return;
        for (int i = 0; i < 1000; ++i) {
            if (i % 100 == 0)
                placeCursor(editor, Where(i / 100 % 3), Typing);
            key(editor, i % 4 == 3 ? Qt::Key_Backspace : Qt::Key_A);
        }
        editing = statusBytes("VmHWM") / 1024.0;
        window.close();
    }
    const double mebibytes = double(size) / 1024;
    state.counters["editing_x"] = (editing - idle) / mebibytes;
    state.counters["closed_x"] = (statusBytes("VmHWM") / 1024.0 - idle) / mebibytes;
    if (window.list.value(1).size() != size + 500)
        state.SkipWithError("the keystrokes did not reach the list");
    state.SetLabel("bytes; peak memory above the idle process, in values");
}
BENCHMARK(BM_EditLongValueMemory)->Arg(100 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

// A hundred thousand keystrokes at scattered places in a value of 100 MiB,
// straight into the editor's model (the repaint of each is measured above):
// the cursor put somewhere else at random, then a character typed, every
// fourth one a Backspace. Every keystroke splits a piece, so the value ends
// in some 175,000 pieces with an undo entry for each edit, as far as the
// history keeps them. The worst and the mean keystroke, and the process's
// memory after them above what it held before the value was made, as a
// multiple of the value and what was typed. Times are the thread's CPU time,
// so that another program's turn on a busy machine is not counted as a slow
// keystroke.
void BM_ScatteredKeystrokes(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    constexpr int keystrokes = 100'000;
    resetHeap();
    const double idle = statusBytes("VmRSS") / 1024.0;
    double worst = 0;
    double total = 0;
    double memory = 0;
    qsizetype typed = 0;
    for (auto _ : state) {
        EditedValue edited(64);
        edited.reset(longValue(size, true));
        std::mt19937_64 random(28);
        for (int i = 0; i < keystrokes; ++i) {
            // Never the start, so that every Backspace has a character to take.
            const qsizetype at = 1 + qsizetype(random() % quint64(edited.size()));
            const double start = threadCpuMs();
            edited.moveCursor(at, false);
            if (i % 4 == 3)
                edited.backspace();
            else
                edited.insert(QByteArrayLiteral("a"));
            const double ms = threadCpuMs() - start;
            worst = std::max(worst, ms);
            total += ms;
        }
        typed = edited.size() - size;
        memory = statusBytes("VmRSS") / 1024.0;
        if (edited.size() != size + keystrokes / 2 || !edited.canUndo())
            state.SkipWithError("the keystrokes did not all reach the value");
    }
    state.counters["scattered_worst_ms"] = worst;
    state.counters["scattered_mean_ms"] = total / keystrokes / double(state.iterations());
    state.counters["scattered_mem_x"] = (memory - idle) * 1024 / double(size + typed);
    state.SetLabel("bytes; 100,000 keystrokes at random places, a quarter of them Backspace");
}
BENCHMARK(BM_ScatteredKeystrokes)->Arg(100 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ctrl+Right from the start of a value that is one word: the editor asks a
// text layout where the word ends, giving it twice as much text each time
// the end is not in what it has, so the cost grows with the word, not with
// the square of it.
void BM_WordMoveAcrossLongValue(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    const EditorWindow shown(state, size, false);
    ValueLineEdit *const editor = shown.editor;
    if (!editor)
        return;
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
// away again closes it, untimed. The editor shares the list's array, so
// opening costs neither time nor memory that grows with the value
// (open_editor_ms, target ≤ 16 ms).
void BM_OpenEditorOnLongValue(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    const auto shown = activeGridWindow(state, size);
    if (!shown)
        return;
    GridWindow &window = *shown;
    resetHeap();
    const double before = statusBytes("VmRSS") / 1024.0;
    resetPeakMemory();

    double openMs = 0;
    for (auto _ : state) {
        ValueLineEdit *editor = nullptr;
        openMs += wallMsOf([&] { editor = window.open(); });
        state.PauseTiming();
        if (!editor || editor->valueSize() != size) {
            state.SkipWithError("no editor holding the whole value");
            break;
        }
        window.close();
        state.ResumeTiming();
    }
    state.counters["open_editor_ms"] = openMs / double(state.iterations());
    state.counters["peak_MiB"] = (statusBytes("VmHWM") / 1024.0 - before) / 1024;
    state.SetLabel("bytes; peak memory above the list's");
}
BENCHMARK(BM_OpenEditorOnLongValue)->Arg(1 << 10)->Arg(100 << 20)->Iterations(5)->Unit(benchmark::kMillisecond);

// Enter after a few keystrokes at the end of a value of 100 MiB: the editor
// flattens its pieces once and the list takes that array as it is. The peak
// above the process before the value existed, as a multiple of the value
// (enter_peak_x, target ≤ 2: the value as opened and the one handed over),
// and what is held once the editor has opened again on the new value
// (enter_held_x: one copy).
void BM_EnterLongValueMemory(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    resetHeap();
    const double idle = statusBytes("VmRSS") / 1024.0;
    const auto shown = activeGridWindow(state, size);
    if (!shown)
        return;
    GridWindow &window = *shown;
    double peak = 0, held = 0;
    for (auto _ : state) {
        ValueLineEdit *editor = openEditor(state, window, size);
        if (!editor)
            return;
        key(editor, Qt::Key_End);
        for (int i = 0; i < 10; ++i)
            key(editor, Qt::Key_A);
        resetPeakMemory();
        key(editor, Qt::Key_Return);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        peak = statusBytes("VmHWM") / 1024.0;
        held = statusBytes("VmRSS") / 1024.0;
        window.close();
    }
    const double mebibytes = double(size) / 1024;
    state.counters["enter_peak_x"] = (peak - idle) / mebibytes;
    state.counters["enter_held_x"] = (held - idle) / mebibytes;
    if (window.list.value(1).size() != size + 10)
        state.SkipWithError("the keystrokes did not reach the list");
    state.SetLabel("bytes; peak memory above the idle process, in values");
}
BENCHMARK(BM_EnterLongValueMemory)->Arg(100 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

// Baseline: the same keystrokes into a bare line edit holding the same text,
// the least an editor built on QLineEdit has to do.
void BM_KeystrokeIntoBareLineEdit(benchmark::State &state)
{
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
