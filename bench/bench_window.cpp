// One long value through the real window (offscreen), at 100 MiB and at
// 1 GiB: Load, open its editor, type, Enter, Send to a server on 127.0.0.1
// and Save. For each step, the longest time the window's thread did not
// answer (*_stall_ms): a 1 ms timer on that thread notes the largest gap
// between its ticks while the step runs, synchronous work of the step
// included; longest_stall_ms is the longest of them at 1 GiB. Beside them:
// Enter against a bare copy of the value made just before it
// (enter_vs_copy_x); Enter's peak and what it holds once the list has the
// value (enter_peak_x, enter_held_x); the memory held once Send has ended
// (send_held_x) and the peak of a Save after that Send (save_peak_x), above
// what the process held before the value existed, as multiples of the value.
//
// Every size runs in memory fresh to the process: the heap is given back to
// the system before it, and every array of the value's size is a mapping of
// its own (glibc maps anything past 32 MiB afresh), the bare copy's
// included, so that the copy pays the same page faults as the step it is
// set against.
//
// Then a dense line, one-byte fields of at least 48 MiB, from a server on
// 127.0.0.1, shown in the received list of the real window: the longest
// stall of the window's thread from the line's first byte until it is shown
// and drawn (dense_stall_ms, goal ≤ 100), the peak and the memory held once
// it is shown (dense_peak_x ≤ 4, dense_held_x ≤ 3) and once a short line
// has replaced it (dense_replaced_x), all above what the process held with
// the window connected and idle, as multiples of the line. These take no
// bare baseline: the line itself is the measure.
//
// A program of its own, so that its figures never depend on what other
// benchmarks left in the heap; `make bench` runs it after tolvane_bench.

#include "benchmeasures.h"
#include "benchsockets.h"
#include "application.h"
#include "commandqueue.h"
#include "keyvaluegrid.h"
#include "keyvaluelist.h"
#include "mainwindow.h"
#include "messagefilewriter.h"
#include "receivedmessage.h"
#include "serverhub.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Tolvane;
using namespace Tolvane::Bench;

namespace {

constexpr qsizetype Mebibyte = qsizetype(1) << 20;
// The size whose stalls make longest_stall_ms.
constexpr qsizetype LongestStallMebibytes = 1024;

// The largest gap between ticks of a 1 ms timer on this thread.
class StallMeter
{
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        m_longestNs = 0;
        m_clock.start();
        m_timer.start();
    }
    double stopMs()
    {
        tick();
        m_timer.stop();
        return double(m_longestNs) / 1e6;
    }

private:
    void tick()
    {
        m_longestNs = std::max(m_longestNs, m_clock.nsecsElapsed());
        m_clock.restart();
    }
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longestNs = 0;
};

bool runEventsUntil(const std::function<bool()> &done, int boundMs = 120'000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > boundMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    // A few more ticks: what the step left queued runs too.
    const qint64 end = clock.elapsed() + 20;
    while (clock.elapsed() < end)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return true;
}

// The window has done all it was asked: its hub is idle and its turns are
// empty.
std::function<bool()> settledTest(const MainWindow &window)
{
    const auto *hub = window.findChild<ServerHub *>(QStringLiteral("serverHub"));
    const auto *turns = window.findChild<CommandQueue *>(QStringLiteral("commandQueue"));
    return [hub, turns] { return hub->isIdle() && turns->isEmpty(); };
}

QPushButton *button(const MainWindow &window, const char *name)
{
    return window.findChild<QPushButton *>(QLatin1StringView(name));
}

// Adds the server on 127.0.0.1 at `port` and connects slot 1 to it.
bool connectSlotOne(MainWindow &window, quint16 port)
{
    const auto *hub = window.findChild<ServerHub *>(QStringLiteral("serverHub"));
    const std::function<bool()> isSettled = settledTest(window);
    window.findChild<QLineEdit *>(QStringLiteral("edtPort"))->setText(QString::number(port));
    button(window, "BitBtn10")->click();
    button(window, "BitBtn1")->click();
    return runEventsUntil([&] { return isSettled() && hub->slotStates().isConnected(1); });
}

// Answers the next file dialog with `path`.
void answerFileDialog(const QString &path)
{
    auto *poll = new QTimer;
    poll->setInterval(2);
    QObject::connect(poll, &QTimer::timeout, [poll, path] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialog->selectFile(path);
        // selectFile() leaves the name field alone while it has the focus.
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")); name && name->hasFocus())
            name->setText(QFileInfo(path).fileName());
        static_cast<QDialog *>(dialog)->accept();
        poll->deleteLater();
    });
    poll->start();
}

