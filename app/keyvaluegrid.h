#pragma once

#include "keyvaluelist.h"

#include <QTableView>

#include <exception>

namespace Tolvane {

class KeyValueRows;
class ReceivedMessage;

// A two-column grid over a KeyValueList, or over a ReceivedMessage (which is
// only read): a title row, one row per entry,
// 18-pixel rows, a key column of the given width and a value column that
// takes the rest. Rows are numbered from 0, as the list's entries are.
//
// The grid's own rules, which the list knows nothing of:
//  - it shows the list's rows (keyvaluerows.h): a list without entries
//    shows one placeholder row 0, whose key and value read as empty and
//    which cannot be edited;
//  - the current row (the selection model's current index) is always a row
//    of the grid, and only value cells become current;
//  - when the current row's entry is removed, the current row keeps its
//    number (the entry below takes it), except that it moves up by one when
//    it was the last row of two or more; a list emptied or replaced makes
//    row 0 current;
//  - optionally, an entry whose key and value are both empty is dropped when
//    the current row leaves it.
//
// A grid whose values are editable keeps the current value cell open for
// editing while it has the focus, hands what is typed to the list (a short
// value at every keystroke, a long one when editing ends or
// commitOpenEditor() asks), and puts back the value the cell held when
// editing began on Esc. A value of any length opens in place and is sent
// whole (valuelineedit.h). Tab never walks the cells: it moves the focus on
// to the next control.
//
// A long value is handed over as its pieces: a thread of its own makes them
// the one array the list keeps (valuehandover.h), while the editor, open
// again after Enter, goes on with the same pieces. The list has the value
// once handoverEnded() says so; whatever reads the list waits for that.
class KeyValueGrid : public QTableView
{
    Q_OBJECT

public:
    enum class Selection { Cell, WholeRow };

    KeyValueGrid(KeyValueList *list, int keyColumnWidth, Selection selection,
                 QWidget *parent = nullptr);
    KeyValueGrid(ReceivedMessage *message, int keyColumnWidth, Selection selection, QWidget *parent = nullptr);
    ~KeyValueGrid() override;

    // For the sending list: values are edited in place, and an empty entry
    // is dropped when the current row leaves it.
    void setValuesEditable(bool editable);
    bool valuesEditable() const { return m_valuesEditable; }
    void setRemovesEmptyEntryOnLeave(bool on) { m_removesEmptyEntryOnLeave = on; }

    int currentRow() const;
    // Makes `row` (clamped into the grid) current, as the operator would:
    // an empty entry left behind is dropped first when the grid does that,
    // and the current row is then the entry the caller pointed at.
    void setCurrentRow(int row);
    // The key and value of the current row; empty on the placeholder row.
    QByteArray currentKey() const;
    QByteArray currentValue() const;

    // Appends an entry to the grid's KeyValueList, unless the current row holds an entry whose key and
    // value are both empty: that entry takes the new text. The current row
    // stays where it is.
    void appendEntry(const QByteArray &key, const QByteArray &value);

    // Hands the value of the open editor, if any, to the list: whatever
    // reads the list then reads what the editor shows.
    void commitOpenEditor();
    // A long value handed over is still on its way into the list.
    bool isHandingOver() const;
    // Every value on its way into the list stops there: the list keeps what
    // it holds. handoverEnded() follows for each, once its thread has ended.
    void giveUpHandovers();

    // Tab and Shift+Tab leave the grid for the next or previous control of
    // the window's order, whether its editor is open or not; the arrow keys
    // move between cells.
    bool focusNextPrevChild(bool next) override;

signals:
    // A value handed over has reached the list, or was given up (`failure`
    // null), or could not be made one array (`failure`, to raise).
    void handoverEnded(std::exception_ptr failure);
    // An edit in an open editor could not be carried out, or its value not
    // handed to the list (memory ran out): the text the operator is to read.
    void editFailed(const QString &failure);

protected:
    using QTableView::edit;
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int first, int last) override;

private:
    // `list` is `entries` when the entries may be changed, else null.
    KeyValueGrid(QAbstractItemModel *entries, KeyValueList *list, int keyColumnWidth, Selection selection,
                 QWidget *parent);

    void followCurrentCell(const QModelIndex &current, const QModelIndex &previous);
    void showRow(int row);
    void listAboutToRemove(int first, int last);
    void listRemoved();
    void openEditorIfEditable();

    QAbstractItemModel *m_entries;
    KeyValueList *m_list;
    KeyValueRows *m_rows;
    bool m_valuesEditable = false;
    bool m_removesEmptyEntryOnLeave = false;
    // True while the list changes: the current index Qt moves meanwhile is
    // no move of the operator's, and the grid puts it where it belongs after.
    bool m_listChanging = false;
    // The row to make current once a removal has ended; -1 to leave it.
    int m_rowAfterRemoval = -1;
};

} // namespace Tolvane
