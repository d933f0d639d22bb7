#include "linecodec.h"

#include <QVarLengthArray>

namespace Tolvane {

LinePieces encodeLine(const QList<KeyValue> &pairs)
{
    // The separator points at the constant: a piece that owns nothing.
    const QByteArray separator = QByteArray::fromRawData(FieldSeparator.data(), FieldSeparator.size());
    QList<QByteArray> pieces;
    pieces.reserve(4 * pairs.size());
    for (const KeyValue &pair : pairs) {
        if (!pieces.isEmpty())
            pieces.append(separator);
        pieces.append(pair.key);
        pieces.append(separator);
        pieces.append(pair.value);
    }
    return LinePieces(std::move(pieces));
}

QList<KeyValue> decodeLine(QByteArrayView line)
{
    // Two steps: find every field first, then copy them into a list reserved
    // at its final size. Growing the list while copying would move all
    // entries again at each step and mix its buffers in among the many small
    // field copies; on a long line that costs more than finding the fields.
    struct Fields
    {
        QByteArrayView key;
        QByteArrayView value;
    };
    QVarLengthArray<Fields, 16> found;
    forEachPair(line, [&found](QByteArrayView key, QByteArrayView value) { found.append({key, value}); });

    QList<KeyValue> entries;
    entries.reserve(found.size());
    for (const Fields &fields : found)
        entries.append(KeyValue{fields.key.toByteArray(), fields.value.toByteArray()});
    return entries;
}

LineToSend lineToSend(const QList<KeyValue> &entries)
{
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const KeyValue &pair = entries.at(i);
        LineToSend::Blocker blocker = LineToSend::Blocker::None;
        if (pair.value.isEmpty())
            blocker = LineToSend::Blocker::EmptyValue;
        else if (pair.key.contains('\n') || pair.value.contains('\n'))
            blocker = LineToSend::Blocker::LineBreak;
        if (blocker != LineToSend::Blocker::None)
            return LineToSend{blocker, int(i), pair.key, {}};
    }
    return LineToSend{LineToSend::Blocker::None, -1, {}, encodeLine(entries)};
}

} // namespace Tolvane
