#pragma once

#include "fieldends.h"

#include <QByteArrayView>

namespace Tolvane {

// Where a line's fields end and where the line itself ends, found in one
// pass over its bytes as they arrive, however they are cut.
//
// A field ends at the leftmost FieldSeparator at or after its start. Fields
// alternate key and value, and the first empty field in key position ends
// the message, so the separators after it are not kept: what is kept never
// outweighs the entries the line decodes into.
class LineScan
{
public:
    // Looks on through `line`, the bytes of one line so far from its first
    // byte, which may have grown since the last call; bytes looked at before
    // are not looked at again. The offset of the LF that ends the line, or
    // -1 when the bytes hold none yet.
    qsizetype findLineEnd(const char *line, qsizetype length);
    // The memory the separators found so far take.
    qsizetype heldBytes() const { return m_separators.heldBytes(); }

    // The offsets of the separators found, in order, up to and including
    // the one that ends an empty key; the scan starts over for a new line.
    FieldEnds takeSeparators();
    void clear();

    // The separators of a whole line, LF being no different from any other
    // byte in it.
    static FieldEnds separatorsOf(QByteArrayView line);

private:
    enum class Stop { AtLineEnd,
                      AtEnd };
    // Scans [m_scanned, length); for AtLineEnd, stops at the first LF and
    // returns its offset. -1 when the bytes are all scanned.
    qsizetype scan(const char *line, qsizetype length, Stop stop);
    // Takes the "$" at `base` plus each set bit of `dollars`, in order,
    // until the message ends; the bits stand for `count` bytes.
    void takeDollars(quint64 dollars, qsizetype base, qsizetype count);
    // The same for any "$", one at a time, in order.
    void takeDollarsOneByOne(quint64 dollars, qsizetype base);
    // Keeps a separator found at `separator`; one that ends an empty key
    // ends the message.
    void addSeparator(qsizetype separator);
    // The same for `count` separators found in one block, in order.
    void addSeparators(const qsizetype *found, int count);

    FieldEnds m_separators;
    qsizetype m_scanned = 0;
    // Where the field being scanned starts.
    qsizetype m_fieldStart = 0;
    // How many "$" the run that ends just before m_runEnd holds, counted
    // from the last separator's end.
    int m_dollars = 0;
    qsizetype m_runEnd = -1;
    // An empty key was found: no later separator counts.
    bool m_messageEnded = false;
};

} // namespace Tolvane
