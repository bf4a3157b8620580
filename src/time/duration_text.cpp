#include "time/duration_text.hpp"

#include <cstdint>

#include "base/panic.hpp"
#include "io/fixed_stream.hpp"
#include "io/generic_writes.hpp"

namespace kavro {
namespace {

struct WholeUnit {
    std::uint64_t nanoseconds;
    char suffix;
};

// A year is always 365 days; there are no months.
constexpr WholeUnit kWholeUnits[] = {
    {31'536'000'000'000'000, 'y'}, {604'800'000'000'000, 'w'}, {86'400'000'000'000, 'd'},
    {3'600'000'000'000, 'h'},      {60'000'000'000, 'm'},
};

struct LastUnit {
    std::uint64_t nanoseconds;
    std::string_view suffix;
};

constexpr LastUnit kLastUnits[] = {
    {1'000'000'000, "s"},
    {1'000'000, "ms"},
    {1'000, "us"},
};

// ".007", ".045", ".12", ".5": the thousandths 1 to 999 without trailing zeros.
Status writeFraction(OutputStream& stream, std::uint64_t thousandths) {
    char scratch[4] = {'.'};
    FixedStream digits(std::span<char>(scratch + 1, 3));
    // Three places always hold 1 to 999, so this cannot fail.
    ignoreFailure(printUnsigned(digits, thousandths, 10, {3, Alignment::right, '0'}));
    std::size_t length = 4;
    if (scratch[3] == '0') {
        length = scratch[2] == '0' ? 2 : 3;
    }
    return writeAll(stream, {scratch, length});
}

}  // namespace

Status writeDuration(OutputStream& stream, Duration duration) {
    const Int128 d = duration.nanoseconds;
    // Outside 96 bits the counts below would no longer fit 64 bits; no
    // difference of two readings gets there.
    if (!fitsInt96(d)) {
        panic("writeDuration: duration outside the signed 96-bit range");
    }
    if (d < 0) {
        if (Status s = writeByte(stream, '-'); s.failed()) {
            return s;
        }
    }
    // The magnitude of -2^95 is 2^95, which fits the unsigned type.
    UInt128 n = d < 0 ? UInt128(0) - static_cast<UInt128>(d) : static_cast<UInt128>(d);

    for (const WholeUnit& unit : kWholeUnits) {
        if (n < unit.nanoseconds) {
            continue;
        }
        // Every count fits 64 bits: at most 2^95 ns / one year.
        const UInt128 count = n / unit.nanoseconds;
        if (Status s = writeAll(stream, decimal(static_cast<std::uint64_t>(count)), unit.suffix);
            s.failed()) {
            return s;
        }
        n -= count * unit.nanoseconds;
        if (n == 0) {
            return Status::success();
        }
    }

    // Below one minute now, so the thousandths fit 64 bits easily.
    const std::uint64_t p = static_cast<std::uint64_t>(n) * 1000;
    for (const LastUnit& unit : kLastUnits) {
        const std::uint64_t k = p / unit.nanoseconds;
        if (k < 1000) {
            continue;
        }
        if (Status s = printUnsigned(stream, k / 1000, 10); s.failed()) {
            return s;
        }
        if (const std::uint64_t f = k % 1000; f > 0) {
            if (Status s = writeFraction(stream, f); s.failed()) {
                return s;
            }
        }
        return writeAll(stream, unit.suffix);
    }

    return writeAll(stream, decimal(static_cast<std::uint64_t>(n)), "ns");
}

}  // namespace kavro
