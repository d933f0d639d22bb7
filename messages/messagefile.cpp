#include "messagefile.h"

#include "constants.h"
#include "failure.h"
#include "narrow.h"
#include "utf8.h"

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

// The first byte of `text` that is no part of a valid UTF-8 character, if
// any. Turned into Unicode, it would silently become U+FFFD.
std::optional<uchar> firstNonUtf8Byte(QByteArrayView text)
{
    if (text.isValidUtf8()) // the common case, in one fast pass
        return std::nullopt;
    char32_t codePoint = 0;
    for (qsizetype at = 0; at < text.size();) {
        const int length = utf8CharacterAt(text, at, codePoint);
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
        const int length = utf8CharacterAt(key, at, c);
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

// Bytes on their way to a device, in blocks: a long value is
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

bool isXmlWhitespace(QByteArrayView text)
{
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

// The element names a Load looks for, matched on the local name.
enum class Name { Head,
                  Body,
                  MsgID,
                  Description,
                  Key,
                  Value,
                  Other };

// `name` is a QStringView, or a QLatin1StringView over UTF-8 bytes: the
// names looked for are ASCII, so no other byte can match them.
template<typename View>
Name nameOf(View name)
{
    static constexpr std::pair<QLatin1StringView, Name> Names[] = {
        {QLatin1StringView("Item"), Name::Other}, // the most common first: it is none of these
        {QLatin1StringView("Key"), Name::Key},
        {QLatin1StringView("Value"), Name::Value},
        {QLatin1StringView("Head"), Name::Head},
        {QLatin1StringView("Body"), Name::Body},
        {QLatin1StringView("MsgID"), Name::MsgID},
        {QLatin1StringView("Description"), Name::Description},
    };
    for (const auto &[text, named] : Names) {
        if (name == text)
            return named;
    }
    return Name::Other;
}

// Nodes other than elements, as a load names them (in the order of
// LoadedRows::noteBodyNode()'s names).
enum class Node { Text,
                  Cdata,
                  Comment,
                  ProcessingInstruction,
                  EntityReference };

// The rules of a Load, whichever parser reads the document: the nodes go in
// in document order, the rows or the first problem with the content come out.
//
// The root's name is not looked at; its first Head and first Body count, and
// in them the first MsgID and Description, and in each element under Body
// (an item, whatever its name) the first Key and Value. Everything else is
// skipped. A problem with the content is noted and reading goes on, as a
// file that is not well-formed further down reports the parser's error.
class LoadedRows
{
public:
    // With `declineProblems`, a problem declines the document (declined())
    // instead: its parser cannot tell the problem's line as a load reports it.
    explicit LoadedRows(bool declineProblems) : m_declineProblems(declineProblems) {}

    bool declined() const { return m_declined; }
    // Whether take() gives rows rather than throwing.
    bool isComplete() const
    {
        return m_haveHead && m_haveBody && m_headProblem.isEmpty() && m_bodyProblem.isEmpty();
    }

    void startElement(Name name)
    {
        Role role = Role::Skipped;
        switch (m_roles.empty() ? Role::Root : m_roles.back()) {
        case Role::Root:
            if (m_roles.empty()) {
                role = Role::Root;
            } else if (name == Name::Head && !m_haveHead) {
                m_haveHead = true;
                m_seen = {};
                role = Role::Head;
            } else if (name == Name::Body && !m_haveBody) {
                m_haveBody = true;
                role = Role::Body;
            }
            break;
        case Role::Head:
            role = textRole(name, Name::MsgID, Name::Description, m_msgId, m_description, m_headProblem);
            break;
        case Role::Body:
            m_items.append(KeyValue{});
            m_seen = {};
            role = Role::Item;
            break;
        case Role::Item:
            role = textRole(name, Name::Key, Name::Value, m_items.last().key, m_items.last().value, m_bodyProblem);
            break;
        case Role::Text: // an element inside a text
            ++m_otherNodes;
            m_declined = m_declineProblems;
            break;
        case Role::Skipped:
            break;
        }
        m_roles.push_back(role);
    }

    void endElement()
    {
        if (m_roles.back() == Role::Text)
            endText();
        m_roles.pop_back();
    }

    // Character data outside a CDATA section, references resolved, as the
    // parser hands it out; `roomLeft` is at most how many bytes of text can
    // still follow.
    void characters(QByteArrayView text, qint64 line, qint64 roomLeft)
    {
        if (m_roles.empty())
            return;
        if (m_roles.back() == Role::Text)
            appendText(text, roomLeft);
        else if (m_roles.back() == Role::Body && !isXmlWhitespace(text))
            noteBodyNode(Node::Text, {}, line);
    }

    // The same for a whole text node, kept without a copy where it is a
    // text's only piece.
    void characters(QByteArray &&text, qint64 line)
    {
        if (!m_roles.empty() && m_roles.back() == Role::Text && m_text->isEmpty())
            *m_text = std::move(text);
        else
            characters(QByteArrayView(text), line, text.size());
    }

    // A CDATA section, a comment, a processing instruction, or a reference to
    // an entity that is not declared where the document can see it.
    void otherNode(Node node, QStringView entity, qint64 line)
    {
        if (m_roles.empty())
            return;
        if (m_roles.back() == Role::Text) {
            ++m_otherNodes;
            m_declined = m_declineProblems;
        } else if (m_roles.back() == Role::Body) {
            noteBodyNode(node, entity, line);
        }
    }

    // The rows, or the first problem in the order a Load meets them: Head is
    // read before Body, whatever their order in the file.
    QList<KeyValue> take()
    {
        if (!m_haveHead)
            throw Failure(QStringLiteral("The message file has no Head element"));
        if (!m_headProblem.isEmpty())
            throw Failure(m_headProblem);
        if (!m_haveBody)
            throw Failure(QStringLiteral("The message file has no Body element"));
        if (!m_bodyProblem.isEmpty())
            throw Failure(m_bodyProblem);
        QList<KeyValue> rows;
        rows.reserve(2 + m_items.size());
        rows.append({QByteArrayLiteral("MsgID"), std::move(m_msgId)});
        rows.append({QByteArrayLiteral("Description"), std::move(m_description)});
        rows.append(std::move(m_items));
        return rows;
    }

private:
    // What an element is to the document, from where it stands.
    enum class Role { Root,
                      Head,
                      Body,
                      Item,
                      Text,
                      Skipped };

    // Whether an element of Head or of an item is the first of one of its
    // two names; its text then goes to `firstText` or `secondText`.
    Role textRole(Name name, Name firstName, Name secondName, QByteArray &firstText, QByteArray &secondText,
                  QString &problem)
    {
        QByteArray *text = nullptr;
        if (name == firstName && !m_seen.first) {
            m_seen.first = true;
            text = &firstText;
        } else if (name == secondName && !m_seen.second) {
            m_seen.second = true;
            text = &secondText;
        } else {
            return Role::Skipped;
        }
        m_text = text;
        m_problem = &problem;
        m_otherNodes = 0;
        return Role::Text;
    }

    // A long text grows in the room the rest of the document could fill,
    // reserved once: growing it step by step would leave each smaller block
    // behind in the heap, where the allocator keeps them. What is not used
    // is given back at its end.
    void appendText(QByteArrayView piece, qint64 roomLeft)
    {
        QByteArray &text = *m_text;
        if (text.size() + piece.size() > text.capacity() && text.size() >= ReserveFrom)
            text.reserve(text.size() + std::max<qint64>(roomLeft, piece.size()));
        text.append(piece);
    }
    static constexpr qsizetype ReserveFrom = 1024 * 1024;

    // One run of text reads as itself, or as empty when it is only
    // whitespace, and no nodes read as empty; anything else is a problem.
    void endText()
    {
        QByteArray &text = *m_text;
        if (m_otherNodes > 0) {
            text = QByteArray();
            if (m_problem->isEmpty())
                *m_problem = NotSingleTextNode;
        } else if (isXmlWhitespace(text)) {
            text = QByteArray();
        } else if (text.capacity() - text.size() > ReserveFrom) {
            text.squeeze();
        }
        m_text = nullptr;
        m_problem = nullptr;
    }

    void noteBodyNode(Node node, QStringView entity, qint64 line)
    {
        if (m_declineProblems) {
            m_declined = true;
            return;
        }
        if (!m_bodyProblem.isEmpty())
            return;
        static constexpr QLatin1StringView Kinds[] = {
            QLatin1StringView("text"), QLatin1StringView("a CDATA section"), QLatin1StringView("a comment"),
            QLatin1StringView("a processing instruction")};
        const QString what = node == Node::EntityReference
            ? QStringLiteral("an unresolved reference to the entity \"%1\"").arg(entity)
            : QString(Kinds[int(node)]);
        m_bodyProblem = QStringLiteral("Body holds %1 on line %2, which cannot be read as an item").arg(what).arg(line);
    }

    const bool m_declineProblems;
    bool m_declined = false;
    std::vector<Role> m_roles;
    bool m_haveHead = false;
    bool m_haveBody = false;
    // Which of its two texts Head or the current item has had.
    struct
    {
        bool first = false;
        bool second = false;
    } m_seen;
    QByteArray m_msgId;
    QByteArray m_description;
    QList<KeyValue> m_items;
    // The first content problem in Head and in Body.
    QString m_headProblem;
    QString m_bodyProblem;
    // The text being read, where its problem goes, and how many nodes
    // other than character data it holds; set while a text element is open.
    QByteArray *m_text = nullptr;
    QString *m_problem = nullptr;
    int m_otherNodes = 0;
};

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

// Reads any document through QXmlStreamReader: every encoding it knows, a
// document type declaration, namespaces. Its reason and line are the ones a
// file that is not well-formed fails with.
QList<KeyValue> readAnyDocument(QIODevice &device)
{
    LoadedRows rows(false);
    QXmlStreamReader reader(&device);
    for (bool reading = true; reading;) {
        switch (reader.readNext()) {
        case QXmlStreamReader::Invalid:
        case QXmlStreamReader::EndDocument:
            reading = false;
            break;
        case QXmlStreamReader::DTD:
            // Message files never need entities, and entities are how a
            // hostile file makes a parser read other files or expand a few
            // bytes without bound. The declarations are only stored when
            // the DTD is read; nothing has been expanded yet.
            if (const QXmlStreamEntityDeclarations entities = reader.entityDeclarations(); !entities.isEmpty())
                throw Failure(QStringLiteral("The file declares the entity \"%1\"; message files may not declare entities")
                                  .arg(entities.first().name()));
            break;
        case QXmlStreamReader::StartElement:
            rows.startElement(nameOf(reader.name()));
            break;
        case QXmlStreamReader::EndElement:
            rows.endElement();
            break;
        case QXmlStreamReader::Characters:
            if (reader.isCDATA())
                rows.otherNode(Node::Cdata, {}, reader.lineNumber());
            else
                rows.characters(toNarrow(reader.text()), reader.lineNumber());
            break;
        case QXmlStreamReader::Comment:
            rows.otherNode(Node::Comment, {}, reader.lineNumber());
            break;
        case QXmlStreamReader::ProcessingInstruction:
            rows.otherNode(Node::ProcessingInstruction, {}, reader.lineNumber());
            break;
        case QXmlStreamReader::EntityReference:
            rows.otherNode(Node::EntityReference, reader.name(), reader.lineNumber());
            break;
        default:
            break;
        }
    }
    if (reader.hasError())
        throw Failure(reader.errorString() + QLatin1String("\r\nLine: ") + QString::number(reader.lineNumber())
                      + QLatin1String("\r\n") + sourceLine(device, reader.lineNumber(), 40));
    return rows.take();
}

// Reads a plain document through expat, which hands text out in pieces as
// UTF-8: a long value is appended straight to its row, where QXmlStreamReader
// gives a text node as one UTF-16 token and takes longer over it.
//
// Plain is what Save writes and people write by hand: UTF-8, no document
// type declaration, no attributes or namespace prefixes, no encoding
// declared, and a document that loads. Anything else is declined at the
// first sign of it, and readAnyDocument() reads it: it counts lines and
// words its failures as a load reports them.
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
    explicit PlainDocumentReader(QIODevice &device)
        : m_parser(XML_ParserCreate("UTF-8")), m_end(device.bytesAvailable())
    {
        if (!m_parser)
            throw std::bad_alloc();
        XML_SetUserData(m_parser, this);
        // No entity is ever declared here (a document type declaration
        // declines), so none can be expanded or fetched: no handler for
        // external entities, parameter entities never parsed, and expat's
        // own bound on expansion in case.
        XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(m_parser, 10.0f);
        XML_SetElementHandler(m_parser, &PlainDocumentReader::startElement, &PlainDocumentReader::endElement);
        XML_SetCharacterDataHandler(m_parser, &PlainDocumentReader::characters);
        XML_SetStartDoctypeDeclHandler(m_parser, [](void *self, const XML_Char *, const XML_Char *, const XML_Char *, int) {
            static_cast<PlainDocumentReader *>(self)->decline();
        });
        XML_SetXmlDeclHandler(m_parser, [](void *self, const XML_Char *version, const XML_Char *encoding, int) {
            if (encoding || (version && std::strcmp(version, "1.0") != 0))
                static_cast<PlainDocumentReader *>(self)->decline();
        });
        XML_SetCommentHandler(m_parser, [](void *self, const XML_Char *) {
            static_cast<PlainDocumentReader *>(self)->otherNode(Node::Comment);
        });
        XML_SetProcessingInstructionHandler(m_parser, [](void *self, const XML_Char *, const XML_Char *) {
            static_cast<PlainDocumentReader *>(self)->otherNode(Node::ProcessingInstruction);
        });
        XML_SetStartCdataSectionHandler(m_parser, [](void *self) {
            auto *reader = static_cast<PlainDocumentReader *>(self);
            reader->otherNode(Node::Cdata);
            reader->m_inCdata = true;
        });
        XML_SetEndCdataSectionHandler(m_parser, [](void *self) {
            static_cast<PlainDocumentReader *>(self)->m_inCdata = false;
        });
        XML_SetSkippedEntityHandler(m_parser, [](void *self, const XML_Char *, int) {
            static_cast<PlainDocumentReader *>(self)->decline();
        });
    }
    ~PlainDocumentReader() { XML_ParserFree(m_parser); }
    PlainDocumentReader(const PlainDocumentReader &) = delete;
    PlainDocumentReader &operator=(const PlainDocumentReader &) = delete;

    std::optional<QList<KeyValue>> readFrom(QIODevice &device)
    {
        // UTF-16 and UTF-32 (a byte order mark, or NULs among the first
        // bytes) are not plain.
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
            if (XML_ParseBuffer(m_parser, int(read), read == 0) != XML_STATUS_OK || m_declined)
                return std::nullopt;
            if (read == 0)
                break;
        }
        if (!m_rows.isComplete())
            return std::nullopt;
        return m_rows.take();
    }

    // Stops reading: this document is for readAnyDocument().
    void decline()
    {
        if (!m_declined) {
            m_declined = true;
            XML_StopParser(m_parser, XML_FALSE);
        }
    }

    void declineIfRowsDo()
    {
        if (m_rows.declined())
            decline();
    }

    void otherNode(Node node)
    {
        if (m_declined)
            return;
        m_rows.otherNode(node, {}, 0);
        declineIfRowsDo();
    }

    // Once the document is declined, expat may still report what it had
    // already parsed (an empty element's end among them); none of it counts.
    static void startElement(void *self, const XML_Char *name, const XML_Char **attributes)
    {
        auto *reader = static_cast<PlainDocumentReader *>(self);
        if (reader->m_declined)
            return;
        if (attributes[0] || std::strchr(name, ':')) {
            reader->decline();
            return;
        }
        reader->m_rows.startElement(nameOf(QLatin1StringView(name)));
        reader->declineIfRowsDo();
    }

    static void endElement(void *self, const XML_Char *)
    {
        auto *reader = static_cast<PlainDocumentReader *>(self);
        if (reader->m_declined)
            return;
        reader->m_rows.endElement();
        reader->declineIfRowsDo();
    }

    static void characters(void *self, const XML_Char *text, int length)
    {
        auto *reader = static_cast<PlainDocumentReader *>(self);
        if (reader->m_declined || reader->m_inCdata)
            return;
        // No text is longer than the bytes it is read from.
        reader->m_rows.characters(QByteArrayView(text, length), 0,
                                  reader->m_end - XML_GetCurrentByteIndex(reader->m_parser));
        reader->declineIfRowsDo();
    }

    XML_Parser m_parser;
    // Where the document ends, as a byte index from where reading began.
    qint64 m_end;
    bool m_declined = false;
    bool m_inCdata = false;
    LoadedRows m_rows{true};
};

// Every document is read once by the plain reader; one it declines is read
// again, whole, by readAnyDocument().
QList<KeyValue> readDocument(QIODevice &device)
{
    const qint64 start = device.pos();
    if (std::optional<QList<KeyValue>> rows = PlainDocumentReader::read(device))
        return std::move(*rows);
    if (!device.seek(start))
        throw Failure(device.errorString());
    return readAnyDocument(device);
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

QList<KeyValue> parseMessageDocument(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return readDocument(buffer);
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
