/*
 * Turns host text into socket addresses through getaddrinfo(). parseHost() settles numeric
 * addresses without a lookup and otherwise may leave a name for lookUpName(), which can block;
 * addLoopbackForLocalhost() adds to a list already found. addressesOf() does the work for all
 * three and passes no service, so endpoints carry port 0 until setPort() is called.
 */
#include "endpoints.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>

namespace Tolvane {

// Takes the port in host byte order. The family must be set already: anything but AF_INET6 is
// written as IPv4, which fits addressesOf(), as it keeps just those two.
void Endpoint::setPort(quint16 port)
{
    if (family() == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in *>(&address)->sin_port = htons(port);
}

// Ports are left out, so two endpoints on one machine with different ports still match.
bool Endpoint::sameHost(const Endpoint &other) const
{
    if (family() != other.family())
        return false;
    if (family() == AF_INET6) {
        const auto &mine = *reinterpret_cast<const sockaddr_in6 *>(&address);
        const auto &theirs = *reinterpret_cast<const sockaddr_in6 *>(&other.address);
        // A link-local address such as fe80::1 can exist on several interfaces; the scope tells
        // them apart.
        return IN6_ARE_ADDR_EQUAL(&mine.sin6_addr, &theirs.sin6_addr) && mine.sin6_scope_id == theirs.sin6_scope_id;
    }
    return reinterpret_cast<const sockaddr_in *>(&address)->sin_addr.s_addr
        == reinterpret_cast<const sockaddr_in *>(&other.address)->sin_addr.s_addr;
}

Endpoints addressesOf(const char *name, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo() may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return {};
    // Freed however the copy ends: a vector that cannot grow throws.
    const std::unique_ptr<addrinfo, void (*)(addrinfo *)> held(found, freeaddrinfo);
    Endpoints endpoints;
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Endpoint endpoint;
        std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
        endpoint.length = entry->ai_addrlen;
        endpoints.push_back(endpoint);
    }
    return endpoints;
}

HostAddresses parseHost(const QString &host)
{
    QByteArray name = host.toLocal8Bit();
    const bool bracketed = name.size() >= 2 && name.startsWith('[') && name.endsWith(']');
    if (bracketed)
        name = name.sliced(1, name.size() - 2);
    // Reached by an empty text and by "[]": there is neither an address nor a name.
    if (name.isEmpty())
        return {};
    // A numeric address needs no lookup: nothing is asked of the network.
    HostAddresses result;
    result.numeric = addressesOf(name.constData(), AI_NUMERICHOST);
    if (bracketed)
        std::erase_if(result.numeric, [](const Endpoint &address) { return address.family() != AF_INET6; });
    if (result.numeric.empty() && !bracketed && !name.contains(':'))
        result.nameToLookUp = name;
    return result;
}

Endpoints lookUpName(const QByteArray &name)
{
    return addressesOf(name.constData(), AI_ADDRCONFIG);
}

void addLoopbackForLocalhost(const QByteArray &name, Endpoints &addresses)
{
    QByteArray bare = name;
    // "localhost." with the root dot counts as the same name.
    if (bare.endsWith('.'))
        bare.chop(1);
    if (bare.compare("localhost", Qt::CaseInsensitive) != 0)
        return;
    for (const char *loopback : {"127.0.0.1", "::1"}) {
        for (const Endpoint &address : addressesOf(loopback, AI_NUMERICHOST)) {
            if (std::none_of(addresses.begin(), addresses.end(),
                             [&](const Endpoint &known) { return known.sameHost(address); }))
                addresses.push_back(address);
        }
    }
}

} // namespace Tolvane
