#include "application.h"
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Tolvane::setUpApplication();
    Tolvane::TfrmMain frmMain;
    frmMain.show();
    return app.exec();
}
