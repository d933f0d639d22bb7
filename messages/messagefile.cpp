#include "messagefile.h"

#include "constants.h"
#include "failure.h"
#include "narrow.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QXmlStreamReader>

// Debian's expat is built with DTD support (and so with its bounds on
// entity expansion); its header declares those bounds only when told so.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace Tolvane {

namespace {

// ---- Writing ----------------------------------------------------------------

bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
        || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

QString codePointName(char32_t c)
{
    return QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
}

// The length of the UTF-8 character that starts at byte `at` of `text`, or
// 0 when no valid one does there (a stray continuation byte, a cut or
// overlong sequence, a surrogate, a code point past U+10FFFF).
int utf8CharacterLength(QByteArrayView text, qsizetype at, char32_t &codePoint)
{
    const uchar lead = uchar(text[at]);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    int length = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        const uchar next = uchar(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// The first byte of `text` that is no part of a valid UTF-8 character, if
// any. Turned into Unicode, it would silently become U+FFFD.
std::optional<uchar> firstNonUtf8Byte(QByteArrayView text)
{
    if (text.isValidUtf8()) // the common case, in one fast pass
        return std::nullopt;
    char32_t codePoint = 0;
    for (qsizetype at = 0; at < text.size();) {
        const int length = utf8CharacterLength(text, at, codePoint);
        if (length == 0)
            return uchar(text[at]);
        at += length;
    }
    return std::nullopt;
}

QString byteName(uchar byte)
{
    return QStringLiteral("0x") + QString::number(byte, 16).toUpper().rightJustified(2, u'0');
}

// The key as the operator can read it in an error box: characters XML cannot
// hold (control characters, mostly) are shown by their code, and bytes that
// are not UTF-8 by their value.
QString shownKey(QByteArrayView key)
{
    QString shown;
    char32_t c = 0;
    for (qsizetype at = 0; at < key.size();) {
        const int length = utf8CharacterLength(key, at, c);
        if (length == 0) {
            shown.append(u'[' + byteName(uchar(key[at])) + u']');
            ++at;
            continue;
        }
        if (isXmlChar(c))
            shown.append(QStringView(QChar::fromUcs4(c)));
        else
            shown.append(u'[' + codePointName(c) + u']');
        at += length;
    }
    return shown;
}

// The first character of the UTF-8 `text` that XML 1.0 cannot hold (U+0000
// and the other control characters but tab, LF and CR, U+FFFE, U+FFFF), if
// any. Read from the bytes: in valid UTF-8 the control characters are
// single bytes and U+FFFE and U+FFFF are EF BF BE and EF BF BF; surrogates
// and code points past U+10FFFF are not valid UTF-8 at all.
std::optional<char32_t> firstNonXmlChar(QByteArrayView text)
{
    for (qsizetype at = 0; at < text.size(); ++at) {
        const uchar c = uchar(text[at]);
        if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD)
            return char32_t(c);
        if (c == 0xEF && at + 2 < text.size() && uchar(text[at + 1]) == 0xBF && (uchar(text[at + 2]) & 0xFE) == 0xBE)
            return char32_t(0xFFFE | (uchar(text[at + 2]) & 1));
    }
    return std::nullopt;
}

// Refuses, naming the key, a key or value that a message file cannot hold:
// one that is not UTF-8, or holds a character XML cannot.
void checkKey(QByteArrayView key)
{
    if (const auto bad = firstNonUtf8Byte(key))
        throw Failure(QStringLiteral("The key \"%1\" holds the invalid UTF-8 byte %2, which a message file cannot hold")
                          .arg(shownKey(key), byteName(*bad)));
    if (const auto bad = firstNonXmlChar(key))
        throw Failure(QStringLiteral("The key \"%1\" holds the character %2, which a message file cannot hold")
                          .arg(shownKey(key), codePointName(*bad)));
}

void checkValue(QByteArrayView key, QByteArrayView value)
{
    if (const auto bad = firstNonUtf8Byte(value))
        throw Failure(
            QStringLiteral("The value of the key \"%1\" holds the invalid UTF-8 byte %2, which a message file cannot hold")
                .arg(shownKey(key), byteName(*bad)));
    if (const auto bad = firstNonXmlChar(value))
        throw Failure(QStringLiteral("The value of the key \"%1\" holds the character %2, which a message file cannot hold")
                          .arg(shownKey(key), codePointName(*bad)));
}

// A device that would not take what was written, with its reason.
struct WriteFailure
{
    QString reason;
};

bool isHeadKey(const QByteArray &key)
{
    return key == "MsgID" || key == "Description";
}

// Bytes on their way to a device, in blocks: a value of megabytes is
// escaped and written as it is read, never built into a whole document.
class DocumentOutput
{
public:
    explicit DocumentOutput(QIODevice &device) : m_device(device) { m_block.reserve(BlockBytes); }

    DocumentOutput &operator<<(QByteArrayView bytes)
    {
        if (m_block.size() + bytes.size() > BlockBytes)
            flush();
        if (bytes.size() >= BlockBytes)
            writeOut(bytes);
        else
            m_block.append(bytes);
        return *this;
    }

    // `text` (UTF-8) as element content: &, <, >, " and ' escaped, and CR,
    // which the parser would otherwise turn into LF.
    void escaped(QByteArrayView text)
    {
        qsizetype plain = 0; // the start of the bytes not written yet
        for (qsizetype at = 0; at < text.size(); ++at) {
            const char *entity = nullptr;
            switch (text[at]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&quot;";
                break;
            case '\'':
                entity = "&apos;";
                break;
            case '\r':
                entity = "&#13;";
                break;
            default:
                continue;
            }
            *this << text.sliced(plain, at - plain) << entity;
            plain = at + 1;
        }
        *this << text.sliced(plain);
    }

    void element(const char *name, QByteArrayView text)
    {
        *this << "<" << name << ">";
        escaped(text);
        *this << "</" << name << ">";
    }

    void flush()
    {
        writeOut(m_block);
        m_block.clear();
    }

private:
    static constexpr qsizetype BlockBytes = 64 * 1024;

    // In blocks, so that a long run of plain text is followed and can be
    // given up as it is written.
    void writeOut(QByteArrayView bytes)
    {
        while (!bytes.isEmpty()) {
            const QByteArrayView block = bytes.first(std::min(bytes.size(), BlockBytes));
            if (m_device.write(block.data(), block.size()) != block.size())
                throw WriteFailure{m_device.errorString()};
            bytes = bytes.sliced(block.size());
        }
    }

    QIODevice &m_device;
    QByteArray m_block;
};

// The document for `entries`, written to `device`; the entries have been
// checked. Not QXmlStreamWriter: it always declares an encoding (this file
// has none), silently drops what XML cannot hold, leaves CR raw.
void writeDocument(QIODevice &device, const QList<KeyValue> &entries)
{
    DocumentOutput out(device);
    out << "<?xml version=\"1.0\" standalone=\"yes\" ?>\r\n";
    out << "<!--Generated by Quillex " << QByteArrayView(AppVersion.data(), AppVersion.size()) << "-->\r\n";
    out << "<Msg><Head>";
    out.element("MsgID", valueFor(entries, "MsgID"));
    out.element("Description", valueFor(entries, "Description"));
    out << "</Head><Body>";
    for (const KeyValue &item : entries) {
        if (isHeadKey(item.key))
            continue;
        out << "<Item>";
        out.element("Key", item.key);
        out.element("Value", item.value);
        out << "</Item>";
    }
    out << "</Body></Msg>\r\n";
    out.flush();
}

// ---- Reading ----------------------------------------------------------------

// What a Load gives: MsgID and Description first, under those fixed keys,
// then the items in file order.
QList<KeyValue> loadedRows(const QByteArray &msgId, const QByteArray &description, QList<KeyValue> &&items)
{
    QList<KeyValue> rows;
    rows.reserve(2 + items.size());
    rows.append({QByteArrayLiteral("MsgID"), msgId});
    rows.append({QByteArrayLiteral("Description"), description});
    rows.append(std::move(items));
    return rows;
}

bool isXmlWhitespace(QByteArrayView text)
{
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

// The first `count` characters (code points) of line `number` (from 1) of
// the document in `device`, read again from its start, in pieces: UTF-16 or
// UTF-32 when a byte order mark (or a first "<" in that form) says so,
// UTF-8 otherwise, as the parser reads a file that declares no encoding. A
// byte order mark at the start is no part of the line. CR LF, CR and LF
// each end a line, as they do for the parser's line count.
QString sourceLine(QIODevice &device, qint64 number, qsizetype count)
{
    if (!device.seek(0))
        return {};
    const std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(device.peek(4), u'<');
    QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8));
    QString line;
    qsizetype characters = 0;
    qint64 at = 1; // the line being read
    bool afterCr = false;
    while (at <= number) {
        const QByteArray block = device.read(64 * 1024);
        if (block.isEmpty())
            break;
        const QString text = decoder(block);
        for (qsizetype i = 0; i < text.size() && at <= number; ++i) {
            const QChar c = text[i];
            if (c == u'\n' && afterCr) {
                afterCr = false; // the LF of a CR LF
                continue;
            }
            afterCr = c == u'\r';
            if (c == u'\n' || c == u'\r') {
                ++at;
                continue;
            }
            if (at == number && characters < count) {
                line.append(c);
                if (!c.isHighSurrogate() || i + 1 >= text.size() || !text[i + 1].isLowSurrogate())
                    ++characters;
            }
        }
    }
    return line;
}

// Reads a message document in one pass of a stream reader.
//
// A problem with the content (an element that is not a single run of text,
// a node in Body that is no item) is noted and reading goes on: a file that
// is also not well-formed further down must report the parser's error, as
// the whole document has to parse before its content counts.
class DocumentReader
{
public:
    // Reads `device` from where it stands, in pieces.
    explicit DocumentReader(QIODevice &device) : m_device(device), m_reader(&device) {}

