#include "keyvaluegrid.h"

#include "entryguard.h"
#include "keyvaluelist.h"
#include "keyvaluerows.h"
#include "receivedmessage.h"
#include "valuehandover.h"
#include "valuelineedit.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyle>
#include <QScopeGuard>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <vector>

namespace Tolvane {

namespace {

constexpr int RowHeight = 18;
// The value the cell held when its editing began, as a PieceText: what Esc
// puts back.
constexpr char OriginalValueProperty[] = "tolvaneOriginalValue";
// Whether the editor holds anything Esc would put back.
constexpr char ChangedProperty[] = "tolvaneChanged";
// A value shorter than this goes into the list at every keystroke; a longer
// one when its editing ends (the focus leaves, Enter, Esc, or a command
// reading the list flushes it), made one array on a thread of its own
// (ValueHandover), since that copies all of it.
constexpr qsizetype ValueCopiedEachKeystroke = 256 * 1024;

PieceText originalValue(const QWidget *editor)
{
    return editor->property(OriginalValueProperty).value<PieceText>();
}

class ImmediateValueDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &,
                          const QModelIndex &) const override
    {
        // Not Qt's default editor, which widens itself to its text: that
        // measures the whole text again at every keystroke, and the value
        // cell reaches the grid's right edge anyway.
        auto *edit = new ValueLineEdit(parent);
        edit->setFrame(edit->style()->styleHint(QStyle::SH_ItemView_DrawDelegateFrame, nullptr, edit));
        edit->setAccessibleName(QStringLiteral("Value"));
        connect(edit, &ValueLineEdit::valueEdited, this, [this, edit] {
            edit->setProperty(ChangedProperty, true);
            if (edit->valueSize() < ValueCopiedEachKeystroke)
                emit const_cast<ImmediateValueDelegate *>(this)->commitData(edit);
        });
        if (auto *grid = qobject_cast<KeyValueGrid *>(this->parent()))
            connect(edit, &ValueLineEdit::editFailed, grid, &KeyValueGrid::editFailed);
        return edit;
    }

    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        auto *edit = qobject_cast<ValueLineEdit *>(editor);
        if (!edit) {
            QStyledItemDelegate::setEditorData(editor, index);
            return;
        }
        // The list echoes each committed keystroke back: the editor already
        // holds that value, and reading a long value back costs more than
        // the keystroke itself.
        if (m_committing)
            return;
        if (!edit->property(OriginalValueProperty).isValid()) {
            // A value handed over and not in the list yet is the cell's
            // value: the editor goes on with its pieces.
            Handover *pending = handoverTo(index);
            const PieceText value = pending ? pending->work->pieces() : PieceText(valueAt(index));
            if (pending)
                pending->reopened = edit;
            edit->setProperty(OriginalValueProperty, QVariant::fromValue(value));
            edit->setProperty(ChangedProperty, false);
            // The view selects all in a line edit it has just opened, right
            // after this; the editor shows only part of the value, so that
            // Select All is given here, for the whole of it.
            edit->setValue(value);
            edit->selectWholeValue();
            return;
        }
        // Changed from outside: that change, not an edit handed over before
        // it, is the cell's value now.
        giveUpHandoversTo(index);
        const QByteArray value = valueAt(index);
        // Leave the editor (and its cursor) alone when it already holds it.
        if (!edit->holds(value))
            edit->setValue(value);
    }

    void setModelData(QWidget *editor, QAbstractItemModel *model,
                      const QModelIndex &index) const override
    {
        auto *edit = qobject_cast<ValueLineEdit *>(editor);
        if (!edit) {
            QStyledItemDelegate::setModelData(editor, model, index);
            return;
        }
        // A value only looked at, or already in the list, is not written
        // back.
        if (!edit->isEdited())
            return;
        // This value is the cell's now, whatever was handed over before.
        giveUpHandoversTo(index);
        if (edit->valueSize() >= ValueCopiedEachKeystroke) {
            guardEntry(
                [&] {
                    handOver(edit, index);
                    edit->takeEdited();
                },
                [edit](const QString &failure) { emit edit->editFailed(failure); });
            return;
        }
        // The list echoes the value back: the editor already holds it.
        m_committing = true;
        const auto done = qScopeGuard([this] { m_committing = false; });
        // The editor holds narrow text, as the list does: a long value goes
        // in as bytes, without a round trip through Unicode. A copy that
        // fails leaves the list as it was, the value still to hand over, and
        // the operator told.
        guardEntry(
            [&] {
                model->setData(index, QVariant(edit->value()), Qt::EditRole);
                edit->takeEdited();
            },
            [edit](const QString &failure) { emit edit->editFailed(failure); });
    }

    bool isHandingOver() const { return !m_handovers.empty(); }

    void giveUpHandovers() const
    {
        for (const Handover &handover : m_handovers)
            handover.work->giveUp();
    }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        // Esc is the editor's only while it has something to put back; else
        // it goes on to the window (the progress box's Cancel, while it
        // shows), as from any control with no use for it.
        if (event->type() == QEvent::ShortcutOverride
            && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Cancel)) {
            if (!object->property(ChangedProperty).toBool()) {
                event->ignore();
                return true;
            }
            return QStyledItemDelegate::eventFilter(object, event);
        }
        if (event->type() != QEvent::KeyPress)
            return QStyledItemDelegate::eventFilter(object, event);
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            if (auto *edit = qobject_cast<ValueLineEdit *>(object)) {
                edit->replaceValue(originalValue(edit));
                emit commitData(edit);
                edit->setProperty(ChangedProperty, false);
                return true;
            }
        }
        // Qt's delegate turns Tab in an editor into a move to the next cell.
        // Here it leaves the grid, as it does when no editor is open; the
        // editor's losing the focus puts its value into the list.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            if (auto *grid = qobject_cast<KeyValueGrid *>(parent())) {
                grid->focusNextPrevChild(key->key() == Qt::Key_Tab
                                         && !(key->modifiers() & Qt::ShiftModifier));
                return true;
            }
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }

