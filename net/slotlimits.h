#pragma once

#include "slotstates.h"
#include "waitbounds.h"

#include <QtGlobal>

#include <array>

namespace Tolvane {

// What the slots may hold for their servers, and how long each waits on its
// own.
struct SlotLimits
{
    // Bytes of lines waiting behind the one being written. A line counts in
    // full (its bytes and its list of pieces) for each slot that holds it,
    // since that slot alone may keep it alive, but once however many of the
    // slot's steps share it. A line always goes to an empty queue, whatever
    // its length.
    qsizetype waitingBytes = qsizetype(64) << 20;
    // The most every slot together may hold for its server (PeerBudget):
    // lines being received, lines waiting to be written, and the last line
    // received, while it is shown; 0: the machine's own.
    qsizetype budget = 0;
    // Each slot's, slot 1 first.
    std::array<WaitBounds, SlotStates::SlotCount> waits{};
};

} // namespace Tolvane