    QList<KeyValue> read()
    {
        while (next()) {
            if (m_reader.tokenType() == QXmlStreamReader::StartElement)
                readRoot();
        }
        if (m_reader.hasError())
            throw Failure(m_reader.errorString() + QLatin1String("\r\nLine: ") + QString::number(m_reader.lineNumber())
                          + QLatin1String("\r\n") + sourceLine(m_device, m_reader.lineNumber(), 40));
        if (!m_haveHead)
            throw Failure(QStringLiteral("The message file has no Head element"));
        if (!m_headProblem.isEmpty())
            throw Failure(m_headProblem);
        if (!m_haveBody)
            throw Failure(QStringLiteral("The message file has no Body element"));
        if (!m_bodyProblem.isEmpty())
            throw Failure(m_bodyProblem);

        return loadedRows(m_msgId, m_description, std::move(m_items));
    }

private:
    // Moves to the next token. False at the end of the document or on an
    // error, and from then on.
    bool next()
    {
        if (m_finished)
            return false;
        const QXmlStreamReader::TokenType type = m_reader.readNext();
        if (type == QXmlStreamReader::DTD)
            refuseEntityDeclarations();
        m_finished = type == QXmlStreamReader::Invalid || type == QXmlStreamReader::EndDocument;
        return !m_finished;
    }

