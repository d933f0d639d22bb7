#include "valuelineedit.h"

#include "entryguard.h"
#include "narrow.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QStyleHints>

#include <algorithm>
#include <limits>
#include <utility>

namespace Tolvane {

namespace {

// What QLineEdit takes as typed text rather than a command.
bool isAcceptableInput(const QKeyEvent *event)
{
    const QString text = event->text();
    if (text.isEmpty())
        return false;
    const QChar c = text.at(0);
    if (c.category() == QChar::Other_Format)
        return true;
    if (event->modifiers() == Qt::ControlModifier
        || event->modifiers() == (Qt::ShiftModifier | Qt::ControlModifier))
        return false;
    return c.isPrint() || c.category() == QChar::Other_PrivateUse
           || (c.isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate());
}

// On the Windows keyboard scheme Left and Right move from the cursor even
// with a selection; elsewhere they first go to the selection's edge. Ctrl+Y
// redoes on that scheme alone, and the scheme itself is not public.
bool windowsKeyboardScheme()
{
    return QKeySequence::keyBindings(QKeySequence::Redo).contains(QKeySequence(Qt::CTRL | Qt::Key_Y));
}

QString withShortcut(const QString &text, QKeySequence::StandardKey key)
{
    if (QCoreApplication::testAttribute(Qt::AA_DontShowShortcutsInContextMenus))
        return text;
    const QString shortcut = QKeySequence(key).toString(QKeySequence::NativeText);
    return shortcut.isEmpty() ? text : text + u'\t' + shortcut;
}

// Text on the clipboard that is copied out of the value's pieces only when
// someone reads it: selecting or copying all of a long value costs nothing
// until it is pasted somewhere. The pieces never change, so what is read is
// what was selected when it was put there.
class SelectedText : public QMimeData
{
public:
    explicit SelectedText(PieceText text) : m_text(std::move(text)) {}

