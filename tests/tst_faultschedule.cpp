// Seeded fault schedules against the network side, driven through the
// façade the window uses (hubdriver.h, the only place that knows it) and up
// to five loopback peers (schedulepeer.h). One seed draws everything: how
// each peer connects, reads, sends and ends, and what the operator does.
// After each run the invariants are checked against what was observed, not
// against expected outputs; a failing run prints its seed, the schedule it
// drew and the order in which the events were observed.
//
//   TOLVANE_SCHEDULE_SEEDS=7,12   replays those seeds instead of the fixed set
//   TOLVANE_SCHEDULE_RUNS=N       only the first N seeds of the fixed set
//   TOLVANE_SOAK_SECONDS=N        fresh seeds until N seconds have passed
//   TOLVANE_RELAY_SOAK_SECONDS=N  five servers relaying for N seconds

#include "hangdetector.h"
#include "hubdriver.h"
#include "hubsession.h"
#include "schedulepeer.h"

#include <QDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <unistd.h>

using namespace TestSupport;

namespace {

// The seeds `make test` runs; seeds that once found a fault stay here.
const QList<quint64> FixedSeeds = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    // A trickling reader still taking a relayed 1.5 MiB when Close came:
    // the runner must let it read to the end before judging what it heard.
    8267857367387727145ull,
    // A peer that stops and resumes read a byte at a time after resuming,
    // so it never heard its end: only a peer that did may show a write
    // as failed by a partial line.
    2945532739535708275ull,
};

// Seeds that also draw the peers whose cost the hub must bound (a reader
// far slower than the lines for it, a line that never ends), from a stream
// of their own, so that the seeds above keep the schedules they found
// their faults with. Fresh seeds of the soak draw them too.
const QList<quint64> CostlyPeerSeeds = {
    107, 119, 124, 132,
    // A relay that left out a server whose write had timed out ended before
    // the Send whose write it was, so the failure was told after the line
    // that left the server out.
    12521443699676200858ull,
    // A peer too slow for its lines, whose line without end never came: it
    // heard the hub's end first and closed.
    1231568902027314523ull,
};

// splitmix64: the same numbers from the same seed on every machine and
// library, unlike the standard distributions.
class Draw
{
public:
    explicit Draw(quint64 seed) : m_state(seed) {}
    quint64 next()
    {
        quint64 z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1
    qint64 below(qint64 n) { return n <= 1 ? 0 : qint64(next() % quint64(n)); }
    qint64 between(qint64 low, qint64 high) { return low + below(high - low + 1); }
    bool chance(int percent) { return below(100) < percent; }

private:
    quint64 m_state;
};

// Line contents: a tag that makes every line of a run unique, then bytes
// that the codec and the line splitting care about, and never CR or LF.
QByteArray drawContent(Draw &draw, const QByteArray &tag, qint64 length)
{
    static const QByteArray pieces[] = {"$$$", "=", "\xff", "\xc3\x28", QByteArray(1, '\0'), "key", "value",
                                        " ", "\xe2\x82\xac", "$$", "\t"};
    QByteArray line = tag;
    if (length <= line.size())
        return line;
    line.reserve(length);
    // Long lines repeat a drawn block: drawing every byte of megabytes
    // would make the drawing cost more than the run.
    QByteArray block;
    while (block.size() < 4096 && line.size() + block.size() < length)
        block += pieces[draw.below(std::size(pieces))];
    while (line.size() < length)
        line += block.left(length - line.size());
    return line;
}

qint64 drawLength(Draw &draw)
{
    const qint64 kind = draw.below(100);
    if (kind < 10)
        return 0;
    if (kind < 70)
        return draw.between(8, 200);
    if (kind < 90)
        return draw.between(200, 64 * 1024);
    if (kind < 98)
        return draw.between(64 * 1024, 512 * 1024);
    return draw.between(512 * 1024, 3 * 1024 * 1024);
}

struct OperatorStep
{
    enum What { ConnectAll,
                DisconnectAll,
                Send,
                Cancel };
    int atMs = 0;
    What what = Send;
    QByteArray line;
};

struct Schedule
{
    quint64 seed = 0;
    int tickMs = 50;
    int durationMs = 1000;
    std::vector<PeerPlan> peers;
    std::vector<int> connectBoundMs;
    std::vector<int> writeBoundMs;
    std::vector<OperatorStep> steps;
    Tolvane::SlotLimits limits;