    // Message files never need entities, and entities are how a hostile file
    // makes a parser read other files or expand a few bytes into gigabytes.
    // The declarations are only stored when the DTD is read; nothing has
    // been expanded yet.
    void refuseEntityDeclarations()
    {
        const QXmlStreamEntityDeclarations entities = m_reader.entityDeclarations();
        if (!entities.isEmpty())
            throw Failure(QStringLiteral("The file declares the entity \"%1\"; message files may not declare entities")
                              .arg(entities.first().name()));
    }

    // Skips the element whose start tag is the current token.
    void skipElement()
    {
        int depth = 1;
        while (depth > 0 && next()) {
            if (m_reader.tokenType() == QXmlStreamReader::StartElement)
                ++depth;
            else if (m_reader.tokenType() == QXmlStreamReader::EndElement)
                --depth;
        }
    }

    bool isNamed(QLatin1StringView name) const { return m_reader.name() == name; }

    // Reads the children of the element whose start tag is the current
    // token, up to its end tag: the first child named `first` is read by
    // readFirst(), the first named `second` by readSecond() (each starts on
    // that child's start tag and returns after its end tag), and any other
    // child is skipped. Returns whether the end tag was reached: false after
    // an error.
    template<typename ReadFirst, typename ReadSecond>
    bool readNamedChildren(QLatin1StringView first, ReadFirst readFirst, QLatin1StringView second, ReadSecond readSecond)
    {
        bool haveFirst = false;
        bool haveSecond = false;
        while (next()) {
            switch (m_reader.tokenType()) {
            case QXmlStreamReader::StartElement:
                if (!haveFirst && isNamed(first)) {
                    haveFirst = true;
                    readFirst();
                } else if (!haveSecond && isNamed(second)) {
                    haveSecond = true;
                    readSecond();
                } else {
                    skipElement();
                }
                break;
            case QXmlStreamReader::EndElement:
                return true;
            default:
                break;
            }
        }
        return false;
    }

