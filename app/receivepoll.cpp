// The receive poll: every tick takes at most one line from each connected
// slot, shows it decoded in the received list and relays it, byte for byte,
// to every other connected slot.

#include "mainwindow.h"

#include "failure.h"
#include "keyvaluelist.h"
#include "linecodec.h"

#include <optional>

namespace Tolvane {

void TfrmMain::TimerTimer()
{
    std::optional<Failure> relayFailure;
    // Every connected slot is heard in every tick: a silent or unconnected
    // slot does not keep the ones after it from speaking.
    for (int slot = 1; slot <= SlotCount; ++slot) {
        LineClient &source = client(slot);
        if (!source.isConnected())
            continue;
        QByteArray line;
        try {
            line = source.readLine(ReadTimeoutMs);
        } catch (const Failure &) {
            // The server closed or the connection broke: this slot is done
            // until Connect All, the others go on being polled.
            source.disconnect();
            continue;
        }
        if (line.isEmpty())
            continue;

        decodeLineInto(line, *receivedList);
        try {
            writeToConnectedSlots(line, slot);
        } catch (const Failure &failure) {
            if (!relayFailure)
                relayFailure = failure;
        }
    }
    if (relayFailure)
        throw *relayFailure;
}

} // namespace Tolvane
