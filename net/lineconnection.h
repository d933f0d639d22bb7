#pragma once

#include "linebuffer.h"
#include "linepieces.h"
#include "peerbudget.h"
#include "wait.h"
#include "waitbounds.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <memory>

#include "endpoints.h"

class QSocketNotifier;
class QTimer;

namespace Tolvane {

class NameLookup;

// One TCP connection to a server over IPv4 or IPv6 that speaks in CR LF
// lines, driven by the event loop of the thread that owns it, from which
// every call must come. Nothing here waits: a connect and a line's write
// start at once and end later with a signal; bytes are read as they arrive,
// and reading pauses while a complete line waits to be taken, so a server
// that floods is held back by TCP, not by our memory.
//
// Plain POSIX sockets rather than QTcpSocket, so that a line written to
// several connections stays one shared buffer, a received line is cut out
// without another copy, and a failure keeps the system's error text.
//
// "Connected" turns false only through closeConnection(); a peer's end shows
// in hasEnded(). A failed write shuts the sending side down: the connection
// is still read until the peer's end, but takes no more writes.
//
// A connect or a write that lasts ShowWaitAfterMs is shown (waitChanged)
// with a number of its own, then its progress and its end; cancelWait()
// gives it up.
class LineConnection : public QObject
{
    Q_OBJECT

public:
    enum class Outcome { Done,
                         Underway,
                         Failed };

    static constexpr int ShowWaitAfterMs = Wait::ShowAfterMs;

    // budget: what the connection holds of the lines it receives counts
    // there, under a holder of its own (budgetHolder()); it must outlive the
    // connection. Null: a budget of its own, the machine's. connectedSocket:
    // a connected stream socket opened elsewhere, which the connection owns
    // from the start as if its connect had just made it; -1 for none.
    explicit LineConnection(QObject *parent = nullptr, PeerBudget *budget = nullptr, WaitBounds bounds = WaitBounds(),
                            int connectedSocket = -1);
    // Closes the connection; a write or connect still running is dropped
    // without a word.
    ~LineConnection() override;

    // The server as the operator listed it, for waits and failure texts.
    void setServerName(const QString &name);
    QString serverName() const { return m_serverName; }

    // Starts opening the connection. The host is an IPv4 address, an IPv6
    // address ("::1", "fe80::1%eth0", "[::1]") or a name, resolved to its
    // addresses of both families, each tried in the resolver's order until
    // one connects ("localhost" always includes 127.0.0.1 and ::1); a failure
    // of every address is one failure, the first address's error, or the
    // time-out error once the bound has run out. Failed at once: already
    // connected or connecting, a port outside 0..65535, a host that is no
    // address and no name. Underway: connectEnded() follows. Unread data of
    // an earlier connection is dropped.
    Outcome connectToServer(const QString &host, qint64 port);
    // A connect still running is dropped without a word.
    void giveUpConnect();
    bool isConnecting() const { return m_connectFd >= 0 || m_resolving; }

    bool isConnected() const noexcept { return m_fd >= 0; }
    // Connected, and no write has failed since.
    bool isSending() const noexcept { return isConnected() && m_sending; }

    // Shuts down the sending side and closes; does nothing when not
    // connected. A write still running is dropped without a word. Input not
    // yet read is dropped before the close, so the peer gets every byte
    // handed over and then an orderly end rather than a reset.
    void closeConnection();

    // Starts writing the line's pieces unchanged, in order, followed by CR
    // LF; the pieces are kept shared, never copied or joined, and handed to
    // the system with gather writes. Done: every byte is handed to the system already.
    // Underway: lineWritten() or writeFailed() follows. Failed: see
    // failureText(); "Not Connected" when not sending, the socket error text
    // on a network error. Never raises SIGPIPE. One line at a time.
    Outcome writeLine(const LinePieces &line);
    // Takes no more writes, as after a failed write, with `failure` as the
    // failure text: a write still running is dropped without a word, and
    // the peer sees the end of our sending. Reading goes on.
    void stopSending(const QString &failure);
    // From now on the running write and every later one must end by
    // `deadline`: progress no longer restarts the bound.
    void setFinalWriteDeadline(QDeadlineTimer deadline);

