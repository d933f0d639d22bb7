#pragma once

namespace Tolvane {

// How long one connection's waits may last before they fail: the connect,
// lookup included, and a line's write without progress.
struct WaitBounds
{
    static constexpr int DefaultConnectMs = 10000;
    static constexpr int DefaultWriteMs = 10000;

    int connectMs = DefaultConnectMs;
    int writeMs = DefaultWriteMs;
};

} // namespace Tolvane
