// The long-value editor against a plain QLineEdit holding the whole text.
// The editor is given a window of a few bytes, so that every command crosses
// its edges; the same operations go to both, through the widgets' real event
// handlers, menus and accessibility interfaces, and after every step the two
// must hold the same text, cursor, selection and clipboard. The editor's own
// slots and its clipboard act on the whole value, not on the shown window.
//
// TOLVANE_EDITOR_STEPS raises the number of random steps (3,000 by default)
// and TOLVANE_EDITOR_SEED picks the first seed, for a longer run:
//   TOLVANE_EDITOR_STEPS=200000 TOLVANE_EDITOR_SEED=7 ./tst_valuelineedit randomOperations

#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "valuelineedit.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QStyleHints>
#include <QTest>
#include <QVBoxLayout>

#include <limits>
#include <memory>
#include <optional>
#include <random>

using namespace Tolvane;

namespace {

constexpr qsizetype TinyWindowBytes = 16;

// One operation of the operator's (or of a screen reader's).
struct Operation
{
    enum Kind {
        Keys,          // a standard key sequence, or `key` with `modifiers`
        Type,          // `text` typed
        Menu,          // the context menu entry `text`
        Press,         // a click at the visible position `from`, Shift with `modifiers`
        DoubleClick,   // at the visible position `from`
        TripleClick,   // at the visible position `from`
        Drag,          // from the visible position `from` to `to` (computed after the press)
        DragDown,      // from `from`, then far below the line
        Clipboard,     // `text` put on the clipboard by another program
        Replace,       // accessibility: replaceText(from, to, text) in the visible text
        SetCursor,     // accessibility: setCursorPosition(from) in the visible text
    };
    Kind kind = Keys;
    QKeySequence::StandardKey standard = QKeySequence::UnknownKey;
    int key = 0;
    Qt::KeyboardModifiers modifiers;
    QString text;
    int from = 0;
    int to = 0;

    QString describe() const
    {
        static const char *const names[] = {"keys", "type", "menu", "press", "double-click", "triple-click",
                                            "drag", "drag down", "clipboard", "replace", "set cursor"};
        QString out = QString::fromLatin1(names[kind]);
        if (kind == Keys)
            out += u' '
                   + (standard != QKeySequence::UnknownKey
                          ? QKeySequence::keyBindings(standard).value(0).toString()
                          : QKeySequence(QKeyCombination(modifiers, Qt::Key(key))).toString());
        if (!text.isEmpty())
            out += QStringLiteral(" \"%1\"").arg(text);
        if (kind >= Press && kind != Clipboard)
            out += QStringLiteral(" %1 %2").arg(from).arg(to);
        return out;
    }
};

Operation standardKey(QKeySequence::StandardKey key) { return {Operation::Keys, key, 0, {}, {}}; }
Operation key(int key, Qt::KeyboardModifiers modifiers = {})
{
    return {Operation::Keys, QKeySequence::UnknownKey, key, modifiers, {}};
}
Operation typed(const QString &text) { return {Operation::Type, {}, 0, {}, text}; }
Operation menu(const QString &entry) { return {Operation::Menu, {}, 0, {}, entry}; }
Operation at(Operation::Kind kind, int from, int to = 0, Qt::KeyboardModifiers modifiers = {})
{
    return {kind, {}, 0, modifiers, {}, from, to};
}
Operation clipboard(const QString &text) { return {Operation::Clipboard, {}, 0, {}, text}; }
Operation replace(int from, int to, const QString &text) { return {Operation::Replace, {}, 0, {}, text, from, to}; }

// The key sequences that move the cursor or edit, as this platform binds
// them; the ones it leaves unbound cannot be pressed here.
const QList<QKeySequence::StandardKey> &editingKeys()
{
    static const QList<QKeySequence::StandardKey> keys = {
        QKeySequence::MoveToNextChar, QKeySequence::MoveToPreviousChar, QKeySequence::SelectNextChar,
        QKeySequence::SelectPreviousChar, QKeySequence::MoveToNextWord, QKeySequence::MoveToPreviousWord,
        QKeySequence::SelectNextWord, QKeySequence::SelectPreviousWord, QKeySequence::MoveToStartOfLine,
        QKeySequence::MoveToEndOfLine, QKeySequence::SelectStartOfLine, QKeySequence::SelectEndOfLine,
        QKeySequence::MoveToStartOfDocument, QKeySequence::MoveToEndOfDocument,
        QKeySequence::SelectStartOfDocument, QKeySequence::SelectEndOfDocument, QKeySequence::Delete,
        QKeySequence::DeleteStartOfWord, QKeySequence::DeleteEndOfWord, QKeySequence::DeleteEndOfLine,
        QKeySequence::DeleteCompleteLine, QKeySequence::SelectAll, QKeySequence::Copy, QKeySequence::Cut,
        QKeySequence::Paste, QKeySequence::Undo, QKeySequence::Redo,
    };
    return keys;
}

QString entryName(QString text)
{
    text = text.section(u'\t', 0, 0);
    text.remove(u'&');
    return text;
}

// The two widgets side by side in one shown window, wide enough for the
// plain line edit to show all its text.
class Pair
{
public:
    explicit Pair(const QString &text)
    {
        auto *layout = new QVBoxLayout(&m_window);
        editor = new ValueLineEdit(&m_window, TinyWindowBytes);
        plain = new QLineEdit(&m_window);
        // The plain line edit would cut at 32,767 characters: a fault of its
        // own for a value, which the editor does not share.
        plain->setMaxLength(std::numeric_limits<int>::max());
        layout->addWidget(editor);
        layout->addWidget(plain);
        m_window.resize(2400, 80);
        m_window.show();
        editor->setValue(text.toUtf8());
        plain->setText(text);
    }