    // Each read...() below starts on the start tag of its element and
    // returns after its end tag (or at an error).

    void readRoot()
    {
        readNamedChildren(
            QLatin1StringView("Head"), [this] { m_haveHead = true; readHead(); },
            QLatin1StringView("Body"), [this] { m_haveBody = true; readBody(); });
    }

    void readHead()
    {
        readNamedChildren(
            QLatin1StringView("MsgID"), [this] { m_msgId = readText(m_headProblem); },
            QLatin1StringView("Description"), [this] { m_description = readText(m_headProblem); });
    }

    void readBody()
    {
        while (next()) {
            switch (m_reader.tokenType()) {
            case QXmlStreamReader::StartElement:
                readItem();
                break;
            case QXmlStreamReader::EndElement:
                return;
            case QXmlStreamReader::Characters:
                if (m_reader.isCDATA())
                    noteBodyNode(QStringLiteral("a CDATA section"));
                else if (!isXmlWhitespace(toNarrow(m_reader.text())))
                    noteBodyNode(QStringLiteral("text"));
                break;
            case QXmlStreamReader::Comment:
                noteBodyNode(QStringLiteral("a comment"));
                break;
            case QXmlStreamReader::ProcessingInstruction:
                noteBodyNode(QStringLiteral("a processing instruction"));
                break;
            case QXmlStreamReader::EntityReference:
                noteBodyNode(QStringLiteral("an unresolved reference to the entity \"%1\"").arg(m_reader.name()));
                break;
            default:
                break;
            }
        }
    }

    void noteBodyNode(const QString &what)
    {
        if (m_bodyProblem.isEmpty())
            m_bodyProblem = QStringLiteral("Body holds %1 on line %2, which cannot be read as an item")
                                .arg(what)
                                .arg(m_reader.lineNumber());
    }

    void readItem()
    {
        KeyValue item;
        if (readNamedChildren(
                QLatin1StringView("Key"), [&] { item.key = readText(m_bodyProblem); },
                QLatin1StringView("Value"), [&] { item.value = readText(m_bodyProblem); }))
            m_items.append(std::move(item));
    }

    // The text of a MsgID, Description, Key or Value element as narrow text.
    // Adjacent character data (entity references included) is one text
    // node; a text node made only of whitespace is dropped. No node left
    // reads as empty, one text node as its text; anything else is noted in
    // `problem` (unless a problem is noted there already) and reads empty.
    QByteArray readText(QString &problem)
    {
        // Each piece of text goes straight from the reader's token into
        // UTF-8; a text node of megabytes is one token.
        QByteArray text;
        QByteArray run;
        bool inRun = false;
        int textNodes = 0;
        int otherNodes = 0;
        const auto endRun = [&] {
            if (inRun && !isXmlWhitespace(run)) {
                ++textNodes;
                text = std::move(run);
            }
            run = QByteArray();
            inRun = false;
        };
        while (next()) {
            const QXmlStreamReader::TokenType type = m_reader.tokenType();
            if (type == QXmlStreamReader::Characters && !m_reader.isCDATA()) {
                if (run.isEmpty())
                    run = toNarrow(m_reader.text());
                else
                    run.append(toNarrow(m_reader.text()));
                inRun = true;
                continue;
            }
            endRun();
            if (type == QXmlStreamReader::EndElement)
                break;
            switch (type) {
            case QXmlStreamReader::StartElement:
                ++otherNodes;
                skipElement();
                break;
            case QXmlStreamReader::Characters: // CDATA
            case QXmlStreamReader::Comment:
            case QXmlStreamReader::ProcessingInstruction:
            case QXmlStreamReader::EntityReference:
                ++otherNodes;
                break;
            default:
                break;
            }
        }
        if (otherNodes > 0 || textNodes > 1) {
            if (problem.isEmpty())
                problem = NotSingleTextNode;
            return {};
        }
        return text;
    }

