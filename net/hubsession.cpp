#include "hubsession.h"

#include <QStringList>
#include <QThread>

#include <malloc.h>
#include <new>

namespace Tolvane {

HubSession::HubSession(QObject *parent, SlotLimits limits) : QObject(parent), m_limits(limits)
{
    qRegisterMetaType<Tolvane::SlotStates>();
    qRegisterMetaType<Tolvane::HubSession::Request>();
    for (int number = 1; number <= SlotCount; ++number) {
        auto *connection = new LineConnection(this, m_limits.lineCeiling, m_limits.waits[number - 1]);
        m_slots[number - 1].connection = connection;
        connect(connection, &LineConnection::connectEnded, this, [this, number](const QString &failure) {
            guarded(number, [&] {
                Slot &target = slot(number);
                if (!target.running || target.steps.front().kind != Step::Connect)
                    return;
                target.running = false;
                const PendingPtr pending = target.steps.front().pending;
                target.steps.pop_front();
                connectResolved(pending, number, failure.isNull() ? ConnectResult::Connected : ConnectResult::Failed);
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

LineConnection &HubSession::connection(int slot)
{
    assertOnOwnThread();
    return *this->slot(slot).connection;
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
    const bool held = target.waitingLines.count(step.line.constData()) > 0;
    return qsizetype(sizeof(Step)) + (held ? 0 : step.line.size());
}

void HubSession::countIn(Slot &target, const Step &step)
{
    if (step.kind != Step::Write)
        return;
    target.waiting += costOf(target, step);
    ++target.waitingLines[step.line.constData()];
}

void HubSession::countOut(Slot &target, const Step &step)
{
    if (step.kind != Step::Write)
        return;
    const auto line = target.waitingLines.find(step.line.constData());
    Q_ASSERT(line != target.waitingLines.end());
    target.waiting -= qsizetype(sizeof(Step));
    if (--line->second == 0) {
        target.waitingLines.erase(line);
        target.waiting -= step.line.size();
    }
}

// A failure of one server names it, alone or among others; a text that
// names its server already is left as it is when alone.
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
        parts << (failure.server.isNull() ? failure.text : failure.server + QStringLiteral(": ") + failure.text);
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

void HubSession::add(int number, Step step)
{
    Slot &target = slot(number);
    if (step.pending)
        ++step.pending->outstanding;
    countIn(target, step);
    target.steps.push_back(std::move(step));
}

// Carries out the slot's steps in order until one has to wait.
void HubSession::advance(int number)
{
    Slot &target = slot(number);
    LineConnection &connection = *target.connection;
    while (!target.running && !target.steps.empty()) {
        Step &step = target.steps.front();
        const PendingPtr pending = step.pending;
        switch (step.kind) {
        case Step::Connect: {
            // A connected slot keeps talking to its server, and its waits
            // and failures go on naming that server, not the one listed now.
            if (connection.isConnected()) {
                target.steps.pop_front();
                connectResolved(pending, number, ConnectResult::Failed);
                break;
            }
            target.skipReported = false;
            connection.setServerName(step.serverName);
            const LineConnection::Outcome outcome = connection.connectToServer(step.host, step.port);
            if (outcome == LineConnection::Outcome::Pending) {
                target.running = true;
                return;
            }
            target.steps.pop_front();
            connectResolved(pending, number,
                            outcome == LineConnection::Outcome::Done ? ConnectResult::Connected : ConnectResult::Failed);
            break;
        }
        case Step::Write: {
            countOut(target, step);
            if (!connection.isConnected()) {
                // Its connect failed or was given up: it never was a target.
                target.steps.pop_front();
                resolve(pending, QString(), QString());
                break;
            }
            if (!connection.isSending()) {
                // The operator must not believe the line reached it. A relay
                // says so once, not at every tick.
                const bool isRelay = pending->request == Request::Poll;
                const bool report = !isRelay || !target.skipReported;
                if (isRelay)
                    target.skipReported = true;
                target.steps.pop_front();
                resolve(pending, QString(), report ? skippedText(connection.serverName()) : QString());
                break;
            }
            const LineConnection::Outcome outcome = connection.writeLine(step.line);
            if (outcome == LineConnection::Outcome::Pending) {
                target.running = true;
                return;
            }
            target.steps.pop_front();
            resolve(pending, connection.serverName(),
                    outcome == LineConnection::Outcome::Failed ? connection.failureText() : QString());
            break;
        }
        case Step::Disconnect:
            target.steps.pop_front();
            connection.closeConnection();
            if (pending && pending->request == Request::DisconnectAll)
                target.skipReported = false;
            resolve(pending, QString(), QString());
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
    const PendingPtr pending = target.steps.front().pending;
    target.steps.pop_front();
    resolve(pending, target.connection->serverName(), failure);
    advance(number);
}

// One of the request's steps has ended; a null failure: it went well.
void HubSession::resolve(const PendingPtr &pending, const QString &server, const QString &failure)
{
    if (!pending)
        return;
    if (!failure.isNull())
        pending->failures.append({server, failure});
    Q_ASSERT(pending->outstanding > 0);
    if (--pending->outstanding == 0 && pending->issued)
        finish(pending);
}

void HubSession::connectResolved(const PendingPtr &pending, int number, ConnectResult result)
{
    pending->results[number - 1] = result;
    reportConnects(pending);
    resolve(pending, QString(), QString());
}

// Told in slot order: a slot's failure waits for every slot before it, and
// a Connect All's failures and its end wait for every Connect All before it.
void HubSession::reportConnects(const PendingPtr &pending)
{
    if (m_connectPasses.empty() || m_connectPasses.front() != pending)
        return;
    while (pending->nextToReport <= SlotCount
           && pending->results[pending->nextToReport - 1] != ConnectResult::Pending) {
        if (pending->results[pending->nextToReport - 1] == ConnectResult::Failed && !m_closing)
            emit connectFailed(pending->nextToReport);
        ++pending->nextToReport;
    }
}

// What can be done at once is done before the request counts as issued, so
// that its end tells the slots as that left them.
void HubSession::advanceAll()
{
    for (int number = 1; number <= SlotCount; ++number)
        advance(number);
}

void HubSession::issue(const PendingPtr &pending)
{
    pending->issued = true;
    if (pending->outstanding == 0)
        finish(pending);
}

void HubSession::finish(const PendingPtr &pending)
{
    if (pending->request == Request::ConnectAll) {
        pending->ended = true;
        // Each in its turn: the passes before it end first.
        while (!m_connectPasses.empty() && m_connectPasses.front()->ended) {
            const PendingPtr front = m_connectPasses.front();
            m_connectPasses.pop_front();
            tellEnd(front);
            if (!m_connectPasses.empty())
                reportConnects(m_connectPasses.front());
        }
        return;
    }
    tellEnd(pending);
}

void HubSession::tellEnd(const PendingPtr &pending)
{
    bool succeeded = true;
    QString lost;
    switch (pending->request) {
    case Request::ConnectAll:
        succeeded = pending->stoppedBy.isNull();
        if (!succeeded && !m_closing)
            emit failed(pending->stoppedBy);
        break;
    case Request::Send:
    case Request::Poll:
        succeeded = pending->failures.isEmpty();
        if (succeeded)
            break;
        if (m_closing)
            m_lost += pending->failures;
        else
            emit failed(combined(pending->failures, false));
        break;
    case Request::DisconnectAll:
        break;
    case Request::Close:
        lost = combined(m_lost, true);
        succeeded = lost.isEmpty();
        break;
    }
    emit requestEnded(pending->request, succeeded, slotStates(), lost);
}

void HubSession::giveUpConnects(int number)
{
    Slot &target = slot(number);
    QList<PendingPtr> givenUp;
    if (target.running && target.steps.front().kind == Step::Connect) {
        target.connection->giveUpConnect();
        target.running = false;
    }
    for (auto step = target.steps.begin(); step != target.steps.end();) {
        if (step->kind == Step::Connect) {
            givenUp.append(step->pending);
            step = target.steps.erase(step);
        } else {
            ++step;
        }
    }
    for (const PendingPtr &pending : givenUp)
        connectResolved(pending, number, ConnectResult::GivenUp);
}

void HubSession::queueWrites(const PendingPtr &pending, const QByteArray &line, int exceptSlot)
{
    for (int number = 1; number <= SlotCount; ++number) {
        if (number == exceptSlot || !willBeConnected(number))
            continue;
        Step step = Step::writing(pending, line);
        const Slot &target = slot(number);
        // A server that reads more slowly than lines come for it would make
        // us hold every line; past the bound it is given up instead.
        if (target.waiting > 0 && target.waiting + costOf(target, step) > m_limits.waitingBytes
            && target.connection->isSending()) {
            failTooSlow(number, pending);
            continue;
        }
        add(number, std::move(step));
    }
}

// The slot takes no more writes: the running one is dropped, the waiting
// ones let go, each without a word, and the memory they held goes back.
void HubSession::dropWrites(int number, const QString &failure)
{
    Slot &target = slot(number);
    LineConnection &connection = *target.connection;
    QList<PendingPtr> dropped;
    if (target.running && target.steps.front().kind == Step::Write) {
        target.running = false;
        dropped.append(target.steps.front().pending);
        target.steps.pop_front();
    }
    connection.stopSending(failure);
    for (auto step = target.steps.begin(); step != target.steps.end();) {
        if (step->kind == Step::Write) {
            dropped.append(step->pending);
            step = target.steps.erase(step);
        } else {
            ++step;
        }
    }
    target.waiting = 0;
    target.waitingLines.clear();
    target.steps.shrink_to_fit();
    m_releaseDue = true;
    for (const PendingPtr &pending : dropped)
        resolve(pending, QString(), QString());
}

// Treated as a slot whose write failed, told once by the request whose line
// would have passed the bound; later relays leave it out without a word.
void HubSession::failTooSlow(int number, const PendingPtr &pending)
{
    Slot &target = slot(number);
    dropWrites(number, tooSlowText());
    target.skipReported = true;
    pending->failures.append({target.connection->serverName(), tooSlowText()});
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
void HubSession::guarded(int number, Work work) noexcept
{
    try {
        work();
    } catch (const std::exception &) {
        try {
            lineLost(number, QStringLiteral("Out of memory. The connection was closed."));
        } catch (const std::exception &) {
            slot(number).connection->closeConnection();
        }
    }
}

void HubSession::connectAll(const QList<ServerAddress> &servers, const QString &stoppedBy)
{
    assertOnOwnThread();
    Q_ASSERT(servers.size() <= SlotCount);
    auto pending = std::make_shared<Pending>(Request::ConnectAll);
    pending->stoppedBy = stoppedBy;
    m_connectPasses.push_back(pending);
    const int count = int(qMin(servers.size(), qsizetype(SlotCount)));
    for (int number = 1; number <= count; ++number) {
        const ServerAddress &server = servers[number - 1];
        // Whether the slot is connected by then is known when its turn
        // comes, after what it was asked to do before.
        pending->results[number - 1] = ConnectResult::Pending;
        add(number, Step::connecting(pending, server.host, server.port, server.name));
    }
    // Failures known already are told once the slots before them are done.
    reportConnects(pending);
    advanceAll();
    issue(pending);
}

void HubSession::disconnectAll()
{
    assertOnOwnThread();
    auto pending = std::make_shared<Pending>(Request::DisconnectAll);
    for (int number = 1; number <= SlotCount; ++number) {
        giveUpConnects(number);
        add(number, Step::disconnecting(pending));
    }
    advanceAll();
    issue(pending);
}

void HubSession::send(const QByteArray &line)
{
    assertOnOwnThread();
    auto pending = std::make_shared<Pending>(Request::Send);
    queueWrites(pending, line, 0);
    advanceAll();
    issue(pending);
    releaseMemory();
}

void HubSession::poll()
{
    assertOnOwnThread();
    auto pending = std::make_shared<Pending>(Request::Poll);
    // Every connected slot is heard in every pass: a silent or unconnected
    // slot does not keep the ones after it from speaking.
    for (int number = 1; number <= SlotCount; ++number) {
        LineConnection &source = connection(number);
        if (!source.isConnected() || !willBeConnected(number))
            continue;
        // The event loop may not have told of bytes that are there already.
        source.readArrived();
        if (source.hasLine()) {
            // An empty line is taken and reads as nothing: this slot says
            // nothing in this pass.
            const QByteArray line = source.takeLine();
            if (line.isEmpty())
                continue;
            emit lineReceived(number, line);
            queueWrites(pending, line, number);
        } else if (source.hasEnded()) {
            // The server closed or the connection broke, and every line it
            // sent before has been taken: this slot is done until it is
            // connected again, once what it was asked to write is written.
            add(number, Step::disconnecting(nullptr));
        }
    }
    advanceAll();
    issue(pending);
    releaseMemory();
}

void HubSession::close()
{
    assertOnOwnThread();
    m_closing = true;
    auto pending = std::make_shared<Pending>(Request::Close);
    for (int number = 1; number <= SlotCount; ++number) {
        giveUpConnects(number);
        LineConnection &target = connection(number);
        target.setFinalWriteDeadline(QDeadlineTimer(m_limits.waits[number - 1].writeMs));
        add(number, Step::disconnecting(pending));
    }
    advanceAll();
    issue(pending);
}

void HubSession::cancelWait(quint64 waitNumber)
{
    assertOnOwnThread();
    for (Slot &each : m_slots) {
        if (each.connection->cancelWait(waitNumber))
            return;
    }
}

} // namespace Tolvane
