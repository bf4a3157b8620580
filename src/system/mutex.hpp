// A plain (not recursive) lock: a LockWord whose holder is never asked for,
// so every thread takes it under the same id.
#pragma once

#include <cstdint>

#include "system/lock_word.hpp"

namespace kavro {

class Mutex {
public:
    constexpr Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { word_.lock(kAnyHolder); }
    // Takes the lock only if it is free; never waits.
    bool tryLock() { return word_.tryLock(kAnyHolder); }
    void unlock() { word_.unlock(); }

private:
    static constexpr std::uint32_t kAnyHolder = 1;
    LockWord word_;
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
