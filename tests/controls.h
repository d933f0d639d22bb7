#pragma once

// Every control of the window, as the operator, a screen reader and Tab see
// it: one table for the tests of its layout, its accessibility and its
// scaling.

#include "guitest.h"

#include <QAccessible>
#include <QRect>
#include <QtTest>

namespace TestSupport {

struct Control
{
    const char *name;
    const char *kind;       // class name
    const char *parent;     // object name of the widget it sits in
    QRect geometry;         // in that widget, at 96 dpi
    const char *caption;    // the text a button, label, line edit or group box shows
    QAccessible::Role role;
    const char *spokenName; // what a screen reader says
    bool described;         // carries a description, its caption not saying what it does
};

// In the window's tab order. A control added to the window without a row
// here fails the accessibility test's everyControlIsListed(), so its place,
// role and name get looked at.
inline const Control Controls[] = {
    {"Bevel1", "QFrame", "frmMain", {8, 8, 601, 153}, "", QAccessible::Border, "Servers", false},
    {"Label1", "QLabel", "frmMain", {14, 22, 65, 16}, "Server's IP", QAccessible::StaticText, "Server's IP", false},
    {"Label2", "QLabel", "frmMain", {265, 21, 75, 16}, "Port Number", QAccessible::StaticText, "Port Number", false},
    {"edtIPAddress", "QLineEdit", "frmMain", {85, 17, 168, 24}, "127.0.0.1", QAccessible::EditableText, "Server's IP",
     true},
    {"edtPort", "QLineEdit", "frmMain", {349, 18, 76, 24}, "7999", QAccessible::EditableText, "Port Number", true},
    {"BitBtn1", "QPushButton", "frmMain", {456, 87, 138, 28}, "Connect All", QAccessible::PushButton, "Connect All",
     true},
    {"GroupBox1", "QGroupBox", "frmMain", {7, 165, 293, 357}, "Sending Message", QAccessible::Grouping,
     "Sending Message", false},
    {"BitBtn2", "QPushButton", "GroupBox1", {6, 292, 93, 27}, "AddKey", QAccessible::PushButton, "AddKey", true},
    {"BitBtn3", "QPushButton", "GroupBox1", {102, 292, 95, 26}, "DeleteKey", QAccessible::PushButton, "DeleteKey",
     true},
    {"BitBtn4", "QPushButton", "GroupBox1", {6, 320, 93, 26}, "Load", QAccessible::PushButton, "Load sending message",
     true},
    {"BitBtn5", "QPushButton", "GroupBox1", {102, 320, 95, 25}, "Save", QAccessible::PushButton,
     "Save sending message", true},
    {"BitBtn6", "QPushButton", "GroupBox1", {199, 292, 89, 53}, "Send", QAccessible::PushButton, "Send", true},
    {"vleSending", "Tolvane::KeyValueGrid", "GroupBox1", {2, 18, 289, 265}, "", QAccessible::Table, "Sending Message",
     true},
    {"GroupBox2", "QGroupBox", "frmMain", {309, 161, 300, 358}, "Message Received", QAccessible::Grouping,
     "Message Received", false},
    {"vleReceived", "Tolvane::KeyValueGrid", "GroupBox2", {2, 18, 296, 303}, "", QAccessible::Table,
     "Message Received", true},
    {"BitBtn8", "QPushButton", "GroupBox2", {94, 328, 95, 25}, "Save", QAccessible::PushButton,
     "Save received message", true},
    {"BitBtn7", "QPushButton", "frmMain", {240, 526, 104, 33}, "&Close", QAccessible::PushButton, "Close", true},
    {"BitBtn9", "QPushButton", "frmMain", {456, 118, 139, 29}, "Disconnect All", QAccessible::PushButton,
     "Disconnect All", true},
    {"GroupBox3", "QGroupBox", "frmMain", {12, 41, 418, 114}, "Server List", QAccessible::Grouping, "Server List",
     false},
    {"vleServerList", "Tolvane::KeyValueGrid", "GroupBox3", {2, 18, 414, 94}, "", QAccessible::Table, "Server List",
     true},
    {"BitBtn10", "QPushButton", "frmMain", {456, 20, 139, 29}, "Add Server", QAccessible::PushButton, "Add Server",
     true},
    {"btnRemove", "QPushButton", "frmMain", {456, 52, 139, 29}, "Remove Server", QAccessible::PushButton,
     "Remove Server", true},
};

// A data row per control, named after it, in a column "control" that holds
// its index in Controls.
inline void addControlRows()
{
    QTest::addColumn<int>("control");
    for (int i = 0; i < int(std::size(Controls)); ++i)
        QTest::newRow(Controls[i].name) << i;
}

// The window's own controls, as opposed to the parts Qt builds inside them
// (viewports, headers, scroll bars), which carry no name or a "qt_" one.
inline bool isControl(const QWidget *widget)
{
    const QString name = widget->objectName();
    return !name.isEmpty() && !name.startsWith(QLatin1String("qt_"));
}

// The controls that take the focus, in tab order, enabled or not.
inline QList<QWidget *> tabStops(const QObject &window)
{
    QList<QWidget *> stops;
    for (const Control &control : Controls) {
        if (control.role == QAccessible::EditableText || control.role == QAccessible::PushButton
            || control.role == QAccessible::Table)
            stops << part<QWidget>(window, control.name);
    }
    return stops;
}

} // namespace TestSupport
