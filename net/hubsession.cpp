#include "hubsession.h"

#include <QStringList>
#include <QThread>

#include <malloc.h>
#include <new>

namespace Tolvane {

HubSession::HubSession(QObject *parent, SlotLimits limits)
    : QObject(parent), m_limits(limits), m_budget(limits.budget), m_shownHolder(m_budget.addHolder(nullptr))
{
    qRegisterMetaType<Tolvane::SlotStates>();
    qRegisterMetaType<Tolvane::HubSession::Request>();
    for (int number = 1; number <= SlotCount; ++number) {
        auto *connection = new LineConnection(this, &m_budget, m_limits.waits[number - 1]);
        connection->setObjectName(QStringLiteral("slot%1").arg(number));
        m_slots[number - 1].connection = connection;
        connect(connection, &LineConnection::connectEnded, this, [this, number](const QString &failure) {
            guarded(number, [&] {
                Slot &target = slot(number);
                if (!target.running || target.steps.front().kind != Step::Connect)
                    return;
                target.running = false;
                const TallyPtr tally = target.steps.front().tally;
                target.steps.pop_front();
                endConnect(tally, number, failure.isNull() ? ConnectResult::Connected : ConnectResult::Failed);
                advance(number);
            });
        });
        connect(connection, &LineConnection::lineWritten, this,
                [this, number] { guarded(number, [&] { stepEnded(number, QString()); }); });
        connect(connection, &LineConnection::writeFailed, this,
                [this, number](const QString &failure) { guarded(number, [&] { stepEnded(number, failure); }); });
        connect(connection, &LineConnection::lineLost, this,
                [this, number](const QString &failure) { guarded(number, [&] { lineLost(number, failure); }); });
        connect(connection, &LineConnection::waitChanged, this, &HubSession::waitChanged);
    }
}

HubSession::~HubSession()
{
    // Closed before this object is gone, so their last waits' ends are told
    // to nobody rather than through a half-destroyed sender.
    for (Slot &each : m_slots) {
        QObject::disconnect(each.connection, nullptr, this, nullptr);
        delete each.connection;
    }
}

void HubSession::assertOnOwnThread() const
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "HubSession", "called from a thread other than its own");
}

HubSession::Slot &HubSession::slot(int number)
{
    Q_ASSERT(number >= 1 && number <= SlotCount);
    return m_slots[number - 1];
}

SlotStates HubSession::slotStates() const
{
    assertOnOwnThread();
    SlotStates states;
    for (int number = 1; number <= SlotCount; ++number) {
        const LineConnection &each = *m_slots[number - 1].connection;
        if (each.isConnected())
            states.connected |= quint8(1u << (number - 1));
        if (each.isSending())
            states.sending |= quint8(1u << (number - 1));
    }
    return states;
}

QString HubSession::skippedText(const QString &server)
{
    return server + QStringLiteral(": Not sent, because an earlier write to this server failed.");
}

QString HubSession::tooSlowText()
{
    return QStringLiteral("Reads too slowly: too many lines were waiting for it. Lines to this server are no longer "
                          "sent.");
}

// A line shared by several steps of one slot is one buffer: its bytes count
// once for that slot.
qsizetype HubSession::costOf(const Slot &target, const Step &step)
{
    if (step.kind != Step::Write)
        return 0;
    const bool held = target.waitingLines.count(step.line.identity()) > 0;
    return qsizetype(sizeof(Step)) + (held ? 0 : step.line.heldBytes());
}

void HubSession::countIn(Slot &target, const Step &step)
{
    if (step.kind != Step::Write)
        return;
    const qsizetype cost = costOf(target, step);
    ++target.waitingLines[step.line.identity()];
    target.waiting += cost;
}

void HubSession::countOut(Slot &target, const Step &step)
{
    if (step.kind != Step::Write)
        return;
    const auto line = target.waitingLines.find(step.line.identity());
    Q_ASSERT(line != target.waitingLines.end());
    target.waiting -= qsizetype(sizeof(Step));
    if (--line->second == 0) {
        target.waitingLines.erase(line);
        target.waiting -= step.line.heldBytes();
    }
}

