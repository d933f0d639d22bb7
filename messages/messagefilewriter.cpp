#include "messagefilewriter.h"

#include "constants.h"
#include "failure.h"
#include "utf8.h"

#include <QBuffer>
#include <QDir>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <unistd.h>

namespace Tolvane {

namespace {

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
    DocumentOutput(QIODevice &device, const BlockProgress &progress, qint64 estimate)
        : m_device(device), m_progress(progress), m_estimate(estimate)
    {
        m_block.reserve(BlockBytes);
    }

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
    // given up as it is written. A short write is not a failure yet: writing
    // the rest fails with the system's reason (a full disk takes part of a
    // block first).
    void writeOut(QByteArrayView bytes)
    {
        while (!bytes.isEmpty()) {
            const qint64 written = m_device.write(bytes.data(), std::min(bytes.size(), BlockBytes));
            if (written <= 0)
                throw WriteFailure{m_device.errorString()};
            bytes = bytes.sliced(written);
            m_done += written;
            if (m_progress)
                m_progress(m_done, std::max(m_done, m_estimate));
        }
    }

    QIODevice &m_device;
    const BlockProgress &m_progress;
    const qint64 m_estimate;
    qint64 m_done = 0;
    QByteArray m_block;
};

// The document for `entries`, written to `device`; the entries have been
// checked. Not QXmlStreamWriter: it always declares an encoding (this file
// has none), silently drops what XML cannot hold, leaves CR raw.
void writeDocument(QIODevice &device, const QList<KeyValue> &entries, const BlockProgress &progress = {},
                   qint64 estimate = 0)
{
    DocumentOutput out(device, progress, estimate);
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

// Writes through a temporary file beside `path` that then replaces it:
// `write` fills the file, throwing WriteFailure when it would not take the
// bytes. Unbuffered, so that each write reaches the system at once and a
// failing one leaves its reason: a buffer flushed at commit() fails
// without one.
template<typename Write, typename BeforeReplacing>
void writeFile(const QString &path, Write &&write, BeforeReplacing &&beforeReplacing)
{
    QSaveFile file(path);
    const auto failure = [&path](const QString &reason) {
        return Failure(QStringLiteral("Cannot write the message file \"%1\": %2").arg(QDir::toNativeSeparators(path), reason));
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw failure(file.errorString());
    try {
        write(file);
        // The bytes reach the disk before the file may replace the old one,
        // so a Save given up while the disk takes its time stops here.
        if (::fsync(file.handle()) != 0)
            throw WriteFailure{QString::fromLocal8Bit(std::strerror(errno))};
        beforeReplacing();
    } catch (const WriteFailure &failed) {
        file.cancelWriting(); // the temporary file goes; the target is untouched
        throw failure(failed.reason);
    } catch (...) {
        file.cancelWriting();
        throw;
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

void writeMessageFile(const QString &path, const QList<KeyValue> &entries, const BlockProgress &progress)
{
    checkMessageEntries(entries);
    // The markup around each item and escapes here and there: about the
    // document's length, for a bar.
    qint64 estimate = 256;
    for (const KeyValue &entry : entries)
        estimate += entry.key.size() + entry.value.size() + 40;
    if (progress)
        progress(0, estimate);
    writeFile(
        path, [&](QIODevice &file) { writeDocument(file, entries, progress, estimate); },
        [&] {
            if (progress)
                progress(estimate, estimate);
        });
}

} // namespace Tolvane