    QIODevice &m_device;
    QXmlStreamReader m_reader;
    bool m_finished = false;

    bool m_haveHead = false;
    bool m_haveBody = false;
    QByteArray m_msgId;
    QByteArray m_description;
    QList<KeyValue> m_items;
    // The first content problem in Head and in Body; Head's is reported
    // first, as Head is read before Body whatever their order in the file.
    QString m_headProblem;
    QString m_bodyProblem;
};

// Reads a plain message document through expat, which hands text out in
// pieces as UTF-8: a value of megabytes is appended straight to its row, at
// about one copy of the file in all, where QXmlStreamReader gives a text
// node as one UTF-16 token (twice the value) and takes about twice as long.
//
// Only the plain, well-formed documents that Save writes and people write
// by hand are read here: UTF-8, no document type declaration, no
// attributes or namespace prefixes, no encoding declared, every MsgID,
// Description, Key and Value one run of text, Body holding elements only.
// Anything else, and every failure, is deferred to DocumentReader, whose
// results and messages are the reference (tst_messagefile compares the two
// on every kind of file the tests and the fuzzer's corpus hold).
class PlainDocumentReader
{
public:
    // The rows of the document in `device`, read from where it stands, or
    // nothing when it is not plain (the device is then somewhere further).
    static std::optional<QList<KeyValue>> read(QIODevice &device)
    {
        PlainDocumentReader reader(device);
        return reader.readFrom(device);
    }

private:
    // What an element is to the document, from where it stands.
    enum class Role { Root,
                      Head,
                      Body,
                      Item,
                      Text,
                      Skipped };

    explicit PlainDocumentReader(QIODevice &device)
        : m_parser(XML_ParserCreate("UTF-8")), m_end(device.bytesAvailable())
    {
        if (!m_parser)
            throw std::bad_alloc();
        XML_SetUserData(m_parser, this);
        // No entity is ever declared here (a document type declaration
        // defers), so none can be expanded or fetched: no handler for
        // external entities, parameter entities never parsed, and expat's
        // own bound on expansion in case.
        XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(m_parser, 10.0f);
        XML_SetElementHandler(m_parser, &PlainDocumentReader::startElement, &PlainDocumentReader::endElement);
        XML_SetCharacterDataHandler(m_parser, &PlainDocumentReader::characters);
        XML_SetStartDoctypeDeclHandler(m_parser, [](void *self, const XML_Char *, const XML_Char *, const XML_Char *, int) { static_cast<PlainDocumentReader *>(self)->defer(); });
        XML_SetXmlDeclHandler(m_parser, [](void *self, const XML_Char *version, const XML_Char *encoding, int) {
            if (encoding || (version && std::strcmp(version, "1.0") != 0))
                static_cast<PlainDocumentReader *>(self)->defer();
        });
        XML_SetCommentHandler(m_parser, [](void *self, const XML_Char *) {
            static_cast<PlainDocumentReader *>(self)->otherNode();
        });
        XML_SetProcessingInstructionHandler(m_parser, [](void *self, const XML_Char *, const XML_Char *) {
            static_cast<PlainDocumentReader *>(self)->otherNode();
        });
        XML_SetStartCdataSectionHandler(m_parser, [](void *self) {
            auto *reader = static_cast<PlainDocumentReader *>(self);
            reader->otherNode();
            reader->m_inCdata = true;
        });
        XML_SetEndCdataSectionHandler(m_parser, [](void *self) {
            static_cast<PlainDocumentReader *>(self)->m_inCdata = false;
        });
        XML_SetSkippedEntityHandler(m_parser, [](void *self, const XML_Char *, int) {
            static_cast<PlainDocumentReader *>(self)->defer();
        });
    }
    ~PlainDocumentReader() { XML_ParserFree(m_parser); }
    PlainDocumentReader(const PlainDocumentReader &) = delete;
    PlainDocumentReader &operator=(const PlainDocumentReader &) = delete;

