#include "application.h"

#include <QApplication>

namespace Tolvane {

namespace {

QString &title()
{
    static QString text = QStringLiteral("Tolvane");
    return text;
}

} // namespace

void setUpApplication()
{
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    setApplicationTitle(QStringLiteral("Tolvane"));
    // Lets Wayland desktops match the window to its desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolvane.Tolvane"));
}

QString applicationTitle()
{
    return title();
}

void setApplicationTitle(const QString &text)
{
    title() = text;
}

} // namespace Tolvane
