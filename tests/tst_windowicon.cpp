// The window shows the program's icon, in the sizes desktops ask for, from
// pixels built into the program: showing it needs neither an installed icon
// theme, nor an image plugin, nor Qt's SVG support, each of which would cost
// every start-up a library or more.

#include "guitest.h"

#include <QFile>
#include <QIcon>

using namespace TestSupport;

class TestWindowIcon : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sizes_data();
    void sizes();
    void noImagePluginLoaded();

private:
    QByteArray m_mappedWithIcon;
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

// Qt's PNG reader is built in; every other image format, SVG included, is a
// plugin. A plugin is loaded as soon as an image is not a PNG read as one,
// because Qt then asks every installed format plugin whether it can read
// it: the GIF, ICO and JPEG plugins that come with Qt are there whether or
// not SVG support is, so their absence shows the icon took the plugin-free
// path. Measured before the window is first painted, since the style loads
// those plugins itself to draw a group box's frame.
void TestWindowIcon::initTestCase()
{
    auto window = startWindow();
    // Every size is decoded, as a window system taking the whole icon would.
    for (const QSize &size : window->windowIcon().availableSizes())
        QVERIFY(!window->windowIcon().pixmap(size).isNull());
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    m_mappedWithIcon = maps.readAll();
}

void TestWindowIcon::noImagePluginLoaded()
{
    QVERIFY2(!m_mappedWithIcon.contains("libQt6Svg"), "Qt's SVG library was loaded");
    QVERIFY2(!m_mappedWithIcon.contains("/iconengines/"), "an icon engine plugin was loaded");
    QVERIFY2(!m_mappedWithIcon.contains("/imageformats/"), "an image format plugin was loaded");
}

QTEST_MAIN(TestWindowIcon)
#include "tst_windowicon.moc"