// A failure of one server names it once, alone or among others: a text that
// names its server already (a cancelled wait's) is left as it is.
QString HubSession::combined(const QList<Failure> &failures, bool namingEach)
{
    if (failures.isEmpty())
        return {};
    if (failures.size() == 1 && !namingEach) {
        const Failure &only = failures.constFirst();
        if (only.server.isNull() || only.text.contains(only.server))
            return only.text;
    }
    QStringList parts;
    for (const Failure &failure : failures)
        parts << (failure.server.isNull() || failure.text.contains(failure.server)
                      ? failure.text
                      : failure.server + QStringLiteral(": ") + failure.text);
    return parts.join(QStringLiteral("\r\n\r\n"));
}

bool HubSession::willBeConnected(int number) const
{
    const Slot &target = m_slots[number - 1];
    for (auto step = target.steps.rbegin(); step != target.steps.rend(); ++step) {
        if (step->kind == Step::Connect)
            return true;
        if (step->kind == Step::Disconnect)
            return false;
    }
    return target.connection->isConnected() || target.connection->isConnecting();
}

// What could fail for want of memory comes first: a step that could not be
// added leaves the counts as they were.
void HubSession::add(int number, Step step)
{
    Slot &target = slot(number);
    target.steps.push_back(std::move(step));
    Step &added = target.steps.back();
    try {
        if (added.kind == Step::Write)
            added.budgeted = m_budget.hold(target.connection->budgetHolder(), added.line.identity(), added.line.heldBytes());
        countIn(target, added);
    } catch (const std::bad_alloc &) {
        target.steps.pop_back();
        throw;
    }
    if (added.tally)
        ++added.tally->outstanding;
}

// Carries out the slot's steps in order until one has to wait.
void HubSession::advance(int number)
{
    Slot &target = slot(number);
    LineConnection &connection = *target.connection;
    while (!target.running && !target.steps.empty()) {
        Step &step = target.steps.front();
        const TallyPtr tally = step.tally;
        switch (step.kind) {
        case Step::Connect: {
            // A connected slot keeps talking to its server, and its waits
            // and failures go on naming that server, not the one listed now.
            if (connection.isConnected()) {
                target.steps.pop_front();
                endConnect(tally, number, ConnectResult::Failed);
                break;
            }
            target.skipReported = false;
            connection.setServerName(step.serverName);
            // A connect that cannot even start fails as any other does.
            LineConnection::Outcome outcome = LineConnection::Outcome::Failed;
            guardEntry([&] { outcome = connection.connectToServer(step.host, step.port); },
                       [&](const QString &) { connection.giveUpConnect(); });
            if (outcome == LineConnection::Outcome::Underway) {
                target.running = true;
                return;
            }
            target.steps.pop_front();
            endConnect(tally, number,
                       outcome == LineConnection::Outcome::Done ? ConnectResult::Connected : ConnectResult::Failed);
            break;
        }
        case Step::Write: {
            countOut(target, step);
            if (!connection.isConnected()) {
                // Its connect failed or was given up: it never was a target.
                target.steps.pop_front();
                endStep(tally);
                break;
            }
            if (!connection.isSending()) {
                // The operator must not believe the line reached it. A relay
                // says so once, not at every tick.
                const bool isRelay = tally->request == Request::Poll;
                const bool report = !isRelay || !target.skipReported;
                if (isRelay)
                    target.skipReported = true;
                target.steps.pop_front();
                endStep(tally, QString(), report ? skippedText(connection.serverName()) : QString());
                break;
            }
            const LineConnection::Outcome outcome = connection.writeLine(step.line);
            if (outcome == LineConnection::Outcome::Underway) {
                target.running = true;
                return;
            }
            target.steps.pop_front();
            endStep(tally, connection.serverName(),
                    outcome == LineConnection::Outcome::Failed ? connection.failureText() : QString());
            break;
        }
        case Step::Disconnect:
            target.steps.pop_front();
            connection.closeConnection();
            if (tally && tally->request == Request::DisconnectAll)
                target.skipReported = false;
            endStep(tally);
            break;
        }
    }
}

