#include "piecetext.h"

#include "utf8.h"

#include <cstring>
#include <utility>
#include <vector>

namespace Tolvane {

namespace detail {

struct PieceNode
{
    std::shared_ptr<const QByteArray> buffer;
    qsizetype begin = 0;
    qsizetype length = 0;
    qsizetype total = 0; // the bytes of this node's subtree
    PieceNode *left = nullptr;
    PieceNode *right = nullptr;
    quint32 priority = 0;

    QByteArrayView bytes() const { return QByteArrayView(*buffer).sliced(begin, length); }
};

} // namespace detail

namespace {

using Node = detail::PieceNode;
// A path from the root: as long as the tree is high, which for a treap of n
// nodes is about 3 log n, so hardly ever more than the 64 kept in place.
using Path = QVarLengthArray<Node *, 64>;

// Inserted text up to this size is copied into a chunk; longer text (a
// paste) keeps its own buffer, shared.
constexpr qsizetype ShortText = 1024;
constexpr qsizetype ChunkBytes = 64 * 1024;

// What a node costs on the heap, its allocator's header included.
constexpr qsizetype NodeBytes = qsizetype(sizeof(Node)) + 16;

// The priorities only need to be independent of the positions, not
// unpredictable: a splitmix64 sequence, one per thread.
quint32 randomPriority()
{
    thread_local quint64 state = quint64(reinterpret_cast<quintptr>(&state)) * 0x9E3779B97F4A7C15ull;
    quint64 z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return quint32((z ^ (z >> 31)) >> 32);
}

// QVarLengthArray has no takeLast() in Qt 6.4.
template<typename Array>
auto takeLast(Array &array)
{
    auto last = array.back();
    array.removeLast();
    return last;
}

qsizetype totalOf(const Node *node)
{
    return node ? node->total : 0;
}

void recount(Node *node)
{
    node->total = totalOf(node->left) + node->length + totalOf(node->right);
}

Node *newNode(std::shared_ptr<const QByteArray> buffer, qsizetype begin, qsizetype length)
{
    return new Node{std::move(buffer), begin, length, length, nullptr, nullptr, randomPriority()};
}

// Rotates each left child up until there is none, then frees the node:
// no stack, whatever the shape.
void destroy(Node *node)
{
    while (node) {
        if (Node *left = node->left) {
            node->left = left->right;
            left->right = node;
            node = left;
        } else {
            Node *right = node->right;
            delete node;
            node = right;
        }
    }
}

// The nodes of `first` followed by those of `second`, as one tree: down the
// right edge of the one and the left edge of the other, whichever root has
// the higher priority taking the next place.
Node *merge(Node *first, Node *second)
{
    Node *root = nullptr;
    Node **hook = &root;
    Path path;
    while (first && second) {
        if (first->priority > second->priority) {
            *hook = first;
            path.append(first);
            hook = &first->right;
            first = first->right;
        } else {
            *hook = second;
            path.append(second);
            hook = &second->left;
            second = second->left;
        }
    }
    *hook = first ? first : second;
    for (qsizetype i = path.size(); i-- > 0;)
        recount(path[i]);
    return root;
}

// The tree cut in two at `position`, which must fall between two pieces.
std::pair<Node *, Node *> split(Node *node, qsizetype position)
{
    Node *before = nullptr;
    Node *after = nullptr;
    Node **beforeHook = &before;
    Node **afterHook = &after;
    Path path;
    while (node) {
        path.append(node);
        const qsizetype leftBytes = totalOf(node->left);
        if (position <= leftBytes) {
            *afterHook = node;
            afterHook = &node->left;
            node = node->left;
        } else {
            Q_ASSERT(position >= leftBytes + node->length);
            position -= leftBytes + node->length;
            *beforeHook = node;
            beforeHook = &node->right;
            node = node->right;
        }
    }
    *beforeHook = nullptr;
    *afterHook = nullptr;
    for (qsizetype i = path.size(); i-- > 0;)
        recount(path[i]);
    return {before, after};
}

// The first node of a tree taken out and freed.
Node *dropFirst(Node *root)
{
    Node *parent = nullptr;
    Node *node = root;
    const qsizetype length = [root] {
        const Node *first = root;
        while (first->left)
            first = first->left;
        return first->length;
    }();
    while (node->left) {
        node->total -= length;
        parent = node;
        node = node->left;
    }
    Node *rest = node->right;
    delete node;
    if (!parent)
        return rest;
    parent->left = rest;
    return root;
}

// `first` and `second` as one tree, where the last piece of the one and the
// first of the other become one when they are adjacent bytes of the same
// buffer: text typed a character at a time is one piece.
Node *join(Node *first, Node *second)
{
    if (!first)
        return second;
    if (!second)
        return first;
    Node *last = first;
    while (last->right)
        last = last->right;
    const Node *next = second;
    while (next->left)
        next = next->left;
    if (last->buffer == next->buffer && last->begin + last->length == next->begin) {
        const qsizetype length = next->length;
        for (Node *node = first; node; node = node->right)
            node->total += length;
        last->length += length;
        second = dropFirst(second);
    }
    return merge(first, second);
}

// A tree of the given nodes in this order, each with its own priority: the
// right edge built so far is kept, and a node takes in as its left subtree
// what on that edge has a lower priority. O(number of nodes).
Node *build(const std::vector<Node *> &nodes)
{
    Path edge;
    Node *root = nullptr;
    for (Node *node : nodes) {
        Node *below = nullptr;
        while (!edge.isEmpty() && edge.back()->priority < node->priority) {
            below = takeLast(edge);
            recount(below);
        }
        node->left = below;
        if (edge.isEmpty())
            root = node;
        else
            edge.back()->right = node;
        edge.append(node);
    }
    while (!edge.isEmpty())
        recount(takeLast(edge));
    return root;
}

} // namespace

PieceText::PieceText(const QByteArray &bytes)
{
    if (!bytes.isEmpty())
        m_root = newNode(std::make_shared<const QByteArray>(bytes), 0, bytes.size());
}

PieceText::~PieceText()
{
    destroy(m_root);
}

PieceText::PieceText(const PieceText &other) : PieceText(other.slice(0, other.size())) {}

PieceText &PieceText::operator=(const PieceText &other)
{
    if (this != &other)
        *this = other.slice(0, other.size());
    return *this;
}

PieceText::PieceText(PieceText &&other) noexcept
    : m_root(std::exchange(other.m_root, nullptr)), m_chunk(std::move(other.m_chunk))
{
}

PieceText &PieceText::operator=(PieceText &&other) noexcept
{
    if (this != &other) {
        destroy(m_root);
        m_root = std::exchange(other.m_root, nullptr);
        m_chunk = std::move(other.m_chunk);
    }
    return *this;
}

qsizetype PieceText::size() const
{
    return totalOf(m_root);
}

char PieceText::at(qsizetype position) const
{
    Q_ASSERT(position >= 0 && position < size());
    const Node *node = m_root;
    for (;;) {
        const qsizetype leftBytes = totalOf(node->left);
        if (position < leftBytes) {
            node = node->left;
        } else if (position < leftBytes + node->length) {
            return node->bytes()[position - leftBytes];
        } else {
            position -= leftBytes + node->length;
            node = node->right;
        }
    }
}

qsizetype PieceText::pieceCount() const
{
    qsizetype count = 0;
    for (Walker piece(*this, 0); !piece.atEnd(); piece.next())
        ++count;
    return count;
}

qsizetype PieceText::heldBytes() const
{
    return size() + pieceCount() * NodeBytes;
}

QByteArray PieceText::mid(qsizetype start, qsizetype length) const
{
    QByteArray bytes;
    length = std::min(length, size() - start);
    if (length <= 0)
        return bytes;
    bytes.reserve(length);
    const qsizetype end = start + length;
    for (Walker piece(*this, start); !piece.atEnd() && piece.start() < end; piece.next()) {
        const QByteArrayView part = piece.bytes();
        const qsizetype from = std::max(start, piece.start()) - piece.start();
        const qsizetype to = std::min(end, piece.start() + part.size()) - piece.start();
        bytes.append(part.sliced(from, to - from));
    }
    return bytes;
}

bool PieceText::equals(QByteArrayView bytes) const
{
    if (bytes.size() != size())
        return false;
    for (Walker piece(*this, 0); !piece.atEnd(); piece.next()) {
        const QByteArrayView part = piece.bytes();
        if (std::memcmp(part.data(), bytes.data() + piece.start(), size_t(part.size())) != 0)
            return false;
    }
    return true;
}

void PieceText::copyTo(char *to, qsizetype start, qsizetype length) const
{
    Q_ASSERT(start >= 0 && length >= 0 && start + length <= size());
    const qsizetype end = start + length;
    for (Walker piece(*this, start); !piece.atEnd() && piece.start() < end; piece.next()) {
        const Node *node = piece.node();
        const qsizetype first = std::max(start, piece.start());
        const qsizetype last = std::min(end, piece.start() + node->length);
        std::memcpy(to + (first - start), node->buffer->constData() + node->begin + (first - piece.start()),
                    size_t(last - first));
    }
}

QByteArray PieceText::wholeArray() const
{
    // A chunk is never handed out: shared, it would move at the next
    // keystroke appended to it.
    if (!m_root || m_root->left || m_root->right || m_root->length <= ChunkBytes || m_root->begin != 0
        || m_root->length != m_root->buffer->size())
        return {};
    return *m_root->buffer;
}

PieceText PieceText::slice(qsizetype start, qsizetype length) const
{
    PieceText part;
    length = std::min(length, size() - start);
    if (length <= 0)
        return part;
    const qsizetype end = start + length;
    std::vector<Node *> nodes;
    // Nodes made before an allocation failed are freed, not lost.
    try {
        for (Walker piece(*this, start); !piece.atEnd() && piece.start() < end; piece.next()) {
            const Node *node = piece.node();
            const qsizetype from = std::max(start, piece.start()) - piece.start();
            const qsizetype to = std::min(end, piece.start() + node->length) - piece.start();
            nodes.push_back(nullptr);
            nodes.back() = newNode(node->buffer, node->begin + from, to - from);
        }
        part.m_root = build(nodes);
    } catch (...) {
        for (Node *node : nodes)
            delete node;
        throw;
    }
    return part;
}

void PieceText::splitPieceAt(qsizetype position)
{
    if (position <= 0 || position >= size())
        return;
    Path path;
    Node *node = m_root;
    qsizetype offset = position;
    for (;;) {
        path.append(node);
        const qsizetype leftBytes = totalOf(node->left);
        if (offset < leftBytes) {
            node = node->left;
        } else if (offset < leftBytes + node->length) {
            offset -= leftBytes;
            break;
        } else {
            offset -= leftBytes + node->length;
            node = node->right;
        }
    }
    if (offset == 0)
        return;
    // The piece keeps its head; its tail becomes a node of its own, put in
    // right after it.
    Node *tail = newNode(node->buffer, node->begin + offset, node->length - offset);
    node->length = offset;
    for (Node *onPath : path)
        onPath->total -= tail->length;
    auto [before, after] = split(m_root, position);
    m_root = merge(merge(before, tail), after);
}

void PieceText::spliceIn(qsizetype position, Node *pieces)
{
    Q_ASSERT(position >= 0 && position <= size());
    splitPieceAt(position);
    auto [before, after] = split(m_root, position);
    m_root = join(join(before, pieces), after);
}

void PieceText::insert(qsizetype position, const PieceText &text)
{
    // `text` may be this very text: its pieces are copied before anything changes.
    if (!text.isEmpty())
        spliceIn(position, text.slice(0, text.size()).release());
}

void PieceText::insert(qsizetype position, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    Node *inserted = nullptr;
    if (bytes.size() > ShortText) {
        inserted = newNode(std::make_shared<const QByteArray>(bytes), 0, bytes.size());
    } else {
        // No more than ChunkBytes, whatever room the allocator gave: a piece
        // longer than that is never part of a chunk (wholeArray()).
        if (!m_chunk || ChunkBytes - m_chunk->size() < bytes.size()) {
            m_chunk = std::make_shared<QByteArray>();
            m_chunk->reserve(ChunkBytes);
        }
        const qsizetype begin = m_chunk->size();
        [[maybe_unused]] const char *before = m_chunk->constData();
        m_chunk->append(bytes);
        // Pieces point into the chunk by position, but a moved chunk would
        // still be a copy per keystroke.
        Q_ASSERT(m_chunk->constData() == before);
        inserted = newNode(m_chunk, begin, bytes.size());
    }
    spliceIn(position, inserted);
}

void PieceText::remove(qsizetype start, qsizetype length)
{
    length = std::min(length, size() - start);
    if (length <= 0)
        return;
    splitPieceAt(start);
    splitPieceAt(start + length);
    auto [before, rest] = split(m_root, start);
    auto [removed, after] = split(rest, length);
    destroy(removed);
    m_root = join(before, after);
}

qsizetype PieceText::characterStart(qsizetype position) const
{
    return utf8CharacterStart(size(), position, [this](qsizetype i) { return at(i); });
}

PieceText::Walker::Walker(const PieceText &text, qsizetype position)
{
    const Node *node = text.m_root;
    qsizetype offset = 0; // where the current subtree starts
    while (node) {
        m_path.append(node);
        const qsizetype leftBytes = totalOf(node->left);
        if (position < offset + leftBytes) {
            node = node->left;
        } else if (position < offset + leftBytes + node->length) {
            m_start = offset + leftBytes;
            return;
        } else {
            offset += leftBytes + node->length;
            node = node->right;
        }
    }
    m_path.clear();
    m_start = offset;
}

QByteArrayView PieceText::Walker::bytes() const
{
    return m_path.back()->bytes();
}

const detail::PieceNode *PieceText::Walker::node() const
{
    return m_path.back();
}

void PieceText::Walker::next()
{
    const Node *current = m_path.back();
    m_start += current->length;
    if (const Node *node = current->right) {
        for (; node; node = node->left)
            m_path.append(node);
        return;
    }
    const Node *child = takeLast(m_path);
    while (!m_path.isEmpty() && m_path.back()->right == child)
        child = takeLast(m_path);
}

void PieceText::Walker::previous()
{
    const Node *current = m_path.back();
    if (const Node *node = current->left) {
        for (; node; node = node->right)
            m_path.append(node);
    } else {
        const Node *child = takeLast(m_path);
        while (!m_path.isEmpty() && m_path.back()->left == child)
            child = takeLast(m_path);
    }
    if (!m_path.isEmpty())
        m_start -= m_path.back()->length;
}

} // namespace Tolvane
