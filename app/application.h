#pragma once

#include <QFont>
#include <QString>

namespace Tolvane {

class MainWindow;

// Names the application ("Tolvane") and sets its title to "Tolvane", before
// the window appends the version to it.
void setUpApplication();

// The application title: the main window's caption and the caption of the
// information and error boxes. It is our own state, not Qt's application
// display name: on X11 Qt appends a set display name to the title of every
// other window, so the confirmation box would read "Confirm — Tolvane 1.0".
QString applicationTitle();
void setApplicationTitle(const QString &title);

// The main window's font. The layout is measured for a narrow 13-pixel sans
// face; where it is missing, the narrowest common substitute, so captions fit.
QFont windowFont();

// Shows `window` and runs the program until it has closed; what the program
// exits with. SIGTERM, SIGHUP and SIGINT end the session meanwhile
// (MainWindow::endSession()), from the window's own event loop: a Send under
// way is written whole before the program ends, where the signals' default
// would cut the line off mid-way.
int runMainWindow(MainWindow &window);

} // namespace Tolvane
