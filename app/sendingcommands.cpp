// The "Sending Message" group: AddKey (addKey), DeleteKey (deleteKey) and
// Send (sendMessage).

#include "mainwindow.h"

#include "dialogs.h"
#include "keyvaluelist.h"
#include "linecodec.h"
#include "narrow.h"
#include "serverhub.h"
#include "texttrim.h"

namespace Tolvane {

void MainWindow::addKey()
{
    const QString key = trimText(askInput(this, QStringLiteral("Add Key"),
                                          QStringLiteral("Please input the new key you want to add"),
                                          QString()));
    if (!key.isEmpty())
        m_sendingList->append(toNarrow(key), QByteArray());
}

void MainWindow::deleteKey()
{
    const int row = m_sendingList->currentRow();
    const QByteArray key = m_sendingList->key(row);
    if (askConfirmation(this, QStringLiteral("Are you sure delete key %1?").arg(fromNarrow(key))))
        m_sendingList->deleteRow(row);
}

void MainWindow::sendMessage()
{
    // Each row's value is looked up by its key, so of two rows with the same
    // key both send the first one's value.
    QList<KeyValue> pairs;
    for (int row = 1; row <= m_sendingList->lastRow(); ++row) {
        const QByteArray key = m_sendingList->key(row);
        const QByteArray value = m_sendingList->valueFor(key);
        if (value.isEmpty()) {
            showInformation(this, QStringLiteral("Please give a value for the key: ") + fromNarrow(key));
            return;
        }
        // A line ends at LF: every server, and the relay, would take what
        // follows it for a second message. A value loaded from a file can
        // hold one; CR alone ends nothing and goes out as it is.
        if (key.contains('\n') || value.contains('\n')) {
            showInformation(this, QStringLiteral("Please remove the line break from the key or value of: ")
                                      + fromNarrow(key));
            return;
        }
        pairs.append({key, value});
    }
    m_hub->writeToConnected(encodeLine(pairs));
}

} // namespace Tolvane
