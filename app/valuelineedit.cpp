#include "valuelineedit.h"

#include "narrow.h"
#include "utf8.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QStyleHints>

#include <algorithm>
#include <limits>
#include <utility>

namespace Tolvane {

namespace {

// The value is UTF-8, as all narrow text is to Qt 6 on Linux.
qsizetype characterStart(const QByteArray &text, qsizetype at)
{
    return utf8CharacterStart(text, at);
}

// Where the character that starts at `at` ends.
qsizetype afterCharacter(const QByteArray &text, qsizetype at)
{
    const uchar lead = uchar(text[at]);
    const qsizetype length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    return std::min(text.size(), at + length);
}

// `from`, moved by `units` UTF-16 code units, as input methods count.
qsizetype movedByUnits(const QByteArray &text, qsizetype from, qsizetype units)
{
    while (units > 0 && from < text.size()) {
        const qsizetype next = afterCharacter(text, from);
        units -= next - from == 4 ? 2 : 1;
        from = next;
    }
    while (units < 0 && from > 0) {
        const qsizetype previous = characterStart(text, from - 1);
        units += from - previous == 4 ? 2 : 1;
        from = previous;
    }
    return from;
}

// A byte that is a whole character and, to a text layout, part of a word:
// neither a blank nor one of the characters that end words.
bool isPlainWordByte(char byte)
{
    static constexpr QLatin1StringView separators(".,?!@#$:;-<>[](){}=/+%&^*'\"`~|\\");
    return uchar(byte) > 0x20 && uchar(byte) < 0x7F && !separators.contains(QLatin1Char(byte));
}

// The text as QLineEdit lays it out: control characters and line breaks
// show as blanks, which also makes them word boundaries.
QString asLaidOut(QString text)
{
    for (QChar &c : text) {
        if ((c.unicode() < 0x20 && c.unicode() != 0x09) || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator || c == QChar::ObjectReplacementCharacter)
            c = QChar(0x0020);
    }
    return text;
}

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

} // namespace

ValueLineEdit::ValueLineEdit(QWidget *parent, qsizetype windowBytes)
    : QLineEdit(parent), m_windowBytes(std::max<qsizetype>(windowBytes, 4))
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

void ValueLineEdit::setValue(const QByteArray &value)
{
    m_value = value;
    m_cursor = m_value.size();
    m_selectionStart = m_selectionEnd = 0;
    m_history.clear();
    m_undoState = 0;
    m_separator = false;
    m_edited = false;
    m_windowStale = true;
    showModel();
}

void ValueLineEdit::replaceValue(const QByteArray &value)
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
    perform([this] { selectAllOfValue(); });
}

qsizetype ValueLineEdit::valueAnchor() const
{
    if (!hasSelection())
        return m_cursor;
    return m_cursor == m_selectionStart ? m_selectionEnd : m_selectionStart;
}

QByteArray ValueLineEdit::selectedValue() const
{
    return hasSelection() ? m_value.mid(m_selectionStart, m_selectionEnd - m_selectionStart) : QByteArray();
}

template <typename Operation> void ValueLineEdit::perform(Operation &&operation, bool underMouse)
{
    m_changed = false;
    operation();
    m_windowStale = m_windowStale || m_changed;
    showModel(underMouse);
    if (std::exchange(m_changed, false)) {
        m_edited = true;
        emit valueEdited();
    }
}

// ---- QLineEdit's editing, on the whole value ------------------------------

void ValueLineEdit::moveCursor(qsizetype position, bool mark)
{
    if (position != m_cursor)
        separate();
    if (mark) {
        const qsizetype anchor = valueAnchor();
        m_selectionStart = std::min(anchor, position);
        m_selectionEnd = std::max(anchor, position);
    } else {
        deselect();
    }
    m_cursor = position;
}

void ValueLineEdit::selectAllOfValue()
{
    m_selectionStart = m_selectionEnd = m_cursor = 0;
    moveCursor(m_value.size(), true);
}

