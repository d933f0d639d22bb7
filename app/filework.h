#pragma once

#include "fileprogress.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QThread;

namespace Tolvane {

// One long piece of file work (a Load's read and parse, a Save's
// serialising and write) on a thread of its own, so that the window's
// thread only starts it and hears its end. It starts when made.
class FileWork : public QObject
{
    Q_OBJECT

public:
    using Job = std::function<void(FileProgress &)>;

    FileWork(Job job, QObject *parent);
    // Gives the work up and joins its thread: the job stops at its next
    // block.
    ~FileWork() override;

    // Asks the job to stop at its next block; finished() follows.
    void giveUp();
    bool isGivenUp() const { return m_progress->isCancelled(); }
    const FileProgress &progress() const { return *m_progress; }

signals:
    // On this object's thread, once the job has returned or failed:
    // `failure` is the text of what it raised, empty when it did not.
    void finished(const QString &failure);

private:
    std::shared_ptr<FileProgress> m_progress = std::make_shared<FileProgress>();
    QThread *m_thread = nullptr;
};

} // namespace Tolvane
