#include "peerbudget.h"

#include <algorithm>
#include <limits>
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
    for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + (text[i] - '0');
    return pages * pageSize();
}

} // namespace

qsizetype PeerBudget::machineLimit(qsizetype held)
{
    static const qint64 halfOfMemory = qint64(::sysconf(_SC_PHYS_PAGES)) * pageSize() / 2;
    qint64 limit = halfOfMemory > 0 ? halfOfMemory : std::numeric_limits<qint64>::max();
    rlimit addressLimit{};
    if (::getrlimit(RLIMIT_AS, &addressLimit) == 0 && addressLimit.rlim_cur != RLIM_INFINITY) {
        const qint64 inUse = addressSpaceInUse();
        if (inUse >= 0) {
            const qint64 headroom = qint64(addressLimit.rlim_cur) - inUse - ReserveForTheRest;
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
    const auto unused = std::find_if(m_holders.begin(), m_holders.end(), [](const Holder &each) { return !each.inUse; });
    const auto index = int(unused == m_holders.end() ? m_holders.size() : size_t(unused - m_holders.begin()));
    if (unused == m_holders.end())
        m_holders.emplace_back();
    Holder &holder = m_holders[size_t(index)];
    holder = Holder();
    holder.end = std::move(end);
    holder.inUse = true;
    return index;
}

void PeerBudget::removeHolder(int holder)
{
    Holder &removed = m_holders[size_t(holder)];
    m_total -= removed.held;
    removed = Holder();
}

void PeerBudget::setHeld(int holder, Part part, qsizetype bytes)
{
    Holder &target = m_holders[size_t(holder)];
    Q_ASSERT(target.inUse);
    qsizetype &counted = target.parts[int(part)];
    target.held += bytes - counted;
    m_total += bytes - counted;
    counted = bytes;
}

qsizetype PeerBudget::held(int holder) const
{
    return m_holders[size_t(holder)].held;
}

qsizetype PeerBudget::held(int holder, Part part) const
{
    return m_holders[size_t(holder)].parts[int(part)];
}

qsizetype PeerBudget::makeRoom(int holder, qsizetype least)
{
    least = std::max<qsizetype>(least, 0);
    for (;;) {
        const qsizetype room = limitNow() - m_total;
        if (room >= least)
            return room;
        // The hungriest of the others, unless the one asking holds as much.
        int hungriest = -1;
        qsizetype largest = held(holder);
        for (size_t each = 0; each < m_holders.size(); ++each) {
            const Holder &other = m_holders[each];
            if (other.inUse && other.end && other.held > largest) {
                hungriest = int(each);
                largest = other.held;
            }
        }
        if (hungriest < 0)
            return -1;
        // The end may add or remove holders: it is called from a copy.
        const std::function<void()> end = m_holders[size_t(hungriest)].end;
        end();
        // An end that gave nothing back would be chosen again for ever.
        if (held(hungriest) >= largest)
            return -1;
    }
}

} // namespace Tolvane
