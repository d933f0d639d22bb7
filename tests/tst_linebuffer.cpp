#include "hangdetector.h"
#include "linebuffer.h"
#include "processmemory.h"
#include "separatorreference.h"

#include <QFile>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Tolvane;
using TestSupport::HangMs;
using TestSupport::separatorsByFind;

// The line buffer fed in pieces of our choosing, and against a peer that is
// the other end of a blocking socket pair, written by a thread; both ends
// carry the hang limit as their socket time-out, so a receive that never
// ends fails instead of hanging.

namespace {

constexpr size_t MiB = size_t(1) << 20;

// Keeps the compiler from dropping an allocation that is never read.
void keep(void *block)
{
    asm volatile(""
                 :
                 : "r"(block)
                 : "memory");
}

// What the heap holds before a long line arrives. A freed block of many MiB
// makes glibc serve later blocks of up to that size from the heap; blocks
// freed in the middle of the heap leave free space there that fits a line.
enum class HeapHistory { Fresh,
                         LargeBlockFreed,
                         FreeSpaceInHeap };

// Blocks that must outlive the set-up, freed when the test ends.
struct HeapState
{
    std::vector<void *> held;
    ~HeapState()
    {
        for (void *block : held)
            std::free(block);
    }
};

void prepareHeap(HeapHistory history, HeapState &state)
{
    if (history == HeapHistory::Fresh)
        return;
    void *large = std::malloc(30 * MiB);
    std::memset(large, 1, 30 * MiB);
    keep(large);
    std::free(large);
    if (history != HeapHistory::FreeSpaceInHeap)
        return;
    std::vector<void *> blocks;
    for (int i = 0; i < 64; ++i) {
        blocks.push_back(std::malloc(MiB));
        std::memset(blocks.back(), 1, MiB);
        keep(blocks.back());
    }
    state.held.push_back(std::malloc(64)); // keeps the space below from being trimmed
    keep(state.held.back());
    for (void *block : blocks)
        std::free(block);
}

void setTimeouts(int fd)
{
    timeval limit{};
    limit.tv_sec = HangMs / 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The mapping of this process that holds `address`: its start and its name
// ("[heap]", or empty for an anonymous one); a start of 0 when none does.
std::pair<quintptr, QByteArray> mappingHolding(const void *address)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    const auto at = quintptr(address);
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        const QList<QByteArray> range = fields.value(0).split('-');
        const quintptr start = range.value(0).toULongLong(nullptr, 16);
        const quintptr end = range.value(1).toULongLong(nullptr, 16);
        if (start <= at && at < end)
            return {start, fields.value(5)};
    }
    return {};
}

// What the buffer gives for `bytes` appended in the given pieces, asked for
// a line after each piece as the connection does: the lines, their
// separators, and whether a line was found before its LF had arrived.
struct Taken
{
    QByteArrayList lines;
    QList<QList<qsizetype>> separators;
    bool early = false;
};

Taken takeAll(const QByteArray &bytes, const QList<qsizetype> &cuts)
{
    LineBuffer buffer;
    Taken taken;
    qsizetype from = 0;
    QList<qsizetype> ends = cuts;
    ends.append(bytes.size());
    for (const qsizetype to : ends) {
        buffer.append(QByteArrayView(bytes).sliced(from, to - from));
        const qsizetype lineEnds = bytes.first(to).count('\n');
        while (buffer.hasLine()) {
            taken.early = taken.early || taken.lines.size() >= lineEnds;
            ReceivedLine line = buffer.takeLine();
            taken.lines.append(line.bytes);
            taken.separators.append(TestSupport::offsetsOf(line.separators));
        }
        from = to;
    }
    return taken;
}

} // namespace

class TestLineBuffer : public QObject
{
    Q_OBJECT

private slots:
    void fieldsFoundWhereverTheLineIsCut_data();
    void fieldsFoundWhereverTheLineIsCut();
    void longLineHasAMappingOfItsOwn_data();
    void longLineHasAMappingOfItsOwn();
};