private:
    // A long value on its way into the list: `cell` is its entry in the
    // list, and `reopened` the editor that went on with its pieces.
    struct Handover
    {
        QPersistentModelIndex cell;
        ValueHandover *work = nullptr;
        QPointer<ValueLineEdit> reopened;
    };

    static QByteArray valueAt(const QModelIndex &index)
    {
        return index.data(KeyValueList::NarrowTextRole).toByteArray();
    }

    KeyValueGrid *grid() const { return static_cast<KeyValueGrid *>(parent()); }

    // The newest handover to the entry of the grid's cell `index` that still
    // counts, if any.
    Handover *handoverTo(const QModelIndex &index) const
    {
        const auto *rows = qobject_cast<const KeyValueRows *>(index.model());
        const QModelIndex cell = rows ? rows->mapToSource(index) : QModelIndex();
        for (auto handover = m_handovers.rbegin(); handover != m_handovers.rend(); ++handover) {
            if (handover->cell == cell && !handover->work->isGivenUp())
                return &*handover;
        }
        return nullptr;
    }

    void giveUpHandoversTo(const QModelIndex &index) const
    {
        while (Handover *handover = handoverTo(index))
            handover->work->giveUp();
    }

    // The edited value goes on as its pieces; a thread of its own makes them
    // one array, and the list takes it once that has ended (handedOver()).
    void handOver(ValueLineEdit *edit, const QModelIndex &index) const
    {
        const auto *rows = qobject_cast<const KeyValueRows *>(index.model());
        Q_ASSERT(rows);
        Handover handover{rows->mapToSource(index), nullptr, edit};
        auto *delegate = const_cast<ImmediateValueDelegate *>(this);
        handover.work = new ValueHandover(edit->pieces(), valueAt(index), delegate);
        connect(handover.work, &ValueHandover::finished, delegate,
                [this, work = handover.work] { handedOver(work); });
        m_handovers.push_back(std::move(handover));
    }

    // A handover's copy has ended: unless given up, the list takes the value
    // and an editor still on the pieces shares the list's array. Whatever it
    // raises goes to the grid's handoverEnded(), since this runs from the
    // event loop.
    void handedOver(ValueHandover *work) const
    {
        const auto found = std::find_if(m_handovers.begin(), m_handovers.end(),
                                        [work](const Handover &handover) { return handover.work == work; });
        Q_ASSERT(found != m_handovers.end());
        const Handover handover = *found;
        m_handovers.erase(found);
        // What the handover held goes once the list and the editor have let
        // go of it too, on a thread of its own; not from inside its signal.
        work->deleteLater();
        if (work->isGivenUp()) {
            emit grid()->handoverEnded({});
            return;
        }
        std::exception_ptr failure;
        try {
            putIntoList(handover, *work);
        } catch (...) {
            failure = std::current_exception();
            // Not in the list: the editor still holds the value, and hands
            // it over again when its editing next ends.
            if (handover.reopened)
                handover.reopened->markEdited();
        }
        emit grid()->handoverEnded(failure);
    }

    void putIntoList(const Handover &handover, ValueHandover &work) const
    {
        const QByteArray value = work.takeValue();
        // The entry is gone (a Load, a DeleteKey), or someone else changed
        // it since: that change stands.
        if (!handover.cell.isValid())
            return;
        auto *list = const_cast<KeyValueList *>(qobject_cast<const KeyValueList *>(handover.cell.model()));
        const int entry = handover.cell.row();
        const QByteArray listed = list->value(entry);
        if (listed.constData() != work.current().constData() || listed.size() != work.current().size())
            return;
        if (value.constData() != listed.constData()) {
            // Compared on the handover's thread: the two differ.
            m_committing = true;
            const auto done = qScopeGuard([this] { m_committing = false; });
            list->setChangedValue(entry, value);
        }
        ValueLineEdit *edit = handover.reopened;
        if (!edit || !edit->property(OriginalValueProperty).isValid())
            return;
        edit->setProperty(OriginalValueProperty, QVariant::fromValue(PieceText(value)));
        if (!edit->isEdited())
            edit->rebaseValue(value);
    }

    mutable bool m_committing = false;
    mutable std::vector<Handover> m_handovers;
};

} // namespace