    // Applies `operation` to both; false when it cannot be applied here
    // (a position the mouse cannot reach), with both untouched.
    bool apply(const Operation &operation)
    {
        const QString before = QGuiApplication::clipboard()->text();
        if (operation.kind == Operation::Clipboard) {
            QGuiApplication::clipboard()->setText(operation.text);
            return true;
        }
        if (operation.kind >= Operation::Press && operation.kind <= Operation::DragDown)
            return useMouse(operation);
        if (!applyTo(plain, operation))
            return false;
        const QString plainClipboard = QGuiApplication::clipboard()->text();
        QGuiApplication::clipboard()->setText(before);
        applyTo(editor, operation);
        m_clipboardsDiffer = QGuiApplication::clipboard()->text() != plainClipboard;
        return true;
    }

    // Empty when the two agree; else what differs.
    QString difference()
    {
        // Qt's own fault: redoing the removal of a single character that was
        // selected leftwards leaves a selection from -1 to 1 behind, which
        // the next edit would act on. The editor leaves nothing selected.
        if (plain->hasSelectedText() && plain->selectionStart() < 0) {
            ++qtFaults;
            plain->deselect();
        }
        // In an empty text that selection does not show, but the next
        // keystroke still removes it, reading before the text's start.
        if (plain->text().isEmpty())
            plain->deselect();
        // Qt's own fault: a redo that stops at a separator puts the cursor
        // where it was one character into the insertion that followed it,
        // in the text as it was then: it can fall between the halves of a
        // surrogate pair or past the end. The editor puts it before the pair
        // or at the end.
        const QString shown = plain->text();
        const auto placed = [&](int at) {
            at = std::min(at, int(shown.size()));
            return at > 0 && at < shown.size() && shown.at(at - 1).isHighSurrogate() && shown.at(at).isLowSurrogate()
                       ? at - 1
                       : at;
        };
        const int cursorNow = plain->cursorPosition();
        const int anchorNow = !plain->hasSelectedText() ? cursorNow
                              : cursorNow == plain->selectionStart() ? plain->selectionEnd()
                                                                      : plain->selectionStart();
        if (placed(cursorNow) != cursorNow || placed(anchorNow) != anchorNow) {
            ++qtFaults;
            plain->setSelection(placed(anchorNow), placed(cursorNow) - placed(anchorNow));
        }
        const QByteArray value = editor->value();
        const QString whole = QString::fromUtf8(value);
        if (whole != plain->text())
            return QStringLiteral("text \"%1\", plain \"%2\"").arg(whole, plain->text());
        const auto position = [&](qsizetype bytes) { return QString::fromUtf8(value.first(bytes)).size(); };
        const qsizetype cursor = position(editor->valueCursor());
        const qsizetype anchor = position(editor->valueAnchor());
        const int plainCursor = plain->cursorPosition();
        const int plainAnchor = !plain->hasSelectedText() ? plainCursor
                                : plainCursor == plain->selectionStart() ? plain->selectionEnd()
                                                                         : plain->selectionStart();
        if (cursor != plainCursor || anchor != plainAnchor)
            return QStringLiteral("cursor %1 anchor %2, plain cursor %3 anchor %4")
                .arg(cursor).arg(anchor).arg(plainCursor).arg(plainAnchor);
        if (QString::fromUtf8(editor->selectedValue()) != plain->selectedText())
            return QStringLiteral("selected \"%1\", plain \"%2\"")
                .arg(QString::fromUtf8(editor->selectedValue()), plain->selectedText());
        if (m_clipboardsDiffer)
            return QStringLiteral("clipboard differs");
        if (!m_menuDifference.isEmpty())
            return std::exchange(m_menuDifference, {});
        // The window shows the value's own text around the cursor.
        if (editor->text() != QString::fromUtf8(value.mid(editor->windowStart(), editor->windowLength()))
            || editor->valueCursor() < editor->windowStart()
            || editor->valueCursor() > editor->windowStart() + editor->windowLength())
            return QStringLiteral("window \"%1\" at %2 does not show the value around the cursor")
                .arg(editor->text()).arg(editor->windowStart());
        return {};
    }

