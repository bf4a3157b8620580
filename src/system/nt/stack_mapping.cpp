// Which mapping a stack pointer lies in, from NtQueryVirtualMemory when a
// failure report asks. A thread's stack is one reservation: the committed,
// writable pages at its top, a guard page below them and reserved pages
// below that; a stack overflow leaves the stack pointer in or just under
// the guard page, and the stack is the writable run above.
#include "system/faults.hpp"
#include "system/nt/nt_api.hpp"

namespace kavro::sys {

using namespace nt_abi;

namespace {

// Regions looked at before giving up: a reservation has few of them.
constexpr int kMaxRegions = 4096;

bool query(std::uintptr_t address, MemoryBasicInformationData& region) {
    return succeeded(NtQueryVirtualMemory(currentProcess(), reinterpret_cast<const void*>(address),
                                          MemoryBasicInformation, &region, sizeof region, nullptr));
}

bool readableWritable(const MemoryBasicInformationData& region) {
    constexpr std::uint32_t kWritable =
        PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return region.state == MEM_COMMIT && (region.protect & kWritable) != 0 &&
           (region.protect & PAGE_GUARD) == 0;
}

}  // namespace

bool findStackMapping(std::uintptr_t address, AddressRange& mapping) {
    MemoryBasicInformationData region{};
    if (!query(address, region)) {
        return false;
    }
    // Walk the regions from the start of the allocation that holds the
    // address (or from the address, in free space) upwards. A run of
    // writable regions of one allocation is one mapping: the first run that
    // reaches above the address is the answer.
    std::uintptr_t cursor = region.allocationBase != nullptr
                                ? reinterpret_cast<std::uintptr_t>(region.allocationBase)
                                : reinterpret_cast<std::uintptr_t>(region.baseAddress);
    AddressRange run{0, 0};
    const void* runAllocation = nullptr;
    for (int i = 0; i < kMaxRegions && query(cursor, region); ++i) {
        const auto low = reinterpret_cast<std::uintptr_t>(region.baseAddress);
        const std::uintptr_t high = low + region.regionSize;
        const bool continuesRun = run.high == low && runAllocation == region.allocationBase;
        if (!continuesRun && run.high > address) {
            break;
        }
        if (readableWritable(region)) {
            run = {continuesRun ? run.low : low, high};
            runAllocation = region.allocationBase;
        }
        if (high <= cursor) {
            break;  // the top of the address space
        }
        cursor = high;
    }
    if (run.high <= address) {
        return false;
    }
    mapping = run;
    return true;
}

}  // namespace kavro::sys