    std::optional<QList<KeyValue>> readFrom(QIODevice &device)
    {
        // UTF-16 and UTF-32 (a byte order mark, or NULs among the first
        // bytes) are the reference reader's.
        const QByteArray start = device.peek(4);
        if (start.startsWith("\xfe\xff") || start.startsWith("\xff\xfe") || start.contains('\0'))
            return std::nullopt;
        // Blocks of 1 MiB, or the whole of a smaller document: a buffer much
        // larger than the document would cost more than parsing it.
        const int blockBytes = int(std::clamp<qint64>(device.bytesAvailable(), 4096, 1024 * 1024));
        for (;;) {
            void *block = XML_GetBuffer(m_parser, blockBytes);
            if (!block)
                return std::nullopt;
            const qint64 read = device.read(static_cast<char *>(block), blockBytes);
            if (read < 0)
                return std::nullopt;
            if (XML_ParseBuffer(m_parser, int(read), read == 0) != XML_STATUS_OK || m_deferred)
                return std::nullopt;
            if (read == 0)
                break;
        }
        if (!m_haveHead || !m_haveBody)
            return std::nullopt;
        return loadedRows(m_msgId, m_description, std::move(m_items));
    }

    // Stops reading: this document is for the reference reader.
    void defer()
    {
        if (!m_deferred) {
            m_deferred = true;
            XML_StopParser(m_parser, XML_FALSE);
        }
    }

    // A comment, a processing instruction or a CDATA section: nothing that
    // counts where it stands among the root's, Head's or an item's
    // children, a problem in Body or in a text.
    void otherNode()
    {
        if (!m_roles.empty() && (m_roles.back() == Role::Body || m_roles.back() == Role::Text))
            defer();
    }

    // Once the document is deferred, expat may still report what it had
    // already parsed (an empty element's end among them); none of it counts.
    static void startElement(void *self, const XML_Char *name, const XML_Char **attributes)
    {
        auto *reader = static_cast<PlainDocumentReader *>(self);
        if (reader->m_deferred)
            return;
        if (attributes[0] || std::strchr(name, ':'))
            reader->defer();
        else
            reader->m_roles.push_back(reader->roleOf(QByteArrayView(name)));
    }

    Role roleOf(QByteArrayView name)
    {
        if (m_roles.empty())
            return Role::Root;
        switch (m_roles.back()) {
        case Role::Root:
            if (name == "Head" && !m_haveHead) {
                m_haveHead = true;
                m_head = {};
                return Role::Head;
            }
            if (name == "Body" && !m_haveBody) {
                m_haveBody = true;
                return Role::Body;
            }
            return Role::Skipped;
        case Role::Head:
            return textRole(name, "MsgID", "Description", m_msgId, m_description, m_head);
        case Role::Body:
            m_items.append(KeyValue{});
            m_item = {};
            return Role::Item;
        case Role::Item:
            return textRole(name, "Key", "Value", m_items.last().key, m_items.last().value, m_item);
        case Role::Text:
            defer(); // an element inside a text
            return Role::Skipped;
        case Role::Skipped:
            return Role::Skipped;
        }
        return Role::Skipped;
    }

