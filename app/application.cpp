#include "application.h"

#include <QApplication>
#include <QFontDatabase>
#include <QStringList>

namespace Tolvane {

namespace {

QString &title()
{
    static QString text = QStringLiteral("Tolvane");
    return text;
}

} // namespace

void setUpApplication()
{
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    setApplicationTitle(QStringLiteral("Tolvane"));
    // Lets Wayland desktops match the window to its desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolvane.Tolvane"));
}

QString applicationTitle()
{
    return title();
}

void setApplicationTitle(const QString &text)
{
    title() = text;
}

QFont windowFont()
{
    const QStringList preferred = {QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                                   QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                   QStringLiteral("DejaVu Sans Condensed")};
    // Only the installed ones are named. Qt takes the first family of a
    // font that it finds, but looks each missing one up again among the
    // system's font aliases first: work done before the window shows, for
    // nothing.
    const QStringList installed = QFontDatabase::families();
    QStringList families;
    for (const QString &family : preferred) {
        if (installed.contains(family, Qt::CaseInsensitive))
            families << family;
    }
    QFont font;
    font.setFamilies(families.isEmpty() ? preferred : families);
    font.setPixelSize(13);
    return font;
}

} // namespace Tolvane
