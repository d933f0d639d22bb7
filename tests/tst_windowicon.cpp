// The window shows the program's icon, in the sizes desktops ask for, from
// PNGs built into the program: showing it needs neither an installed icon
// theme nor Qt's SVG support, which would cost every start-up a library and
// a plugin.

#include "guitest.h"

#include <QFile>
#include <QIcon>

using namespace TestSupport;

class TestWindowIcon : public QObject
{
    Q_OBJECT

private slots:
    void sizes_data();
    void sizes();
    void noSvgSupportLoaded();
};

void TestWindowIcon::sizes_data()
{
    QTest::addColumn<int>("side");
    for (int side : {16, 22, 24, 32, 48, 64})
        QTest::addRow("%dx%d", side, side) << side;
}

void TestWindowIcon::sizes()
{
    QFETCH(int, side);
    auto window = startWindow();
    const QIcon icon = window->windowIcon();
    QVERIFY(icon.availableSizes().contains(QSize(side, side)));
    const QImage image = icon.pixmap(QSize(side, side), 1.0).toImage();
    QCOMPARE(image.size(), QSize(side, side));
    // Drawn, not blank: the middle of the icon is opaque, the corners of
    // its rounded square are not.
    QCOMPARE(qAlpha(image.pixel(side / 2, side / 2)), 255);
    QVERIFY(qAlpha(image.pixel(0, 0)) < 255);
}

void TestWindowIcon::noSvgSupportLoaded()
{
    auto window = startWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Every size is decoded, as a window system taking the whole icon would.
    for (const QSize &size : window->windowIcon().availableSizes())
        QVERIFY(!window->windowIcon().pixmap(size).isNull());

    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY2(!mapped.contains("libQt6Svg"), "Qt's SVG library was loaded");
    QVERIFY2(!mapped.contains("/iconengines/"), "an icon engine plugin was loaded");
    QVERIFY2(!mapped.contains("/imageformats/libqsvg"), "the SVG image plugin was loaded");
}

QTEST_MAIN(TestWindowIcon)
#include "tst_windowicon.moc"
