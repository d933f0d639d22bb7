#pragma once

#include <QByteArray>
#include <QString>

#include <sys/socket.h>
#include <vector>

namespace Tolvane {

// One address of a server, as the system's resolver writes it (IPv4 or
// IPv6, an IPv6 one with its scope).
struct Endpoint
{
    sockaddr_storage address{};
    socklen_t length = 0;

    int family() const { return address.ss_family; }
    void setPort(quint16 port);
    bool sameHost(const Endpoint &other) const;
};
using Endpoints = std::vector<Endpoint>;

// The stream addresses getaddrinfo() gives for `name`, in its order; none
// when it finds nothing. Blocks for as long as the resolver takes.
Endpoints addressesOf(const char *name, int flags);

// What a host text the operator typed stands for. An IPv4 or IPv6 address
// stands for itself: an IPv6 one may carry a scope ("fe80::1%eth0") and may
// be in brackets as URLs write it ("[::1]"); brackets hold nothing else. Any
// other text is a name for the system's resolver, unless it holds a colon:
// no name does, so such a text is nobody and nothing is looked up.
struct HostAddresses
{
    Endpoints numeric;
    QByteArray nameToLookUp; // empty unless the resolver must be asked
};
HostAddresses parseHost(const QString &host);

// Completes what the resolver found for `name`: "localhost" is this machine
// over either family, whatever the resolver says (hosts files often list it
// for IPv4 alone, and AI_ADDRCONFIG drops ::1 on a machine whose only IPv6
// address is ::1).
void addLoopbackForLocalhost(const QByteArray &name, Endpoints &addresses);

// Both families, but only those this machine has an address of its own in:
// a name with an IPv6 address is not tried over IPv6 from a machine that has
// no IPv6 route.
Endpoints lookUpName(const QByteArray &name);

} // namespace Tolvane