// A write that was waiting has ended.
void HubSession::stepEnded(int number, const QString &failure)
{
    Slot &target = slot(number);
    if (!target.running || target.steps.front().kind != Step::Write)
        return;
    target.running = false;
    const TallyPtr tally = target.steps.front().tally;
    target.steps.pop_front();
    endStep(tally, target.connection->serverName(), failure);
    advance(number);
}

// One of the request's steps has ended; a null failure: it went well. The
// last one to end ends the request.
void HubSession::endStep(const TallyPtr &tally, const QString &server, const QString &failure)
{
    if (!tally)
        return;
    if (!failure.isNull())
        tally->failures.append({server, failure});
    Q_ASSERT(tally->outstanding > 0);
    if (--tally->outstanding == 0)
        endRequest(tally);
}

void HubSession::endConnect(const TallyPtr &tally, int number, ConnectResult result)
{
    tally->results[number - 1] = result;
    reportConnects(tally);
    endStep(tally);
}

// Told in slot order: a slot's failure waits for every slot before it, and
// a Connect All's failures and its end wait for every Connect All before it.
void HubSession::reportConnects(const TallyPtr &tally)
{
    if (m_connectPasses.empty() || m_connectPasses.front() != tally)
        return;
    while (tally->nextToReport <= SlotCount
           && tally->results[tally->nextToReport - 1] != ConnectResult::Undecided) {
        if (tally->results[tally->nextToReport - 1] == ConnectResult::Failed && !m_closing)
            emit connectFailed(tally->nextToReport);
        ++tally->nextToReport;
    }
}

// What can be done at once is done before the adding of the request's steps
// ends, so that its end tells the slots as that left them. A step that fails
// to start fails its slot alone.
void HubSession::advanceAll()
{
    for (int number = 1; number <= SlotCount; ++number)
        guarded(number, [&] { advance(number); });
}

void HubSession::endRequest(const TallyPtr &tally)
{
    if (tally->request == Request::ConnectAll) {
        tally->ended = true;
        // Each in its turn: the passes before it end first.
        while (!m_connectPasses.empty() && m_connectPasses.front()->ended) {
            const TallyPtr front = m_connectPasses.front();
            m_connectPasses.pop_front();
            reportEnd(front);
            if (!m_connectPasses.empty())
                reportConnects(m_connectPasses.front());
        }
        return;
    }
    reportEnd(tally);
}

void HubSession::reportEnd(const TallyPtr &tally)
{
    bool succeeded = true;
    QString lost;
    switch (tally->request) {
    case Request::ConnectAll:
        succeeded = tally->stoppedBy.isNull();
        if (!succeeded && !m_closing)
            emit failed(tally->stoppedBy);
        break;
    case Request::Send:
    case Request::Poll:
        succeeded = tally->failures.isEmpty();
        if (succeeded)
            break;
        if (m_closing)
            m_lost += tally->failures;
        else
            emit failed(combined(tally->failures, false));
        break;
    case Request::DisconnectAll:
        break;
    case Request::Close:
        lost = combined(m_lost, true);
        succeeded = lost.isEmpty();
        break;
    }
    emit requestEnded(tally->request, succeeded, slotStates(), lost);
}

void HubSession::giveUpConnects(int number)
{
    Slot &target = slot(number);
    QList<TallyPtr> givenUp;
    if (target.running && target.steps.front().kind == Step::Connect) {
        target.connection->giveUpConnect();
        target.running = false;
    }
    for (auto step = target.steps.begin(); step != target.steps.end();) {
        if (step->kind == Step::Connect) {
            givenUp.append(step->tally);
            step = target.steps.erase(step);
        } else {
            ++step;
        }
    }
    for (const TallyPtr &tally : givenUp)
        endConnect(tally, number, ConnectResult::GivenUp);
}

