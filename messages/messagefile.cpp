#include "messagefile.h"

#include "constants.h"
#include "failure.h"
#include "narrow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <optional>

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

// Walks the code points of `text`; a lone surrogate counts as the code
// point of its own unit (and is not an XML character).
template<typename Fn>
void forEachCodePoint(QStringView text, Fn fn)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            fn(QChar::surrogateToUcs4(c, text[i + 1]));
            ++i;
        } else {
            fn(char32_t(c.unicode()));
        }
    }
}

// The first code point of `text` that XML 1.0 cannot hold (U+0000 among
// them), if any.
std::optional<char32_t> firstNonXmlChar(QStringView text)
{
    std::optional<char32_t> bad;
    forEachCodePoint(text, [&bad](char32_t c) {
        if (!bad && !isXmlChar(c))
            bad = c;
    });
    return bad;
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

// Appends `text` (UTF-8) as element content.
void appendEscaped(QByteArray &out, const QByteArray &text)
{
    for (const char c : text) {
        switch (c) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&quot;"); break;
        case '\'': out.append("&apos;"); break;
        // A raw CR would come back as LF: line ends are normalised on parsing.
        case '\r': out.append("&#13;"); break;
        default: out.append(c);
        }
    }
}

// Not QXmlStreamWriter: it always declares an encoding (this file has none), silently drops what XML cannot hold, leaves CR raw.
class DocumentWriter
{
public:
    explicit DocumentWriter(const QList<KeyValue> &entries) : m_entries(entries) {}

    QByteArray write()
    {
        m_out.append("<?xml version=\"1.0\" standalone=\"yes\" ?>\r\n");
        m_out.append("<!--Generated by Quillex ").append(AppVersion.data(), AppVersion.size()).append("-->\r\n");
        m_out.append("<Msg><Head>");
        element("MsgID", valueText("MsgID", valueFor(m_entries, "MsgID")));
        element("Description", valueText("Description", valueFor(m_entries, "Description")));
        m_out.append("</Head><Body>");
        for (const KeyValue &item : m_entries) {
            if (item.key == "MsgID" || item.key == "Description")
                continue;
            m_out.append("<Item>");
            element("Key", keyText(item.key));
            element("Value", valueText(item.key, item.value));
            m_out.append("</Item>");
        }
        m_out.append("</Body></Msg>\r\n");
        return m_out;
    }

private:
    // The key's text for the document; refuses a key XML cannot hold, or
    // one that is not UTF-8.
    static QString keyText(const QByteArray &key)
    {
        if (const auto bad = firstNonUtf8Byte(key))
            throw Failure(QStringLiteral("The key \"%1\" holds the invalid UTF-8 byte %2, which a message file cannot hold")
                              .arg(shownKey(key), byteName(*bad)));
        QString text = fromNarrow(key);
        if (const auto bad = firstNonXmlChar(text))
            throw Failure(QStringLiteral("The key \"%1\" holds the character %2, which a message file cannot hold")
                              .arg(shownKey(key), codePointName(*bad)));
        return text;
    }

    // The value of `key`, for the document; refuses a value XML cannot
    // hold, or one that is not UTF-8, naming the key.
    static QString valueText(const QByteArray &key, const QByteArray &value)
    {
        if (const auto bad = firstNonUtf8Byte(value))
            throw Failure(
                QStringLiteral("The value of the key \"%1\" holds the invalid UTF-8 byte %2, which a message file cannot hold")
                    .arg(shownKey(key), byteName(*bad)));
        QString text = fromNarrow(value);
        if (const auto bad = firstNonXmlChar(text))
            throw Failure(QStringLiteral("The value of the key \"%1\" holds the character %2, which a message file cannot hold")
                              .arg(shownKey(key), codePointName(*bad)));
        return text;
    }

    void element(const char *name, const QString &text)
    {
        m_out.append('<').append(name).append('>');
        appendEscaped(m_out, text.toUtf8());
        m_out.append("</").append(name).append('>');
    }

    const QList<KeyValue> &m_entries;
    QByteArray m_out;
};

// ---- Reading ----------------------------------------------------------------

bool isXmlWhitespace(QStringView text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u != u' ' && u != u'\t' && u != u'\n' && u != u'\r')
            return false;
    }
    return true;
}

