#pragma once

#include <QByteArray>
#include <QList>

#include <utility>

namespace Tolvane {

// A line to write, without its CR LF, as the shared arrays it is made of, in
// order: a message's keys, values and separators, or a received line whole.
// It is written with gather writes and never joined into one array, so no
// byte of a value is copied on its way from the list to the socket. Copies
// share the pieces, and the bytes stay as they were handed over whatever
// later becomes of the arrays they came from.
class LinePieces
{
public:
    LinePieces() = default;
    // A line given whole is one piece.
    LinePieces(const QByteArray &whole) : m_pieces{whole}, m_size(whole.size()) {}
    explicit LinePieces(QList<QByteArray> pieces) : m_pieces(std::move(pieces))
    {
        for (const QByteArray &piece : std::as_const(m_pieces))
            m_size += piece.size();
    }

    // The line's bytes, CR LF not counted.
    qsizetype size() const noexcept { return m_size; }
    const QList<QByteArray> &pieces() const noexcept { return m_pieces; }
    // The same for every copy of this line, and for every line made whole of
    // one shared array, and for no other line with bytes while one lives:
    // what lets a queue count a line it holds several times once.
    const void *identity() const noexcept
    {
        return m_pieces.size() == 1 ? static_cast<const void *>(m_pieces.constFirst().constData())
                                    : static_cast<const void *>(m_pieces.constData());
    }
    // What keeping the line alive may hold: its bytes and its list of pieces.
    qsizetype heldBytes() const noexcept { return m_size + m_pieces.size() * qsizetype(sizeof(QByteArray)); }

private:
    QList<QByteArray> m_pieces;
    qsizetype m_size = 0;
};

} // namespace Tolvane
