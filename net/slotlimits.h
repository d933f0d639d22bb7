#pragma once

#include <QtGlobal>

namespace Tolvane {

// What one slot may hold for its server.
struct SlotLimits
{
    // Bytes of lines waiting behind the one being written. A line counts in
    // full for each slot that holds it, since that slot alone may keep it
    // alive, but once however many of the slot's steps share it. A line
    // always goes to an empty queue, whatever its length.
    qsizetype waitingBytes = qsizetype(64) << 20;
    // The most a line may take while it arrives; 0: the machine's own.
    qsizetype lineCeiling = 0;
};

} // namespace Tolvane
