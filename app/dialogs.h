#pragma once

#include <QObject>
#include <QString>

class QDialog;
class QWidget;

// The four modal boxes through which the commands talk to the operator. Each
// runs its own event loop, so poll ticks go on while one is open.
namespace Tolvane {

// No icon, one OK button (Enter and Esc press it); captioned with the
// application title.
void showInformation(QWidget *parent, const QString &text);

// "Confirm", question icon, Yes (Enter) and No (Esc). Closing counts as No.
bool askConfirmation(QWidget *parent, const QString &text);

// An edit box (at most 255 characters) under `prompt`, holding
// `defaultText` all selected. Returns the text after OK, `defaultText`
// after Cancel or closing.
QString askInput(QWidget *parent, const QString &caption, const QString &prompt,
                 const QString &defaultText);

// Stop icon, one OK button, the application title as caption; the failure's
// text goes through errorBoxText().
void showError(QWidget *parent, const QString &failureText);

// Runs a box modally. Every box of the program opens through here, so that
// boxes reporting the network's failures can wait until none is open.
int execBox(QDialog &box);
bool isBoxOpen();

// Tells when the last open box has closed and its exec() has returned.
class BoxWatch : public QObject
{
    Q_OBJECT

public:
    static BoxWatch &instance();

signals:
    void lastBoxClosed();
};

// Appends "." when the text is not empty and its last character's code is
// higher than that of ".": "abc" -> "abc.", "done." and "(x)" unchanged.
QString errorBoxText(const QString &failureText);

} // namespace Tolvane
