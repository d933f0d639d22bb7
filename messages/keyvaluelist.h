#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

namespace Tolvane {

// One key and its value, as narrow text. Either may hold any bytes.
struct KeyValue
{
    QByteArray key;
    QByteArray value;
    friend bool operator==(const KeyValue &, const KeyValue &) = default;
};

// The value of the first of `entries` whose key equals `key` without regard
// to case; empty when none does.
QByteArray valueFor(const QList<KeyValue> &entries, QByteArrayView key);

// An ordered list of key/value entries, as a Qt table model of one row per
// entry (numbered from 0) and two columns, key and value.
//
// Keys need not be unique and nothing is trimmed; a key and its value are
// kept apart, so either may hold any text ("=" included). The list holds
// data only: the grid over it decides what is current, what an empty list
// shows and when an entry goes (keyvaluegrid.h).
class KeyValueList : public QAbstractTableModel
{
    Q_OBJECT

public:
    // data() for this role gives a field's narrow text as a QByteArray, with
    // no round trip through Unicode; setData() takes a QByteArray for
    // Qt::EditRole the same way.
    static constexpr int NarrowTextRole = Qt::UserRole;

    explicit KeyValueList(QObject *parent = nullptr);
    KeyValueList(const QString &keyTitle, const QString &valueTitle, QObject *parent = nullptr);

    int count() const { return int(m_entries.size()); }
    bool isEmpty() const { return m_entries.isEmpty(); }

    // Key and value of entry `index`; an index that holds no entry raises
    // "List index out of bounds (index)".
    QByteArray key(int index) const;
    QByteArray value(int index) const;
    KeyValue at(int index) const { return {key(index), value(index)}; }
    // Whether entry `index` has an empty key and an empty value.
    bool isEmptyAt(int index) const;

    // The value of the first entry whose key equals `key` without regard to
    // case; empty when none does.
    QByteArray valueFor(QByteArrayView key) const;

    // Adds an entry after the last one.
    void append(const QByteArray &key, const QByteArray &value);
    // Gives entry `index` a new key and value.
    void replace(int index, const QByteArray &key, const QByteArray &value);
    // Replaces the value of entry `index`; its key stays.
    void setValue(int index, const QByteArray &value);
    // Removes entry `index`; the entries after it move up by one.
    void removeAt(int index);
    // Empties the list and appends `entries`: the list either holds exactly
    // the new entries afterwards, or (when this throws) is unchanged.
    void replaceAll(const QList<KeyValue> &entries);
    void clear();

    QList<KeyValue> entries() const;

    // Empties the list and fills it with entries that are parts of one
    // shared `line`: `fill` is called with a function add(key, value) and
    // calls it once per entry, in order, with two views into `line`. The
    // list keeps `line` (implicitly shared, not copied) and its entries
    // refer into it, so showing a long message copies none of its fields.
    // Like replaceAll(), the list either holds exactly the new entries
    // afterwards or (when this throws) is unchanged.
    template<typename Fill>
    void replaceAllWithViews(const QByteArray &line, Fill &&fill);

    // QAbstractItemModel
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Writes a value (column 1); a QByteArray is taken as narrow text, any
    // other variant as its string.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    // An entry's key and value are positions in a text: its own, or the one
    // line that all entries of a received message share, so showing a long
    // message copies nothing and every read is a plain view. An entry of
    // that line holds no reference of its own to it, so filling and
    // dropping a million of them counts no references either.
    struct Entry
    {
        // Key then value; null for an entry whose fields are parts of the
        // list's shared line.
        QByteArray owned;
        qsizetype keyBegin = 0;
        qsizetype keyEnd = 0;
        qsizetype valueBegin = 0;
        qsizetype valueEnd = 0;

        // An entry that owns its text: one buffer holding key then value.
        static Entry owning(QByteArrayView key, QByteArrayView value);
        // An entry whose fields are parts of `line`.
        static Entry viewing(const QByteArray &line, QByteArrayView key, QByteArrayView value)
        {
            const qsizetype keyBegin = positionIn(line, key);
            const qsizetype valueBegin = positionIn(line, value);
            return Entry{QByteArray(), keyBegin, keyBegin + key.size(), valueBegin, valueBegin + value.size()};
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
    };
    friend class QTypeInfo<Entry>;

    // An entry of the shared line may have empty fields that point nowhere
    // in particular; they read as empty from any text.
    QByteArrayView textOf(const Entry &entry) const
    {
        return entry.owned.isNull() ? QByteArrayView(m_line) : QByteArrayView(entry.owned);
    }
    QByteArrayView keyOf(const Entry &entry) const
    {
        return textOf(entry).sliced(entry.keyBegin, entry.keyEnd - entry.keyBegin);
    }
    QByteArrayView valueOf(const Entry &entry) const
    {
        return textOf(entry).sliced(entry.valueBegin, entry.valueEnd - entry.valueBegin);
    }

    const Entry &entryAt(int index) const;
    void replaceEntries(QList<Entry> &&entries, const QByteArray &line);

    QString m_keyTitle;
    QString m_valueTitle;
    QList<Entry> m_entries;
    // The line the entries without text of their own are parts of.
    QByteArray m_line;
    // No entries, only room for them: what replaceAllWithViews() fills next.
    QList<Entry> m_spareEntries;
};

template<typename Fill>
void KeyValueList::replaceAllWithViews(const QByteArray &line, Fill &&fill)
{
    // Filled into the storage the list before last left, so showing one
    // long message after another allocates nothing new.
    QList<Entry> replacement = std::exchange(m_spareEntries, {});
    if (replacement.capacity() == 0)
        replacement.reserve(m_entries.size()); // the first time: as much as now
    fill([&replacement, &line](QByteArrayView key, QByteArrayView value) {
        replacement.append(Entry::viewing(line, key, value));
    });
    replaceEntries(std::move(replacement), line);
    replacement.clear(); // the entries shown before go; their storage stays
    m_spareEntries = std::move(replacement);
}

} // namespace Tolvane

// An entry moves by its bytes (a QByteArray and positions), so a list of a
// long message grows by reallocation rather than entry by entry.
Q_DECLARE_TYPEINFO(Tolvane::KeyValueList::Entry, Q_RELOCATABLE_TYPE);