void ValueLineEdit::setSelection(qsizetype start, qsizetype length)
{
    if (length > 0) {
        m_selectionStart = start;
        m_selectionEnd = std::min(start + length, m_value.size());
        m_cursor = m_selectionEnd;
    } else if (length < 0) {
        m_selectionStart = std::max<qsizetype>(start + length, 0);
        m_selectionEnd = start;
        m_cursor = m_selectionStart;
    } else {
        deselect();
        m_cursor = start;
    }
}

void ValueLineEdit::deselect()
{
    m_selectionStart = m_selectionEnd = 0;
}

void ValueLineEdit::addCommand(Command command, qsizetype separatorCursor)
{
    m_history.resize(m_undoState);
    if (m_separator && m_undoState > 0 && m_history.back().type != Command::Separator)
        m_history.push_back({Command::Separator, separatorCursor, {}, m_selectionStart, m_selectionEnd});
    m_separator = false;
    m_history.push_back(std::move(command));
    m_undoState = m_history.size();
}

void ValueLineEdit::insert(const QByteArray &text)
{
    removeSelectedText();
    internalInsert(text);
}

void ValueLineEdit::internalInsert(const QByteArray &text)
{
    if (text.isEmpty())
        return;
    // QLineEdit has already moved its cursor on by one code unit when it
    // records where a redo that stops before this insertion leaves it: one
    // character into the text that follows, half of a surrogate pair (which
    // the value rounds down), or one past the end (which it rounds to it).
    qsizetype separatorCursor = m_cursor + 1;
    if (m_cursor < m_value.size()) {
        const qsizetype next = afterCharacter(m_value, m_cursor);
        separatorCursor = next - m_cursor == 4 ? m_cursor : next;
    }
    addCommand({Command::Insert, m_cursor, text}, separatorCursor);
    m_value.insert(m_cursor, text);
    m_cursor += text.size();
    m_changed = true;
}

void ValueLineEdit::removeCharacters(qsizetype position, qsizetype length, Command::Type type)
{
    addCommand({type, position, m_value.mid(position, length)}, m_cursor);
    m_value.remove(position, length);
    m_changed = true;
}

void ValueLineEdit::removeSelectedText()
{
    if (!hasSelection())
        return;
    separate();
    addCommand({Command::SetSelection, m_cursor, {}, m_selectionStart, m_selectionEnd}, m_cursor);
    // Undo puts the cursor back at the start of what it restores when the
    // cursor was there, and after it otherwise.
    const bool cursorAtStart = m_cursor == m_selectionStart;
    removeCharacters(m_selectionStart, m_selectionEnd - m_selectionStart,
                     cursorAtStart ? Command::DeleteSelection : Command::RemoveSelection);
    if (m_cursor > m_selectionStart)
        m_cursor -= std::min(m_cursor, m_selectionEnd) - m_selectionStart;
    deselect();
}

void ValueLineEdit::backspace()
{
    if (hasSelection()) {
        removeSelectedText();
    } else if (m_cursor > 0) {
        // The cursor goes back first: a separator the removal adds to the
        // history records it there, as QLineEdit's does.
        const qsizetype end = m_cursor;
        m_cursor = characterStart(m_value, end - 1);
        removeCharacters(m_cursor, end - m_cursor, Command::Remove);
    }
}

// Delete takes the whole character cluster after the cursor, as the layout
// sees it (a letter with its accents).
void ValueLineEdit::del()
{
    if (hasSelection()) {
        removeSelectedText();
    } else if (m_cursor < m_value.size()) {
        removeCharacters(m_cursor, cursorStop(m_cursor, true) - m_cursor, Command::Delete);
    }
}

void ValueLineEdit::undo()
{
    if (isReadOnly() || m_undoState == 0)
        return;
    deselect();
    while (m_undoState > 0) {
        const Command &command = m_history[--m_undoState];
        switch (command.type) {
        case Command::Insert:
            m_value.remove(command.position, command.text.size());
            m_cursor = command.position;
            break;
        case Command::SetSelection:
            placeAsRecorded(command);
            break;
        case Command::Remove:
        case Command::RemoveSelection:
            m_value.insert(command.position, command.text);
            m_cursor = command.position + command.text.size();
            break;
        case Command::Delete:
        case Command::DeleteSelection:
            m_value.insert(command.position, command.text);
            m_cursor = command.position;
            break;
        case Command::Separator:
            continue;
        }
        if (m_undoState > 0) {
            const Command::Type next = m_history[m_undoState - 1].type;
            if (next != command.type && next < Command::RemoveSelection
                && (command.type < Command::RemoveSelection || next == Command::Separator))
                break;
        }
    }
    m_changed = true;
}

