#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>
#include <unordered_map>
#include <vector>

namespace Tolvane {

// One bound on everything the servers make the program hold, for all of
// them together: lines being received with the record of where their fields
// end, lines waiting to be written, and the last received line shown. Each
// server's slot is a holder; what holds bytes on nobody's behalf (the line
// shown) is a holder that is never ended.
//
// When more is asked for than the bound leaves, the holder whose end gives
// back the most is ended, whoever asked: one peer cannot make another's line
// fail. A line several holders share (a relay, the line shown) is one
// buffer: it counts once in the total, and gives nothing back until the last
// of them lets it go.
//
// Lives on one thread; every call comes from it.
class PeerBudget
{
public:
    enum class Part { Receiving,
                      Shown,
                      PartCount };

    // A line counted for a holder while this lives. It does not keep the
    // bytes alive: whoever holds the line does, or has let it go and it
    // still counts until the hold ends.
    class Hold
    {
    public:
        Hold() = default;
        Hold(Hold &&other) noexcept;
        Hold &operator=(Hold &&other) noexcept;
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
        ~Hold() { release(); }

    private:
        friend class PeerBudget;
        void release() noexcept;

        PeerBudget *m_budget = nullptr;
        int m_holder = -1;
        const void *m_line = nullptr;
    };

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
    // Its numbers are never given to another holder: lines still held for
    // it are let go whenever their holds end.
    void removeHolder(int holder);

    void setHeld(int holder, Part part, qsizetype bytes);
    // `bytes` of the line known by `identity` count for `holder` until the
    // hold ends; the first hold of a line adds it to the total, whoever
    // holds it.
    Hold hold(int holder, const void *identity, qsizetype bytes);
    Hold hold(int holder, const QByteArray &line) { return hold(holder, line.constData(), line.size()); }

    // What is held for `holder`, the lines it shares in full.
    qsizetype held(int holder) const;
    qsizetype held(int holder, Part part) const;
    qsizetype total() const { return m_total; }

    // The bytes `holder` may take beyond what it holds, at least `least`:
    // as long as `least` does not fit, the holder whose end gives back the
    // most is ended. -1 when `least` does not fit and `holder` itself would
    // give back the most (or as much as any other): then it is the one to end.
    qsizetype makeRoom(int holder, qsizetype least);

private:
    // A buffer's size when first held, and how many hold it: holders in
    // the total, holds in a holder's own count.
    struct SharedLine
    {
        qsizetype size = 0;
        int holders = 0;
    };
    struct Holder
    {
        std::function<void()> end;
        qsizetype parts[int(Part::PartCount)] = {};
        // How many holds of each line it has. A line is known by its
        // identity, and counts the size it had when first held.
        std::unordered_map<const void *, SharedLine> lines;
        qsizetype lineBytes = 0;
        bool inUse = false;
    };

    qsizetype limitNow() const;
    // What ending `holder` would give back.
    qsizetype givenBackBy(const Holder &holder) const;
    void release(int holder, const void *line) noexcept;

    const qsizetype m_limit;
    std::vector<Holder> m_holders;
    std::unordered_map<const void *, SharedLine> m_lines;
    qsizetype m_total = 0;
};

} // namespace Tolvane
