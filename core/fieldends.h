#pragma once

#include "constants.h"

#include <QByteArray>
#include <QList>

#include <cstring>
#include <memory>

namespace Tolvane {

// Where the fields of one line end: the offsets of the separators decoding
// cuts at, in order. A line of the shortest fields has one for every few
// bytes, so the record stays well below the line itself: a field shorter
// than LongField bytes is kept as its length in one byte, a longer one's end
// whole beside, and fields go in groups of GroupLength that start with where
// their first field starts, so any end is found from its group's start in a
// bounded walk. Groups and lengths share one array, which grows at its end
// only, and a long line's in a mapping of its own, which grows without a
// copy and goes back to the system whole. Shared, as the line's bytes are:
// a copy costs nothing.
class FieldEnds
{
public:
    qsizetype size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    // The offset of separator `index`, which must be one of them.
    qsizetype at(qsizetype index) const;

    // Keeps the next separator, at `end`: at or after where the field it
    // ends starts (the line's start, or the end of the separator before).
    void append(qsizetype end) { append(&end, 1); }
    // Keeps `count` separators at `ends`, in order, as append() each.
    void append(const qsizetype *ends, qsizetype count);

    // Calls onEnd(offset) for each separator from `first` on, in order,
    // while it returns true.
    template<typename OnEnd>
    void forEachFrom(qsizetype first, OnEnd &&onEnd) const
    {
        if (first < 0 || first >= m_count)
            return;
        const uchar *bytes = storedBytes();
        qsizetype group = first / GroupLength;
        Group header = groupAt(bytes, group);
        qsizetype start = header.start;
        qsizetype nextLong = header.firstLong;
        for (qsizetype index = group * GroupLength; index < m_count; ++index) {
            const uchar length = bytes[lengthOffset(index)];
            const qsizetype end = length == LongField ? m_longEnds.at(nextLong++) : start + length;
            if (index >= first && !onEnd(end))
                return;
            start = end + FieldSeparator.size();
        }
    }

    // The memory the record takes, room to grow included.
    qsizetype heldBytes() const;
    // Gives back the room beyond what is kept.
    void squeeze();

    friend bool operator==(const FieldEnds &left, const FieldEnds &right);

private:
    static constexpr qsizetype GroupLength = 64;
    static constexpr uchar LongField = 255;

    struct Group
    {
        qsizetype start;     // where the group's first field starts
        qsizetype firstLong; // its first long field's index in m_longEnds
    };
    static constexpr qsizetype GroupBytes = qsizetype(sizeof(Group)) + GroupLength;

    // The last group holds only the lengths it has.
    static qsizetype bytesFor(qsizetype count)
    {
        const qsizetype rest = count % GroupLength;
        return count / GroupLength * GroupBytes + (rest == 0 ? 0 : qsizetype(sizeof(Group)) + rest);
    }
    static qsizetype lengthOffset(qsizetype index)
    {
        return index / GroupLength * GroupBytes + qsizetype(sizeof(Group)) + index % GroupLength;
    }
    static Group groupAt(const uchar *bytes, qsizetype group)
    {
        Group header;
        std::memcpy(&header, bytes + group * GroupBytes, sizeof header);
        return header;
    }
    const uchar *storedBytes() const;
    // Room for at least `bytes`, and a share of what is kept, in storage
    // of this record's own: one field's growth at a time would cost more
    // than finding the separator.
    void grow(qsizetype bytes);

    // Each group: its Group, then one byte per field, its length or
    // LongField. What lies past the last kept field is room.
    struct Storage;
    std::shared_ptr<Storage> m_storage;
    QList<qsizetype> m_longEnds;
    qsizetype m_count = 0;
    qsizetype m_fieldStart = 0;
};

} // namespace Tolvane
