#include "keyvaluelist.h"

#include "failure.h"
#include "narrow.h"

namespace Tolvane {

namespace {

// Below this size a straight scan beats building the lookup table.
constexpr int LookupTableThreshold = 16;

QString foldedKey(QByteArrayView key)
{
    return fromNarrow(key).toCaseFolded();
}

Failure indexError(int row)
{
    return Failure(QStringLiteral("List index out of bounds (%1)").arg(row - 1));
}

} // namespace

KeyValueList::KeyValueList(QObject *parent)
    : KeyValueList(QStringLiteral("Key"), QStringLiteral("Value"), parent)
{
}

KeyValueList::KeyValueList(const QString &keyTitle, const QString &valueTitle, QObject *parent)
    : QAbstractTableModel(parent), m_keyTitle(keyTitle), m_valueTitle(valueTitle)
{
}

QByteArray KeyValueList::keyOf(const QByteArray &line)
{
    const qsizetype eq = line.indexOf('=');
    return eq < 0 ? line : line.left(eq);
}

QByteArray KeyValueList::valueOf(const QByteArray &line)
{
    const qsizetype eq = line.indexOf('=');
    return eq < 0 ? QByteArray() : line.mid(eq + 1);
}

const QByteArray &KeyValueList::lineAt(int row) const
{
    if (row < 1 || row > entryCount())
        throw indexError(row);
    return m_lines.at(row - 1);
}

QByteArray KeyValueList::key(int row) const
{
    if (m_lines.isEmpty())
        return {};
    return keyOf(lineAt(row));
}

QByteArray KeyValueList::value(int row) const
{
    if (m_lines.isEmpty())
        return {};
    return valueOf(lineAt(row));
}

QByteArray KeyValueList::valueFor(QByteArrayView key) const
{
    const QString wanted = foldedKey(key);
    if (entryCount() < LookupTableThreshold) {
        for (const QByteArray &line : m_lines) {
            if (foldedKey(keyOf(line)) == wanted)
                return valueOf(line);
        }
        return {};
    }
    if (!m_lookupValid) {
        m_firstIndexByKey.clear();
        m_firstIndexByKey.reserve(entryCount());
        // Walk backwards: insert() replaces, so the earliest entry wins.
        for (int i = entryCount() - 1; i >= 0; --i)
            m_firstIndexByKey.insert(foldedKey(keyOf(m_lines.at(i))), i);
        m_lookupValid = true;
    }
    const auto it = m_firstIndexByKey.constFind(wanted);
    return it == m_firstIndexByKey.cend() ? QByteArray() : valueOf(m_lines.at(*it));
}

void KeyValueList::appendLine(const QByteArray &line)
{
    const int current = m_currentRow;
    if (current <= entryCount() && isEmptyEntry(m_lines.at(current - 1))) {
        m_lines[current - 1] = line;
        keysChanged();
        emit dataChanged(index(current - 1, 0), index(current - 1, 1));
        return;
    }
    if (m_lines.isEmpty()) {
        // The placeholder row turns into the first entry: same row count.
        m_lines.append(line);
        keysChanged();
        emit dataChanged(index(0, 0), index(0, 1));
        return;
    }
    const int at = entryCount();
    beginInsertRows({}, at, at);
    m_lines.append(line);
    keysChanged();
    endInsertRows();
}

void KeyValueList::append(const QByteArray &key, const QByteArray &value)
{
    appendLine(key + '=' + value);
}

void KeyValueList::appendAll(const QList<KeyValue> &entries)
{
    if (entries.isEmpty())
        return;
    beginResetModel();
    for (const KeyValue &entry : entries) {
        const QByteArray line = entry.key + '=' + entry.value;
        const int current = m_currentRow;
        if (current <= entryCount() && isEmptyEntry(m_lines.at(current - 1)))
            m_lines[current - 1] = line;
        else
            m_lines.append(line);
    }
    keysChanged();
    endResetModel();
}

void KeyValueList::replaceAll(const QList<KeyValue> &entries)
{
    QList<QByteArray> lines;
    lines.reserve(entries.size());
    for (const KeyValue &entry : entries)
        lines.append(entry.key + '=' + entry.value);

    // Emptying the list makes the placeholder row current; appending to it
    // leaves the current row at 1.
    beginResetModel();
    m_lines = std::move(lines);
    const bool moved = m_currentRow != 1;
    m_currentRow = 1;
    keysChanged();
    endResetModel();
    if (moved)
        emit currentRowChanged(m_currentRow);
}

void KeyValueList::setValue(int row, const QByteArray &value)
{
    const QByteArray line = keyOf(lineAt(row)) + '=' + value;
    if (line == m_lines.at(row - 1))
        return;
    m_lines[row - 1] = line;
    emit dataChanged(index(row - 1, 1), index(row - 1, 1));
}

void KeyValueList::removeEntry(int entryIndex)
{
    if (entryCount() == 1) {
        // The last entry gives way to the placeholder row: same row count.
        m_lines.clear();
        keysChanged();
        emit dataChanged(index(0, 0), index(0, 1));
        return;
    }
    beginRemoveRows({}, entryIndex, entryIndex);
    m_lines.removeAt(entryIndex);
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
    result.reserve(m_lines.size());
    for (const QByteArray &line : m_lines)
        result.append({keyOf(line), valueOf(line)});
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
    if (m_removeEmptyOnLeave && old <= entryCount() && isEmptyEntry(m_lines.at(old - 1))) {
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
    const QByteArray &line = m_lines.at(index.row());
    return fromNarrow(index.column() == 0 ? keyOf(line) : valueOf(line));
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
