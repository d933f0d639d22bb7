#include "editedvalue.h"

#include "narrow.h"
#include "utf8.h"

#include <QString>

#include <algorithm>
#include <utility>

namespace Tolvane {

namespace {

// Where the character that starts at `at` ends (the value is UTF-8). A byte
// that starts no character is taken with the three after it, as far as a
// character can reach.
qsizetype afterCharacter(const PieceText &text, qsizetype at)
{
    const int length = utf8SequenceLength(uchar(text.at(at)));
    return std::min(text.size(), at + (length > 0 ? length : 4));
}

// `from`, moved by `units` UTF-16 code units, as input methods count.
qsizetype movedByUnits(const PieceText &text, qsizetype from, qsizetype units)
{
    while (units > 0 && from < text.size()) {
        const qsizetype next = afterCharacter(text, from);
        units -= next - from == 4 ? 2 : 1;
        from = next;
    }
    while (units < 0 && from > 0) {
        const qsizetype previous = text.characterStart(from - 1);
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

} // namespace

qsizetype EditedValue::anchor() const
{
    if (!hasSelection())
        return m_cursor;
    return m_cursor == m_selectionStart ? m_selectionEnd : m_selectionStart;
}

PieceText EditedValue::selectedPieces() const
{
    return hasSelection() ? m_value.slice(m_selectionStart, m_selectionEnd - m_selectionStart) : PieceText();
}

bool EditedValue::takeChanged()
{
    return std::exchange(m_changed, false);
}

void EditedValue::reset(const PieceText &value)
{
    m_value = value;
    m_cursor = m_value.size();
    m_selectionStart = m_selectionEnd = 0;
    clearHistory();
    m_changed = false;
}

void EditedValue::rebase(const QByteArray &value)
{
    Q_ASSERT(value.size() == m_value.size());
    m_value = PieceText(value);
}

void EditedValue::replaceSpan(qsizetype start, qsizetype length, const QByteArray &text)
{
    m_value.remove(start, length);
    m_value.insert(start, text);
    clearHistory();
    m_changed = true;
}

void EditedValue::clearHistory()
{
    m_history.clear();
    m_undoState = 0;
    m_historyBytes = 0;
    m_separator = false;
}

void EditedValue::place(qsizetype cursor, qsizetype anchor)
{
    if (cursor != m_cursor)
        separate();
    m_cursor = cursor;
    m_selectionStart = std::min(anchor, cursor);
    m_selectionEnd = std::max(anchor, cursor);
}

void EditedValue::moveCursor(qsizetype position, bool mark)
{
    if (position != m_cursor)
        separate();
    if (mark) {
        const qsizetype otherEnd = anchor();
        m_selectionStart = std::min(otherEnd, position);
        m_selectionEnd = std::max(otherEnd, position);
    } else {
        deselect();
    }
    m_cursor = position;
}

void EditedValue::selectAll()
{
    m_selectionStart = m_selectionEnd = m_cursor = 0;
    moveCursor(m_value.size(), true);
}

void EditedValue::setSelection(qsizetype start, qsizetype length)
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

void EditedValue::deselect()
{
    m_selectionStart = m_selectionEnd = 0;
}

void EditedValue::addCommand(Command command, qsizetype separatorCursor)
{
    for (auto undone = m_history.begin() + std::ptrdiff_t(m_undoState); undone != m_history.end(); ++undone)
        m_historyBytes -= undone->held;
    m_history.erase(m_history.begin() + std::ptrdiff_t(m_undoState), m_history.end());
    const auto record = [this](Command entry) {
        entry.edit = m_edit;
        entry.held = qsizetype(sizeof(Command)) + entry.text.heldBytes();
        m_historyBytes += entry.held;
        m_history.push_back(std::move(entry));
    };
    if (m_separator && m_undoState > 0 && m_history.back().type != Command::Separator)
        record({Command::Separator, separatorCursor, {}, m_selectionStart, m_selectionEnd});
    m_separator = false;
    record(std::move(command));
    // The oldest edit goes, all its entries at once, while the newer ones
    // come to the limits without it; the newest edit stays whatever it holds.
    while (m_history.front().edit != m_history.back().edit) {
        std::size_t entries = 0;
        qsizetype held = 0;
        for (; m_history[entries].edit == m_history.front().edit; ++entries)
            held += m_history[entries].held;
        if (qsizetype(m_history.size()) <= m_limits.entries && m_historyBytes - held < m_limits.bytes)
            break;
        m_history.erase(m_history.begin(), m_history.begin() + std::ptrdiff_t(entries));
        m_historyBytes -= held;
        // A separator first would be an undo that changes nothing: the
        // history of an edit that started it has none.
        if (m_history.front().type == Command::Separator && m_history.size() > 1) {
            m_historyBytes -= m_history.front().held;
            m_history.pop_front();
        }
    }
    m_undoState = m_history.size();
}

void EditedValue::insert(const QByteArray &text)
{
    const EditScope edit(*this);
    removeSelectedText();
    internalInsert(text);
}

void EditedValue::internalInsert(const QByteArray &text)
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
    m_value.insert(m_cursor, text);
    addCommand({Command::Insert, m_cursor, m_value.slice(m_cursor, text.size())}, separatorCursor);
    m_cursor += text.size();
    m_changed = true;
}

void EditedValue::removeCharacters(qsizetype position, qsizetype length, Command::Type type)
{
    addCommand({type, position, m_value.slice(position, length)}, m_cursor);
    m_value.remove(position, length);
    m_changed = true;
}

void EditedValue::removeSelectedText()
{
    const EditScope edit(*this);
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

void EditedValue::backspace()
{
    const EditScope edit(*this);
    if (hasSelection()) {
        removeSelectedText();
    } else if (m_cursor > 0) {
        // The cursor goes back first: a separator the removal adds to the
        // history records it there, as QLineEdit's does.
        const qsizetype end = m_cursor;
        m_cursor = m_value.characterStart(end - 1);
        removeCharacters(m_cursor, end - m_cursor, Command::Remove);
    }
}

// Delete takes the whole character cluster after the cursor, as the layout
// sees it (a letter with its accents).
void EditedValue::del()
{
    const EditScope edit(*this);
    if (hasSelection()) {
        removeSelectedText();
    } else if (m_cursor < m_value.size()) {
        removeCharacters(m_cursor, cursorStop(m_cursor, true) - m_cursor, Command::Delete);
    }
}

void EditedValue::undo()
{
    if (m_undoState == 0)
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
void EditedValue::placeAsRecorded(const Command &command)
{
    const auto place = [this](qsizetype at) { return m_value.characterStart(std::min(at, m_value.size())); };
    m_selectionStart = place(command.selectionStart);
    m_selectionEnd = place(command.selectionEnd);
    m_cursor = place(command.position);
}

void EditedValue::redo()
{
    if (m_undoState >= m_history.size())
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

void EditedValue::paste(const QByteArray &text)
{
    const EditScope edit(*this);
    if (!text.isEmpty() || hasSelection()) {
        separate();
        insert(text);
        separate();
    }
}

void EditedValue::deleteSelected()
{
    const EditScope edit(*this);
    if (!hasSelection())
        return;
    removeSelectedText();
    separate();
}

void EditedValue::selectWordAt(qsizetype position)
{
    const qsizetype next = position < m_value.size() ? afterCharacter(m_value, position) : position;
    const qsizetype start = cursorStop(next, false, QTextLayout::SkipWords);
    moveCursor(start, false);
    qsizetype end = cursorStop(start, true, QTextLayout::SkipWords);
    // Trailing blanks are not part of the word.
    while (end > position) {
        const qsizetype before = m_value.characterStart(end - 1);
        const QString character = fromNarrow(m_value.mid(before, end - before));
        if (character.size() != 1 || !character.at(0).isSpace())
            break;
        end = before;
    }
    moveCursor(end, true);
}

// The layout needs only the text near `from` unless a word or cluster runs
// on past it; then it is given twice as much, until the stop is found, so
// an arrow key lays out only the text around the cursor.
qsizetype EditedValue::cursorStop(qsizetype from, bool forward, QTextLayout::CursorMode mode) const
{
    const qsizetype size = m_value.size();
    // Within a run of plain word characters a word stop moves on as it
    // would from the run's last one: such a run, however long, is crossed
    // without a layout.
    const auto ending = [](char byte) { return !isPlainWordByte(byte); };
    if (mode == QTextLayout::SkipWords && forward) {
        if (from < size && isPlainWordByte(m_value.at(from)))
            from = m_value.findForward(from, ending) - 1;
    } else if (mode == QTextLayout::SkipWords) {
        if (from >= 2 && isPlainWordByte(m_value.at(from - 1)) && isPlainWordByte(m_value.at(from - 2)))
            from = m_value.findBackward(from, ending) + 2;
    }
    for (qsizetype reach = m_layoutReach;; reach *= 2) {
        const qsizetype begin = m_value.characterStart(std::max<qsizetype>(0, from - reach));
        const qsizetype end = m_value.characterStart(std::min(size, from + reach));
        const QByteArray bytes = m_value.mid(begin, end - begin);
        const QString text = fromNarrow(bytes);
        const int local = int(fromNarrow(QByteArrayView(bytes).first(from - begin)).size());
        QTextLayout layout(asLaidOut(text));
        const int found = forward ? layout.nextCursorPosition(local, mode)
                                  : layout.previousCursorPosition(local, mode);
        const bool cutShort = forward ? found == text.size() && end < size : found == 0 && begin > 0;
        if (!cutShort || reach >= size)
            return begin + toNarrow(QStringView(text).first(found)).size();
    }
}

void EditedValue::commitInput(bool input, qsizetype replacementStart, qsizetype replacementLength,
                              const QByteArray &text)
{
    const EditScope edit(*this);
    if (input)
        removeSelectedText();
    if (replacementLength > 0) {
        m_cursor = m_selectionStart = movedByUnits(m_value, m_cursor, replacementStart);
        m_selectionEnd = movedByUnits(m_value, m_cursor, replacementLength);
        removeSelectedText();
    }
    internalInsert(text);
}

} // namespace Tolvane
