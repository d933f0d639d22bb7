#pragma once

class QApplication;

namespace Tolvane {

// The application title before the window appends the version to it.
void setUpApplication();

} // namespace Tolvane