    QStringList formats() const override { return {PlainText}; }
    bool hasFormat(const QString &format) const override { return format == PlainText; }

protected:
    QVariant retrieveData(const QString &format, QMetaType type) const override
    {
        if (format != PlainText)
            return {};
        if (!m_read) {
            m_shown = fromNarrow(m_text.toByteArray());
            m_text = {};
            m_read = true;
        }
        return type.id() == QMetaType::QByteArray ? QVariant(m_shown.toUtf8()) : QVariant(m_shown);
    }

private:
    static inline const QString PlainText = QStringLiteral("text/plain");
    mutable PieceText m_text;
    mutable QString m_shown;
    mutable bool m_read = false;
};

} // namespace

ValueLineEdit::ValueLineEdit(QWidget *parent, qsizetype windowBytes)
    : QLineEdit(parent),
      m_windowBytes(std::max<qsizetype>(windowBytes, 4)),
      // An arrow key lays out no more than the window would hold, and a few
      // hundred characters at most, unless a word runs on past that.
      m_model(std::min<qsizetype>(m_windowBytes, 256))
{
    // A line edit cuts its text to 32767 characters by default, silently;
    // the window is short, but what it is given is never cut.
    setMaxLength(std::numeric_limits<int>::max());
    // The line edit changes its window itself only when called from outside
    // (the item view's selectAll(), the accessibility interface, a drop):
    // such changes are followed into the value.
    connect(this, &QLineEdit::selectionChanged, this, &ValueLineEdit::followWindowSelection);
    connect(this, &QLineEdit::cursorPositionChanged, this, &ValueLineEdit::followWindowSelection);
    connect(this, &QLineEdit::textEdited, this, &ValueLineEdit::followWindowEdit);
    connect(this, &QLineEdit::textChanged, this, &ValueLineEdit::followWindowText);
}

void ValueLineEdit::setValue(const PieceText &value)
{
    m_model.reset(value);
    m_edited = false;
    m_windowStale = true;
    showModel();
}

void ValueLineEdit::replaceValue(const PieceText &value)
{
    setValue(value);
    m_edited = true;
    emit valueEdited();
}

bool ValueLineEdit::takeEdited()
{
    return std::exchange(m_edited, false);
}

void ValueLineEdit::selectWholeValue()
{
    perform([this] { m_model.selectAll(); });
}

// A key, a click or a menu entry that fails ends there: editFailed tells of
// it, and the window is shown afresh at the next one.
template <typename Operation> void ValueLineEdit::perform(Operation &&operation, bool underMouse)
{
    guardEntry(
        [&] {
            operation();
            const bool changed = m_model.takeChanged();
            m_windowStale = m_windowStale || changed;
            showModel(underMouse);
            if (changed) {
                m_edited = true;
                emit valueEdited();
            }
        },
        [this](const QString &failure) {
            m_windowStale = true;
            emit editFailed(failure);
        });
}

void ValueLineEdit::undo()
{
    perform([this] { undoStep(); });
}

void ValueLineEdit::redo()
{
    perform([this] { redoStep(); });
}

void ValueLineEdit::cut()
{
    perform([this] { cutSelection(); });
}

void ValueLineEdit::copy() const
{
    copySelection(QClipboard::Clipboard);
}

void ValueLineEdit::paste()
{
    if (!isReadOnly())
        perform([this] { pasteFrom(QClipboard::Clipboard); });
}

// A read-only line edit keeps its history but takes no step through it.
void ValueLineEdit::undoStep()
{
    if (!isReadOnly())
        m_model.undo();
}

void ValueLineEdit::redoStep()
{
    if (!isReadOnly())
        m_model.redo();
}

// ---- The clipboard ------------------------------------------------------------

void ValueLineEdit::copySelection(QClipboard::Mode mode) const
{
    if (m_model.hasSelection())
        QGuiApplication::clipboard()->setMimeData(new SelectedText(m_model.selectedPieces()), mode);
}

void ValueLineEdit::cutSelection()
{
    if (!isReadOnly() && m_model.hasSelection()) {
        copySelection(QClipboard::Clipboard);
        m_model.del();
    }
}

void ValueLineEdit::pasteFrom(QClipboard::Mode mode)
{
    m_model.paste(toNarrow(QGuiApplication::clipboard()->text(mode)));
}

// ---- The window -------------------------------------------------------------

// The window stays where it is while the cursor keeps clear of its edges,
// so that the text does not jump under the operator's eyes; otherwise it is
// centred on the cursor again. Under the mouse it stays while it holds the
// cursor at all: the second click of a double click must find the text the
// first one found.
void ValueLineEdit::showModel(bool underMouse)
{
    const qsizetype cursorAt = m_model.cursor();
    const qsizetype size = m_model.size();
    const qsizetype margin = m_windowBytes / 8;
    qsizetype begin = m_model.characterStart(std::min(m_windowStart, size));
    qsizetype end = m_model.characterStart(std::min(size, begin + m_windowBytes));
    const bool clear = cursorAt >= begin + (begin > 0 ? margin : 0)
                       && cursorAt <= end - (end < size ? margin : 0);
    // A selection going on past the window's edge from a cursor right at that
    // edge would not show at all: then the window moves even so.
    const qsizetype shownEnd = m_windowStart + m_windowLength;
    const qsizetype farEnd = m_model.anchor();
    const bool selectionHidden = (cursorAt == m_windowStart && farEnd < cursorAt)
                                 || (cursorAt == shownEnd && farEnd > cursorAt);
    if (underMouse && !m_windowStale && !selectionHidden && cursorAt >= m_windowStart
        && cursorAt <= shownEnd) {
        begin = m_windowStart;
        end = m_windowStart + m_windowLength;
    } else if (!clear) {
        begin = std::max<qsizetype>(0, cursorAt - m_windowBytes / 2);
        end = std::min(size, begin + m_windowBytes);
        begin = m_model.characterStart(std::max<qsizetype>(0, std::min(begin, end - m_windowBytes)));
        end = m_model.characterStart(end);
    }
    m_showing = true;
    if (m_windowStale || begin != m_windowStart || end - begin != m_windowLength) {
        m_windowStart = begin;
        m_windowLength = end - begin;
        m_shownBytes = m_model.bytes(begin, end - begin);
        m_shownText = fromNarrow(m_shownBytes);
        setText(m_shownText);
        m_windowStale = false;
    }
    const int cursor = inWindow(cursorAt);
    const int anchor = inWindow(m_model.anchor());
    if (anchor == cursor)
        QLineEdit::setCursorPosition(cursor);
    else
        QLineEdit::setSelection(anchor, cursor - anchor);
    m_showing = false;
}

// A position of the value in the window's text, the window's nearer edge
// for one outside it.
int ValueLineEdit::inWindow(qsizetype position) const
{
    position = std::clamp(position, m_windowStart, m_windowStart + m_windowLength);
    return int(fromNarrow(QByteArrayView(m_shownBytes).first(position - m_windowStart)).size());
}

qsizetype ValueLineEdit::inValue(int position) const
{
    const QString shown = text();
    position = std::clamp(position, 0, int(shown.size()));
    // The value has no place between the two halves of a surrogate pair.
    if (position > 0 && position < shown.size() && shown.at(position).isLowSurrogate()
        && shown.at(position - 1).isHighSurrogate())
        --position;
    return m_windowStart + toNarrow(QStringView(shown).first(position)).size();
}

qsizetype ValueLineEdit::atPoint(const QPoint &point)
{
    return inValue(cursorPositionAt(point));
}

// The window's selection was changed from outside: it becomes the value's.
// Where it ends at an edge of the window behind which the value's selection
// goes on, that far end stays, so a call that leaves the window's selection
// as it was changes nothing.
void ValueLineEdit::followWindowSelection()
{
    if (m_showing || text() != m_shownText)
        return;
    const qsizetype cursor = inValue(cursorPosition());
    qsizetype anchor = cursor;
    if (hasSelectedText()) {
        const int windowAnchor = cursorPosition() == selectionStart() ? selectionEnd() : selectionStart();
        anchor = inValue(windowAnchor);
        const qsizetype current = m_model.anchor();
        if ((windowAnchor == 0 && current < m_windowStart)
            || (windowAnchor == text().size() && current > m_windowStart + m_windowLength))
            anchor = current;
    }
    m_model.place(cursor, anchor);
}

// The window's text was edited by the line edit itself (a drop): the value
// takes the window's new text, and the cursor and selection as it has them.
void ValueLineEdit::followWindowEdit()
{
    if (m_showing)
        return;
    absorbWindowText();
    followWindowSelection();
    // The window already shows the change: it is handed on here at once.
    m_model.takeChanged();
    m_edited = true;
    emit valueEdited();
}

// The window's text was set from outside, as the accessibility interface
// does: the value takes it, and as after QLineEdit::setText() the cursor
// goes to the end and the undo history is gone.
void ValueLineEdit::followWindowText()
{
    if (m_showing || text() == m_shownText)
        return;
    absorbWindowText();
    perform([this] { m_model.setSelection(m_model.size(), 0); });
}

void ValueLineEdit::absorbWindowText()
{
    m_shownText = text();
    m_shownBytes = toNarrow(m_shownText);
    m_model.replaceSpan(m_windowStart, m_windowLength, m_shownBytes);
    m_windowLength = m_shownBytes.size();
}

// ---- Events -------------------------------------------------------------------

// The keys as QLineEdit takes them, in the same order.
void ValueLineEdit::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Enter || event->key() == Qt::Key_Return) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    const bool readOnly = isReadOnly();
    bool unknown = false;
    perform([&] {
        const bool collapse = m_model.hasSelection() && !windowsKeyboardScheme();
        const auto stop = [this](bool forward, QTextLayout::CursorMode mode = QTextLayout::SkipCharacters) {
            return m_model.cursorStop(m_model.cursor(), forward, mode);
        };
        if (event->matches(QKeySequence::Undo)) {
            undoStep();
        } else if (event->matches(QKeySequence::Redo)) {
            redoStep();
        } else if (event->matches(QKeySequence::SelectAll)) {
            m_model.selectAll();
        } else if (event->matches(QKeySequence::Copy)) {
            copySelection(QClipboard::Clipboard);
        } else if (event->matches(QKeySequence::Paste)) {
            if (!readOnly) {
                const bool selection = event->modifiers() == (Qt::CTRL | Qt::SHIFT)
                                       && event->key() == Qt::Key_Insert
                                       && QGuiApplication::clipboard()->supportsSelection();
                pasteFrom(selection ? QClipboard::Selection : QClipboard::Clipboard);
            }
        } else if (event->matches(QKeySequence::Cut)) {
            cutSelection();
        } else if (event->matches(QKeySequence::DeleteEndOfLine)) {
            if (!readOnly) {
                m_model.setSelection(m_model.cursor(), m_model.size());
                copySelection(QClipboard::Clipboard);
                m_model.del();
            }
        } else if (event->matches(QKeySequence::MoveToStartOfLine)
                   || event->matches(QKeySequence::MoveToStartOfBlock)) {
            m_model.moveCursor(0, false);
        } else if (event->matches(QKeySequence::MoveToEndOfLine)
                   || event->matches(QKeySequence::MoveToEndOfBlock)) {
            m_model.moveCursor(m_model.size(), false);
        } else if (event->matches(QKeySequence::SelectStartOfLine)
                   || event->matches(QKeySequence::SelectStartOfBlock)) {
            m_model.moveCursor(0, true);
        } else if (event->matches(QKeySequence::SelectEndOfLine)
                   || event->matches(QKeySequence::SelectEndOfBlock)) {
            m_model.moveCursor(m_model.size(), true);
        } else if (event->matches(QKeySequence::MoveToNextChar)) {
            m_model.moveCursor(collapse ? m_model.selectionEnd() : stop(true), false);
        } else if (event->matches(QKeySequence::SelectNextChar)) {
            m_model.moveCursor(stop(true), true);
        } else if (event->matches(QKeySequence::MoveToPreviousChar)) {
            m_model.moveCursor(collapse ? m_model.selectionStart() : stop(false), false);
        } else if (event->matches(QKeySequence::SelectPreviousChar)) {
            m_model.moveCursor(stop(false), true);
        } else if (event->matches(QKeySequence::MoveToNextWord)) {
            m_model.moveCursor(stop(true, QTextLayout::SkipWords), false);
        } else if (event->matches(QKeySequence::MoveToPreviousWord)) {
            m_model.moveCursor(stop(false, QTextLayout::SkipWords), false);
        } else if (event->matches(QKeySequence::SelectNextWord)) {
            m_model.moveCursor(stop(true, QTextLayout::SkipWords), true);
        } else if (event->matches(QKeySequence::SelectPreviousWord)) {
            m_model.moveCursor(stop(false, QTextLayout::SkipWords), true);
        } else if (event->matches(QKeySequence::Delete)) {
            if (!readOnly)
                m_model.del();
        } else if (event->matches(QKeySequence::DeleteEndOfWord)) {
            if (!readOnly) {
                m_model.moveCursor(stop(true, QTextLayout::SkipWords), true);
                m_model.del();
            }
        } else if (event->matches(QKeySequence::DeleteStartOfWord)) {
            if (!readOnly) {
                m_model.moveCursor(stop(false, QTextLayout::SkipWords), true);
                if (m_model.hasSelection())
                    m_model.del();
            }
        } else if (event->matches(QKeySequence::DeleteCompleteLine)) {
            if (!readOnly) {
                m_model.setSelection(0, m_model.size());
                copySelection(QClipboard::Clipboard);
                m_model.del();
            }
        } else if (event->modifiers() & Qt::ControlModifier) {
            if (event->key() == Qt::Key_Backspace) {
                if (!readOnly) {
                    m_model.moveCursor(stop(false, QTextLayout::SkipWords), true);
                    m_model.del();
                }
            } else if (event->key() != Qt::Key_Up && event->key() != Qt::Key_Down) {
                unknown = true;
            }
        } else if (event->key() == Qt::Key_Backspace) {
            if (!readOnly)
                m_model.backspace();
        } else {
            unknown = true;
        }
        if (unknown && !readOnly && isAcceptableInput(event)) {
            m_model.insert(toNarrow(event->text()));
            unknown = false;
        } else if (!unknown && QGuiApplication::clipboard()->supportsSelection()) {
            copySelection(QClipboard::Selection);
        }
    });
    event->setAccepted(!unknown);
}