    // Which of its two texts an element of Head or of an item is, if it is
    // the first of that name: its text then goes to `firstText` or
    // `secondText`.
    struct Seen
    {
        bool first = false;
        bool second = false;
    };
    Role textRole(QByteArrayView name, const char *firstName, const char *secondName, QByteArray &firstText,
                  QByteArray &secondText, Seen &seen)
    {
        if (name == firstName && !seen.first) {
            seen.first = true;
            m_text = &firstText;
            return Role::Text;
        }
        if (name == secondName && !seen.second) {
            seen.second = true;
            m_text = &secondText;
            return Role::Text;
        }
        return Role::Skipped;
    }

    // A long text grows in the room the rest of the document could fill,
    // reserved once: growing it step by step would leave each smaller block
    // behind in the heap, where the allocator keeps them, tens of megabytes
    // for a value of a hundred. What is not used is given back at its end.
    void appendText(QByteArrayView piece)
    {
        QByteArray &text = *m_text;
        if (text.size() + piece.size() > text.capacity() && text.size() >= ReserveFrom) {
            // No text is longer than the bytes it is read from.
            const qint64 rest = m_end - XML_GetCurrentByteIndex(m_parser);
            text.reserve(text.size() + std::max<qint64>(rest, piece.size()));
        }
        text.append(piece);
    }
    static constexpr qsizetype ReserveFrom = 1024 * 1024;

    static void endElement(void *self, const XML_Char *)
    {
        auto *reader = static_cast<PlainDocumentReader *>(self);
        if (reader->m_deferred)
            return;
        if (reader->m_roles.back() == Role::Text) {
            // Text made only of blanks reads as empty.
            if (isXmlWhitespace(*reader->m_text))
                *reader->m_text = QByteArray();
            else if (reader->m_text->capacity() - reader->m_text->size() > ReserveFrom)
                reader->m_text->squeeze();
            reader->m_text = nullptr;
        }
        reader->m_roles.pop_back();
    }

    static void characters(void *self, const XML_Char *text, int length)
    {
        auto *reader = static_cast<PlainDocumentReader *>(self);
        if (reader->m_deferred)
            return;
        const QByteArrayView piece(text, length);
        switch (reader->m_roles.empty() ? Role::Skipped : reader->m_roles.back()) {
        case Role::Text:
            reader->appendText(piece);
            break;
        case Role::Body:
            if (!isXmlWhitespace(piece))
                reader->defer();
            break;
        default:
            break;
        }
    }