    // Where the editor's window starts, in characters of the whole text, and
    // how many it shows.
    int shownStart() const
    {
        return int(QString::fromUtf8(editor->value().first(editor->windowStart())).size());
    }
    int shownLength() const { return int(editor->text().size()); }

    ValueLineEdit *editor;
    QLineEdit *plain;
    int qtFaults = 0;  // Qt's own, set right in the plain line edit

private:
    // The whole-text position `visible` characters into the editor's window,
    // for `edit`, in its own coordinates: the same character in both.
    int localPosition(QLineEdit *edit, int visible) const
    {
        visible = std::clamp(visible, 0, shownLength());
        // Never between the halves of a surrogate pair, where QLineEdit lets
        // a cursor be put but the value has no place.
        if (visible > 0 && editor->text().at(visible - 1).isHighSurrogate())
            --visible;
        return edit == plain ? shownStart() + visible : visible;
    }

    // A point over the cursor position `position` of `edit`, or none.
    static std::optional<QPoint> pointAt(QLineEdit *edit, int position)
    {
        const int y = edit->height() / 2;
        const auto firstAtLeast = [&](int wanted) {
            int low = 0;
            int high = edit->width();
            while (low < high) {
                const int middle = (low + high) / 2;
                if (edit->cursorPositionAt(QPoint(middle, y)) >= wanted)
                    high = middle;
                else
                    low = middle + 1;
            }
            return low;
        };
        const int begin = firstAtLeast(position);
        const int end = firstAtLeast(position + 1);
        const QPoint point((begin + std::max(begin, end - 1)) / 2, y);
        if (begin >= edit->width() || edit->cursorPositionAt(point) != position)
            return std::nullopt;
        return point;
    }

    static QMenu *openMenu(QLineEdit *edit)
    {
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5), edit->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(edit, &event);
        return qobject_cast<QMenu *>(QApplication::activePopupWidget());
    }

    static QString menuState(QMenu *menu)
    {
        QStringList entries;
        for (QAction *action : menu->actions()) {
            if (!action->isSeparator())
                entries << entryName(action->text()) + (action->isEnabled() ? "+" : "-");
        }
        return entries.join(u' ');
    }

    // The mouse, on the same character in both, which both must show.
    bool useMouse(const Operation &operation)
    {
        const std::optional<QPoint> plainPoint = pointAt(plain, localPosition(plain, operation.from));
        const std::optional<QPoint> editorPoint = pointAt(editor, localPosition(editor, operation.from));
        if (!plainPoint || !editorPoint)
            return false;
        if (operation.kind != Operation::TripleClick && !awayFromDoubleClick(*plainPoint, *editorPoint))
            return false;
        const QList<std::pair<QLineEdit *, QPoint>> both = {{plain, *plainPoint}, {editor, *editorPoint}};
        switch (operation.kind) {
        case Operation::Press:
            for (const auto &[edit, point] : both)
                click(edit, point, operation.modifiers);
            break;
        case Operation::DoubleClick:
        case Operation::TripleClick:
            for (const auto &[edit, point] : both) {
                click(edit, point);
                mouse(edit, QEvent::MouseButtonDblClick, point, Qt::LeftButton);
                mouse(edit, QEvent::MouseButtonRelease, point, Qt::NoButton);
                if (operation.kind == Operation::TripleClick)
                    click(edit, point);
            }
            m_doubleClicked.start();
            m_doubleClickPoints = {*plainPoint, *editorPoint};
            break;
        case Operation::Drag:
        case Operation::DragDown: {
            for (const auto &[edit, point] : both)
                mouse(edit, QEvent::MouseButtonPress, point, Qt::LeftButton);
            // The press may have moved the editor's window: the target is
            // taken from what it shows now.
            const int below = 3 * std::max(1, QGuiApplication::styleHints()->mouseQuickSelectionThreshold());
            QPoint plainTarget = *plainPoint + QPoint(0, below);
            QPoint editorTarget = *editorPoint + QPoint(0, below);
            if (operation.kind == Operation::Drag) {
                const std::optional<QPoint> plainTo = pointAt(plain, localPosition(plain, operation.to));
                const std::optional<QPoint> editorTo = pointAt(editor, localPosition(editor, operation.to));
                plainTarget = plainTo && editorTo ? *plainTo : *plainPoint;
                editorTarget = plainTo && editorTo ? *editorTo : *editorPoint;
            }
            mouse(plain, QEvent::MouseMove, plainTarget, Qt::LeftButton);
            mouse(editor, QEvent::MouseMove, editorTarget, Qt::LeftButton);
            mouse(plain, QEvent::MouseButtonRelease, plainTarget, Qt::NoButton);
            mouse(editor, QEvent::MouseButtonRelease, editorTarget, Qt::NoButton);
            break;
        }
        default:
            return false;
        }
        return true;
    }

