#include "lineclient.h"

#include "failure.h"
#include "hostwithport.h"
#include "socketerror.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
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

// One address of a server, as the system's resolver writes it (IPv4 or
// IPv6, an IPv6 one with its scope).
struct Endpoint
{
    sockaddr_storage address{};
    socklen_t length = 0;

    int family() const { return address.ss_family; }
    void setPort(quint16 port)
    {
        if (family() == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port = htons(port);
        else
            reinterpret_cast<sockaddr_in *>(&address)->sin_port = htons(port);
    }
    bool sameHost(const Endpoint &other) const
    {
        if (family() != other.family())
            return false;
        if (family() == AF_INET6) {
            const auto &mine = *reinterpret_cast<const sockaddr_in6 *>(&address);
            const auto &theirs = *reinterpret_cast<const sockaddr_in6 *>(&other.address);
            return IN6_ARE_ADDR_EQUAL(&mine.sin6_addr, &theirs.sin6_addr) && mine.sin6_scope_id == theirs.sin6_scope_id;
        }
        return reinterpret_cast<const sockaddr_in *>(&address)->sin_addr.s_addr
            == reinterpret_cast<const sockaddr_in *>(&other.address)->sin_addr.s_addr;
    }
};
using Endpoints = std::vector<Endpoint>;

// The stream addresses getaddrinfo() gives for `name`, in its order; none when
// it finds nothing.
Endpoints addressesOf(const char *name, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return {};
    Endpoints endpoints;
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Endpoint endpoint;
        std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
        endpoint.length = entry->ai_addrlen;
        endpoints.push_back(endpoint);
    }
    freeaddrinfo(found);
    return endpoints;
}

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
    Endpoints addresses;
};

Failure connectCancelled(const QString &server)
{
    return Failure(QStringLiteral("Connecting to %1 was cancelled.").arg(server));
}

// Both families, but only those this machine has an address of its own in
// (AI_ADDRCONFIG): a name with an IPv6 address is not tried over IPv6 from
// a machine that has no IPv6 route.
Endpoints lookUp(const QByteArray &name, WaitPolicy::Wait &wait, QDeadlineTimer deadline, const QString &server)
{
    auto lookup = std::make_shared<Lookup>();
    if (lookup->fd < 0)
        throw socketError(errno);
    try {
        std::thread([lookup, name] {
            Endpoints addresses = addressesOf(name.constData(), AI_ADDRCONFIG);
            {
                const std::lock_guard lock(lookup->mutex);
                lookup->addresses = std::move(addresses);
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
        return {};
    case Outcome::Cancelled:
        throw connectCancelled(server);
    }
    const std::lock_guard lock(lookup->mutex);
    return std::move(lookup->addresses);
}

// "localhost" is this machine over either family, whatever the resolver
// says: hosts files often list it for IPv4 alone, and AI_ADDRCONFIG drops ::1
// on a machine whose only IPv6 address is ::1. So a server on only ::1 is
// reached by that name as well as one on only 127.0.0.1.
bool isLocalhost(QByteArray name)
{
    if (name.endsWith('.'))
        name.chop(1);
    return name.compare("localhost", Qt::CaseInsensitive) == 0;
}

void addLoopback(Endpoints &addresses)
{
    for (const char *loopback : {"127.0.0.1", "::1"}) {
        for (const Endpoint &address : addressesOf(loopback, AI_NUMERICHOST)) {
            if (std::none_of(addresses.begin(), addresses.end(),
                             [&](const Endpoint &known) { return known.sameHost(address); }))
                addresses.push_back(address);
        }
    }
}

// Every address of `host` in the order to try them. An IPv4 or IPv6
// address stands for itself: an IPv6 one may carry a scope ("fe80::1%eth0")
// and may be in brackets as URLs write it ("[::1]"); brackets hold nothing
// else. Anything else is a name for the system's resolver, unless it holds a
// colon.
Endpoints resolve(const QString &host, WaitPolicy::Wait &wait, QDeadlineTimer deadline, const QString &server)
{
    QByteArray name = host.toLocal8Bit();
    const bool bracketed = name.size() >= 2 && name.startsWith('[') && name.endsWith(']');
    if (bracketed)
        name = name.sliced(1, name.size() - 2);
    if (name.isEmpty())
        return {};
    // A numeric address needs no lookup thread: nothing is asked of the network.
    Endpoints addresses = addressesOf(name.constData(), AI_NUMERICHOST);
    if (bracketed)
        std::erase_if(addresses, [](const Endpoint &address) { return address.family() != AF_INET6; });
    // No name holds a colon: such a text that is no IPv6 address is nobody,
    // and the system's resolver is not asked about it.
    if (!addresses.empty() || bracketed || name.contains(':'))
        return addresses;
    addresses = lookUp(name, wait, deadline, server);
    // A lookup that ran out the bound leaves no time to try anything.
    if (isLocalhost(name) && !deadline.hasExpired())
        addLoopback(addresses);
    return addresses;
}

// Starts a connect to `address` and waits for its outcome; the connected
// descriptor, or -1 with the error in `error`. Raises when cancelled.
int connectTo(const Endpoint &address, WaitPolicy::Wait &wait, QDeadlineTimer deadline, const QString &server,
              int &error)
{
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // A non-blocking connect goes on in the background (an interrupted one
    // too); the socket turns writable once it has succeeded or failed.
    error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address.address), address.length) < 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            Outcome outcome = Outcome::Cancelled;
            try {
                outcome = wait.until(fd, POLLOUT, deadline);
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
    }
    if (error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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
    return m_serverName.isEmpty() ? hostWithPort(m_host, QString::number(m_port)) : m_serverName;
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
    const QString server = serverName();
    const std::unique_ptr<WaitPolicy::Wait> wait = m_waitPolicy->begin({WaitPolicy::Purpose::Connecting, server});
    Endpoints addresses = resolve(m_host, *wait, deadline, server);
    if (addresses.empty())
        throw Failure(QStringLiteral("Host not found: %1").arg(m_host));

    // Each address in turn until one connects, all within the one bound.
    // When all fail, the first address's error is told (the resolver ranked
    // it first, or it is the only one), unless the bound ran out.
    int firstError = 0;
    int fd = -1;
    for (Endpoint &address : addresses) {
        address.setPort(quint16(m_port));
        int error = 0;
        fd = connectTo(address, *wait, deadline, server, error);
        if (fd >= 0)
            break;
        firstError = firstError ? firstError : error;
        if (deadline.hasExpired()) {
            firstError = ETIMEDOUT;
            break;
        }
    }
    if (fd < 0)
        throw socketError(firstError);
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
