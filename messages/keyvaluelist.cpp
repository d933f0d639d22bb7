#include "keyvaluelist.h"

#include "failure.h"
#include "narrow.h"
#include "utf8.h"

#include <utility>

namespace Tolvane {

namespace {

// Below this size a straight scan beats building the lookup table.
constexpr int LookupTableThreshold = 16;

QString foldedKey(QByteArrayView key)
{
    return fromNarrow(key).toCaseFolded();
}

// A grid cell shows a few dozen characters, but laying out a text for it
// costs time in its full length: a field of megabytes (a long line from a
// server, a big message file) froze the window for seconds at every repaint.
// The shown text therefore stops after this many bytes, at a character
// boundary, with an ellipsis; the edit text and everything the commands read
// stay whole.
constexpr qsizetype ShownBytes = 4096;

QString shownText(QByteArrayView field)
{
    if (field.size() <= ShownBytes)
        return fromNarrow(field);
    return fromNarrow(field.first(utf8CharacterStart(field, ShownBytes))) + QChar(0x2026);
}

Failure indexError(int row)
{
    return Failure(QStringLiteral("List index out of bounds (%1)").arg(row - 1));
}

} // namespace

KeyValueList::Entry KeyValueList::Entry::owning(QByteArrayView key, QByteArrayView value)
{
    // One allocation and one copy of each part: values run to megabytes.
    QByteArray text;
    text.reserve(key.size() + 1 + value.size());
    text.append(key).append('=').append(value);
    const qsizetype eq = text.indexOf('=');
    return Entry{std::move(text), 0, eq, eq + 1, key.size() + 1 + value.size()};
}

KeyValueList::KeyValueList(QObject *parent)
    : KeyValueList(QStringLiteral("Key"), QStringLiteral("Value"), parent)
{
}

KeyValueList::KeyValueList(const QString &keyTitle, const QString &valueTitle, QObject *parent)
    : QAbstractTableModel(parent), m_keyTitle(keyTitle), m_valueTitle(valueTitle)
{
}

const KeyValueList::Entry &KeyValueList::entryAt(int row) const
{
    if (row < 1 || row > entryCount())
        throw indexError(row);
    return m_entries.at(row - 1);
}

QByteArray KeyValueList::key(int row) const
{
    if (m_entries.isEmpty())
        return {};
    return entryAt(row).key().toByteArray();
}

QByteArray KeyValueList::value(int row) const
{
    if (m_entries.isEmpty())
        return {};
    return entryAt(row).value().toByteArray();
}

QByteArray KeyValueList::valueFor(QByteArrayView key) const
{
    const QString wanted = foldedKey(key);
    if (entryCount() < LookupTableThreshold) {
        for (const Entry &entry : m_entries) {
            if (foldedKey(entry.key()) == wanted)
                return entry.value().toByteArray();
        }
        return {};
    }
    if (!m_lookupValid) {
        m_firstIndexByKey.clear();
        m_firstIndexByKey.reserve(entryCount());
        // Walk backwards: insert() replaces, so the earliest entry wins.
        for (int i = entryCount() - 1; i >= 0; --i)
            m_firstIndexByKey.insert(foldedKey(m_entries.at(i).key()), i);
        m_lookupValid = true;
    }
    const auto it = m_firstIndexByKey.constFind(wanted);
    return it == m_firstIndexByKey.cend() ? QByteArray() : m_entries.at(*it).value().toByteArray();
}

void KeyValueList::appendEntry(Entry entry)
{
    const int current = m_currentRow;
    if (current <= entryCount() && m_entries.at(current - 1).isEmpty()) {
        m_entries[current - 1] = std::move(entry);
        keysChanged();
        emit dataChanged(index(current - 1, 0), index(current - 1, 1));
        return;
    }
    if (m_entries.isEmpty()) {
        // The placeholder row turns into the first entry: same row count.
        m_entries.append(std::move(entry));
        keysChanged();
        emit dataChanged(index(0, 0), index(0, 1));
        return;
    }
    const int at = entryCount();
    beginInsertRows({}, at, at);
    m_entries.append(std::move(entry));
    keysChanged();
    endInsertRows();
}

void KeyValueList::append(const QByteArray &key, const QByteArray &value)
{
    appendEntry(Entry::owning(key, value));
}

void KeyValueList::replaceAll(const QList<KeyValue> &entries)
{
    QList<Entry> replacement;
    replacement.reserve(entries.size());
    for (const KeyValue &pair : entries)
        replacement.append(Entry::owning(pair.key, pair.value));
    replaceEntries(std::move(replacement));
}

void KeyValueList::replaceEntries(QList<Entry> &&entries)
{
    beginResetModel();
    m_entries.swap(entries);
    // Emptying the list makes the placeholder row current; appending to it
    // leaves the current row at 1.
    const bool moved = m_currentRow != 1;
    m_currentRow = 1;
    keysChanged();
    endResetModel();
    if (moved)
        emit currentRowChanged(m_currentRow);
}

void KeyValueList::setValue(int row, const QByteArray &value)
{
    const Entry &entry = entryAt(row);
    if (entry.value() == value)
        return;
    // The key stays, so the lookup by key stays valid.
    m_entries[row - 1] = Entry::owning(entry.key(), value);
    emit dataChanged(index(row - 1, 0), index(row - 1, 1));
}

void KeyValueList::removeEntry(int entryIndex)
{
    if (entryCount() == 1) {
        // The last entry gives way to the placeholder row: same row count.
        m_entries.clear();
        keysChanged();
        emit dataChanged(index(0, 0), index(0, 1));
        return;
    }
    beginRemoveRows({}, entryIndex, entryIndex);
    m_entries.removeAt(entryIndex);
    keysChanged();
    endRemoveRows();
}

void KeyValueList::deleteRow(int row)
{
    if (row < 1 || row > entryCount())
        throw indexError(row);
    if (m_currentRow == lastRow() && entryCount() >= 2)
        setCurrentRowQuietly(m_currentRow - 1);
    removeEntry(row - 1);
    setCurrentRowQuietly(std::min(m_currentRow, lastRow()));
}

void KeyValueList::clear()
{
    replaceAll({});
}

QList<KeyValue> KeyValueList::entries() const
{
    QList<KeyValue> result;
    result.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        result.append({entry.key().toByteArray(), entry.value().toByteArray()});
    return result;
}

QList<KeyValue> KeyValueList::lookedUpEntries() const
{
    QList<KeyValue> result;
    result.reserve(lastRow());
    for (int row = 1; row <= lastRow(); ++row) {
        QByteArray key = this->key(row);
        QByteArray value = valueFor(key);
        result.append({std::move(key), std::move(value)});
    }
    return result;
}

void KeyValueList::setCurrentRowQuietly(int row)
{
    if (row == m_currentRow)
        return;
    m_currentRow = row;
    emit currentRowChanged(row);
}

void KeyValueList::setCurrentRow(int row)
{
    row = std::clamp(row, 1, lastRow());
    const int old = m_currentRow;
    if (row == old)
        return;
    if (m_removeEmptyOnLeave && old <= entryCount() && m_entries.at(old - 1).isEmpty()) {
        removeEntry(old - 1);
        if (row > old)
            --row;
        row = std::clamp(row, 1, lastRow());
    }
    m_currentRow = row;
    emit currentRowChanged(row);
}

int KeyValueList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : lastRow();
}

int KeyValueList::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant KeyValueList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    if (index.row() >= entryCount())
        return QString();
    const Entry &entry = m_entries.at(index.row());
    const QByteArrayView field = index.column() == 0 ? entry.key() : entry.value();
    return role == Qt::DisplayRole ? shownText(field) : fromNarrow(field);
}

bool KeyValueList::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != Qt::EditRole || index.column() != 1 || !m_valuesEditable
        || index.row() >= entryCount())
        return false;
    setValue(index.row() + 1, toNarrow(value.toString()));
    return true;
}

QVariant KeyValueList::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? m_keyTitle : m_valueTitle;
}

Qt::ItemFlags KeyValueList::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == 1 && m_valuesEditable && index.row() < entryCount())
        result |= Qt::ItemIsEditable;
    return result;
}

} // namespace Tolvane
