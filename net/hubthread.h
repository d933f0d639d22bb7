#pragma once

#include "hubworker.h"
#include "serverhub.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include <functional>

namespace Tolvane {

class CancellableWaitPolicy;

// A ServerHub on a network thread of its own, seen from the thread that made
// this object (the window's). Nothing here waits: every request is queued to
// the network thread and carried out there one at a time, in the order it was
// asked for, and every answer comes back as a signal on this object's thread.
//
// What crosses between the threads are values only: server lists, lines
// (QByteArray, shared, not copied), texts, SlotStates. The one piece of state
// both threads touch is the waiting policy's cancel descriptor and its
// atomics (cancelWait()).
class HubThread : public QObject
{
    Q_OBJECT

public:
    explicit HubThread(QObject *parent = nullptr);
    // Gives up every wait at once, then ends and joins the thread; the hub
    // closes its connections on its way out.
    ~HubThread() override;

    // Requests. Connect All and Disconnect All end with connectAllEnded and
    // disconnectAllEnded unless they raised a failure, which is reported by
    // failed; close() ends with closed in any case.
    void connectAll(const QList<ServerAddress> &servers);
    void disconnectAll();
    void send(const QByteArray &line);
    // Everything asked for before, then every connection closed; closed()
    // follows. Requests asked for afterwards are not carried out.
    void close();
    // A poll pass, unless one is already waiting to run: ticks that come
    // while a request runs make one pass, not a burst of them.
    void poll();
    // Bounds of one slot's waits, in milliseconds.
    void setWaitBounds(int slot, int connectMs, int writeMs);

    // Ends the wait that waitShown() announced with this number, whatever
    // it is waiting for; a wait already over is left alone. Never blocks.
    void cancelWait(quint64 waitNumber);

    // No request and no poll pass is waiting or running.
    bool isIdle() const { return m_pending == 0; }
    // The slots as the hub last reported them.
    SlotStates slotStates() const { return m_slotStates; }

signals:
    void connectFailed(int slot);
    void lineReceived(int slot, const QByteArray &line);
    void failed(const QString &text);
    void connectAllEnded();
    void disconnectAllEnded();
    void closed();
    // A request or pass ended and nothing else is waiting to run.
    void idle();

    // A wait on the network that has lasted a while, its progress and its
    // end; kind is a WaitPolicy::Purpose::Kind.
    void waitShown(quint64 waitNumber, int kind, const QString &server, qint64 total, qint64 done);
    void waitProgress(quint64 waitNumber, qint64 done);
    void waitEnded(quint64 waitNumber);

private:
    void request(HubWorker::Request request, std::function<void(ServerHub &)> work);
    void requestEnded(HubWorker::Request request, bool succeeded, SlotStates states);
    void assertOnOwnThread() const;

    // Owned; left running at exit if it does not end within the join's bound.
    QThread *m_thread = new QThread;
    HubWorker *m_worker = nullptr;
    CancellableWaitPolicy *m_waitPolicy = nullptr;
    SlotStates m_slotStates;
    int m_pending = 0;
    bool m_pollQueued = false;
    bool m_closing = false;
};

} // namespace Tolvane