// Line `number` (from 1) of `text`. CR LF, CR and LF each end a line, as
// they do for the parser's line count.
template<typename View>
View lineOf(View text, qint64 number)
{
    const qsizetype size = text.size();
    qsizetype begin = 0;
    for (qint64 line = 1; line < number && begin < size; ++line) {
        qsizetype i = begin;
        while (i < size && text[i] != u'\n' && text[i] != u'\r')
            ++i;
        if (i + 1 < size && text[i] == u'\r' && text[i + 1] == u'\n')
            ++i;
        begin = i + 1;
    }
    if (begin >= size)
        return {};
    qsizetype end = begin;
    while (end < size && text[end] != u'\n' && text[end] != u'\r')
        ++end;
    return text.sliced(begin, end - begin);
}

// Line `number` (from 1) of the file as text: UTF-16 or UTF-32 when a byte
// order mark (or a first "<" in that form) says so, UTF-8 otherwise, as the
// parser reads a file that declares no encoding. Taken as UTF-8, a line of a
// UTF-16 file would show a NUL between every two characters.
QString sourceLine(const QByteArray &bytes, qint64 number)
{
    const std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(bytes, u'<');
    if (encoding && *encoding != QStringConverter::Utf8) {
        const QString text = QStringDecoder(*encoding)(bytes);
        return lineOf(QStringView(text), number).toString();
    }
    QString text = QString::fromUtf8(lineOf(QByteArrayView(bytes), number));
    if (number == 1 && text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

// The first `count` characters (code points) of `text`.
QString leftCodePoints(const QString &text, qsizetype count)
{
    qsizetype units = 0;
    for (qsizetype n = 0; n < count && units < text.size(); ++n)
        units += (text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate()) ? 2 : 1;
    return text.left(units);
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
    explicit DocumentReader(const QByteArray &bytes) : m_bytes(bytes), m_reader(bytes) {}

    QList<KeyValue> read()
    {
        while (next()) {
            if (m_reader.tokenType() == QXmlStreamReader::StartElement)
                readRoot();
        }
        if (m_reader.hasError())
            throw Failure(m_reader.errorString() + QLatin1String("\r\nLine: ") + QString::number(m_reader.lineNumber())
                          + QLatin1String("\r\n") + leftCodePoints(sourceLine(m_bytes, m_reader.lineNumber()), 40));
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
        rows.append({QByteArrayLiteral("MsgID"), m_msgId});
        rows.append({QByteArrayLiteral("Description"), m_description});
        rows.append(std::move(m_items));
        return rows;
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
                else if (!isXmlWhitespace(m_reader.text()))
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
        QString text;
        QString run;
        bool inRun = false;
        int textNodes = 0;
        int otherNodes = 0;
        const auto endRun = [&] {
            if (inRun && !isXmlWhitespace(run)) {
                ++textNodes;
                text = std::move(run);
            }
            run.clear();
            inRun = false;
        };
        while (next()) {
            const QXmlStreamReader::TokenType type = m_reader.tokenType();
            if (type == QXmlStreamReader::Characters && !m_reader.isCDATA()) {
                run.append(m_reader.text());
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
        return toNarrow(text);
    }

    const QByteArray &m_bytes;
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

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

QByteArray messageDocument(const QList<KeyValue> &entries)
{
    return DocumentWriter(entries).write();
}

void writeMessageFile(const QString &path, const QByteArray &document)
{
    QSaveFile file(path);
    const auto failure = [&path](const QString &reason) {
        return Failure(QStringLiteral("Cannot write the message file \"%1\": %2").arg(nativePath(path), reason));
    };
    if (!file.open(QIODevice::WriteOnly))
        throw failure(file.errorString());
    if (file.write(document) != document.size()) {
        const QString reason = file.errorString();
        file.cancelWriting(); // the temporary file goes; the target is untouched
        throw failure(reason);
    }
    if (!file.commit())
        throw failure(file.errorString());
}

QList<KeyValue> parseMessageDocument(const QByteArray &bytes)
{
    return DocumentReader(bytes).read();
}

QList<KeyValue> readMessageFile(const QString &path)
{
    // Only a regular file is opened: opening a FIFO blocks until someone
    // writes to it, and a device such as /dev/zero never ends; either would
    // hang the window.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        throw Failure(QStringLiteral("Cannot open the message file \"%1\": it is not a regular file").arg(nativePath(path)));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("Cannot open the message file \"%1\": %2").arg(nativePath(path), file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Failure(QStringLiteral("Cannot read the message file \"%1\": %2").arg(nativePath(path), file.errorString()));
    return parseMessageDocument(bytes);
}

} // namespace Tolvane
