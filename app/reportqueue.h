#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <deque>

namespace Tolvane {

// The boxes that report what the network thread met ("Error:Server is not
// avaialble", a failed write), shown one at a time in the order they were
// reported. A report that comes while any box is open waits until that box
// has closed: it never opens inside another box's event loop.
class ReportQueue : public QObject
{
    Q_OBJECT

public:
    explicit ReportQueue(QWidget *window);

    void addInformation(const QString &text);
    void addError(const QString &failureText);

    // Nothing waiting to be shown (a report being shown is an open box:
    // isBoxOpen()).
    bool isEmpty() const { return m_pending.empty(); }

signals:
    // The last waiting report has been answered.
    void emptied();

private:
    struct Report
    {
        bool isError = false;
        QString text;
    };

    void add(Report report);
    void showNext();
    void scheduleNext();

    QPointer<QWidget> m_window;
    std::deque<Report> m_pending;
    bool m_scheduled = false;
};

} // namespace Tolvane
