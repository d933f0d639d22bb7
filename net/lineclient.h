#pragma once

#include "waitpolicy.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QThread>

namespace Tolvane {

// One TCP connection to a server over IPv4 or IPv6 that speaks in lines.
//
// Built on plain POSIX sockets rather than QTcpSocket: every call blocks
// exactly as long as it says, nothing is read behind the caller's back while
// a modal box runs the event loop, and a network failure keeps the system's
// error number and text for the operator. A connect (its name lookup
// included) and a write waiting for room wait through the waiting policy,
// which may process events and may be cancelled; a read waits in poll().
//
// "Connected" is the client's own state: it turns false only through
// disconnect() or when a read meets the peer's close, never by itself. A
// write that fails (cancelled, timed out, any error) shuts the sending side
// down: the client stays connected for reading until the peer's end, but
// takes no more writes until it is connected again.
// A client belongs to the thread that made it: every call that touches the
// connection must come from there.
// Failures are raised as Tolvane::Failure.
class LineClient
{
public:
    LineClient() = default;
    ~LineClient();
    LineClient(const LineClient &) = delete;
    LineClient &operator=(const LineClient &) = delete;

    void setHost(const QString &host) { m_host = host; }
    // Any integer; a port outside 0..65535 makes connectToServer() fail.
    void setPort(qint64 port) { m_port = port; }
    // The server as the operator listed it, for what a long wait shows;
    // "host:port" ("[host]:port" for an IPv6 address) when not set.
    void setServerName(const QString &name) { m_serverName = name; }
    QString serverName() const;

    // Not owned; it must outlive the client's calls. WaitPolicy::plain() by
    // default.
    void setWaitPolicy(WaitPolicy *policy) { m_waitPolicy = policy; }

    // Opens the connection and returns once it is open. The host is an IPv4
    // address, an IPv6 address ("::1", "fe80::1%eth0" with a scope, "[::1]" in
    // brackets) or a name, resolved to its addresses of both families, each
    // tried in the resolver's order until one connects ("localhost" always
    // includes 127.0.0.1 and ::1). Resolving and every connect together take
    // at most connectTimeoutMs(): a host that never answers fails with the
    // time-out error instead of holding the caller for the system's own
    // time-out (minutes); a failure of every address is one failure. Fails
    // at once, leaving the connection alone, when already connected; after
    // any other failure the client is not connected. Unread data of an
    // earlier connection is dropped.
    void connectToServer();

    // Takes over `fd`, a connected stream socket opened elsewhere (one end
    // of a socketpair, in the fuzz target that drives the line splitting),
    // and from then on works exactly as after connectToServer(): unread data
    // of an earlier connection is dropped, and the client owns the
    // descriptor and closes it. Fails at once when already connected.
    void adoptConnectedSocket(int fd);

    // Never blocks, never fails.
    bool isConnected() const noexcept { return m_fd >= 0; }
    // Connected, and no write has failed since.
    bool isSending() const noexcept { return isConnected() && m_sending; }

    // Shuts down the sending side and closes; does nothing when not
    // connected. Never blocks, never fails. Input not yet read is dropped
    // before the close, so the peer still gets every byte written and then
    // an orderly end rather than a reset.
    void disconnect() noexcept;

    // Sends the bytes unchanged followed by CR LF, and returns once every
    // byte has been handed to the system. Fails with
    // "Socket Error # <errno>\r\n<description>" on a network error, and the
    // same way with the time-out error when the system takes no bytes for
    // writeTimeoutMs() (a peer that stopped reading), and with
    // "Sending to <server> was cancelled." when the operator cancelled the
    // wait. Any failure shuts the sending side down (see the class). Fails
    // with "Not Connected" when not sending. Never raises SIGPIPE.
    void writeLine(QByteArrayView line);

    // Returns the next line without its LF (and without one CR before it).
    // A complete buffered line comes back at once. Otherwise waits up to
    // `timeoutMs` for data, again and again while data keeps arriving, and
    // returns the empty text when a wait brings nothing or once the whole
    // read has taken its budget (setReadBudgetMs()), keeping a partial line
    // for the next call: a peer that trickles bytes without a line end
    // cannot hold the caller longer than that. When the peer has closed: with nothing buffered
    // the client closes and the read fails ("Connection Closed Gracefully.");
    // with a partial line buffered the first such read closes the client and
    // returns the empty text. A network error fails with the socket error
    // text and leaves the client connected.
    QByteArray readLine(int timeoutMs);

    static constexpr int DefaultConnectTimeoutMs = 10000;
    void setConnectTimeoutMs(int ms) { m_connectTimeoutMs = ms; }
    int connectTimeoutMs() const { return m_connectTimeoutMs; }

    static constexpr int DefaultWriteTimeoutMs = 10000;
    void setWriteTimeoutMs(int ms) { m_writeTimeoutMs = ms; }
    int writeTimeoutMs() const { return m_writeTimeoutMs; }

    static constexpr int DefaultReadBudgetMs = 100;
    void setReadBudgetMs(int ms) { m_readBudgetMs = ms; }

private:
    void writeAll(QByteArrayView line);
    void assertOnOwnThread() const;
    void shutDownSending() noexcept;

    QThread *const m_thread = QThread::currentThread();
    QString m_host;
    QString m_serverName;
    WaitPolicy *m_waitPolicy = &WaitPolicy::plain();
    bool m_sending = false;
    qint64 m_port = 0;
    int m_fd = -1;
    int m_connectTimeoutMs = DefaultConnectTimeoutMs;
    int m_writeTimeoutMs = DefaultWriteTimeoutMs;
    int m_readBudgetMs = DefaultReadBudgetMs;
    // Received bytes not yet returned as lines start at m_head; m_scanned is
    // how far from m_head the buffer is known to hold no LF, so no byte is
    // searched twice however the line arrives.
    // The buffer grows by a quarter at a time, and a long line leaves in it
    // (see takeLine()), so a line of N bytes takes little more than N at
    // its peak.
    QByteArray m_buffer;
    qsizetype m_head = 0;
    qsizetype m_scanned = 0;

    // Returns the line that ends at the LF at `lf` and consumes it.
    QByteArray takeLine(qsizetype lf);
    // Moves the bytes not yet returned to the start of the buffer.
    void dropConsumedBytes();
};

} // namespace Tolvane
