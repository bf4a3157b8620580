// Every variable of the process environment, name to value, copied with the
// general-purpose allocator. The design copies the environment at start-up
// for the run to read; this program's run reads no variable yet.
#pragma once

#include <cstddef>
#include <cstdint>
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
    std::size_t size() const { return count_; }

    // Gives back every name and value, then the table itself.
    void release();

private:
    // 16 bytes: the table and the text of a usual environment share the
    // page that the allocator starts in, and each page first touched costs
    // a page fault.
    struct Slot {
        std::uint32_t textEnd;  // just past "name=value" in the text; 0: empty
        std::uint32_t nameLength;
        std::uint32_t valueLength;
        std::uint32_t hash;
    };

    Status copyEntries(EnvironmentSource& source);
    void insert(const EnvironmentEntry& entry);
    Slot* lookup(std::string_view name, std::uint32_t hash) const;
    const char* nameOf(const Slot& slot) const {
        return text_ + slot.textEnd - slot.valueLength - 1 - slot.nameLength;
    }

    Allocator* allocator_;
    // Every "name=value", back to back, in one block: one allocation instead
    // of one per variable keeps the start-up short.
    char* text_ = nullptr;
    std::size_t textCapacity_ = 0;
    std::size_t textUsed_ = 0;
    Slot* slots_ = nullptr;
    std::size_t capacity_ = 0;  // a power of two, or 0
    std::size_t count_ = 0;
};

}  // namespace kavro
