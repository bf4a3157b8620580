// Thread ids and futexes.
#include "system/threads.hpp"
#include "system/io_context.hpp"
#include "system/linux/linux_api.hpp"

namespace kavro::sys {

using namespace linux_abi;

std::uint64_t currentThreadId() { return static_cast<std::uint64_t>(sysGettid()); }

// Thread ids are positive and fit the futex's owner field (FUTEX_TID_MASK,
// 2^30 - 1).
std::uint32_t currentThreadLockId() { return static_cast<std::uint32_t>(sysGettid()); }

void futexWait(std::uint32_t* word, std::uint32_t expected) { sysFutexWait(word, expected); }

void futexWake(std::uint32_t* word, int waiters) { sysFutexWake(word, waiters); }

// Linux threads of this program have no asynchronous I/O cancellation: an
// interrupted write is simply issued again. Nothing to hold off.
IoCancellationHold::IoCancellationHold() : previous_(0) {}
IoCancellationHold::~IoCancellationHold() = default;

}  // namespace kavro::sys
