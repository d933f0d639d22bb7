#include "reportqueue.h"

#include "dialogs.h"

#include <QMetaObject>

namespace Tolvane {

ReportQueue::ReportQueue(QWidget *window) : QObject(window), m_window(window)
{
    // Queued: the box that closed has left its exec() by the time the next
    // report is looked at.
    connect(&BoxWatch::instance(), &BoxWatch::lastBoxClosed, this, &ReportQueue::scheduleNext,
            Qt::QueuedConnection);
}

void ReportQueue::addInformation(const QString &text)
{
    add({false, text});
}

void ReportQueue::addError(const QString &failureText)
{
    add({true, failureText});
}

void ReportQueue::add(Report report)
{
    m_pending.push_back(std::move(report));
    scheduleNext();
}

void ReportQueue::scheduleNext()
{
    if (m_scheduled)
        return;
    m_scheduled = true;
    QMetaObject::invokeMethod(this, &ReportQueue::showNext, Qt::QueuedConnection);
}

void ReportQueue::showNext()
{
    m_scheduled = false;
    // A box is open (a report's, a command's, the operator's file dialog):
    // its close brings us back here.
    if (isBoxOpen())
        return;
    if (m_pending.empty()) {
        emit emptied();
        return;
    }
    const Report report = std::move(m_pending.front());
    m_pending.pop_front();
    if (report.isError)
        showError(m_window, report.text);
    else
        showInformation(m_window, report.text);
    // The box's close has scheduled the next one already (lastBoxClosed).
}

} // namespace Tolvane
