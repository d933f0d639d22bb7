// Fuzz target: the message-file reader, whose input is any file the operator
// picks.
//
// For any bytes: parseMessageDocument() either fails with a Failure or gives
// rows, in reasonable time and memory, and never crashes. When it gives rows:
//  - they start with MsgID and Description;
//  - writing them back with messageDocument() succeeds (the reader never
//    accepts a text the writer refuses), and reading the result gives
//    exactly what the writer's rules say it holds: MsgID and Description
//    looked up by key, then one item per row whose key is neither of them,
//    with its own value, a text of nothing but blanks, tabs, CRs and LFs
//    reading as empty;
//  - so rows that a list holds as they are (see isPlain()) come back
//    exactly; others come back as the writer's rules make them, and
//    writing those once more again reads as the rules say.
// And for any bytes, parseMessageDocument() gives exactly what the
// reference reader (QXmlStreamReader, tests/messagereference.h) gives: the
// same rows, or a failure; a failure the reader words itself (not the
// parser's reason why a document is not well-formed) with the same text.
// An entity declared and a document not well-formed may be found in
// either order: Qt decodes a block ahead, and takes a DOCTYPE anywhere.

#include "failure.h"
#include "fuzzcheck.h"
#include "keyvaluelist.h"
#include "messagefile.h"
#include "messagefilereader.h"
#include "messagefilewriter.h"
#include "messagereference.h"
#include "narrow.h"

#include <QList>
#include <QSet>
#include <QStringConverter>

#include <cstdio>
#include <optional>

using namespace Tolvane;

namespace {

QByteArray readBack(const QByteArray &text)
{
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return text;
    }
    return {};
}

// What reading the written document must give, by the writer's rules.
QList<KeyValue> expectedRows(const QList<KeyValue> &written)
{
    QList<KeyValue> rows{{"MsgID", readBack(valueFor(written, "MsgID"))},
                         {"Description", readBack(valueFor(written, "Description"))}};
    for (const KeyValue &row : written) {
        if (row.key == "MsgID" || row.key == "Description")
            continue;
        rows.append({readBack(row.key), readBack(row.value)});
    }
    return rows;
}

// Rows that are written as they are: no key is made only of blanks (it
// would read back empty) and no item is keyed MsgID or Description (Head
// takes those). Keys holding "=" and keys equal without regard to case come
// back whole, each with its own value.
bool isPlain(const QList<KeyValue> &rows)
{
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QByteArray &key = rows.at(i).key;
        if (!key.isEmpty() && readBack(key).isEmpty())
            return false;
        if (i >= 2 && (key == "MsgID" || key == "Description"))
            return false;
    }
    return true;
}

// Writes `rows` and reads the document back; any failure on the way is a
// finding.
QList<KeyValue> roundTrip(const QList<KeyValue> &rows, const QByteArray &input)
{
    try {
        const QByteArray document = messageDocument(rows);
        const QList<KeyValue> again = parseMessageDocument(document);
        const QList<KeyValue> expected = expectedRows(rows);
        if (again != expected) {
            FuzzSupport::dump("input", input);
            FuzzSupport::dump("written", document);
            FUZZ_CHECK(again == expected);
        }
        return again;
    } catch (const Failure &failure) {
        FuzzSupport::dump("input", input);
        std::fprintf(stderr, "writing back or reading again failed: %s\n", failure.what());
        FUZZ_CHECK(!"an accepted file could not be written back and read again");
    }
    return {};
}

// Documents that are not well-formed though the reference may read them,
// or fail them on their content: Qt lets some through. A DOCTYPE (Qt checks
// little of the declarations inside one: names, tokens, control
// characters), bytes that are not UTF-16 or UTF-32 to Qt holding a control
// character XML cannot hold anywhere, or, declaring no encoding, bytes that
// are not UTF-8 (Qt lets a character cut short at the end pass).
bool isNotWellFormed(const QByteArray &input)
{
    if (input.contains("<!DOCTYPE"))
        return true;
    const std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(input, u'<');
    if (encoding && *encoding != QStringConverter::Utf8)
        return false;
    if (!input.contains("encoding") && !QByteArrayView(input).isValidUtf8())
        return true;
    for (const char c : input) {
        if (uchar(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return true;
    }
    return false;
}

bool isEntityFailure(const QByteArray &failure)
{
    return failure.startsWith("The file declares the entity");
}

bool isOwnFailure(const QByteArray &failure)
{
    return failure.startsWith("The message file has no ") || failure == QByteArray(NotSingleTextNode.data(), NotSingleTextNode.size())
        || failure.startsWith("Body holds ") || failure.startsWith("The file declares the entity");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    QList<KeyValue> reference;
    std::optional<QByteArray> referenceFailure;
    try {
        reference = TestSupport::parseMessageDocumentForReference(input);
    } catch (const Failure &failure) {
        referenceFailure = QByteArray(failure.what());
    }
    QList<KeyValue> rows;
    try {
        rows = parseMessageDocument(input);
    } catch (const Failure &failure) {
        // Refused: fine, as long as it did not crash or hang, and the
        // reference refuses it too, for the same reason.
        const QByteArray text(failure.what());
        const bool asTheReference = referenceFailure
            && (text == *referenceFailure || isEntityFailure(text) || isEntityFailure(*referenceFailure)
                || (!isOwnFailure(text) && !isOwnFailure(*referenceFailure)));
        const bool agree = asTheReference || (isNotWellFormed(input) && (!isOwnFailure(text) || isEntityFailure(text)));
        if (!agree) {
            FuzzSupport::dump("input", input);
            std::fprintf(stderr, "refused: %s\nreference: %s\n", failure.what(),
                         referenceFailure ? referenceFailure->constData() : "(read)");
        }
        FUZZ_CHECK(agree);
        return 0;
    }
    if (referenceFailure || rows != reference) {
        FuzzSupport::dump("input", input);
        std::fprintf(stderr, "the reference reader gives otherwise: %s\n",
                     referenceFailure ? referenceFailure->constData() : "other rows");
    }
    FUZZ_CHECK(!referenceFailure);
    FUZZ_CHECK(rows == reference);
    FUZZ_CHECK(rows.size() >= 2);
    FUZZ_CHECK(rows.at(0).key == "MsgID");
    FUZZ_CHECK(rows.at(1).key == "Description");

    const QList<KeyValue> once = roundTrip(rows, input);
    if (isPlain(rows))
        FUZZ_CHECK(once == rows);
    roundTrip(once, input);
    return 0;
}
