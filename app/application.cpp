#include "application.h"

#include <QApplication>

namespace Tolvane {

void setUpApplication()
{
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tolvane"));
    // Lets Wayland desktops match the window to its desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolvane.Tolvane"));
}

} // namespace Tolvane
