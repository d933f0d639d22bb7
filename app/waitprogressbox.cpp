#include "waitprogressbox.h"

#include "application.h"

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStringList>

#include <climits>

namespace Tolvane {

WaitProgressBox::WaitProgressBox(QWidget *parent) : QProgressDialog(parent)
{
    setObjectName(QStringLiteral("progressBox"));
    setWindowTitle(applicationTitle());
    // Esc in the main window gives the waits up too: the button says so.
    setCancelButtonText(QStringLiteral("Cancel (Esc)"));
    if (auto *cancel = findChild<QPushButton *>())
        cancel->setAccessibleDescription(QStringLiteral("Gives up the waits this box names; Esc does the same here and in the main window"));
    setWindowModality(Qt::NonModal);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // A box of a wait, not a window of the program's: the program ends
    // when its window closes, whether a wait is shown or not.
    setAttribute(Qt::WA_QuitOnClose, false);
    auto *switchKey = new QShortcut(QKeySequence(SwitchKey), this);
    switchKey->setContext(Qt::ApplicationShortcut);
    connect(switchKey, &QShortcut::activated, this, &WaitProgressBox::switchKeyboard);
    // Shown by the window when the network says it is time, not by the
    // dialog's own timer; and never hidden or reset by a full bar.
    setMinimumDuration(0);
    setAutoClose(false);
    setAutoReset(false);

    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("progressBar"));
    setBar(m_bar);
}

void WaitProgressBox::setWaits(const QList<Wait> &waits)
{
    QStringList shown;
    QStringList spoken;
    qint64 total = 0;
    qint64 done = 0;
    for (const Wait &wait : waits) {
        spoken << textFor(wait);
        Wait elided = wait;
        elided.server = fontMetrics().elidedText(wait.server, Qt::ElideMiddle, ServerNameMaxWidth);
        shown << textFor(elided);
        if (wait.purpose != WaitPurpose::Connecting) {
            total += wait.total;
            done += wait.done;
        }
    }
    const QString text = spoken.join(u'\n');
    if (labelText() != shown.join(u'\n'))
        setLabelText(shown.join(u'\n'));
    setAccessibleName(text);
    m_bar->setAccessibleName(text);
    // Lengths beyond what an int counts are shown in coarser steps. A
    // connect has nothing to count: no bar unless a line is written.
    const qint64 step = total / INT_MAX + 1;
    m_bar->setRange(0, int(total / step));
    m_bar->setValue(int(done / step));
    m_bar->setVisible(total > 0);
}

WaitProgressBox::~WaitProgressBox()
{
    giveKeyboardBack();
}

void WaitProgressBox::hideEvent(QHideEvent *event)
{
    giveKeyboardBack();
    QProgressDialog::hideEvent(event);
}

void WaitProgressBox::giveKeyboardBack()
{
    // Qt has let go of the activation by the time the box hides; whether
    // the keyboard was here, no other window having it tells. Given back
    // after the hide has ended: the window system takes the activation from
    // a window it hides only then.
    const QWidget *active = QApplication::activeWindow();
    if (m_cameFrom && (!active || active == this))
        QMetaObject::invokeMethod(
            m_cameFrom.data(), [window = m_cameFrom.data()] {
                if (window->isVisible())
                    window->activateWindow();
            },
            Qt::QueuedConnection);
    m_cameFrom = nullptr;
}

void WaitProgressBox::switchKeyboard()
{
    if (isActiveWindow()) {
        if (m_cameFrom)
            m_cameFrom->activateWindow();
        m_cameFrom = nullptr;
        return;
    }
    m_cameFrom = QApplication::activeWindow();
    raise();
    activateWindow();
    if (auto *cancel = findChild<QPushButton *>())
        cancel->setFocus(Qt::ShortcutFocusReason);
}

void WaitProgressBox::moveClearOf(const QRect &other)
{
    const QScreen *shownOn = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shownOn)
        return;
    move(clearPosition(other, frameGeometry().size(), shownOn->availableGeometry()));
}

QPoint WaitProgressBox::clearPosition(const QRect &other, QSize size, const QRect &screen)
{
    constexpr int Gap = 8;
    const QPoint candidates[] = {
        {other.right() + 1 + Gap, other.top()},
        {other.left() - Gap - size.width(), other.top()},
        {other.left(), other.bottom() + 1 + Gap},
        {other.left(), other.top() - Gap - size.height()},
    };
    QPoint best;
    qint64 leastCovered = -1;
    for (QPoint candidate : candidates) {
        // Kept on the screen; a box too big for it keeps its top left there.
        candidate.setX(qMax(screen.left(), qMin(candidate.x(), screen.right() + 1 - size.width())));
        candidate.setY(qMax(screen.top(), qMin(candidate.y(), screen.bottom() + 1 - size.height())));
        const QRect covered = QRect(candidate, size).intersected(other);
        const qint64 area = covered.isEmpty() ? 0 : qint64(covered.width()) * covered.height();
        if (leastCovered < 0 || area < leastCovered) {
            best = candidate;
            leastCovered = area;
        }
        if (area == 0)
            break;
    }
    return best;
}

QString WaitProgressBox::textFor(const Wait &wait)
{
    switch (wait.purpose) {
    case WaitPurpose::Connecting:
        return QStringLiteral("Connecting to %1\u2026").arg(wait.server);
    case WaitPurpose::Sending:
        return QStringLiteral("Sending to %1\u2026").arg(wait.server);
    case WaitPurpose::Loading:
        return QStringLiteral("Loading %1\u2026").arg(wait.server);
    case WaitPurpose::Saving:
        return QStringLiteral("Saving %1\u2026").arg(wait.server);
    case WaitPurpose::Checking:
        return QStringLiteral("Checking the message\u2026");
    }
    return {};
}

} // namespace Tolvane