void HubSession::queueWrites(const TallyPtr &tally, const LinePieces &line, int exceptSlot)
{
    for (int number = 1; number <= SlotCount; ++number) {
        if (number == exceptSlot || !willBeConnected(number))
            continue;
        Step step = Step::writing(tally, line);
        const Slot &target = slot(number);
        // A server that reads more slowly than lines come for it would make
        // us hold every line; past the bound it is given up instead.
        if (target.waiting > 0 && target.waiting + costOf(target, step) > m_limits.waitingBytes
            && target.connection->isSending()) {
            failTooSlow(number, tally);
            continue;
        }
        const bool behindOthers = target.waiting > 0;
        try {
            add(number, std::move(step));
        } catch (const std::bad_alloc &) {
            // The step was this slot's: it alone fails.
            target.connection->endOutOfMemory();
            continue;
        }
        // A line always goes to an empty queue; behind others it counts
        // against the budget, and when this slot would give back the most
        // it is the one given up.
        if (behindOthers && m_budget.makeRoom(target.connection->budgetHolder(), 0) < 0)
            target.connection->endOverBudget();
    }
}

// The slot takes no more writes: the running one is dropped, the waiting
// ones let go, each without a word, and the memory they held goes back.
void HubSession::dropWrites(int number, const QString &failure)
{
    Slot &target = slot(number);
    LineConnection &connection = *target.connection;
    QList<TallyPtr> dropped;
    if (target.running && target.steps.front().kind == Step::Write) {
        target.running = false;
        dropped.append(target.steps.front().tally);
        target.steps.pop_front();
    }
    connection.stopSending(failure);
    for (auto step = target.steps.begin(); step != target.steps.end();) {
        if (step->kind == Step::Write) {
            dropped.append(step->tally);
            step = target.steps.erase(step);
        } else {
            ++step;
        }
    }
    target.waiting = 0;
    target.waitingLines.clear();
    target.steps.shrink_to_fit();
    m_releaseDue = true;
    for (const TallyPtr &tally : dropped)
        endStep(tally);
}

// Treated as a slot whose write failed, told once by the request whose line
// would have passed the bound; later relays leave it out without a word.
void HubSession::failTooSlow(int number, const TallyPtr &tally)
{
    Slot &target = slot(number);
    dropWrites(number, tooSlowText());
    target.skipReported = true;
    tally->failures.append({target.connection->serverName(), tooSlowText()});
}

// A line the slot could not hold ends the slot: it is closed at once, and
// what it was asked to write is dropped.
void HubSession::lineLost(int number, const QString &failure)
{
    Slot &target = slot(number);
    dropWrites(number, failure);
    target.connection->closeConnection();
    if (!m_closing)
        emit failed(target.connection->serverName() + QStringLiteral(": ") + failure);
    releaseMemory();
    advance(number);
}

// Freed lines of many MiB go back to the allocator, which keeps them from
// the system unless told.
void HubSession::releaseMemory()
{
    if (std::exchange(m_releaseDue, false))
        ::malloc_trim(0);
}

// Nothing thrown leaves a signal's slot here: it ends the slot it came
// from, and the others go on.
template<typename Work>
void HubSession::guarded(int number, Work work)
{
    guardEntry(work, [this, number](const QString &caught) {
        try {
            const QString failure = caught.endsWith(u'.') ? caught : caught + u'.';
            lineLost(number, failure + QStringLiteral(" The connection was closed."));
        } catch (...) {
            slot(number).connection->closeConnection();
            throw;
        }
    });
}

void HubSession::endFailedRequest(Request request, const QString &failure)
{
    if (request == Request::Close) {
        emit requestEnded(request, false, slotStates(), failure);
        return;
    }
    if (!m_closing)
        emit failed(failure);
    emit requestEnded(request, false, slotStates(), QString());
}

