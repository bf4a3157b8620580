#include "runtime/environment_map.hpp"

#include <cstring>

namespace kavro {
namespace {

std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
    return hash ^ (hash >> 29);
}

// Eight bytes a step: names are short, and this runs for every variable at
// start-up.
std::uint64_t hashName(std::string_view name) {
    const char* p = name.data();
    const std::size_t n = name.size();
    std::uint64_t hash = n;
    std::uint64_t word = 0;
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) {
            word = word << 8 | static_cast<unsigned char>(p[i]);
        }
        return mix(hash, word);
    }
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) {
        std::memcpy(&word, p + i, 8);
        hash = mix(hash, word);
    }
    std::memcpy(&word, p + n - 8, 8);  // the last eight, overlapping if need be
    return mix(hash, word);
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
    std::size_t capacity = 16;
    while (capacity < 2 * entries) {  // at most half full: probes stay short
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
    for (std::size_t i = 0; i < entries && source.next(entry); ++i) {
        if (entry.name.size() + entry.value.size() > textCapacity_ - textUsed_) {
            break;  // the environment grew meanwhile; what fits was copied
        }
        insert(entry);
    }
    return Status::success();
}

EnvironmentMap::Slot* EnvironmentMap::lookup(std::string_view name, std::uint64_t hash) const {
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.text == nullptr ||
            (slot.hash == hash && std::string_view(slot.text, slot.nameLength) == name)) {
            return &slot;
        }
    }
}

void EnvironmentMap::insert(const EnvironmentEntry& entry) {
    const std::uint64_t hash = hashName(entry.name);
    Slot* slot = lookup(entry.name, hash);
    if (slot->text != nullptr) {
        return;  // the first of two equal names wins
    }
    char* text = text_ + textUsed_;
    // An empty view may have no data pointer at all, which memcpy must not see.
    if (!entry.name.empty()) {
        std::memcpy(text, entry.name.data(), entry.name.size());
    }
    if (!entry.value.empty()) {
        std::memcpy(text + entry.name.size(), entry.value.data(), entry.value.size());
    }
    textUsed_ += entry.name.size() + entry.value.size();
    *slot = Slot{text, static_cast<std::uint32_t>(entry.name.size()),
                 static_cast<std::uint32_t>(entry.value.size()), hash};
    ++count_;
}

std::optional<std::string_view> EnvironmentMap::find(std::string_view name) const {
    if (capacity_ == 0) {
        return std::nullopt;
    }
    const Slot* slot = lookup(name, hashName(name));
    if (slot->text == nullptr) {
        return std::nullopt;
    }
    return std::string_view(slot->text + slot->nameLength, slot->valueLength);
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
