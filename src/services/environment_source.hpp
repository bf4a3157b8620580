// Where the process environment is read from: the system's block, or in
// tests a table of their own.
#pragma once

#include "base/checked.hpp"
#include "system/environment.hpp"

namespace kavro {

using sys::EnvironmentEntry;
using sys::EnvironmentSize;

class EnvironmentSource {
public:
    // The process-environment lock, held while the entries are walked.
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // Takes the lock unless that could wait on the calling thread itself;
    // false, without the lock, where the entries may be walked unlocked
    // (sys::tryLockProcessEnvironment).
    virtual bool tryLock() = 0;
    // Starts a walk over the entries from the first.
    virtual void rewind() = 0;
    virtual bool next(EnvironmentEntry& entry) = 0;
    // The entries and a bound for their text; a source may know it cheaply.
    // A text past what a size holds measures as the largest size, which no
    // allocation can have.
    virtual EnvironmentSize measure() {
        EnvironmentSize size{0, 0};
        EnvironmentEntry entry;
        rewind();
        while (next(entry)) {
            ++size.entries;
            // A view is at most max_size() long, so "+ 1" cannot wrap.
            size.textBytes = saturatedAdd(saturatedAdd(size.textBytes, entry.name.size()),
                                          entry.value.size() + 1);
        }
        return size;
    }

protected:
    EnvironmentSource() = default;
    ~EnvironmentSource() = default;
    EnvironmentSource(const EnvironmentSource&) = default;
    EnvironmentSource& operator=(const EnvironmentSource&) = default;
};

// The environment block the process started with.
class SystemEnvironment final : public EnvironmentSource {
public:
    constexpr SystemEnvironment() = default;
    void lock() override { sys::lockProcessEnvironment(); }
    void unlock() override { sys::unlockProcessEnvironment(); }
    bool tryLock() override { return sys::tryLockProcessEnvironment(); }
    void rewind() override { cursor_ = sys::EnvironmentCursor(); }
    bool next(EnvironmentEntry& entry) override { return cursor_.next(entry); }
    EnvironmentSize measure() override { return sys::measureEnvironment(); }

private:
    sys::EnvironmentCursor cursor_;
};

}  // namespace kavro
