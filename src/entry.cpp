// The process entry: the platform's start stub calls processEntry, which
// never returns.
#include <cstddef>

#include "process_context.hpp"
#include "process_start.hpp"
#include "services/environment_source.hpp"
#include "services/general_purpose_allocator.hpp"
#include "system/image_sections.hpp"
#include "system/io_context.hpp"
#include "system/process.hpp"

namespace kavro {
namespace {

// The allocator's first chunk: a usual environment (up to about 96
// variables and 4 KB) is copied into it without asking the system for pages.
alignas(16) constinit KAVRO_DATA_TAIL std::byte firstChunk[8 * 1024];
constinit GeneralPurposeAllocator processAllocator{firstChunk};
constinit SystemEnvironment processEnvironment;

}  // namespace
}  // namespace kavro

// Without a guard of its own: its frame is live when the guard is set, and
// reading the guard before start-up writes the data page would cost that
// page a fault more (a read, then a write).
extern "C" [[noreturn]] __attribute__((no_stack_protector)) void processEntry(
    const void* platformStart) {
    using namespace kavro;
    startProcess(platformStart);
    const ProcessServices services{processAllocator, sys::systemIoContext(), processEnvironment};
    sys::exitProcess(runProcess(services));
}
