/*
 * Stores ordered key/value pairs and keeps attached views in step with them. Incoming fields pass
 * through keptField() before they are stored, and each change to m_entries is announced with the
 * matching model signals. Calls that take a plain index go through entryAt(), which throws before
 * anything is altered, while the model overrides answer a bad index with an empty result or false.
 * An edit from a view enters at setData(), is compared in setValue() and reaches setChangedValue()
 * only if the bytes differ.
 */
#include "keyvaluelist.h"

#include "failure.h"
#include "narrow.h"
#include "utf8.h"

namespace Tolvane {

namespace {

QString foldedKey(QByteArrayView key)
{
    return fromNarrow(key).toCaseFolded();
}

bool isAscii(QByteArrayView text)
{
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // for ASCII.
    for (const char c : text) {
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

// Whether `key` equals the key whose folded form is `wanted`, without regard
// to case. Keys are mostly ASCII, and those compare without building a
// folded copy, so a look-up in a long received list makes none.
bool matches(QByteArrayView key, QByteArrayView wantedKey, const QString &wanted)
{
    // Both sides must be ASCII for the short way, since a non-ASCII character can fold to an ASCII
    // letter (the Kelvin sign folds to k). The sizes are compared first, so a key that is only a
    // prefix of the other does not match.
    if (isAscii(key) && isAscii(wantedKey))
        return key.size() == wantedKey.size() && qstrnicmp(key.data(), key.size(), wantedKey.data(), wantedKey.size()) == 0;
    return foldedKey(key) == wanted;
}

// Laying out a text for a grid cell costs time in its full length, though
// the cell shows a few dozen characters, and a repaint must not wait on a
// long field. The shown text therefore stops after this many bytes, at a
// character boundary, with an ellipsis; the edit text and everything the
// commands read stay whole.
constexpr qsizetype ShownBytes = 4096;

} // namespace

QString KeyValueList::shownText(QByteArrayView field)
{
    // A field of exactly 4096 bytes is still shown whole; from 4097 on it is cut, so the position
    // asked for below lies inside the field.
    if (field.size() <= ShownBytes)
        return fromNarrow(field);
    return fromNarrow(field.first(utf8CharacterStart(field, ShownBytes))) + QChar(0x2026);
}

namespace {

Failure indexError(int index)
{
    return Failure(QStringLiteral("List index out of bounds (%1)").arg(index));
}

} // namespace

QByteArray valueFor(const QList<KeyValue> &entries, QByteArrayView key)
{
    // Folded once, ahead of the loop, for the entries that cannot be compared as ASCII. A match
    // with an empty value returns the same as no match, so callers cannot tell the two apart.
    const QString wanted = foldedKey(key);
    for (const KeyValue &entry : entries) {
        if (matches(entry.key, key, wanted))
            return entry.value;
    }
    return {};
}

QByteArray KeyValueList::keptField(const QByteArray &field)
{
    // This copy only shares the buffer. Raw data shows by its missing header, but an empty array
    // may lack one too, so emptiness is tested first; detach() then gives the list bytes of its
    // own.
    QByteArray kept = field;
    if (!kept.isEmpty() && kept.data_ptr().d == nullptr) // raw data another owner may free
        kept.detach();
    return kept;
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
    // The reference returned lasts only until the list next changes.
    if (index < 0 || index >= count())
        throw indexError(index);
    return m_entries.at(index);
}

QByteArray KeyValueList::key(int index) const
{
    return entryAt(index).key;
}

QByteArray KeyValueList::value(int index) const
{
    return entryAt(index).value;
}

bool KeyValueList::isEmptyAt(int index) const
{
    const Entry &entry = entryAt(index);
    return entry.key.isEmpty() && entry.value.isEmpty();
}

QByteArray KeyValueList::valueFor(QByteArrayView key) const
{
    const QString wanted = foldedKey(key);
    for (const Entry &entry : m_entries) {
        if (matches(entry.key, key, wanted))
            return entry.value;
    }
    return {};
}

void KeyValueList::append(const QByteArray &key, const QByteArray &value)
{
    // The new row's number is taken before the append: with 3 entries it is 3, and views must hear
    // of it before the list grows.
    const int at = count();
    beginInsertRows({}, at, at);
    m_entries.append(Entry{keptField(key), keptField(value)});
    endInsertRows();
}

void KeyValueList::replace(int index, const QByteArray &key, const QByteArray &value)
{
    // Called only for its range check, which has to come before the unchecked write access below.
    entryAt(index);
    m_entries[index] = Entry{keptField(key), keptField(value)};
    emit dataChanged(this->index(index, 0), this->index(index, 1));
}

void KeyValueList::setValue(int index, const QByteArray &value)
{
    const Entry &entry = entryAt(index);
    // Setting a value back to what value() returned hands in the very same buffer, so pointer and
    // size settle it without reading megabytes. Equal bytes in another buffer are found by the
    // full comparison below, and then the old buffer stays and no signal is sent.
    if (entry.value.constData() == value.constData() && entry.value.size() == value.size())
        return; // the same bytes: nothing to compare
    if (entry.value == value)
        return;
    setChangedValue(index, value);
}

void KeyValueList::setChangedValue(int index, const QByteArray &value)
{
    entryAt(index);
    m_entries[index].value = keptField(value);
    emit dataChanged(this->index(index, 1), this->index(index, 1));
}

void KeyValueList::removeAt(int index)
{
    // Checked before beginRemoveRows(): a throw after it would leave views waiting for an end that
    // never comes.
    entryAt(index);
    beginRemoveRows({}, index, index);
    m_entries.removeAt(index);
    endRemoveRows();
}

void KeyValueList::replaceAll(const QList<KeyValue> &entries)
{
    // The new list is complete before the model is touched, so running out of memory here leaves
    // the old entries in place and no reset begun.
    QList<Entry> replacement;
    replacement.reserve(entries.size());
    for (const KeyValue &pair : entries)
        replacement.append(Entry{keptField(pair.key), keptField(pair.value)});
    replaceEntries(std::move(replacement));
}

void KeyValueList::replaceEntries(QList<Entry> &&entries)
{
    beginResetModel();
    // The swap allocates nothing, and the old entries go to the caller's list, which frees them
    // after views have been told of the reset.
    m_entries.swap(entries);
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
        result.append(KeyValue{entry.key, entry.value});
    return result;
}

QList<KeyValue> KeyValueList::rows() const
{
    if (m_entries.isEmpty())
        return {KeyValue{}};
    return entries();
}

int KeyValueList::rowCount(const QModelIndex &parent) const
{
    // A table has no rows beneath a cell, so a valid parent gets 0.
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
    const QByteArray &field = index.column() == 0 ? entry.key : entry.value;
    switch (role) {
    case Qt::DisplayRole:
        return shownText(field);
    case Qt::EditRole:
        return fromNarrow(field);
    case NarrowTextRole:
        return field;
    default:
        return {};
    }
}

bool KeyValueList::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != Qt::EditRole || index.column() != 1 || index.row() >= count())
        return false;
    // A QByteArray goes in byte for byte. The result is true even when the value was equal and
    // setValue() sent no signal.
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
    // Must agree with setData(), which refuses every column but 1.
    if (index.column() == 1)
        result |= Qt::ItemIsEditable;
    return result;
}

} // namespace Tolvane
