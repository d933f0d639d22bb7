#pragma once

#include "piecetext.h"

#include <QByteArray>
#include <QTextLayout>

#include <algorithm>
#include <vector>

namespace Tolvane {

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
// spliced in. An edit, its undo and its redo cost about the same at any
// length, and the history keeps what each edit inserted and removed as
// pieces of the same buffers, never a copy of the value.
class EditedValue
{
public:
    // `layoutReach`: how many bytes on each side of a position a text layout
    // is first given when looking for a cursor stop.
    explicit EditedValue(qsizetype layoutReach) : m_layoutReach(std::max<qsizetype>(layoutReach, 1)) {}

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

    // True once a command changed the value since the last call.
    bool takeChanged();

    // A new value with the cursor at its end and no undo history, as after
    // QLineEdit::setText(). Not a change. The value's bytes are shared.
    void reset(const QByteArray &value);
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
    PieceText m_value;
    qsizetype m_cursor = 0;
    qsizetype m_selectionStart = 0;
    qsizetype m_selectionEnd = 0;

    std::vector<Command> m_history;
    std::size_t m_undoState = 0;
    bool m_separator = false;
    bool m_changed = false;
};

} // namespace Tolvane
