#include "filework.h"

#include "entryguard.h"

#include <QMetaObject>

#include <mutex>
#include <thread>
#include <utility>

namespace Tolvane {

struct FileWork::Shared
{
    FileProgress progress;
    std::mutex mutex;
    // Whom the worker tells of its end; none once the work is given up or
    // its FileWork is gone.
    FileWork *owner = nullptr;
};

FileWork::FileWork(Job job, QObject *parent) : QObject(parent), m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
    // Nothing thrown leaves the thread: it becomes the failure's text, worded
    // as the window words a command's. A detached thread, because one blocked
    // in the system for good must not hold the window or the program's end.
    std::thread worker([job = std::move(job), shared = m_shared]() mutable {
        QString failure;
        try {
            job(shared->progress);
        } catch (...) {
            failure = caughtFailureText();
        }
        // What the job holds (a read's rows, a Save's file) goes here, on
        // the worker, whether anyone still listens or not.
        job = nullptr;
        const std::lock_guard lock(shared->mutex);
        if (FileWork *owner = shared->owner)
            QMetaObject::invokeMethod(
                owner, [owner, failure] { owner->deliver(failure); }, Qt::QueuedConnection);
    });
    worker.detach();
}

FileWork::~FileWork()
{
    giveUp();
}

void FileWork::giveUp()
{
    m_shared->progress.cancel();
    const std::lock_guard lock(m_shared->mutex);
    m_shared->owner = nullptr;
}

bool FileWork::isGivenUp() const
{
    return m_shared->progress.isCancelled();
}

const FileProgress &FileWork::progress() const
{
    return m_shared->progress;
}

// An end told just before the work was given up is not heard.
void FileWork::deliver(const QString &failure)
{
    if (!isGivenUp())
        emit finished(failure);
}

} // namespace Tolvane
