#pragma once

#include "entryguard.h"
#include "lineconnection.h"
#include "linepieces.h"
#include "peerbudget.h"
#include "serveraddress.h"
#include "slotlimits.h"
#include "slotstates.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <deque>
#include <memory>
#include <unordered_map>

namespace Tolvane {

// The session on the network thread: the five slots and what is done with
// them (connect, disconnect, send a line, and the poll pass that makes the
// tool a hub). It is driven by that thread's event loop; no call waits.
//
// Every slot goes its own pace. A slot carries out what is asked of it in
// the order asked (connect, write a line, disconnect), one thing at a time,
// so lines never interleave on a connection; but no slot waits for another,
// and a line for several slots is one shared buffer that each feeds to its
// socket as it drains. Bytes are read as they arrive; a poll pass takes at
// most one complete line from each slot, in slot order.
//
// Each request ends with requestEnded once everything it started has ended,
// in whatever order the slots finish. What went wrong is reported by
// connectFailed (Connect All, in slot order) and failed (one text naming
// every server a Send or a pass failed for). What the slots hold for their
// servers is bounded in total (SlotLimits::budget): past it, the slot that
// holds the most is closed, whichever server's bytes passed it, and failed
// names its server at once; so is a slot for which memory ran out. Either
// closes that slot alone.
//
// Each slot's connection is a child of the session named "slot1" to "slot5".
class HubSession : public QObject
{
    Q_OBJECT

public:
    static constexpr int SlotCount = SlotStates::SlotCount;
    enum class Request { ConnectAll,
                         DisconnectAll,
                         Send,
                         Poll,
                         Close };
    Q_ENUM(Request)

    explicit HubSession(QObject *parent = nullptr, SlotLimits limits = SlotLimits());
    ~HubSession() override;

    SlotStates slotStates() const;

    // servers[i] connects through slot i + 1, each on its own, once what the
    // slot was asked to do before is done. A connect that fails for whatever
    // reason (refused, unresolved, port out of range, slot already
    // connected, cancelled) is reported by connectFailed(slot), in slot
    // order, as soon as every slot before it has ended its connect and every
    // Connect All before has ended; a slot already connected is left as it
    // was. A non-null `stoppedBy` (the list could not be read past these
    // servers) ends the request with failed(stoppedBy) after them; then the
    // request does not succeed.
    void connectAll(const QList<ServerAddress> &servers, const QString &stoppedBy = QString());
    // Every connect still running is given up without a word; each slot
    // closes once the lines asked of it before have been written.
    void disconnectAll();
    // The line to every slot that is, or is about to be, connected. A slot
    // whose waiting lines would pass SlotLimits::waitingBytes is treated as
    // one whose write failed, told once (tooSlowText()). A slot
    // whose write fails stops sending (its peer sees the end) but is still
    // read until its peer's end; a slot left out because a write to it
    // failed earlier is named every time, as skippedText() says.
    void send(const LinePieces &line);
    // At most one line from each connected slot, in slot order, reported by
    // lineReceived and relayed raw to every other slot that is connected (an
    // empty line is taken but reads as nothing). A
    // slot whose peer has ended and has no line left is closed without a
    // word. A slot that a relay leaves out because a write to it failed
    // earlier is named once, until Connect All or Disconnect All makes that
    // slot anew.
    void poll();
    // Every connect and lookup is given up at once, without a word; the
    // lines asked for before are still written, but within one write bound
    // counted from now, which progress does not restart. Then every slot
    // closes and closed() tells which servers lost a line, if any. Nothing
    // else is reported from now on, and no request is taken.
    void close();
    // Ends the wait announced with this number, if it is still running.
    void cancelWait(quint64 waitNumber);

    // Runs a request handed over from the hub's thread: whatever it throws
    // ends that request alone, as a failed one, told by failed (or, for
    // Close, as the lost text) and requestEnded.
    template<typename Work>
    void runRequest(Request request, Work work)
    {
        guardEntry(work, [&](const QString &failure) { endFailedRequest(request, failure); });
    }

