#pragma once

#include "keyvaluelist.h"

#include <QAbstractProxyModel>

namespace Tolvane {

// The rows a view shows of a list of entries (a KeyValueList, or a
// ReceivedMessage: a model of two columns, key and value, that answers
// KeyValueList::NarrowTextRole): its entries one for one, or one
// placeholder row while it has none, whose key and value read as empty and
// which cannot be edited (KeyValueList::rows() gives the same rows as
// values, for the commands). The list's changes are passed on in these
// terms, so a list that gains its first entry changes row 0 rather than
// inserting it, and one that loses its last entry changes it back.
class KeyValueRows : public QAbstractProxyModel
{
    Q_OBJECT

public:
    explicit KeyValueRows(QAbstractItemModel *entries, QObject *parent = nullptr);

    // Whether values (column 1) of entries may be edited through the rows;
    // keys never are.
    void setValuesEditable(bool editable);

    // QAbstractProxyModel; setData() is the base class's, which writes
    // through mapToSource(): the placeholder row maps to no entry.
    QModelIndex mapToSource(const QModelIndex &proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex &sourceIndex) const override;
    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override { return !parent.isValid(); }
    // Every cell is its own buddy, the placeholder's too (the base class
    // would ask the list, which has no cell there).
    QModelIndex buddy(const QModelIndex &index) const override { return index; }
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    void connectList();
    int entryCount() const { return m_entries->rowCount(); }

    QAbstractItemModel *m_entries;
    bool m_valuesEditable = false;
};

} // namespace Tolvane
