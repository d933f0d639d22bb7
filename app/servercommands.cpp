// The server list and the slots: Add Server, Remove Server, Connect All and
// Disconnect All.

#include "mainwindow.h"

#include "dialogs.h"
#include "failure.h"
#include "keyvaluelist.h"
#include "narrow.h"
#include "texttrim.h"

#include <QAction>
#include <QLineEdit>

#include <charconv>

namespace Tolvane {

namespace {

// A port text as a whole number: optional sign and decimal digits, in the
// range of a 32-bit integer. Whether the number is a usable port is the
// connection's business, not the conversion's.
qint64 portNumber(const QByteArray &text)
{
    const char *begin = text.constData();
    const char *end = begin + text.size();
    if (begin != end && *begin == '+')
        ++begin;
    qint32 number = 0;
    const auto [stop, error] = std::from_chars(begin, end, number);
    if (begin == end || error != std::errc() || stop != end)
        throw Failure(QStringLiteral("'%1' is not a valid integer value").arg(fromNarrow(text)));
    return number;
}

} // namespace

void TfrmMain::actAddServerExecute()
{
    if (trimText(edtIPAddress->text()).isEmpty() || trimText(edtPort->text()).isEmpty()) {
        showInformation(this, QStringLiteral("Please give server IP and Port"));
        return;
    }
    if (serverList->entryCount() >= SlotCount) {
        showInformation(this, QStringLiteral("The tolvane could only connect up to 5 servers!"));
        return;
    }
    serverList->append(toNarrow(trimText(edtIPAddress->text())), toNarrow(trimText(edtPort->text())));
    actRemove->setEnabled(!trimText(serverList->key(serverList->currentRow())).isEmpty());
}

void TfrmMain::actRemoveExecute()
{
    const int row = serverList->currentRow();
    const QByteArray key = serverList->key(row);
    if (trimText(key).isEmpty()) {
        showInformation(this, QStringLiteral("No item to remove!"));
        return;
    }
    const QString question = QStringLiteral("Are you sure delete Server %1:%2?")
                                 .arg(fromNarrow(key), fromNarrow(serverList->value(row)));
    if (askConfirmation(this, question))
        serverList->deleteRow(row);
}

void TfrmMain::actConnectExecute()
{
    if (serverList->key(1).isEmpty()) {
        showInformation(this, QStringLiteral("No server in list, please add at least 1 Server!"));
        return;
    }
    const int servers = serverList->entryCount();
    for (int row = 1; row <= servers; ++row) {
        LineClient &slot = client(row);
        slot.setHost(fromNarrow(trimText(serverList->key(row))));
        slot.setPort(portNumber(serverList->value(row)));
        try {
            slot.connectToServer();
        } catch (const Failure &) {
            showInformation(this, QStringLiteral("Error:Server is not avaialble"));
        }
    }
    UpdateControlStates();
}

void TfrmMain::actDisconnectExecute()
{
    for (int slot = 1; slot <= SlotCount; ++slot) {
        if (client(slot).isConnected())
            client(slot).disconnect();
    }
    UpdateControlStates();
}

} // namespace Tolvane
