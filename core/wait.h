#pragma once

#include <QMetaType>
#include <QString>

namespace Tolvane {

// What a long wait is for: the network's connect or write, or the window's
// own work on a worker: a file's, or a check of the message (before Send,
// or before Save asks for a file).
enum class WaitPurpose : quint8 { Connecting,
                                  Sending,
                                  Loading,
                                  Saving,
                                  Checking };

// One report of a long wait that the operator is shown: that it began, how
// far it has come, or that it is over. A plain value that crosses threads by
// copy.
struct Wait
{
    // A wait shorter than this is never shown: its box would only flash.
    static constexpr int ShowAfterMs = 500;

    enum class Report : quint8 { Shown,
                                 Progress,
                                 Ended };

    quint64 number = 0; // the wait's own, among every wait of the program
    WaitPurpose purpose = WaitPurpose::Connecting;
    QString server;   // "host:port" as the operator listed it; the file's name for file work; empty for a check
    qint64 total = 0; // bytes to hand over, CR LF included; 0 when nothing is counted
    qint64 done = 0;
    Report report = Report::Shown;

    bool hasEnded() const { return report == Report::Ended; }
};

} // namespace Tolvane

Q_DECLARE_METATYPE(Tolvane::Wait)
