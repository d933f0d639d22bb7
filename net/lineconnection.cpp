#include "lineconnection.h"

#include "entryguard.h"
#include "namelookup.h"
#include "socketerror.h"

#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <new>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Tolvane {

namespace {

// How often a shown wait tells its progress, at most.
constexpr qint64 ProgressIntervalMs = 50;
// Bytes read or written for one connection before the event loop hears the
// others again: one fast peer must not starve the rest.
constexpr int ReceivesPerEvent = 16;
constexpr int SendsPerEvent = 16;
// What one gather write is given at most: the system's own limit on pieces,
// and about as many bytes as any socket takes at once, so that a write of
// few bytes does not describe a whole long line of small pieces each time.
#ifdef IOV_MAX
constexpr int PiecesPerSend = IOV_MAX < 1024 ? IOV_MAX : 1024;
#else
constexpr int PiecesPerSend = 16;
#endif
constexpr qint64 BytesPerSend = qint64(8) << 20;

// Every wait of every connection has a number of its own.
std::atomic<quint64> lastWaitNumber{0};

QTimer *singleShotTimer(QObject *parent)
{
    auto *timer = new QTimer(parent);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    return timer;
}

} // namespace

LineConnection::LineConnection(QObject *parent, PeerBudget *budget, WaitBounds bounds, int connectedSocket)
    : QObject(parent),
      m_ownBudget(budget ? nullptr : std::make_unique<PeerBudget>()),
      m_budget(budget ? budget : m_ownBudget.get()),
      m_budgetHolder(m_budget->addHolder([this] { endOverBudget(); })),
      m_bounds(bounds),
      m_lookup(new NameLookup(this)),
      m_connectBound(singleShotTimer(this)),
      m_received(m_budget, m_budgetHolder),
      m_writeBound(singleShotTimer(this)),
      m_showTimer(singleShotTimer(this))
{
    connect(m_connectBound, &QTimer::timeout, this, [this] { guarded([this] { connectTimedOut(); }); });
    connect(m_writeBound, &QTimer::timeout, this, [this] { guarded([this] { writeTimedOut(); }); });
    connect(m_showTimer, &QTimer::timeout, this, [this] {
        guarded([this] {
            m_waitShown = true;
            m_nextProgressReport.setRemainingTime(ProgressIntervalMs);
            m_wait.report = Wait::Report::Shown;
            emit waitChanged(m_wait);
        });
    });
    if (connectedSocket >= 0) {
        ::fcntl(connectedSocket, F_SETFL, ::fcntl(connectedSocket, F_GETFL) | O_NONBLOCK);
        becomeConnected(connectedSocket);
    }
}

// Nothing thrown may leave a notifier's, a timer's or the lookup's slot: the
// connect, the write or the reading under way fails instead, and only that.
template<typename Work>
void LineConnection::guarded(Work work)
{
    guardEntry(work, [this](const QString &caught) {
        const QString failure = caught.endsWith(u'.') ? caught : caught + u'.';
        try {
            if (isConnecting() || m_connectBound->isActive()) {
                // A connect whose end is not told yet fails, with whatever it opened.
                closeConnection();
                endConnect(failConnect(failure));
            } else if (m_writing) {
                failWrite(failure);
                emit writeFailed(m_failure);
            } else if (isConnected() && !m_ended) {
                loseLine(failure + QStringLiteral(" The connection was closed."));
            }
        } catch (...) {
            giveUpConnect();
            closeConnection();
            throw;
        }
    });
}

LineConnection::~LineConnection()
{
    giveUpConnect();
    closeConnection();
    m_budget->removeHolder(m_budgetHolder);
}

void LineConnection::assertOnOwnThread() const
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "LineConnection", "called from a thread other than its own");
}

void LineConnection::setServerName(const QString &name)
{
    assertOnOwnThread();
    m_serverName = name;
}

// ---- waits