    int endlessPeers() const
    {
        return int(std::count_if(peers.begin(), peers.end(), [](const PeerPlan &peer) { return peer.endless; }));
    }
    bool disconnects() const
    {
        return std::any_of(steps.begin(), steps.end(), [](const OperatorStep &s) { return s.what == OperatorStep::DisconnectAll; });
    }
    qint64 longestLine() const
    {
        qint64 longest = 0;
        for (const PeerPlan &peer : peers)
            for (const PlannedLine &line : peer.lines)
                longest = std::max(longest, qint64(line.content.size()));
        for (const OperatorStep &step : steps)
            longest = std::max(longest, qint64(step.line.size()));
        return longest;
    }
    qint64 bytesHeld() const
    {
        qint64 total = 0;
        for (const PeerPlan &peer : peers)
            for (const PlannedLine &line : peer.lines)
                total += line.content.size();
        for (const OperatorStep &step : steps)
            total += step.line.size();
        return total;
    }
};

// Short bounds, so that a run meets them within seconds; some accepting
// peers read far too slowly or never end a line, and Sends long enough to
// pass the bound behind a slow reader.
void drawCostlyPeers(quint64 seed, Schedule &schedule, int sent)
{
    Draw draw(seed ^ 0x6a09e667f3bcc909ull);
    schedule.limits.waitingBytes = draw.between(256 * 1024, 1024 * 1024);
    // Room enough that a slot whose server ends its lines never holds the
    // most while the others' lines without end grow.
    schedule.limits.budget = qsizetype(HubDriver::SlotCount) * 8 * 1024 * 1024;
    for (PeerPlan &peer : schedule.peers) {
        const qint64 kind = draw.below(100);
        if (!peer.accepts() || kind >= 45)
            continue;
        if (kind < 25) {
            peer.read = PeerPlan::Crawl;
            peer.receiveBuffer = 4096;
            peer.readPauseMs = 10;
        } else {
            peer.endless = true;
            peer.end = PeerPlan::Never;
        }
    }
    const int sends = int(draw.between(2, 4));
    for (int i = 0; i < sends; ++i) {
        OperatorStep step;
        step.atMs = int(draw.between(1, schedule.durationMs));
        step.line = drawContent(draw, "O" + QByteArray::number(sent++) + "=", draw.between(128 * 1024, 512 * 1024));
        schedule.steps.push_back(step);
    }
}

Schedule drawSchedule(quint64 seed)
{
    Draw draw(seed);
    Schedule schedule;
    schedule.seed = seed;
    schedule.tickMs = int(draw.between(20, 120));
    schedule.durationMs = int(draw.between(600, 2500));
    const int peerCount = int(draw.between(1, HubDriver::SlotCount));
    qint64 budget = 6 * 1024 * 1024; // bytes all peers send, so a run takes seconds
    for (int slot = 1; slot <= peerCount; ++slot) {
        PeerPlan peer;
        const qint64 connect = draw.below(100);
        peer.connect = connect < 55 ? PeerPlan::Accept
            : connect < 75          ? PeerPlan::AcceptLate
            : connect < 88          ? PeerPlan::Refuse
                                    : PeerPlan::Unanswered;
        peer.lateMs = int(draw.between(50, 800));
        peer.read = PeerPlan::Read(draw.below(5));
        peer.receiveBuffer = peer.read == PeerPlan::Full ? 0 : int(draw.chance(50) ? 4096 : 65536);
        peer.readPauseMs = peer.read == PeerPlan::Trickle ? int(draw.between(1, 5)) : int(draw.between(3, 20));
        peer.stopAfter = draw.between(0, 256 * 1024);
        peer.stopForMs = int(draw.between(200, 1500));
        const int lineCount = int(draw.between(0, 6));
        for (int i = 0; i < lineCount; ++i) {
            PlannedLine line;
            qint64 length = drawLength(draw);
            if (length > budget)
                length = draw.between(8, 200);
            budget -= length;
            line.content = drawContent(draw, length == 0 ? QByteArray() : "P" + QByteArray::number(slot) + "." + QByteArray::number(i) + "=",
                                       length);
            line.crlf = draw.chance(50);
            const qint64 wireSize = line.wire().size();
            if (draw.chance(40) && wireSize > 1) {
                std::set<qint64> cuts;
                const int count = int(draw.between(1, 5));
                for (int c = 0; c < count; ++c)
                    cuts.insert(draw.between(1, wireSize - 1));
                line.cuts.assign(cuts.begin(), cuts.end());
                line.piecePauseMs = int(draw.between(0, 60));
            }
            line.gapMs = int(draw.between(0, 300));
            peer.lines.push_back(line);
        }
        const qint64 end = draw.below(100);
        peer.end = end < 35 ? PeerPlan::Close : end < 65 ? PeerPlan::Reset
                                                         : PeerPlan::Never;
        peer.endLine = draw.chance(40) ? int(draw.below(lineCount + 1)) : lineCount;
        peer.endOffset = peer.endLine < lineCount ? draw.below(peer.lines[peer.endLine].wire().size()) : 0;
        peer.endDelayMs = int(draw.between(0, 800));
        schedule.peers.push_back(peer);
        schedule.connectBoundMs.push_back(draw.chance(50) ? 300 : 700);
        schedule.writeBoundMs.push_back(draw.chance(50) ? 300 : 700);
    }
    schedule.steps.push_back({0, OperatorStep::ConnectAll, {}});
    const int stepCount = int(draw.between(0, 7));
    int sent = 0;
    for (int i = 0; i < stepCount; ++i) {
        OperatorStep step;
        step.atMs = int(draw.between(1, schedule.durationMs));
        const qint64 what = draw.below(100);
        step.what = what < 55 ? OperatorStep::Send
            : what < 65       ? OperatorStep::DisconnectAll
            : what < 75       ? OperatorStep::ConnectAll
                              : OperatorStep::Cancel;
        if (step.what == OperatorStep::Send) {
            const qint64 length = draw.chance(15) ? draw.between(64 * 1024, 1024 * 1024) : draw.between(16, 300);
            step.line = drawContent(draw, "O" + QByteArray::number(sent++) + "=", length);
        }
        schedule.steps.push_back(step);
    }
    if (!FixedSeeds.contains(seed))
        drawCostlyPeers(seed, schedule, sent);
    std::stable_sort(schedule.steps.begin(), schedule.steps.end(),
                     [](const OperatorStep &a, const OperatorStep &b) { return a.atMs < b.atMs; });
    return schedule;
}

QString describe(const Schedule &schedule)
{
    static const char *const connects[] = {"accept", "accept-late", "refuse", "never-answer"};
    static const char *const reads[] = {"full", "slow", "trickle", "stop-resume", "stop-for-good", "crawl"};
    static const char *const ends[] = {"close", "reset", "never"};
    static const char *const steps[] = {"connect-all", "disconnect-all", "send", "cancel"};
    QString text = QStringLiteral("seed %1: tick %2 ms, operator for %3 ms, waiting bound %4, budget %5\n")
                       .arg(schedule.seed)
                       .arg(schedule.tickMs)
                       .arg(schedule.durationMs)
                       .arg(schedule.limits.waitingBytes)
                       .arg(schedule.limits.budget);
    for (std::size_t i = 0; i < schedule.peers.size(); ++i) {
        const PeerPlan &peer = schedule.peers[i];
        text += QStringLiteral("  slot %1: %2").arg(i + 1).arg(connects[peer.connect]);
        if (peer.connect == PeerPlan::AcceptLate)
            text += QStringLiteral(" after %1 ms").arg(peer.lateMs);
        text += QStringLiteral(", read %1 (buffer %2, pause %3 ms, stop after %4 for %5 ms), bounds %6/%7 ms\n")
                    .arg(reads[peer.read])
                    .arg(peer.receiveBuffer)
                    .arg(peer.readPauseMs)
                    .arg(peer.stopAfter)
                    .arg(peer.stopForMs)
                    .arg(schedule.connectBoundMs[i])
                    .arg(schedule.writeBoundMs[i]);
        for (const PlannedLine &line : peer.lines) {
            text += QStringLiteral("    line %1 bytes %2 +%3 ms").arg(line.content.size()).arg(line.crlf ? "CRLF" : "LF").arg(line.gapMs);
            if (!line.cuts.empty())
                text += QStringLiteral(", %1 pieces %2 ms apart").arg(line.cuts.size() + 1).arg(line.piecePauseMs);
            text += u'\n';
        }
        if (peer.endless)
            text += QStringLiteral("    then a line without end\n");
        text += QStringLiteral("    end: %1").arg(ends[peer.end]);
        if (peer.end != PeerPlan::Never) {
            if (peer.endLine < int(peer.lines.size()))
                text += QStringLiteral(" %1 bytes into line %2").arg(peer.endOffset).arg(peer.endLine);
            else
                text += QStringLiteral(" %1 ms after its lines").arg(peer.endDelayMs);
        }
        text += u'\n';
    }
    for (const OperatorStep &step : schedule.steps) {
        text += QStringLiteral("  at %1 ms: %2").arg(step.atMs).arg(steps[step.what]);
        if (step.what == OperatorStep::Send)
            text += QStringLiteral(" %1 bytes").arg(step.line.size());
        text += u'\n';
    }
    return text;
}

QString shortLine(const QByteArray &line)
{
    QString text = QString::fromLatin1(line.left(12).toPercentEncoding("=$"));
    return QStringLiteral("%1 bytes \"%2%3\"").arg(line.size()).arg(text, line.size() > 12 ? "…" : "");
}

QString describe(const std::vector<HubEvent> &log)
{
    QString text;
    std::pair<quint8, quint8> lastIdle{0xff, 0xff};
    for (const HubEvent &event : log) {
        if (event.kind == HubEvent::AskedPoll || event.kind == HubEvent::WaitProgress)
            continue;
        // Idle moments only where the slots changed.
        if (event.kind == HubEvent::Idle) {
            if (std::pair(event.connected, event.sending) == lastIdle)
                continue;
            lastIdle = {event.connected, event.sending};
        }
        text += QStringLiteral("  %1 ms %2").arg(event.atMs, 6).arg(kindName(event.kind));
        if (event.slot)
            text += QStringLiteral(" slot %1").arg(event.slot);
        if (event.kind == HubEvent::LineReceived || event.kind == HubEvent::AskedSend)
            text += u' ' + shortLine(event.line);
        if (event.kind == HubEvent::Failed || event.kind == HubEvent::WaitShown)
            text += u' ' + QString(event.text).replace(QStringLiteral("\r\n"), QStringLiteral(" | "));
        if (event.waitNumber)
            text += QStringLiteral(" wait %1").arg(event.waitNumber);
        if (event.kind == HubEvent::Idle)
            text += QStringLiteral(" connected %1 sending %2").arg(event.connected, 5, 2, QChar(u'0')).arg(event.sending, 5, 2, QChar(u'0'));
        text += u'\n';
    }
    return text;
}

int entriesIn(const char *folder)
{
    return int(QDir(QString::fromLatin1(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : 0;
}

constexpr bool UnderSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// What one run observed, and its figures.
struct RunResult
{
    QStringList violations;
    QStringList notes;
    qint64 linesDelivered = 0;
    qint64 peakGrowth = 0;
    int waitsShown = 0;
    int cancels = 0;
    int reports = 0;
};

// One failure report, split into the parts that name a server and those
// that do not.
struct Reports
{
    std::map<QString, int> named;
    int unnamed = 0;
    // By server: reports that it read too slowly, that a line of its was lost.
    std::map<QString, int> tooSlow;
    std::map<QString, int> lineLost;
};

class ScheduleRun
{
public:
    explicit ScheduleRun(const Schedule &schedule) : m_schedule(schedule) {}

    RunResult run()
    {
        const int fdsBefore = entriesIn("/proc/self/fd");
        const int threadsBefore = entriesIn("/proc/self/task");
        const qint64 residentBefore = residentBytes();
        qint64 residentPeak = residentBefore;
        {
            std::vector<std::unique_ptr<SchedulePeer>> peers;
            QList<quint16> ports;
            for (const PeerPlan &plan : m_schedule.peers) {
                peers.push_back(std::make_unique<SchedulePeer>(plan));
                ports << peers.back()->port();
                m_servers << serverName(ports.back());
            }
            Tolvane::SlotLimits limits = m_schedule.limits;
            for (int slot = 1; slot <= int(peers.size()); ++slot)
                limits.waits[slot - 1] = {m_schedule.connectBoundMs[slot - 1], m_schedule.writeBoundMs[slot - 1]};
            HubDriver hub(limits);
            for (auto &peer : peers)
                peer->start();

            // The operator: the steps at their moments, the poll at every tick.
            std::size_t nextStep = 0;
            int armedCancels = 0;
            QElapsedTimer clock;
            clock.start();
            auto tick = [&] {
                residentPeak = std::max(residentPeak, residentBytes());
                while (nextStep < m_schedule.steps.size() && m_schedule.steps[nextStep].atMs <= clock.elapsed()) {
                    const OperatorStep &step = m_schedule.steps[nextStep++];
                    switch (step.what) {
                    case OperatorStep::ConnectAll:
                        hub.connectAll(ports);
                        break;
                    case OperatorStep::DisconnectAll:
                        hub.disconnectAll();
                        break;
                    case OperatorStep::Send:
                        hub.send(step.line);
                        break;
                    case OperatorStep::Cancel:
                        ++armedCancels;
                        break;
                    }
                }
                // A Cancel waits for a wait to be shown, as an operator does.
                if (armedCancels > 0 && hub.cancelShownWait())
                    --armedCancels;
                hub.poll();
            };
            QTimer ticks;
            QObject::connect(&ticks, &QTimer::timeout, &ticks, tick);
            ticks.start(m_schedule.tickMs);
            tick();
            waitUntil([&] { return clock.elapsed() >= m_schedule.durationMs && nextStep == m_schedule.steps.size(); });

            // Then ticks alone, until every line that should arrive has or
            // the hang detector gives up on it.
            const bool drained = waitUntil([&] { return isDrained(hub, peers); });
            if (!drained)
                m_result.notes << QStringLiteral("the lines did not all arrive within %1 ms").arg(HangMs);
            ticks.stop();

            QElapsedTimer closing;
            closing.start();
            hub.close();
            if (!waitUntil([&] { return hub.isClosed(); }))
                m_result.violations << QStringLiteral("Close did not end within %1 ms").arg(HangMs);
            m_result.notes << QStringLiteral("Close took %1 ms").arg(closing.elapsed());
            residentPeak = std::max(residentPeak, residentBytes());
            // Peers that still read hear the end Close gave them, after
            // whatever the system still held for them.
            const bool heardEnds = waitUntil([&] {
                for (std::size_t i = 0; i < peers.size(); ++i)
                    if (!peers[i]->isFinished() && m_schedule.peers[i].read != PeerPlan::StopForGood)
                        return false;
                return true;
            });
            if (!heardEnds)
                m_result.notes << QStringLiteral("a reading peer did not hear its end within %1 ms").arg(HangMs);
            for (auto &peer : peers)
                peer->stop();
            {
                HangWatchdog watchdog("destroying the network side");
                hub.destroy();
            }
            m_log = hub.log();
            for (std::size_t i = 0; i < peers.size(); ++i)
                m_peers.push_back({peers[i]->accepted(), peers[i]->received(), peers[i]->completeLines(),
                                   peers[i]->closedInOrder(), peers[i]->heardEnd()});
        }
        // Nothing of the run is left: no thread, no descriptor.
        const bool released = waitUntil([&] {
            return entriesIn("/proc/self/fd") <= fdsBefore && entriesIn("/proc/self/task") <= threadsBefore;
        },
                                        5000);
        if (!released)
            m_result.violations << QStringLiteral("left behind: %1 descriptors, %2 threads")
                                       .arg(entriesIn("/proc/self/fd") - fdsBefore)
                                       .arg(entriesIn("/proc/self/task") - threadsBefore);

        // Memory: what the hub held at its peak beyond what this test holds
        // itself (every planned line, and what the peers heard).
        qint64 heard = 0;
        for (const PeerResult &peer : m_peers)
            heard += peer.received.size();
        m_result.peakGrowth = residentPeak - residentBefore - m_schedule.bytesHeld() - heard;
        // Lines that never end take the budget at most (twice while they grow).
        const qint64 bound = 4 * m_schedule.longestLine() + 64 * 1024 * 1024
            + (m_schedule.endlessPeers() > 0 ? 2 * qint64(m_schedule.limits.budget) : 0);
        if (!UnderSanitizer && m_result.peakGrowth > bound)
            m_result.violations << QStringLiteral("memory grew by %1 bytes beyond the test's own, bound %2 (4 × the longest line, %3, + 64 MiB)")
                                       .arg(m_result.peakGrowth)
                                       .arg(bound)
                                       .arg(m_schedule.longestLine());
        checkInvariants();
        return m_result;
    }

    QString observed() const { return describe(m_log); }
    QString heardByPeers() const
    {
        QString text;
        for (std::size_t i = 0; i < m_peers.size(); ++i)
            text += QStringLiteral("  slot %1: %2, heard %3 bytes, sent %4 whole lines%5\n")
                        .arg(i + 1)
                        .arg(m_peers[i].accepted ? "accepted" : "not accepted")
                        .arg(m_peers[i].received.size())
                        .arg(m_peers[i].completeLines)
                        .arg(m_peers[i].closedInOrder ? ", closed in order" : "");
        return text;
    }

private:
    struct PeerResult
    {
        bool accepted;
        QByteArray received;
        int completeLines;
        bool closedInOrder;
        bool heardEnd;
    };

    // The non-empty lines peer `slot` sent whole, in order: what the window
    // may be given from that slot.
    QByteArrayList sentWhole(int slot, int completeLines) const
    {
        QByteArrayList lines;
        const std::vector<PlannedLine> &planned = m_schedule.peers[slot - 1].lines;
        for (int i = 0; i < completeLines && i < int(planned.size()); ++i)
            if (!planned[i].content.isEmpty())
                lines << planned[i].content;
        return lines;
    }

    bool isDrained(const HubDriver &hub, const std::vector<std::unique_ptr<SchedulePeer>> &peers) const
    {
        if (!hub.isIdle())
            return false;
        for (int slot = 1; slot <= int(peers.size()); ++slot) {
            const SchedulePeer &peer = *peers[slot - 1];
            if (!peer.isDoneWriting() && !peer.isFinished())
                return false;
            if (!hub.isConnected(slot))
                continue;
            // A line that never ends ends its slot first.
            if (m_schedule.peers[slot - 1].endless && peer.accepted())
                return false;
            // Connected: everything sent whole must have come, unless the
            // peer still has bytes on their way.
            qsizetype delivered = 0;
            for (const HubEvent &event : hub.log())
                delivered += event.kind == HubEvent::LineReceived && event.slot == slot;
            if (delivered < sentWhole(slot, peer.completeLines()).size())
                return false;
        }
        return true;
    }

    bool mustDeliverAll(int slot) const
    {
        const PeerPlan &plan = m_schedule.peers[slot - 1];
        const PeerResult &peer = m_peers[slot - 1];
        if (!peer.accepted || m_schedule.disconnects())
            return false;
        return plan.end == PeerPlan::Never || (plan.end == PeerPlan::Close && peer.closedInOrder);
    }

    void fail(const QString &text) { m_result.violations << text; }

    void checkInvariants()
    {
        const int listed = int(m_schedule.peers.size());
        std::map<int, QByteArrayList> delivered;
        QByteArrayList operatorLines;
        for (const HubEvent &event : m_log) {
            if (event.kind == HubEvent::LineReceived)
                delivered[event.slot] << event.line;
            if (event.kind == HubEvent::AskedSend)
                operatorLines << event.line;
            m_result.waitsShown += event.kind == HubEvent::WaitShown;
            m_result.cancels += event.kind == HubEvent::AskedCancel;
            m_result.reports += event.kind == HubEvent::Failed;
        }
        m_result.linesDelivered = 0;

        // The window gets each slot's lines once, in order, whole.
        for (int slot = 1; slot <= HubDriver::SlotCount; ++slot) {
            const QByteArrayList &got = delivered[slot];
            m_result.linesDelivered += got.size();
            if (slot > listed) {
                if (!got.isEmpty())
                    fail(QStringLiteral("slot %1 has no server but delivered %2 lines").arg(slot).arg(got.size()));
                continue;
            }
            const QByteArrayList sent = sentWhole(slot, m_peers[slot - 1].completeLines);
            for (qsizetype i = 0; i < got.size(); ++i) {
                if (i >= sent.size() || got[i] != sent[i]) {
                    fail(QStringLiteral("slot %1: line %2 delivered to the window is %3, not the next line its server sent whole")
                             .arg(slot)
                             .arg(i)
                             .arg(shortLine(got[i])));
                    break;
                }
            }
            if (mustDeliverAll(slot) && got.size() < sent.size())
                fail(QStringLiteral("slot %1: %2 of the %3 lines its server sent before its end were delivered")
                         .arg(slot)
                         .arg(got.size())
                         .arg(sent.size()));
        }

        // At most one line per slot in one poll pass: between two moments
        // at which nothing was running, no more than the passes asked for.
        {
            int polls = 0;
            std::map<int, int> lines;
            for (const HubEvent &event : m_log) {
                if (event.kind == HubEvent::AskedPoll)
                    ++polls;
                if (event.kind == HubEvent::LineReceived && ++lines[event.slot] > polls) {
                    fail(QStringLiteral("slot %1 delivered more lines than poll passes were asked for").arg(slot(event)));
                    break;
                }
                if (event.kind == HubEvent::Idle) {
                    polls = 0;
                    lines.clear();
                }
            }
        }

        Reports reports = checkReports();
        checkCostlyPeers(reports);
        checkPeers(delivered, operatorLines, reports);
        checkConnects();
        checkWaits();
    }

    static int slot(const HubEvent &event) { return event.slot; }

    int slotOf(const QString &server) const
    {
        const qsizetype index = m_servers.indexOf(server);
        return index < 0 ? 0 : int(index + 1);
    }

    // Every report is in one of the network side's forms; returns the
    // failures it reports, by server where it names one.
    Reports checkReports()
    {
        static const QRegularExpression socketError(QStringLiteral("^Socket Error # \\d+\r\n[^\r\n]+$"));
        static const QRegularExpression cancelled(QStringLiteral("^Sending to (\\S+) was cancelled\\.$"));
        static const QRegularExpression lostLine(
            QStringLiteral("^(Line too long|Too much held|Out of memory): \\d+ bytes .* The connection was closed\\.$"));
        static const QRegularExpression named(QStringLiteral("^(127\\.0\\.0\\.1:\\d+): (.*)$"),
                                              QRegularExpression::DotMatchesEverythingOption);
        Reports reports;
        std::map<QString, int> repeats;
        std::set<QString> leftOut;
        for (const HubEvent &event : m_log) {
            if (event.kind != HubEvent::Failed)
                continue;
            const QStringList parts = event.text.split(QStringLiteral("\r\n\r\n"));
            for (const QString &part : parts) {
                QString server;
                QString text = part;
                // Every part names its server, alone or among others; a
                // cancelled wait's names it in its own words, once.
                const QRegularExpressionMatch match = named.match(part);
                if (match.hasMatch()) {
                    server = match.captured(1);
                    text = match.captured(2);
                    if (cancelled.match(text).hasMatch())
                        fail(QStringLiteral("a cancelled wait names its server twice: %1").arg(part));
                } else if (parts.size() > 1 && !cancelled.match(part).hasMatch()) {
                    fail(QStringLiteral("a failure report of several servers has a part naming none: %1").arg(part));
                    continue;
                }
                const QRegularExpressionMatch cancelMatch = cancelled.match(text);
                if (cancelMatch.hasMatch())
                    server = cancelMatch.captured(1);
                const bool tooSlow = !server.isEmpty() && text == Tolvane::HubSession::tooSlowText();
                const bool lineLost = !server.isEmpty() && lostLine.match(text).hasMatch();
                reports.tooSlow[server] += tooSlow;
                reports.lineLost[server] += lineLost;
                const bool known = socketError.match(text).hasMatch() || cancelMatch.hasMatch() || tooSlow || lineLost;
                // A line that leaves out a server whose write failed names
                // it; the failure itself may be told later, by a request
                // that ended after this one.
                if (!server.isEmpty() && part == Tolvane::HubSession::skippedText(server)) {
                    ++repeats[server];
                    leftOut.insert(server);
                    continue;
                }
                // A server whose write failed earlier may be named again
                // when a later line leaves it out.
                if (!server.isEmpty() && reports.named.count(server)) {
                    ++repeats[server];
                    continue;
                }
                if (!known) {
                    const auto earlier = std::find_if(reports.named.begin(), reports.named.end(), [&](const auto &entry) {
                        return part.contains(entry.first);
                    });
                    if (earlier == reports.named.end() && reports.unnamed == 0)
                        fail(QStringLiteral("a failure report in no known form: %1").arg(part));
                    continue;
                }
                if (!server.isEmpty() && slotOf(server) == 0)
                    fail(QStringLiteral("a failure names %1, which is no listed server").arg(server));
                if (server.isEmpty())
                    ++reports.unnamed;
                else
                    reports.named[server] = 1;
            }
        }
        for (const QString &server : leftOut)
            if (!reports.named.count(server) && reports.unnamed == 0)
                fail(QStringLiteral("%1 was said to be left out, but no failure of it was told").arg(server));
        for (const auto &[server, count] : repeats)
            m_result.notes << QStringLiteral("%1 named again in %2 later reports").arg(server).arg(count);
        return reports;
    }

    // Every peer heard whole lines it was meant to hear, each once, in order.
    void checkPeers(std::map<int, QByteArrayList> &delivered, const QByteArrayList &operatorLines, Reports &reports)
    {
        // Each line's source (0: the operator, else the slot) and index.
        QHash<QByteArray, std::pair<int, int>> known;
        for (qsizetype i = 0; i < operatorLines.size(); ++i)
            known.insert(operatorLines[i], {0, int(i)});
        for (const auto &[slot, lines] : delivered)
            for (qsizetype i = 0; i < lines.size(); ++i)
                known.insert(lines[i], {slot, int(i)});

        // Slots whose writes failed, as far as can be seen: the state at an
        // idle moment, and a peer left with part of a line.
        std::set<int> failedSlots;
        for (const HubEvent &event : m_log)
            if (event.kind == HubEvent::Idle)
                for (int slot = 1; slot <= HubDriver::SlotCount; ++slot)
                    if ((event.connected & (1u << (slot - 1))) && !(event.sending & (1u << (slot - 1))))
                        failedSlots.insert(slot);

        for (int slot = 1; slot <= int(m_peers.size()); ++slot) {
            const QByteArray &heard = m_peers[slot - 1].received;
            std::map<int, int> nextIndex;
            std::set<QByteArray> seen;
            qsizetype from = 0;
            bool broken = false;
            while (from < heard.size()) {
                const qsizetype end = heard.indexOf("\r\n", from);
                if (end < 0)
                    break;
                const QByteArray line = heard.mid(from, end - from);
                from = end + 2;
                const auto found = known.constFind(line);
                if (found == known.constEnd()) {
                    fail(QStringLiteral("slot %1's server heard a line that was never sent or relayed (a line inside another?): %2")
                             .arg(slot)
                             .arg(shortLine(line)));
                    broken = true;
                    break;
                }
                const auto [source, index] = found.value();
                if (source == slot) {
                    fail(QStringLiteral("slot %1's server heard its own line back: %2").arg(slot).arg(shortLine(line)));
                    broken = true;
                }
                if (!seen.insert(line).second) {
                    fail(QStringLiteral("slot %1's server heard a line twice: %2").arg(slot).arg(shortLine(line)));
                    broken = true;
                }
                // Lines of one source come in their order, with none left
                // out in between (the slot took writes until it did not).
                if (nextIndex.count(source) && index != nextIndex[source]) {
                    fail(QStringLiteral("slot %1's server heard %2's line %3 after its line %4")
                             .arg(slot)
                             .arg(source ? QStringLiteral("slot %1").arg(source) : QStringLiteral("the operator"))
                             .arg(index)
                             .arg(nextIndex[source] - 1));
                    broken = true;
                }
                nextIndex[source] = index + 1;
                if (broken)
                    break;
            }
            if (broken)
                continue;
            if (from < heard.size()) {
                // The one partial line: where a write failed.
                const QByteArray partial = heard.mid(from);
                const bool isPrefix = std::any_of(known.keyBegin(), known.keyEnd(), [&](const QByteArray &line) {
                    return line.size() >= partial.size() - 1 && (line + "\r\n").startsWith(partial);
                });
                if (!isPrefix)
                    fail(QStringLiteral("slot %1's server heard a partial line that is part of no line sent: %2").arg(slot).arg(shortLine(partial)));
                // A peer that ended or stopped reading may leave a line
                // unread that the system took whole; and Disconnect All
                // closing a connection whose peer is still sending makes the
                // system reset it, dropping what it had not yet delivered.
                // Otherwise a peer that read on to the end heard everything
                // the system took, and a partial line means a failed write.
                const PeerPlan &plan = m_schedule.peers[slot - 1];
                if (plan.end == PeerPlan::Never && plan.read != PeerPlan::StopForGood && !m_schedule.disconnects()
                    && m_peers[slot - 1].heardEnd)
                    failedSlots.insert(slot);
                else
                    m_result.notes << QStringLiteral("slot %1's server was left with %2 bytes of a line").arg(slot).arg(partial.size());
            }
            // Every line to a server that stayed connected and took every
            // write: no Disconnect All, its peer never ended nor stopped reading.
            const PeerPlan &plan = m_schedule.peers[slot - 1];
            if (m_peers[slot - 1].accepted && !m_schedule.disconnects() && plan.end == PeerPlan::Never
                && plan.read != PeerPlan::StopForGood && !failedSlots.count(slot) && !reports.named.count(m_servers[slot - 1])
                && reports.unnamed == 0) {
                qsizetype expected = operatorLines.size();
                for (const auto &[source, lines] : delivered)
                    if (source != slot)
                        expected += lines.size();
                if (seen.size() < std::size_t(expected))
                    fail(QStringLiteral("slot %1's server took every write but heard %2 of the %3 lines sent and relayed")
                             .arg(slot)
                             .arg(seen.size())
                             .arg(expected));
            }
        }

        // Every failed write is reported, once.
        int unnamedLeft = reports.unnamed;
        for (int slot : failedSlots) {
            if (reports.named.count(m_servers[slot - 1]))
                continue;
            if (unnamedLeft == 0) {
                fail(QStringLiteral("slot %1's write failed but no failure reports it").arg(slot));
                continue;
            }
            --unnamedLeft;
        }
        int connections = 0;
        for (const PeerResult &peer : m_peers)
            connections += peer.accepted;
        const int reported = reports.unnamed + int(reports.named.size());
        if (reported > std::max(connections, int(failedSlots.size())) + connectionsBeyondFirst())
            fail(QStringLiteral("%1 write failures reported for %2 connections").arg(reported).arg(connections));
    }

    // A slot given up for reading too slowly, or for a line it could not
    // hold, is told once; a line is lost only where its server never ended
    // one, and there always, unless the slot was closed or failed first.
    void checkCostlyPeers(Reports &reports)
    {
        for (int slot = 1; slot <= int(m_schedule.peers.size()); ++slot) {
            const QString &server = m_servers[slot - 1];
            const PeerPlan &plan = m_schedule.peers[slot - 1];
            if (reports.tooSlow[server] > 1)
                fail(QStringLiteral("slot %1 was reported too slow %2 times").arg(slot).arg(reports.tooSlow[server]));
            const int lost = reports.lineLost[server];
            if (lost > 1)
                fail(QStringLiteral("slot %1 was reported losing a line %2 times").arg(slot).arg(lost));
            if (lost > 0 && !plan.endless)
                fail(QStringLiteral("slot %1 was reported losing a line, but its server ends every line").arg(slot));
            const bool connectFailed = std::any_of(m_log.begin(), m_log.end(), [slot](const HubEvent &event) {
                return event.kind == HubEvent::ConnectFailed && event.slot == slot;
            });
            // A peer that heard the hub's end (its slot failed first, for
            // whatever was reported) closes before its line without end.
            const bool endedFirst = lost == 0 && (reports.named.count(server) || m_peers[slot - 1].heardEnd);
            if (plan.endless && m_peers[slot - 1].accepted && !m_schedule.disconnects() && !connectFailed && lost != 1
                && !endedFirst)
                fail(QStringLiteral("slot %1's server never ended its line, and the slot was not reported once for it").arg(slot));
        }
    }

    // Connections made by a later Connect All to a peer that had not yet
    // taken its first one (the listen queue holds them).
    int connectionsBeyondFirst() const
    {
        int passes = 0;
        for (const HubEvent &event : m_log)
            passes += event.kind == HubEvent::ConnectAllEnded;
        return std::max(0, passes - 1) * int(m_peers.size());
    }

    void checkConnects()
    {
        int asked = 0, ended = 0, askedDisconnect = 0, endedDisconnect = 0;
        bool disconnectDuringPass = false;
        std::set<int> failedInPass;
        for (const HubEvent &event : m_log) {
            switch (event.kind) {
            case HubEvent::AskedConnectAll:
                ++asked;
                break;
            case HubEvent::AskedDisconnectAll:
                ++askedDisconnect;
                // Disconnect All gives up the connects still running, with
                // no report.
                if (asked > ended)
                    disconnectDuringPass = true;
                break;
            case HubEvent::DisconnectAllEnded:
                ++endedDisconnect;
                break;
            case HubEvent::ConnectFailed:
                if (event.slot < 1 || event.slot > int(m_peers.size()))
                    fail(QStringLiteral("connect failure reported for slot %1, which lists no server").arg(event.slot));
                if (!failedInPass.insert(event.slot).second)
                    fail(QStringLiteral("slot %1's connect failure reported twice in one Connect All").arg(event.slot));
                break;
            case HubEvent::ConnectAllEnded:
                ++ended;
                if (ended == 1) {
                    for (int slot = 1; slot <= int(m_peers.size()); ++slot) {
                        const bool shouldFail = !m_schedule.peers[slot - 1].accepts();
                        const bool failed = failedInPass.count(slot);
                        if (shouldFail && !failed && disconnectDuringPass)
                            continue;
                        if (shouldFail != failed)
                            fail(QStringLiteral("slot %1's first connect %2").arg(slot).arg(shouldFail ? "failed silently" : "was reported failed"));
                    }
                }
                failedInPass.clear();
                disconnectDuringPass = false;
                break;
            default:
                break;
            }
        }
        if (asked != ended)
            fail(QStringLiteral("%1 Connect All asked, %2 ended").arg(asked).arg(ended));
        if (askedDisconnect != endedDisconnect)
            fail(QStringLiteral("%1 Disconnect All asked, %2 ended").arg(askedDisconnect).arg(endedDisconnect));
    }

    // Every wait shown ends, within its bound of its last progress, and soon
    // after a Cancel; generous margins, as hang detectors.
    void checkWaits()
    {
        struct Shown
        {
            qint64 since;
            int boundMs;
            qint64 cancelledAt = -1;
        };
        std::map<quint64, Shown> open;
        for (const HubEvent &event : m_log) {
            switch (event.kind) {
            case HubEvent::WaitShown: {
                const int slot = slotOf(event.text);
                if (slot == 0) {
                    fail(QStringLiteral("a wait was shown for %1, which is no listed server").arg(event.text));
                    break;
                }
                const int bound = event.connecting ? m_schedule.connectBoundMs[slot - 1] : m_schedule.writeBoundMs[slot - 1];
                open[event.waitNumber] = {event.atMs, bound};
                break;
            }
            case HubEvent::WaitProgress:
                if (open.count(event.waitNumber))
                    open[event.waitNumber].since = event.atMs;
                break;
            case HubEvent::AskedCancel:
                if (open.count(event.waitNumber))
                    open[event.waitNumber].cancelledAt = event.atMs;
                break;
            case HubEvent::WaitEnded: {
                const auto found = open.find(event.waitNumber);
                if (found == open.end()) {
                    fail(QStringLiteral("wait %1 ended without being shown, or twice").arg(event.waitNumber));
                    break;
                }
                const Shown &shown = found->second;
                const qint64 limit = 10 * qint64(shown.boundMs) + 5000;
                if (event.atMs - shown.since > limit)
                    fail(QStringLiteral("wait %1 ended %2 ms after it was shown or last progressed, bound %3 ms")
                             .arg(event.waitNumber)
                             .arg(event.atMs - shown.since)
                             .arg(shown.boundMs));
                if (shown.cancelledAt >= 0 && event.atMs - shown.cancelledAt > 5000)
                    fail(QStringLiteral("wait %1 ended %2 ms after its Cancel").arg(event.waitNumber).arg(event.atMs - shown.cancelledAt));
                open.erase(found);
                break;
            }
            default:
                break;
            }
        }
        for (const auto &[number, shown] : open)
            fail(QStringLiteral("wait %1 was shown and never ended").arg(number));
    }

    const Schedule m_schedule;
    QStringList m_servers;
    std::vector<HubEvent> m_log;
    std::vector<PeerResult> m_peers;
    RunResult m_result;
};

// Runs one seed; false, with everything needed to replay it printed, when
// an invariant broke.
// What a set of runs added up to.
struct Totals
{
    qint64 lines = 0;
    qint64 waitsShown = 0;
    qint64 cancels = 0;
    qint64 reports = 0;
    qint64 largestGrowth = 0;

    QString text() const
    {
        return QStringLiteral("%1 lines delivered, %2 waits shown, %3 cancelled, %4 failure reports, "
                              "largest growth beyond the test's own %5 MiB")
            .arg(lines)
            .arg(waitsShown)
            .arg(cancels)
            .arg(reports)
            .arg(largestGrowth >> 20);
    }
};

bool runSeed(quint64 seed, Totals *totals = nullptr)
{
    const Schedule schedule = drawSchedule(seed);
    ScheduleRun run(schedule);
    const RunResult result = run.run();
    if (totals) {
        totals->lines += result.linesDelivered;
        totals->waitsShown += result.waitsShown;
        totals->cancels += result.cancels;
        totals->reports += result.reports;
        totals->largestGrowth = std::max(totals->largestGrowth, result.peakGrowth);
    }
    if (result.violations.isEmpty())
        return true;
    std::fprintf(stderr,
                 "FAILED: seed %llu (replay: TOLVANE_SCHEDULE_SEEDS=%llu)\n%s\nviolations:\n  %s\nnotes:\n  %s\n"
                 "peers:\n%s\nevents as observed (real timing: another run of this seed may order them otherwise):\n%s\n",
                 (unsigned long long)seed, (unsigned long long)seed, qPrintable(describe(schedule)),
                 qPrintable(result.violations.join(QStringLiteral("\n  "))), qPrintable(result.notes.join(QStringLiteral("\n  "))),
                 qPrintable(run.heardByPeers()), qPrintable(run.observed()));
    return false;
}

QList<quint64> seedsFromEnvironment(const char *name)
{
    QList<quint64> seeds;
    for (const QByteArray &part : qgetenv(name).split(','))
        if (!part.trimmed().isEmpty())
            seeds << part.trimmed().toULongLong();
    return seeds;
}

} // namespace

class TestFaultSchedule : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A first façade made and gone, so that what Qt keeps for the rest
        // of the program (its thread pool, the event dispatcher's
        // descriptors) is there before any run counts descriptors and threads.
        HubDriver warmUp;
        warmUp.destroy();
    }

    // The same seed draws the same schedule.
    void drawingIsRepeatable()
    {
        for (quint64 seed : {1ull, 99ull, 123456789ull})
            QCOMPARE(describe(drawSchedule(seed)), describe(drawSchedule(seed)));
        QVERIFY(describe(drawSchedule(1)) != describe(drawSchedule(2)));
    }

    void seeds_data()
    {
        QTest::addColumn<quint64>("seed");
        QList<quint64> seeds = seedsFromEnvironment("TOLVANE_SCHEDULE_SEEDS");
        if (seeds.isEmpty()) {
            seeds = FixedSeeds + CostlyPeerSeeds;
            bool limited = false;
            const int runs = qEnvironmentVariableIntValue("TOLVANE_SCHEDULE_RUNS", &limited);
            if (limited)
                seeds = seeds.mid(0, runs);
        }
        for (quint64 seed : seeds)
            QTest::addRow("seed %llu", (unsigned long long)seed) << seed;
    }
    void seeds()
    {
        QFETCH(quint64, seed);
        ++m_runs;
        QVERIFY2(runSeed(seed, &m_totals), "an invariant broke; the seed and its schedule are printed above");
    }
    void cleanupTestCase()
    {
        if (m_runs > 0)
            std::printf("%d seeds: %s\n", m_runs, qPrintable(m_totals.text()));
    }

    // Fresh seeds until the time is up; the first failing one is printed.
    void soak()
    {
        const int seconds = qEnvironmentVariableIntValue("TOLVANE_SOAK_SECONDS");
        if (seconds <= 0)
            QSKIP("TOLVANE_SOAK_SECONDS is not set");
        std::random_device entropy;
        const quint64 first = (quint64(entropy()) << 32) | entropy();
        QElapsedTimer clock;
        clock.start();
        Totals totals;
        int runs = 0;
        for (quint64 seed = first; clock.elapsed() < qint64(seconds) * 1000; ++seed) {
            ++runs;
            if (!runSeed(seed, &totals))
                QFAIL(qPrintable(QStringLiteral("seed %1 failed after %2 runs").arg(seed).arg(runs)));
            if (runs % 50 == 0) {
                std::printf("soak: %d runs, %s, RSS %lld MiB, %lld s\n", runs, qPrintable(totals.text()),
                            (long long)(residentBytes() >> 20), (long long)(clock.elapsed() / 1000));
                std::fflush(stdout);
            }
        }
        std::printf("soak: %d runs clean (seeds %llu to %llu), %s, RSS %lld MiB\n", runs, (unsigned long long)first,
                    (unsigned long long)(first + runs - 1), qPrintable(totals.text()),
                    (long long)(residentBytes() >> 20));
    }

    void relaySoak();

private:
    Totals m_totals;
    int m_runs = 0;
};

// Five servers that each send short lines at a steady pace and read
// everything, checking as they go that the lines relayed to them come whole
// and, per source, in order without a gap.
class RelayPeer
{
public:
    RelayPeer(int slot, int pauseMs) : m_slot(slot), m_pauseMs(pauseMs) {}
    ~RelayPeer() { stop(); }
    quint16 port() const { return m_listener.port(); }
    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // What went wrong, read after stop().
    const QStringList &faults() const { return m_faults; }
    qint64 sent() const { return m_sent; }
    qint64 heard() const { return m_heard; }

