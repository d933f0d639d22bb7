#pragma once

#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The servers the benchmarks talk to: the ends of one connection, and what a
// server does at its end, each with one small buffer of its own so that its
// side takes no memory that counts.
namespace Tolvane::Bench {

// A server listening on 127.0.0.1 at a port of the system's choosing, for
// the hub to connect to as it reaches its servers.
struct LoopbackListener
{
    int fd = -1;
    int port = 0;

    LoopbackListener() = default;
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;
    ~LoopbackListener()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool listen()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        port = ntohs(address.sin_port);
        return true;
    }
    // The server's end of a connection made already (it waits in the listen
    // queue), blocking; -1 on failure.
    int accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// Both ends of one blocking stream connection, each owned by whoever takes
// it (std::exchange); what is left is closed with the pair.
struct SocketPair
{
    int client = -1;
    int server = -1;

    SocketPair() = default;
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    ~SocketPair() { closeBoth(); }

    // Over TCP on 127.0.0.1, as the hub reaches its servers.
    bool openLoopback()
    {
        LoopbackListener listener;
        if (!listener.listen())
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(listener.port));
        // A loopback connect completes from the listen queue before accept.
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = client >= 0 && ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && (server = listener.accept()) >= 0;
        if (!ok)
            closeBoth();
        return ok;
    }
    void closeBoth()
    {
        if (client >= 0)
            ::close(std::exchange(client, -1));
        if (server >= 0)
            ::close(std::exchange(server, -1));
    }
};

constexpr qint64 ServerPiece = 64 * 1024;

inline bool sendAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

// "Key$$$", `valueBytes` of value and CR LF, sent in pieces from one small
// buffer, then the end.
inline void serveLongLine(int fd, qint64 valueBytes)
{
    static const std::vector<char> piece(size_t(ServerPiece), 'v');
    bool ok = sendAll(fd, "Key$$$", 6);
    for (qint64 left = valueBytes; ok && left > 0; left -= ServerPiece)
        ok = sendAll(fd, piece.data(), std::min(left, ServerPiece));
    if (ok)
        sendAll(fd, "\r\n", 2);
    ::close(fd);
}
constexpr qint64 servedBytes(qint64 valueBytes)
{
    return 6 + valueBytes + 2;
}

// A line of one-byte fields: "k$$$v$$$" `pairs` times, then "k$$$v" and
// CR LF, sent in pieces from one small buffer; it decodes into pairs + 1
// entries. The end only when `close` says so.
constexpr qint64 DensePair = 8;
inline bool serveDenseLine(int fd, qint64 pairs, bool close = true)
{
    static const std::vector<char> piece = [] {
        std::vector<char> bytes;
        for (qint64 i = 0; i < ServerPiece / DensePair; ++i)
            bytes.insert(bytes.end(), {'k', '$', '$', '$', 'v', '$', '$', '$'});
        return bytes;
    }();
    bool ok = true;
    for (qint64 left = pairs * DensePair; ok && left > 0; left -= ServerPiece)
        ok = sendAll(fd, piece.data(), std::min(left, ServerPiece));
    ok = ok && sendAll(fd, "k$$$v\r\n", 7);
    if (close)
        ::close(fd);
    return ok;
}
// The bytes of that line, CR LF included.
constexpr qint64 denseServedBytes(qint64 pairs)
{
    return pairs * DensePair + 7;
}

// Everything read into one small buffer until the end, then closed; how
// many bytes were read.
inline qint64 readToEnd(int fd)
{
    static thread_local char piece[ServerPiece];
    qint64 total = 0;
    for (ssize_t got; (got = ::recv(fd, piece, sizeof piece, 0)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        total += got;
    }
    ::close(fd);
    return total;
}

} // namespace Tolvane::Bench
