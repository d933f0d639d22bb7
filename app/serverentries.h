#pragma once

#include "keyvaluelist.h"
#include "serveraddress.h"

#include <QList>
#include <QString>

namespace Tolvane {

// What Connect All hands the hub for the servers the operator listed: each
// entry in list order, up to the first whose port text is no whole number,
// and that entry's conversion error; null when every port converted.
struct ServersToConnect
{
    QList<ServerAddress> servers;
    QString stoppedBy;
};

// The entries are host and port texts as the operator typed them, trimmed
// when they were listed.
ServersToConnect serversToConnect(const QList<KeyValue> &entries);

// A server named with its port as the operator reads it: "10.0.0.5:7999",
// "example.org:7999", and an IPv6 address in brackets, "[::1]:7999", so its
// colons are not taken for the port's. A host already in brackets keeps them.
QString hostWithPort(const QString &host, const QString &port);

} // namespace Tolvane
