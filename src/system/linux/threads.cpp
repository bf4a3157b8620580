// Thread ids and futexes.
#include "system/threads.hpp"
#include "system/io_context.hpp"
#include "system/linux/syscall.hpp"

namespace kavro::sys {

using namespace linux_abi;

namespace {
constexpr long kFutexWaitPrivate = 0 | 128;
constexpr long kFutexWakePrivate = 1 | 128;
}  // namespace

std::uint64_t currentThreadId() { return static_cast<std::uint64_t>(syscall0(Nr::gettid)); }

void futexWait(std::uint32_t* word, std::uint32_t expected) {
    syscall4(Nr::futex, reinterpret_cast<long>(word), kFutexWaitPrivate,
             static_cast<long>(expected), 0);
}

void futexWake(std::uint32_t* word, int waiters) {
    syscall3(Nr::futex, reinterpret_cast<long>(word), kFutexWakePrivate, waiters);
}

// Linux threads of this program have no asynchronous I/O cancellation: an
// interrupted write is simply issued again. Nothing to hold off.
IoCancellationHold::IoCancellationHold() : previous_(0) {}
IoCancellationHold::~IoCancellationHold() = default;

}  // namespace kavro::sys
