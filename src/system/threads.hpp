// The system layer: threads and the futex that their locks wait on.
#pragma once

#include <cstdint>

namespace kavro::sys {

std::uint64_t currentThreadId();
// Sleeps while *word == expected (or until woken); may return spuriously.
void futexWait(std::uint32_t* word, std::uint32_t expected);
void futexWake(std::uint32_t* word, int waiters);

}  // namespace kavro::sys
