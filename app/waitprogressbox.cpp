#include "waitprogressbox.h"

#include "application.h"

#include <QProgressBar>

#include <climits>

namespace Tolvane {

WaitProgressBox::WaitProgressBox(const WaitPolicy::Purpose &purpose, QWidget *parent)
    : QProgressDialog(parent)
{
    const QString text = textFor(purpose);
    WaitPolicy::Purpose shown = purpose;
    shown.server = fontMetrics().elidedText(purpose.server, Qt::ElideMiddle, ServerNameMaxWidth);
    setObjectName(QStringLiteral("progressBox"));
    setWindowTitle(applicationTitle());
    setLabelText(textFor(shown));
    setAccessibleName(text);
    setCancelButtonText(QStringLiteral("Cancel"));
    setWindowModality(Qt::NonModal);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Shown by the window when the hub says it is time, not by the dialog's
    // own timer; and never hidden or reset by a full bar.
    setMinimumDuration(0);
    setAutoClose(false);
    setAutoReset(false);

    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("progressBar"));
    m_bar->setAccessibleName(text);
    if (purpose.kind == WaitPolicy::Purpose::Sending) {
        m_step = purpose.total / INT_MAX + 1;
        m_bar->setRange(0, int(purpose.total / m_step));
        m_bar->setValue(0);
    }
    setBar(m_bar);
    // A connect has nothing to count: no bar at all.
    m_bar->setVisible(purpose.kind == WaitPolicy::Purpose::Sending);
}

void WaitProgressBox::setBytesDone(qint64 done)
{
    m_bar->setValue(int(done / m_step));
}

QString WaitProgressBox::textFor(const WaitPolicy::Purpose &purpose)
{
    return (purpose.kind == WaitPolicy::Purpose::Sending ? QStringLiteral("Sending to %1\u2026")
                                                         : QStringLiteral("Connecting to %1\u2026"))
        .arg(purpose.server);
}

} // namespace Tolvane
