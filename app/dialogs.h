#pragma once

#include <QString>

class QDialog;
class QWidget;

// The boxes through which the commands talk to the operator. They are built
// here and opened by the window's CommandQueue, never run in an event loop of
// their own: the command goes on in the function given for the box's answer,
// and poll ticks and the network's reports go on meanwhile in the program's
// one loop.
namespace Tolvane {

// No icon, one OK button (Enter and Esc press it); captioned with the
// application title.
QDialog *informationBox(QWidget *parent, const QString &text);

// "Confirm", question icon, Yes (Enter) and No (Esc). isYes() reads its
// answer; closing counts as No.
QDialog *confirmationBox(QWidget *parent, const QString &text);
bool isYes(const QDialog &confirmation, int result);

// An edit box (at most 255 characters) under `prompt`, holding
// `defaultText` all selected. inputAnswer() reads the text after OK,
// `defaultText` after Cancel or closing.
QDialog *inputBox(QWidget *parent, const QString &caption, const QString &prompt, const QString &defaultText);
QString inputAnswer(const QDialog &input, int result, const QString &defaultText);

// Stop icon, one OK button, the application title as caption; the failure's
// text goes through errorBoxText().
QDialog *errorBox(QWidget *parent, const QString &failureText);

// Closes `box` with the answer that does nothing when no one is there to
// give one: No for a confirmation, OK for an information or error box,
// Cancel for any other (an input box, a file dialog).
void answerSafely(QDialog &box);

// Appends "." when the text is not empty and its last character's code is
// higher than that of ".": "abc" -> "abc.", "done." and "(x)" unchanged.
QString errorBoxText(const QString &failureText);

} // namespace Tolvane
