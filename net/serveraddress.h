#pragma once

#include <QString>

namespace Tolvane {

// One server to connect to: its host (an address or a name), its port, and
// the server as the operator reads it in waits and failures.
struct ServerAddress
{
    QString host;
    int port = 0;
    QString name;
};

} // namespace Tolvane
