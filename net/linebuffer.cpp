#include "linebuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tolvane {

namespace {

// A line at least this long is handed over in the receive buffer rather
// than copied out of it.
constexpr qsizetype HandOverLength = LineBuffer::ReceiveChunk;

// A long line fills many MiB of memory that nothing has touched before, and
// the system maps it one small page at a time, at the first touch, which
// costs more than receiving its bytes. A huge page maps many at once; the
// system gives them to the aligned stretches of a mapping advised as a
// whole, so a buffer this large is sized in whole huge pages, which the
// system places, and moves when the buffer grows, on a huge-page boundary.
constexpr std::uintptr_t HugePage = std::uintptr_t(2) << 20;
// What the allocator and QByteArray keep after the bytes, at most.
constexpr std::uintptr_t TrailingOverhead = 64;

std::uintptr_t pageSize()
{
    static const auto size = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    return size;
}

// The capacity at least `wanted` whose allocation ends on a huge-page
// boundary, given that the bytes start `offset` bytes into their page (after
// the allocator's and QByteArray's headers).
qsizetype inWholeHugePages(qsizetype wanted, std::uintptr_t offset)
{
    const std::uintptr_t end = (offset + std::uintptr_t(wanted) + TrailingOverhead + HugePage - 1) & ~(HugePage - 1);
    return qsizetype(end - offset - TrailingOverhead);
}

// Where the bytes start in their page, after the allocator's and
// QByteArray's headers.
std::uintptr_t offsetInPage(const QByteArray &buffer)
{
    return reinterpret_cast<std::uintptr_t>(buffer.constData()) & (pageSize() - 1);
}

// The advice covers the whole mapping, rounded out to pages: advice on a
// stretch of it would split it, and the allocator could no longer grow it by
// remapping but would copy it at every step. Where huge pages are off or
// the memory is laid out otherwise, the advice changes nothing that matters.
void adviseHugePages(QByteArray &buffer)
{
    const std::uintptr_t page = pageSize();
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = begin & ~(page - 1);
    const std::uintptr_t last = (begin + std::uintptr_t(buffer.capacity()) + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

// glibc's malloc maps a block of its own (which realloc() then grows by
// remapping) only when the block is at least its mapping threshold, which it
// never raises above this, and no free space it holds would fit the block.
// Otherwise free space that earlier work left would serve a long line until
// the line outgrows it, and the line would then be copied out.
constexpr qsizetype MappingThresholdCeiling = qsizetype(4 * 1024 * 1024 * sizeof(long));

// Room for at least `wanted` bytes that the allocator can only map: the
// pages beyond the line are never touched, and go back when it leaves.
qsizetype sizeForOwnMapping(qsizetype wanted)
{
    const size_t freeSpace = std::min<size_t>(::mallinfo2().fordblks, size_t(std::numeric_limits<qsizetype>::max() / 4));
    return std::max({wanted, MappingThresholdCeiling + qsizetype(HugePage), qsizetype(freeSpace) + qsizetype(HugePage)});
}

} // namespace

qsizetype LineBuffer::heldBytes() const
{
    return m_buffer.size() + m_scan.heldBytes();
}

qsizetype LineBuffer::roomToGrow(qsizetype least)
{
    if (m_budget)
        return m_budget->makeRoom(m_holder, least);
    const qsizetype room = PeerBudget::machineLimit(heldBytes()) - heldBytes();
    return room >= least ? room : -1;
}

void LineBuffer::weigh()
{
    if (m_budget)
        m_budget->setHeld(m_holder, PeerBudget::Part::Receiving, heldBytes());
}

void LineBuffer::clear()
{
    m_buffer = QByteArray();
    m_head = 0;
    m_scan.clear();
    m_lf = -1;
    weigh();
}

void LineBuffer::dropConsumedBytes()
{
    if (m_head == 0)
        return;
    // Moved down in place: QByteArray::remove() would only move the start
    // and leave room before it that growing cannot use.
    char *const bytes = m_buffer.data();
    const qsizetype rest = m_buffer.size() - m_head;
    std::copy(bytes + m_head, bytes + m_buffer.size(), bytes);
    m_buffer.truncate(rest);
    if (m_lf >= 0)
        m_lf -= m_head;
    m_head = 0;
}

// False when the budget leaves no room. Each receive may add a chunk to
// what the buffer holds, its bytes and the record of where their fields end
// (a line of short fields keeps more of them than of its bytes), so room is
// asked for every time.
bool LineBuffer::makeRoom()
{
    weigh();
    const qsizetype room = roomToGrow(ReceiveChunk);
    if (room < 0)
        return false;
    if (m_buffer.capacity() >= m_buffer.size() + ReceiveChunk)
        return true;
    dropConsumedBytes();
    if (m_buffer.capacity() >= m_buffer.size() + ReceiveChunk)
        return true;
    // The most the buffer's memory may take: the room left counts in full,
    // as that much address space may be all that is left.
    const qsizetype ceiling = m_buffer.capacity() + room;
    const qsizetype wanted = std::min(m_buffer.size() + ReceiveChunk + m_buffer.size() / 4, ceiling);
    if (wanted < qsizetype(2 * HugePage)) {
        m_buffer.reserve(wanted);
        return true;
    }
    if (m_buffer.capacity() >= qsizetype(2 * HugePage)) {
        // Grown in place by remapping, its pages moved, not copied.
        const qsizetype rounded = inWholeHugePages(wanted, offsetInPage(m_buffer));
        m_buffer.reserve(rounded <= ceiling ? rounded : wanted);
        adviseHugePages(m_buffer);
        return true;
    }
    // The line outgrows the small buffer: it moves to a mapping of its own,
    // advised before the bytes so far are copied in, so every page of it is
    // a huge page where the system gives them.
    const qsizetype size = std::min(sizeForOwnMapping(wanted), ceiling);
    QByteArray mapping;
    mapping.reserve(size);
    const qsizetype rounded = inWholeHugePages(size, offsetInPage(mapping));
    if (rounded <= ceiling)
        mapping.reserve(rounded);
    adviseHugePages(mapping);
    mapping.append(QByteArrayView(m_buffer));
    m_buffer = std::move(mapping);
    return true;
}

LineBuffer::Received LineBuffer::receiveFrom(int fd, int &error)
{
    error = 0;
    if (!makeRoom())
        return Received::TooLong;
    const qsizetype oldSize = m_buffer.size();
    m_buffer.resize(oldSize + ReceiveChunk);
    ssize_t received;
    do {
        received = ::recv(fd, m_buffer.data() + oldSize, ReceiveChunk, 0);
    } while (received < 0 && errno == EINTR);
    error = received < 0 ? errno : 0;
    m_buffer.resize(oldSize + std::max<ssize_t>(received, 0));
    weigh();
    if (received > 0)
        return Received::Data;
    if (received == 0)
        return Received::End;
    return error == EAGAIN || error == EWOULDBLOCK ? Received::NothingYet : Received::Error;
}

void LineBuffer::append(QByteArrayView bytes)
{
    m_buffer.append(bytes);
    weigh();
}

bool LineBuffer::hasLine()
{
    if (m_lf >= 0)
        return true;
    const qsizetype lf = m_scan.findLineEnd(m_buffer.constData() + m_head, m_buffer.size() - m_head);
    if (lf < 0)
        return false;
    m_lf = m_head + lf;
    return true;
}

ReceivedLine LineBuffer::takeLine()
{
    [[maybe_unused]] const bool complete = hasLine();
    Q_ASSERT(complete);
    const qsizetype lf = m_lf;
    m_lf = -1;
    FieldEnds separators = m_scan.takeSeparators();
    qsizetype end = lf;
    if (end > m_head && m_buffer.at(end - 1) == '\r')
        --end;
    const qsizetype length = end - m_head;
    const qsizetype rest = m_buffer.size() - (lf + 1);
    if (length >= HandOverLength && rest <= length / 8) {
        // A long line that ends at or near the end of the buffer leaves in
        // the buffer itself; only the few bytes after it are copied. Copying
        // the line instead would hold it twice at once. (Bytes before it are
        // rare: growing the buffer for the line drops them.)
        QByteArray remainder = m_buffer.sliced(lf + 1);
        QByteArray line = std::move(m_buffer);
        if (m_head > 0) {
            std::copy(line.constData() + m_head, line.constData() + end, line.data());
        }
        line.truncate(length);
        // The room beyond the line goes back: a mapping shrinks in place.
        line.squeeze();
        m_buffer = std::move(remainder);
        m_head = 0;
        weigh();
        return {std::move(line), std::move(separators)};
    }
    QByteArray line = m_buffer.mid(m_head, length);
    m_head = lf + 1;
    // Drop consumed bytes once they outweigh the rest, so the buffer's cost
    // stays linear in what arrives.
    if (m_head > m_buffer.size() / 2) {
        dropConsumedBytes();
        // The room one long line needed is given back, or a server that
        // once sent a long line would keep it taken for as long as it stays
        // connected.
        if (m_buffer.capacity() > 4 * ReceiveChunk && m_buffer.capacity() > 2 * m_buffer.size())
            m_buffer.squeeze();
    }
    weigh();
    return {std::move(line), std::move(separators)};
}

} // namespace Tolvane
