#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <cstring>
#include <utility>

namespace Tolvane {

// One key and its value, as narrow text.
struct KeyValue
{
    QByteArray key;
    QByteArray value;
    friend bool operator==(const KeyValue &, const KeyValue &) = default;
};

// An ordered list of key/value entries, shown as a two-column grid.
//
// Each entry is stored as one line "key=value"; its key is the text before the
// first "=" and its value everything after it, so appending the key "a=b"
// with the value "c" reads back as key "a", value "b=c". Keys need not be
// unique and nothing is trimmed.
//
// Rows are numbered from 1 (row 0 is the grid's title row). A list without
// entries still shows one placeholder row 1 whose key and value read as
// empty; lastRow() is therefore never below 1. The list also keeps the
// current row, which is always a row of the list.
//
// As a Qt model the list has exactly lastRow() rows (the placeholder
// included) and two columns; model row i is list row i + 1.
class KeyValueList : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit KeyValueList(QObject *parent = nullptr);
    KeyValueList(const QString &keyTitle, const QString &valueTitle, QObject *parent = nullptr);

    int entryCount() const { return int(m_entries.size()); }
    // The last row to walk over: the number of entries, but at least 1.
    int lastRow() const { return entryCount() > 0 ? entryCount() : 1; }

    // Key and value of a row. Row 1 of an empty list reads as empty; a row
    // past the last entry of a non-empty list raises
    // "List index out of bounds (row - 1)".
    QByteArray key(int row) const;
    QByteArray value(int row) const;

    // The value of the first entry whose key equals `key` without regard to
    // case; empty when none does.
    QByteArray valueFor(QByteArrayView key) const;

    // Adds an entry after the last one, unless the current row holds an entry
    // whose key and value are both empty: that entry takes the new text.
    // Never moves the current row.
    void append(const QByteArray &key, const QByteArray &value);
    // Empties the list and appends `entries`: the list either holds exactly
    // the new entries afterwards, or (when this throws) is unchanged.
    void replaceAll(const QList<KeyValue> &entries);

    // Replaces the value of an existing entry; its key stays.
    void setValue(int row, const QByteArray &value);

    // Removes entry `row`. When the current row is the last row and there
    // are two or more entries, the current row first moves up by one. Raises
    // "List index out of bounds (row - 1)" when the row holds no entry.
    void deleteRow(int row);

    void clear();

    QList<KeyValue> entries() const;
    // One pair per row, in order, as a message carries them: the row's key
    // with valueFor() that key, so rows whose keys differ only in case all
    // carry the first one's value. The placeholder row of an empty list
    // gives one pair of empty texts.
    QList<KeyValue> lookedUpEntries() const;

    int currentRow() const { return m_currentRow; }
    // Makes `row` (clamped into the list) current. When the list removes
    // empty entries on leave and the row that was current holds an entry with
    // an empty key and an empty value, that entry is removed first; the new
    // current row is then the same entry the caller pointed at.
    void setCurrentRow(int row);

    // For the sending list: values may be edited in place, and an empty entry
    // is dropped when the current row leaves it.
    void setValuesEditable(bool editable) { m_valuesEditable = editable; }
    bool valuesEditable() const { return m_valuesEditable; }
    void setRemovesEmptyEntryOnLeave(bool on) { m_removeEmptyOnLeave = on; }

    // QAbstractItemModel
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

signals:
    void currentRowChanged(int row);

private:
    // An entry's key and value stand in a buffer that several entries may
    // share: the fields of a received line all point into that one line, so
    // showing a long message copies nothing. The "=" rule is applied once,
    // when the entry is made, so every read is a plain view.
    struct Entry
    {
        QByteArray buffer;
        qsizetype keyBegin = 0;
        qsizetype keyEnd = 0;
        qsizetype valueBegin = 0;
        qsizetype valueEnd = 0;

        // The entry the text key "=" value stands for: a key that holds "="
        // gives its tail to the value ("a=b", "c" is key "a", value "b=c").
        static Entry owning(QByteArrayView key, QByteArrayView value);
        // An entry whose fields are parts of `line`, unless the key holds
        // "=": its value is then no part of the line and the entry owns it.
        static Entry viewing(const QByteArray &line, QByteArrayView key, QByteArrayView value)
        {
            // memchr(): QByteArrayView::contains() took longer than the
            // whole decode for a line of short keys.
            if (!key.isEmpty() && std::memchr(key.data(), '=', size_t(key.size())))
                return owning(key, value);
            const qsizetype keyBegin = positionIn(line, key);
            const qsizetype valueBegin = positionIn(line, value);
            return Entry{line, keyBegin, keyBegin + key.size(), valueBegin, valueBegin + value.size()};
        }
        // Where `part` starts in `line`. An empty part may point anywhere
        // (a key at the end of a line has no value field at all); it reads
        // the same from any position.
        static qsizetype positionIn(const QByteArray &line, QByteArrayView part)
        {
            if (part.isEmpty())
                return 0;
            Q_ASSERT(part.data() >= line.constData() && part.data() + part.size() <= line.constData() + line.size());
            return part.data() - line.constData();
        }
        QByteArrayView key() const { return QByteArrayView(buffer).sliced(keyBegin, keyEnd - keyBegin); }
        QByteArrayView value() const { return QByteArrayView(buffer).sliced(valueBegin, valueEnd - valueBegin); }
        bool isEmpty() const { return keyEnd == keyBegin && valueEnd == valueBegin; }
    };
    friend class QTypeInfo<Entry>;

    const Entry &entryAt(int row) const;
    void appendEntry(Entry entry);
    void replaceEntries(QList<Entry> &&entries);
    void setCurrentRowQuietly(int row);
    void removeEntry(int index);
    void keysChanged() { m_lookupValid = false; }

public:
    // Empties the list and fills it with entries that are parts of one
    // shared `line`: `fill` is called with a function add(key, value) and
    // calls it once per entry, in order, with two views into `line`. The
    // list keeps `line` (implicitly shared, not copied) and its entries
    // refer into it, so showing a long message copies none of its fields.
    // Like replaceAll(), the list either holds exactly the new entries
    // afterwards or (when this throws) is unchanged.
    template<typename Fill>
    void replaceAllWithViews(const QByteArray &line, Fill &&fill)
    {
        // Filled into the storage the list before last left, so showing one
        // long message after another allocates nothing new.
        QList<Entry> replacement = std::exchange(m_spareEntries, {});
        if (replacement.capacity() == 0)
            replacement.reserve(m_entries.size()); // the first time: as much as now
        fill([&replacement, &line](QByteArrayView key, QByteArrayView value) {
            replacement.append(Entry::viewing(line, key, value));
        });
        replaceEntries(std::move(replacement));
        replacement.clear(); // the entries shown before go; their storage stays
        m_spareEntries = std::move(replacement);
    }

private:
    QString m_keyTitle;
    QString m_valueTitle;
    QList<Entry> m_entries;
    // No entries, only room for them: what replaceAllWithViews() fills next.
    QList<Entry> m_spareEntries;
    int m_currentRow = 1;
    bool m_valuesEditable = false;
    bool m_removeEmptyOnLeave = false;

    // Case-folded key -> index of its first entry, built on demand so that
    // looking up every row's value stays linear in long lists.
    mutable QHash<QString, int> m_firstIndexByKey;
    mutable bool m_lookupValid = false;
};

} // namespace Tolvane

// An entry moves by its bytes (a QByteArray and positions), so a list of a
// long message grows by reallocation rather than entry by entry.
Q_DECLARE_TYPEINFO(Tolvane::KeyValueList::Entry, Q_RELOCATABLE_TYPE);