    static QByteArray line(int slot, qint64 index)
    {
        QByteArray line = "S" + QByteArray::number(slot) + "#" + QByteArray::number(index) + "=";
        const qint64 filler = 16 + (index * 7919 + slot * 104729) % 1000;
        for (qint64 i = 0; i < filler; ++i)
            line += "ab$$$=\xff\x01"[(index + i) % 8];
        return line;
    }

private:
    void run()
    {
        using namespace std::chrono;
        int fd = -1;
        pollfd listening{m_listener.fd(), POLLIN, 0};
        while (!m_stop && fd < 0)
            if (::poll(&listening, 1, 10) > 0)
                fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        QByteArray out;
        QByteArray in;
        std::map<int, qint64> next;
        auto due = steady_clock::now();
        while (!m_stop) {
            if (out.isEmpty() && steady_clock::now() >= due) {
                out = line(m_slot, m_sent) + "\r\n";
                due = steady_clock::now() + milliseconds(m_pauseMs);
            }
            pollfd entry{fd, short(POLLIN | (out.isEmpty() ? 0 : POLLOUT)), 0};
            if (::poll(&entry, 1, 5) <= 0)
                continue;
            if (entry.revents & POLLOUT) {
                const ssize_t sent = ::send(fd, out.constData(), size_t(out.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    out.remove(0, sent);
                    m_sent += out.isEmpty();
                }
            }
            if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[64 * 1024];
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                in.append(buffer, got);
                qsizetype from = 0;
                for (qsizetype end; (end = in.indexOf("\r\n", from)) >= 0; from = end + 2) {
                    const QByteArray heard = in.mid(from, end - from);
                    const qsizetype hash = heard.indexOf('#');
                    const int source = hash > 1 ? heard.mid(1, hash - 1).toInt() : 0;
                    const qint64 index = heard.mid(hash + 1, heard.indexOf('=') - hash - 1).toLongLong();
                    if (source < 1 || source == m_slot || heard != line(source, index) || index != next[source])
                        m_faults << QStringLiteral("slot %1 heard %2 where slot %3's line %4 was due")
                                        .arg(m_slot)
                                        .arg(shortLine(heard))
                                        .arg(source)
                                        .arg(next[source]);
                    next[source] = index + 1;
                    ++m_heard;
                }
                in.remove(0, from);
            }
        }
        ::close(fd);
    }

