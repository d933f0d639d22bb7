#include "application.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Tolvane::setUpApplication();
    return app.exec();
}