void TestLineBuffer::fieldsFoundWhereverTheLineIsCut_data()
{
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("default message") << QByteArray("MsgID$$$1000$$$Description$$$Test Msg");
    QTest::newRow("no separator") << QByteArray("Hello");
    QTest::newRow("empty line") << QByteArray();
    QTest::newRow("dollar runs") << QByteArray("a$$$$b$$$$$$c$$d$");
    QTest::newRow("empty key ends the message") << QByteArray("k$$$v$$$$$$x$$$y");
    QTest::newRow("empty value goes on") << QByteArray("k$$$$$$k2$$$v2");
    QTest::newRow("leading separator") << QByteArray("$$$A$$$B");
    QTest::newRow("CR before the end") << QByteArray("k$$$v$$$\r");
    QTest::newRow("8-bit bytes") << QByteArray("\xff$\xfe$$$\x80$$");
    QTest::newRow("long fields") << QByteArray(100, 'a') + "$$$" + QByteArray(70, '$') + QByteArray(40, 'b') + "$$$c";
}

// The separators come from the same pass that looks for the line's end,
// made as the bytes arrive: however the bytes are cut, each line's are those
// a search of the whole line finds, and the line after it starts afresh.
void TestLineBuffer::fieldsFoundWhereverTheLineIsCut()
{
    QFETCH(QByteArray, line);

    const QByteArray next("x$$$y");
    const QByteArray bytes = line + "\n" + next + "\n";
    QByteArray shown = line;
    if (shown.endsWith('\r'))
        shown.chop(1);
    const QByteArrayList lines{shown, next};
    const QList<QList<qsizetype>> separators{separatorsByFind(shown), separatorsByFind(next)};

    QList<QList<qsizetype>> cuttings{{}};
    QList<qsizetype> everyByte;
    for (qsizetype at = 1; at < bytes.size(); ++at) {
        cuttings.append(QList<qsizetype>{at});
        everyByte.append(at);
    }
    cuttings.append(everyByte);
    for (const QList<qsizetype> &cuts : cuttings) {
        const Taken taken = takeAll(bytes, cuts);
        if (taken.early || taken.lines != lines || taken.separators != separators)
            qWarning() << "cut at" << cuts;
        QVERIFY2(!taken.early, "a line was found before its LF arrived");
        QCOMPARE(taken.lines, lines);
        QCOMPARE(taken.separators, separators);
    }
}

void TestLineBuffer::longLineHasAMappingOfItsOwn_data()
{
    QTest::addColumn<HeapHistory>("history");
    QTest::newRow("fresh heap") << HeapHistory::Fresh;
    QTest::newRow("a large block freed") << HeapHistory::LargeBlockFreed;
    QTest::newRow("free space in the heap") << HeapHistory::FreeSpaceInHeap;
}

// Whatever the heap held, a long line arrives whole in a mapping of its own,
// and leaves without the room the buffer had beyond it.
void TestLineBuffer::longLineHasAMappingOfItsOwn()
{
    QFETCH(HeapHistory, history);
    HeapState heap;
    prepareHeap(history, heap);

    int fds[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    setTimeouts(fds[0]);
    setTimeouts(fds[1]);
    const QByteArray sent = QByteArray(qsizetype(20 * MiB), 'v') + "$$$end";
    std::thread peer([fd = fds[1], &sent] {
        qsizetype at = 0;
        const QByteArray line = sent + "\r\n";
        while (at < line.size()) {
            const ssize_t written = ::send(fd, line.constData() + at, size_t(line.size() - at), MSG_NOSIGNAL);
            if (written <= 0)
                break;
            at += written;
        }
        ::close(fd);
    });

    LineBuffer buffer;
    bool failed = false;
    while (!failed && !buffer.hasLine()) {
        int error = 0;
        failed = buffer.receiveFrom(fds[0], error) != LineBuffer::Received::Data;
    }
    QByteArray line;
    if (!failed)
        line = buffer.takeLine().bytes;
    ::close(fds[0]);
    peer.join();
    QVERIFY2(!failed, "the line did not arrive whole");
    QVERIFY(line == sent);
    QVERIFY2(line.capacity() - line.size() < ::sysconf(_SC_PAGESIZE), "the room beyond the line stayed with it");
#ifdef TOLVANE_UNDER_ASAN
    QSKIP("AddressSanitizer's allocator places blocks its own way");
#endif
    const auto [start, name] = mappingHolding(line.constData());
    QVERIFY2(start != 0, "no mapping holds the line");
    QVERIFY2(name.isEmpty() && quintptr(line.constData()) - start < quintptr(::sysconf(_SC_PAGESIZE)),
             qPrintable(QStringLiteral("the line lies inside a mapping it shares (%1)").arg(QString::fromLatin1(name))));
}

QTEST_GUILESS_MAIN(TestLineBuffer)
#include "tst_linebuffer.moc"
