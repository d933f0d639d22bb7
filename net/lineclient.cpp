#include "lineclient.h"

#include "failure.h"
#include "socketerror.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Tolvane {

namespace {

constexpr qsizetype ReceiveChunk = 256 * 1024;
// A line at least this long is handed over in the receive buffer rather
// than copied out of it.
constexpr qsizetype HandOverLength = ReceiveChunk;

using Outcome = WaitPolicy::Outcome;

// A name lookup on a thread of its own (the system's resolver blocks for as
// long as it likes) that tells it is done through an eventfd, so the caller
// can wait for it like for a socket and drop it at any time. Whoever lets go
// last, the caller or the thread, closes the descriptor.
struct Lookup
{
    Lookup() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Lookup()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Lookup(const Lookup &) = delete;
    Lookup &operator=(const Lookup &) = delete;

    const int fd;
    std::mutex mutex;
    std::optional<in_addr> address;
};

Failure connectCancelled(const QString &server)
{
    return Failure(QStringLiteral("Connecting to %1 was cancelled.").arg(server));
}

std::optional<in_addr> lookUpIPv4(const QByteArray &name, WaitPolicy::Wait &wait, QDeadlineTimer deadline,
                                  const QString &server)
{
    auto lookup = std::make_shared<Lookup>();
    if (lookup->fd < 0)
        throw socketError(errno);
    try {
        std::thread([lookup, name] {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo *found = nullptr;
            std::optional<in_addr> address;
            if (getaddrinfo(name.constData(), nullptr, &hints, &found) == 0 && found) {
                address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
                freeaddrinfo(found);
            }
            {
                const std::lock_guard lock(lookup->mutex);
                lookup->address = address;
            }
            const quint64 done = 1;
            [[maybe_unused]] const ssize_t written = ::write(lookup->fd, &done, sizeof done);
        }).detach();
    } catch (const std::system_error &error) {
        // No thread to look the name up (the system is out of threads): this
        // connect fails, the next one may do better.
        throw Failure(QStringLiteral("Host not found: %1\r\n%2")
                          .arg(QString::fromLocal8Bit(name), QString::fromLocal8Bit(error.what())));
    }
    switch (wait.until(lookup->fd, POLLIN, deadline)) {
    case Outcome::Ready:
        break;
    case Outcome::TimedOut:
        return std::nullopt;
    case Outcome::Cancelled:
        throw connectCancelled(server);
    }
    const std::lock_guard lock(lookup->mutex);
    return lookup->address;
}

// The first IPv4 address of `host`: a dotted address as it stands, anything
// else through the system's resolver.
std::optional<in_addr> resolveIPv4(const QString &host, WaitPolicy::Wait &wait, QDeadlineTimer deadline,
                                   const QString &server)
{
    const QByteArray name = host.toLocal8Bit();
    if (name.isEmpty())
        return std::nullopt;
    in_addr address{};
    if (inet_pton(AF_INET, name.constData(), &address) == 1)
        return address;
    return lookUpIPv4(name, wait, deadline, server);
}

} // namespace

LineClient::~LineClient()
{
    disconnect();
}

void LineClient::assertOnOwnThread() const
{
    Q_ASSERT_X(QThread::currentThread() == m_thread, "LineClient", "called from a thread other than the client's");
}

QString LineClient::serverName() const
{
    return m_serverName.isEmpty() ? QStringLiteral("%1:%2").arg(m_host).arg(m_port) : m_serverName;
}

