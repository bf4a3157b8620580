// A small futex-based lock: 0 unlocked, 1 locked, 2 locked with waiters.
#pragma once

#include <cstdint>

#include "system/threads.hpp"

namespace kavro {

class Mutex {
public:
    constexpr Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() {
        if (tryLock()) {
            return;
        }
        // Contended: mark waiters and sleep until the holder wakes us.
        while (__atomic_exchange_n(&state_, 2, __ATOMIC_ACQUIRE) != 0) {
            sys::futexWait(&state_, 2);
        }
    }

    // Takes the lock only if it is free; never waits.
    bool tryLock() {
        std::uint32_t expected = 0;
        return __atomic_compare_exchange_n(&state_, &expected, 1, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED);
    }

    void unlock() {
        if (__atomic_exchange_n(&state_, 0, __ATOMIC_RELEASE) == 2) {
            sys::futexWake(&state_, 1);
        }
    }

private:
    std::uint32_t state_ = 0;
};

class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexGuard() { mutex_.unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace kavro
