#include "services/environment_map.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "base/panic.hpp"

namespace kavro {
namespace {

std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
    return hash ^ (hash >> 29);
}

// The length and at most the first and last eight bytes: constant work per
// name, which runs for every variable at start-up. Names that share those
// differ only in the probe, never in the result.
__attribute__((always_inline)) inline std::uint32_t hashName(std::string_view name) {
    const char* p = name.data();
    const std::size_t n = name.size();
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (n >= 8) {
        std::memcpy(&first, p, 8);
        std::memcpy(&last, p + n - 8, 8);
    } else if (n >= 4) {
        std::uint32_t head = 0;
        std::uint32_t tail = 0;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        first = head;
        last = tail;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            first = first << 8 | static_cast<unsigned char>(p[i]);
        }
    }
    return static_cast<std::uint32_t>(mix(mix(n, first), last));
}

}  // namespace

Status EnvironmentMap::copyFrom(EnvironmentSource& source) {
    source.lock();
    const Status status = copyEntries(source);
    source.unlock();
    if (status.failed()) {
        release();
    }
    return status;
}

Status EnvironmentMap::copyEntries(EnvironmentSource& source) {
    // Measure first, so that the table and the text take one block each.
    const auto [entries, textBytes] = source.measure();
    if (textBytes > std::numeric_limits<std::uint32_t>::max()) {
        return ErrorKind::OutOfMemory;  // beyond what a slot can point at
    }
    // The most slots whose bytes a size holds: more entries would want a
    // table whose size wraps to a small block (past 2^32 on a 32-bit
    // processor), and the doubling below would wrap to 0 and never end.
    constexpr std::size_t kMostSlots =
        std::bit_floor(std::numeric_limits<std::size_t>::max() / sizeof(Slot));
    if (entries > kMostSlots / 4 * 3) {
        return ErrorKind::OutOfMemory;
    }
    std::size_t capacity = 16;
    while (capacity / 4 * 3 < entries) {  // at most three quarters full
        capacity *= 2;
    }
    slots_ = static_cast<Slot*>(allocator_->allocate(capacity * sizeof(Slot)));
    if (slots_ == nullptr) {
        return ErrorKind::OutOfMemory;
    }
    std::memset(static_cast<void*>(slots_), 0, capacity * sizeof(Slot));
    capacity_ = capacity;
    text_ = static_cast<char*>(allocator_->allocate(textBytes));
    if (text_ == nullptr) {
        return ErrorKind::OutOfMemory;
    }
    textCapacity_ = textBytes;

    EnvironmentEntry entry;
    source.rewind();
    std::size_t copied = 0;
    for (; copied < entries && source.next(entry); ++copied) {
        if (entry.name.size() + 1 + entry.value.size() > textCapacity_ - textUsed_) {
            // The lock is held and the measure is a bound: this cannot be.
            panic("environment map: an entry outgrew the measured size");
        }
        insert(entry);
    }
    // Under the lock the walk gives every measured entry unless one could
    // not be converted for lack of memory (NT's outsized entries).
    if (copied < entries) {
        return ErrorKind::OutOfMemory;
    }
    return Status::success();
}

EnvironmentMap::Slot* EnvironmentMap::lookup(std::string_view name, std::uint32_t hash) const {
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.textEnd == 0 ||
            (slot.hash == hash && std::string_view(nameOf(slot), slot.nameLength) == name)) {
            return &slot;
        }
    }
}

void EnvironmentMap::insert(const EnvironmentEntry& entry) {
    const std::uint32_t hash = hashName(entry.name);
    Slot* slot = lookup(entry.name, hash);
    if (slot->textEnd != 0) {
        return;  // the first of two equal names wins
    }
    // Kept as "name=value". Where the source holds the entry that way already
    // (the system's block does), one copy takes it whole.
    char* text = text_ + textUsed_;
    const std::size_t length = entry.name.size() + 1 + entry.value.size();
    // An empty view may have no data pointer at all, which neither pointer
    // arithmetic nor memcpy may see.
    const bool wholeInSource =
        !entry.name.empty() && entry.value.data() == entry.name.data() + entry.name.size() + 1;
    if (wholeInSource) {
        std::memcpy(text, entry.name.data(), length);
    } else {
        if (!entry.name.empty()) {
            std::memcpy(text, entry.name.data(), entry.name.size());
        }
        text[entry.name.size()] = '=';
        if (!entry.value.empty()) {
            std::memcpy(text + entry.name.size() + 1, entry.value.data(), entry.value.size());
        }
    }
    textUsed_ += length;  // at least 1 ('='), so textEnd is never 0
    *slot =
        Slot{static_cast<std::uint32_t>(textUsed_), static_cast<std::uint32_t>(entry.name.size()),
             static_cast<std::uint32_t>(entry.value.size()), hash};
    ++count_;
}

std::optional<std::string_view> EnvironmentMap::find(std::string_view name) const {
    if (capacity_ == 0) {
        return std::nullopt;
    }
    const Slot* slot = lookup(name, hashName(name));
    if (slot->textEnd == 0) {
        return std::nullopt;
    }
    return std::string_view(nameOf(*slot) + slot->nameLength + 1, slot->valueLength);
}

void EnvironmentMap::release() {
    if (text_ != nullptr) {
        allocator_->release(text_, textCapacity_);
    }
    if (slots_ != nullptr) {
        allocator_->release(slots_, capacity_ * sizeof(Slot));
    }
    text_ = nullptr;
    textCapacity_ = 0;
    textUsed_ = 0;
    slots_ = nullptr;
    capacity_ = 0;
    count_ = 0;
}

}  // namespace kavro
