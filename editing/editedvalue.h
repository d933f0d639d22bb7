#pragma once

#include "piecetext.h"

#include <QByteArray>
#include <QTextLayout>

#include <algorithm>
#include <deque>

namespace Tolvane {

// How much undo history an EditedValue keeps (see there).
struct EditHistoryLimits
{
    qsizetype entries = 10'000;
    qsizetype bytes = 64 * 1024 * 1024;
};

// A value of any length as a line edit edits it: the whole value, its
// cursor, its selection and its undo history, with every editing command of
// QLineEdit carried out on them the way QLineEdit does on its text, grouping
// of the history included. Nothing here shows anything: the widget that
// shows a window of the value (valuelineedit.h) turns events into these
// commands.
//
// The value is UTF-8, as every value typed, pasted or loaded into the
// sending list is; positions in it are in bytes and always fall between two
// characters. Where a command needs to know where characters or words end,
// it asks a text layout of the value's text around the position, as wide as
// needed, so that its cost does not grow with the value.
//
// The value is a PieceText: the bytes it was given, shared, with the edits
// spliced in. An edit, its undo and its redo cost O(log n) in the number of
// pieces, whatever the length and the history, and the history keeps what
// each edit inserted and removed as pieces of the same buffers, never a copy
// of the value.
//
// The history is bounded, and gives up whole edits (all the entries that one
// editing command recorded), oldest first. An entry is an insertion, a
// removal, or the cursor or selection that a group of them starts from; the
// oldest edit goes while there are more than `HistoryLimits::entries`. What
// the entries hold is counted too: the text each inserted or removed, whether
// or not the value still holds it, and the bookkeeping of its pieces; the
// oldest edit goes while the newer ones alone come to `HistoryLimits::bytes`
// or more. So the newest edit can always be undone, however large, and the
// bytes that only the history holds never exceed that limit plus one edit.
class EditedValue
{
public:
    using HistoryLimits = EditHistoryLimits;

    // `layoutReach`: how many bytes on each side of a position a text layout
    // is first given when looking for a cursor stop.
    explicit EditedValue(qsizetype layoutReach, HistoryLimits limits = {})
        : m_layoutReach(std::max<qsizetype>(layoutReach, 1)), m_limits(limits)
    {
    }

    // The whole value, copied out of its pieces: for when it is needed whole.
    QByteArray value() const { return m_value.toByteArray(); }
    const PieceText &text() const { return m_value; }
    qsizetype size() const { return m_value.size(); }
    QByteArray bytes(qsizetype start, qsizetype length) const { return m_value.mid(start, length); }
    qsizetype characterStart(qsizetype position) const { return m_value.characterStart(position); }
    qsizetype cursor() const { return m_cursor; }
    qsizetype selectionStart() const { return m_selectionStart; }
    qsizetype selectionEnd() const { return m_selectionEnd; }
    bool hasSelection() const { return m_selectionEnd > m_selectionStart; }
    // The selection's other end; the cursor when nothing is selected.
    qsizetype anchor() const;
    QByteArray selectedText() const { return selectedPieces().toByteArray(); }
    // The selection as pieces of the value's buffers, which no later edit
    // changes: what the clipboard holds until someone reads it.
    PieceText selectedPieces() const;
    bool canUndo() const { return m_undoState > 0; }
    bool canRedo() const { return m_undoState < m_history.size(); }
    // The entries of the history and what they hold, as the limits count
    // them.
    qsizetype historyEntries() const { return qsizetype(m_history.size()); }
    qsizetype historyBytes() const { return m_historyBytes; }

    // True once a command changed the value since the last call.
    bool takeChanged();

    // A new value with the cursor at its end and no undo history, as after
    // QLineEdit::setText(). Not a change. The value's bytes are shared.
    void reset(const QByteArray &value) { reset(PieceText(value)); }
    void reset(const PieceText &value);
    // The same value as the one array `value`, which must equal it: the
    // pieces it was kept in are let go, while the cursor, the selection and
    // the history stay. Not a change.
    void rebase(const QByteArray &value);
    // `length` bytes from `start` replaced from outside the commands: a
    // change that no undo can take back, so the history is gone.
    void replaceSpan(qsizetype start, qsizetype length, const QByteArray &text);
    // Cursor and selection placed from outside the commands.
    void place(qsizetype cursor, qsizetype anchor);

    // The editing primitives of QLineEdit.
    void moveCursor(qsizetype position, bool mark);
    void selectAll();
    void setSelection(qsizetype start, qsizetype length);
    void deselect();
    void insert(const QByteArray &text);
    void removeSelectedText();
    void backspace();
    void del();
    void undo();
    void redo();
    // What paste does with the clipboard's text.
    void paste(const QByteArray &text);
    void deleteSelected();
    void selectWordAt(qsizetype position);
    // An input method's commit: the selection goes if there is any input,
    // then `replacementLength` UTF-16 code units from `replacementStart` of
    // them after the cursor make way for `text`.
    void commitInput(bool input, qsizetype replacementStart, qsizetype replacementLength,
                     const QByteArray &text);

    // Where the layout of the value's text puts the next or previous cursor
    // stop from `from`.
    qsizetype cursorStop(qsizetype from, bool forward,
                         QTextLayout::CursorMode mode = QTextLayout::SkipCharacters) const;

private:
    // One entry of the undo history, as QLineEdit keeps it but for a run of
    // characters at once; the order of the types matters to grouping.
    struct Command
    {
        enum Type { Separator, Insert, Remove, Delete, RemoveSelection, DeleteSelection, SetSelection };
        Type type;
        qsizetype position;     // the cursor, or where the text was
        PieceText text;         // inserted or removed
        qsizetype selectionStart = 0;
        qsizetype selectionEnd = 0;
        qsizetype held = 0; // what the history counts for it
        quint64 edit = 0;   // which call of the editing commands recorded it
    };

    // Marks the entries that one editing command records (Backspace, a
    // selection typed over) as one edit, which the history keeps or drops
    // whole; the commands it calls in turn are part of it.
    class EditScope
    {
    public:
        explicit EditScope(EditedValue &value) : m_value(value)
        {
            if (m_value.m_editDepth++ == 0)
                ++m_value.m_edit;
        }
        ~EditScope() { --m_value.m_editDepth; }
        EditScope(const EditScope &) = delete;
        EditScope &operator=(const EditScope &) = delete;

    private:
        EditedValue &m_value;
    };

    void separate() { m_separator = true; }
    void clearHistory();
    // `separatorCursor`: where a separator that this command starts puts the
    // cursor on redo.
    void addCommand(Command command, qsizetype separatorCursor);
    void internalInsert(const QByteArray &text);
    void removeCharacters(qsizetype position, qsizetype length, Command::Type type);
    void placeAsRecorded(const Command &command);

    qsizetype m_layoutReach;
    HistoryLimits m_limits;
    PieceText m_value;
    qsizetype m_cursor = 0;
    qsizetype m_selectionStart = 0;
    qsizetype m_selectionEnd = 0;

    std::deque<Command> m_history;
    std::size_t m_undoState = 0;
    qsizetype m_historyBytes = 0;
    quint64 m_edit = 0;
    int m_editDepth = 0;
    bool m_separator = false;
    bool m_changed = false;
};

} // namespace Tolvane
