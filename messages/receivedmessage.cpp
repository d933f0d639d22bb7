#include "receivedmessage.h"

#include "failure.h"
#include "linecodec.h"
#include "narrow.h"

#include <algorithm>
#include <limits>

namespace Tolvane {

namespace {

// Rows told to a view at a time: few enough that telling them costs the
// window nothing it would notice, and more than any screen shows.
constexpr int RowsTold = 16384;

// A part of `line` as an array that holds a reference to the line's buffer,
// as an array of the whole line would: no byte is copied.
QByteArray sharedPart(const QByteArray &line, QByteArrayView part)
{
    if (part.isEmpty())
        return {};
    Q_ASSERT(part.data() >= line.constData() && part.data() + part.size() <= line.constEnd());
    QByteArray::DataPointer shared = const_cast<QByteArray &>(line).data_ptr(); // one more reference
    // A line of raw data has no buffer to share.
    if (shared.d == nullptr)
        return part.toByteArray();
    shared.ptr = const_cast<char *>(part.data());
    shared.size = part.size();
    return QByteArray(std::move(shared));
}

// Where field `index` of `line` starts and ends: the separator before it
// and its own, or the line's start and end.
QByteArrayView fieldOf(const ReceivedLine &line, qsizetype index)
{
    qsizetype start = 0;
    qsizetype end = line.bytes.size();
    qsizetype next = index == 0 ? 0 : index - 1;
    line.separators.forEachFrom(next, [&](qsizetype separator) {
        if (next++ < index) {
            start = separator + FieldSeparator.size();
            return true;
        }
        end = separator;
        return false;
    });
    return QByteArrayView(line.bytes).sliced(start, end - start);
}

} // namespace

ReceivedMessage::ReceivedMessage(QObject *parent) : QAbstractTableModel(parent)
{
}

int ReceivedMessage::entriesIn(const ReceivedLine &line)
{
    // Fields alternate key and value, and the scan keeps no separator past
    // the first empty key, so only the last key can be empty: it and
    // whatever follows it are no entry.
    const qsizetype fields = line.separators.size() + 1;
    const qsizetype keys = (fields + 1) / 2;
    const qsizetype entries = fieldOf(line, 2 * (keys - 1)).isEmpty() ? keys - 1 : keys;
    // A view holds rows by int: a line of more entries than that shows as
    // many as it can.
    return int(std::min<qsizetype>(entries, std::numeric_limits<int>::max()));
}

void ReceivedMessage::show(const ReceivedLine &line)
{
    const int count = entriesIn(line);
    beginResetModel();
    m_line = line;
    m_count = count;
    m_rowsTold = std::min(count, RowsTold);
    endResetModel();
}

void ReceivedMessage::fieldsAt(int index, QByteArrayView &key, QByteArrayView &value) const
{
    if (index < 0 || index >= m_count)
        throw Failure(QStringLiteral("List index out of bounds (%1)").arg(index));
    key = fieldOf(m_line, 2 * qsizetype(index));
    const bool hasValue = 2 * qsizetype(index) + 1 <= m_line.separators.size();
    value = hasValue ? fieldOf(m_line, 2 * qsizetype(index) + 1) : QByteArrayView();
}

QByteArray ReceivedMessage::key(int index) const
{
    QByteArrayView key, value;
    fieldsAt(index, key, value);
    return sharedPart(m_line.bytes, key);
}

QByteArray ReceivedMessage::value(int index) const
{
    QByteArrayView key, value;
    fieldsAt(index, key, value);
    return sharedPart(m_line.bytes, value);
}

QList<KeyValue> ReceivedMessage::rowsOf(const ReceivedLine &line)
{
    QList<KeyValue> rows;
    rows.reserve(entriesIn(line));
    forEachPair(line.bytes, line.separators, [&](QByteArrayView key, QByteArrayView value) {
        rows.append(KeyValue{sharedPart(line.bytes, key), sharedPart(line.bytes, value)});
    });
    if (rows.isEmpty())
        rows.append(KeyValue{});
    return rows;
}

int ReceivedMessage::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rowsTold;
}

int ReceivedMessage::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant ReceivedMessage::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rowsTold)
        return {};
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != NarrowTextRole)
        return {};
    QByteArrayView key, value;
    fieldsAt(index.row(), key, value);
    const QByteArrayView field = index.column() == 0 ? key : value;
    switch (role) {
    case Qt::DisplayRole:
        return KeyValueList::shownText(field);
    case Qt::EditRole:
        return fromNarrow(field);
    default:
        return sharedPart(m_line.bytes, field);
    }
}

QVariant ReceivedMessage::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? QStringLiteral("Key") : QStringLiteral("Value");
}

bool ReceivedMessage::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && m_rowsTold < m_count;
}

void ReceivedMessage::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent))
        return;
    const int told = m_rowsTold + std::min(m_count - m_rowsTold, RowsTold);
    beginInsertRows({}, m_rowsTold, told - 1);
    m_rowsTold = told;
    endInsertRows();
}

Qt::ItemFlags ReceivedMessage::flags(const QModelIndex &index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

} // namespace Tolvane