    // A press near a double click made moments ago is a triple click, or not,
    // depending on the time each widget took: such a press is left out. Once
    // the moment is surely over, the widgets are let see that it is.
    bool awayFromDoubleClick(QPoint plainPoint, QPoint editorPoint)
    {
        if (!m_doubleClicked.isValid())
            return true;
        if (m_doubleClicked.elapsed() > 2 * QApplication::doubleClickInterval() + 200) {
            QCoreApplication::processEvents();
            m_doubleClicked.invalidate();
            return true;
        }
        const int near = 2 * QApplication::startDragDistance();
        return (plainPoint - m_doubleClickPoints.first).manhattanLength() >= near
               && (editorPoint - m_doubleClickPoints.second).manhattanLength() >= near;
    }

    // Mouse events straight to the widget, as the window would hand them on;
    // QTest's own keep state across widgets and may turn presses into
    // double clicks.
    static void mouse(QLineEdit *edit, QEvent::Type type, QPoint point, Qt::MouseButtons buttons,
                      Qt::KeyboardModifiers modifiers = {})
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, point, edit->mapToGlobal(point), button, buttons, modifiers);
        QApplication::sendEvent(edit, &event);
    }

    static void click(QLineEdit *edit, QPoint point, Qt::KeyboardModifiers modifiers = {})
    {
        mouse(edit, QEvent::MouseButtonPress, point, Qt::LeftButton, modifiers);
        mouse(edit, QEvent::MouseButtonRelease, point, Qt::NoButton, modifiers);
    }

    bool applyTo(QLineEdit *edit, const Operation &operation)
    {
        switch (operation.kind) {
        case Operation::Keys:
            if (operation.standard != QKeySequence::UnknownKey) {
                const QList<QKeySequence> bindings = QKeySequence::keyBindings(operation.standard);
                if (bindings.isEmpty())
                    return false;
                const QKeyCombination combination = bindings.first()[0];
                QTest::keyClick(edit, combination.key(), combination.keyboardModifiers());
            } else {
                QTest::keyClick(edit, Qt::Key(operation.key), operation.modifiers);
            }
            return true;
        case Operation::Type:
            for (const QString &character : splitCharacters(operation.text)) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
                QApplication::sendEvent(edit, &press);
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, character);
                QApplication::sendEvent(edit, &release);
            }
            return true;
        case Operation::Menu: {
            QMenu *shown = openMenu(edit);
            if (!shown)
                return false;
            if (edit == plain) {
                m_plainMenu = menuState(shown);
            } else if (menuState(shown) != m_plainMenu) {
                m_menuDifference = QStringLiteral("menu %1, plain %2").arg(menuState(shown), m_plainMenu);
            }
            for (QAction *action : shown->actions()) {
                if (entryName(action->text()) == operation.text && action->isEnabled())
                    action->trigger();
            }
            shown->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return true;
        }
        case Operation::Press:
        case Operation::DoubleClick:
        case Operation::TripleClick:
        case Operation::Drag:
        case Operation::DragDown:
            break;
        case Operation::Replace:
        case Operation::SetCursor: {
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(edit);
            if (!accessible || !accessible->editableTextInterface() || !accessible->textInterface())
                return false;
            const int from = localPosition(edit, operation.from);
            if (operation.kind == Operation::SetCursor) {
                accessible->textInterface()->setCursorPosition(from);
            } else {
                const int to = localPosition(edit, std::max(operation.from, operation.to));
                // QLineEdit::setText() with the text it already holds sends
                // no signal the editor could follow: only changes are made.
                if (edit == plain && QString(plain->text()).replace(from, to - from, operation.text) == plain->text())
                    return false;
                accessible->editableTextInterface()->replaceText(from, to, operation.text);
            }
            return true;
        }
        case Operation::Clipboard:
            break;
        }
        return false;
    }

    // Each character of `text` as one keystroke gives it: a surrogate pair
    // stays together.
    static QStringList splitCharacters(const QString &text)
    {
        QStringList out;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
            out << text.mid(i, length);
            i += length - 1;
        }
        return out;
    }

    QWidget m_window;
    QElapsedTimer m_doubleClicked;
    std::pair<QPoint, QPoint> m_doubleClickPoints;
    bool m_clipboardsDiffer = false;
    QString m_plainMenu;
    QString m_menuDifference;
};

