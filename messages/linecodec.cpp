#include "linecodec.h"

#include <QVarLengthArray>

#include <cstring>

namespace Tolvane {

QByteArray encodeLine(const QList<KeyValue> &pairs)
{
    if (pairs.isEmpty())
        return {};

    qsizetype length = (2 * pairs.size() - 1) * FieldSeparator.size();
    for (const KeyValue &pair : pairs)
        length += pair.key.size() + pair.value.size();

    QByteArray line;
    line.reserve(length);
    for (const KeyValue &pair : pairs) {
        if (!line.isEmpty())
            line.append(FieldSeparator);
        line.append(pair.key).append(FieldSeparator).append(pair.value);
    }
    return line;
}

qsizetype findSeparator(QByteArrayView text, QByteArrayView separator)
{
    const qsizetype n = separator.size();
    if (n == 0)
        return 0;

    // memchr finds candidates for the first byte far faster than a byte loop;
    // each candidate is then checked in full. A failed candidate only skips
    // one byte, so the scan never passes over a match, and no byte is looked
    // at more than n times.
    const char *const begin = text.data();
    const char *const end = begin + text.size();
    const char *const sep = separator.data();
    for (const char *p = begin; end - p >= n; ++p) {
        p = static_cast<const char *>(std::memchr(p, sep[0], size_t(end - p - n + 1)));
        if (!p)
            return -1;
        // The separator is a few bytes: an inline loop beats calling memcmp.
        qsizetype i = 1;
        while (i < n && p[i] == sep[i])
            ++i;
        if (i == n)
            return p - begin;
    }
    return -1;
}

QByteArrayView nextToken(QByteArrayView &text, QByteArrayView separator)
{
    const qsizetype at = findSeparator(text, separator);
    if (at < 0) {
        const QByteArrayView token = text;
        text = text.last(0);
        return token;
    }
    const QByteArrayView token = text.first(at);
    text = text.sliced(at + separator.size());
    return token;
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

void decodeLineInto(const QByteArray &line, KeyValueList &list)
{
    list.replaceAllIn(line, [&line](auto add) {
        const char *const begin = line.constData();
        forEachPair(line, [&](QByteArrayView key, QByteArrayView value) {
            const qsizetype keyBegin = key.data() - begin;
            // A key at the very end has no value field: an empty view
            // that may point anywhere, so place it behind the key.
            const qsizetype valueBegin = value.isEmpty() ? keyBegin + key.size() : value.data() - begin;
            add(keyBegin, keyBegin + key.size(), valueBegin, valueBegin + value.size());
        });
    });
}

} // namespace Tolvane
