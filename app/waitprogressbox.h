#pragma once

#include "waitpolicy.h"

#include <QProgressDialog>

class QProgressBar;

namespace Tolvane {

// The box of a long network wait: "Connecting to <server>…" or "Sending to
// <server>…", captioned with the application title, with a Cancel button
// (Esc cancels too) and, for a write, a bar of the bytes handed to the
// system out of the line's length. It is not modal and does not take the
// keyboard when it shows: the window goes on taking the operator's commands,
// which run once the wait is over. A long server name is elided in the
// middle, so the box stays narrower than the screen; its accessible name
// keeps the whole text.
class WaitProgressBox : public QProgressDialog
{
    Q_OBJECT

public:
    WaitProgressBox(const WaitPolicy::Purpose &purpose, QWidget *parent);

    // Bytes handed to the system so far. Sets the bar alone: unlike
    // QProgressDialog::setValue() it processes no events.
    void setBytesDone(qint64 done);

    static QString textFor(const WaitPolicy::Purpose &purpose);

    // The widest the server's name is shown, in pixels.
    static constexpr int ServerNameMaxWidth = 360;

private:
    QProgressBar *m_bar = nullptr;
    // Lines longer than an int can count are shown in coarser steps.
    qint64 m_step = 1;
};

} // namespace Tolvane