// A separator is recorded before later commands move the text on, so its
// positions can fall inside a character once redone; QLineEdit then leaves
// its cursor between the halves of a surrogate pair, the value never does.
void ValueLineEdit::placeAsRecorded(const Command &command)
{
    const auto place = [this](qsizetype at) { return characterStart(m_value, std::min(at, m_value.size())); };
    m_selectionStart = place(command.selectionStart);
    m_selectionEnd = place(command.selectionEnd);
    m_cursor = place(command.position);
}

void ValueLineEdit::redo()
{
    if (isReadOnly() || m_undoState >= m_history.size())
        return;
    deselect();
    while (m_undoState < m_history.size()) {
        const Command &command = m_history[m_undoState++];
        switch (command.type) {
        case Command::Insert:
            m_value.insert(command.position, command.text);
            m_cursor = command.position + command.text.size();
            break;
        case Command::SetSelection:
        case Command::Separator:
            placeAsRecorded(command);
            break;
        case Command::Remove:
        case Command::Delete:
        case Command::RemoveSelection:
        case Command::DeleteSelection:
            m_value.remove(command.position, command.text.size());
            deselect();
            m_cursor = command.position;
            break;
        }
        if (m_undoState < m_history.size()) {
            const Command::Type next = m_history[m_undoState].type;
            if (next != command.type && command.type < Command::RemoveSelection && next != Command::Separator
                && (next < Command::RemoveSelection || command.type == Command::Separator))
                break;
        }
    }
    m_changed = true;
}

void ValueLineEdit::copy(QClipboard::Mode mode) const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(fromNarrow(QByteArrayView(m_value).sliced(
                                                  m_selectionStart, m_selectionEnd - m_selectionStart)),
                                              mode);
}

void ValueLineEdit::paste(QClipboard::Mode mode)
{
    const QString clip = QGuiApplication::clipboard()->text(mode);
    if (!clip.isEmpty() || hasSelection()) {
        separate();
        insert(toNarrow(clip));
        separate();
    }
}

void ValueLineEdit::deleteSelected()
{
    if (!hasSelection())
        return;
    removeSelectedText();
    separate();
}

void ValueLineEdit::selectWordAt(qsizetype position)
{
    const qsizetype next = position < m_value.size() ? afterCharacter(m_value, position) : position;
    const qsizetype start = cursorStop(next, false, QTextLayout::SkipWords);
    moveCursor(start, false);
    qsizetype end = cursorStop(start, true, QTextLayout::SkipWords);
    // Trailing blanks are not part of the word.
    while (end > position) {
        const qsizetype before = characterStart(m_value, end - 1);
        const QString character = fromNarrow(QByteArrayView(m_value).sliced(before, end - before));
        if (character.size() != 1 || !character.at(0).isSpace())
            break;
        end = before;
    }
    moveCursor(end, true);
}

// The layout needs only the text near `from` unless a word or cluster runs
// on past it; then it is given twice as much, until the stop is found. An
// arrow key then costs the layout of a few hundred characters.
qsizetype ValueLineEdit::cursorStop(qsizetype from, bool forward, QTextLayout::CursorMode mode) const
{
    const qsizetype size = m_value.size();
    // Within a run of plain word characters a word stop moves on as it
    // would from the run's last one: such a run, however long, is crossed
    // without a layout.
    if (mode == QTextLayout::SkipWords && forward) {
        qsizetype last = from;
        while (last + 1 < size && isPlainWordByte(m_value[last]) && isPlainWordByte(m_value[last + 1]))
            ++last;
        from = last;
    } else if (mode == QTextLayout::SkipWords) {
        qsizetype first = from;
        while (first - 2 >= 0 && isPlainWordByte(m_value[first - 1]) && isPlainWordByte(m_value[first - 2]))
            --first;
        from = first;
    }
    for (qsizetype reach = std::min<qsizetype>(m_windowBytes, 256);; reach *= 2) {
        const qsizetype begin = characterStart(m_value, std::max<qsizetype>(0, from - reach));
        const qsizetype end = characterStart(m_value, std::min(size, from + reach));
        const QByteArrayView bytes = QByteArrayView(m_value).sliced(begin, end - begin);
        const QString text = fromNarrow(bytes);
        const int local = int(fromNarrow(bytes.first(from - begin)).size());
        QTextLayout layout(asLaidOut(text));
        const int found = forward ? layout.nextCursorPosition(local, mode)
                                  : layout.previousCursorPosition(local, mode);
        const bool cutShort = forward ? found == text.size() && end < size : found == 0 && begin > 0;
        if (!cutShort || reach >= size)
            return begin + toNarrow(QStringView(text).first(found)).size();
    }
}