KeyValueGrid::KeyValueGrid(KeyValueList *list, int keyColumnWidth, Selection selection,
                           QWidget *parent)
    : KeyValueGrid(list, list, keyColumnWidth, selection, parent)
{
}

KeyValueGrid::KeyValueGrid(ReceivedMessage *message, int keyColumnWidth, Selection selection, QWidget *parent)
    : KeyValueGrid(message, nullptr, keyColumnWidth, selection, parent)
{
}

KeyValueGrid::KeyValueGrid(QAbstractItemModel *entries, KeyValueList *list, int keyColumnWidth, Selection selection,
                           QWidget *parent)
    : QTableView(parent), m_entries(entries), m_list(list), m_rows(new KeyValueRows(entries, this))
{
    setModel(m_rows);
    // Heard once the rows are done with the change. A removal is settled by
    // then (the current index moves before the rows go: see
    // rowsAboutToBeRemoved()); a reset only once the selection model has
    // cleared its current index, in its own slot, connected by setModel().
    connect(m_rows, &QAbstractItemModel::modelAboutToBeReset, this, [this] { m_listChanging = true; });
    connect(m_rows, &QAbstractItemModel::rowsRemoved, this, &KeyValueGrid::listRemoved);
    connect(m_rows, &QAbstractItemModel::modelReset, this, [this] {
        showRow(0);
        m_listChanging = false;
    });
    setItemDelegate(new ImmediateValueDelegate(this));

    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(RowHeight);
    verticalHeader()->setDefaultSectionSize(RowHeight);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setSectionResizeMode(0, QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(true);
    setColumnWidth(0, keyColumnWidth);
    setShowGrid(true);
    setWordWrap(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTabKeyNavigation(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(selection == Selection::WholeRow ? QAbstractItemView::SelectRows
                                                          : QAbstractItemView::SelectItems);
    setEditTriggers(QAbstractItemView::NoEditTriggers);

    connect(selectionModel(), &QItemSelectionModel::currentChanged, this, &KeyValueGrid::followCurrentCell);
    showRow(0);
}

KeyValueGrid::~KeyValueGrid() = default;

void KeyValueGrid::setValuesEditable(bool editable)
{
    m_valuesEditable = editable;
    m_rows->setValuesEditable(editable);
    setEditTriggers(editable ? QAbstractItemView::AllEditTriggers : QAbstractItemView::NoEditTriggers);
}

int KeyValueGrid::currentRow() const
{
    return std::max(currentIndex().row(), 0);
}

void KeyValueGrid::setCurrentRow(int row)
{
    showRow(std::clamp(row, 0, m_rows->rowCount() - 1));
}

QByteArray KeyValueGrid::currentKey() const
{
    return m_rows->index(currentRow(), 0).data(KeyValueList::NarrowTextRole).toByteArray();
}

QByteArray KeyValueGrid::currentValue() const
{
    return m_rows->index(currentRow(), 1).data(KeyValueList::NarrowTextRole).toByteArray();
}

void KeyValueGrid::appendEntry(const QByteArray &key, const QByteArray &value)
{
    Q_ASSERT(m_list);
    const int row = currentRow();
    if (row < m_list->count() && m_list->isEmptyAt(row))
        m_list->replace(row, key, value);
    else
        m_list->append(key, value);
}

void KeyValueGrid::followCurrentCell(const QModelIndex &current, const QModelIndex &previous)
{
    if (m_listChanging || !current.isValid())
        return;
    if (m_removesEmptyEntryOnLeave && m_list && previous.isValid() && previous.model() == m_rows
        && previous.row() != current.row() && previous.row() < m_list->count() && m_list->isEmptyAt(previous.row()))
        m_list->removeAt(previous.row()); // the current index moves with its entry
    const QModelIndex now = currentIndex();
    if (now.isValid() && now.column() != 1) {
        // Keys are never current: the value cell of the same row is.
        setCurrentIndex(m_rows->index(now.row(), 1));
    }
}

void KeyValueGrid::showRow(int row)
{
    const QModelIndex wanted = m_rows->index(row, 1);
    if (currentIndex() == wanted)
        return;
    selectionModel()->setCurrentIndex(wanted, QItemSelectionModel::ClearAndSelect
                                                  | (selectionBehavior() == SelectRows
                                                         ? QItemSelectionModel::Rows
                                                         : QItemSelectionModel::NoUpdate));
}

void KeyValueGrid::rowsAboutToBeRemoved(const QModelIndex &parent, int first, int last)
{
    // Before the view moves the current index itself (as single selection
    // does) and before the rows go.
    listAboutToRemove(first, last);
    QTableView::rowsAboutToBeRemoved(parent, first, last);
}

void KeyValueGrid::listAboutToRemove(int first, int last)
{
    m_listChanging = true;
    const int current = currentRow();
    m_rowAfterRemoval = -1;
    if (current < first || current > last)
        return; // the current index moves with its entry
    const int count = m_entries->rowCount();
    m_rowAfterRemoval = (current == count - 1 && count >= 2) ? current - 1 : current;
}

void KeyValueGrid::listRemoved()
{
    if (m_rowAfterRemoval >= 0)
        showRow(std::min(m_rowAfterRemoval, m_rows->rowCount() - 1));
    m_rowAfterRemoval = -1;
    m_listChanging = false;
}

void KeyValueGrid::openEditorIfEditable()
{
    if (m_valuesEditable && hasFocus() && isEnabled() && currentIndex().isValid()
        && (currentIndex().flags() & Qt::ItemIsEditable) && state() != EditingState)
        edit(currentIndex());
}

bool KeyValueGrid::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    // The editor follows the current cell only while the grid has the focus.
    // One opened when a command moved the current row would stay on screen,
    // and in the Tab order, in a grid the operator is not in, even on the
    // placeholder row once the last entry is deleted.
    if (trigger == CurrentChanged && !hasFocus())
        return false;
    return QTableView::edit(index, trigger, event);
}

void KeyValueGrid::focusInEvent(QFocusEvent *event)
{
    QTableView::focusInEvent(event);
    openEditorIfEditable();
}

bool KeyValueGrid::focusNextPrevChild(bool next)
{
    // Qt walks the window's order from the focus widget. While the editor is
    // open that is the editor, which Qt places right after the grid, so a
    // step back from it would land on the grid again and reopen the editor.
    // The walk starts at the grid itself and passes over its own children.
    for (QWidget *control = next ? nextInFocusChain() : previousInFocusChain(); control != this;
         control = next ? control->nextInFocusChain() : control->previousInFocusChain()) {
        if (isAncestorOf(control) || control->focusProxy()
            || !(control->focusPolicy() & Qt::TabFocus) || !control->isEnabled()
            || !control->isVisibleTo(window()))
            continue;
        control->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    return false;
}

void KeyValueGrid::commitOpenEditor()
{
    if (QWidget *editor = indexWidget(currentIndex()))
        commitData(editor);
}

bool KeyValueGrid::isHandingOver() const
{
    return static_cast<const ImmediateValueDelegate *>(itemDelegate())->isHandingOver();
}

void KeyValueGrid::giveUpHandovers()
{
    static_cast<const ImmediateValueDelegate *>(itemDelegate())->giveUpHandovers();
}

void KeyValueGrid::closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint)
{
    // Its value was handed on before this; the editor itself goes only later,
    // and the view may open the next one (on a long value too) before then.
    if (auto *edit = qobject_cast<ValueLineEdit *>(editor)) {
        edit->setProperty(OriginalValueProperty, QVariant());
        edit->setValue(QByteArray());
    }
    QTableView::closeEditor(editor, hint);
    // The editor stays open while the grid has the focus: Enter confirms
    // and editing simply goes on in the same cell.
    QTimer::singleShot(0, this, &KeyValueGrid::openEditorIfEditable);
}

} // namespace Tolvane
