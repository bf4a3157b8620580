// The allocator's end test, when blocks are still held: one line each on
// standard error.
#include <cstdint>

#include "io/generic_writes.hpp"
#include "reports/stderr_lock.hpp"
#include "services/general_purpose_allocator.hpp"

namespace kavro {
namespace {

// "allocator: block still held at 0x7f0000001010, 24 bytes"
void reportHeldBlock(GeneralPurposeAllocator::LiveBlock block) {
    char buffer[128];
    FileStream& out = lockStderr(buffer).stream;
    ignoreFailure(writeAll(out, "allocator: block still held at 0x",
                           hexadecimal(reinterpret_cast<std::uintptr_t>(block.address)), ", ",
                           decimal(block.size), " bytes\n"));
    unlockStderr();
}

}  // namespace

void GeneralPurposeAllocator::reportHeldBlocks() {
    forEachLiveBlock([](LiveBlock block) { reportHeldBlock(block); });
}

}  // namespace kavro
