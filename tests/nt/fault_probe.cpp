// kavro_fault_probe.exe CASE: starts as kavro.exe does, through the same
// startProcess, then fails as CASE says, so that the end-to-end tests see
// the reports of the NT layer:
//
//   access-violation      a write to address 0x10
//   illegal-instruction   ud2
//   stack-overflow        recursion without end
//   panic                 an internal error
//   stack-smashing        a buffer in a guarded frame overrun up to the guard
//   divide-by-zero        an exception the handler leaves to the system
//   null-call             a call through a null function pointer
//   unmapped-call         a call to unmapped memory (kUnmappedAddress)
//   data-call             a call into the program's writable data
//   constant-call         a call into the program's constants
//   vtable-call           a virtual call through an overwritten vtable pointer
//   wild-return           a return through an overwritten return address
//
// each also as `deep-CASE` (but stack-overflow), which fails three callers
// further down, through functions that save callee-saved registers: their
// frames are laid out for the unwind data, and the frame-pointer chain
// alone no longer leads through them;
//
// `trace-from-stack-pointer` writes, as a report does, the trace that a
// function asks for from its own stack pointer, the lowest address of its
// frame: the first frame shown must be where it was called, in processEntry;
//
// and two cases that do not fail: `stack-mapping` prints what
// findStackMapping answers for addresses in and below this thread's stack,
// beside the stack as the TEB gives it, and exits 0; `cancelled-writes`
// makes kavro.exe's run with NtWriteFile replaced, in this image's import
// table, by a write whose first two calls the system reports as cancelled
// (at once, then on completion), which Wine cannot make happen.
//
// A test program only: kavro.exe has no such hook.
#include <string_view>

#include "base/error_kind.hpp"
#include "base/panic.hpp"
#include "io/file_stream.hpp"
#include "io/generic_writes.hpp"
#include "process_context.hpp"
#include "process_start.hpp"
#include "reports/report_error.hpp"
#include "reports/stack_trace.hpp"
#include "services/environment_source.hpp"
#include "services/general_purpose_allocator.hpp"
#include "support/probe_failures.hpp"
#include "support/wild_calls.hpp"
#include "system/faults.hpp"
#include "system/io_context.hpp"
#include "system/nt/nt_api.hpp"
#include "system/process.hpp"

// ud2 at a known place: the report must name exactly this instruction, in
// a function of the symbol table (.def ... .type 32 marks it a function). A
// leaf without a frame or unwind data: its return address is on top of the
// stack, where the walk of the unwind data looks for it.
asm(R"(
    .text
    .globl kavro_probe_undefined_instruction
    .def kavro_probe_undefined_instruction; .scl 2; .type 32; .endef
kavro_probe_undefined_instruction:
    ud2
)");
extern "C" void kavro_probe_undefined_instruction();

