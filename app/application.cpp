#include "application.h"

#include <QApplication>

namespace Tolvane {

void setUpApplication()
{
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tolvane"));
}

} // namespace Tolvane
