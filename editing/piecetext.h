#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QVarLengthArray>

#include <algorithm>
#include <memory>
#include <utility>

namespace Tolvane {

namespace detail {
struct PieceNode;
}

// Bytes held as a sequence of pieces of buffers that never change once
// written: the value an editor was given, shared rather than copied, and
// chunks that typed text is appended to. A part of the text (a selection,
// what an edit removed) is a PieceText too, and stays valid whatever is
// edited later, since no byte it points at is ever written again.
//
// The pieces are the nodes of a balanced search tree (a treap: each node has
// a random priority, no lower than its children's), each node knowing how
// many bytes its subtree holds. Finding a position, inserting and removing
// therefore cost O(log n) in the number of pieces n, whatever the history of
// edits; an insertion of a text of k pieces (an undo putting back what was
// cut) costs O(k + log n). Nothing is ever compacted: a compacted copy would
// be a second value that the pieces kept elsewhere (the undo history, the
// clipboard) still hold the old buffers beside.
class PieceText
{
public:
    PieceText() = default;
    // Shares `bytes`: no copy is made.
    explicit PieceText(const QByteArray &bytes);
    ~PieceText();
    // A copy shares the buffers; it has nodes of its own, O(n).
    PieceText(const PieceText &other);
    PieceText &operator=(const PieceText &other);
    PieceText(PieceText &&other) noexcept;
    PieceText &operator=(PieceText &&other) noexcept;

    qsizetype size() const;
    bool isEmpty() const { return m_root == nullptr; }
    char at(qsizetype position) const;
    // How many pieces the text is in: O(n).
    qsizetype pieceCount() const;
    // What holding this text costs at most: its bytes, if nothing else held
    // them, and the bookkeeping of its pieces. O(n).
    qsizetype heldBytes() const;

    // The bytes from `start`, copied out; what the text is everywhere else
    // is only copied when it is needed whole.
    QByteArray mid(qsizetype start, qsizetype length) const;
    QByteArray toByteArray() const { return mid(0, size()); }
    bool equals(QByteArrayView bytes) const;
    // Copies `length` bytes from `start` to `to`. Only the pieces' own bytes
    // are read, never the arrays around them, so a copy of a text may be
    // read on another thread while the text it was copied from is edited.
    void copyTo(char *to, qsizetype start, qsizetype length) const;
    // The text as the one array it is all of, shared, when it is longer than
    // typing fills at a time (a value given whole, not edited since); null
    // otherwise.
    QByteArray wholeArray() const;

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
    using Node = detail::PieceNode;

    // The pieces in order from the one that holds a position, either way,
    // with the path from the root that leads to the current one: the tree's
    // height, not its size.
    class Walker
    {
    public:
        // On the piece that holds `position`; past the end for size().
        Walker(const PieceText &text, qsizetype position);
        bool atEnd() const { return m_path.isEmpty(); }
        QByteArrayView bytes() const;
        qsizetype start() const { return m_start; }
        const Node *node() const;
        void next();
        void previous();

    private:
        QVarLengthArray<const Node *, 64> m_path;
        qsizetype m_start = 0;
    };

    Node *release() { return std::exchange(m_root, nullptr); }
    // Makes `position` the boundary between two pieces.
    void splitPieceAt(qsizetype position);
    // Puts the tree `pieces` in at `position`, taking it over.
    void spliceIn(qsizetype position, Node *pieces);

    Node *m_root = nullptr;
    // Where short inserted text goes: appended only, never reallocated.
    std::shared_ptr<QByteArray> m_chunk;
};

template<typename Predicate>
qsizetype PieceText::findForward(qsizetype from, Predicate matches) const
{
    for (Walker piece(*this, from); !piece.atEnd(); piece.next()) {
        const QByteArrayView bytes = piece.bytes();
        for (qsizetype at = std::max<qsizetype>(from - piece.start(), 0); at < bytes.size(); ++at) {
            if (matches(bytes[at]))
                return piece.start() + at;
        }
    }
    return size();
}

template<typename Predicate>
qsizetype PieceText::findBackward(qsizetype before, Predicate matches) const
{
    if (before <= 0)
        return -1;
    for (Walker piece(*this, before - 1); !piece.atEnd(); piece.previous()) {
        const QByteArrayView bytes = piece.bytes();
        for (qsizetype at = std::min(before - piece.start(), bytes.size()); at-- > 0;) {
            if (matches(bytes[at]))
                return piece.start() + at;
        }
    }
    return -1;
}

} // namespace Tolvane
