/*
 * Adds up the bytes counted for every holder and, when a request does not fit under the limit,
 * ends other holders to bring the total down. setHeld() replaces a part's figure, while lines are
 * counted at two levels: a holder's own map counts its holds, and m_lines counts the holders that
 * have at least one. Both levels feed m_total, which makeRoom() compares with limitNow() before
 * choosing whom to end through givenBackBy(). A holder's number is its index in m_holders, so
 * entries are blanked but not erased.
 */
#include "peerbudget.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Tolvane {

namespace {

// Address space left under a limit for everything but what the peers hold:
// the window and the allocator's own growth must go on.
constexpr qint64 ReserveForTheRest = qint64(64) << 20;

qint64 pageSize()
{
    static const auto size = qint64(::sysconf(_SC_PAGESIZE));
    return size;
}

// The process's address space in use, from /proc/self/statm; -1 when unknown.
qint64 addressSpaceInUse()
{
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return -1;
    qint64 pages = 0;
    // The first field of statm is the whole address space in pages, and the space after it stops
    // the loop: "2500 300" with 4096-byte pages gives 10240000 bytes.
    for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + (text[i] - '0');
    return pages * pageSize();
}

} // namespace

qsizetype PeerBudget::machineLimit(qsizetype held)
{
    // A sysconf() that fails returns -1, which makes this negative, and the next line then sets no
    // memory bound.
    static const qint64 halfOfMemory = qint64(::sysconf(_SC_PHYS_PAGES)) * pageSize() / 2;
    qint64 limit = halfOfMemory > 0 ? halfOfMemory : std::numeric_limits<qint64>::max();
    rlimit addressLimit{};
    if (::getrlimit(RLIMIT_AS, &addressLimit) == 0 && addressLimit.rlim_cur != RLIM_INFINITY) {
        const qint64 inUse = addressSpaceInUse();
        if (inUse >= 0) {
            const qint64 headroom = qint64(addressLimit.rlim_cur) - inUse - ReserveForTheRest;
            // What is held is already part of the address space in use, so it is added back. With
            // a limit of 1024 MiB, 900 in use and 100 held, the headroom is 60 and the result 160.
            // A negative headroom counts as 0, so this step alone never asks for less than what is
            // held.
            limit = std::min(limit, qint64(held) + std::max<qint64>(headroom, 0));
        }
    }
    return qsizetype(std::min<qint64>(limit, std::numeric_limits<qsizetype>::max() / 2));
}

qsizetype PeerBudget::limitNow() const
{
    return m_limit > 0 ? m_limit : machineLimit(m_total);
}

int PeerBudget::addHolder(std::function<void()> end)
{
    Holder &added = m_holders.emplace_back();
    added.end = std::move(end);
    added.inUse = true;
    return int(m_holders.size() - 1);
}

void PeerBudget::removeHolder(int holder)
{
    for (int part = 0; part < int(Part::PartCount); ++part)
        setHeld(holder, Part(part), 0);
    // The holder's lines stay in place, because a Hold that ends later still looks them up under
    // this number.
    Holder &removed = m_holders[size_t(holder)];
    removed.end = nullptr;
    removed.inUse = false;
}

void PeerBudget::setHeld(int holder, Part part, qsizetype bytes)
{
    qsizetype &counted = m_holders[size_t(holder)].parts[int(part)];
    // Works in both directions: going from 300 to 100 adds -200 to the total.
    m_total += bytes - counted;
    counted = bytes;
}

PeerBudget::Hold PeerBudget::hold(int holder, const void *identity, qsizetype bytes)
{
    Hold made;
    if (bytes == 0)
        return made;
    Holder &target = m_holders[size_t(holder)];
    SharedLine &shared = m_lines[identity];
    SharedLine &mine = target.lines[identity];
    // If one holder takes a 1000-byte line twice and another takes it once, each has 1000 in
    // lineBytes, the shared count is 2 and the total grows by 1000.
    if (mine.holders++ == 0) {
        mine.size = bytes;
        target.lineBytes += bytes;
        if (shared.holders++ == 0) {
            shared.size = bytes;
            m_total += bytes;
        }
    }
    made.m_budget = this;
    made.m_holder = holder;
    made.m_line = identity;
    return made;
}

void PeerBudget::release(int holder, const void *line) noexcept
{
    // Neither lookup below is checked: each call has to match one earlier hold(), which Hold
    // ensures by clearing its m_budget before calling here.
    Holder &target = m_holders[size_t(holder)];
    const auto mine = target.lines.find(line);
    if (--mine->second.holders > 0)
        return;
    target.lineBytes -= mine->second.size;
    target.lines.erase(mine);
    const auto shared = m_lines.find(line);
    if (--shared->second.holders > 0)
        return;
    m_total -= shared->second.size;
    m_lines.erase(shared);
}

PeerBudget::Hold::Hold(Hold &&other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_holder(other.m_holder), m_line(other.m_line)
{
}

PeerBudget::Hold &PeerBudget::Hold::operator=(Hold &&other) noexcept
{
    if (this != &other) {
        // The line held until now is let go first, or it would stay counted for good.
        release();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_holder = other.m_holder;
        m_line = other.m_line;
    }
    return *this;
}

void PeerBudget::Hold::release() noexcept
{
    if (m_budget)
        std::exchange(m_budget, nullptr)->release(m_holder, m_line);
}

qsizetype PeerBudget::held(int holder) const
{
    const Holder &target = m_holders[size_t(holder)];
    qsizetype bytes = target.lineBytes;
    for (qsizetype part : target.parts)
        bytes += part;
    return bytes;
}

qsizetype PeerBudget::held(int holder, Part part) const
{
    return m_holders[size_t(holder)].parts[int(part)];
}

qsizetype PeerBudget::givenBackBy(const Holder &holder) const
{
    qsizetype bytes = 0;
    for (qsizetype part : holder.parts)
        bytes += part;
    for (const auto &[line, mine] : holder.lines) {
        const SharedLine &shared = m_lines.at(line);
        // Unlike held(), this leaves out a line that another holder also has: with 100 bytes in
        // parts, 500 in a line of its own and 1000 in a shared one, it gives 600 where held()
        // gives 1600.
        if (shared.holders == 1)
            bytes += shared.size;
    }
    return bytes;
}

qsizetype PeerBudget::makeRoom(int holder, qsizetype least)
{
    least = std::max<qsizetype>(least, 0);
    for (;;) {
        // Worked out afresh on each pass, since an end changes the total and may change the
        // address space left.
        const qsizetype room = limitNow() - m_total;
        if (room >= least)
            return room;
        // The one whose end gives back the most, unless the one asking
        // would give back as much.
        int hungriest = -1;
        qsizetype largest = givenBackBy(m_holders[size_t(holder)]);
        for (size_t each = 0; each < m_holders.size(); ++each) {
            const Holder &other = m_holders[each];
            if (!other.inUse || !other.end)
                continue;
            const qsizetype givenBack = givenBackBy(other);
            // The one asking is visited too, but cannot exceed its own figure; among equal others
            // the lowest number wins.
            if (givenBack > largest) {
                hungriest = int(each);
                largest = givenBack;
            }
        }
        if (hungriest < 0)
            return -1;
        // The end may add holders: it is called from a copy.
        const std::function<void()> end = m_holders[size_t(hungriest)].end;
        const qsizetype before = m_total;
        end();
        // An end that gave nothing back would be chosen again for ever.
        if (m_total >= before)
            return -1;
    }
}

} // namespace Tolvane
