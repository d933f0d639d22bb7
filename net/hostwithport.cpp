#include "hostwithport.h"

namespace Tolvane {

QString hostWithPort(const QString &host, const QString &port)
{
    // Neither a name nor an IPv4 address holds a colon.
    const bool bracketed = host.startsWith(u'[') && host.endsWith(u']');
    if (host.contains(u':') && !bracketed)
        return QStringLiteral("[%1]:%2").arg(host, port);
    return host + u':' + port;
}

} // namespace Tolvane
