#include "messagefilereader.h"

#include "failure.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringDecoder>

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
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace Tolvane {

namespace {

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

// `name` is a local name in UTF-8: the names looked for are ASCII, so no
// other byte can match them.
Name nameOf(QLatin1StringView name)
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

// The rules of a Load: the nodes go in in document order, the rows or the
// first problem with the content come out.
//
// The root's name is not looked at; its first Head and first Body count, and
// in them the first MsgID and Description, and in each element under Body
// (an item, whatever its name) the first Key and Value. Everything else is
// skipped. A problem with the content is noted and reading goes on, as a
// file that is not well-formed further down reports the parser's error.
class LoadedRows
{
public:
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
    void characters(QByteArrayView text, qint64 roomLeft)
    {
        if (m_roles.empty())
            return;
        if (m_roles.back() == Role::Text)
            appendText(text, roomLeft);
        else if (m_roles.back() == Role::Body && !isXmlWhitespace(text))
            noteBodyNode(Node::Text, {});
    }

    // A CDATA section, a comment, a processing instruction, or a reference to
    // an entity that is not declared where the document can see it.
    void otherNode(Node node, const QString &entity = {})
    {
        if (m_roles.empty())
            return;
        if (m_roles.back() == Role::Text)
            ++m_otherNodes;
        else if (m_roles.back() == Role::Body)
            noteBodyNode(node, entity);
    }

    // A node in Body is named with the line it ends on: the line where the
    // next node starts. Whether that node is a run of text, which character
    // data carries on.
    bool awaitsLine() const { return m_pending.has_value(); }
    bool awaitsTextEnd() const { return m_pending && m_pending->node == Node::Text; }
    void nodeEnded(qint64 line)
    {
        if (!m_pending)
            return;
        static constexpr QLatin1StringView Kinds[] = {
            QLatin1StringView("text"), QLatin1StringView("a CDATA section"), QLatin1StringView("a comment"),
            QLatin1StringView("a processing instruction")};
        const QString what = m_pending->node == Node::EntityReference
            ? QStringLiteral("an unresolved reference to the entity \"%1\"").arg(m_pending->entity)
            : QString(Kinds[int(m_pending->node)]);
        m_bodyProblem = QStringLiteral("Body holds %1 on line %2, which cannot be read as an item").arg(what).arg(line);
        m_pending.reset();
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

    void noteBodyNode(Node node, const QString &entity)
    {
        if (m_bodyProblem.isEmpty() && !m_pending)
            m_pending = PendingNode{node, entity};
    }

    struct PendingNode
    {
        Node node;
        QString entity;
    };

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
    // The first node in Body that is no item, until its line is known.
    std::optional<PendingNode> m_pending;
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

// Expat hands out names as "namespace URI" + this + "local name" when the
// name has a namespace. No XML text can hold it, so no URI does.
constexpr XML_Char NamespaceSeparator = '\x01';

QLatin1StringView localName(const XML_Char *name)
{
    const char *separator = std::strrchr(name, NamespaceSeparator);
    return QLatin1StringView(separator ? separator + 1 : name);
}

// An 8-bit encoding that expat does not know, from Qt's table of it: each
// byte one character, as Qt decodes it. Any other encoding is refused, and
// the load fails.
bool tableOfEncoding(const char *name, XML_Encoding &info)
{
    if (!QStringDecoder(name).isValid())
        return false;
    for (int byte = 0; byte < 256; ++byte) {
        QStringDecoder decoder(name);
        const char c = char(byte);
        const QString decoded = decoder.decode(QByteArrayView(&c, 1));
        if (decoded.size() != 1 || decoded.front().isSurrogate())
            return false; // a part of a longer character
        info.map[byte] = decoded.front().unicode();
    }
    info.data = nullptr;
    info.convert = nullptr;
    info.release = nullptr;
    return true;
}

// Reads one document from a device through expat and the rules of a Load.
// A handler never lets an exception through expat: it is kept, the parser
// stopped, and raised again once expat has returned.
class DocumentReader
{
public:
    DocumentReader(QIODevice &device, const BlockProgress &progress)
        : m_device(device), m_progress(progress), m_end(device.bytesAvailable())
    {
        // UTF-16 as Qt tells it: a byte order mark, or a first "<" in it.
        // Anything else is UTF-8 unless it declares otherwise; a NUL in its
        // first two bytes is then a NUL, not the half of a UTF-16 character
        // expat would take it for.
        const QByteArray start = device.peek(4);
        const std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(start, u'<');
        const bool utf16 = encoding == QStringConverter::Utf16LE || encoding == QStringConverter::Utf16BE;
        m_nulFirst = !utf16 && start.left(2).contains('\0');
        m_utf8Bom = start.startsWith("\xef\xbb\xbf");
        m_parser = XML_ParserCreateNS(nullptr, NamespaceSeparator);
        if (!m_parser)
            throw std::bad_alloc();
        XML_SetUserData(m_parser, this);
        // No external entity is ever read (no handler for them, parameter
        // entities outside the document never parsed), and expansion is
        // bounded, though a document that declares an entity fails before
        // any use of it.
        XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(m_parser, 10.0f);
        XML_SetUnknownEncodingHandler(
            m_parser,
            [](void *self, const XML_Char *name, XML_Encoding *info) {
                bool known = false;
                static_cast<DocumentReader *>(self)->guarded([&] { known = tableOfEncoding(name, *info); });
                return int(known ? XML_STATUS_OK : XML_STATUS_ERROR);
            },
            this);
        XML_SetXmlDeclHandler(m_parser, [](void *self, const XML_Char *version, const XML_Char *encoding, int standalone) {
            static_cast<DocumentReader *>(self)->declared(version, encoding, standalone);
        });
        XML_SetElementHandler(m_parser, &DocumentReader::startElement, &DocumentReader::endElement);
        XML_SetCharacterDataHandler(m_parser, &DocumentReader::characters);
        XML_SetCommentHandler(m_parser, [](void *self, const XML_Char *) {
            static_cast<DocumentReader *>(self)->otherNode(Node::Comment);
        });
        XML_SetProcessingInstructionHandler(m_parser, [](void *self, const XML_Char *, const XML_Char *) {
            static_cast<DocumentReader *>(self)->otherNode(Node::ProcessingInstruction);
        });
        XML_SetCdataSectionHandler(
            m_parser,
            [](void *self) {
                auto *reader = static_cast<DocumentReader *>(self);
                reader->otherNode(Node::Cdata);
                reader->m_inCdata = true;
            },
            [](void *self) { static_cast<DocumentReader *>(self)->m_inCdata = false; });
        XML_SetSkippedEntityHandler(m_parser, [](void *self, const XML_Char *name, int isParameter) {
            if (!isParameter)
                static_cast<DocumentReader *>(self)->otherNode(Node::EntityReference, name);
        });
        XML_SetDoctypeDeclHandler(
            m_parser,
            [](void *self, const XML_Char *, const XML_Char *systemId, const XML_Char *, int) {
                auto *reader = static_cast<DocumentReader *>(self);
                reader->m_inDoctype = true;
                reader->m_externalSubset = systemId != nullptr;
            },
            [](void *self) { static_cast<DocumentReader *>(self)->doctypeEnded(); });
        XML_SetDefaultHandlerExpand(m_parser, &DocumentReader::otherMarkup);
    }
    ~DocumentReader() { XML_ParserFree(m_parser); }
    DocumentReader(const DocumentReader &) = delete;
    DocumentReader &operator=(const DocumentReader &) = delete;

    QList<KeyValue> read()
    {
        const qint64 total = m_end;
        qint64 done = 0;
        if (m_progress)
            m_progress(done, total);
        // Blocks of 1 MiB, or the whole of a smaller document: a buffer much
        // larger than the document would cost more than parsing it. The
        // first is smaller, as a file that is no message fails in it.
        const int fullBlockBytes = int(std::clamp<qint64>(m_end, 4096, 1024 * 1024));
        int nextBlockBytes = std::min(fullBlockBytes, 64 * 1024);
        if (m_nulFirst)
            notWellFormed(QString::fromUtf8(XML_ErrorString(XML_ERROR_INVALID_TOKEN)));
        for (;;) {
            const int blockBytes = std::exchange(nextBlockBytes, fullBlockBytes);
            void *block = XML_GetBuffer(m_parser, blockBytes);
            if (!block)
                throw std::bad_alloc();
            const qint64 read = m_device.read(static_cast<char *>(block), blockBytes);
            if (read < 0)
                throw Failure(m_device.errorString());
            done += read;
            if (m_progress)
                m_progress(done, std::max(done, total));
            if (XML_ParseBuffer(m_parser, int(read), read == 0) != XML_STATUS_OK)
                fail();
            if (read == 0)
                break;
        }
        return m_rows.take();
    }

private:
    [[noreturn]] void fail()
    {
        if (m_raised)
            std::rethrow_exception(m_raised);
        const XML_Error error = XML_GetErrorCode(m_parser);
        if (error == XML_ERROR_NO_MEMORY)
            throw std::bad_alloc();
        notWellFormed(QString::fromUtf8(XML_ErrorString(error)));
    }

    [[noreturn]] void notWellFormed(const QString &reason)
    {
        const qint64 line = qint64(XML_GetCurrentLineNumber(m_parser));
        throw Failure(reason + QLatin1String("\r\nLine: ") + QString::number(line) + QLatin1String("\r\n")
                      + sourceLine(m_device, line, 40));
    }

    // Runs a handler's work unless the parser has been stopped; what it
    // raises stops the parser and waits for read().
    template<typename Work>
    void guarded(Work &&work)
    {
        if (m_raised)
            return;
        try {
            work();
        } catch (...) {
            m_raised = std::current_exception();
            XML_StopParser(m_parser, XML_FALSE);
        }
    }

    // Each node but a run of character data first tells a node in Body
    // that ends here the line it ends on.
    void nodeStarts()
    {
        if (m_rows.awaitsLine())
            m_rows.nodeEnded(qint64(XML_GetCurrentLineNumber(m_parser)));
    }

    void otherNode(Node node, const XML_Char *entity = nullptr)
    {
        guarded([&] {
            nodeStarts();
            m_rows.otherNode(node, entity ? QString::fromUtf8(entity) : QString());
        });
    }

    static void startElement(void *self, const XML_Char *name, const XML_Char **)
    {
        auto *reader = static_cast<DocumentReader *>(self);
        reader->guarded([&] {
            reader->nodeStarts();
            reader->m_rows.startElement(nameOf(localName(name)));
        });
    }

    static void endElement(void *self, const XML_Char *)
    {
        auto *reader = static_cast<DocumentReader *>(self);
        reader->guarded([&] {
            reader->nodeStarts();
            reader->m_rows.endElement();
        });
    }

    static void characters(void *self, const XML_Char *text, int length)
    {
        auto *reader = static_cast<DocumentReader *>(self);
        if (reader->m_inCdata)
            return;
        reader->guarded([&] {
            if (!reader->m_rows.awaitsTextEnd())
                reader->nodeStarts();
            // No text is longer than the bytes it is read from.
            reader->m_rows.characters(QByteArrayView(text, length),
                                      reader->m_end - XML_GetCurrentByteIndex(reader->m_parser));
        });
    }

    // What Qt refuses in a declaration and expat does not: a later
    // version (expat reads it as 1.0), and an encoding declared after a
    // UTF-8 byte order mark that is not UTF-8 (Qt reads the mark again in
    // it).
    void declared(const XML_Char *version, const XML_Char *encoding, int standalone)
    {
        m_standalone = standalone == 1;
        guarded([&] {
            if (version && std::strcmp(version, "1.0") != 0)
                notWellFormed(QStringLiteral("unsupported XML version"));
            if (encoding && m_utf8Bom && QStringDecoder(encoding).name() != QLatin1StringView("UTF-8"))
                notWellFormed(QString::fromUtf8(XML_ErrorString(XML_ERROR_INCORRECT_ENCODING)));
        });
    }

    // Message files never need entities, and entities are how a hostile
    // file makes a parser read other files or expand a few bytes without
    // bound: a declaration fails the load once the document type
    // declaration has been read, before any reference to it.
    void entityDeclared(const QString &name, bool isParameter)
    {
        m_inEntityDeclaration = false;
        if (isParameter)
            m_parameterEntities.insert(name);
        if (m_firstEntity.isNull())
            m_firstEntity = name;
    }

    // A parameter entity is never read here; one that is not declared
    // fails as Qt fails it: unless the document may have declared it
    // elsewhere (an external subset, or a parameter entity used before).
    void parameterEntityUsed(const QString &name)
    {
        if (m_parameterEntities.contains(name)) {
            m_parameterEntityUsed = true;
            return;
        }
        if (m_standalone || (!m_externalSubset && !m_parameterEntityUsed))
            notWellFormed(QString::fromUtf8(XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY)));
    }

    void doctypeEnded()
    {
        m_inDoctype = false;
        guarded([&] {
            if (!m_firstEntity.isNull())
                throw Failure(QStringLiteral("The file declares the entity \"%1\"; message files may not declare entities")
                                  .arg(m_firstEntity));
        });
    }

    // Markup no other handler takes. In the document type declaration, that
    // is each use of a parameter entity and each entity declaration, which
    // expat would stop reporting after a parameter entity it did not read:
    // their names are taken from the tokens.
    static void otherMarkup(void *self, const XML_Char *data, int length)
    {
        auto *reader = static_cast<DocumentReader *>(self);
        if (reader->m_inDoctype)
            reader->guarded([&] { reader->doctypeToken(QByteArrayView(data, length)); });
    }

    void doctypeToken(QByteArrayView token)
    {
        if (token == "<!ENTITY") {
            m_inEntityDeclaration = true;
            m_parameterDeclaration = false;
        } else if (m_inEntityDeclaration && token == "%") {
            m_parameterDeclaration = true;
        } else if (m_inEntityDeclaration && !isXmlWhitespace(token)) {
            entityDeclared(QString::fromUtf8(token), m_parameterDeclaration);
        } else if (token.size() > 2 && token.startsWith('%') && token.endsWith(';')) {
            parameterEntityUsed(QString::fromUtf8(token.sliced(1, token.size() - 2)));
        }
    }

    QIODevice &m_device;
    const BlockProgress &m_progress;
    // Where the document ends, as a byte index from where reading began.
    const qint64 m_end;
    XML_Parser m_parser = nullptr;
    LoadedRows m_rows;
    std::exception_ptr m_raised;
    bool m_inCdata = false;
    bool m_inDoctype = false;
    bool m_inEntityDeclaration = false;
    bool m_parameterDeclaration = false;
    bool m_nulFirst = false;
    bool m_utf8Bom = false;
    bool m_standalone = false;
    bool m_externalSubset = false;
    bool m_parameterEntityUsed = false;
    QSet<QString> m_parameterEntities;
    QString m_firstEntity;
};

} // namespace

QList<KeyValue> parseMessageDocument(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return DocumentReader(buffer, {}).read();
}

QList<KeyValue> readMessageFile(const QString &path, const BlockProgress &progress)
{
    const QString shownPath = QDir::toNativeSeparators(path);
    const auto openFailure = [&shownPath](const QString &reason) {
        return Failure(QStringLiteral("Cannot open the message file \"%1\": %2").arg(shownPath, reason));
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
    try {
        return DocumentReader(file, progress).read();
    } catch (const Failure &) {
        if (file.error() != QFileDevice::NoError)
            throw Failure(QStringLiteral("Cannot read the message file \"%1\": %2").arg(shownPath, file.errorString()));
        throw;
    }
}

} // namespace Tolvane