namespace kavro {
namespace {

// What the innermost of the deep callers calls.
void (*volatile deepFailure)() = nullptr;

// Values in rbx, rsi and rdi that live across the call: each function saves
// those registers in its prologue and restores them at its end, and its
// frame pointer then points into its frame rather than at the saved one.
#define HOLD_REGISTERS(a, b, c) asm volatile("" : "+b"(a), "+S"(b), "+D"(c))

__attribute__((noinline)) int innerSavesRegisters(int seed) {
    int a = seed * 3, b = seed ^ 5, c = seed + 7;
    HOLD_REGISTERS(a, b, c);
    deepFailure();
    HOLD_REGISTERS(a, b, c);
    return a + b + c;
}

__attribute__((noinline)) int middleSavesRegisters(int seed) {
    int a = seed * 5, b = seed ^ 9, c = seed + 11;
    HOLD_REGISTERS(a, b, c);
    const int inner = innerSavesRegisters(a + b + c);
    HOLD_REGISTERS(a, b, c);
    return inner + a + b + c;
}

__attribute__((noinline)) int outerSavesRegisters(int seed) {
    int a = seed * 7, b = seed ^ 13, c = seed + 17;
    HOLD_REGISTERS(a, b, c);
    const int middle = middleSavesRegisters(a + b + c);
    HOLD_REGISTERS(a, b, c);
    return middle + a + b + c;
}

volatile int deepResult;

// The fault itself also in a function that saves registers.
__attribute__((noinline)) void writeToLowAddressSavingRegisters() {
    int a = 1, b = 2, c = 3;
    HOLD_REGISTERS(a, b, c);
    *reinterpret_cast<volatile int*>(lowAddress) = a + b + c;
    HOLD_REGISTERS(a, b, c);
    deepResult = a + b + c;
}

// Through a variable: a constant would give outerSavesRegisters a clone.
volatile int deepSeed = 1;

__attribute__((noinline)) void failDeep(void (*failure)()) {
    deepFailure = failure;
    deepResult = outerSavesRegisters(deepSeed);
}

// Both through variables: 1 / x alone becomes a comparison, no division.
volatile int numerator = 7;
volatile int zero = 0;

__attribute__((noinline)) void divideByZero() {
    KEEP_FRAME_POINTER();
    zero = numerator / zero;
}

void deepAccessViolation() { failDeep(writeToLowAddressSavingRegisters); }
void deepIllegalInstruction() { failDeep(kavro_probe_undefined_instruction); }
void deepPanic() { failDeep(panicOnPurpose); }
void deepDivideByZero() { failDeep(divideByZero); }

// "<what> 0x<low>-0x<high>\n"
Status writeRange(OutputStream& out, std::string_view what, sys::AddressRange range) {
    return writeAll(out, what, " 0x", hexadecimal(range.low), "-0x", hexadecimal(range.high), '\n');
}

__attribute__((noinline)) void printStackMappings() {
    constexpr std::uint32_t kTebStackBase = 0x08;            // NT_TIB.StackBase: its top
    constexpr std::uint32_t kTebStackLimit = 0x10;           // NT_TIB.StackLimit: lowest committed
    constexpr std::uint32_t kTebDeallocationStack = 0x1478;  // the reservation's start
    const sys::AddressRange stack{nt_abi::readTebWord(kTebStackLimit),
                                  nt_abi::readTebWord(kTebStackBase)};
    const std::uintptr_t reservation = nt_abi::readTebWord(kTebDeallocationStack);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t addresses[] = {
        here,              // a frame
        stack.low,         // the lowest committed byte
        stack.high - 8,    // the top word
        stack.low - 1,     // the guard page below
        reservation + 16,  // reserved, never committed
    };
    char buffer[1024];
    IoContext& io = sys::systemIoContext();
    FileStream out = createFileStream(io, io.standardOutput(), buffer);
    Status written = writeRange(out, "stack", stack);
    for (const std::uintptr_t address : addresses) {
        sys::AddressRange mapping{0, 0};
        if (!sys::findStackMapping(address, mapping)) {
            mapping = {0, 0};
        }
        if (written.ok()) written = writeRange(out, "mapping", mapping);
    }
    if (written.ok()) written = out.flush();
    sys::exitProcess(written.ok() ? 0 : 1);
}

// The walk from a running function meets a frame whose stack pointer is
// the very address it was given: here, this function's own at its call of
// traceFromFrame, whose frame lies below (the walk skips it); this frame is
// skipped as well, being the one the address is in.
__attribute__((noinline)) void traceFromItsStackPointer() {
    std::uintptr_t stackPointer = 0;
    asm volatile("mov %%rsp, %0" : "=r"(stackPointer));
    const StackTrace trace = traceFromFrame(reinterpret_cast<const void*>(stackPointer));
    char buffer[1024];
    IoContext& io = sys::systemIoContext();
    FileStream out = createFileStream(io, io.standardError(), buffer);
    Status written = writeAll(out, "trace from the stack pointer of a running function\n", trace);
    if (written.ok()) written = out.flush();
    sys::exitProcess(written.ok() ? 3 : 1);
}

using WriteFunction = nt_abi::NtStatus (*)(nt_abi::NtHandle, nt_abi::NtHandle, void*, void*,
                                           nt_abi::IoStatusBlock*, const void*, std::uint32_t,
                                           std::int64_t*, std::uint32_t*);

}  // namespace
}  // namespace kavro

