// The environment block of the initial stack as a failure report reads it
// (start_environment.hpp).
#include "system/linux/start_environment.hpp"

#include "system/linux/linux_api.hpp"
#include "system/linux/process_start.hpp"

namespace kavro::sys {

bool nextEntryInBounds(const EnvironmentBounds& bounds, std::size_t& index,
                       EnvironmentEntry& entry) {
    const auto count = static_cast<std::size_t>(bounds.entriesEnd - bounds.entries);
    while (index < count) {
        const char* text = bounds.entries[index++];
        const auto address = reinterpret_cast<std::uintptr_t>(text);
        if (address < bounds.textLow || address >= bounds.textHigh) {
            continue;
        }
        const std::size_t room = bounds.textHigh - address;
        std::size_t length = 0;
        while (length < room && text[length] != '\0') {
            ++length;
        }
        entry = splitEnvironmentEntry(text, length);
        return true;
    }
    return false;
}

namespace {

// The kernel takes at most 6 MiB of argument and environment strings (a
// quarter of the stack limit, at most three quarters of 8 MiB), so the
// block ends within this of its start, whatever is mapped above it.
constexpr std::uintptr_t kMostStringBytes = 8 * 1024 * 1024;

// The end of the run of mapped pages from the one that holds `address` up,
// at most kMostStringBytes on: on the initial stack, the stack's end, above
// which nothing of it lies. mincore tests a page without reading it. Where
// the system refuses even the first page's test, that page's end. (A block
// that is no stack's, as the tests make on the heap, may lie in a long run
// of mapped pages: a sanitizer's shadow is terabytes.)
std::uintptr_t mappedRunEnd(std::uintptr_t address, std::size_t pageSize) {
    std::uintptr_t page = address & ~(pageSize - 1);
    const std::uintptr_t last = page + kMostStringBytes > page ? page + kMostStringBytes : page;
    unsigned char status = 0;
    while (page + pageSize > page && page < last &&
           !linux_abi::sysMincore(reinterpret_cast<const void*>(page + pageSize), pageSize, &status)
                .failed()) {
        page += pageSize;
    }
    return page + pageSize;
}

}  // namespace

// The kernel lays the strings out above the pointers (and the auxiliary
// vector), up to the stack's end: a pointer elsewhere is damage, and so is
// a string that runs to that end without its NUL. The area is the stack's
// memory above the pointers, which stays mapped for the process's life:
// whatever the stack holds, reading there cannot fault. The pointers
// themselves are the start's count of them (kept in static memory), read
// where the kernel put them, in the same stack.
bool ReportEnvironmentCursor::next(EnvironmentEntry& entry) {
    const ProcessStart& start = linuxProcessStart();
    if (start.environment == nullptr) {
        return plain_.next(entry);  // a C library's block (the tests)
    }
    const auto textLow = reinterpret_cast<std::uintptr_t>(start.environmentEnd + 1);
    if (textEnd_ == 0) {
        textEnd_ = mappedRunEnd(textLow, start.pageSize != 0 ? start.pageSize : 4096);
    }
    return nextEntryInBounds({start.environment, start.environmentEnd, textLow, textEnd_}, index_,
                             entry);
}

}  // namespace kavro::sys
