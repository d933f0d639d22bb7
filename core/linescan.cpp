#include "linescan.h"

#include "constants.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Tolvane {

namespace {

// The scan counts runs of "$".
static_assert(FieldSeparator.size() == 3 && FieldSeparator[0] == '$' && FieldSeparator[1] == '$' && FieldSeparator[2] == '$');

// Which of 64 bytes are LF and which are "$", one bit per byte.
struct Hits
{
    quint64 lineEnds = 0;
    quint64 dollars = 0;
};

constexpr qsizetype BlockBytes = 64;

// The bytes of a block that holds fewer than 64, or of any block where the
// processor offers nothing faster.
Hits hitsOneByOne(const char *bytes, qsizetype count)
{
    Hits hits;
    for (qsizetype i = 0; i < count; ++i) {
        hits.lineEnds |= quint64(bytes[i] == '\n') << i;
        hits.dollars |= quint64(bytes[i] == '$') << i;
    }
    return hits;
}

qsizetype nextHitsOneByOne(const char *bytes, qsizetype count, Hits &hits)
{
    qsizetype at = 0;
    for (; count - at >= BlockBytes; at += BlockBytes) {
        hits = hitsOneByOne(bytes + at, BlockBytes);
        if (hits.dollars != 0 || hits.lineEnds != 0)
            return at;
    }
    hits = Hits();
    return at;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) qsizetype nextHitsAvx2(const char *bytes, qsizetype count, Hits &hits)
{
    const __m256i lineEnd = _mm256_set1_epi8('\n');
    const __m256i dollar = _mm256_set1_epi8('$');
    qsizetype at = 0;
    for (; count - at >= BlockBytes; at += BlockBytes) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + at));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + at + 32));
        const __m256i lowLineEnds = _mm256_cmpeq_epi8(low, lineEnd);
        const __m256i lowDollars = _mm256_cmpeq_epi8(low, dollar);
        const __m256i highLineEnds = _mm256_cmpeq_epi8(high, lineEnd);
        const __m256i highDollars = _mm256_cmpeq_epi8(high, dollar);
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(lowLineEnds, lowDollars), _mm256_or_si256(highLineEnds, highDollars));
        if (_mm256_testz_si256(any, any))
            continue;
        hits.lineEnds = quint64(unsigned(_mm256_movemask_epi8(lowLineEnds)))
            | quint64(unsigned(_mm256_movemask_epi8(highLineEnds))) << 32;
        hits.dollars = quint64(unsigned(_mm256_movemask_epi8(lowDollars)))
            | quint64(unsigned(_mm256_movemask_epi8(highDollars))) << 32;
        return at;
    }
    hits = Hits();
    return at;
}
#endif

// The first whole block of `bytes` that holds an LF or a "$": its offset
// and hits, or the offset past the last whole block and no hits. Most
// blocks of a long line hold neither; where the processor has AVX2 they are
// passed over 32 bytes to a compare.
qsizetype nextHits(const char *bytes, qsizetype count, Hits &hits)
{
#if defined(__x86_64__)
    static const auto widest = __builtin_cpu_supports("avx2") ? nextHitsAvx2 : nextHitsOneByOne;
    return widest(bytes, count, hits);
#else
    return nextHitsOneByOne(bytes, count, hits);
#endif
}

} // namespace

qsizetype LineScan::findLineEnd(const char *line, qsizetype length)
{
    return scan(line, length, Stop::AtLineEnd);
}

QList<qsizetype> LineScan::takeSeparators()
{
    QList<qsizetype> separators = std::move(m_separators);
    clear();
    return separators;
}

void LineScan::clear()
{
    *this = LineScan();
}

QList<qsizetype> LineScan::separatorsOf(QByteArrayView line)
{
    LineScan scan;
    scan.scan(line.data(), line.size(), Stop::AtEnd);
    return std::move(scan.m_separators);
}

qsizetype LineScan::scan(const char *line, qsizetype length, Stop stop)
{
    qsizetype at = m_scanned;
    while (at < length) {
        if (m_messageEnded) {
            // Only the line's end is left to find.
            const void *lineEnd = stop == Stop::AtLineEnd ? std::memchr(line + at, '\n', size_t(length - at)) : nullptr;
            if (!lineEnd)
                break;
            m_scanned = static_cast<const char *>(lineEnd) - line;
            return m_scanned;
        }
        Hits hits;
        at += nextHits(line + at, length - at, hits);
        qsizetype count = BlockBytes;
        if (hits.dollars == 0 && hits.lineEnds == 0) {
            // Fewer than a block's bytes are left.
            count = length - at;
            hits = hitsOneByOne(line + at, count);
            if (hits.dollars == 0 && hits.lineEnds == 0)
                break;
        }
        const quint64 lineEnds = stop == Stop::AtLineEnd ? hits.lineEnds : 0;
        // Only the "$" before the line's end belong to the line.
        const quint64 lineEnd = lineEnds & (~lineEnds + 1);
        takeDollars(lineEnd != 0 ? hits.dollars & (lineEnd - 1) : hits.dollars, at, count);
        if (lineEnd != 0) {
            m_scanned = at + std::countr_zero(lineEnd);
            return m_scanned;
        }
        at += count;
    }
    m_scanned = length;
    return -1;
}

void LineScan::takeDollars(quint64 dollars, qsizetype base, qsizetype count)
{
    // Most blocks hold no run longer than a separator, none that goes on from
    // the block before and none that may go on into the next: then each run
    // of three is a separator, and shorter runs are field bytes.
    const quint64 runsOfFour = dollars & (dollars >> 1) & (dollars >> 2) & (dollars >> 3);
    if (base != m_runEnd && (dollars >> (count - 1)) == 0 && runsOfFour == 0) {
        for (quint64 runs = dollars & (dollars >> 1) & (dollars >> 2); runs != 0 && !m_messageEnded; runs &= runs - 1)
            addSeparator(base + std::countr_zero(runs));
        return;
    }
    for (; dollars != 0 && !m_messageEnded; dollars &= dollars - 1) {
        const qsizetype at = base + std::countr_zero(dollars);
        // A run goes on only from the byte right before, even across calls.
        if (at != m_runEnd)
            m_dollars = 0;
        m_runEnd = at + 1;
        if (++m_dollars < int(FieldSeparator.size()))
            continue;
        m_dollars = 0;
        addSeparator(at + 1 - FieldSeparator.size());
    }
}

void LineScan::addSeparator(qsizetype separator)
{
    const bool endsAKey = m_separators.size() % 2 == 0;
    const bool emptyField = separator == m_fieldStart;
    m_separators.append(separator);
    m_fieldStart = separator + FieldSeparator.size();
    m_messageEnded = endsAKey && emptyField;
}

} // namespace Tolvane
