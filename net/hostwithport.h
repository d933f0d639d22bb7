#pragma once

#include <QString>

namespace Tolvane {

// A server named with its port as the operator reads it: "10.0.0.5:7999",
// "example.org:7999", and an IPv6 address in brackets, "[::1]:7999", so its
// colons are not taken for the port's. A host already in brackets keeps them.
QString hostWithPort(const QString &host, const QString &port);

} // namespace Tolvane
