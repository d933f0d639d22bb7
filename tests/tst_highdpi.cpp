// The window on a screen of twice the density. Its layout is given in pixels
// at 96 dpi; Qt places every control in those pixels at any density, so what
// can go wrong is the drawing: the picture of the window must be twice as
// large and no caption clipped, though fonts do not scale exactly.
//
// The test measures the window in this process (1x) and in a second run of
// this program started with QT_SCALE_FACTOR=2 and "--measure", which prints
// its measurements as JSON; then it compares the two.

#include "controls.h"
#include "guitest.h"

#include "keyvaluegrid.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStyleOption>

#include <cstdio>

using namespace Tolvane;
using namespace TestSupport;

namespace {

// Used both for the child's scale factor and for the ratio and picture size expected of it, so the
// two cannot drift apart.
constexpr int Scale = 2;

// findChildren() searches the whole widget tree, so it also returns widgets nested inside others;
// isControl() decides which of them count.
template<typename T>
QList<T *> controlsOf(const MainWindow &window)
{
    QList<T *> result;
    for (T *control : window.findChildren<T *>())
        if (isControl(control))
            result << control;
    return result;
}

// Every text that needs more room than its control gives it, in the
// control's own font at the current scale.
QStringList clippedTexts(const MainWindow &window)
{
    QStringList clipped;
    // A text that fits exactly passes; only a need greater than the room is recorded. One control
    // may be listed twice, once for width and once for height.
    auto check = [&clipped](const QWidget *control, const QString &text, int needed, int room) {
        if (needed > room)
            clipped << QStringLiteral("%1 \"%2\" needs %3 px, has %4")
                           .arg(control->objectName(), text)
                           .arg(needed)
                           .arg(room);
    };
    // Font metrics and widget geometry are both in device-independent pixels, so need and room
    // compare directly at either scale.
    auto width = [](const QWidget *control, const QString &text) {
        return control->fontMetrics().horizontalAdvance(text);
    };

    for (const QLabel *label : controlsOf<QLabel>(window))
        check(label, label->text(), width(label, label->text()), label->contentsRect().width());

    for (const QPushButton *button : controlsOf<QPushButton>(window)) {
        // initFrom() copies the widget's general state, such as its rectangle and font metrics,
        // but not its caption, which has to be set by hand before the style is asked for the room.
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        // The ampersand only marks the shortcut letter and is not drawn: "&Load" is measured as
        // "Load".
        const QString shown = QString(button->text()).remove(u'&');
        check(button, shown, width(button, shown), room.width());
        check(button, shown, button->fontMetrics().height(), room.height());
    }

    for (const QLineEdit *edit : controlsOf<QLineEdit>(window)) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        // initFrom() leaves the line width alone, and the style insets the contents by it; without
        // this the room would come out too large by the frame.
        option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
        const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        // QLineEdit keeps two pixels free on either side of its text.
        const QRect room = contents.marginsRemoved(edit->textMargins()).adjusted(2, 0, -2, 0);
        check(edit, edit->text(), width(edit, edit->text()), room.width());
        check(edit, edit->text(), edit->fontMetrics().height(), room.height());
    }

    for (const QGroupBox *group : controlsOf<QGroupBox>(window)) {
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.lineWidth = 1;
        option.textAlignment = group->alignment();
        // The title's place depends on the frame and label being present, as well as on the text,
        // alignment and line width set above.
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        const QRect label = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                           QStyle::SC_GroupBoxLabel, group);
        // QRect::right() is left + width - 1, hence the 1: a label 50 px wide starting at 9 has
        // right() 58 and needs 59 px of the group, its indent included.
        check(group, group->title(), label.right() + 1, group->width());
    }

    for (const KeyValueGrid *grid : controlsOf<KeyValueGrid>(window)) {
        const QHeaderView *header = grid->horizontalHeader();
        // The style's header margin applies on both sides of a title, so it is counted twice
        // below.
        const int margin = grid->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        for (int column = 0; column < 2; ++column) {
            const QString title = grid->model()->headerData(column, Qt::Horizontal).toString();
            check(grid, title, width(header, title) + 2 * margin, header->sectionSize(column));
        }
        // "row" only names the finding in the report; the check is that one line of the grid's
        // font fits the height of the first row.
        check(grid, QStringLiteral("row"), grid->fontMetrics().height(), grid->rowHeight(0));
    }
    return clipped;
}

// The window as the program starts, measured in device pixels.
QJsonObject measureWindow()
{
    auto window = startWindow();
    // The image's width and height count device pixels, so a window 400 wide gives 800 at a ratio
    // of 2.
    const QImage picture = window->grab().toImage();
    return {{"ratio", window->devicePixelRatio()},
            {"picture", QJsonArray{picture.width(), picture.height()}},
            {"clipped", QJsonArray::fromStringList(clippedTexts(*window))}};
}

// Reverses QJsonArray::fromStringList(). A value that is not an array gives an empty list.
QStringList stringsOf(const QJsonValue &value)
{
    QStringList result;
    for (const QJsonValue &item : value.toArray())
        result << item.toString();
    return result;
}

} // namespace

class TestHighDpi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scaledRun();
    void nothingClipped_data();
    void nothingClipped();

private:
    // Both are filled by initTestCase() before any test or data function runs; if it fails, Qt
    // Test skips the tests that read them.
    QJsonObject m_plain;
    QJsonObject m_scaled;
};

void TestHighDpi::initTestCase()
{
    m_plain = measureWindow();
    QCOMPARE(m_plain["ratio"].toDouble(), 1.0);

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Inherited settings that also affect scaling or font size would distort the child's result;
    // the rest of the environment is kept.
    for (const char *name : {"QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI",
                             "QT_SCALE_FACTOR_ROUNDING_POLICY"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(Scale));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure")});
    // False on a timeout and also when the child could not be started.
    QVERIFY(child.waitForFinished(2 * HangMs));
    const QByteArray errors = child.readAllStandardError();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, errors.constData());
    QJsonParseError parseError;
    m_scaled = QJsonDocument::fromJson(child.readAllStandardOutput(), &parseError).object();
    QVERIFY2(parseError.error == QJsonParseError::NoError, qPrintable(parseError.errorString()));
}

void TestHighDpi::scaledRun()
{
    // Shows that the child really ran scaled, without which an empty clipped list from it would
    // prove nothing about 2x.
    QCOMPARE(m_scaled["ratio"].toDouble(), double(Scale));
    const QJsonArray plain = m_plain["picture"].toArray();
    const QJsonArray scaled = m_scaled["picture"].toArray();
    QCOMPARE(QSize(plain[0].toInt(), plain[1].toInt()),
             QSize(MainWindow::ClientWidth, MainWindow::ClientHeight));
    QCOMPARE(QSize(scaled[0].toInt(), scaled[1].toInt()),
             QSize(MainWindow::ClientWidth, MainWindow::ClientHeight) * Scale);
}

void TestHighDpi::nothingClipped_data()
{
    QTest::addColumn<QStringList>("clipped");
    QTest::newRow("1x") << stringsOf(m_plain["clipped"]);
    QTest::newRow("2x") << stringsOf(m_scaled["clipped"]);
}

void TestHighDpi::nothingClipped()
{
    QFETCH(QStringList, clipped);
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QStringLiteral("; "))));
}

// Written out instead of QTEST_MAIN because the child must measure and leave before qExec() sees
// "--measure". Its standard output must hold the JSON alone, as initTestCase() parses all of it.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--measure"))) {
        std::fputs(QJsonDocument(measureWindow()).toJson().constData(), stdout);
        return 0;
    }
    TestHighDpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_highdpi.moc"
