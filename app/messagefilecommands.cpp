// Message files: Load (loadMessage) and Save (saveMessage) of the sending
// list, Save of the received list (saveReceivedMessage).

#include "mainwindow.h"

#include "dialogs.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "messagefile.h"

#include <QFileDialog>

namespace Tolvane {

namespace {

// Qt's own dialog, so its behaviour is the same on every desktop: the given
// filter, "XML" added to a name typed without an extension, and the name
// confirmed last offered again.
void prepareFileDialog(QFileDialog &dialog, const char *name, const QString &filter,
                       const QString &lastName)
{
    dialog.setObjectName(QLatin1StringView(name));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setDefaultSuffix(QStringLiteral("XML"));
    dialog.setNameFilter(filter);
    if (!lastName.isEmpty())
        dialog.selectFile(lastName);
}

} // namespace

void MainWindow::saveListToFile(const KeyValueList &list, const QString &title)
{
    // The rows are taken (sharing their values) and checked before the
    // dialog opens, so a poll tick while the dialog is open cannot change
    // what is saved. An empty list's placeholder row is written as one empty
    // Item.
    const QList<KeyValue> rows = list.rows();
    checkMessageEntries(rows);

    auto *dialog = new QFileDialog(this, title);
    prepareFileDialog(*dialog, "SaveDialog", QStringLiteral("XML Files (*.XML)"), m_lastSaveName);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    ask(dialog, [this, dialog, rows](int result) {
        if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty())
            return;
        m_lastSaveName = dialog->selectedFiles().constFirst();
        writeMessageFile(m_lastSaveName, rows);
    });
}

void MainWindow::saveMessage()
{
    saveListToFile(*m_sendingList, QStringLiteral("Save the Sending Message:"));
}

void MainWindow::saveReceivedMessage()
{
    saveListToFile(*m_receivedList, QStringLiteral("Save the Received Message"));
}

void MainWindow::loadMessage()
{
    auto *dialog = new QFileDialog(this);
    prepareFileDialog(*dialog, "OpenDialog", QStringLiteral("XML File( *.XML)"), m_lastOpenName);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::AnyFile);
    ask(dialog, [this, dialog](int result) {
        if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty())
            return;
        m_lastOpenName = dialog->selectedFiles().constFirst();
        // The whole file is read before the list changes: a file that fails
        // to load leaves the composed message as it was.
        m_sendingList->replaceAll(readMessageFile(m_lastOpenName));
    });
}

} // namespace Tolvane
