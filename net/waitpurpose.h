#pragma once

#include <QString>

namespace Tolvane {

// What a long network wait is for, in the words the operator would read.
struct WaitPurpose
{
    enum Kind { Connecting,
                Sending };
    Kind kind = Connecting;
    QString server;   // "host:port" as the operator listed it
    qint64 total = 0; // bytes of a line to write, CR LF included
};

} // namespace Tolvane
