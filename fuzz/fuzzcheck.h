#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdio>
#include <cstdlib>

// A property that does not hold is a finding: say which and abort, so that
// libFuzzer stops and keeps the input that broke it.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__,        \
                         #condition);                                                              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace FuzzSupport {

// Bytes shown with C escapes, for the message that comes with a finding.
inline void dump(const char *label, QByteArrayView bytes)
{
    std::fprintf(stderr, "%s (%lld bytes): \"", label, static_cast<long long>(bytes.size()));
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u == '\\' || u == '"')
            std::fprintf(stderr, "\\%c", c);
        else if (u >= 0x20 && u < 0x7f)
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", u);
    }
    std::fputs("\"\n", stderr);
}

} // namespace FuzzSupport
