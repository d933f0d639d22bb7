#pragma once

#include "editedvalue.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QClipboard>
#include <QLineEdit>

namespace Tolvane {

// A line edit for a value of any length, at a cost per keystroke that does
// not grow with it.
//
// QLineEdit lays out its whole text at every change, which a long value
// cannot afford. Here every key, mouse, menu and input method event becomes
// a command on an EditedValue, which holds the whole value, its cursor,
// selection and undo history; the line edit underneath only shows a window
// of the value around the cursor. What is called on the line edit from
// outside (selectAll(), the accessibility interface's setText(), a drop)
// changes the window, and that change is taken into the value.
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
    void setValue(const QByteArray &value) { setValue(PieceText(value)); }
    void setValue(const PieceText &value);
    // The whole value, copied out of the pieces it is kept in: for a short
    // value, or a test. A long one goes on as its pieces.
    QByteArray value() const { return m_model.value(); }
    // The pieces the value is kept in, their buffers shared.
    PieceText pieces() const { return m_model.text(); }
    qsizetype valueSize() const { return m_model.size(); }
    bool holds(QByteArrayView value) const { return m_model.text().equals(value); }
    // The same value as the one array `value`, which must equal it: the
    // pieces it was kept in are let go; cursor, selection and undo history
    // stay. Not an edit.
    void rebaseValue(const QByteArray &value) { m_model.rebase(value); }

    // The operator's replacing the whole value: emits valueEdited().
    void replaceValue(const QByteArray &value) { replaceValue(PieceText(value)); }
    void replaceValue(const PieceText &value);

    // True once an edit changed the value since setValue() or the last call.
    bool takeEdited();
    // The same, without taking it.
    bool isEdited() const { return m_edited; }
    // The value is still to be handed to the list: a hand-over that failed
    // leaves it to the next one.
    void markEdited() { m_edited = true; }

    // Select All of the whole value, as the keyboard and the context menu
    // give it.
    void selectWholeValue();

    // The cursor, the selection's other end (the cursor when nothing is
    // selected) and the selected bytes, all in the value.
    qsizetype valueCursor() const { return m_model.cursor(); }
    qsizetype valueAnchor() const { return m_model.anchor(); }
    QByteArray selectedValue() const { return m_model.selectedText(); }

    // Where the shown window starts in the value and how many bytes it holds.
    qsizetype windowStart() const { return m_windowStart; }
    qsizetype windowLength() const { return m_windowLength; }

public slots:
    // QLineEdit's slots of these names are not virtual: called on this
    // class or by name, these act on the whole value. Called through a
    // QLineEdit pointer, QLineEdit's own act on the shown window, whose
    // history is empty (every change to it is a new text) and whose edits
    // are followed into the value.
    void undo();
    void redo();
    void cut();
    void copy() const;
    void paste();

signals:
    // The operator changed the value; value() holds it whole.
    void valueEdited();
    // An edit of the operator's could not be carried out (memory ran out):
    // the text the operator is to read.
    void editFailed(const QString &failure);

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
    // Runs one command of the operator's, then shows its outcome and hands
    // on a changed value.
    template <typename Operation> void perform(Operation &&operation, bool underMouse = false);

    // The editor's own commands, which the keys and the menu run.
    void undoStep();
    void redoStep();
    void copySelection(QClipboard::Mode mode) const;
    void cutSelection();
    void pasteFrom(QClipboard::Mode mode);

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
    EditedValue m_model;
    bool m_edited = false;

    qsizetype m_windowStart = 0;
    qsizetype m_windowLength = 0;
    bool m_windowStale = true;    // the value changed since the window was shown
    QString m_shownText;          // what the window was given or last read as
    QByteArray m_shownBytes;      // the same, as bytes of the value
    bool m_showing = false;       // the window is being set: not an edit

    QPoint m_pressPosition;
    QPoint m_tripleClickPosition;
    QBasicTimer m_tripleClickTimer;
};

} // namespace Tolvane
