#include "messagereference.h"

#include "failure.h"
#include "messagefile.h"
#include "narrow.h"

#include <QBuffer>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <algorithm>

using namespace Tolvane;

namespace TestSupport {

namespace {

bool isXmlWhitespace(QByteArrayView text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The first `count` code points of line `number` (from 1) of `bytes`, decoded
// whole as the stream reader decodes a file that declares no encoding; CR LF,
// CR and LF each end a line.
QString sourceLine(const QByteArray &bytes, qint64 number, qsizetype count)
{
    QStringDecoder decoder(QStringConverter::encodingForData(bytes, u'<').value_or(QStringConverter::Utf8));
    QString text = decoder(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
    const QString line = text.section(u'\n', int(number - 1), int(number - 1));
    qsizetype end = 0;
    for (qsizetype taken = 0; taken < count && end < line.size(); ++taken)
        end += line[end].isHighSurrogate() && end + 1 < line.size()
                && line[end + 1].isLowSurrogate()
            ? 2
            : 1;
    return line.left(end);
}

// A problem with the content (an element that is not a single run of text,
// a node in Body that is no item) is noted and reading goes on: a file that
// is also not well-formed further down must report the parser's error, as
// the whole document has to parse before its content counts.
class DocumentReader
{
public:
    // Through a device, in pieces, as a file is read.
    explicit DocumentReader(const QByteArray &bytes) : m_bytes(bytes)
    {
        m_buffer.setData(bytes);
        m_buffer.open(QIODevice::ReadOnly);
        m_reader.setDevice(&m_buffer);
    }

    QList<KeyValue> read()
    {
        while (next()) {
            if (m_reader.tokenType() == QXmlStreamReader::StartElement)
                readRoot();
        }
        if (m_reader.hasError())
            throw Failure(m_reader.errorString() + QLatin1String("\r\nLine: ") + QString::number(m_reader.lineNumber())
                          + QLatin1String("\r\n") + sourceLine(m_bytes, m_reader.lineNumber(), 40));
        // In the order a Load meets them: Head is read before Body.
        const std::pair<bool, QString> failures[] = {
            {!m_haveHead, QStringLiteral("The message file has no Head element")},
            {!m_headProblem.isEmpty(), m_headProblem},
            {!m_haveBody, QStringLiteral("The message file has no Body element")},
            {!m_bodyProblem.isEmpty(), m_bodyProblem},
        };
        for (const auto &[failed, text] : failures) {
            if (failed)
                throw Failure(text);
        }

        QList<KeyValue> rows{{"MsgID", m_msgId}, {"Description", m_description}};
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

    const QByteArray m_bytes;
    QBuffer m_buffer;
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

} // namespace

QList<KeyValue> parseMessageDocumentForReference(const QByteArray &bytes)
{
    return DocumentReader(bytes).read();
}

} // namespace TestSupport
