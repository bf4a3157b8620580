#include "time/duration_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "io/fixed_stream.hpp"
#include "time/duration.hpp"

namespace kavro {
namespace {

// The plain model below counts in the host compiler's 128 bits; the program
// in its own 96-bit type.
using Int128 = __int128;
using UInt128 = unsigned __int128;

constexpr Int96 toInt96(Int128 value) {
    return Int96::fromWords(static_cast<std::int64_t>(value >> 64),
                            static_cast<std::uint64_t>(value));
}

constexpr Int128 kInt96Max128 = (Int128{1} << 95) - 1;
constexpr Int128 kInt96Min128 = -(Int128{1} << 95);

constexpr bool fitsInt96(Int128 value) { return value >= kInt96Min128 && value <= kInt96Max128; }

constexpr Int128 kSecond = 1'000'000'000;
constexpr Int128 kMinute = 60 * kSecond;
constexpr Int128 kHour = 60 * kMinute;
constexpr Int128 kDay = 24 * kHour;

std::string textOf(Int128 nanoseconds) {
    char area[64];
    FixedStream stream(area);
    EXPECT_TRUE(writeDuration(stream, Duration{toInt96(nanoseconds)}).ok());
    return std::string(stream.written());
}

struct Case {
    Int128 nanoseconds;
    const char* text;
};

TEST(DurationText, WritesEachUnitWithoutRounding) {
    const Case cases[] = {
        {0, "0ns"},
        {1, "1ns"},
        {999, "999ns"},
        {1000, "1us"},
        {1001, "1.001us"},
        {1010, "1.01us"},
        {1500, "1.5us"},
        {51200, "51.2us"},
        {1'000'000, "1ms"},
        {1'234'567, "1.234ms"},
        {123'456'789, "123.456ms"},
        {kSecond, "1s"},
        {kSecond * 3 / 2, "1.5s"},
        {1'050'000'000, "1.05s"},
        {1'000'500'000, "1s"},
        {1'999'999'999, "1.999s"},
        {59'999'999'999, "59.999s"},
        {kMinute, "1m"},
        {61 * kSecond, "1m1s"},
        {60 * kSecond + kSecond / 2, "1m500ms"},
        {kMinute + 1, "1m1ns"},
        {kHour, "1h"},
        {kHour + kMinute + kSecond, "1h1m1s"},
        {kHour + 500'000, "1h500us"},
        {kDay, "1d"},
        {kDay + 1, "1d1ns"},
        {7 * kDay, "1w"},
        {8 * kDay, "1w1d"},
        {364 * kDay, "52w"},
        {365 * kDay, "1y"},
        {400 * kDay, "1y5w"},
        {-1, "-1ns"},
        {-1'500'000, "-1.5ms"},
        {-61 * kSecond, "-1m1s"},
        {kInt96Max128, "1256154276291y31w5d3h19m56.771s"},
        {kInt96Min128, "-1256154276291y31w5d3h19m56.771s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textOf(c.nanoseconds), c.text) << static_cast<long long>(c.nanoseconds);
    }
}

TEST(DurationText, LongestTextFitsTheStatedBound) {
    const Int128 longest = -(1256154276290 * (365 * kDay) + 51 * 7 * kDay + 6 * kDay + 23 * kHour +
                             59 * kMinute + 999'999'999);
    const std::string text = textOf(longest);
    EXPECT_EQ(text, "-1256154276290y51w6d23h59m999.999ms");
    EXPECT_EQ(text.size(), kMaxDurationTextLength);
}

// An independent, deliberately plain model of the text.
std::string modelText(Int128 d) {
    std::string out = d < 0 ? "-" : "";
    UInt128 n = d < 0 ? UInt128(0) - UInt128(d) : UInt128(d);
    auto decimal = [](UInt128 v) {
        std::string s;
        do {
            s.insert(s.begin(), char('0' + int(v % 10)));
            v /= 10;
        } while (v != 0);
        return s;
    };
    const std::pair<UInt128, char> whole[] = {{UInt128(kDay) * 365, 'y'},
                                              {UInt128(kDay) * 7, 'w'},
                                              {UInt128(kDay), 'd'},
                                              {UInt128(kHour), 'h'},
                                              {UInt128(kMinute), 'm'}};
    for (const auto& [unit, suffix] : whole) {
        if (n >= unit) {
            out += decimal(n / unit) + suffix;
            n %= unit;
            if (n == 0) return out;
        }
    }
    const std::pair<UInt128, const char*> last[] = {
        {1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "us"}};
    for (const auto& [unit, suffix] : last) {
        if (n >= unit) {
            std::string fraction =
                std::to_string(static_cast<unsigned>(n % unit * 1000 / unit) + 1000).substr(1);
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            return out + decimal(n / unit) + (fraction.empty() ? "" : "." + fraction) + suffix;
        }
    }
    return out + decimal(n) + "ns";
}

TEST(DurationText, MatchesAPlainModelAcrossTheWholeRange) {
    std::mt19937_64 random(20261215);
    const Int128 boundaries[] = {1000,  1'000'000, kSecond,  kMinute,
                                 kHour, kDay,      7 * kDay, 365 * kDay};
    for (int i = 0; i < 200'000; ++i) {
        Int128 d = 0;
        switch (random() % 4) {
            case 0:  // anywhere in the signed 96-bit range
                d = static_cast<Int128>((UInt128(random()) << 64 | random()) >> 32) + kInt96Min128;
                break;
            case 1: {  // near a multiple of a unit
                const Int128 unit = boundaries[random() % std::size(boundaries)];
                d = unit * static_cast<Int128>(random() % 100) + static_cast<Int128>(random() % 5) -
                    2;
                break;
            }
            case 2:  // small
                d = static_cast<Int128>(random() % 100'000'000'000);
                break;
            default:  // near the extremes
                d = (random() % 2 ? kInt96Max128 : kInt96Min128) +
                    (random() % 2 ? -1 : 1) * Int128(random() % 1'000'000'000'000);
                if (!fitsInt96(d)) d = kInt96Max128;
                break;
        }
        if (random() % 2) d = -d;
        if (!fitsInt96(d)) d = kInt96Min128;
        ASSERT_EQ(textOf(d), modelText(d)) << static_cast<long long>(d);
    }
}

// A stream that fails after `room` bytes: no byte after the failing piece.
TEST(DurationText, StopsAtTheFirstFailedWrite) {
    const std::string full = "1h1m1.5s";
    for (std::size_t room = 0; room < full.size(); ++room) {
        char area[64];
        FixedStream stream(std::span<char>(area, room));
        EXPECT_EQ(writeDuration(stream, Duration{kHour + kMinute + kSecond * 3 / 2}),
                  Status(ErrorKind::WriteFailed));
        EXPECT_EQ(std::string(stream.written()), full.substr(0, room));
    }
}

// Beyond 96 bits the counts would be cut to 64 bits and printed wrong.
TEST(DurationTextDeathTest, OutsideTheRangeIsAnInternalError) {
    const Int128 outside[] = {kInt96Max128 + 1, kInt96Min128 - 1,
                              static_cast<Int128>(~UInt128{0} >> 1),
                              -static_cast<Int128>(~UInt128{0} >> 1) - 1};
    for (const Int128 nanoseconds : outside) {
        EXPECT_EXIT(
            {
                char area[64];
                FixedStream stream(area);
                (void)writeDuration(stream, Duration{toInt96(nanoseconds)});
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(3),
            "panic: writeDuration: duration outside the signed 96-bit range");
    }
}

TEST(DurationBetween, IsTheExactSignedDifference) {
    EXPECT_EQ(durationBetween(Timestamp{5}, Timestamp{3}), Duration{-2});
    EXPECT_EQ(durationBetween(Timestamp{kInt96Min}, Timestamp{-1}), Duration{kInt96Max});
}

// Readings or a difference outside the signed 96-bit range stop the process
// as an internal error. Readings outside it may have a small difference.
TEST(DurationBetweenDeathTest, OutsideTheRangeIsAnInternalError) {
    constexpr Int128 kInt128Max = static_cast<Int128>(~UInt128{0} >> 1);
    const struct {
        Int128 first;
        Int128 second;
    } cases[] = {
        {kInt96Min128, 1},                     // the difference
        {kInt96Max128, -2},                    // the difference, negative
        {kInt96Max128 + 1, kInt96Max128 + 2},  // both readings, a difference of 1
        {kInt96Min128 - 1, kInt96Min128 - 1},  // both readings, no difference
        {kInt96Min128 - 1, 0},                 // the first reading
        {0, kInt96Max128 + 1},                 // the second reading
        {-kInt128Max - 1, kInt128Max},         // past even 128 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        EXPECT_EXIT(
            (void)durationBetween(Timestamp{toInt96(c.first)}, Timestamp{toInt96(c.second)}),
            ::testing::ExitedWithCode(3), "^thread [0-9]+ panic: integer overflow\n");
    }
}

}  // namespace
}  // namespace kavro