    // The text of the last failure that ended a connect or a write.
    QString failureText() const { return m_failure; }
    // Why reading ended other than by the peer's orderly end: the socket
    // error, or the line that could not be held; null otherwise.
    QString readFailureText() const { return m_readFailure; }

    // Ends the wait announced with this number, if it is this connection's
    // and still running: a connect fails with "Connecting to <server> was
    // cancelled.", a write with "Sending to <server> was cancelled.".
    bool cancelWait(quint64 waitNumber);

    // Reads, without waiting, what the system holds already, unless a
    // complete line waits or the peer has ended: whoever looks for a line
    // next finds everything that had arrived by now.
    void readArrived();
    // A complete line has arrived and waits to be taken.
    bool hasLine();
    ReceivedLine takeLine();
    // The peer has closed its side, or reading met a network error: no more
    // lines will arrive beyond those buffered.
    bool hasEnded() const { return m_ended; }

    // Where the connection's bytes count in its budget; whoever holds lines
    // for this server counts them there too.
    int budgetHolder() const { return m_budgetHolder; }
    // The budget is passed and this server's holder holds the most: what was
    // received is dropped, nothing more is read, and lineLost tells what was
    // held, as when a line cannot be held.
    void endOverBudget();
    // Memory for this server ran out: as endOverBudget(), told as such.
    void endOutOfMemory();

signals:
    // A connect that was Underway ended; a null text means connected.
    void connectEnded(const QString &failure);
    void lineWritten();
    void writeFailed(const QString &failure);
    // A wait shown, its progress, or its end.
    void waitChanged(const Tolvane::Wait &wait);
    // What was received could not be held (past the budget, or memory ran
    // out): its bytes are dropped, nothing more is read, and hasEnded() is
    // true. The text says how many bytes were held for this server, and of a
    // line without its end, how many of it had arrived.
    void lineLost(const QString &failure);

private:
    void assertOnOwnThread() const;
    template<typename Work>
    void guarded(Work work);
    Outcome tryNextAddress();
    void addressesFound(Endpoints addresses);
    void connectProgressed();
    Outcome failConnect(const QString &failure);
    void endConnect(Outcome outcome);
    void connectTimedOut();
    void becomeConnected(int fd);

    Outcome pushLine();
    void advanceWritten(qint64 sent);
    void socketWritable();
    void failWrite(const QString &failure);
    void writeTimedOut();
    void restartWriteBound();

    void socketReadable();
    void receiveArrived();
    void loseLine(const QString &failure);
    void updateReading();

    void beginWait(WaitPurpose purpose, qint64 total);
    void reportProgress(qint64 done);
    void endWait();

    QString m_serverName;
    std::unique_ptr<PeerBudget> m_ownBudget;
    PeerBudget *const m_budget;
    const int m_budgetHolder;
    // Resolving and every connect together take at most bounds.connectMs; a
    // write that hands no byte to the system for bounds.writeMs fails.
    const WaitBounds m_bounds;
    QString m_failure;

    // Connecting: the addresses left to try, the socket being connected.
    NameLookup *m_lookup = nullptr;
    QByteArray m_lookedUpName;
    bool m_resolving = false;
    Endpoints m_addresses;
    size_t m_nextAddress = 0;
    quint16 m_port = 0;
    int m_firstError = 0;
    int m_connectFd = -1;
    QSocketNotifier *m_connectNotifier = nullptr;
    QDeadlineTimer m_connectDeadline;
    QTimer *m_connectBound = nullptr;

    // Connected.
    int m_fd = -1;
    bool m_sending = false;
    bool m_ended = false;
    QString m_readFailure;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    LineBuffer m_received;

    // The line being written: shared with whoever else writes it. Where the
    // next byte to hand over lies: in which piece (the pieces' count for the
    // CR LF) and how far into it; and how many bytes have gone in all.
    LinePieces m_line;
    qsizetype m_piece = 0;
    qsizetype m_pieceDone = 0;
    qint64 m_lineDone = 0;
    bool m_writing = false;
    QTimer *m_writeBound = nullptr;
    QDeadlineTimer m_finalDeadline = QDeadlineTimer::Forever;

    // The wait running now, if any: one connect or one line's write.
    Wait m_wait;
    bool m_waitShown = false;
    QTimer *m_showTimer = nullptr;
    QDeadlineTimer m_nextProgressReport;
};

} // namespace Tolvane
