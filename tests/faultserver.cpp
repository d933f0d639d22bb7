// A TCP server on 127.0.0.1 that misbehaves on command: the other end of the
// wire-fault tests, run as a process of its own so that it can also die.
//
//   faultserver [--rcvbuf BYTES] [--no-read]
//
// Listens on a free port and prints "port N". Then reads commands from
// standard input, one a line, and answers each with one line, "ok" or
// "error <reason>". Commands act on the one connection taken by `accept`:
//
//   accept              wait (at most 20 s) for the next connection
//   write HEX [COUNT]   queue the bytes given in hex, COUNT times (default 1)
//   trickle HEX COUNT MICROSECONDS
//                       queue the bytes COUNT times, one piece every
//                       MICROSECONDS (a peer that keeps sending slowly)
//   lines PREFIX COUNT  queue COUNT lines PREFIX$$$1 CR LF ... in one piece
//   close               after what is queued, close in order
//   reset               after what is queued, close with a reset
//   sync                answer once everything queued is handed to the system
//   received PATH [BYTES]
//                       once at least BYTES (default 0) have come since the
//                       last `received` and then nothing for 100 ms from the
//                       command on (at most 20 s), write those bytes to PATH
//
// Queued bytes go out as the client takes them, without holding up the
// answers, so a test can queue 100 MiB and then let the client read. Unless
// started with --no-read the server reads and keeps everything the client
// sends; with --no-read (and a small --rcvbuf, set before listening) it
// never reads, and the client's writes end up filling the socket buffers.
// End of standard input ends the program.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest a command waits for what it needs: far beyond what a loaded
// sanitizer run takes, and below the test's own hang limit, so that the test
// still hears the answer and can tell what was missing.
constexpr auto CommandLimit = 20s;

// Something queued for the connection: `total` bytes repeating `pattern`,
// or (with an empty pattern) a close.
struct Output
{
    std::string pattern;
    std::size_t total = 0;
    std::size_t sent = 0;
    bool reset = false;
    // A trickle: one pattern every `interval`, the next due at `due`.
    std::chrono::microseconds interval{0};
    Clock::time_point due{};
};


struct Server
{
    int listener = -1;
    int connection = -1;
    bool reading = true;
    bool peerClosed = false;
    std::deque<Output> queue;
    std::string received;

    // The command waiting to be answered, if any.
    std::string pending;
    std::string pendingArgument;
    std::size_t pendingBytes = 0;
    Clock::time_point deadline;
    Clock::time_point lastArrival;
};

void answer(const std::string &text)
{
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> fromHex(const std::string &hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2)
            return std::nullopt;
        bytes.push_back(char(value));
    }
    return bytes;
}

