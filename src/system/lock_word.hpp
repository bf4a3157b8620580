// A futex lock whose word names its holder: 0 when free, otherwise the
// holder's id, with kWaiters added once a thread may sleep on it. Taking the
// lock writes the holder in the same atomic step, and releasing clears both
// at once: whatever instruction a thread is stopped at, the word says either
// free or whose it is, never held by nobody.
#pragma once

#include <cstdint>

#include "system/threads.hpp"

namespace kavro {

class LockWord {
public:
    // Holders are ids below this bit (sys::currentThreadLockId gives one).
    static constexpr std::uint32_t kWaiters = 0x8000'0000;

    constexpr LockWord() = default;
    LockWord(const LockWord&) = delete;
    LockWord& operator=(const LockWord&) = delete;

    // Takes the lock only if it is free; never waits.
    bool tryLock(std::uint32_t holder) {
        std::uint32_t expected = 0;
        return __atomic_compare_exchange_n(&word_, &expected, holder, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED);
    }

    void lock(std::uint32_t holder) {
        if (!tryLock(holder)) {
            lockContended(holder);
        }
    }

    void unlock() {
        if ((__atomic_exchange_n(&word_, 0, __ATOMIC_RELEASE) & kWaiters) != 0) {
            sys::futexWake(&word_, 1);
        }
    }

    // The holder's id, 0 when free. Relaxed: a thread compares it with its
    // own id, which only that thread itself can have written.
    std::uint32_t holder() const { return __atomic_load_n(&word_, __ATOMIC_RELAXED) & ~kWaiters; }

private:
    // Out of line: one copy for every lock, off the fast path, and with the
    // code that a successful run never executes.
    [[gnu::cold, gnu::noinline]] void lockContended(std::uint32_t holder) {
        std::uint32_t seen = __atomic_load_n(&word_, __ATOMIC_RELAXED);
        for (;;) {
            if (seen == 0) {
                // Others may still sleep on the word: taken marked as waited
                // for, so that its release wakes the next.
                if (__atomic_compare_exchange_n(&word_, &seen, holder | kWaiters, false,
                                                __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                    return;
                }
                continue;
            }
            // The mark is added to the holder's id, never written over it.
            if ((seen & kWaiters) == 0 &&
                !__atomic_compare_exchange_n(&word_, &seen, seen | kWaiters, false,
                                             __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                continue;
            }
            sys::futexWait(&word_, seen | kWaiters);
            seen = __atomic_load_n(&word_, __ATOMIC_RELAXED);
        }
    }

    std::uint32_t word_ = 0;
};

}  // namespace kavro