// Runs `operations` on a fresh pair holding `text`; the first difference
// fails the test with the steps that led to it.
// Returns how often the plain line edit's own faults were set right; adds to
// `applied` the number of operations that could be applied (the others are
// skipped).
int runOperations(const QString &text, const QList<Operation> &operations, const QString &context = {},
                  qsizetype *applied = nullptr)
{
    // A run depends on nothing left by the one before it.
    QGuiApplication::clipboard()->setText(QStringLiteral("clip"));
    Pair pair(text);
    QString log = QStringLiteral("start \"%1\"").arg(text);
    QString difference = pair.difference();
    if (!difference.isEmpty()) {
        QTest::qFail(qPrintable(context + log + ": " + difference), __FILE__, __LINE__);
        return pair.qtFaults;
    }
    for (const Operation &operation : operations) {
        if (!pair.apply(operation))
            continue;
        if (applied)
            ++*applied;
        log += QStringLiteral("\n  ") + operation.describe();
        difference = pair.difference();
        if (!difference.isEmpty()) {
            QTest::qFail(qPrintable(context + log + "\n  -> " + difference), __FILE__, __LINE__);
            break;
        }
    }
    return pair.qtFaults;
}

qsizetype environmentNumber(const char *name, qsizetype fallback)
{
    bool ok = false;
    const qsizetype value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace

Q_DECLARE_METATYPE(QList<Operation>)

class TestValueLineEdit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void handPicked_data();
    void handPicked();
    void randomOperations();
    void editorOpensWithWholeValueSelected();
    void accessibleEditReachesTheList();
    void slotsActOnWholeValue();
    void clipboardKeepsWhatWasSelected();

private:
    QString m_long;
};

// Every context menu shown offscreen warns that the platform can neither
// raise it nor grab the keyboard for it: thousands of lines that would hide
// any other warning, and past QtTest's limit, the test's own reports.
namespace {

QtMessageHandler qtMessages = nullptr;

void dropPopupNoise(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1StringView("This plugin does not support")))
        return;
    qtMessages(type, context, message);
}

} // namespace

void TestValueLineEdit::initTestCase()
{
    qtMessages = qInstallMessageHandler(dropPopupNoise);
    // Words longer than the window, characters of two, three and four bytes
    // and one that combines with the letter before it.
    m_long = QStringLiteral("one twentyfourcharacterword-\u00e9\u20ac\U0001F600x e\u0301t, end.");
    QStringList unbound;
    for (QKeySequence::StandardKey key : editingKeys()) {
        if (QKeySequence::keyBindings(key).isEmpty())
            unbound << QString::number(int(key));
    }
    qInfo("%s: standard keys unbound here, so not pressed: %s", qPrintable(QGuiApplication::platformName()),
          qPrintable(unbound.join(u' ')));
}

