#pragma once

#include "waitpolicy.h"

#include <QProgressDialog>

class QProgressBar;

namespace Tolvane {

// The modal box of a long network wait: "Connecting to <server>…" or
// "Sending to <server>…", captioned with the application title, with a
// Cancel button (Esc cancels too) and, for a write, a bar of the bytes
// handed to the system out of the line's length.
class WaitProgressBox : public QProgressDialog
{
    Q_OBJECT

public:
    WaitProgressBox(const WaitPolicy::Purpose &purpose, QWidget *parent);

    // Bytes handed to the system so far. Sets the bar alone: unlike
    // QProgressDialog::setValue() it processes no events.
    void setBytesDone(qint64 done);

    static QString textFor(const WaitPolicy::Purpose &purpose);

private:
    QProgressBar *m_bar = nullptr;
    // Lines longer than an int can count are shown in coarser steps.
    qint64 m_step = 1;
};

} // namespace Tolvane