void LineConnection::beginWait(WaitPurpose purpose, qint64 total)
{
    m_wait = {++lastWaitNumber, purpose, m_serverName, total};
    m_waitShown = false;
    m_showTimer->start(ShowWaitAfterMs);
}

void LineConnection::reportProgress(qint64 done)
{
    m_wait.done = done;
    if (m_waitShown && m_nextProgressReport.hasExpired()) {
        m_nextProgressReport.setRemainingTime(ProgressIntervalMs);
        m_wait.report = Wait::Report::Progress;
        emit waitChanged(m_wait);
    }
}

void LineConnection::endWait()
{
    m_showTimer->stop();
    const quint64 number = std::exchange(m_wait.number, 0);
    if (!std::exchange(m_waitShown, false))
        return;
    Wait ended = m_wait;
    ended.number = number;
    ended.report = Wait::Report::Ended;
    emit waitChanged(ended);
}

bool LineConnection::cancelWait(quint64 waitNumber)
{
    assertOnOwnThread();
    if (waitNumber == 0 || waitNumber != m_wait.number)
        return false;
    if (isConnecting()) {
        endConnect(failConnect(QStringLiteral("Connecting to %1 was cancelled.").arg(m_serverName)));
    } else if (m_writing) {
        failWrite(QStringLiteral("Sending to %1 was cancelled.").arg(m_serverName));
        emit writeFailed(m_failure);
    }
    return true;
}

// ---- connecting

LineConnection::Outcome LineConnection::connectToServer(const QString &host, qint64 port)
{
    assertOnOwnThread();
    if (isConnected() || isConnecting()) {
        m_failure = QStringLiteral("Already connected.");
        return Outcome::Failed;
    }
    m_received.clear();
    if (port < 0 || port > 65535) {
        m_failure = QStringLiteral("Invalid port %1").arg(port);
        return Outcome::Failed;
    }
    m_port = quint16(port);
    HostAddresses found = parseHost(host);
    if (found.numeric.empty() && found.nameToLookUp.isEmpty()) {
        m_failure = QStringLiteral("Host not found: %1").arg(host);
        return Outcome::Failed;
    }
    m_firstError = 0;
    m_connectDeadline.setRemainingTime(m_bounds.connectMs);
    if (!found.nameToLookUp.isEmpty()) {
        QString whyNot;
        m_lookedUpName = found.nameToLookUp;
        if (!m_lookup->start(
                found.nameToLookUp,
                [this](Endpoints addresses) { guarded([&] { addressesFound(std::move(addresses)); }); },
                whyNot)) {
            m_failure = QStringLiteral("Host not found: %1\r\n%2").arg(host, whyNot);
            return Outcome::Failed;
        }
        m_resolving = true;
        beginWait(WaitPurpose::Connecting, 0);
        m_connectBound->start(m_bounds.connectMs);
        return Outcome::Underway;
    }
    m_addresses = std::move(found.numeric);
    m_nextAddress = 0;
    beginWait(WaitPurpose::Connecting, 0);
    m_connectBound->start(m_bounds.connectMs);
    const Outcome outcome = tryNextAddress();
    if (outcome == Outcome::Done) {
        m_connectBound->stop();
        endWait();
    }
    return outcome;
}

void LineConnection::addressesFound(Endpoints addresses)
{
    m_resolving = false;
    // A lookup that ran out the bound leaves no time to try anything.
    if (!m_connectDeadline.hasExpired())
        addLoopbackForLocalhost(m_lookedUpName, addresses);
    if (addresses.empty()) {
        endConnect(failConnect(QStringLiteral("Host not found: %1").arg(QString::fromLocal8Bit(m_lookedUpName))));
        return;
    }
    m_addresses = std::move(addresses);
    m_nextAddress = 0;
    endConnect(tryNextAddress());
}