void TestValueLineEdit::handPicked_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<Operation>>("operations");

    const QString &text = m_long;
    const QString longWord = QStringLiteral("a %1 b").arg(QString(40, u'w'));
    const QString many = QString(60, u'v');
    const auto repeated = [](const Operation &operation, int count) {
        return QList<Operation>(count, operation);
    };

    QTest::newRow("select all, menu delete") << text
        << QList<Operation>{standardKey(QKeySequence::SelectAll), menu("Delete")};
    QTest::newRow("select all, menu copy, paste at end") << text
        << QList<Operation>{standardKey(QKeySequence::SelectAll), menu("Copy"), key(Qt::Key_End),
                            standardKey(QKeySequence::Paste)};
    QTest::newRow("menu select all, menu cut, menu paste twice") << text
        << QList<Operation>{menu("Select All"), menu("Cut"), menu("Paste"), menu("Paste")};
    QTest::newRow("delete to end of line from the start") << text
        << QList<Operation>{key(Qt::Key_Home), standardKey(QKeySequence::DeleteEndOfLine)};
    QTest::newRow("delete the whole line from the middle") << text
        << (repeated(key(Qt::Key_Right), 20) << standardKey(QKeySequence::DeleteCompleteLine)
                                             << standardKey(QKeySequence::Paste));
    QTest::newRow("double-click a word longer than the window, type") << longWord
        << (repeated(key(Qt::Key_Left), 10) << at(Operation::DoubleClick, 4) << typed("x"));
    QTest::newRow("triple-click selects all") << longWord
        << QList<Operation>{at(Operation::TripleClick, 3), typed("y")};
    QTest::newRow("drag across the window, type") << many
        << QList<Operation>{key(Qt::Key_Home), at(Operation::Drag, 0, 16), typed("d")};
    QTest::newRow("drag below the line selects to the end") << many
        << QList<Operation>{key(Qt::Key_Home), at(Operation::DragDown, 3), key(Qt::Key_Delete)};
    QTest::newRow("select a word longer than the window, type") << longWord
        << QList<Operation>{key(Qt::Key_Home), key(Qt::Key_Right, Qt::ControlModifier),
                            key(Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier), typed("z")};
    QTest::newRow("selection past the window keeps its far end") << many
        << (QList<Operation>{key(Qt::Key_Home)} << repeated(key(Qt::Key_Right), 20)
                                                << key(Qt::Key_Home, Qt::ShiftModifier)
                                                << key(Qt::Key_End, Qt::ShiftModifier)
                                                << key(Qt::Key_Delete));
    QTest::newRow("end, select to start, one back, delete") << many
        << QList<Operation>{key(Qt::Key_End), key(Qt::Key_Home, Qt::ShiftModifier),
                            key(Qt::Key_Right, Qt::ShiftModifier), key(Qt::Key_Delete)};
    QTest::newRow("shift+click extends a selection from beyond the window") << many
        << QList<Operation>{key(Qt::Key_End), key(Qt::Key_Home, Qt::ShiftModifier),
                            at(Operation::Press, 6, 0, Qt::ShiftModifier), typed("s")};
    QTest::newRow("type, home, undo, redo") << text
        << QList<Operation>{typed("abc"), key(Qt::Key_Home), standardKey(QKeySequence::Undo),
                            standardKey(QKeySequence::Redo), standardKey(QKeySequence::Undo)};
    QTest::newRow("select all, type, undo") << text
        << QList<Operation>{standardKey(QKeySequence::SelectAll), typed("q"), standardKey(QKeySequence::Undo),
                            standardKey(QKeySequence::Undo), standardKey(QKeySequence::Redo)};
    QTest::newRow("menu undo and redo after deletions") << text
        << QList<Operation>{key(Qt::Key_Home), key(Qt::Key_Delete), key(Qt::Key_Delete), key(Qt::Key_End),
                            key(Qt::Key_Backspace), key(Qt::Key_Backspace), menu("Undo"), menu("Undo"),
                            menu("Redo"), menu("Redo")};
    QTest::newRow("undo a one-character selection removed leftwards") << text
        << QList<Operation>{key(Qt::Key_Left, Qt::ShiftModifier), key(Qt::Key_Delete),
                            standardKey(QKeySequence::Undo), standardKey(QKeySequence::Redo), typed("r")};
    QTest::newRow("left and right after select all") << text
        << QList<Operation>{standardKey(QKeySequence::SelectAll), key(Qt::Key_Left), typed("<"),
                            standardKey(QKeySequence::SelectAll), key(Qt::Key_Right), typed(">")};
    QTest::newRow("words longer than the window") << longWord
        << QList<Operation>{key(Qt::Key_Left, Qt::ControlModifier), key(Qt::Key_Left, Qt::ControlModifier),
                            key(Qt::Key_Right, Qt::ControlModifier), key(Qt::Key_Left),
                            key(Qt::Key_Backspace, Qt::ControlModifier), key(Qt::Key_Delete, Qt::ControlModifier)};
    QTest::newRow("multi-byte characters one by one") << text
        << (QList<Operation>{key(Qt::Key_End)} << repeated(key(Qt::Key_Left, Qt::ShiftModifier), 20)
                                               << typed("\u00e9\U0001F600\u0301") << repeated(key(Qt::Key_Backspace), 3)
                                               << key(Qt::Key_Home) << repeated(key(Qt::Key_Delete), 34));
    QTest::newRow("paste longer than the window over a selection") << text
        << QList<Operation>{clipboard(QString(50, u'p') + QStringLiteral("\u20ac")), key(Qt::Key_Home),
                            key(Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier),
                            standardKey(QKeySequence::Paste), standardKey(QKeySequence::Undo)};
    QTest::newRow("accessible edit and cursor") << text
        << QList<Operation>{key(Qt::Key_Home), replace(2, 5, QStringLiteral("ACCESS")),
                            at(Operation::SetCursor, 4), typed("t"), standardKey(QKeySequence::Undo)};
}