// The import table's entry through which every call of NtWriteFile goes; the
// loader filled it in, and .idata stays writable.
extern "C" kavro::WriteFunction ntWriteFileEntry asm("__imp_NtWriteFile");

namespace kavro {
namespace {

WriteFunction systemWrite = nullptr;
int writesToCancel = 2;

// The first write is cancelled as it is issued, the second once it went
// pending; every later one is the system's.
nt_abi::NtStatus cancelTwiceThenWrite(nt_abi::NtHandle file, nt_abi::NtHandle event, void* apc,
                                      void* apcContext, nt_abi::IoStatusBlock* ioStatus,
                                      const void* bytes, std::uint32_t length, std::int64_t* offset,
                                      std::uint32_t* key) {
    if (writesToCancel == 0) {
        return systemWrite(file, event, apc, apcContext, ioStatus, bytes, length, offset, key);
    }
    --writesToCancel;
    ioStatus->information = 0;
    __atomic_store_n(&ioStatus->status, nt_abi::STATUS_CANCELLED, __ATOMIC_RELEASE);
    return writesToCancel == 1 ? nt_abi::STATUS_CANCELLED : nt_abi::STATUS_PENDING;
}

// kavro.exe's run (its entry's, with an allocator of the probe's own).
void runWithCancelledWrites() {
    systemWrite = ntWriteFileEntry;
    ntWriteFileEntry = cancelTwiceThenWrite;
    static GeneralPurposeAllocator allocator;
    static SystemEnvironment environment;
    sys::exitProcess(runProcess({allocator, sys::systemIoContext(), environment}));
}

constexpr ProbeCase<std::u16string_view> kCases[] = {
    {u"access-violation", writeToLowAddress},
    {u"illegal-instruction", kavro_probe_undefined_instruction},
    {u"stack-overflow", overflowTheStack},
    {u"panic", panicOnPurpose},
    {u"stack-smashing", probes::overrunAStackBuffer},
    {u"divide-by-zero", divideByZero},
    {u"null-call", callThroughNull},
    {u"unmapped-call", callIntoUnmappedMemory},
    {u"data-call", callIntoWritableData},
    {u"constant-call", callIntoConstants},
    {u"vtable-call", callThroughAnOverwrittenVtable},
    {u"wild-return", returnThroughAnOverwrittenAddress},
    {u"deep-access-violation", deepAccessViolation},
    {u"deep-illegal-instruction", deepIllegalInstruction},
    {u"deep-panic", deepPanic},
    {u"deep-divide-by-zero", deepDivideByZero},
    {u"trace-from-stack-pointer", traceFromItsStackPointer},
    {u"stack-mapping", printStackMappings},
    {u"cancelled-writes", runWithCancelledWrites},
};

// The command line's last word; the cases need no quoting.
std::u16string_view lastArgument() {
    const nt_abi::UnicodeString& line = nt_abi::processParameters().commandLine;
    std::u16string_view text(line.buffer, line.length / 2);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) {
        text.remove_suffix(1);
    }
    const std::size_t space = text.find_last_of(u" \t");
    if (space == std::u16string_view::npos) {
        return {};
    }
    text.remove_prefix(space + 1);  // substr could throw, which nothing here can
    return text;
}

}  // namespace
}  // namespace kavro

extern "C" [[noreturn]] void processEntry(const void* platformStart) {
    using namespace kavro;
    startProcess(platformStart);
    const std::u16string_view wanted = lastArgument();
    runProbeCase<std::u16string_view>(kCases, wanted);
}
