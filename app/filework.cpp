#include "filework.h"

#include "entryguard.h"

#include <QThread>

#include <utility>

namespace Tolvane {

FileWork::FileWork(Job job, QObject *parent) : QObject(parent)
{
    auto failure = std::make_shared<QString>();
    // Nothing thrown leaves the thread: it becomes the failure's text, worded
    // as the window words a command's.
    m_thread = QThread::create([job = std::move(job), progress = m_progress, failure] {
        try {
            job(*progress);
        } catch (...) {
            *failure = caughtFailureText();
        }
    });
    m_thread->setObjectName(QStringLiteral("fileWork"));
    connect(
        m_thread, &QThread::finished, this, [this, failure] {
            m_thread->wait();
            emit finished(*failure);
        },
        Qt::QueuedConnection);
    m_thread->start();
}

FileWork::~FileWork()
{
    giveUp();
    m_thread->wait();
    delete m_thread;
}

void FileWork::giveUp()
{
    m_progress->cancel();
}

} // namespace Tolvane
