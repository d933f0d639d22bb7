#pragma once

#include "linepieces.h"
#include "receivedline.h"
#include "serveraddress.h"
#include "slotlimits.h"
#include "slotstates.h"
#include "wait.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class QThread;

namespace Tolvane {

class HubSession;

// The façade the window uses for the network: the five slots, seen from the
// window's thread, with the session (HubSession) running on a thread of its
// own, the hub's child named "network". Nothing here waits: every request is handed on at once and carried out
// elsewhere, each server at its own pace, and every report comes back as a
// signal on this object's thread, once.
//
// What crosses are values only: server lists, lines (LinePieces: shared
// arrays, not copied), texts, SlotStates.
class ServerHub : public QObject
{
    Q_OBJECT

public:
    static constexpr int SlotCount = SlotStates::SlotCount;

    explicit ServerHub(QObject *parent = nullptr, SlotLimits limits = SlotLimits());
    // Gives up every connect and every write at once, closes every
    // connection, and joins what runs the network, within a bound.
    ~ServerHub() override;

    // Requests, carried out in the order asked for. Connect All and
    // Disconnect All end with connectAllEnded and disconnectAllEnded unless
    // Connect All raised a failure, which is reported by failed; close()
    // ends with closed in any case.
    // The servers in slot order; `stoppedBy`, when not null, ends Connect All
    // after them with failed(stoppedBy) instead of connectAllEnded.
    void connectAll(const QList<ServerAddress> &servers, const QString &stoppedBy = QString());
    void disconnectAll();
    // The line's pieces cross shared: no byte of them is copied.
    void send(const LinePieces &line);
    // Connects and lookups are given up at once, lines asked for before are
    // written within one bound; then every connection closes and closed()
    // follows. Requests asked for afterwards are not carried out, and
    // nothing but closed() is reported any more.
    void close();
    // A poll pass, unless one is already waiting to run: ticks that come
    // while the network is busy make one pass, not a burst of them.
    void poll();

    // Ends the wait that waitChanged() showed with this number; a wait
    // already over is left alone.
    void cancelWait(quint64 waitNumber);

    // No request and no poll pass is waiting or running.
    bool isIdle() const { return m_unended == 0; }
    // The slots as they were when the last request ended.
    SlotStates slotStates() const { return m_slotStates; }

signals:
    void connectFailed(int slot);
    void lineReceived(int slot, const Tolvane::ReceivedLine &line);
    void failed(const QString &text);
    void connectAllEnded();
    void disconnectAllEnded();
    // lost: the servers that did not get a line whole, each named with what
    // went wrong; empty when every line went.
    void closed(const QString &lost);
    // A request or pass ended and nothing else is waiting to run.
    void idle();

    // A wait on the network that has lasted a while, its progress and its
    // end. Several may be shown at once, one for each server waited for.
    void waitChanged(const Tolvane::Wait &wait);

private:
    template<typename Work>
    void request(Work work);
    void assertOnOwnThread() const;

    QThread *m_thread = nullptr;
    HubSession *m_session = nullptr;
    SlotStates m_slotStates;
    // Requests and poll passes asked for and not ended yet.
    int m_unended = 0;
    // Set here when a pass is asked for, cleared there when it starts.
    std::shared_ptr<std::atomic<bool>> m_pollQueued = std::make_shared<std::atomic<bool>>(false);
    bool m_closing = false;
};

} // namespace Tolvane