    const int m_slot;
    const int m_pauseMs;
    RawListener m_listener{1};
    std::thread m_thread;
    std::atomic<bool> m_stop = false;
    std::atomic<qint64> m_sent = 0;
    qint64 m_heard = 0;
    QStringList m_faults;
};

// Five servers relaying to each other through the hub for a long while:
// RSS over time, and how many lines each slot delivered in each tick.
void TestFaultSchedule::relaySoak()
{
    const int seconds = qEnvironmentVariableIntValue("TOLVANE_RELAY_SOAK_SECONDS");
    if (seconds <= 0)
        QSKIP("TOLVANE_RELAY_SOAK_SECONDS is not set");
    constexpr int Slots = HubDriver::SlotCount;
    constexpr int TickMs = 100;
    std::vector<std::unique_ptr<RelayPeer>> peers;
    QList<quint16> ports;
    for (int slot = 1; slot <= Slots; ++slot) {
        // Some faster than a line a tick, so that lines wait their turn.
        peers.push_back(std::make_unique<RelayPeer>(slot, slot <= 2 ? TickMs / 2 : TickMs * 2));
        ports << peers.back()->port();
    }
    const qint64 residentBefore = residentBytes();
    QStringList faults;
    std::array<qint64, Slots + 1> delivered{};
    std::array<int, Slots + 1> mostInOneTick{};
    std::array<int, Slots + 1> inThisTick{};
    std::array<qint64, Slots + 1> nextIndex{};
    qint64 ticks = 0;
    qint64 residentAtMinute = 0;
    qint64 residentPeak = 0;
    {
        HubDriver hub;
        hub.connectAll(ports);
        for (auto &peer : peers)
            peer->start();
        QElapsedTimer clock;
        clock.start();
        qint64 reported = 0;
        int polls = 0;
        auto take = [&] {
            for (const HubEvent &event : hub.takeLog()) {
                if (event.kind == HubEvent::AskedPoll)
                    ++polls;
                if (event.kind == HubEvent::Failed || event.kind == HubEvent::ConnectFailed)
                    faults << QStringLiteral("%1 for slot %2: %3").arg(kindName(event.kind)).arg(event.slot).arg(event.text);
                if (event.kind == HubEvent::LineReceived) {
                    if (event.line != RelayPeer::line(event.slot, nextIndex[event.slot]))
                        faults << QStringLiteral("slot %1 delivered %2 where its line %3 was due").arg(event.slot).arg(shortLine(event.line)).arg(nextIndex[event.slot]);
                    ++nextIndex[event.slot];
                    ++delivered[event.slot];
                    if (++inThisTick[event.slot] > polls)
                        faults << QStringLiteral("slot %1 delivered more lines than poll passes were asked for").arg(event.slot);
                    mostInOneTick[event.slot] = std::max(mostInOneTick[event.slot], inThisTick[event.slot]);
                }
                if (event.kind == HubEvent::Idle) {
                    polls = 0;
                    inThisTick.fill(0);
                }
            }
        };
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
            ++ticks;
            hub.poll();
            take();
            const qint64 resident = residentBytes();
            residentPeak = std::max(residentPeak, resident);
            if (!residentAtMinute && clock.elapsed() >= 60000)
                residentAtMinute = resident;
            if (clock.elapsed() / 30000 > reported) {
                reported = clock.elapsed() / 30000;
                QString perSlot;
                for (int slot = 1; slot <= Slots; ++slot)
                    perSlot += QStringLiteral(" %1").arg(delivered[slot]);
                std::printf("relay soak %4lld s: RSS %lld MiB (%+lld), ticks %lld, lines per slot%s, per tick per slot %.2f\n",
                            (long long)(clock.elapsed() / 1000), (long long)(resident >> 20),
                            (long long)((resident - residentBefore) >> 20), (long long)ticks, qPrintable(perSlot),
                            double(std::accumulate(delivered.begin(), delivered.end(), qint64(0))) / double(ticks * Slots));
                std::fflush(stdout);
            }
        });
        timer.start(TickMs);
        waitUntil([&] { return clock.elapsed() >= qint64(seconds) * 1000; }, qint64(seconds) * 1000 + HangMs);
        timer.stop();
        hub.close();
        QVERIFY(waitUntil([&] { return hub.isClosed(); }));
        take();
        for (auto &peer : peers)
            peer->stop();
        HangWatchdog watchdog("destroying the network side");
        hub.destroy();
    }
    qint64 total = 0;
    QString most;
    for (int slot = 1; slot <= Slots; ++slot) {
        total += delivered[slot];
        most += QStringLiteral(" %1").arg(mostInOneTick[slot]);
        faults += peers[slot - 1]->faults();
    }
    std::printf("relay soak: %lld ticks, %lld lines delivered, at most%s lines per slot between two idle moments; RSS peak %+lld MiB, "
                "from the first minute to the end %+lld MiB\n",
                (long long)ticks, (long long)total, qPrintable(most), (long long)((residentPeak - residentBefore) >> 20),
                (long long)(residentAtMinute ? (residentBytes() - residentAtMinute) >> 20 : 0));
    if (faults.size() > 20)
        faults = faults.mid(0, 20) << QStringLiteral("…");
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    // Memory does not grow with time: what the first minute settled on holds.
    if (!UnderSanitizer && residentAtMinute)
        QVERIFY2(residentBytes() - residentAtMinute < 64 * 1024 * 1024, "the relay's memory grew over time");
}

QTEST_GUILESS_MAIN(TestFaultSchedule)
#include "tst_faultschedule.moc"
