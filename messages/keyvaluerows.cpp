#include "keyvaluerows.h"

#include <algorithm>

namespace Tolvane {

KeyValueRows::KeyValueRows(QAbstractItemModel *entries, QObject *parent) : QAbstractProxyModel(parent), m_entries(entries)
{
    // The base class is told of the list for its own bookkeeping; the row signals are passed on by
    // connectList(). The list must not be null, as its row count is read without a check.
    QAbstractProxyModel::setSourceModel(entries);
    connectList();
}

void KeyValueRows::setValuesEditable(bool editable)
{
    // No signal is sent: flags() gives the new answer the next time a view asks.
    m_valuesEditable = editable;
}

void KeyValueRows::connectList()
{
    QAbstractItemModel *list = m_entries;
    connect(list, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles) {
                emit dataChanged(mapFromSource(topLeft), mapFromSource(bottomRight), roles);
            });
    connect(list, &QAbstractItemModel::headerDataChanged, this, &QAbstractItemModel::headerDataChanged);
    connect(list, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(list, &QAbstractItemModel::modelReset, this, [this] { endResetModel(); });
    // The count here is still the old one. Entries 0 to 2 going into an empty list are announced
    // as rows 1 to 2; a single first entry announces no insertion at all.
    connect(list, &QAbstractItemModel::rowsAboutToBeInserted, this, [this](const QModelIndex &, int first, int last) {
        if (entryCount() != 0)
            beginInsertRows({}, first, last);
        else if (last > first) // entry 0 takes the placeholder's row
            beginInsertRows({}, first + 1, last);
    });
    connect(list, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int last) {
        // The count is now the new one, so the list was empty before if it equals the number
        // inserted. The condition below mirrors the one above, which keeps begin and end paired.
        const bool intoEmpty = entryCount() == last - first + 1;
        if (!intoEmpty || last > first)
            endInsertRows();
        if (intoEmpty)
            emit dataChanged(index(0, 0), index(0, 1));
    });
    // Removing all of 3 entries (0 to 2) is announced as rows 1 to 2 going; removing the only
    // entry announces no removal.
    connect(list, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this](const QModelIndex &, int first, int last) {
        if (entryCount() > last - first + 1)
            beginRemoveRows({}, first, last);
        else if (last > first) // row 0 stays, as the placeholder
            beginRemoveRows({}, first + 1, last);
    });
    connect(list, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex &, int first, int last) {
        if (entryCount() != 0 || last > first)
            endRemoveRows();
        // Row 0 now reads as empty, which views learn only from this signal, sent once the removal
        // is closed.
        if (entryCount() == 0)
            emit dataChanged(index(0, 0), index(0, 1));
    });
}

QModelIndex KeyValueRows::mapToSource(const QModelIndex &proxyIndex) const
{
    if (!proxyIndex.isValid() || proxyIndex.row() >= entryCount())
        return {}; // the placeholder row has no entry
    return m_entries->index(proxyIndex.row(), proxyIndex.column());
}

QModelIndex KeyValueRows::mapFromSource(const QModelIndex &sourceIndex) const
{
    if (!sourceIndex.isValid())
        return {};
    return index(sourceIndex.row(), sourceIndex.column());
}

QModelIndex KeyValueRows::index(int row, int column, const QModelIndex &parent) const
{
    // Bounds come from this model's own row count, so row 0 is valid even while the list is empty.
    if (parent.isValid() || row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return {};
    return createIndex(row, column);
}

QModelIndex KeyValueRows::parent(const QModelIndex &) const
{
    return {};
}

int KeyValueRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : std::max(entryCount(), 1);
}

int KeyValueRows::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant KeyValueRows::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    if (index.row() < entryCount())
        return m_entries->data(mapToSource(index), role);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return QString();
    case KeyValueList::NarrowTextRole:
        return QByteArray();
    default:
        return {};
    }
}

QVariant KeyValueRows::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Straight from the list: the base class maps a section through row 0,
    // which the placeholder row has no entry for.
    return m_entries->headerData(section, orientation, role);
}

Qt::ItemFlags KeyValueRows::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    if (index.row() >= entryCount())
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // The switch can only take editing away, so keys stay read-only when the list says so.
    Qt::ItemFlags result = m_entries->flags(mapToSource(index));
    if (!m_valuesEditable)
        result &= ~Qt::ItemIsEditable;
    return result;
}

} // namespace Tolvane
