// The "Sending Message" group: AddKey (addKey), DeleteKey (deleteKey) and
// Send (sendMessage).

#include "mainwindow.h"

#include "dialogs.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "linecodec.h"
#include "narrow.h"
#include "hubthread.h"
#include "texttrim.h"

namespace Tolvane {

void MainWindow::addKey()
{
    const QString key = trimText(askInput(this, QStringLiteral("Add Key"),
                                          QStringLiteral("Please input the new key you want to add"),
                                          QString()));
    if (!key.isEmpty())
        m_sendingView->appendEntry(toNarrow(key), QByteArray());
}

void MainWindow::deleteKey()
{
    const int row = m_sendingView->currentRow();
    const QByteArray key = m_sendingView->currentKey();
    if (askConfirmation(this, QStringLiteral("Are you sure delete key %1?").arg(fromNarrow(key))))
        m_sendingList->removeAt(row); // the placeholder row of an empty list is refused
}

void MainWindow::sendMessage()
{
    // Every row with its own value; an empty list's placeholder row is one
    // pair of empty texts, so Send names its empty key.
    const LineToSend outgoing = lineToSend(m_sendingList->rows());
    switch (outgoing.blocker) {
    case LineToSend::Blocker::EmptyValue:
        showInformation(this, QStringLiteral("Please give a value for the key: ") + fromNarrow(outgoing.key));
        return;
    case LineToSend::Blocker::LineBreak:
        showInformation(this, QStringLiteral("Please remove the line break from the key or value of: ")
                                  + fromNarrow(outgoing.key));
        return;
    case LineToSend::Blocker::None:
        break;
    }
    // The line is made now: an edit after the press does not change a line
    // that waits behind an earlier request.
    m_hub->send(outgoing.line);
}

} // namespace Tolvane
