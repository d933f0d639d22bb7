#pragma once

#include <QByteArray>
#include <QLineEdit>

namespace Tolvane {

// A line edit for a value of any length, at a cost per keystroke that does
// not grow with it beyond a copy of the value.
//
// A QLineEdit lays out its whole text at every change: half a second a
// keystroke at 1 MiB, most of a minute to open 100 MiB. This one holds the
// whole value beside the line edit, as the narrow text the lists hold, and
// gives the line edit only a window of it around the cursor, turned into
// Unicode; each edit of the window is put straight back into the value. The
// window slides when the cursor comes near one of its edges with more text
// beyond, and Home and End go to the true start and end. A value up to
// HeldWholeBytes is held whole: a plain line edit. Bytes that are not UTF-8
// stay as they are unless the window that holds them is shown.
//
// Select All selects the whole value, not just the window: typing, Delete,
// Backspace, Cut, Copy and Paste then act on all of it, as Shift+Home and
// Shift+End act on all the text up to the true start or end. The line edit
// shows the part of such a selection that lies in its window.
//
// Undo and redo cover the edits made since the window last moved.
class ValueLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    // The line edit holds about this many bytes of the value around the
    // cursor...
    static constexpr qsizetype WindowBytes = 8192;
    // ...and a value up to this length whole; a window that typing or a
    // selection has grown past it is cut again around the cursor.
    static constexpr qsizetype HeldWholeBytes = 2 * WindowBytes;

    explicit ValueLineEdit(QWidget *parent = nullptr);

    // The whole value, with the cursor at its end as after setText(). Not an
    // edit: valueEdited() is not emitted.
    void setValue(const QByteArray &value);
    const QByteArray &value() const { return m_value; }

    // The operator's replacing the whole value: emits valueEdited().
    void replaceValue(const QByteArray &value);

    // True once an edit changed the value since setValue() or the last call.
    bool takeEdited();

    // Where the window starts in the value and how many bytes it holds.
    qsizetype windowStart() const { return m_start; }
    qsizetype windowLength() const { return m_held; }

signals:
    // The operator changed the value; value() holds it whole.
    void valueEdited();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    struct Range
    {
        qsizetype begin = -1;
        qsizetype end = -1;
        bool active() const { return begin >= 0; }
    };

    bool windowed() const { return m_start > 0 || m_start + m_held < m_value.size(); }
    qsizetype inValue(int position) const;
    qsizetype cursorInValue() const { return inValue(cursorPosition()); }
    qsizetype anchorInValue() const;

    void absorbWindowEdit();
    void edited();
    void showWindow(qsizetype begin, qsizetype end, qsizetype anchor, qsizetype cursor);
    void windowAround(qsizetype anchor, qsizetype cursor);
    void keepCursorOffEdges();
    void selectTo(qsizetype target);
    void followSelection();

    bool actOnRange(QKeyEvent *event);
    void copyRange();
    void replaceRange(const QString &text);
    bool pasteLong();

    QByteArray m_value;
    qsizetype m_start = 0;   // where the window starts in m_value, in bytes
    qsizetype m_held = 0;    // how many bytes of m_value the window holds
    Range m_range;           // a selection reaching past the window, in bytes
    bool m_showing = false;  // the window is being put in the line edit
    bool m_edited = false;
};

} // namespace Tolvane
