// Thread ids and futexes: the TEB's client id and ntdll's wait-on-address
// (Windows 8 and later; Wine has it too).
#include "system/threads.hpp"
#include "system/io_context.hpp"
#include "system/nt/nt_api.hpp"

namespace kavro::sys {

using namespace nt_abi;

std::uint64_t currentThreadId() { return readTebWord(kTebThreadId); }

// NT's thread ids are 32-bit handle-table values, multiples of 4 and never
// 0: a quarter of one is nonzero and below 2^30.
std::uint32_t currentThreadLockId() { return static_cast<std::uint32_t>(currentThreadId() >> 2); }

void futexWait(std::uint32_t* word, std::uint32_t expected) {
    RtlWaitOnAddress(word, &expected, sizeof expected, nullptr);
}

void futexWake(std::uint32_t* word, int waiters) {
    // Waking more than asked for is allowed: a waiter may return spuriously.
    if (waiters == 1) {
        RtlWakeAddressSingle(word);
    } else if (waiters > 1) {
        RtlWakeAddressAll(word);
    }
}

// Another thread may cancel this thread's synchronous write
// (CancelSynchronousIo); NT offers no way to hold that off. The write then
// fails with STATUS_CANCELLED, which the I/O context reports as cancelled,
// and the stream issues it again: nothing of the report is lost.
IoCancellationHold::IoCancellationHold() : previous_(0) {}
IoCancellationHold::~IoCancellationHold() = default;

}  // namespace kavro::sys