void LineClient::connectToServer()
{
    assertOnOwnThread();
    if (isConnected())
        throw Failure(QStringLiteral("Already connected."));

    m_buffer.clear();
    m_head = 0;
    m_scanned = 0;

    if (m_port < 0 || m_port > 65535)
        throw Failure(QStringLiteral("Invalid port %1").arg(m_port));
    const QDeadlineTimer deadline(m_connectTimeoutMs);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(m_port));
    const QString server = serverName();
    const std::unique_ptr<WaitPolicy::Wait> wait = m_waitPolicy->begin({WaitPolicy::Purpose::Connecting, server});
    const std::optional<in_addr> host = resolveIPv4(m_host, *wait, deadline, server);
    if (!host)
        throw Failure(QStringLiteral("Host not found: %1").arg(m_host));
    address.sin_addr = *host;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw socketError(errno);
    // A non-blocking connect goes on in the background (an interrupted one
    // too); the socket turns writable once it has succeeded or failed.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        int error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            Outcome outcome = Outcome::Cancelled;
            try {
                outcome = wait->until(fd, POLLOUT, deadline);
            } catch (...) {
                ::close(fd);
                throw;
            }
            socklen_t length = sizeof error;
            if (outcome == Outcome::Cancelled) {
                ::close(fd);
                throw connectCancelled(server);
            }
            if (outcome == Outcome::TimedOut)
                error = ETIMEDOUT;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
                error = errno;
        }
        if (error != 0) {
            ::close(fd);
            throw socketError(error);
        }
    }
    adoptConnectedSocket(fd);
}

void LineClient::adoptConnectedSocket(int fd)
{
    assertOnOwnThread();
    if (isConnected())
        throw Failure(QStringLiteral("Already connected."));
    m_buffer.clear();
    m_head = 0;
    m_scanned = 0;
    // Connected: from here on every wait goes through poll() with a bound.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    m_fd = fd;
    m_sending = true;
}

void LineClient::disconnect() noexcept
{
    assertOnOwnThread();
    if (!isConnected())
        return;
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
}

void LineClient::shutDownSending() noexcept
{
    if (!isSending())
        return;
    ::shutdown(m_fd, SHUT_WR);
    m_sending = false;
}

void LineClient::writeLine(QByteArrayView line)
{
    assertOnOwnThread();
    if (!isSending())
        throw Failure(QStringLiteral("Not Connected"));
    // Whatever went wrong, part of the line may have left: another line on
    // this connection would start in the middle of it. The peer gets the end
    // of our sending instead, and we go on hearing it.
    try {
        writeAll(line);
    } catch (...) {
        shutDownSending();
        throw;
    }
}

