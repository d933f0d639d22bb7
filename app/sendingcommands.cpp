// The "Sending Message" group: AddKey, DeleteKey and Send.

#include "mainwindow.h"

#include "dialogs.h"
#include "keyvaluelist.h"
#include "linecodec.h"
#include "narrow.h"
#include "texttrim.h"

namespace Tolvane {

void TfrmMain::actAddKeyExecute()
{
    const QString key = trimText(askInput(this, QStringLiteral("Add Key"),
                                          QStringLiteral("Please input the new key you want to add"),
                                          QString()));
    if (!key.isEmpty())
        sendingList->append(toNarrow(key), QByteArray());
}

void TfrmMain::actDeleteKeyExecute()
{
    const int row = sendingList->currentRow();
    const QByteArray key = sendingList->key(row);
    if (askConfirmation(this, QStringLiteral("Are you sure delete key %1?").arg(fromNarrow(key))))
        sendingList->deleteRow(row);
}

void TfrmMain::actSendExecute()
{
    // Each row's value is looked up by its key, so of two rows with the same
    // key both send the first one's value.
    QList<KeyValue> pairs;
    for (int row = 1; row <= sendingList->lastRow(); ++row) {
        const QByteArray key = sendingList->key(row);
        const QByteArray value = sendingList->valueFor(key);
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
    writeToConnectedSlots(encodeLine(pairs), 0);
}

} // namespace Tolvane
