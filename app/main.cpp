/*
 * Runs one main window and exits with its result.
 */
#include "application.h"
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Declared first, so it outlives the window's widgets.
    QApplication app(argc, argv);
    Tolvane::setUpApplication();
    Tolvane::MainWindow window;
    return Tolvane::runMainWindow(window);
}
