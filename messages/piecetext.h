#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <memory>
#include <vector>

namespace Tolvane {

// Bytes held as a sequence of pieces of buffers that never change once
// written: the value an editor was given, shared rather than copied, and
// chunks that typed text is appended to. An edit splices pieces, so its cost
// grows with the number of edits, not with the bytes; a part of the text
// (a selection, what an edit removed) is a list of pieces too, and stays
// valid whatever is edited later, since no byte it points at is ever written
// again.
class PieceText
{
public:
    PieceText() = default;
    // Shares `bytes`: no copy is made.
    explicit PieceText(const QByteArray &bytes);

    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    char at(qsizetype position) const;

    // The bytes from `start`, copied out; what the text is everywhere else
    // is only copied when it is needed whole.
    QByteArray mid(qsizetype start, qsizetype length) const;
    QByteArray toByteArray() const { return mid(0, m_size); }
    bool equals(QByteArrayView bytes) const;

    // A part of the text, sharing its buffers.
    PieceText slice(qsizetype start, qsizetype length) const;

    void insert(qsizetype position, const PieceText &text);
    void insert(qsizetype position, const QByteArray &bytes);
    void remove(qsizetype start, qsizetype length);

    // The first position from `from` on whose byte `matches` (size() if
    // none), and the last one before `before` (-1 if none).
    template<typename Predicate>
    qsizetype findForward(qsizetype from, Predicate matches) const;
    template<typename Predicate>
    qsizetype findBackward(qsizetype before, Predicate matches) const;

    // The start of the character that byte `position` belongs to (UTF-8).
    qsizetype characterStart(qsizetype position) const;

private:
    struct Piece
    {
        std::shared_ptr<const QByteArray> buffer;
        qsizetype begin = 0;
        qsizetype length = 0;
        QByteArrayView bytes() const { return QByteArrayView(*buffer).sliced(begin, length); }
    };

    // The piece that holds `position` and where that piece starts; the
    // number of pieces for the end of the text.
    std::size_t pieceAt(qsizetype position) const;
    qsizetype pieceStart(std::size_t index) const { return index == 0 ? 0 : m_ends[index - 1]; }
    // Makes `position` the start of a piece; returns that piece's index.
    std::size_t splitAt(qsizetype position);
    void recountFrom(std::size_t index);
    void joinAround(std::size_t index);
    void compactIfFragmented();

    std::vector<Piece> m_pieces;
    std::vector<qsizetype> m_ends; // where each piece ends in the text
    qsizetype m_size = 0;
    // Where short inserted text goes: appended only, never reallocated.
    std::shared_ptr<QByteArray> m_chunk;
};

template<typename Predicate>
qsizetype PieceText::findForward(qsizetype from, Predicate matches) const
{
    for (std::size_t i = pieceAt(from); i < m_pieces.size(); ++i) {
        const QByteArrayView bytes = m_pieces[i].bytes();
        const qsizetype start = pieceStart(i);
        for (qsizetype at = std::max<qsizetype>(from - start, 0); at < bytes.size(); ++at) {
            if (matches(bytes[at]))
                return start + at;
        }
    }
    return m_size;
}

template<typename Predicate>
qsizetype PieceText::findBackward(qsizetype before, Predicate matches) const
{
    if (before <= 0)
        return -1;
    for (std::size_t i = pieceAt(before - 1) + 1; i-- > 0;) {
        const QByteArrayView bytes = m_pieces[i].bytes();
        const qsizetype start = pieceStart(i);
        for (qsizetype at = std::min(before - start, bytes.size()); at-- > 0;) {
            if (matches(bytes[at]))
                return start + at;
        }
    }
    return -1;
}

} // namespace Tolvane