// Committed text goes into the value; text still being composed is only
// shown, by the line edit, at the cursor.
void ValueLineEdit::inputMethodEvent(QInputMethodEvent *event)
{
    if (isReadOnly()) {
        event->ignore();
        return;
    }
    const bool input = !event->commitString().isEmpty() || !event->preeditString().isEmpty()
                       || event->replacementLength() > 0;
    perform([&] {
        m_model.commitInput(input, event->replacementStart(), event->replacementLength(),
                            toNarrow(event->commitString()));
    });
    guardEntry(
        [&] {
            QInputMethodEvent composing(event->preeditString(), event->attributes());
            QLineEdit::inputMethodEvent(&composing);
        },
        [this](const QString &failure) { emit editFailed(failure); });
    event->accept();
}

void ValueLineEdit::mousePressEvent(QMouseEvent *event)
{
    m_pressPosition = event->position().toPoint();
    if (event->button() == Qt::RightButton)
        return;
    if (m_tripleClickTimer.isActive()
        && (m_pressPosition - m_tripleClickPosition).manhattanLength() < QApplication::startDragDistance()) {
        perform([this] { m_model.selectAll(); });
        return;
    }
    const bool mark = event->modifiers() & Qt::ShiftModifier;
    const qsizetype position = atPoint(m_pressPosition);
    perform([&] { m_model.moveCursor(position, mark); }, true);
}

