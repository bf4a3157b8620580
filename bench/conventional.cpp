// The conventional reference: what the same output costs when written the
// ordinary way, with the C and C++ standard libraries (linked statically).
//
// It prints the banner with std::cout, measures with
// std::chrono::system_clock the interval from just before formatting the
// banner to just after it was flushed, then prints the interval in the same
// text form as KAVRO and flushes again. With stdout on a file or /dev/null
// that is exactly two write(2) calls.
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>

#include "reference_duration.hpp"

namespace {

void printDuration(std::ostream& out, std::chrono::nanoseconds interval) {
    const auto count = interval.count() < 0 ? 0 : interval.count();
    const kavro_bench::DurationParts parts =
        kavro_bench::splitDuration(static_cast<std::uint64_t>(count));
    if (parts.compound) {
        if (parts.hours != 0) {
            out << parts.hours << 'h';
        }
        out << parts.minutes << 'm';
    }
    out << parts.whole;
    if (parts.fractionDigits != 0) {
        out << '.' << std::setw(parts.fractionDigits) << std::setfill('0') << parts.fraction;
    }
    out << parts.unit;
}

}  // namespace

int main() {
    using Clock = std::chrono::system_clock;

    const Clock::time_point start = Clock::now();
    std::cout << "GCC: v" << __GNUC__ << '.' << __GNUC_MINOR__ << '.' << __GNUC_PATCHLEVEL__
              << ", KAVRO: v0.0.2\n"
              << std::flush;
    const Clock::time_point end = Clock::now();

    std::cout << "\nTOTAL EXECUTION TIME: ";
    printDuration(std::cout, std::chrono::duration_cast<std::chrono::nanoseconds>(end - start));
    std::cout << '\n' << std::flush;
    return std::cout ? 0 : 1;
}
