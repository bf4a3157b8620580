// The system layer: threads and the futex that their locks wait on.
#pragma once

#include <cstdint>

namespace kavro::sys {

std::uint64_t currentThreadId();
// The calling thread's id for lock words (system/lock_word.hpp): nonzero,
// below 2^31, and no two live threads share it.
std::uint32_t currentThreadLockId();
// Sleeps while *word == expected (or until woken); may return spuriously.
void futexWait(std::uint32_t* word, std::uint32_t expected);
void futexWake(std::uint32_t* word, int waiters);

}  // namespace kavro::sys
