// The "Sending Message" group: AddKey (addKey), DeleteKey (deleteKey) and
// Send (sendMessage).

#include "mainwindow.h"

#include "dialogs.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "linecodec.h"
#include "narrow.h"
#include "serverhub.h"
#include "texttrim.h"

#include <QPersistentModelIndex>

namespace Tolvane {

void MainWindow::addKey()
{
    const QString offered;
    QDialog *box = inputBox(this, QStringLiteral("Add Key"), QStringLiteral("Please input the new key you want to add"),
                            offered);
    ask(box, [this, box, offered](int result) {
        const QString key = trimText(inputAnswer(*box, result, offered));
        if (!key.isEmpty())
            m_sendingView->appendEntry(toNarrow(key), QByteArray());
    });
}

void MainWindow::deleteKey()
{
    const int row = m_sendingView->currentRow();
    const QByteArray key = m_sendingView->currentKey();
    // Yes removes the entry asked about, wherever it stands by then, and
    // nothing when it is gone (see removeNamedEntry()). An empty list's
    // placeholder row is no entry: Yes on it is refused by the list, as
    // long as the list is still empty.
    const QPersistentModelIndex named = m_sendingList->index(row, 0);
    const bool placeholder = m_sendingList->isEmpty();
    QDialog *box = confirmationBox(this, QStringLiteral("Are you sure delete key %1?").arg(fromNarrow(key)));
    ask(box, [this, box, named, key, placeholder, row](int result) {
        if (!isYes(*box, result))
            return;
        if (!placeholder)
            removeNamedEntry(*m_sendingList, named, key);
        else if (m_sendingList->isEmpty())
            m_sendingList->removeAt(row);
    });
}

void MainWindow::sendMessage()
{
    // Pressed again on the same message, Send hands on the same bytes: Sends
    // waiting behind a slow server hold one line between them, not a copy
    // each.
    if (!m_lastSentLine.isNull()) {
        m_hub->send(m_lastSentLine);
        return;
    }
    // Every row with its own value; an empty list's placeholder row is one
    // pair of empty texts, so Send names its empty key.
    const LineToSend outgoing = lineToSend(m_sendingList->rows());
    switch (outgoing.blocker) {
    case LineToSend::Blocker::EmptyValue:
        ask(informationBox(this, QStringLiteral("Please give a value for the key: ") + fromNarrow(outgoing.key)));
        return;
    case LineToSend::Blocker::LineBreak:
        ask(informationBox(this, QStringLiteral("Please remove the line break from the key or value of: ") + fromNarrow(outgoing.key)));
        return;
    case LineToSend::Blocker::None:
        break;
    }
    // The line is made now: an edit after the press does not change a line
    // that waits behind an earlier request.
    m_lastSentLine = outgoing.line;
    m_hub->send(outgoing.line);
}

} // namespace Tolvane
