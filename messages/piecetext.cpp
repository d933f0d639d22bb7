/*
 * Edits a text by rearranging a list of pieces, each a range of a shared buffer, without moving
 * the bytes themselves. A position is turned into a piece by binary search over the running end
 * offsets, which must stay in step with the pieces and the total size. An insertion or removal
 * first splits pieces at its borders, then splices the list, recounts the ends from there, joins
 * neighbours that touch in one buffer, and copies everything into one piece if too many small ones
 * remain.
 */
#include "piecetext.h"

#include <algorithm>
#include <cstring>

namespace Tolvane {

namespace {

// Inserted text up to this size is copied into a chunk; longer text (a
// paste) keeps its own buffer, shared.
constexpr qsizetype ShortText = 1024;
constexpr qsizetype ChunkBytes = 64 * 1024;

} // namespace

PieceText::PieceText(const QByteArray &bytes)
{
    // An empty text has no piece at all: the search by end offsets relies on every piece holding
    // at least one byte.
    if (bytes.isEmpty())
        return;
    m_pieces.push_back({std::make_shared<const QByteArray>(bytes), 0, bytes.size()});
    m_ends.push_back(bytes.size());
    m_size = bytes.size();
}

std::size_t PieceText::pieceAt(qsizetype position) const
{
    // The first end greater than the position marks the piece. With ends 3 and 8, position 2 gives
    // piece 0, 3 gives piece 1, and 8, the end of the text, gives 2.
    return std::size_t(std::upper_bound(m_ends.begin(), m_ends.end(), position) - m_ends.begin());
}

char PieceText::at(qsizetype position) const
{
    const std::size_t index = pieceAt(position);
    Q_ASSERT(index < m_pieces.size());
    return m_pieces[index].bytes()[position - pieceStart(index)];
}

QByteArray PieceText::mid(qsizetype start, qsizetype length) const
{
    QByteArray bytes;
    length = std::min(length, m_size - start);
    if (length <= 0)
        return bytes;
    bytes.reserve(length);
    const qsizetype end = start + length;
    for (std::size_t i = pieceAt(start); i < m_pieces.size() && pieceStart(i) < end; ++i) {
        const qsizetype pieceBegin = pieceStart(i);
        // The range is clipped to this piece and made relative to it. With ends 3 and 8, mid(2, 4)
        // takes bytes 2 to 3 of the first piece and 0 to 3 of the second.
        const qsizetype from = std::max(start, pieceBegin) - pieceBegin;
        const qsizetype to = std::min(end, m_ends[i]) - pieceBegin;
        bytes.append(m_pieces[i].bytes().sliced(from, to - from));
    }
    return bytes;
}

bool PieceText::equals(QByteArrayView bytes) const
{
    // Equal sizes also keep each comparison below within `bytes`.
    if (bytes.size() != m_size)
        return false;
    for (std::size_t i = 0; i < m_pieces.size(); ++i) {
        const QByteArrayView piece = m_pieces[i].bytes();
        if (std::memcmp(piece.data(), bytes.data() + pieceStart(i), size_t(piece.size())) != 0)
            return false;
    }
    return true;
}

PieceText PieceText::slice(qsizetype start, qsizetype length) const
{
    PieceText part;
    length = std::min(length, m_size - start);
    if (length <= 0)
        return part;
    const qsizetype end = start + length;
    for (std::size_t i = pieceAt(start); i < m_pieces.size() && pieceStart(i) < end; ++i) {
        const qsizetype pieceBegin = pieceStart(i);
        const qsizetype from = std::max(start, pieceBegin) - pieceBegin;
        const qsizetype to = std::min(end, m_ends[i]) - pieceBegin;
        // The offset is added to the piece's own begin, so a slice of a slice still points
        // straight into the original buffer.
        part.m_pieces.push_back({m_pieces[i].buffer, m_pieces[i].begin + from, to - from});
        part.m_size += to - from;
        part.m_ends.push_back(part.m_size);
    }
    return part;
}

std::size_t PieceText::splitAt(qsizetype position)
{
    const std::size_t index = pieceAt(position);
    if (index == m_pieces.size())
        return index;
    const qsizetype offset = position - pieceStart(index);
    if (offset == 0)
        return index;
    Piece tail = m_pieces[index];
    tail.begin += offset;
    tail.length -= offset;
    m_pieces[index].length = offset;
    m_pieces.insert(m_pieces.begin() + std::ptrdiff_t(index) + 1, std::move(tail));
    // The old end now belongs to the tail, so only the head's end is new: splitting a piece that
    // ends at 8 at position 3 turns 8 into 3, 8.
    m_ends.insert(m_ends.begin() + std::ptrdiff_t(index), position);
    return index + 1;
}

// Ends before `index` must already be right, since each start is read from the end just before it.
void PieceText::recountFrom(std::size_t index)
{
    m_ends.resize(m_pieces.size());
    for (std::size_t i = index; i < m_pieces.size(); ++i)
        m_ends[i] = pieceStart(i) + m_pieces[i].length;
}

// Text typed a character at a time lands right after its previous piece in
// the same chunk: the two become one, so a typed run is one piece.
void PieceText::joinAround(std::size_t index)
{
    if (index == 0 || index >= m_pieces.size())
        return;
    Piece &before = m_pieces[index - 1];
    const Piece &after = m_pieces[index];
    if (before.buffer != after.buffer || before.begin + before.length != after.begin)
        return;
    before.length += after.length;
    m_pieces.erase(m_pieces.begin() + std::ptrdiff_t(index));
    // Dropping the earlier end leaves the joined piece with the later one.
    m_ends.erase(m_ends.begin() + std::ptrdiff_t(index) - 1);
}

// Many edits in a short text leave it in pieces of a few bytes: it is then
// copied into one, which costs about as much as the pieces it replaces.
void PieceText::compactIfFragmented()
{
    // Both conditions must hold: more than 64 pieces, averaging under 256 bytes. A text of 100
    // pieces is compacted only below 25600 bytes.
    if (m_pieces.size() <= 64 || qsizetype(m_pieces.size()) * 256 <= m_size)
        return;
    const auto whole = std::make_shared<const QByteArray>(toByteArray());
    m_pieces.assign(1, {whole, 0, m_size});
    m_ends.assign(1, m_size);
}

void PieceText::insert(qsizetype position, const PieceText &text)
{
    if (text.isEmpty())
        return;
    const std::size_t index = splitAt(position);
    m_pieces.insert(m_pieces.begin() + std::ptrdiff_t(index), text.m_pieces.begin(), text.m_pieces.end());
    m_size += text.m_size;
    recountFrom(index);
    // The right seam goes first: joining the left one removes a piece and would shift the right
    // one's index.
    joinAround(index + text.m_pieces.size());
    joinAround(index);
    compactIfFragmented();
}

void PieceText::insert(qsizetype position, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    PieceText text;
    if (bytes.size() > ShortText) {
        text = PieceText(bytes);
    } else {
        // A chunk without room is replaced rather than grown; pieces already pointing into it keep
        // it alive.
        if (!m_chunk || m_chunk->capacity() - m_chunk->size() < bytes.size()) {
            m_chunk = std::make_shared<QByteArray>();
            m_chunk->reserve(ChunkBytes);
        }
        const qsizetype begin = m_chunk->size();
        [[maybe_unused]] const char *before = m_chunk->constData();
        m_chunk->append(bytes);
        // Pieces point into the chunk by position, but a moved chunk would
        // still be a copy per keystroke.
        Q_ASSERT(m_chunk->constData() == before);
        text.m_pieces.push_back({m_chunk, begin, bytes.size()});
        text.m_ends.push_back(bytes.size());
        text.m_size = bytes.size();
    }
    insert(position, text);
}

void PieceText::remove(qsizetype start, qsizetype length)
{
    length = std::min(length, m_size - start);
    if (length <= 0)
        return;
    const std::size_t first = splitAt(start);
    // This split falls after `first`, so it cannot shift that index.
    const std::size_t last = splitAt(start + length);
    m_pieces.erase(m_pieces.begin() + std::ptrdiff_t(first), m_pieces.begin() + std::ptrdiff_t(last));
    m_size -= length;
    recountFrom(first);
    joinAround(first);
    compactIfFragmented();
}

qsizetype PieceText::characterStart(qsizetype position) const
{
    // A UTF-8 character has at most three continuation bytes, so the walk back stops after three
    // even in malformed text. The end of the text is returned as it is, having no byte to look at.
    for (int i = 0; i < 3 && position > 0 && position < m_size && (uchar(at(position)) & 0xC0) == 0x80; ++i)
        --position;
    return position;
}

} // namespace Tolvane