// Each address in turn until one connects, all within the one bound. When
// all fail, the first address's error is told (the resolver ranked it first,
// or it is the only one), unless the bound ran out.
LineConnection::Outcome LineConnection::tryNextAddress()
{
    while (m_nextAddress < m_addresses.size()) {
        if (m_connectDeadline.hasExpired())
            return failConnect(socketError(ETIMEDOUT).text());
        Endpoint &address = m_addresses[m_nextAddress++];
        address.setPort(m_port);
        const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            m_firstError = m_firstError ? m_firstError : errno;
            continue;
        }
        // A non-blocking connect goes on in the background (an interrupted
        // one too); the socket turns writable once it has succeeded or failed.
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address.address), address.length) == 0) {
            becomeConnected(fd);
            return Outcome::Done;
        }
        const int error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            m_connectFd = fd;
            m_connectNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(m_connectNotifier, &QSocketNotifier::activated, this, [this] { guarded([this] { connectProgressed(); }); });
            return Outcome::Underway;
        }
        ::close(fd);
        m_firstError = m_firstError ? m_firstError : error;
    }
    return failConnect(socketError(m_firstError ? m_firstError : ECONNREFUSED).text());
}

void LineConnection::connectProgressed()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_connectFd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    delete m_connectNotifier;
    m_connectNotifier = nullptr;
    const int fd = std::exchange(m_connectFd, -1);
    if (error == 0) {
        becomeConnected(fd);
        endConnect(Outcome::Done);
        return;
    }
    ::close(fd);
    m_firstError = m_firstError ? m_firstError : error;
    endConnect(tryNextAddress());
}

void LineConnection::connectTimedOut()
{
    if (!isConnecting())
        return;
    // A lookup that did not answer in time found nobody.
    endConnect(failConnect(m_resolving ? QStringLiteral("Host not found: %1").arg(QString::fromLocal8Bit(m_lookedUpName))
                                       : socketError(ETIMEDOUT).text()));
}

LineConnection::Outcome LineConnection::failConnect(const QString &failure)
{
    giveUpConnect();
    m_failure = failure;
    return Outcome::Failed;
}

// Tells a Underway connect's end, if it has ended.
void LineConnection::endConnect(Outcome outcome)
{
    if (outcome == Outcome::Underway)
        return;
    m_connectBound->stop();
    endWait();
    emit connectEnded(outcome == Outcome::Done ? QString() : m_failure);
}

void LineConnection::giveUpConnect()
{
    assertOnOwnThread();
    if (m_resolving) {
        m_lookup->giveUp();
        m_resolving = false;
    }
    delete m_connectNotifier;
    m_connectNotifier = nullptr;
    if (m_connectFd >= 0)
        ::close(std::exchange(m_connectFd, -1));
    m_addresses.clear();
    m_connectBound->stop();
    if (m_wait.number && m_wait.purpose == WaitPurpose::Connecting)
        endWait();
}

void LineConnection::becomeConnected(int fd)
{
    m_fd = fd;
    m_sending = true;
    m_ended = false;
    m_readFailure = QString();
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { guarded([this] { socketReadable(); }); });
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { guarded([this] { socketWritable(); }); });
    updateReading();
}

void LineConnection::closeConnection()
{
    assertOnOwnThread();
    if (m_writing) {
        m_writing = false;
        m_line = LinePieces();
        m_writeBound->stop();
        endWait();
    }
    if (!isConnected())
        return;
    // The notifiers go before their descriptor does.
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    ::shutdown(m_fd, SHUT_WR);
    // Closing a socket that still holds unread input makes the system reset
    // the connection, which throws away whatever written bytes are still on
    // their way to the peer. That input is dropped anyway, so discard it
    // first (without waiting; bounded in case the peer keeps sending) and
    // the peer gets every byte and then an orderly end.
    char discard[64 * 1024];
    for (int i = 0; i < 256; ++i) {
        const ssize_t received = ::recv(m_fd, discard, sizeof discard, MSG_DONTWAIT);
        if (received <= 0 && !(received < 0 && errno == EINTR))
            break;
    }
    ::close(m_fd);
    m_fd = -1;
    m_sending = false;
    m_ended = false;
    m_received.clear();
}

// ---- writing

