#include <QApplication>

#include <benchmark/benchmark.h>

// One application for every benchmark of a program, made before any runs: the network
// benchmarks drive the hub on this thread's event loop, and the list
// benchmarks need widgets, on the offscreen platform so no display is used.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int appArgc = 1;
    static char *appArgv[] = {argv[0], nullptr};
    QApplication app(appArgc, appArgv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
