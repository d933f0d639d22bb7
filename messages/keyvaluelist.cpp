#include "keyvaluelist.h"

#include "failure.h"
#include "narrow.h"
#include "utf8.h"

#include <utility>

namespace Tolvane {

namespace {

QString foldedKey(QByteArrayView key)
{
    return fromNarrow(key).toCaseFolded();
}

bool isAscii(QByteArrayView text)
{
    for (const char c : text) {
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

// Whether `key` equals the key whose folded form is `wanted`, without regard
// to case. Keys are mostly ASCII, and those compare without building a
// folded copy: a look-up in a received list of a million entries makes none.
bool matches(QByteArrayView key, QByteArrayView wantedKey, const QString &wanted)
{
    if (isAscii(key) && isAscii(wantedKey))
        return key.size() == wantedKey.size() && qstrnicmp(key.data(), key.size(), wantedKey.data(), wantedKey.size()) == 0;
    return foldedKey(key) == wanted;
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

Failure indexError(int index)
{
    return Failure(QStringLiteral("List index out of bounds (%1)").arg(index));
}

} // namespace

QByteArray valueFor(const QList<KeyValue> &entries, QByteArrayView key)
{
    const QString wanted = foldedKey(key);
    for (const KeyValue &entry : entries) {
        if (matches(entry.key, key, wanted))
            return entry.value;
    }
    return {};
}

KeyValueList::Entry KeyValueList::Entry::owning(QByteArrayView key, QByteArrayView value)
{
    // One allocation and one copy of each part: values run to megabytes. An
    // entry of two empty texts stays null and reads as empty all the same.
    QByteArray text;
    text.reserve(key.size() + value.size());
    text.append(key).append(value);
    return Entry{std::move(text), 0, key.size(), key.size(), key.size() + value.size()};
}

KeyValueList::KeyValueList(QObject *parent)
    : KeyValueList(QStringLiteral("Key"), QStringLiteral("Value"), parent)
{
}

KeyValueList::KeyValueList(const QString &keyTitle, const QString &valueTitle, QObject *parent)
    : QAbstractTableModel(parent), m_keyTitle(keyTitle), m_valueTitle(valueTitle)
{
}

const KeyValueList::Entry &KeyValueList::entryAt(int index) const
{
    if (index < 0 || index >= count())
        throw indexError(index);
    return m_entries.at(index);
}

QByteArray KeyValueList::key(int index) const
{
    return keyOf(entryAt(index)).toByteArray();
}

QByteArray KeyValueList::value(int index) const
{
    return valueOf(entryAt(index)).toByteArray();
}

bool KeyValueList::isEmptyAt(int index) const
{
    const Entry &entry = entryAt(index);
    return keyOf(entry).isEmpty() && valueOf(entry).isEmpty();
}

QByteArray KeyValueList::valueFor(QByteArrayView key) const
{
    const QString wanted = foldedKey(key);
    for (const Entry &entry : m_entries) {
        if (matches(keyOf(entry), key, wanted))
            return valueOf(entry).toByteArray();
    }
    return {};
}

void KeyValueList::append(const QByteArray &key, const QByteArray &value)
{
    const int at = count();
    beginInsertRows({}, at, at);
    m_entries.append(Entry::owning(key, value));
    endInsertRows();
}

void KeyValueList::replace(int index, const QByteArray &key, const QByteArray &value)
{
    entryAt(index);
    m_entries[index] = Entry::owning(key, value);
    emit dataChanged(this->index(index, 0), this->index(index, 1));
}

void KeyValueList::setValue(int index, const QByteArray &value)
{
    const Entry &entry = entryAt(index);
    if (valueOf(entry) == value)
        return;
    m_entries[index] = Entry::owning(keyOf(entry), value);
    emit dataChanged(this->index(index, 1), this->index(index, 1));
}

void KeyValueList::removeAt(int index)
{
    entryAt(index);
    beginRemoveRows({}, index, index);
    m_entries.removeAt(index);
    endRemoveRows();
}

void KeyValueList::replaceAll(const QList<KeyValue> &entries)
{
    QList<Entry> replacement;
    replacement.reserve(entries.size());
    for (const KeyValue &pair : entries)
        replacement.append(Entry::owning(pair.key, pair.value));
    replaceEntries(std::move(replacement), QByteArray());
}

void KeyValueList::replaceEntries(QList<Entry> &&entries, const QByteArray &line)
{
    beginResetModel();
    m_entries.swap(entries);
    m_line = line;
    endResetModel();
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
        result.append({keyOf(entry).toByteArray(), valueOf(entry).toByteArray()});
    return result;
}

int KeyValueList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

int KeyValueList::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant KeyValueList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= count())
        return {};
    const Entry &entry = m_entries.at(index.row());
    const QByteArrayView field = index.column() == 0 ? keyOf(entry) : valueOf(entry);
    switch (role) {
    case Qt::DisplayRole:
        return shownText(field);
    case Qt::EditRole:
        return fromNarrow(field);
    case NarrowTextRole:
        return field.toByteArray();
    default:
        return {};
    }
}

bool KeyValueList::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != Qt::EditRole || index.column() != 1 || index.row() >= count())
        return false;
    setValue(index.row(), value.typeId() == QMetaType::QByteArray ? value.toByteArray() : toNarrow(value.toString()));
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
    if (index.column() == 1)
        result |= Qt::ItemIsEditable;
    return result;
}

} // namespace Tolvane
