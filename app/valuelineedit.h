#pragma once

#include <QBasicTimer>
#include <QByteArray>
#include <QClipboard>
#include <QLineEdit>
#include <QTextLayout>

#include <vector>

namespace Tolvane {

// A line edit for a value of any length, at a cost per keystroke that does
// not grow with it beyond a copy of the value.
//
// A QLineEdit lays out its whole text at every change: half a second a
// keystroke at 1 MiB, most of a minute to open 100 MiB. This one keeps the
// whole value, its cursor, its selection and its undo history itself, as
// the narrow text the lists hold, and carries out every command on them the
// way QLineEdit does on its text. The line edit underneath only shows a
// window of the value around the cursor; a command never acts on the window.
// Where a command needs to know where characters or words end, it asks a
// text layout of the value's text around the cursor, as wide as needed.
//
// The value is UTF-8, as every value typed, pasted or loaded into the
// sending list is; positions in it are in bytes and always fall between two
// characters.
//
// What is called on the line edit from outside (the item view's
// selectAll(), the accessibility interface's setText() and setSelection(),
// a drop) sees and changes the window; the change is taken into the value,
// a new text with the cursor at the value's end, as QLineEdit::setText()
// leaves it.
class ValueLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    // How many bytes of the value the line edit shows around the cursor; a
    // test gives a few, so that every command crosses the window's edges.
    static constexpr qsizetype DefaultWindowBytes = 8192;

    explicit ValueLineEdit(QWidget *parent = nullptr, qsizetype windowBytes = DefaultWindowBytes);

    // The whole value, with the cursor at its end and no undo history, as
    // after QLineEdit::setText(). Not an edit: valueEdited() is not emitted.
    void setValue(const QByteArray &value);
    const QByteArray &value() const { return m_value; }

    // The operator's replacing the whole value: emits valueEdited().
    void replaceValue(const QByteArray &value);

    // True once an edit changed the value since setValue() or the last call.
    bool takeEdited();

    // Select All of the whole value, as the keyboard and the context menu
    // give it.
    void selectWholeValue();

    // The cursor, the selection's other end (the cursor when nothing is
    // selected) and the selected bytes, all in the value.
    qsizetype valueCursor() const { return m_cursor; }
    qsizetype valueAnchor() const;
    QByteArray selectedValue() const;

    // Where the shown window starts in the value and how many bytes it holds.
    qsizetype windowStart() const { return m_windowStart; }
    qsizetype windowLength() const { return m_windowLength; }

signals:
    // The operator changed the value; value() holds it whole.
    void valueEdited();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    // One entry of the undo history, as QLineEdit keeps it but for a run of
    // characters at once; the order of the types matters to grouping.
    struct Command
    {
        enum Type { Separator, Insert, Remove, Delete, RemoveSelection, DeleteSelection, SetSelection };
        Type type;
        qsizetype position;     // the cursor, or where the text was
        QByteArray text;        // inserted or removed
        qsizetype selectionStart = 0;
        qsizetype selectionEnd = 0;
    };

    bool hasSelection() const { return m_selectionEnd > m_selectionStart; }

    // Runs one command of the operator's, then shows its outcome and hands
    // on a changed value.
    template <typename Operation> void perform(Operation &&operation, bool underMouse = false);

    // The editing primitives of QLineEdit, on the whole value.
    void moveCursor(qsizetype position, bool mark);
    void selectAllOfValue();
    void setSelection(qsizetype start, qsizetype length);
    void deselect();
    void separate() { m_separator = true; }
    // `separatorCursor`: where a separator that this command starts puts the
    // cursor on redo.
    void addCommand(Command command, qsizetype separatorCursor);
    void insert(const QByteArray &text);
    void internalInsert(const QByteArray &text);
    void removeCharacters(qsizetype position, qsizetype length, Command::Type type);
    void removeSelectedText();
    void backspace();
    void del();
    void undo();
    void redo();
    void placeAsRecorded(const Command &command);
    void copy(QClipboard::Mode mode = QClipboard::Clipboard) const;
    void paste(QClipboard::Mode mode = QClipboard::Clipboard);
    void deleteSelected();
    void selectWordAt(qsizetype position);

    // Where the layout of the value's text puts the next or previous cursor
    // stop from `from`.
    qsizetype cursorStop(qsizetype from, bool forward,
                         QTextLayout::CursorMode mode = QTextLayout::SkipCharacters) const;

    // The window, shown and read.
    void showModel(bool underMouse = false);
    int inWindow(qsizetype position) const;
    qsizetype inValue(int position) const;
    qsizetype atPoint(const QPoint &point);
    void followWindowSelection();
    void followWindowEdit();
    void followWindowText();
    void absorbWindowText();

    qsizetype m_windowBytes;
    QByteArray m_value;
    qsizetype m_cursor = 0;
    qsizetype m_selectionStart = 0;
    qsizetype m_selectionEnd = 0;

    std::vector<Command> m_history;
    std::size_t m_undoState = 0;
    bool m_separator = false;
    bool m_changed = false;       // the running command changed the value
    bool m_edited = false;

    qsizetype m_windowStart = 0;
    qsizetype m_windowLength = 0;
    bool m_windowStale = true;    // the value changed since the window was shown
    QString m_shownText;          // what the window was given or last read as
    bool m_showing = false;       // the window is being set: not an edit

    QPoint m_pressPosition;
    QPoint m_tripleClickPosition;
    QBasicTimer m_tripleClickTimer;
};

} // namespace Tolvane