void TestValueLineEdit::handPicked()
{
    QFETCH(QString, text);
    QFETCH(QList<Operation>, operations);
    runOperations(text, operations);
}

// Seeded random sequences of every kind of operation.
void TestValueLineEdit::randomOperations()
{
    const qsizetype steps = environmentNumber("TOLVANE_EDITOR_STEPS", 3000);
    const qsizetype firstSeed = environmentNumber("TOLVANE_EDITOR_SEED", 1);
    constexpr qsizetype StepsPerSequence = 60;
    int qtFaults = 0;
    qsizetype generated = 0;
    qsizetype applied = 0;

    const QStringList pieces = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral(" "),
                                QStringLiteral("."), QStringLiteral("-"), QStringLiteral("word"),
                                QStringLiteral("\u00e9"), QStringLiteral("\u20ac"), QStringLiteral("\U0001F600"),
                                QStringLiteral("e\u0301"), QStringLiteral("\t"), QStringLiteral("  ")};

    for (qsizetype sequence = 0; sequence * StepsPerSequence < steps; ++sequence) {
        const qsizetype seed = firstSeed + sequence;
        std::mt19937 random{quint32(seed)};
        const auto below = [&](qsizetype bound) { return qsizetype(random() % quint32(std::max<qsizetype>(bound, 1))); };
        const auto someText = [&](qsizetype pieceCount) {
            QString out;
            for (qsizetype i = 0; i < pieceCount; ++i)
                out += pieces[below(pieces.size())];
            return out;
        };

        QList<Operation> operations;
        for (qsizetype step = 0; step < StepsPerSequence; ++step) {
            const qsizetype roll = below(100);
            if (roll < 20) {
                operations << typed(someText(1 + below(2)));
            } else if (roll < 62) {
                const QList<QKeySequence::StandardKey> &keys = editingKeys();
                operations << standardKey(keys[below(keys.size())]);
            } else if (roll < 72) {
                static const int plainKeys[] = {Qt::Key_Backspace, Qt::Key_Home, Qt::Key_End, Qt::Key_Left,
                                                Qt::Key_Right, Qt::Key_Delete};
                const Qt::KeyboardModifiers modifiers[] = {Qt::NoModifier, Qt::ShiftModifier, Qt::ControlModifier,
                                                           Qt::ControlModifier | Qt::ShiftModifier};
                operations << key(plainKeys[below(6)], modifiers[below(4)]);
            } else if (roll < 80) {
                static const char *const entries[] = {"Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"};
                operations << menu(QString::fromLatin1(entries[below(7)]));
            } else if (roll < 91) {
                const Operation::Kind kinds[] = {Operation::Press, Operation::DoubleClick, Operation::Drag,
                                                 Operation::DragDown};
                operations << at(kinds[below(4)], int(below(20)), int(below(20)),
                                 below(4) == 0 ? Qt::ShiftModifier : Qt::NoModifier);
            } else if (roll < 95) {
                operations << clipboard(someText(4 + below(12)));
            } else if (roll < 98) {
                operations << replace(int(below(20)), int(below(20)), u'R' + someText(below(3)));
            } else {
                operations << at(Operation::SetCursor, int(below(20)));
            }
        }
        generated += operations.size();
        qtFaults += runOperations(someText(below(20)), operations, QStringLiteral("seed %1: ").arg(seed), &applied);
        if (QTest::currentTestFailed())
            return;
    }
    qInfo("%lld steps, %lld applied; the plain line edit's own faults set right %d times", qlonglong(generated),
          qlonglong(applied), qtFaults);
    // Steps that cannot be applied are skipped; a pair that refused most of
    // them would compare next to nothing.
    QVERIFY2(applied * 20 >= generated * 17, qPrintable(QStringLiteral("%1 of %2 steps applied").arg(applied).arg(generated)));
}

// A grid over a list of one entry, shown, with the focus in its value cell.
class OpenGrid
{
public:
    explicit OpenGrid(const QByteArray &value)
    {
        list.append("Key", value);
        auto *layout = new QVBoxLayout(&m_window);
        m_grid = new KeyValueGrid(&list, 81, KeyValueGrid::Selection::Cell, &m_window);
        m_grid->setValuesEditable(true);
        layout->addWidget(m_grid);
        m_window.show();
        m_window.activateWindow();
    }