// A server on 127.0.0.1 that takes one connection and reads it to its end.
class DrainingServer
{
public:
    DrainingServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_listener, 1) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            qFatal("no listening socket");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            if (const int fd = ::accept(m_listener, nullptr, nullptr); fd >= 0)
                readToEnd(fd);
        });
    }
    ~DrainingServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// A server on 127.0.0.1 that takes one connection, sends it the dense line,
// then a short line once asked to, and reads it to its end.
class DenseLineServer
{
public:
    static constexpr qint64 Pairs = (qint64(48) << 20) / DensePair;

    DenseLineServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_listener, 1) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            qFatal("no listening socket");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            while (!m_sendDense.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            serveDenseLine(fd, Pairs, false);
            while (!m_sendShort.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sendAll(fd, "short$$$line\r\n", 14);
            readToEnd(fd);
        });
    }
    ~DenseLineServer()
    {
        m_sendDense = m_sendShort = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    void sendDense() { m_sendDense = true; }
    void sendShort() { m_sendShort = true; }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_sendDense = false;
    std::atomic<bool> m_sendShort = false;
    std::thread m_thread;
};

void BM_Window_DenseLine(benchmark::State &state)
{
    constexpr double LineBytes = double(DenseLineServer::Pairs * DensePair);
    for (auto _ : state) {
        DenseLineServer server;
        setUpApplication();
        MainWindow window;
        auto *timer = window.findChild<QTimer *>(QStringLiteral("Timer"));
        timer->stop();
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) {
            state.SkipWithError("the window was not shown");
            return;
        }
        if (!connectSlotOne(window, server.port())) {
            state.SkipWithError("did not connect");
            return;
        }
        const auto *message = window.findChild<ReceivedMessage *>(QStringLiteral("receivedList"));
        auto *grid = window.findChild<KeyValueGrid *>(QStringLiteral("vleReceived"));
        runEventsUntil([] { return true; });
        if (!resetPeakMemory()) {
            state.SkipWithError("cannot reset the peak of resident memory (/proc/self/clear_refs)");
            return;
        }
        const double idle = statusBytes("VmRSS");
        // The window's own tick, often, so that the line is taken as soon as
        // it is whole.
        timer->start(20);
        StallMeter meter;
        meter.start();
        server.sendDense();
        const bool shown = runEventsUntil([&] { return message->count() == DenseLineServer::Pairs + 1; });
        grid->viewport()->repaint();
        runEventsUntil([] { return true; });
        state.counters["dense_stall_ms"] = meter.stopMs();
        if (!shown) {
            state.SkipWithError("the dense line was not shown");
            return;
        }
        state.counters["dense_held_x"] = (statusBytes("VmRSS") - idle) / LineBytes;
        state.counters["dense_peak_x"] = (statusBytes("VmHWM") - idle) / LineBytes;
        state.counters["dense_MiB"] = LineBytes / (1 << 20);

        server.sendShort();
        if (!runEventsUntil([&] { return message->count() == 1; })) {
            state.SkipWithError("the short line was not shown");
            return;
        }
        state.counters["dense_replaced_x"] = (statusBytes("VmRSS") - idle) / LineBytes;
        timer->stop();
    }
}
void BM_Window_LongValue(benchmark::State &state)
{
    const qsizetype valueBytes = state.range(0) * Mebibyte;
    resetHeap();
    QTemporaryDir dir;
    const QString loaded = dir.filePath(QStringLiteral("long.XML"));
    const QString saved = dir.filePath(QStringLiteral("saved.XML"));
    {
        const QByteArray pattern = "A long value: <tags> & \"quotes\", 0123456789 abcdefghijklmnopqr.\t";
        writeMessageFile(loaded, {{"MsgID", "1000"}, {"Description", pattern.repeated(valueBytes / 64)}});
    }
    DrainingServer server;

    for (auto _ : state) {
        setUpApplication();
        MainWindow window;
        window.findChild<QTimer *>(QStringLiteral("Timer"))->stop();
        window.show();
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window)) {
            state.SkipWithError("the window did not become active");
            return;
        }
        const std::function<bool()> isSettled = settledTest(window);
        const auto button = [&](const char *name) { return ::button(window, name); };
        if (!connectSlotOne(window, server.port())) {
            state.SkipWithError("did not connect");
            return;
        }
        auto *list = window.findChild<KeyValueList *>(QStringLiteral("sendingList"));
        auto *grid = window.findChild<KeyValueGrid *>(QStringLiteral("vleSending"));
        const double idle = statusBytes("VmRSS");
        StallMeter meter;

        meter.start();
        answerFileDialog(loaded);
        button("BitBtn4")->click();
        const bool loadedWhole = runEventsUntil([&] { return isSettled() && list->value(1).size() == valueBytes; });
        std::vector<double> stalls;
        stalls.push_back(state.counters["load_stall_ms"] = meter.stopMs());
        if (!loadedWhole) {
            state.SkipWithError("the value did not load");
            return;
        }

        // The keyboard back with the window once the file dialog has gone.
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window)) {
            state.SkipWithError("the window did not become active again");
            return;
        }
        meter.start();
        const QModelIndex cell = grid->model()->index(1, 1);
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cell).center());
        runEventsUntil([] { return true; });
        auto *editor = qobject_cast<QLineEdit *>(grid->indexWidget(cell));
        stalls.push_back(state.counters["open_stall_ms"] = meter.stopMs());
        if (!editor) {
            state.SkipWithError("no editor opened");
            return;
        }

        meter.start();
        QTest::keyClick(editor, Qt::Key_End);
        QTest::keyClick(editor, Qt::Key_X);
        runEventsUntil([] { return true; });
        stalls.push_back(state.counters["type_stall_ms"] = meter.stopMs());

        QElapsedTimer clock;
        clock.start();
        {
            const QByteArray value = list->value(1);
            QByteArray copy(value.constData(), value.size());
            benchmark::DoNotOptimize(copy.data());
        }
        const double copyMs = double(clock.nsecsElapsed()) / 1e6;
        // Enter is over once the list holds the edited value.
        if (!resetPeakMemory()) {
            state.SkipWithError("cannot reset the peak of resident memory (/proc/self/clear_refs)");
            return;
        }
        meter.start();
        clock.restart();
        QTest::keyClick(editor, Qt::Key_Return);
        double enterMs = 0;
        runEventsUntil([&] {
            if (list->value(1).size() != valueBytes + 1)
                return false;
            if (enterMs == 0)
                enterMs = double(clock.nsecsElapsed()) / 1e6;
            return true;
        });
        stalls.push_back(state.counters["enter_stall_ms"] = meter.stopMs());
        state.counters["enter_ms"] = enterMs;
        state.counters["copy_ms"] = copyMs;
        state.counters["enter_vs_copy_x"] = enterMs / copyMs;
        state.counters["enter_peak_x"] = (statusBytes("VmHWM") - idle) / valueBytes;
        // What the old value's last holder let go of is given back on a
        // thread of its own: held is read once the process stops shrinking.
        double held = statusBytes("VmRSS");
        for (double before = held + 1; held < before;) {
            before = held;
            runEventsUntil([] { return true; });
            held = statusBytes("VmRSS");
        }
        state.counters["enter_held_x"] = (held - idle) / valueBytes;

        meter.start();
        button("BitBtn6")->click();
        runEventsUntil([&] { return isSettled(); });
        stalls.push_back(state.counters["send_stall_ms"] = meter.stopMs());
        state.counters["send_held_x"] = (statusBytes("VmRSS") - idle) / valueBytes;

        if (!resetPeakMemory()) {
            state.SkipWithError("cannot reset the peak of resident memory (/proc/self/clear_refs)");
            return;
        }
        meter.start();
        answerFileDialog(saved);
        button("BitBtn5")->click();
        runEventsUntil([&] { return isSettled() && QFile(saved).size() > valueBytes; });
        stalls.push_back(state.counters["save_stall_ms"] = meter.stopMs());
        state.counters["save_peak_x"] = (statusBytes("VmHWM") - idle) / valueBytes;
        if (state.range(0) == LongestStallMebibytes)
            state.counters["longest_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
    }
}
BENCHMARK(BM_Window_LongValue)
    ->ArgName("MiB")
    ->Arg(100)
    ->Arg(LongestStallMebibytes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// After the long value, whose figures it must not change.
BENCHMARK(BM_Window_DenseLine)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