void ValueLineEdit::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    // Dragging well below or above the line selects to its end or start.
    const int threshold = QGuiApplication::styleHints()->mouseQuickSelectionThreshold();
    const QPoint at = event->position().toPoint();
    const bool leftToRight = layoutDirection() == Qt::LeftToRight;
    qsizetype position = atPoint(at);
    if (threshold > 0 && at.y() > m_pressPosition.y() + threshold)
        position = leftToRight ? m_model.size() : 0;
    else if (threshold > 0 && at.y() + threshold < m_pressPosition.y())
        position = leftToRight ? 0 : m_model.size();
    perform([&] { m_model.moveCursor(position, true); }, true);
}

void ValueLineEdit::mouseReleaseEvent(QMouseEvent *event)
{
    if (!QGuiApplication::clipboard()->supportsSelection())
        return;
    if (event->button() == Qt::LeftButton) {
        guardEntry([this] { copySelection(QClipboard::Selection); },
                   [this](const QString &failure) { emit editFailed(failure); });
    } else if (!isReadOnly() && event->button() == Qt::MiddleButton) {
        perform([this] {
            m_model.deselect();
            pasteFrom(QClipboard::Selection);
        });
    }
}

void ValueLineEdit::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const qsizetype position = atPoint(event->position().toPoint());
    perform([&] { m_model.selectWordAt(position); }, true);
    m_tripleClickPosition = event->position().toPoint();
    m_tripleClickTimer.start(QApplication::doubleClickInterval(), this);
}

