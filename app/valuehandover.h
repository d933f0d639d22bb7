#pragma once

#include "piecetext.h"

#include <QByteArray>
#include <QObject>

#include <memory>

class QThread;

namespace Tolvane {

// An edited value made one array for the list off the window's thread: the
// copy of its pieces runs on a thread of its own, which the window's thread
// only starts and hears the end of. It starts when made. Given up, it stops
// at its next block and hands nothing on; destroyed, it is given up and its
// thread joined. What it held (the pieces, the value it replaces) is let go
// on another thread too, so the window's thread never frees a long value.
class ValueHandover : public QObject
{
    Q_OBJECT

public:
    // `value`: the pieces as edited, shared; `current`: what the list holds
    // now, handed back instead of a copy when the two are equal.
    ValueHandover(const PieceText &value, const QByteArray &current, QObject *parent);
    ~ValueHandover() override;

    // The pieces being copied, for an editor to go on with meanwhile.
    const PieceText &pieces() const;
    // The list's value the copy was compared with.
    const QByteArray &current() const;

    void giveUp();
    bool isGivenUp() const;

    // Once finished(): the value as one array, or `current` itself when it
    // is equal. Raises what the copy met.
    QByteArray takeValue();

signals:
    // On this object's thread, once the copy has ended, whether it was
    // given up, failed or made the value.
    void finished();

private:
    struct Work;
    std::shared_ptr<Work> m_work;
    QThread *m_thread = nullptr;
};

} // namespace Tolvane
