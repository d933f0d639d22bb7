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

FieldEnds LineScan::takeSeparators()
{
    FieldEnds separators = std::move(m_separators);
    clear();
    separators.squeeze();
    return separators;
}

void LineScan::clear()
{
    *this = LineScan();
}

FieldEnds LineScan::separatorsOf(QByteArrayView line)
{
    LineScan scan;
    scan.scan(line.data(), line.size(), Stop::AtEnd);
    scan.m_separators.squeeze();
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
    // A run that goes on from the block before, and one that may go on into
    // the next, are taken "$" by "$". Between them most blocks hold no run
    // longer than a separator: each run of three there is a separator, and
    // shorter runs are field bytes.
    const quint64 all = count == BlockBytes ? ~quint64(0) : (quint64(1) << count) - 1;
    const quint64 first = base == m_runEnd ? dollars & ~(dollars + 1) : 0;
    const int lastLength = std::countl_one(dollars << (BlockBytes - count));
    const quint64 last = lastLength == 0 ? 0 : all & ~((quint64(1) << (count - lastLength)) - 1);
    const quint64 between = dollars & ~first & ~last;
    const quint64 runsOfFour = between & (between >> 1) & (between >> 2) & (between >> 3);
    if ((first & last) != 0 || runsOfFour != 0) {
        takeDollarsOneByOne(dollars, base);
        return;
    }
    takeDollarsOneByOne(first, base);
    qsizetype found[BlockBytes / 3 + 1];
    int separators = 0;
    for (quint64 runs = between & (between >> 1) & (between >> 2); runs != 0; runs &= runs - 1)
        found[separators++] = base + std::countr_zero(runs);
    addSeparators(found, separators);
    takeDollarsOneByOne(last, base);
}

void LineScan::takeDollarsOneByOne(quint64 dollars, qsizetype base)
{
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

void LineScan::addSeparators(const qsizetype *found, int count)
{
    if (m_messageEnded || count == 0)
        return;
    // Up to the first that ends an empty key, which ends the message.
    const qsizetype keyParity = m_separators.size() % 2;
    qsizetype fieldStart = m_fieldStart;
    int kept = count;
    for (int i = 0; i < count; ++i) {
        if (found[i] == fieldStart && (keyParity + i) % 2 == 0) {
            kept = i + 1;
            m_messageEnded = true;
            break;
        }
        fieldStart = found[i] + FieldSeparator.size();
    }
    m_separators.append(found, kept);
    m_fieldStart = found[kept - 1] + FieldSeparator.size();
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
