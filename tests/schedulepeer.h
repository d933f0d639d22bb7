#pragma once

// A loopback server that follows a plan drawn by the fault-schedule runner:
// how it takes the connection, how it reads, the lines it sends (whole or
// torn into pieces with pauses) and how it ends. It runs on a thread of its
// own with plain POSIX sockets, so the network side meets real timing.

#include "netsupport.h"

#include <QByteArray>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace TestSupport {

struct PlannedLine
{
    QByteArray content;
    bool crlf = true;
    // Where the wire bytes are torn, in increasing order; a pause after each.
    std::vector<qint64> cuts;
    int piecePauseMs = 0;
    // Before the line's first byte.
    int gapMs = 0;

    QByteArray wire() const { return content + (crlf ? "\r\n" : "\n"); }
};

struct PeerPlan
{
    enum Connect { Accept,
                   AcceptLate,
                   Refuse,
                   Unanswered };
    enum Read { Full,
                Slow,
                Trickle,
                StopResume,
                StopForGood,
                // Far more slowly than lines come: what waits for it must be
                // bounded.
                Crawl };
    enum End { Close,
               Reset,
               Never };

    Connect connect = Accept;
    int lateMs = 0;
    Read read = Full;
    int receiveBuffer = 0;
    int readPauseMs = 0;
    qint64 stopAfter = 0;
    int stopForMs = 0;
    std::vector<PlannedLine> lines;
    End end = Never;
    // The end comes `endOffset` wire bytes into line `endLine`, or, when
    // endLine is the number of lines, `endDelayMs` after the last one.
    int endLine = 0;
    qint64 endOffset = 0;
    int endDelayMs = 0;
    // After its lines, one that never ends: bytes without a line end until
    // the hub closes the connection.
    bool endless = false;

    bool accepts() const { return connect == Accept || connect == AcceptLate; }
};

class SchedulePeer
{
public:
    explicit SchedulePeer(const PeerPlan &plan) : m_plan(plan)
    {
        switch (plan.connect) {
        case PeerPlan::Accept:
        case PeerPlan::AcceptLate:
            m_listener = std::make_unique<RawListener>(1, plan.receiveBuffer);
            m_port = m_listener->port();
            break;
        case PeerPlan::Refuse:
            m_port = refusingPort();
            break;
        case PeerPlan::Unanswered:
            m_unanswered = std::make_unique<UnansweredServer>();
            m_port = m_unanswered->port();
            break;
        }
        // A peer that takes no connection has nothing to do.
        m_finished = !m_listener;
        m_doneWriting = !m_listener;
    }
    ~SchedulePeer() { stop(); }
    SchedulePeer(const SchedulePeer &) = delete;
    SchedulePeer &operator=(const SchedulePeer &) = delete;

    quint16 port() const { return m_port; }
    void start()
    {
        if (m_listener)
            m_thread = std::thread([this] { run(); });
    }
    // Ends the peer wherever it is (its connection closed in order) and
    // joins it; what it heard is then final.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        m_listener.reset();
        m_unanswered.reset();
    }
    // Whether the peer is done on its own: ended, or its connection gone.
    bool isFinished() const { return m_finished; }
    // Whether it has handed every line it will send to the system.
    bool isDoneWriting() const { return m_doneWriting; }

    // Read after stop().
    bool accepted() const { return m_accepted; }
    const QByteArray &received() const { return m_received; }
    int completeLines() const { return m_completeLines; }
    // It ended with Close after everything it sent had left its buffers.
    bool closedInOrder() const { return m_closedInOrder; }
    // It read on until the hub's end of the connection.
    bool heardEnd() const { return m_heardEnd; }

