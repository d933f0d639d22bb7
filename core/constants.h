#pragma once

#include <QByteArrayView>
#include <QLatin1StringView>

// Constants shared by the window, the wire format and the message files.
namespace Tolvane {

// Appended to the application title and written into message files; the
// leading blank is part of the text.
inline constexpr QLatin1StringView AppVersion{" 1.0"};

// Joins the fields of a message line.
inline constexpr QByteArrayView FieldSeparator{"$$$"};

} // namespace Tolvane
