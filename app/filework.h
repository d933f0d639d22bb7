#pragma once

#include "fileprogress.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace Tolvane {

// One long piece of file work (a Load's read and parse, a Save's check,
// serialising and write) on a thread of its own, so that the window's
// thread only starts it and hears its end. It starts when made.
//
// The system may never answer a read, a write or an open (a hung network
// share, a device that waits): given up, the work is let go at once. Its
// thread holds only its own job and what that job read, goes on alone until
// its call returns, and nothing it does afterwards reaches this object or
// anything the window holds. The program never waits for it, not even when
// it ends.
class FileWork : public QObject
{
    Q_OBJECT

public:
    using Job = std::function<void(FileProgress &)>;

    FileWork(Job job, QObject *parent);
    // Gives the work up, if it is still running, and lets it go.
    ~FileWork() override;

    // Asks the job to stop at its next block and lets it go: finished() is
    // never emitted afterwards.
    void giveUp();
    bool isGivenUp() const;
    const FileProgress &progress() const;

signals:
    // On this object's thread, once the job has returned or failed:
    // `failure` is the text of what it raised, empty when it did not.
    void finished(const QString &failure);

private:
    // What the window and the worker share; it lives as long as either
    // holds it.
    struct Shared;

    void deliver(const QString &failure);

    std::shared_ptr<Shared> m_shared;
};

} // namespace Tolvane
