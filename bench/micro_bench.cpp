// Micro-benchmarks of KAVRO's text formatting against snprintf.
//
// Each iteration formats into a 64-byte buffer through a freshly built
// kavro::FixedStream (construction is trivial and is part of what a caller
// pays), or through snprintf into the same buffer.
//
// Benchmark names pair up as <Group>_Kavro/<arg> and <Group>_Snprintf/<arg>;
// run_bench.py shows the pairs side by side.
//   PrintUnsigned/<digits>   a decimal number with that many digits
//   WriteDuration/<ns>       a duration text for that many nanoseconds
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

// --- KAVRO's API: every include of the program's headers is here. ---
#include "base/timestamp.hpp"      // kavro::Duration
#include "io/fixed_stream.hpp"     // kavro::FixedStream
#include "io/generic_writes.hpp"   // kavro::printUnsigned, kavro::OutputStream
#include "time/duration_text.hpp"  // kavro::writeDuration
// ----------------------------------------------------------------------

#include "reference_duration.hpp"

namespace {

constexpr std::size_t bufferSize = 64;

// A value with the given number of decimal digits (1..20).
std::uint64_t valueWithDigits(std::int64_t digits) {
    static constexpr std::array<std::uint64_t, 21> values = {
        0u,
        7u,
        42u,
        123u,
        1234u,
        12345u,
        123456u,
        1234567u,
        12345678u,
        123456789u,
        1234567890u,
        12345678901u,
        123456789012u,
        1234567890123u,
        12345678901234u,
        123456789012345u,
        1234567890123456u,
        12345678901234567u,
        123456789012345678u,
        1234567890123456789u,
        18446744073709551615u,
    };
    return values.at(static_cast<std::size_t>(digits));
}

void BM_PrintUnsigned_Kavro(benchmark::State& state) {
    char buffer[bufferSize];
    const std::uint64_t value = valueWithDigits(state.range(0));
    for (auto _ : state) {
        kavro::FixedStream stream(std::span<char>(buffer, sizeof buffer));
        auto status = kavro::printUnsigned(stream, value, 10);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
}

void BM_PrintUnsigned_Snprintf(benchmark::State& state) {
    char buffer[bufferSize];
    const unsigned long long value = valueWithDigits(state.range(0));
    for (auto _ : state) {
        int written = std::snprintf(buffer, sizeof buffer, "%llu", value);
        benchmark::DoNotOptimize(written);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
}

void BM_WriteDuration_Kavro(benchmark::State& state) {
    char buffer[bufferSize];
    const kavro::Duration duration{static_cast<std::int64_t>(state.range(0))};
    for (auto _ : state) {
        kavro::FixedStream stream(std::span<char>(buffer, sizeof buffer));
        auto status = kavro::writeDuration(stream, duration);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
}

// The same text built with snprintf (one call, fraction trimmed beforehand).
int snprintfDuration(char* buffer, std::size_t size, std::uint64_t nanoseconds) {
    const kavro_bench::DurationParts p = kavro_bench::splitDuration(nanoseconds);
    const auto whole = static_cast<unsigned long long>(p.whole);
    const auto fraction = static_cast<unsigned long long>(p.fraction);
    if (p.compound) {
        const auto hours = static_cast<unsigned long long>(p.hours);
        const auto minutes = static_cast<unsigned long long>(p.minutes);
        if (p.fractionDigits == 0) {
            return p.hours != 0
                       ? std::snprintf(buffer, size, "%lluh%llum%llus", hours, minutes, whole)
                       : std::snprintf(buffer, size, "%llum%llus", minutes, whole);
        }
        return p.hours != 0 ? std::snprintf(buffer, size, "%lluh%llum%llu.%0*llus", hours, minutes,
                                            whole, p.fractionDigits, fraction)
                            : std::snprintf(buffer, size, "%llum%llu.%0*llus", minutes, whole,
                                            p.fractionDigits, fraction);
    }
    if (p.fractionDigits == 0) {
        return std::snprintf(buffer, size, "%llu%s", whole, p.unit);
    }
    return std::snprintf(buffer, size, "%llu.%0*llu%s", whole, p.fractionDigits, fraction, p.unit);
}

void BM_WriteDuration_Snprintf(benchmark::State& state) {
    char buffer[bufferSize];
    const auto nanoseconds = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        int written = snprintfDuration(buffer, sizeof buffer, nanoseconds);
        benchmark::DoNotOptimize(written);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
}

void digitArguments(benchmark::internal::Benchmark* b) {
    for (const std::int64_t digits : {1, 5, 10, 20}) {
        b->Arg(digits);
    }
}

// 812ns, 2.31us, 51.2us, 1.234ms, 2.5s, 1m1s
void durationArguments(benchmark::internal::Benchmark* b) {
    for (const std::int64_t ns : {812LL, 2310LL, 51200LL, 1234000LL, 2500000000LL, 61000000000LL}) {
        b->Arg(ns);
    }
}

BENCHMARK(BM_PrintUnsigned_Kavro)->Apply(digitArguments);
BENCHMARK(BM_PrintUnsigned_Snprintf)->Apply(digitArguments);
BENCHMARK(BM_WriteDuration_Kavro)->Apply(durationArguments);
BENCHMARK(BM_WriteDuration_Snprintf)->Apply(durationArguments);

}  // namespace

BENCHMARK_MAIN();
