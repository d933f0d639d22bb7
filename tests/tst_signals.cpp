#include "hangdetector.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>

using namespace TestSupport;

namespace {

// Whether the process `pid` catches `signal` (its handler is installed), as
// /proc tells it: before that, the signal would still end it at once.
bool catches(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const quint64 mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask & (quint64(1) << (signal - 1)));
        }
    }
    return false;
}

} // namespace

// The real program, sent the signals a desktop session, a terminal or a
// service manager end it with: it closes as its Close button closes it and
// exits normally, rather than being killed by the signal.
class TestSignals : public QObject
{
    Q_OBJECT

private slots:
    void signalCloses_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("times");
        QTest::newRow("SIGTERM") << int(SIGTERM) << 1;
        QTest::newRow("SIGHUP") << int(SIGHUP) << 1;
        QTest::newRow("SIGINT") << int(SIGINT) << 1;
        QTest::newRow("SIGTERM three times in a row") << int(SIGTERM) << 3;
    }
    void signalCloses()
    {
        QFETCH(int, signal);
        QFETCH(int, times);
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(TOLVANE_PATH), {});
        QVERIFY2(program.waitForStarted(HangMs), qPrintable(program.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(catches(program.processId(), signal), HangMs);
        for (int i = 0; i < times; ++i)
            QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
        QVERIFY2(program.waitForFinished(HangMs), "the program did not end");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSignals)
#include "tst_signals.moc"
