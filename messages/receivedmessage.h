#pragma once

#include "keyvaluelist.h"
#include "receivedline.h"

#include <QAbstractTableModel>

namespace Tolvane {

// The received message: a view of a line, as a read-only Qt table model of
// one row per entry (numbered from 0) and two columns, key and value.
//
// It holds the line and the record of where its fields end, as the receive
// made them, and answers every row from them: there is nothing per entry,
// so showing a line of any length costs a fixed amount, and a row costs
// only when it is read. A view keeps something for every row it is told
// of, so the rows are told a batch at a time, as a view scrolls to the last
// one told (canFetchMore(), fetchMore()); count(), key() and value() reach
// every entry. Rows read as the line codec decodes the line
// (forEachPair()); every key and value it hands out is an array over the
// line's own bytes, never a copy.
class ReceivedMessage : public QAbstractTableModel
{
    Q_OBJECT

public:
    // data() for this role gives a field's narrow text as a QByteArray, as
    // KeyValueList does.
    static constexpr int NarrowTextRole = KeyValueList::NarrowTextRole;

    explicit ReceivedMessage(QObject *parent = nullptr);

    // Shows `line` in place of the line before, which is let go.
    void show(const ReceivedLine &line);
    const ReceivedLine &line() const { return m_line; }

    int count() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    // Key and value of entry `index`; an index that holds no entry raises
    // "List index out of bounds (index)".
    QByteArray key(int index) const;
    QByteArray value(int index) const;

    // The rows as Save reads them, as KeyValueList::rows() gives them: every
    // entry of `line`, sharing its bytes, or for a line without entries one
    // placeholder row of two empty texts. In proportion to the entries: for
    // a worker, not the window.
    static QList<KeyValue> rowsOf(const ReceivedLine &line);

    // QAbstractItemModel
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

private:
    // The key and value of entry `index`, which must be one, as views into
    // the line.
    void fieldsAt(int index, QByteArrayView &key, QByteArrayView &value) const;
    // How many entries `line` decodes into, from its record alone.
    static int entriesIn(const ReceivedLine &line);

    ReceivedLine m_line;
    int m_count = 0;
    // The rows told to views so far.
    int m_rowsTold = 0;
};

} // namespace Tolvane