LineConnection::Outcome LineConnection::writeLine(const LinePieces &line)
{
    assertOnOwnThread();
    Q_ASSERT(!m_writing);
    if (!isSending()) {
        m_failure = QStringLiteral("Not Connected");
        return Outcome::Failed;
    }
    m_line = line;
    m_piece = 0;
    m_pieceDone = 0;
    m_lineDone = 0;
    m_writing = true;
    const Outcome outcome = pushLine();
    if (outcome == Outcome::Underway) {
        beginWait(WaitPurpose::Sending, m_line.size() + 2);
        m_wait.done = m_lineDone;
        restartWriteBound();
        m_writeNotifier->setEnabled(true);
    }
    return outcome;
}

void LineConnection::restartWriteBound()
{
    qint64 bound = m_bounds.writeMs;
    if (!m_finalDeadline.isForever())
        bound = std::min(bound, m_finalDeadline.remainingTime());
    m_writeBound->start(int(std::max<qint64>(bound, 0)));
}

void LineConnection::setFinalWriteDeadline(QDeadlineTimer deadline)
{
    assertOnOwnThread();
    m_finalDeadline = deadline;
    if (m_writing)
        restartWriteBound();
}

// Hands the system what it takes of the line's pieces and its CR LF, each
// piece where it lies, in gather writes; Underway when the system's buffers
// are full.
LineConnection::Outcome LineConnection::pushLine()
{
    static const char terminator[] = "\r\n";
    const QList<QByteArray> &pieces = m_line.pieces();
    const qint64 total = m_line.size() + 2;
    for (int sends = 0; sends < SendsPerEvent; ++sends) {
        advanceWritten(0); // past empty pieces: the first part has bytes
        iovec parts[PiecesPerSend];
        int count = 0;
        qint64 given = 0;
        qsizetype index = m_piece;
        // One part is kept for the CR LF; empty pieces count too, so that
        // a run of them is passed over in bounded steps.
        for (; index < pieces.size() && index - m_piece < PiecesPerSend - 1 && given < BytesPerSend; ++index) {
            const QByteArray &piece = pieces.at(index);
            const qsizetype from = index == m_piece ? m_pieceDone : 0;
            if (from < piece.size()) {
                parts[count++] = {const_cast<char *>(piece.constData()) + from, size_t(piece.size() - from)};
                given += piece.size() - from;
            }
        }
        if (index == pieces.size()) {
            const qsizetype from = m_piece == pieces.size() ? m_pieceDone : 0;
            parts[count++] = {const_cast<char *>(terminator) + from, size_t(2 - from)};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        const ssize_t sent = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Outcome::Underway;
            failWrite(socketError(errno).text());
            return Outcome::Failed;
        }
        advanceWritten(sent);
        if (m_lineDone == total) {
            m_writing = false;
            m_line = LinePieces();
            m_writeBound->stop();
            if (m_wait.number && m_wait.purpose == WaitPurpose::Sending)
                endWait();
            return Outcome::Done;
        }
    }
    return Outcome::Underway;
}

// Moves the place of the next byte on by `sent` bytes, across as many
// pieces as they end, empty ones included.
void LineConnection::advanceWritten(qint64 sent)
{
    const QList<QByteArray> &pieces = m_line.pieces();
    m_lineDone += sent;
    while (m_piece < pieces.size()) {
        const qint64 left = pieces.at(m_piece).size() - m_pieceDone;
        if (sent < left) {
            m_pieceDone += sent;
            return;
        }
        sent -= left;
        ++m_piece;
        m_pieceDone = 0;
    }
    m_pieceDone += sent;
    Q_ASSERT(m_pieceDone <= 2);
}

void LineConnection::socketWritable()
{
    if (!m_writing) {
        m_writeNotifier->setEnabled(false);
        return;
    }
    const qint64 before = m_lineDone;
    switch (pushLine()) {
    case Outcome::Done:
        m_writeNotifier->setEnabled(false);
        emit lineWritten();
        return;
    case Outcome::Failed:
        emit writeFailed(m_failure);
        return;
    case Outcome::Underway:
        if (m_lineDone > before) {
            restartWriteBound(); // progress restarts the wait, up to a final deadline
            reportProgress(m_lineDone);
        }
        return;
    }
}

