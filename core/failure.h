#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace Tolvane {

// The one exception type of the program. Whatever raises it has already
// worded the text the operator will read; the window's single catch point
// shows it in the error box.
class Failure : public std::exception
{
public:
    explicit Failure(QString text) : m_text(std::move(text)), m_utf8(m_text.toUtf8()) {}

    const QString &text() const noexcept { return m_text; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_text;
    QByteArray m_utf8;
};

} // namespace Tolvane
