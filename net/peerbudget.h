#pragma once

#include <QtGlobal>

#include <functional>
#include <vector>

namespace Tolvane {

// One bound on everything the servers make the program hold, for all of
// them together: lines being received with the record of where their fields
// end, lines waiting to be written, and the last received line shown. Each
// server's slot is a holder; what holds bytes on nobody's behalf (the line
// shown) is a holder that is never ended.
//
// When more is asked for than the bound leaves, the holder holding the most
// is ended, whoever asked: one peer cannot make another's line fail. A line
// shared by several holders counts for each, since each alone may keep it.
//
// Lives on one thread; every call comes from it.
class PeerBudget
{
public:
    enum class Part { Receiving,
                      Writing,
                      Shown,
                      PartCount };

    // limit: the most all holders may hold together; 0 for the machine's
    // own (machineLimit()).
    explicit PeerBudget(qsizetype limit = 0) : m_limit(limit) {}

    // Half the machine's physical memory, and no more than the address space
    // left under its limit (less a reserve for the rest of the program),
    // given that `held` bytes are the holders' already.
    static qsizetype machineLimit(qsizetype held);

    // A holder that `end` makes give back what it holds, synchronously,
    // when it is chosen; a null `end`: never chosen.
    int addHolder(std::function<void()> end);
    void removeHolder(int holder);

    void setHeld(int holder, Part part, qsizetype bytes);
    qsizetype held(int holder) const;
    qsizetype held(int holder, Part part) const;
    qsizetype total() const { return m_total; }

    // The bytes `holder` may take beyond what it holds, at least `least`:
    // as long as `least` does not fit, the holder holding the most is ended.
    // -1 when `least` does not fit and `holder` itself holds the most (or
    // as much as any other): then it is the one to end.
    qsizetype makeRoom(int holder, qsizetype least);

private:
    struct Holder
    {
        std::function<void()> end;
        qsizetype parts[int(Part::PartCount)] = {};
        qsizetype held = 0;
        bool inUse = false;
    };

    qsizetype limitNow() const;

    const qsizetype m_limit;
    std::vector<Holder> m_holders;
    qsizetype m_total = 0;
};

} // namespace Tolvane
