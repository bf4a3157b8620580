#include "system/linux/image_relocation.hpp"

using namespace kavro::linux_abi;

// No guard: it runs before the stack guard is set. No switch either: a
// jump table could hold addresses that are not relocated yet.
extern "C" __attribute__((no_stack_protector)) void kavro_relocate_image(
    const DynamicEntry* dynamic, std::uintptr_t loadBias) {
    std::uintptr_t table = 0;
    std::uintptr_t bytes = 0;
    std::uintptr_t entryBytes = sizeof(Relocation);
    for (const DynamicEntry* entry = dynamic; entry->tag != kDynamicEnd; ++entry) {
        if (entry->tag == kDynamicRelocations) {
            table = entry->value + loadBias;
        } else if (entry->tag == kDynamicRelocationBytes) {
            bytes = entry->value;
        } else if (entry->tag == kDynamicRelocationEntry) {
            entryBytes = entry->value;
        }
    }
    if (table == 0 || entryBytes < sizeof(Relocation)) {
        return;
    }
    // The link makes every relocation of the program a relative one
    // (scripts/check-hardening.py holds it to that); any other is left.
    for (std::uintptr_t at = 0; at + entryBytes <= bytes; at += entryBytes) {
        const auto* relocation = reinterpret_cast<const Relocation*>(table + at);
        if ((relocation->info & 0xffffffffU) == kRelativeRelocation) {
            *reinterpret_cast<std::uintptr_t*>(relocation->offset + loadBias) =
                loadBias + static_cast<std::uintptr_t>(relocation->addend);
        }
    }
}
