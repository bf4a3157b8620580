#include "services/environment_map.hpp"

#include <cstring>

#include "base/checked.hpp"
#include "base/panic.hpp"

namespace kavro {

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
    // Measure first, so that the text takes one block.
    const auto [entries, textBytes] = source.measure();
    // The measure bounds "name=value" of every entry; each takes one NUL
    // more. A sum past what a size holds asks for the largest size, which no
    // allocator has.
    const std::size_t bytes = saturatedAdd(textBytes, entries);
    if (bytes == 0) {
        return Status::success();
    }
    text_ = static_cast<char*>(allocator_->allocate(bytes));
    if (text_ == nullptr) {
        return ErrorKind::OutOfMemory;
    }
    textCapacity_ = bytes;

    EnvironmentEntry entry;
    source.rewind();
    std::size_t copied = 0;
    for (; copied < entries && source.next(entry); ++copied) {
        if (entry.name.size() + entry.value.size() + 2 > textCapacity_ - textUsed_) {
            // The lock is held and the measure is a bound: this cannot be.
            panic("environment map: an entry outgrew the measured size");
        }
        append(entry);
    }
    // Under the lock the walk gives every measured entry unless one could
    // not be converted for lack of memory (NT's outsized entries).
    if (copied < entries) {
        return ErrorKind::OutOfMemory;
    }
    return Status::success();
}

void EnvironmentMap::append(const EnvironmentEntry& entry) {
    char* text = text_ + textUsed_;
    // An empty view may have no data pointer at all, which memcpy may not
    // see.
    if (!entry.name.empty()) {
        std::memcpy(text, entry.name.data(), entry.name.size());
    }
    text += entry.name.size();
    *text++ = '\0';
    if (!entry.value.empty()) {
        std::memcpy(text, entry.value.data(), entry.value.size());
    }
    text[entry.value.size()] = '\0';
    textUsed_ += entry.name.size() + entry.value.size() + 2;
    ++count_;
}

std::optional<std::string_view> EnvironmentMap::find(std::string_view name) const {
    const char* const end = text_ + textUsed_;
    for (const char* at = text_; at != end;) {
        const std::string_view entryName(at);
        const std::string_view value(at + entryName.size() + 1);
        if (entryName == name) {
            return value;
        }
        at = value.data() + value.size() + 1;
    }
    return std::nullopt;
}

void EnvironmentMap::release() {
    if (text_ != nullptr) {
        allocator_->release(text_, textCapacity_);
    }
    text_ = nullptr;
    textCapacity_ = 0;
    textUsed_ = 0;
    count_ = 0;
}

}  // namespace kavro