void LineConnection::writeTimedOut()
{
    if (!m_writing)
        return;
    failWrite(socketError(ETIMEDOUT).text());
    emit writeFailed(m_failure);
}

// Whatever went wrong, part of the line may have left: another line on this
// connection would start in the middle of it. The peer gets the end of our
// sending instead, and we go on hearing it.
void LineConnection::failWrite(const QString &failure)
{
    m_failure = failure;
    m_writing = false;
    m_line = LinePieces();
    m_writeBound->stop();
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    if (isSending()) {
        ::shutdown(m_fd, SHUT_WR);
        m_sending = false;
    }
    endWait();
}

void LineConnection::stopSending(const QString &failure)
{
    assertOnOwnThread();
    if (m_writing || isSending())
        failWrite(failure);
}

// ---- reading

void LineConnection::updateReading()
{
    if (m_readNotifier)
        m_readNotifier->setEnabled(!m_ended && !m_received.hasLine());
}

// Nothing thrown may leave a notifier's slot: a line that cannot be held
// ends this connection's reading, never the program.
void LineConnection::socketReadable()
{
    try {
        receiveArrived();
    } catch (const std::bad_alloc &) {
        guarded([this] { endOutOfMemory(); });
    }
}

void LineConnection::endOutOfMemory()
{
    // The line's memory goes first, so that telling of it finds some.
    const qsizetype held = m_budget->held(m_budgetHolder);
    m_received.clear();
    loseLine(QStringLiteral("Out of memory: %1 bytes were held for this server, more than could be held. "
                            "The connection was closed.")
                 .arg(held));
}

// A line that has arrived whole is never told as one without its end.
void LineConnection::endOverBudget()
{
    const qsizetype held = m_budget->held(m_budgetHolder);
    const qsizetype receiving = m_budget->held(m_budgetHolder, PeerBudget::Part::Receiving);
    const qsizetype arrived = m_received.partialLineBytes();
    if (!m_received.hasLine() && arrived > 0 && receiving >= held - receiving) {
        loseLine(QStringLiteral("Line too long: %1 bytes of it arrived without its end, more than can be held; "
                                "%2 bytes were held for this server. The connection was closed.")
                     .arg(arrived)
                     .arg(held));
        return;
    }
    loseLine(QStringLiteral("Too much held: %1 bytes were held for this server, more than can be held for every "
                            "server together. The connection was closed.")
                 .arg(held));
}

void LineConnection::loseLine(const QString &failure)
{
    m_received.clear();
    m_ended = true;
    m_readFailure = failure;
    updateReading();
    emit lineLost(failure);
}

void LineConnection::receiveArrived()
{
    for (int receives = 0; receives < ReceivesPerEvent; ++receives) {
        int error = 0;
        switch (m_received.receiveFrom(m_fd, error)) {
        case LineBuffer::Received::Data:
            if (m_received.hasLine()) {
                updateReading();
                return;
            }
            continue;
        case LineBuffer::Received::NothingYet:
            return;
        case LineBuffer::Received::TooLong:
            endOverBudget();
            return;
        case LineBuffer::Received::Error:
            m_readFailure = socketError(error).text();
            [[fallthrough]];
        case LineBuffer::Received::End:
            m_ended = true;
            updateReading();
            return;
        }
    }
}

void LineConnection::readArrived()
{
    assertOnOwnThread();
    if (m_readNotifier && m_readNotifier->isEnabled())
        socketReadable();
}

bool LineConnection::hasLine()
{
    assertOnOwnThread();
    return m_received.hasLine();
}

ReceivedLine LineConnection::takeLine()
{
    assertOnOwnThread();
    ReceivedLine line = m_received.takeLine();
    updateReading();
    return line;
}

} // namespace Tolvane
