#pragma once

// The one wall-clock check a test may make: that something ended at all.

#include <QElapsedTimer>

namespace TestSupport {

// A hang detector, not a speed test: `hangLimitMs` is far above the time the
// work should take (ten times or more), and far below how long a frozen
// window would stay so.
inline bool finishedWithin(const QElapsedTimer &clock, qint64 hangLimitMs)
{
    return clock.elapsed() < hangLimitMs;
}

} // namespace TestSupport
