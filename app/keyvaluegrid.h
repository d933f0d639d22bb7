#pragma once

#include <QTableView>

namespace Tolvane {

class KeyValueList;

// A two-column grid over a KeyValueList: a title row, one row per entry,
// 18-pixel rows, a key column of the given width and a value column that
// takes the rest. Only value cells become current; the grid and the list
// agree on the current row at all times.
//
// A grid over a list whose values are editable keeps the current value cell
// open for editing while it has the focus, hands what is typed to the list
// (a short value at every keystroke, a long one when editing ends or
// commitOpenEditor() asks), and puts back the value the cell held when
// editing began on Esc.
// A value of any length opens in place and is sent whole (valuelineedit.h).
// Tab never walks the cells: it moves the focus on to the next control.
class KeyValueGrid : public QTableView
{
    Q_OBJECT

public:
    enum class Selection { Cell, WholeRow };

    KeyValueGrid(KeyValueList *list, int keyColumnWidth, Selection selection,
                 QWidget *parent = nullptr);

    KeyValueList *list() const { return m_list; }

    // Hands the value of the open editor, if any, to the list: whatever
    // reads the list then reads what the editor shows.
    void commitOpenEditor();

    // Tab and Shift+Tab leave the grid for the next or previous control of
    // the window's order, whether its editor is open or not; the arrow keys
    // move between cells.
    bool focusNextPrevChild(bool next) override;

protected:
    using QTableView::edit;
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint) override;

private:
    void followCurrentCell(const QModelIndex &current);
    void showCurrentRow();
    void openEditorIfEditable();

    KeyValueList *m_list;
    bool m_syncing = false;
};

} // namespace Tolvane
