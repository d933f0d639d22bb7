// The server list and the slots: Add Server (addServer), Remove Server
// (removeServer), Connect All (connectAll) and Disconnect All (disconnectAll).

#include "mainwindow.h"

#include "dialogs.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "narrow.h"
#include "serverhub.h"
#include "texttrim.h"

#include <QAction>
#include <QLineEdit>
#include <QPersistentModelIndex>

namespace Tolvane {

void MainWindow::addServer()
{
    if (trimText(m_serverIpEdit->text()).isEmpty() || trimText(m_portEdit->text()).isEmpty()) {
        ask(informationBox(this, QStringLiteral("Please give server IP and Port")));
        return;
    }
    if (m_serverList->count() >= ServerHub::SlotCount) {
        ask(informationBox(this, QStringLiteral("The tolvane could only connect up to 5 servers!")));
        return;
    }
    m_serverListView->appendEntry(toNarrow(trimText(m_serverIpEdit->text())), toNarrow(trimText(m_portEdit->text())));
    updateRemoveServerState();
}

void MainWindow::removeServer()
{
    const QByteArray key = m_serverListView->currentKey();
    if (trimText(key).isEmpty()) {
        ask(informationBox(this, QStringLiteral("No item to remove!")));
        return;
    }
    const QString question = QStringLiteral("Are you sure delete Server %1:%2?")
                                 .arg(fromNarrow(key), fromNarrow(m_serverListView->currentValue()));
    // Yes removes the entry asked about, wherever it stands by then, and
    // nothing when it is gone (see removeNamedEntry()).
    const QPersistentModelIndex named = m_serverList->index(m_serverListView->currentRow(), 0);
    QDialog *box = confirmationBox(this, question);
    ask(box, [this, box, named, key](int result) {
        if (isYes(*box, result))
            removeNamedEntry(*m_serverList, named, key);
    });
}

void MainWindow::connectAll()
{
    if (m_serverList->isEmpty() || m_serverList->key(0).isEmpty()) {
        ask(informationBox(this, QStringLiteral("No server in list, please add at least 1 Server!")));
        endConnectAllPass();
        return;
    }
    // The list as it stands now goes to the hub; the control states follow
    // once the pass has ended.
    QList<ServerAddress> servers;
    for (const KeyValue &entry : m_serverList->entries())
        servers.append({entry.key, entry.value});
    m_connectAllPass = ConnectAllPass::Running;
    m_hub->connectAll(servers);
}

void MainWindow::disconnectAll()
{
    m_hub->disconnectAll();
}

} // namespace Tolvane
