#pragma once

#include "wait.h"

#include <QList>
#include <QPointer>
#include <QProgressDialog>

class QProgressBar;

namespace Tolvane {

// The box of the long waits: a line for each server waited for,
// "Connecting to <server>…" or "Sending to <server>…", and for the window's
// own file work, "Loading <file>…", "Saving <file>…" or, while Save checks
// what it is to write, "Checking the message…"; captioned with the
// application title, with a Cancel button, "Cancel (Esc)", that gives up
// every wait it names and, while lines are written, a bar of the bytes
// handed to the system out of those lines' lengths. It is not modal and does
// not take the keyboard when it shows: the window goes on taking the
// operator's commands, which run once the wait is over, and Esc there, as in
// the box, is its Cancel. A long server name is elided in the
// middle, so the box stays narrower than the screen; its accessible name
// keeps the whole text.
//
// Made without a parent, it is no window that the window's modal boxes
// block: Cancel works with the mouse and the keyboard whatever box is open.
// F6, anywhere in the program, takes the keyboard to its Cancel button, and
// F6 in the box takes it back to the window it came from.
class WaitProgressBox : public QProgressDialog
{
    Q_OBJECT

public:
    explicit WaitProgressBox(QWidget *parent);
    // The keyboard, if it was here, goes back where F6 brought it from.
    ~WaitProgressBox() override;

    // Moves the box, on the screen it stands on, to where it overlaps none
    // of `other` (a frame geometry): beside it where there is room, else
    // above or below it; where the screen is too small for all four, where
    // it covers least of it.
    void moveClearOf(const QRect &other);
    static QPoint clearPosition(const QRect &other, QSize size, const QRect &screen);

    // What the box shows: every wait, in the order given. Sets the text and
    // the bar alone: unlike QProgressDialog::setValue() it processes no
    // events.
    void setWaits(const QList<Wait> &waits);

    static QString textFor(const Wait &wait);

    // The widest the server's name is shown, in pixels.
    static constexpr int ServerNameMaxWidth = 360;

    // The key that moves the keyboard between this box and the others.
    static constexpr Qt::Key SwitchKey = Qt::Key_F6;

protected:
    // Cancel hides the box at once: the keyboard goes back then.
    void hideEvent(QHideEvent *event) override;

private:
    void switchKeyboard();
    void giveKeyboardBack();

    QProgressBar *m_bar = nullptr;
    // The window the keyboard came from when F6 brought it here.
    QPointer<QWidget> m_cameFrom;
};

} // namespace Tolvane