    XML_Parser m_parser;
    // Where the document ends, as a byte index from where reading began.
    qint64 m_end;
    bool m_deferred = false;
    bool m_inCdata = false;
    std::vector<Role> m_roles;
    bool m_haveHead = false;
    bool m_haveBody = false;
    Seen m_head;
    Seen m_item;
    QByteArray m_msgId;
    QByteArray m_description;
    QList<KeyValue> m_items;
    // Where the text being read goes; set while a Text element is open.
    QByteArray *m_text = nullptr;
};

QList<KeyValue> readDocument(QIODevice &device)
{
    const qint64 start = device.pos();
    if (std::optional<QList<KeyValue>> rows = PlainDocumentReader::read(device))
        return std::move(*rows);
    if (!device.seek(start))
        throw Failure(device.errorString());
    return DocumentReader(device).read();
}

// A device read or written through another, counting the bytes into a
// FileProgress; once that is given up, every read and write fails.
class FollowedDevice : public QIODevice
{
public:
    FollowedDevice(QIODevice &inner, FileProgress &progress) : m_inner(inner), m_progress(progress)
    {
        QIODevice::open(inner.openMode() | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return m_inner.isSequential(); }
    qint64 size() const override { return m_inner.size(); }
    bool seek(qint64 pos) override { return QIODevice::seek(pos) && m_inner.seek(pos); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (givenUp())
            return -1;
        const qint64 read = m_inner.read(data, maxSize);
        if (read < 0)
            setErrorString(m_inner.errorString());
        else
            m_progress.add(read);
        return read;
    }

    qint64 writeData(const char *data, qint64 maxSize) override
    {
        if (givenUp())
            return -1;
        const qint64 written = m_inner.write(data, maxSize);
        if (written < 0)
            setErrorString(m_inner.errorString());
        else
            m_progress.add(written);
        return written;
    }

private:
    bool givenUp()
    {
        if (!m_progress.isCancelled())
            return false;
        setErrorString(QStringLiteral("Given up"));
        return true;
    }

    QIODevice &m_inner;
    FileProgress &m_progress;
};

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// Writes through a temporary file beside `path` that then replaces it:
// `write` fills the file, throwing WriteFailure when it would not take the
// bytes.
template<typename Write>
void writeFile(const QString &path, Write &&write)
{
    QSaveFile file(path);
    const auto failure = [&path](const QString &reason) {
        return Failure(QStringLiteral("Cannot write the message file \"%1\": %2").arg(nativePath(path), reason));
    };
    if (!file.open(QIODevice::WriteOnly))
        throw failure(file.errorString());
    try {
        write(file);
    } catch (const WriteFailure &failed) {
        file.cancelWriting(); // the temporary file goes; the target is untouched
        throw failure(failed.reason);
    }
    if (!file.commit())
        throw failure(file.errorString());
}

} // namespace

void checkMessageEntries(const QList<KeyValue> &entries)
{
    checkValue("MsgID", valueFor(entries, "MsgID"));
    checkValue("Description", valueFor(entries, "Description"));
    for (const KeyValue &item : entries) {
        if (isHeadKey(item.key))
            continue;
        checkKey(item.key);
        checkValue(item.key, item.value);
    }
}

QByteArray messageDocument(const QList<KeyValue> &entries)
{
    checkMessageEntries(entries);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    writeDocument(buffer, entries);
    return buffer.data();
}

void writeMessageFile(const QString &path, const QList<KeyValue> &entries, FileProgress *progress)
{
    checkMessageEntries(entries);
    if (!progress) {
        writeFile(path, [&entries](QIODevice &file) { writeDocument(file, entries); });
        return;
    }
    // The markup around each item and escapes here and there: about the
    // document's length, for a bar.
    qint64 estimate = 256;
    for (const KeyValue &entry : entries)
        estimate += entry.key.size() + entry.value.size() + 40;
    progress->setTotal(estimate);
    writeFile(path, [&entries, progress](QIODevice &file) {
        FollowedDevice followed(file, *progress);
        writeDocument(followed, entries);
    });
}

void writeMessageFile(const QString &path, const QByteArray &document)
{
    writeFile(path, [&document](QIODevice &file) {
        if (file.write(document) != document.size())
            throw WriteFailure{file.errorString()};
    });
}

QList<KeyValue> parseMessageDocument(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return readDocument(buffer);
}

QList<KeyValue> parseMessageDocumentForReference(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return DocumentReader(buffer).read();
}

std::optional<QList<KeyValue>> parsePlainMessageDocument(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return PlainDocumentReader::read(buffer);
}

QList<KeyValue> readMessageFile(const QString &path, FileProgress *progress)
{
    const auto openFailure = [&path](const QString &reason) {
        return Failure(QStringLiteral("Cannot open the message file \"%1\": %2").arg(nativePath(path), reason));
    };
    // Opened without blocking, then looked at: opening a FIFO would wait
    // for a writer, and a device such as /dev/zero never ends. Only a
    // regular file is read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw openFailure(qt_error_string(errno));
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw openFailure(QStringLiteral("it is not a regular file"));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw openFailure(file.errorString());
    }
    // Read in pieces as it is parsed, never whole. A file that could not be
    // read to its end fails as such, not as a document cut short.
    const auto readFailure = [&] {
        return Failure(QStringLiteral("Cannot read the message file \"%1\": %2").arg(nativePath(path), file.errorString()));
    };
    std::optional<FollowedDevice> followed;
    if (progress) {
        progress->setTotal(status.st_size);
        followed.emplace(file, *progress);
    }
    QList<KeyValue> rows;
    try {
        rows = readDocument(followed ? static_cast<QIODevice &>(*followed) : file);
    } catch (const Failure &) {
        if (progress && progress->isCancelled())
            throw readFailure();
        if (file.error() != QFileDevice::NoError)
            throw readFailure();
        throw;
    }
    if (file.error() != QFileDevice::NoError || (progress && progress->isCancelled()))
        throw readFailure();
    return rows;
}

} // namespace Tolvane
