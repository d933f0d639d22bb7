#include "filework.h"

#include "failure.h"

#include <QThread>

#include <exception>
#include <new>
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
        } catch (const Failure &raised) {
            *failure = raised.text();
        } catch (const std::bad_alloc &) {
            *failure = QStringLiteral("Out of memory");
        } catch (const std::exception &error) {
            *failure = QString::fromLocal8Bit(error.what());
        } catch (...) {
            *failure = QStringLiteral("Unexpected failure");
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
