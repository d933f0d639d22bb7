#include "fieldends.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace Tolvane {

namespace {

// Room of at least this many bytes is a mapping of its own: it grows by
// remapping, its pages are never copied, and it goes back whole. Less is
// the allocator's.
constexpr qsizetype MappedBytes = qsizetype(1) << 20;

} // namespace

struct FieldEnds::Storage
{
    uchar *bytes = nullptr;
    qsizetype capacity = 0;
    bool mapped = false;

    Storage() = default;
    Storage(const Storage &) = delete;
    Storage &operator=(const Storage &) = delete;
    ~Storage() { release(); }

    void release()
    {
        if (mapped)
            ::munmap(bytes, size_t(capacity));
        else
            std::free(bytes);
        bytes = nullptr;
        capacity = 0;
        mapped = false;
    }
    // Room for `wanted` bytes, the first `kept` of them as they were.
    void resize(qsizetype wanted, qsizetype kept)
    {
        void *moved = nullptr;
        if (!mapped && wanted < MappedBytes) {
            moved = std::realloc(bytes, size_t(wanted));
            if (!moved)
                throw std::bad_alloc();
        } else if (mapped) {
            moved = ::mremap(bytes, size_t(capacity), size_t(wanted), MREMAP_MAYMOVE);
            if (moved == MAP_FAILED)
                throw std::bad_alloc();
        } else {
            moved = ::mmap(nullptr, size_t(wanted), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (moved == MAP_FAILED)
                throw std::bad_alloc();
            // Where the system gives huge pages, far fewer first touches.
            ::madvise(moved, size_t(wanted), MADV_HUGEPAGE);
            if (kept > 0)
                std::memcpy(moved, bytes, size_t(kept));
            std::free(bytes);
            mapped = true;
        }
        bytes = static_cast<uchar *>(moved);
        capacity = wanted;
    }
};

const uchar *FieldEnds::storedBytes() const
{
    return m_storage ? m_storage->bytes : nullptr;
}

bool operator==(const FieldEnds &left, const FieldEnds &right)
{
    return left.m_count == right.m_count && left.m_longEnds == right.m_longEnds
        && (left.m_count == 0
            || std::memcmp(left.storedBytes(), right.storedBytes(), size_t(FieldEnds::bytesFor(left.m_count))) == 0);
}

qsizetype FieldEnds::at(qsizetype index) const
{
    Q_ASSERT(index >= 0 && index < size());
    qsizetype found = -1;
    forEachFrom(index, [&found](qsizetype end) {
        found = end;
        return false;
    });
    return found;
}

void FieldEnds::append(const qsizetype *ends, qsizetype count)
{
    const qsizetype needed = bytesFor(m_count + count);
    if (!m_storage || needed > m_storage->capacity || m_storage.use_count() > 1)
        grow(needed);
    // Kept in locals while the lengths are written: a byte written through
    // a char pointer could be any member, which would be read again after
    // each.
    uchar *bytes = m_storage->bytes;
    qsizetype kept = m_count;
    qsizetype fieldStart = m_fieldStart;
    for (const qsizetype *end = ends; end != ends + count; ++end) {
        if (kept % GroupLength == 0) {
            const Group header{fieldStart, m_longEnds.size()};
            std::memcpy(bytes + kept / GroupLength * GroupBytes, &header, sizeof header);
        }
        const qsizetype length = *end - fieldStart;
        Q_ASSERT(length >= 0);
        if (length < LongField) {
            bytes[lengthOffset(kept++)] = uchar(length);
        } else {
            bytes[lengthOffset(kept++)] = LongField;
            m_longEnds.append(*end);
        }
        fieldStart = *end + FieldSeparator.size();
    }
    m_count = kept;
    m_fieldStart = fieldStart;
}

void FieldEnds::grow(qsizetype bytes)
{
    const qsizetype capacity = m_storage ? m_storage->capacity : 0;
    const qsizetype wanted = std::max<qsizetype>({256, bytes, capacity + capacity / 2});
    const qsizetype kept = bytesFor(m_count);
    if (m_storage && m_storage.use_count() == 1) {
        m_storage->resize(wanted, kept);
        return;
    }
    // Shared with a copy, which keeps what it has.
    auto storage = std::make_shared<Storage>();
    storage->resize(wanted, 0);
    if (kept > 0)
        std::memcpy(storage->bytes, m_storage->bytes, size_t(kept));
    m_storage = std::move(storage);
}

qsizetype FieldEnds::heldBytes() const
{
    return (m_storage ? m_storage->capacity : 0) + m_longEnds.capacity() * qsizetype(sizeof(qsizetype));
}

void FieldEnds::squeeze()
{
    const qsizetype kept = bytesFor(m_count);
    if (m_storage && m_storage.use_count() == 1 && m_storage->capacity > kept) {
        if (kept == 0)
            m_storage.reset();
        else
            m_storage->resize(kept, kept);
    }
    m_longEnds.squeeze();
}

} // namespace Tolvane