    // "<server>: Not sent, because an earlier write to this server failed."
    static QString skippedText(const QString &server);
    // What is told, after the server's name, of a slot whose queue of lines
    // passed SlotLimits::waitingBytes.
    static QString tooSlowText();

signals:
    void connectFailed(int slot);
    void lineReceived(int slot, const Tolvane::ReceivedLine &line);
    void failed(const QString &text);
    // lost: for Close, the servers that did not get a line whole, each
    // with what went wrong; empty otherwise.
    void requestEnded(Tolvane::HubSession::Request request, bool succeeded, Tolvane::SlotStates states,
                      const QString &lost);
    // Each slot's waits, as its connection reports them.
    void waitChanged(const Tolvane::Wait &wait);

private:
    struct Failure
    {
        QString server; // null: the text names its server already
        QString text;
    };
    enum class ConnectResult : quint8 { NotAsked,
                                        Undecided,
                                        Connected,
                                        Failed,
                                        GivenUp };
    // What one request has started and not yet seen end, and what went
    // wrong so far; shared by the request's steps.
    struct Tally
    {
        explicit Tally(Request asked) : request(asked) {}
        const Request request;
        // Its steps not ended yet, and one more while they are being added.
        int outstanding = 1;
        QList<Failure> failures;
        // Connect All: each slot's outcome, told in slot order.
        std::array<ConnectResult, SlotCount> results{};
        int nextToReport = 1;
        QString stoppedBy;
        bool ended = false;
    };
    using TallyPtr = std::shared_ptr<Tally>;
    struct Step
    {
        enum Kind { Connect,
                    Write,
                    Disconnect };
        Kind kind = Disconnect;
        TallyPtr tally;
        LinePieces line; // Write
        // The line counted in the budget while the step waits or runs.
        PeerBudget::Hold budgeted;
        QString host; // Connect
        qint64 port = 0;
        QString serverName;

        static Step connecting(TallyPtr tally, const QString &host, qint64 port, const QString &serverName)
        {
            Step step;
            step.kind = Connect;
            step.tally = std::move(tally);
            step.host = host;
            step.port = port;
            step.serverName = serverName;
            return step;
        }
        static Step writing(TallyPtr tally, const LinePieces &line)
        {
            Step step;
            step.kind = Write;
            step.tally = std::move(tally);
            step.line = line;
            return step;
        }
        static Step disconnecting(TallyPtr tally)
        {
            Step step;
            step.tally = std::move(tally);
            return step;
        }
    };
    struct Slot
    {
        LineConnection *connection = nullptr;
        std::deque<Step> steps;
        bool running = false;
        // A relay leaving this slot out has been reported since Connect All
        // or Disconnect All last made it anew.
        bool skipReported = false;
        // What the steps waiting behind the running one hold: each step,
        // and each line (its bytes and its pieces) once however many steps
        // share it.
        qsizetype waiting = 0;
        std::unordered_map<const void *, int> waitingLines;
    };

    Slot &slot(int number);
    // Whether the slot is connected, or will be once what it was asked to do
    // is done (a connect counts as connected until it fails).
    bool willBeConnected(int number) const;
    void add(int number, Step step);
    void advance(int number);
    void advanceAll();
    void stepEnded(int number, const QString &failure);
    // The adding of a request's steps counts as one of them: endStep(tally)
    // once they are all added.
    void endStep(const TallyPtr &tally, const QString &server = QString(), const QString &failure = QString());
    void endConnect(const TallyPtr &tally, int number, ConnectResult result);
    void reportConnects(const TallyPtr &tally);
    void giveUpConnects(int number);
    static qsizetype costOf(const Slot &target, const Step &step);
    static void countIn(Slot &target, const Step &step);
    static void countOut(Slot &target, const Step &step);
    void queueWrites(const TallyPtr &tally, const LinePieces &line, int exceptSlot);
    void dropWrites(int number, const QString &failure);
    void failTooSlow(int number, const TallyPtr &tally);
    void lineLost(int number, const QString &failure);
    void releaseMemory();
    void endFailedRequest(Request request, const QString &failure);
    template<typename Work>
    void guarded(int number, Work work);
    void disconnectEvery(Request request);
    void endRequest(const TallyPtr &tally);
    void reportEnd(const TallyPtr &tally);
    static QString combined(const QList<Failure> &failures, bool namingEach);
    void assertOnOwnThread() const;

    const SlotLimits m_limits;
    PeerBudget m_budget;
    // The last line received: the window holds it until the next.
    int m_shownHolder = -1;
    PeerBudget::Hold m_shownLine;
    std::array<Slot, SlotCount> m_slots;
    bool m_closing = false;
    bool m_releaseDue = false;
    QList<Failure> m_lost;
    // The Connect All requests not yet ended, oldest first.
    std::deque<TallyPtr> m_connectPasses;
};

} // namespace Tolvane
