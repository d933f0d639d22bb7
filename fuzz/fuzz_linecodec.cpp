// Fuzz target: the message line decoder, whose input is whatever a server
// sends.
//
// For any line:
//  - decodeLine() gives exactly what a plain reference gives: split the line
//    at every leftmost "$$$" into fields, then take them as key, value, key,
//    value... up to the first empty field in key position (a key at the end
//    gets an empty value). So no entry ever has an empty key, and decoding
//    stops at the first empty one.
//  - Encoding the entries gives back the part of the line that was decoded:
//    the whole line when no field in key position is empty (so any line
//    without empty fields), with "$$$" added when the line ends in a key
//    without a value.
//  - Decoding that again gives the same entries, unless the last field ends
//    in "$" (then it is followed by a separator it was never split from:
//    "A$$$1$$$B$" re-encodes as "A$$$1$$$B$$$$").
//  - A ReceivedMessage showing the line reads back, entry by entry, through
//    the model and as Save's rows, exactly like a KeyValueList holding
//    decodeLine(line), whatever it showed before, and after the caller's copy
//    of the line is gone.

#include "fuzzcheck.h"
#include "keyvaluelist.h"
#include "linecodec.h"
#include "plainencoder.h"
#include "receivedmessage.h"

#include <QList>

#include <string_view>
#include <vector>

using namespace Tolvane;

namespace {

// Every field of `line`, cut at each leftmost "$$$" in turn. The empty line
// is one empty field.
std::vector<std::string_view> referenceFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t at = line.find("$$$");
        if (at == std::string_view::npos) {
            fields.push_back(line);
            return fields;
        }
        fields.push_back(line.substr(0, at));
        line.remove_prefix(at + 3);
    }
}

struct ReferenceDecode
{
    QList<KeyValue> entries;
    size_t fieldsUsed = 0; // fields before the first empty key, or all
};

ReferenceDecode referenceDecode(const std::vector<std::string_view> &fields)
{
    ReferenceDecode result;
    size_t i = 0;
    while (i < fields.size() && !fields[i].empty()) {
        const std::string_view key = fields[i];
        const std::string_view value = i + 1 < fields.size() ? fields[i + 1] : std::string_view();
        result.entries.append(KeyValue{QByteArray(key.data(), qsizetype(key.size())),
                                       QByteArray(value.data(), qsizetype(value.size()))});
        i = std::min(i + 2, fields.size());
    }
    result.fieldsUsed = i;
    return result;
}

QByteArray join(const std::vector<std::string_view> &fields, size_t count)
{
    QByteArray line;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            line.append("$$$");
        line.append(fields[i].data(), qsizetype(fields[i].size()));
    }
    return line;
}

// Everything a reader of the list can see, entry by entry and through the
// model.
void checkSameList(ReceivedMessage &a, const KeyValueList &b)
{
    while (a.canFetchMore({}))
        a.fetchMore({});
    FUZZ_CHECK(ReceivedMessage::rowsOf(a.line()) == b.rows());
    FUZZ_CHECK(a.count() == b.count());
    FUZZ_CHECK(a.rowCount() == b.rowCount());
    for (int i = 0; i < a.count(); ++i) {
        FUZZ_CHECK(a.key(i) == b.key(i));
        FUZZ_CHECK(a.value(i) == b.value(i));
        for (int column = 0; column < 2; ++column) {
            for (const int role : {int(Qt::DisplayRole), int(Qt::EditRole), KeyValueList::NarrowTextRole})
                FUZZ_CHECK(a.data(a.index(i, column), role) == b.data(b.index(i, column), role));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const QByteArray line(text.data(), qsizetype(text.size()));

    // Decoding against the reference.
    const std::vector<std::string_view> fields = referenceFields(text);
    const ReferenceDecode expected = referenceDecode(fields);
    const QList<KeyValue> decoded = decodeLine(line);
    for (const KeyValue &entry : decoded)
        FUZZ_CHECK(!entry.key.isEmpty());
    if (decoded != expected.entries) {
        FuzzSupport::dump("line", line);
        FUZZ_CHECK(decoded == expected.entries);
    }
    FUZZ_CHECK(decodeLine(QByteArrayView(line)) == decodeLine(QByteArray(line))); // views and copies alike

    // Encoding gives back the part that was decoded.
    const QByteArray encoded = TestSupport::joined(encodeLine(decoded));
    FUZZ_CHECK(encoded == TestSupport::plainLine(decoded));
    QByteArray decodedPart = join(fields, expected.fieldsUsed);
    if (expected.fieldsUsed % 2 == 1)
        decodedPart.append("$$$"); // the last key had no value
    FUZZ_CHECK(encoded == decodedPart);
    if (expected.fieldsUsed == fields.size() && fields.size() % 2 == 0)
        FUZZ_CHECK(encoded == line);
    if (!(expected.fieldsUsed % 2 == 1 && fields.back().ends_with('$')))
        FUZZ_CHECK(decodeLine(encoded) == decoded);

    // The received message against replaceAll(decodeLine()), fresh and
    // after showing another line.
    ReceivedMessage viaView;
    KeyValueList viaReplace;
    for (int round = 0; round < 2; ++round) {
        if (round == 1)
            viaView.show(ReceivedLine::of("earlier$$$x$$$Key=With$$$equals"));
        // A temporary: the message must keep its own reference to the bytes.
        viaView.show(ReceivedLine::of(QByteArray(text.data(), qsizetype(text.size()))));
        viaReplace.replaceAll(decodeLine(line));
        checkSameList(viaView, viaReplace);
    }
    return 0;
}
