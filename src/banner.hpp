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

constexpr std::size_t kLength = toolchainLabel.size() + 3 + decimalLength(toolchainVersion.major) +
                                1 + decimalLength(toolchainVersion.minor) + 1 +
                                decimalLength(toolchainVersion.patch) + 2 + programName.size() + 2 +
                                programVersion.size() + 1;

constexpr std::array<char, kLength> form() {
    std::array<char, kLength> line{};
    std::size_t at = 0;
    const auto put = [&](std::string_view piece) {
        for (const char c : piece) line[at++] = c;
    };
    const auto putDecimal = [&](unsigned value) {
        writeDecimal(line.data() + at, value);
        at += decimalLength(value);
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

inline constexpr std::array<char, kLength> kBytes = form();

}  // namespace banner_line

inline constexpr std::string_view bannerLine{banner_line::kBytes.data(), banner_line::kLength};

}  // namespace kavro