// ---- The window -------------------------------------------------------------

// The window stays where it is while the cursor keeps clear of its edges,
// so that the text does not jump under the operator's eyes; otherwise it is
// centred on the cursor again. Under the mouse it stays while it holds the
// cursor at all: the second click of a double click must find the text the
// first one found.
void ValueLineEdit::showModel(bool underMouse)
{
    const qsizetype size = m_value.size();
    const qsizetype margin = m_windowBytes / 8;
    qsizetype begin = characterStart(m_value, std::min(m_windowStart, size));
    qsizetype end = characterStart(m_value, std::min(size, begin + m_windowBytes));
    const bool clear = m_cursor >= begin + (begin > 0 ? margin : 0) && m_cursor <= end - (end < size ? margin : 0);
    // A selection going on past the window's edge from a cursor right at that
    // edge would not show at all: then the window moves even so.
    const qsizetype shownEnd = m_windowStart + m_windowLength;
    const qsizetype farEnd = valueAnchor();
    const bool selectionHidden = (m_cursor == m_windowStart && farEnd < m_cursor)
                                 || (m_cursor == shownEnd && farEnd > m_cursor);
    if (underMouse && !m_windowStale && !selectionHidden && m_cursor >= m_windowStart && m_cursor <= shownEnd) {
        begin = m_windowStart;
        end = m_windowStart + m_windowLength;
    } else if (!clear) {
        begin = std::max<qsizetype>(0, m_cursor - m_windowBytes / 2);
        end = std::min(size, begin + m_windowBytes);
        begin = characterStart(m_value, std::max<qsizetype>(0, std::min(begin, end - m_windowBytes)));
        end = characterStart(m_value, end);
    }
    m_showing = true;
    if (m_windowStale || begin != m_windowStart || end - begin != m_windowLength) {
        m_windowStart = begin;
        m_windowLength = end - begin;
        m_shownText = fromNarrow(QByteArrayView(m_value).sliced(begin, end - begin));
        setText(m_shownText);
        m_windowStale = false;
    }
    const int cursor = inWindow(m_cursor);
    const int anchor = inWindow(valueAnchor());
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
    return int(fromNarrow(QByteArrayView(m_value).sliced(m_windowStart, position - m_windowStart)).size());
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
        const qsizetype current = valueAnchor();
        if ((windowAnchor == 0 && current < m_windowStart)
            || (windowAnchor == text().size() && current > m_windowStart + m_windowLength))
            anchor = current;
    }
    if (cursor != m_cursor)
        separate();
    m_cursor = cursor;
    m_selectionStart = std::min(anchor, cursor);
    m_selectionEnd = std::max(anchor, cursor);
}

// The window's text was edited by the line edit itself (a drop): the value
// takes the window's new text, and the cursor and selection as it has them.
void ValueLineEdit::followWindowEdit()
{
    if (m_showing)
        return;
    absorbWindowText();
    followWindowSelection();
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
    perform([this] {
        m_cursor = m_value.size();
        deselect();
        m_changed = true;
    });
}

