#pragma once

// What a call raised, for tests that expect a Tolvane::Failure or none.

#include "failure.h"

#include <QString>

namespace TestSupport {

// The text of the failure `call` raised; a null QString when it raised
// none. A raised failure is never null, even when its text is empty, so
// isNull() tells the two apart and QCOMPARE against a text reads plainly.
template<typename Call>
QString failureOf(Call &&call)
{
    try {
        call();
    } catch (const Tolvane::Failure &failure) {
        return failure.text().isNull() ? QStringLiteral("") : failure.text();
    }
    return QString();
}

} // namespace TestSupport
