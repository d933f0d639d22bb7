#pragma once

#include <QByteArray>

namespace Tolvane {

// One listed server as the operator typed it (narrow text, trimmed on entry).
struct ServerAddress
{
    QByteArray host;
    QByteArray port;
};

} // namespace Tolvane
