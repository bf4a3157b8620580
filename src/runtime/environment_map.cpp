#include "runtime/environment_map.hpp"

#include <cstring>

namespace kavro {
namespace {

std::uint64_t hashName(std::string_view name) {
    // FNV-1a: short, and good enough for a few variable names.
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    }
    return hash;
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
    // Size the table once: at most half full, so probes stay short.
    std::size_t entries = 0;
    EnvironmentEntry entry;
    source.rewind();
    while (source.next(entry)) {
        ++entries;
    }
    std::size_t capacity = 16;
    while (capacity < 2 * entries) {
        capacity *= 2;
    }
    slots_ = static_cast<Slot*>(allocator_->allocate(capacity * sizeof(Slot)));
    if (slots_ == nullptr) {
        return ErrorKind::OutOfMemory;
    }
    std::memset(static_cast<void*>(slots_), 0, capacity * sizeof(Slot));
    capacity_ = capacity;

    source.rewind();
    for (std::size_t i = 0; i < entries && source.next(entry); ++i) {
        if (Status s = insert(entry); s.failed()) {
            return s;
        }
    }
    return Status::success();
}

const EnvironmentMap::Slot* EnvironmentMap::lookup(std::string_view name,
                                                   std::uint64_t hash) const {
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.text == nullptr ||
            (slot.hash == hash && std::string_view(slot.text, slot.nameLength) == name)) {
            return &slot;
        }
    }
}

Status EnvironmentMap::insert(const EnvironmentEntry& entry) {
    const std::uint64_t hash = hashName(entry.name);
    Slot* slot = const_cast<Slot*>(lookup(entry.name, hash));
    if (slot->text != nullptr) {
        return Status::success();  // the first of two equal names wins
    }
    const std::size_t length = entry.name.size() + entry.value.size();
    char* text = static_cast<char*>(allocator_->allocate(length));
    if (text == nullptr) {
        return ErrorKind::OutOfMemory;
    }
    std::memcpy(text, entry.name.data(), entry.name.size());
    std::memcpy(text + entry.name.size(), entry.value.data(), entry.value.size());
    *slot = Slot{text, static_cast<std::uint32_t>(entry.name.size()),
                 static_cast<std::uint32_t>(entry.value.size()), hash};
    ++count_;
    return Status::success();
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
    if (slots_ == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < capacity_; ++i) {
        const Slot& slot = slots_[i];
        if (slot.text != nullptr) {
            allocator_->release(const_cast<char*>(slot.text), slot.nameLength + slot.valueLength);
        }
    }
    allocator_->release(slots_, capacity_ * sizeof(Slot));
    slots_ = nullptr;
    capacity_ = 0;
    count_ = 0;
}

}  // namespace kavro
