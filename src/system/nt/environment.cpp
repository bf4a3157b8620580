// The environment block of the process parameters, walked under the PEB's
// environment lock (FastPebLock, the lock RtlSetEnvironmentVariable takes).
// The block holds UTF-16 "NAME=VALUE" entries; the cursor gives each as
// UTF-8 from a buffer that the lock guards, valid until the next entry.
#include "system/environment.hpp"
#include "base/panic.hpp"
#include "system/nt/nt_api.hpp"
#include "system/pages.hpp"

namespace kavro::sys {

using namespace nt_abi;

namespace {

constexpr std::size_t kBytesPerUnit = 3;  // a UTF-16 unit never takes more in UTF-8

// Where entries are converted. Windows limits a variable to 32767 units, so
// the fixed buffer holds any entry Windows itself makes; a longer one (Wine
// passes on what the Unix environment holds) takes pages of its own, kept
// until the lock is released.
struct EntryText {
    char fixed[kBytesPerUnit * 32768];
    char* large;
    std::size_t largeBytes;
};
constinit EntryText entryText{};

const char16_t* environmentBlock() { return processParameters().environment; }

std::size_t unitCount(const char16_t* text) {
    std::size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes the UTF-8 form of `units` to `out` (when not null) and gives its
// length. A surrogate without its partner becomes U+FFFD, so the text is
// always valid UTF-8.
std::size_t toUtf8(const char16_t* units, std::size_t count, char* out) {
    std::size_t length = 0;
    auto put = [&](std::uint32_t byte) {
        if (out != nullptr) {
            out[length] = static_cast<char>(byte);
        }
        ++length;
    };
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t point = units[i];
        if (isHighSurrogate(units[i]) && i + 1 < count && isLowSurrogate(units[i + 1])) {
            point = 0x10000 + ((point - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (isHighSurrogate(units[i]) || isLowSurrogate(units[i])) {
            point = 0xFFFD;
        }
        if (point < 0x80) {
            put(point);
        } else if (point < 0x800) {
            put(0xC0 | point >> 6);
            put(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            put(0xE0 | point >> 12);
            put(0x80 | ((point >> 6) & 0x3F));
            put(0x80 | (point & 0x3F));
        } else {
            put(0xF0 | point >> 18);
            put(0x80 | ((point >> 12) & 0x3F));
            put(0x80 | ((point >> 6) & 0x3F));
            put(0x80 | (point & 0x3F));
        }
    }
    return length;
}

void releaseLargeText() {
    if (entryText.large != nullptr) {
        freePages(entryText.large, entryText.largeBytes);
        entryText.large = nullptr;
        entryText.largeBytes = 0;
    }
}

// A buffer for `bytes` of converted text; nullptr when there is no memory.
char* textBuffer(std::size_t bytes) {
    if (bytes <= sizeof entryText.fixed) {
        return entryText.fixed;
    }
    if (bytes > entryText.largeBytes) {
        releaseLargeText();
        const std::size_t rounded = roundToPages(bytes);
        entryText.large = static_cast<char*>(allocatePages(rounded));
        entryText.largeBytes = entryText.large != nullptr ? rounded : 0;
    }
    return entryText.large;
}

}  // namespace

bool EnvironmentCursor::next(EnvironmentEntry& entry) {
    auto position = static_cast<const char16_t*>(position_);
    if (position == nullptr) {
        position = environmentBlock();
    }
    for (;;) {
        if (position == nullptr || *position == 0) {
            position_ = position;
            return false;
        }
        const std::size_t units = unitCount(position);
        const char16_t* const entryUnits = position;
        position += units + 1;
        char* const text = textBuffer(units * kBytesPerUnit);
        if (text == nullptr) {
            // No memory for an outsized entry: it is left out, and a caller
            // that counted the entries (measureEnvironment) sees one fewer.
            continue;
        }
        position_ = position;
        const std::size_t length = toUtf8(entryUnits, units, text);
        entry = splitEnvironmentEntry(text, length);
        return true;
    }
}

// The block lies in the process parameters, which no stack damage reaches.
bool ReportEnvironmentCursor::next(EnvironmentEntry& entry) { return plain_.next(entry); }

EnvironmentSize measureEnvironment() {
    // The UTF-8 length of every whole entry, "name=value"; one more byte for
    // an entry without "=".
    EnvironmentSize size{0, 0};
    const char16_t* position = environmentBlock();
    while (position != nullptr && *position != 0) {
        const std::size_t units = unitCount(position);
        ++size.entries;
        size.textBytes += toUtf8(position, units, nullptr) + 1;
        position += units + 1;
    }
    return size;
}

void lockProcessEnvironment() {
    if (!succeeded(RtlEnterCriticalSection(currentPeb().fastPebLock))) {
        panic("the process environment lock could not be taken");
    }
}

void unlockProcessEnvironment() {
    // The converted text is the lock's: a walk may end before its last
    // entry, and the pages of an outsized one go back here.
    releaseLargeText();
    if (!succeeded(RtlLeaveCriticalSection(currentPeb().fastPebLock))) {
        panic("the process environment lock could not be released");
    }
}

// A critical section is recursive for its owner: waiting is only ever for
// another thread, which leaves it.
bool tryLockProcessEnvironment() {
    lockProcessEnvironment();
    return true;
}

}  // namespace kavro::sys