void closeConnection(Server &server, bool reset)
{
    if (server.connection < 0)
        return;
    if (reset) {
        const linger hard{1, 0};
        ::setsockopt(server.connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(server.connection);
    server.connection = -1;
    server.queue.clear();
}

// Hands queued bytes to the system until it takes no more; carries out a
// close when its turn comes.
void sendQueued(Server &server)
{
    static char chunk[256 * 1024];
    while (server.connection >= 0 && !server.queue.empty()) {
        Output &front = server.queue.front();
        if (front.pattern.empty()) {
            closeConnection(server, front.reset);
            return;
        }
        if (front.sent == front.total) {
            server.queue.pop_front();
            continue;
        }
        std::size_t size = std::min(sizeof chunk, front.total - front.sent);
        if (front.interval.count() > 0) {
            // Every piece that has come due since the last one, and no more.
            const Clock::time_point now = Clock::now();
            if (now < front.due)
                return;
            const std::size_t pieces = 1 + std::size_t((now - front.due) / front.interval);
            size = std::min(size, pieces * front.pattern.size());
            front.due += front.interval * long(pieces);
        }
        for (std::size_t i = 0; i < size; ++i)
            chunk[i] = front.pattern[(front.sent + i) % front.pattern.size()];
        const ssize_t sent = ::send(server.connection, chunk, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // The client has gone: nothing more can reach it.
            server.queue.clear();
            return;
        }
        front.sent += std::size_t(sent);
    }
}

void receive(Server &server)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(server.connection, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            server.received.append(buffer, std::size_t(got));
            server.lastArrival = Clock::now();
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            server.peerClosed = true;
        return;
    }
}

// A trickle is sent by the clock, not whenever the socket could take more.
bool trickleWaiting(const Server &server)
{
    return server.connection >= 0 && !server.queue.empty() && server.queue.front().interval.count() > 0;
}

bool acceptOne(Server &server)
{
    const int fd = ::accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return false;
    closeConnection(server, false);
    server.connection = fd;
    server.peerClosed = false;
    server.received.clear();
    server.lastArrival = Clock::now();
    return true;
}

// Starts a command; answers it at once unless it has to wait.
void startCommand(Server &server, const std::string &line)
{
    std::istringstream words(line);
    std::string name;
    words >> name;
    const auto needConnection = [&server] {
        if (server.connection >= 0)
            return true;
        answer("error no connection");
        return false;
    };

    if (name == "accept") {
        server.pending = name;
        server.deadline = Clock::now() + CommandLimit;
    } else if (name == "write") {
        std::string hex;
        std::size_t count = 1;
        words >> hex;
        if (!(words >> count))
            count = 1;
        const std::optional<std::string> bytes = fromHex(hex);
        if (!bytes || bytes->empty())
            return answer("error bad hex");
        if (!needConnection())
            return;
        server.queue.push_back({*bytes, bytes->size() * count});
        sendQueued(server);
        answer("ok");
    } else if (name == "trickle") {
        std::string hex;
        std::size_t count = 0;
        long micros = 0;
        if (!(words >> hex >> count >> micros) || micros <= 0)
            return answer("error usage: trickle HEX COUNT MICROSECONDS");
        const std::optional<std::string> bytes = fromHex(hex);
        if (!bytes || bytes->empty())
            return answer("error bad hex");
        if (!needConnection())
            return;
        server.queue.push_back({*bytes, bytes->size() * count, 0, false, std::chrono::microseconds(micros), Clock::now()});
        sendQueued(server);
        answer("ok");
    } else if (name == "lines") {
        std::string prefix;
        std::size_t count = 0;
        if (!(words >> prefix >> count))
            return answer("error usage: lines PREFIX COUNT");
        if (!needConnection())
            return;
        std::string text;
        for (std::size_t i = 1; i <= count; ++i)
            text += prefix + "$$$" + std::to_string(i) + "\r\n";
        server.queue.push_back({text, text.size()});
        sendQueued(server);
        answer("ok");
    } else if (name == "close" || name == "reset") {
        if (!needConnection())
            return;
        server.queue.push_back({std::string(), 0, 0, name == "reset"});
        sendQueued(server);
        answer("ok");
    } else if (name == "sync") {
        server.pending = name;
        server.deadline = Clock::now() + CommandLimit;
    } else if (name == "received") {
        words >> server.pendingArgument;
        if (!(words >> server.pendingBytes))
            server.pendingBytes = 0;
        server.pending = name;
        server.deadline = Clock::now() + CommandLimit;
        // Bytes the client wrote just before may still be on their way: the
        // quiet time counts from now at the earliest.
        server.lastArrival = Clock::now();
    } else {
        answer("error unknown command " + name);
    }
}

// Answers the pending command once it is done.
void finishCommand(Server &server)
{
    const Clock::time_point now = Clock::now();
    const bool late = now >= server.deadline;
    if (server.pending == "accept") {
        if (!acceptOne(server) && !late)
            return;
        answer(server.connection >= 0 ? "ok" : "error nobody connected");
    } else if (server.pending == "sync") {
        if (!server.queue.empty() && server.connection >= 0 && !late)
            return;
        answer(server.queue.empty() || server.connection < 0 ? "ok" : "error still queued");
    } else if (server.pending == "received") {
        if ((server.received.size() < server.pendingBytes || now - server.lastArrival < 100ms) && !late)
            return;
        std::FILE *file = std::fopen(server.pendingArgument.c_str(), "wb");
        const bool written = file && std::fwrite(server.received.data(), 1, server.received.size(), file)
                                         == server.received.size();
        if (file)
            std::fclose(file);
        server.received.clear();
        answer(written ? "ok" : "error cannot write " + server.pendingArgument);
    }
    server.pending.clear();
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    Server server;
    int receiveBuffer = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--rcvbuf" && i + 1 < argc)
            receiveBuffer = std::atoi(argv[++i]);
        else if (option == "--no-read")
            server.reading = false;
        else {
            std::fprintf(stderr, "faultserver: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    server.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (receiveBuffer > 0)
        ::setsockopt(server.listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (server.listener < 0 || ::bind(server.listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(server.listener, 8) != 0
        || ::getsockname(server.listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("faultserver");
        return 1;
    }
    answer("port " + std::to_string(ntohs(address.sin_port)));

    std::string input;
    bool inputOpen = true;
    while (inputOpen || !server.pending.empty()) {
        // Start every complete command line, one at a time.
        while (server.pending.empty()) {
            const std::size_t end = input.find('\n');
            if (end == std::string::npos)
                break;
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            startCommand(server, line);
        }
        if (!server.pending.empty())
            finishCommand(server);

        // While a command waits, the connection is still served; the
        // connection is watched only for what the server wants of it, so a
        // client that has gone cannot keep waking the loop.
        short events = 0;
        const bool trickling = trickleWaiting(server);
        if (server.connection >= 0) {
            if (server.reading && !server.peerClosed)
                events |= POLLIN;
            if (!server.queue.empty() && !trickling)
                events |= POLLOUT;
        }
        pollfd fds[3] = {{inputOpen && server.pending.empty() ? 0 : -1, POLLIN, 0},
                         {server.pending == "accept" ? server.listener : -1, POLLIN, 0},
                         {events ? server.connection : -1, events, 0}};
        const int timeout = trickling ? 1 : server.pending.empty() ? 1000 : 10;
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR)
            return 1;

        if (fds[0].revents) {
            char buffer[4096];
            const ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got > 0)
                input.append(buffer, std::size_t(got));
            else if (got == 0 || errno != EINTR)
                inputOpen = false;
        }
        if (server.connection >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && server.reading)
            receive(server);
        if (server.connection >= 0 && !server.queue.empty())
            sendQueued(server);
    }
    return 0;
}