void ValueLineEdit::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_tripleClickTimer.timerId())
        m_tripleClickTimer.stop();
    else
        QLineEdit::timerEvent(event);
}

// Tab into a line edit with nothing selected selects everything in it.
void ValueLineEdit::focusInEvent(QFocusEvent *event)
{
    const bool selectAll = (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason
                            || event->reason() == Qt::ShortcutFocusReason)
                           && !m_model.hasSelection();
    QLineEdit::focusInEvent(event);
    if (selectAll)
        selectWholeValue();
}

// The menu QLineEdit gives, with the entries acting on the value.
void ValueLineEdit::contextMenuEvent(QContextMenuEvent *event)
{
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("valueEditMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto add = [&](const char *name, const QString &text, const char *icon, bool enabled,
                         auto command) {
        QAction *action = menu->addAction(text);
        action->setObjectName(QLatin1StringView(name));
        action->setEnabled(enabled);
        const QIcon themed = QIcon::fromTheme(QLatin1StringView(icon));
        if (!themed.isNull())
            action->setIcon(themed);
        connect(action, &QAction::triggered, this, [this, command] { perform(command); });
    };
    const bool editable = !isReadOnly();
    const bool selection = m_model.hasSelection();
    if (editable) {
        add("valueUndo", withShortcut(QLineEdit::tr("&Undo"), QKeySequence::Undo), "edit-undo",
            m_model.canUndo(), [this] { undoStep(); });
        add("valueRedo", withShortcut(QLineEdit::tr("&Redo"), QKeySequence::Redo), "edit-redo",
            m_model.canRedo(), [this] { redoStep(); });
        menu->addSeparator();
        add("valueCut", withShortcut(QLineEdit::tr("Cu&t"), QKeySequence::Cut), "edit-cut", selection,
            [this] { cutSelection(); });
    }
    add("valueCopy", withShortcut(QLineEdit::tr("&Copy"), QKeySequence::Copy), "edit-copy", selection,
        [this] { copySelection(QClipboard::Clipboard); });
    if (editable) {
        add("valuePaste", withShortcut(QLineEdit::tr("&Paste"), QKeySequence::Paste), "edit-paste",
            !QGuiApplication::clipboard()->text().isEmpty(), [this] { pasteFrom(QClipboard::Clipboard); });
        add("valueDelete", QLineEdit::tr("Delete"), "edit-delete", selection, [this] { m_model.deleteSelected(); });
    }
    menu->addSeparator();
    add("valueSelectAll", withShortcut(QLineEdit::tr("Select All"), QKeySequence::SelectAll),
        "edit-select-all",
        m_model.size() > 0
            && !(m_model.selectionStart() == 0 && m_model.selectionEnd() == m_model.size()),
        [this] { m_model.selectAll(); });
    menu->popup(event->globalPos());
}

} // namespace Tolvane
