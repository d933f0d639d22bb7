#include "serverentries.h"

#include "narrow.h"

namespace Tolvane {

ServersToConnect serversToConnect(const QList<KeyValue> &entries)
{
    ServersToConnect result;
    for (const KeyValue &entry : entries) {
        // Qt's conversion takes one optional sign and decimal digits in the
        // range of an int (so "+-5" is refused), and ignores blanks around
        // them, which a trimmed entry never has. Whether the number is a
        // usable port is the connect's business, not the conversion's.
        bool isNumber = false;
        const int port = entry.value.toInt(&isNumber, 10);
        if (!isNumber) {
            result.stoppedBy = QStringLiteral("'%1' is not a valid integer value").arg(fromNarrow(entry.value));
            break;
        }
        const QString host = fromNarrow(entry.key);
        result.servers.append({host, port, hostWithPort(host, fromNarrow(entry.value))});
    }
    return result;
}

QString hostWithPort(const QString &host, const QString &port)
{
    // Neither a name nor an IPv4 address holds a colon.
    const bool bracketed = host.startsWith(u'[') && host.endsWith(u']');
    if (host.contains(u':') && !bracketed)
        return QStringLiteral("[%1]:%2").arg(host, port);
    return host + u':' + port;
}

} // namespace Tolvane
