#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QList>
#include <QString>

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
// data only: the grid over it decides what is current and when an entry
// goes (keyvaluegrid.h); what an empty list shows is rows() here and
// KeyValueRows (keyvaluerows.h) for views.
//
// A value of megabytes is held once: every array given to the list is kept
// as it is (implicitly shared), and every array it hands out, from key(),
// value(), entries(), rows() and data(), is that same array, never a copy.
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
    // The same for a value its caller knows to differ from the entry's: the
    // two are not compared, and dataChanged always follows.
    void setChangedValue(int index, const QByteArray &value);
    // Removes entry `index`; the entries after it move up by one.
    void removeAt(int index);
    // Empties the list and appends `entries`: the list either holds exactly
    // the new entries afterwards, or (when this throws) is unchanged.
    void replaceAll(const QList<KeyValue> &entries);
    void clear();

    QList<KeyValue> entries() const;
    // The rows as a view shows them and as Send and Save read them: every
    // entry, or for an empty list one placeholder row of two empty texts.
    QList<KeyValue> rows() const;

    // A field as a grid cell shows it: a long one only as far as a cell
    // can show, so a repaint never lays out a whole long field.
    static QString shownText(QByteArrayView field);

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
    // An entry's key and value are arrays of their own, implicitly shared
    // with whoever gave them and whoever reads them.
    struct Entry
    {
        QByteArray key;
        QByteArray value;
    };
    friend class QTypeInfo<Entry>;

    // A field the list is given: kept as it is, shared, unless it only
    // points at someone else's bytes (QByteArray::fromRawData()).
    static QByteArray keptField(const QByteArray &field);

    const Entry &entryAt(int index) const;
    void replaceEntries(QList<Entry> &&entries);

    QString m_keyTitle;
    QString m_valueTitle;
    QList<Entry> m_entries;
};

} // namespace Tolvane

// An entry moves by its bytes (two QByteArrays), so a list of a
// long message grows by reallocation rather than entry by entry.
Q_DECLARE_TYPEINFO(Tolvane::KeyValueList::Entry, Q_RELOCATABLE_TYPE);
