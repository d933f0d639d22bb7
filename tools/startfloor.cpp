// The floor Tolvane's start-up is held to: a window of the same size with
// the kinds of control any form-like tool shows (a label, a line edit, a
// button and a table view), and nothing else.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Start-up floor"));
    window.setFixedSize(610, 561);
    auto *label = new QLabel(QStringLiteral("Server's IP"), &window);
    label->setGeometry(14, 22, 65, 16);
    auto *edit = new QLineEdit(QStringLiteral("127.0.0.1"), &window);
    edit->setGeometry(85, 17, 168, 24);
    auto *button = new QPushButton(QStringLiteral("Connect All"), &window);
    button->setGeometry(456, 87, 138, 28);
    auto *model = new QStandardItemModel(1, 2, &window);
    model->setHorizontalHeaderLabels({QStringLiteral("Key"), QStringLiteral("Value")});
    model->setItem(0, 0, new QStandardItem(QStringLiteral("MsgID")));
    model->setItem(0, 1, new QStandardItem(QStringLiteral("1000")));
    auto *view = new QTableView(&window);
    view->setModel(model);
    view->setGeometry(14, 200, 280, 270);
    window.show();
    return app.exec();
}
