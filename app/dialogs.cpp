/*
 * Builds the program's modal boxes and turns what the operator did with them into plain answers.
 * Each builder only configures a box on the heap and returns it unopened. Whoever opens it hands
 * the box and its result code to isYes() or inputAnswer(), so both must be called before the box
 * is deleted.
 */
#include "dialogs.h"

#include "application.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace Tolvane {

namespace {

constexpr int InputMaxLength = 255;

} // namespace

void answerSafely(QDialog &box)
{
    // A message box's Esc button is its safe one: No, or its only OK.
    if (auto *message = qobject_cast<QMessageBox *>(&box); message && message->escapeButton()) {
        // A click, not reject(), so the box records this button as the clicked one, just as if the
        // operator had pressed it.
        message->escapeButton()->click();
        return;
    }
    box.reject();
}

QDialog *informationBox(QWidget *parent, const QString &text)
{
    auto *box = new QMessageBox(QMessageBox::NoIcon, applicationTitle(), text, QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("informationBox"));
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    return box;
}

QDialog *confirmationBox(QWidget *parent, const QString &text)
{
    auto *box = new QMessageBox(QMessageBox::Question, QStringLiteral("Confirm"), text,
                                QMessageBox::Yes | QMessageBox::No, parent);
    box->setObjectName(QStringLiteral("confirmationBox"));
    // Only the caption changes: the button stays the standard Yes that isYes() looks for.
    box->button(QMessageBox::Yes)->setText(QStringLiteral("&Yes"));
    box->button(QMessageBox::No)->setText(QStringLiteral("&No"));
    box->setDefaultButton(QMessageBox::Yes);
    box->setEscapeButton(QMessageBox::No);
    return box;
}

bool isYes(const QDialog &confirmation, int result)
{
    const auto *box = qobject_cast<const QMessageBox *>(&confirmation);
    return box && result == QMessageBox::Yes && box->clickedButton()
        && box->standardButton(box->clickedButton()) == QMessageBox::Yes;
}

QDialog *inputBox(QWidget *parent, const QString &caption, const QString &prompt, const QString &defaultText)
{
    auto *box = new QInputDialog(parent);
    box->setObjectName(QStringLiteral("inputBox"));
    box->setWindowTitle(caption);
    box->setLabelText(prompt);
    box->setInputMode(QInputDialog::TextInput);
    box->setTextValue(defaultText);
    if (auto *edit = box->findChild<QLineEdit *>()) {
        // Cuts a longer default text to fit, which would drop a selection, so selectAll() comes
        // after it.
        edit->setMaxLength(InputMaxLength);
        edit->selectAll();
    }
    return box;
}

QString inputAnswer(const QDialog &input, int result, const QString &defaultText)
{
    const auto *box = qobject_cast<const QInputDialog *>(&input);
    // Cancel gives back the caller's text uncut, even where the edit had shortened it.
    return box && result == QDialog::Accepted ? box->textValue() : defaultText;
}

QString errorBoxText(const QString &failureText)
{
    // The empty check must come first, since back() needs a character. By code, "Failed!" stays as
    // it is (0x21 is below 0x2E), while "Retry?" becomes "Retry?.".
    if (!failureText.isEmpty() && failureText.back().unicode() > u'.')
        return failureText + u'.';
    return failureText;
}

QDialog *errorBox(QWidget *parent, const QString &failureText)
{
    auto *box = new QMessageBox(QMessageBox::Critical, applicationTitle(), errorBoxText(failureText),
                                QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("errorBox"));
    box->setEscapeButton(QMessageBox::Ok);
    return box;
}

} // namespace Tolvane
