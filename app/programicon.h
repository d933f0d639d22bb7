#pragma once

#include <QIcon>

namespace Tolvane {

// The program's icon in the sizes title bars and task switchers use, from
// the pixels rendered at build time and built into the program.
QIcon programIcon();

} // namespace Tolvane
