// Reference (non-KAVRO) way to split a duration into the pieces of its text,
// e.g. 812ns, 2.31us, 51.2us, 1.234ms, 1.5s, 1m1s, 2h0m3.25s: one last unit
// with at most three decimals, truncated, trailing zeros dropped; from one
// minute on whole hours and minutes before the seconds. (Days and longer are
// left to hours here; a reference never measures that long.)
// Used by conventional.cpp (printed with iostreams) and by micro_bench.cpp
// (printed with snprintf), so both references format the same text.
#pragma once

#include <cstdint>

namespace kavro_bench {

struct DurationParts {
    std::uint64_t hours = 0;     // shown when compound and hours != 0
    std::uint64_t minutes = 0;   // shown when compound
    bool compound = false;       // true from one minute on: [Nh]Nm<seconds>s
    std::uint64_t whole = 0;     // integer part in `unit`
    std::uint64_t fraction = 0;  // fraction digits, trailing zeros removed
    int fractionDigits = 0;      // 0: no decimal point
    const char* unit = "ns";
};

constexpr DurationParts splitDuration(std::uint64_t nanoseconds) {
    DurationParts parts;
    std::uint64_t scale = 1;
    int digits = 0;
    if (nanoseconds < 1000) {
        parts.whole = nanoseconds;
        parts.unit = nanoseconds == 0 ? "s" : "ns";
        return parts;
    }
    if (nanoseconds < 1000000) {
        scale = 1000;
        digits = 3;
        parts.unit = "us";
    } else if (nanoseconds < 1000000000) {
        scale = 1000000;
        digits = 6;
        parts.unit = "ms";
    } else {
        scale = 1000000000;
        digits = 9;
        parts.unit = "s";
        const std::uint64_t seconds = nanoseconds / scale;
        if (seconds >= 60) {
            parts.compound = true;
            parts.hours = seconds / 3600;
            parts.minutes = seconds / 60 % 60;
            nanoseconds = seconds % 60 * scale + nanoseconds % scale;
        }
    }
    parts.whole = nanoseconds / scale;
    std::uint64_t fraction = nanoseconds % scale;
    for (; digits > 3; --digits) {
        fraction /= 10;  // keep three decimals, never round
    }
    if (fraction != 0) {
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        parts.fraction = fraction;
        parts.fractionDigits = digits;
    }
    return parts;
}

}  // namespace kavro_bench
