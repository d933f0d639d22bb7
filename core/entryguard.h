#pragma once

#include <QString>

namespace Tolvane {

// The text the operator reads for the exception being handled: "Out of
// memory" for std::bad_alloc, a Failure's own text, any other exception's
// what(). Call it only inside a catch block; it raises nothing itself.
QString caughtFailureText();

// Told on standard error when even the report of a failure failed.
void failureUnreported();

// Every entry from Qt's event loop into our code runs its work through here:
// what the work throws ends that work alone and goes to `failed` as the
// operator's text, and nothing thrown reaches the event loop.
template<typename Work, typename Failed>
void guardEntry(Work &&work, Failed &&failed)
{
    QString failure;
    try {
        work();
        return;
    } catch (...) {
        failure = caughtFailureText();
    }
    // Outside the catch block, so that what was thrown is freed first.
    try {
        failed(failure);
    } catch (...) {
        failureUnreported();
    }
}

} // namespace Tolvane
