// Every variable of the process environment, name to value, copied with the
// general-purpose allocator. The design copies the environment at start-up
// for the run to read; this program's run reads no variable yet.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/status.hpp"
#include "services/allocator.hpp"
#include "services/environment_source.hpp"

namespace kavro {

class EnvironmentMap {
public:
    explicit EnvironmentMap(Allocator& allocator) : allocator_(&allocator) {}
    ~EnvironmentMap() { release(); }
    EnvironmentMap(const EnvironmentMap&) = delete;
    EnvironmentMap& operator=(const EnvironmentMap&) = delete;

    // Copies every entry of the source, holding its lock meanwhile. On
    // OutOfMemory the lock is released first, then whatever was copied.
    Status copyFrom(EnvironmentSource& source);

    // The value of the first variable with that exact name.
    std::optional<std::string_view> find(std::string_view name) const;
    // Entries as the source gave them: a name that comes twice counts twice.
    std::size_t size() const { return count_; }

    // Gives back every name and value.
    void release();

private:
    Status copyEntries(EnvironmentSource& source);
    void append(const EnvironmentEntry& entry);

    Allocator* allocator_;
    // Each entry as its name, a NUL, its value and a NUL, in the source's
    // order, back to back in one block (no environment holds a NUL in a name
    // or a value). No index: the copy runs at every start-up and the program
    // looks a name up rarely if ever, so the start-up takes the text alone,
    // which with a usual environment shares the page that the allocator
    // starts in (each page first touched costs a page fault), and `find`
    // walks it.
    char* text_ = nullptr;
    std::size_t textCapacity_ = 0;
    std::size_t textUsed_ = 0;
    std::size_t count_ = 0;
};

}  // namespace kavro
