#pragma once

#include "failure.h"

#include <QString>

namespace Tolvane {

// A network failure as the operator reads it: the system's error number and
// its text.
inline Failure socketError(int error)
{
    return Failure(QStringLiteral("Socket Error # %1\r\n%2").arg(error).arg(qt_error_string(error)));
}

} // namespace Tolvane