private:
    using Clock = std::chrono::steady_clock;

    void run()
    {
        using namespace std::chrono;
        const auto started = Clock::now();
        int fd = -1;
        pollfd listening{m_listener->fd(), POLLIN, 0};
        while (!m_stop && fd < 0) {
            if (Clock::now() - started < milliseconds(m_plan.lateMs) || ::poll(&listening, 1, 10) <= 0) {
                std::this_thread::sleep_for(milliseconds(2));
                continue;
            }
            fd = ::accept4(m_listener->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        // One connection per peer: a later Connect All to it is refused.
        m_listener.reset();
        if (fd < 0) {
            m_finished = true;
            return;
        }
        m_accepted = true;
        serve(fd);
        m_finished = true;
    }

    void serve(int fd)
    {
        using namespace std::chrono;
        const auto ms = [](int n) { return milliseconds(n); };
        const std::vector<PlannedLine> &lines = m_plan.lines;
        std::size_t line = 0;
        QByteArray wire = lines.empty() ? QByteArray() : lines[0].wire();
        std::size_t cut = 0;
        qint64 offset = 0;
        auto writeDue = Clock::now() + (lines.empty() ? ms(0) : ms(lines[0].gapMs));
        auto lastLineDone = Clock::now();
        bool writeBroken = false;

        auto readDue = Clock::now();
        qint64 readTotal = 0;
        bool stoppedOnce = false;
        bool hubEnded = false;

        const bool endsMidLine = m_plan.end != PeerPlan::Never && m_plan.endLine < int(lines.size());
        for (;;) {
            const auto now = Clock::now();
            const bool allWritten = line >= lines.size() || writeBroken;
            if (allWritten)
                m_doneWriting = true;
            if (m_stop || hubEnded)
                break;
            // The end, where the plan puts it.
            if (m_plan.end != PeerPlan::Never && !writeBroken) {
                const bool atMidLine = endsMidLine && int(line) == m_plan.endLine && offset >= m_plan.endOffset;
                const bool afterAll = !endsMidLine && allWritten && now >= lastLineDone + ms(m_plan.endDelayMs);
                if (atMidLine || afterAll) {
                    m_doneWriting = true;
                    end(fd);
                    return;
                }
            } else if (m_plan.end != PeerPlan::Never && writeBroken) {
                break;
            }

            // How far this piece goes.
            qint64 limit = wire.size();
            if (!allWritten) {
                const PlannedLine &planned = lines[line];
                if (cut < planned.cuts.size())
                    limit = planned.cuts[cut];
                if (endsMidLine && int(line) == m_plan.endLine)
                    limit = std::min(limit, m_plan.endOffset);
            }
            const bool endlessDue = m_plan.endless && allWritten && !writeBroken;
            const bool wantWrite = (!allWritten && now >= writeDue && offset < limit) || endlessDue;
            const bool reading = m_plan.read != PeerPlan::StopForGood || readTotal < m_plan.stopAfter;
            const bool wantRead = reading && now >= readDue;

            auto next = now + ms(10);
            if (!allWritten && !wantWrite && writeDue > now)
                next = std::min(next, writeDue);
            if (reading && !wantRead)
                next = std::min(next, readDue);
            pollfd entry{fd, short((wantWrite ? POLLOUT : 0) | (wantRead ? POLLIN : 0)), 0};
            const int timeout = int(std::max<qint64>(0, duration_cast<milliseconds>(next - now).count()));
            if (::poll(&entry, 1, std::max(timeout, 1)) < 0 && errno != EINTR)
                break;

            if (wantRead && (entry.revents & (POLLIN | POLLHUP | POLLERR))) {
                qint64 chunk = 64 * 1024;
                if (m_plan.read == PeerPlan::Trickle)
                    chunk = 512 + (readTotal % 3584);
                if (m_plan.read == PeerPlan::Crawl)
                    chunk = 1024;
                // Up to the byte where reading stops, then as before.
                const bool stops = m_plan.read == PeerPlan::StopForGood || m_plan.read == PeerPlan::StopResume;
                if (stops && readTotal < m_plan.stopAfter)
                    chunk = std::min<qint64>(chunk, m_plan.stopAfter - readTotal);
                char buffer[64 * 1024];
                const ssize_t got = ::recv(fd, buffer, size_t(std::min<qint64>(chunk, sizeof buffer)), 0);
                if (got > 0) {
                    m_received.append(buffer, got);
                    readTotal += got;
                    if (m_plan.read == PeerPlan::Slow || m_plan.read == PeerPlan::Trickle || m_plan.read == PeerPlan::Crawl)
                        readDue = Clock::now() + ms(m_plan.readPauseMs);
                    if (m_plan.read == PeerPlan::StopResume && !stoppedOnce && readTotal >= m_plan.stopAfter) {
                        stoppedOnce = true;
                        readDue = Clock::now() + ms(m_plan.stopForMs);
                    }
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    hubEnded = true;
                }
            }
            if (endlessDue && (entry.revents & (POLLOUT | POLLERR | POLLHUP))) {
                static const QByteArray piece(64 * 1024, 'e');
                const ssize_t sent = ::send(fd, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && errno != EAGAIN && errno != EINTR)
                    writeBroken = true;
            } else if (wantWrite && (entry.revents & (POLLOUT | POLLERR | POLLHUP))) {
                const ssize_t sent = ::send(fd, wire.constData() + offset, size_t(limit - offset),
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    offset += sent;
                } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    writeBroken = true;
                }
                if (!writeBroken && offset == limit) {
                    const PlannedLine &planned = lines[line];
                    if (offset == wire.size()) {
                        ++m_completeLines;
                        ++line;
                        cut = 0;
                        offset = 0;
                        lastLineDone = Clock::now();
                        if (line < lines.size()) {
                            wire = lines[line].wire();
                            writeDue = Clock::now() + ms(lines[line].gapMs);
                        }
                    } else if (cut < planned.cuts.size() && offset == planned.cuts[cut]) {
                        ++cut;
                        writeDue = Clock::now() + ms(planned.piecePauseMs);
                    }
                }
            }
        }
        m_doneWriting = true;
        m_heardEnd = hubEnded;
        ::close(fd);
    }

    void end(int fd)
    {
        using namespace std::chrono;
        if (m_plan.end == PeerPlan::Reset) {
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fd);
            return;
        }
        // An orderly end: everything sent goes out before it, then the
        // socket closes (with a reset if the hub wrote what it never read).
        ::shutdown(fd, SHUT_WR);
        const auto limit = Clock::now() + seconds(2);
        int unsent = 1;
        while (!m_stop && Clock::now() < limit) {
            if (::ioctl(fd, SIOCOUTQ, &unsent) < 0 || unsent == 0)
                break;
            std::this_thread::sleep_for(milliseconds(2));
        }
        m_closedInOrder = unsent == 0;
        ::close(fd);
    }

    const PeerPlan m_plan;
    std::unique_ptr<RawListener> m_listener;
    std::unique_ptr<UnansweredServer> m_unanswered;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_finished = false;
    std::atomic<bool> m_doneWriting = false;
    // Written by the peer's thread, read after it is joined.
    bool m_accepted = false;
    bool m_closedInOrder = false;
    bool m_heardEnd = false;
    int m_completeLines = 0;
    QByteArray m_received;
};

} // namespace TestSupport