void LineClient::writeAll(QByteArrayView line)
{
    const std::unique_ptr<WaitPolicy::Wait> wait
        = m_waitPolicy->begin({WaitPolicy::Purpose::Sending, serverName(), line.size() + 2});
    qint64 handedOver = 0;

    // Line and terminator leave as one piece without copying a long line.
    static const char terminator[] = "\r\n";
    iovec pieces[2] = {
        {const_cast<char *>(line.data()), size_t(line.size())},
        {const_cast<char *>(terminator), 2},
    };
    int first = line.isEmpty() ? 1 : 0;
    QDeadlineTimer deadline(m_writeTimeoutMs);
    while (first < 2) {
        msghdr message{};
        message.msg_iov = pieces + first;
        message.msg_iovlen = size_t(2 - first);
        const ssize_t sent = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throw socketError(errno);
            // The system's buffers are full: wait for room, but not forever.
            switch (wait->until(m_fd, POLLOUT, deadline)) {
            case Outcome::Ready:
                continue;
            case Outcome::TimedOut:
                throw socketError(ETIMEDOUT);
            case Outcome::Cancelled:
                throw Failure(QStringLiteral("Sending to %1 was cancelled.").arg(serverName()));
            }
        }
        deadline.setRemainingTime(m_writeTimeoutMs); // progress restarts the wait
        handedOver += sent;
        wait->progress(handedOver);
        size_t left = size_t(sent);
        while (first < 2 && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (first < 2) {
            pieces[first].iov_base = static_cast<char *>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
}

void LineClient::dropConsumedBytes()
{
    if (m_head == 0)
        return;
    // Moved down in place: QByteArray::remove() would only move the start
    // and leave room before it that growing cannot use.
    char *const bytes = m_buffer.data();
    const qsizetype rest = m_buffer.size() - m_head;
    std::copy(bytes + m_head, bytes + m_buffer.size(), bytes);
    m_buffer.truncate(rest);
    m_head = 0;
}

QByteArray LineClient::takeLine(qsizetype lf)
{
    qsizetype end = lf;
    if (end > m_head && m_buffer.at(end - 1) == '\r')
        --end;
    const qsizetype length = end - m_head;
    const qsizetype rest = m_buffer.size() - (lf + 1);
    m_scanned = 0;
    if (length >= HandOverLength && rest <= length / 8) {
        // A long line that ends at or near the end of the buffer leaves in
        // the buffer itself; only the few bytes after it are copied. Copying
        // the line instead would hold it twice at once. (Bytes before it are
        // rare: growing the buffer for the line drops them.)
        const qsizetype head = m_head;
        dropConsumedBytes();
        QByteArray remainder = m_buffer.sliced(lf + 1 - head);
        QByteArray line = std::move(m_buffer);
        line.truncate(end - head);
        m_buffer = std::move(remainder);
        return line;
    }
    QByteArray line = m_buffer.mid(m_head, length);
    m_head = lf + 1;
    // Drop consumed bytes once they outweigh the rest, so the buffer's cost
    // stays linear in what arrives.
    if (m_head > m_buffer.size() / 2) {
        dropConsumedBytes();
        // The room one long line needed is given back, or a server that
        // once sent 100 MiB would keep them taken for as long as it stays
        // connected.
        if (m_buffer.capacity() > 4 * ReceiveChunk && m_buffer.capacity() > 2 * m_buffer.size())
            m_buffer.squeeze();
    }
    return line;
}

QByteArray LineClient::readLine(int timeoutMs)
{
    assertOnOwnThread();
    const QDeadlineTimer budget(m_readBudgetMs);
    for (;;) {
        // A complete line in the buffer comes back without touching the
        // connection.
        const qsizetype available = m_buffer.size() - m_head;
        const qsizetype lf = m_buffer.indexOf('\n', m_head + m_scanned);
        if (lf >= 0)
            return takeLine(lf);
        m_scanned = available;

        if (!isConnected())
            throw Failure(QStringLiteral("Not Connected"));

        // A peer that keeps sending without a line end would keep every wait
        // short and the read going for ever; the budget ends it, and the
        // partial line waits in the buffer for the next read.
        if (budget.hasExpired())
            return {};
        const QDeadlineTimer wait(std::min<qint64>(timeoutMs, budget.remainingTime()));
        if (pollFor(m_fd, POLLIN, wait) == Outcome::TimedOut)
            return {};

        // Grown by a quarter at a time, not doubled: a long line is handed
        // over in this buffer, and its room beyond the line would go with it.
        if (m_buffer.capacity() < m_buffer.size() + ReceiveChunk) {
            dropConsumedBytes();
            if (m_buffer.capacity() < m_buffer.size() + ReceiveChunk)
                m_buffer.reserve(m_buffer.size() + ReceiveChunk + m_buffer.size() / 4);
        }
        const qsizetype oldSize = m_buffer.size();
        m_buffer.resize(oldSize + ReceiveChunk);
        ssize_t received;
        do {
            received = ::recv(m_fd, m_buffer.data() + oldSize, ReceiveChunk, 0);
        } while (received < 0 && errno == EINTR);
        m_buffer.resize(oldSize + std::max<ssize_t>(received, 0));

        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            throw socketError(errno);
        }
        if (received == 0) {
            // The peer has closed. A partial line is given up with one last
            // empty read; with nothing buffered the close is the failure.
            const bool partial = m_buffer.size() > m_head;
            disconnect();
            m_buffer.clear();
            m_head = 0;
            m_scanned = 0;
            if (partial)
                return {};
            throw Failure(QStringLiteral("Connection Closed Gracefully."));
        }
    }
}

} // namespace Tolvane