void ValueLineEdit::absorbWindowText()
{
    m_shownText = text();
    const QByteArray shown = toNarrow(m_shownText);
    m_value.replace(m_windowStart, m_windowLength, shown);
    m_windowLength = shown.size();
    m_history.clear();
    m_undoState = 0;
    m_separator = false;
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
        const bool collapse = hasSelection() && !windowsKeyboardScheme();
        if (event->matches(QKeySequence::Undo)) {
            undo();
        } else if (event->matches(QKeySequence::Redo)) {
            redo();
        } else if (event->matches(QKeySequence::SelectAll)) {
            selectAllOfValue();
        } else if (event->matches(QKeySequence::Copy)) {
            copy();
        } else if (event->matches(QKeySequence::Paste)) {
            if (!readOnly) {
                const bool selection = event->modifiers() == (Qt::CTRL | Qt::SHIFT)
                                       && event->key() == Qt::Key_Insert
                                       && QGuiApplication::clipboard()->supportsSelection();
                paste(selection ? QClipboard::Selection : QClipboard::Clipboard);
            }
        } else if (event->matches(QKeySequence::Cut)) {
            if (!readOnly && hasSelection()) {
                copy();
                del();
            }
        } else if (event->matches(QKeySequence::DeleteEndOfLine)) {
            if (!readOnly) {
                setSelection(m_cursor, m_value.size());
                copy();
                del();
            }
        } else if (event->matches(QKeySequence::MoveToStartOfLine)
                   || event->matches(QKeySequence::MoveToStartOfBlock)) {
            moveCursor(0, false);
        } else if (event->matches(QKeySequence::MoveToEndOfLine)
                   || event->matches(QKeySequence::MoveToEndOfBlock)) {
            moveCursor(m_value.size(), false);
        } else if (event->matches(QKeySequence::SelectStartOfLine)
                   || event->matches(QKeySequence::SelectStartOfBlock)) {
            moveCursor(0, true);
        } else if (event->matches(QKeySequence::SelectEndOfLine)
                   || event->matches(QKeySequence::SelectEndOfBlock)) {
            moveCursor(m_value.size(), true);
        } else if (event->matches(QKeySequence::MoveToNextChar)) {
            moveCursor(collapse ? m_selectionEnd : cursorStop(m_cursor, true), false);
        } else if (event->matches(QKeySequence::SelectNextChar)) {
            moveCursor(cursorStop(m_cursor, true), true);
        } else if (event->matches(QKeySequence::MoveToPreviousChar)) {
            moveCursor(collapse ? m_selectionStart : cursorStop(m_cursor, false), false);
        } else if (event->matches(QKeySequence::SelectPreviousChar)) {
            moveCursor(cursorStop(m_cursor, false), true);
        } else if (event->matches(QKeySequence::MoveToNextWord)) {
            moveCursor(cursorStop(m_cursor, true, QTextLayout::SkipWords), false);
        } else if (event->matches(QKeySequence::MoveToPreviousWord)) {
            moveCursor(cursorStop(m_cursor, false, QTextLayout::SkipWords), false);
        } else if (event->matches(QKeySequence::SelectNextWord)) {
            moveCursor(cursorStop(m_cursor, true, QTextLayout::SkipWords), true);
        } else if (event->matches(QKeySequence::SelectPreviousWord)) {
            moveCursor(cursorStop(m_cursor, false, QTextLayout::SkipWords), true);
        } else if (event->matches(QKeySequence::Delete)) {
            if (!readOnly)
                del();
        } else if (event->matches(QKeySequence::DeleteEndOfWord)) {
            if (!readOnly) {
                moveCursor(cursorStop(m_cursor, true, QTextLayout::SkipWords), true);
                del();
            }
        } else if (event->matches(QKeySequence::DeleteStartOfWord)) {
            if (!readOnly) {
                moveCursor(cursorStop(m_cursor, false, QTextLayout::SkipWords), true);
                if (hasSelection())
                    del();
            }
        } else if (event->matches(QKeySequence::DeleteCompleteLine)) {
            if (!readOnly) {
                setSelection(0, m_value.size());
                copy();
                del();
            }
        } else if (event->modifiers() & Qt::ControlModifier) {
            if (event->key() == Qt::Key_Backspace) {
                if (!readOnly) {
                    moveCursor(cursorStop(m_cursor, false, QTextLayout::SkipWords), true);
                    del();
                }
            } else if (event->key() != Qt::Key_Up && event->key() != Qt::Key_Down) {
                unknown = true;
            }
        } else if (event->key() == Qt::Key_Backspace) {
            if (!readOnly)
                backspace();
        } else {
            unknown = true;
        }
        if (unknown && !readOnly && isAcceptableInput(event)) {
            insert(toNarrow(event->text()));
            unknown = false;
        } else if (!unknown && QGuiApplication::clipboard()->supportsSelection()) {
            copy(QClipboard::Selection);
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
        if (input)
            removeSelectedText();
        if (event->replacementLength() > 0) {
            m_cursor = m_selectionStart = movedByUnits(m_value, m_cursor, event->replacementStart());
            m_selectionEnd = movedByUnits(m_value, m_cursor, event->replacementLength());
            removeSelectedText();
        }
        internalInsert(toNarrow(event->commitString()));
    });
    QInputMethodEvent composing(event->preeditString(), event->attributes());
    QLineEdit::inputMethodEvent(&composing);
    event->accept();
}