void HubSession::connectAll(const QList<ServerAddress> &servers, const QString &stoppedBy)
{
    assertOnOwnThread();
    Q_ASSERT(servers.size() <= SlotCount);
    auto tally = std::make_shared<Tally>(Request::ConnectAll);
    tally->stoppedBy = stoppedBy;
    m_connectPasses.push_back(tally);
    // A pass must end even if adding its steps fails: later passes wait for it.
    guardEntry(
        [&] {
            const int count = int(qMin(servers.size(), qsizetype(SlotCount)));
            for (int number = 1; number <= count; ++number) {
                const ServerAddress &server = servers[number - 1];
                // Whether the slot is connected by then is known when its turn
                // comes, after what it was asked to do before.
                tally->results[number - 1] = ConnectResult::Undecided;
                add(number, Step::connecting(tally, server.host, server.port, server.name));
            }
            // Failures known already are told once the slots before them are done.
            reportConnects(tally);
            advanceAll();
        },
        [&](const QString &failure) {
            if (tally->stoppedBy.isNull())
                tally->stoppedBy = failure;
        });
    endStep(tally);
}

void HubSession::disconnectAll()
{
    assertOnOwnThread();
    disconnectEvery(Request::DisconnectAll);
}

void HubSession::send(const LinePieces &line)
{
    assertOnOwnThread();
    auto tally = std::make_shared<Tally>(Request::Send);
    queueWrites(tally, line, 0);
    advanceAll();
    endStep(tally);
    releaseMemory();
}

void HubSession::poll()
{
    assertOnOwnThread();
    auto tally = std::make_shared<Tally>(Request::Poll);
    // Every connected slot is heard in every pass: a silent or unconnected
    // slot does not keep the ones after it from speaking.
    for (int number = 1; number <= SlotCount; ++number) {
        LineConnection &source = *slot(number).connection;
        if (!source.isConnected() || !willBeConnected(number))
            continue;
        // The event loop may not have told of bytes that are there already.
        source.readArrived();
        if (source.hasLine()) {
            // An empty line is taken and reads as nothing: this slot says
            // nothing in this pass.
            const ReceivedLine line = source.takeLine();
            if (line.bytes.isEmpty())
                continue;
            // The window holds the line it is handed until the next.
            m_shownLine = m_budget.hold(m_shownHolder, line.bytes);
            m_budget.setHeld(m_shownHolder, PeerBudget::Part::Shown,
                             line.separators.heldBytes());
            emit lineReceived(number, line);
            // One piece, shared by every slot it goes to.
            queueWrites(tally, LinePieces(line.bytes), number);
        } else if (source.hasEnded()) {
            // The server closed or the connection broke, and every line it
            // sent before has been taken: this slot is done until it is
            // connected again, once what it was asked to write is written.
            add(number, Step::disconnecting(nullptr));
        }
    }
    advanceAll();
    endStep(tally);
    releaseMemory();
}

void HubSession::close()
{
    assertOnOwnThread();
    m_closing = true;
    disconnectEvery(Request::Close);
}

// Disconnect All and Close: every connect is given up, and each slot closes
// once its lines are written, within one write bound from now for Close.
void HubSession::disconnectEvery(Request request)
{
    auto tally = std::make_shared<Tally>(request);
    for (int number = 1; number <= SlotCount; ++number) {
        giveUpConnects(number);
        if (request == Request::Close)
            slot(number).connection->setFinalWriteDeadline(QDeadlineTimer(m_limits.waits[number - 1].writeMs));
        add(number, Step::disconnecting(tally));
    }
    advanceAll();
    endStep(tally);
}

void HubSession::cancelWait(quint64 waitNumber)
{
    assertOnOwnThread();
    guardEntry(
        [&] {
            for (Slot &each : m_slots) {
                if (each.connection->cancelWait(waitNumber))
                    return;
            }
        },
        [this](const QString &failure) {
            if (!m_closing)
                emit failed(failure);
        });
}

} // namespace Tolvane
