/*
 * Sorts the exception being handled into text for the operator, with a fixed line on standard
 * error as the last resort.
 */
#include "entryguard.h"

#include "failure.h"

#include <exception>
#include <new>
#include <unistd.h>

namespace Tolvane {

QString caughtFailureText()
{
    try {
        // Rethrown so the clauses below can pick by type; with no exception in flight this ends in
        // std::terminate.
        throw;
    } catch (const Failure &failure) {
        return failure.text();
    } catch (const std::bad_alloc &) {
        return QStringLiteral("Out of memory");
    } catch (const std::exception &error) {
        // Converting what() allocates, so it can throw bad_alloc itself.
        try {
            return QString::fromLocal8Bit(error.what());
        } catch (const std::bad_alloc &) {
            return QStringLiteral("Out of memory");
        }
    } catch (...) {
        return QStringLiteral("Unexpected failure");
    }
}

void failureUnreported()
{
    // No allocation: memory is what is most likely gone.
    static const char text[] = "Tolvane: a failure could not be reported\n";
    // Minus one leaves out the terminating null.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
}

} // namespace Tolvane
