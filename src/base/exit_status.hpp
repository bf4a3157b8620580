// The process's exit statuses: the run's own, and the failure stop's.
#pragma once

#include <cstdint>

namespace kavro {

inline constexpr std::uint32_t kExitSuccess = 0;
inline constexpr std::uint32_t kExitFailure = 1;        // a write failed; the error line says which
inline constexpr std::uint32_t kExitInternalError = 3;  // panic or processor fault

}  // namespace kavro
