#include "dialogs.h"

#include "application.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace Tolvane {

namespace {

constexpr int InputMaxLength = 255;

int openBoxes = 0;

} // namespace

BoxWatch &BoxWatch::instance()
{
    static BoxWatch watch;
    return watch;
}

int execBox(QDialog &box)
{
    ++openBoxes;
    const int result = box.exec();
    if (--openBoxes == 0)
        emit BoxWatch::instance().lastBoxClosed();
    return result;
}

bool isBoxOpen()
{
    return openBoxes > 0;
}

void showInformation(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, applicationTitle(), text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("informationBox"));
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    execBox(box);
}

bool askConfirmation(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(QStringLiteral("confirmationBox"));
    box.button(QMessageBox::Yes)->setText(QStringLiteral("&Yes"));
    box.button(QMessageBox::No)->setText(QStringLiteral("&No"));
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    return execBox(box) == QMessageBox::Yes;
}

QString askInput(QWidget *parent, const QString &caption, const QString &prompt,
                 const QString &defaultText)
{
    QInputDialog box(parent);
    box.setObjectName(QStringLiteral("inputBox"));
    box.setWindowTitle(caption);
    box.setLabelText(prompt);
    box.setInputMode(QInputDialog::TextInput);
    box.setTextValue(defaultText);
    if (auto *edit = box.findChild<QLineEdit *>()) {
        edit->setMaxLength(InputMaxLength);
        edit->selectAll();
    }
    return execBox(box) == QDialog::Accepted ? box.textValue() : defaultText;
}

QString errorBoxText(const QString &failureText)
{
    if (!failureText.isEmpty() && failureText.back().unicode() > u'.')
        return failureText + u'.';
    return failureText;
}

void showError(QWidget *parent, const QString &failureText)
{
    QMessageBox box(QMessageBox::Critical, applicationTitle(), errorBoxText(failureText),
                    QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("errorBox"));
    execBox(box);
}

} // namespace Tolvane
