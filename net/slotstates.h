#pragma once

#include <QMetaType>
#include <QtGlobal>

namespace Tolvane {

// Which slots are connected and which still take writes, one bit a slot
// (bit 0: slot 1): a plain value that crosses threads by copy.
struct SlotStates
{
    static constexpr int SlotCount = 5;

    quint8 connected = 0;
    quint8 sending = 0;

    bool isConnected(int slot) const { return connected & (1u << (slot - 1)); }
    bool isSending(int slot) const { return sending & (1u << (slot - 1)); }
};

} // namespace Tolvane

Q_DECLARE_METATYPE(Tolvane::SlotStates)
