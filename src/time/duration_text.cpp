#include "time/duration_text.hpp"

#include <cstdint>

#include "base/panic.hpp"
#include "io/fixed_stream.hpp"
#include "io/generic_writes.hpp"

namespace kavro {
namespace {

// How many of a whole unit a duration holds, beside the unit's suffix.
struct WholeUnit {
    std::uint64_t count;
    char suffix;
};

constexpr std::uint32_t kSecondsPerMinute = 60;
constexpr std::int64_t kNanosecondsPerMinute =
    std::int64_t{kNanosecondsPerSecond} * kSecondsPerMinute;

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

std::uint64_t magnitudeOf(std::int64_t value) {
    return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                     : static_cast<std::uint64_t>(value);
}

// The magnitude of `minutes` (years down to minutes) as units that are not
// zero, e.g. "1y5w", "1h1m". A year is always 365 days; there are no months.
Status writeWholeUnits(OutputStream& stream, std::uint64_t minutes) {
    const std::uint64_t hours = minutes / 60;
    const std::uint64_t days = hours / 24;
    const WholeUnit units[] = {
        {days / 365, 'y'}, {days % 365 / 7, 'w'}, {days % 365 % 7, 'd'},
        {hours % 24, 'h'}, {minutes % 60, 'm'},
    };
    for (const WholeUnit& unit : units) {
        if (unit.count == 0) {
            continue;
        }
        if (Status s = writeAll(stream, decimal(unit.count), unit.suffix); s.failed()) {
            return s;
        }
    }
    return Status::success();
}

// The whole units of `d` (a minute or more), then the nanoseconds below one
// minute that remain to be written. Out of line: a run's own duration never
// comes here, and its frame stays off the stack of one that does not.
[[gnu::noinline]] Result<std::uint64_t> writeWholeUnitsOf(OutputStream& stream, Int96 d) {
    const Int96Division seconds = divide(d, kNanosecondsPerSecond);
    const Int96Division minutes = divide(seconds.quotient, kSecondsPerMinute);
    // At most 2^95 ns / one minute: below 2^60.
    if (Status s = writeWholeUnits(
            stream, magnitudeOf(static_cast<std::int64_t>(minutes.quotient.lowWord())));
        s.failed()) {
        return s.error();
    }
    return magnitudeOf(minutes.remainder) * kNanosecondsPerSecond + magnitudeOf(seconds.remainder);
}

}  // namespace

Status writeDuration(OutputStream& stream, Duration duration) {
    const Int96 d = duration.nanoseconds;
    // Every count below fits 64 bits inside 96 bits; no difference of two
    // readings gets beyond.
    if (!d.fitsInt96()) {
        panic("writeDuration: duration outside the signed 96-bit range");
    }
    if (d.isNegative()) {
        if (Status s = writeByte(stream, '-'); s.failed()) {
            return s;
        }
    }
    // The part below one minute, in nanoseconds. A run's own duration is
    // there already; a longer one is split by dividing by the units, whose
    // quotients and remainders keep d's sign.
    std::uint64_t n = 0;
    if (d > Int96(-kNanosecondsPerMinute) && d < Int96(kNanosecondsPerMinute)) {
        n = magnitudeOf(static_cast<std::int64_t>(d.lowWord()));
    } else {
        const Result<std::uint64_t> rest = writeWholeUnitsOf(stream, d);
        if (rest.failed()) {
            return rest.error();
        }
        n = rest.value();
        if (n == 0) {
            return Status::success();
        }
    }

    // Below one minute now, so the thousandths fit 64 bits easily.
    const std::uint64_t p = n * 1000;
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

    return writeAll(stream, decimal(n), "ns");
}

}  // namespace kavro
