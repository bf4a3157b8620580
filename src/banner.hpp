// What the banner says, fixed when KAVRO is built.
#pragma once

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

}  // namespace kavro
