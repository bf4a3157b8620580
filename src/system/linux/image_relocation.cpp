#include "system/linux/image_relocation.hpp"

using namespace kavro::linux_abi;

namespace {

// The table of one kind of entry: where it lies, its bytes, an entry's bytes.
struct RelocationTable {
    std::uintptr_t at;
    std::uintptr_t bytes;
    std::uintptr_t entryBytes;
};

// Each relative relocation's entry of `table`, handed to `apply`. The link
// makes every relocation of the program a relative one
// (scripts/check-hardening.py holds it to that); any other is left.
template <typename Entry, typename Apply>
__attribute__((always_inline)) inline void forEachRelative(const RelocationTable& table,
                                                           Apply apply) {
    if (table.at == 0 || table.entryBytes < sizeof(Entry)) {
        return;
    }
    for (std::uintptr_t at = 0; at + table.entryBytes <= table.bytes; at += table.entryBytes) {
        const auto* entry = reinterpret_cast<const Entry*>(table.at + at);
        if ((entry->info & kRelocationKindBits) == kRelativeRelocation) {
            apply(*entry);
        }
    }
}

}  // namespace

// No guard: it runs before the stack guard is set. No switch either: a
// jump table could hold addresses that are not relocated yet.
extern "C" __attribute__((no_stack_protector)) void kavro_relocate_image(
    const DynamicEntry* dynamic, std::uintptr_t loadBias) {
    RelocationTable withAddends{0, 0, sizeof(RelocationWithAddend)};
    RelocationTable plain{0, 0, sizeof(Relocation)};
    for (const DynamicEntry* entry = dynamic; entry->tag != kDynamicEnd; ++entry) {
        if (entry->tag == kDynamicRelocationsWithAddends) {
            withAddends.at = entry->value + loadBias;
        } else if (entry->tag == kDynamicRelocationsWithAddendsBytes) {
            withAddends.bytes = entry->value;
        } else if (entry->tag == kDynamicRelocationWithAddendEntry) {
            withAddends.entryBytes = entry->value;
        } else if (entry->tag == kDynamicRelocations) {
            plain.at = entry->value + loadBias;
        } else if (entry->tag == kDynamicRelocationsBytes) {
            plain.bytes = entry->value;
        } else if (entry->tag == kDynamicRelocationEntry) {
            plain.entryBytes = entry->value;
        }
    }
    forEachRelative<RelocationWithAddend>(withAddends, [&](const RelocationWithAddend& r) {
        *reinterpret_cast<std::uintptr_t*>(r.offset + loadBias) =
            loadBias + static_cast<std::uintptr_t>(r.addend);
    });
    forEachRelative<Relocation>(plain, [&](const Relocation& r) {
        *reinterpret_cast<std::uintptr_t*>(r.offset + loadBias) += loadBias;
    });
}
