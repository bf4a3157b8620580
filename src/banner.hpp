// What the banner says, fixed when KAVRO is built.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kavro {

struct ToolchainVersion {
    unsigned major;
    unsigned minor;
    unsigned patch;
};

#if defined(__clang__)
inline constexpr std::string_view toolchainLabel = "CLANG";
inline constexpr ToolchainVersion toolchainVersion{__clang_major__, __clang_minor__,
                                                   __clang_patchlevel__};
#elif defined(__GNUC__)
inline constexpr std::string_view toolchainLabel = "GCC";
inline constexpr ToolchainVersion toolchainVersion{__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__};
#else
#error "KAVRO names the toolchain that built it; teach banner.hpp about this one"
#endif

inline constexpr std::string_view programName = "KAVRO";
inline constexpr std::string_view programVersion = "v0.0.2";

inline constexpr std::string_view timeReportLabel = "\nTOTAL EXECUTION TIME: ";

// The banner's line, "GCC: v12.2.0, KAVRO: v0.0.2\n", formed when KAVRO is
// built: its numbers are fixed then, and the run writes the line as it is.
namespace banner_line {

constexpr std::size_t decimalLength(unsigned value) {
    std::size_t length = 1;
    for (; value >= 10; value /= 10) ++length;
    return length;
}

// `value` in decimal, its decimalLength(value) digits from `at` on.
constexpr void writeDecimal(char* at, unsigned value) {
    for (std::size_t i = decimalLength(value); i-- > 0; value /= 10) {
        at[i] = static_cast<char>('0' + value % 10);
    }
}

// The line, formed into an area longer than any such line can be (a label,
// three numbers of at most ten digits, the name and the version: under 64
// bytes), so that its length comes from the forming itself.
struct FormedLine {
    std::array<char, 64> bytes;
    std::size_t length;
};

constexpr FormedLine form() {
    FormedLine line{};
    const auto put = [&](std::string_view piece) {
        for (const char c : piece) line.bytes[line.length++] = c;
    };
    const auto putDecimal = [&](unsigned value) {
        writeDecimal(line.bytes.data() + line.length, value);
        line.length += decimalLength(value);
    };
    put(toolchainLabel);
    put(": v");
    putDecimal(toolchainVersion.major);
    put(".");
    putDecimal(toolchainVersion.minor);
    put(".");
    putDecimal(toolchainVersion.patch);
    put(", ");
    put(programName);
    put(": ");
    put(programVersion);
    put("\n");
    return line;
}

inline constexpr FormedLine kFormed = form();

}  // namespace banner_line

inline constexpr std::string_view bannerLine{banner_line::kFormed.bytes.data(),
                                             banner_line::kFormed.length};

}  // namespace kavro