void ValueLineEdit::mousePressEvent(QMouseEvent *event)
{
    m_pressPosition = event->position().toPoint();
    if (event->button() == Qt::RightButton)
        return;
    if (m_tripleClickTimer.isActive()
        && (m_pressPosition - m_tripleClickPosition).manhattanLength() < QApplication::startDragDistance()) {
        perform([this] { selectAllOfValue(); });
        return;
    }
    const bool mark = event->modifiers() & Qt::ShiftModifier;
    const qsizetype position = atPoint(m_pressPosition);
    perform([&] { moveCursor(position, mark); }, true);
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
        position = leftToRight ? m_value.size() : 0;
    else if (threshold > 0 && at.y() + threshold < m_pressPosition.y())
        position = leftToRight ? 0 : m_value.size();
    perform([&] { moveCursor(position, true); }, true);
}

void ValueLineEdit::mouseReleaseEvent(QMouseEvent *event)
{
    if (!QGuiApplication::clipboard()->supportsSelection())
        return;
    if (event->button() == Qt::LeftButton) {
        copy(QClipboard::Selection);
    } else if (!isReadOnly() && event->button() == Qt::MiddleButton) {
        perform([this] {
            deselect();
            paste(QClipboard::Selection);
        });
    }
}

void ValueLineEdit::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const qsizetype position = atPoint(event->position().toPoint());
    perform([&] { selectWordAt(position); }, true);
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
                           && !hasSelection();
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
    const bool selection = hasSelection();
    if (editable) {
        add("valueUndo", withShortcut(QLineEdit::tr("&Undo"), QKeySequence::Undo), "edit-undo",
            m_undoState > 0, [this] { undo(); });
        add("valueRedo", withShortcut(QLineEdit::tr("&Redo"), QKeySequence::Redo), "edit-redo",
            m_undoState < m_history.size(), [this] { redo(); });
        menu->addSeparator();
        add("valueCut", withShortcut(QLineEdit::tr("Cu&t"), QKeySequence::Cut), "edit-cut", selection,
            [this] {
                if (hasSelection()) {
                    copy();
                    del();
                }
            });
    }
    add("valueCopy", withShortcut(QLineEdit::tr("&Copy"), QKeySequence::Copy), "edit-copy", selection,
        [this] { copy(); });
    if (editable) {
        add("valuePaste", withShortcut(QLineEdit::tr("&Paste"), QKeySequence::Paste), "edit-paste",
            !QGuiApplication::clipboard()->text().isEmpty(), [this] { paste(); });
        add("valueDelete", QLineEdit::tr("Delete"), "edit-delete", selection, [this] { deleteSelected(); });
    }
    menu->addSeparator();
    add("valueSelectAll", withShortcut(QLineEdit::tr("Select All"), QKeySequence::SelectAll),
        "edit-select-all", !m_value.isEmpty() && !(m_selectionStart == 0 && m_selectionEnd == m_value.size()),
        [this] { selectAllOfValue(); });
    menu->popup(event->globalPos());
}

} // namespace Tolvane