    // The editor the grid opened, or none.
    ValueLineEdit *editor()
    {
        if (!QTest::qWaitForWindowActive(&m_window))
            return nullptr;
        m_grid->setCurrentRow(0);
        m_grid->setFocus();
        QCoreApplication::processEvents();
        return qobject_cast<ValueLineEdit *>(m_grid->indexWidget(m_grid->model()->index(0, 1)));
    }

    KeyValueList list;

private:
    QWidget m_window;
    KeyValueGrid *m_grid;
};

// The item view opens the editor with everything selected: the whole value,
// not only the part the editor shows.
void TestValueLineEdit::editorOpensWithWholeValueSelected()
{
    const QByteArray value(100000, 'v');
    OpenGrid open(value);
    ValueLineEdit *editor = open.editor();
    QVERIFY(editor);
    QCOMPARE(editor->selectedValue().size(), value.size());
    QTest::keyClick(editor, Qt::Key_Q);
    QCOMPARE(open.list.value(0), QByteArray("q"));
}

// An edit through the accessibility interface is the operator's: it reaches
// the list at once, like a keystroke.
void TestValueLineEdit::accessibleEditReachesTheList()
{
    OpenGrid open(QByteArray(40000, 'v'));
    ValueLineEdit *editor = open.editor();
    QVERIFY(editor);
    QTest::keyClick(editor, Qt::Key_Home);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(editor);
    QVERIFY(accessible && accessible->editableTextInterface());
    accessible->editableTextInterface()->replaceText(0, 1, QStringLiteral("A11Y"));
    QCOMPARE(open.list.value(0), "A11Y" + QByteArray(39999, 'v'));
}

// Through the meta-object, as a menu or a tool calls slots by name: the
// editor's own, on the whole value, not QLineEdit's on the shown window.
void TestValueLineEdit::slotsActOnWholeValue()
{
    const QByteArray value = QByteArray("0123456789").repeated(100);
    ValueLineEdit editor(nullptr, 16);
    editor.setValue(value);
    editor.selectWholeValue();
    QVERIFY(editor.text().size() < value.size());

    QVERIFY(QMetaObject::invokeMethod(&editor, "copy"));
    QCOMPARE(QGuiApplication::clipboard()->text().toUtf8(), value);
    QVERIFY(QMetaObject::invokeMethod(&editor, "cut"));
    QCOMPARE(editor.value(), QByteArray());
    QVERIFY(QMetaObject::invokeMethod(&editor, "undo"));
    QCOMPARE(editor.value(), value);
    QVERIFY(QMetaObject::invokeMethod(&editor, "redo"));
    QCOMPARE(editor.value(), QByteArray());
    QVERIFY(QMetaObject::invokeMethod(&editor, "paste"));
    QCOMPARE(editor.value(), value);
    QVERIFY(QMetaObject::invokeMethod(&editor, "paste"));
    QCOMPARE(editor.value(), value + value);

    // Each of them is an edit of the operator's, handed on like a keystroke.
    QVERIFY(editor.takeEdited());
    editor.setReadOnly(true);
    QVERIFY(QMetaObject::invokeMethod(&editor, "undo"));
    QVERIFY(QMetaObject::invokeMethod(&editor, "cut"));
    QVERIFY(QMetaObject::invokeMethod(&editor, "paste"));
    QCOMPARE(editor.value(), value + value);
    QVERIFY(!editor.takeEdited());
}

// Copying puts the selection on the clipboard as it is at that moment;
// editing the value afterwards does not change what is pasted.
void TestValueLineEdit::clipboardKeepsWhatWasSelected()
{
    const QByteArray value = "start " + QByteArray(300 * 1024, 'v') + " end";
    ValueLineEdit editor(nullptr, 64);
    editor.setValue(value);
    editor.selectWholeValue();
    QTest::keyClick(&editor, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClicks(&editor, QStringLiteral("typed over"));
    QTest::keyClick(&editor, Qt::Key_Home);
    QTest::keyClick(&editor, Qt::Key_Delete);
    QCOMPARE(editor.value(), QByteArray("yped over"));
    QCOMPARE(QGuiApplication::clipboard()->text().toUtf8(), value);
    QTest::keyClick(&editor, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(editor.value(), value + "yped over");
}

QTEST_MAIN(TestValueLineEdit)
#include "tst_valuelineedit.moc"
