// Message files of 10,000 items: building the document, saving it, and
// loading it, measured against a baseline that reads the same file and only
// runs QXmlStreamReader over it to the end (the least any loader on that
// reader has to do). Loading must stay within twice the baseline.

#include "benchmeasures.h"
#include "keyvaluelist.h"
#include "messagefilereader.h"
#include "messagefilewriter.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <memory>
#include <random>

using namespace Tolvane;
using namespace Tolvane::Bench;

namespace {

constexpr int ItemCount = 10'000;

// MsgID, Description and 10,000 items with distinct keys and values of 8 to
// 64 printable characters, now and then one that has to be escaped.
const QList<KeyValue> &bigList()
{
    static const QList<KeyValue> list = [] {
        std::mt19937 random(20240607);
        std::uniform_int_distribution<int> length(8, 64);
        std::uniform_int_distribution<int> character(0x20, 0x7e);
        QList<KeyValue> rows{{"MsgID", "1000"}, {"Description", "Ten thousand items"}};
        rows.reserve(ItemCount + 2);
        for (int i = 0; i < ItemCount; ++i) {
            QByteArray value(length(random), Qt::Uninitialized);
            for (char &c : value)
                c = char(character(random));
            rows.append({"Field" + QByteArray::number(i).rightJustified(5, '0'), value});
        }
        return rows;
    }();
    return list;
}

QString benchDir()
{
    static QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary directory");
    return dir.path();
}

// The saved file of bigList(); checked once to load back into its rows.
const QString &bigFile()
{
    static const QString path = [] {
        const QString file = benchDir() + QStringLiteral("/big.XML");
        writeMessageFile(file, bigList());
        if (readMessageFile(file) != bigList())
            qFatal("the big message does not load back into its rows");
        return file;
    }();
    return path;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

// The baseline: every token of the document read, nothing kept.
qint64 tokenCount(const QByteArray &bytes)
{
    QXmlStreamReader reader(bytes);
    qint64 count = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        ++count;
    }
    if (reader.hasError())
        qFatal("baseline parse failed");
    return count;
}

void BM_MessageFile_BuildDocument(benchmark::State &state)
{
    const QList<KeyValue> &list = bigList();
    for (auto _ : state)
        benchmark::DoNotOptimize(messageDocument(list));
}
BENCHMARK(BM_MessageFile_BuildDocument)->Unit(benchmark::kMillisecond);

// Build the whole document and write it through a save file.
void BM_MessageFile_Save(benchmark::State &state)
{
    const QList<KeyValue> &list = bigList();
    const QString path = benchDir() + QStringLiteral("/saved.XML");
    for (auto _ : state) {
        QSaveFile file(path);
        const QByteArray document = messageDocument(list);
        if (!file.open(QIODevice::WriteOnly) || file.write(document) != document.size() || !file.commit())
            qFatal("cannot write %s", qPrintable(path));
    }
}
BENCHMARK(BM_MessageFile_Save)->Unit(benchmark::kMillisecond);

void BM_MessageFile_BaselineParse(benchmark::State &state)
{
    passesOver(state, fileBytes(bigFile()), tokenCount);
}
BENCHMARK(BM_MessageFile_BaselineParse)->Unit(benchmark::kMillisecond);

void BM_MessageFile_Parse(benchmark::State &state)
{
    passesOver(state, fileBytes(bigFile()), [](const QByteArray &bytes) { return parseMessageDocument(bytes); });
}
BENCHMARK(BM_MessageFile_Parse)->Unit(benchmark::kMillisecond);

// Load against the baseline, taken in turn in every iteration so that both
// see the same machine state. "file" times include reading the file (both
// read it the same way); "parse" times start from the bytes in memory. The
// load_ratio (file) must stay at or below 2. Its state is its own: it starts
// from a reset heap (resetHeap()) and one untimed Load, so what earlier
// benchmarks freed does not serve it.
void BM_MessageFile_LoadVsBaseline(benchmark::State &state)
{
    resetHeap();
    const QString &path = bigFile();
    const QByteArray bytes = fileBytes(path);
    benchmark::DoNotOptimize(readMessageFile(path));
    double baselineFileMs = 0, loadFileMs = 0, baselineParseMs = 0, parseMs = 0;
    for (auto _ : state) {
        baselineFileMs += wallMsOf([&] { benchmark::DoNotOptimize(tokenCount(fileBytes(path))); });
        const double loadFile = wallMsOf([&] { benchmark::DoNotOptimize(readMessageFile(path)); });
        baselineParseMs += wallMsOf([&] { benchmark::DoNotOptimize(tokenCount(bytes)); });
        parseMs += wallMsOf([&] { benchmark::DoNotOptimize(parseMessageDocument(bytes)); });
        loadFileMs += loadFile;
        state.SetIterationTime(loadFile / 1000.0);
    }
    reportMeans(state, {{"baseline_file_ms", baselineFileMs}, {"load_file_ms", loadFileMs}, {"baseline_parse_ms", baselineParseMs}, {"parse_ms", parseMs}});
    state.counters["load_ratio"] = loadFileMs / baselineFileMs;
    state.counters["parse_ratio"] = parseMs / baselineParseMs;
}
BENCHMARK(BM_MessageFile_LoadVsBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
