// The NT native interface as KAVRO uses it on x86-64: the ntdll functions,
// structures and status values of the NT layer, declared here instead of
// taken from <windows.h> and <winternl.h>, so that every field offset the
// layer relies on is written down and checked below. On x86-64 there is one
// calling convention (Microsoft's), the MinGW target's default.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro::nt_abi {

// NTSTATUS: success and information values are >= 0, warnings and errors < 0.
using NtStatus = std::int32_t;
using NtHandle = void*;

constexpr bool succeeded(NtStatus status) { return status >= 0; }
constexpr NtStatus statusOf(std::uint32_t bits) { return static_cast<NtStatus>(bits); }

// The status values the layer tells apart (ntstatus.h).
inline constexpr NtStatus STATUS_SUCCESS = 0;
inline constexpr NtStatus STATUS_TIMEOUT = 0x00000102;
inline constexpr NtStatus STATUS_PENDING = 0x00000103;
inline constexpr NtStatus STATUS_BUFFER_OVERFLOW = statusOf(0x80000005);
inline constexpr NtStatus STATUS_INVALID_HANDLE = statusOf(0xC0000008);
inline constexpr NtStatus STATUS_NO_MEMORY = statusOf(0xC0000017);
inline constexpr NtStatus STATUS_ACCESS_DENIED = statusOf(0xC0000022);
inline constexpr NtStatus STATUS_QUOTA_EXCEEDED = statusOf(0xC0000044);
inline constexpr NtStatus STATUS_FILE_LOCK_CONFLICT = statusOf(0xC0000054);
inline constexpr NtStatus STATUS_DISK_FULL = statusOf(0xC000007F);
inline constexpr NtStatus STATUS_WORKING_SET_QUOTA = statusOf(0xC00000A1);
inline constexpr NtStatus STATUS_PIPE_DISCONNECTED = statusOf(0xC00000B0);
inline constexpr NtStatus STATUS_PIPE_CLOSING = statusOf(0xC00000B1);
inline constexpr NtStatus STATUS_INVALID_USER_BUFFER = statusOf(0xC00000E8);
inline constexpr NtStatus STATUS_CANCELLED = statusOf(0xC0000120);
inline constexpr NtStatus STATUS_PIPE_BROKEN = statusOf(0xC000014B);

// Exception codes (ExceptionRecord::code) of the faults KAVRO reports.
inline constexpr std::uint32_t EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
inline constexpr std::uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr std::uint32_t EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr std::uint32_t EXCEPTION_STACK_OVERFLOW = 0xC00000FD;

// What a vectored exception handler answers.
inline constexpr std::int32_t EXCEPTION_CONTINUE_SEARCH = 0;

// Pseudo-handle of the calling process.
inline NtHandle currentProcess() { return reinterpret_cast<NtHandle>(std::intptr_t{-1}); }

// Virtual memory (NtAllocateVirtualMemory, NtQueryVirtualMemory).
inline constexpr std::uint32_t MEM_COMMIT = 0x1000;
inline constexpr std::uint32_t MEM_RESERVE = 0x2000;
inline constexpr std::uint32_t MEM_RELEASE = 0x8000;
inline constexpr std::uint32_t PAGE_READWRITE = 0x04;
inline constexpr std::uint32_t PAGE_WRITECOPY = 0x08;
inline constexpr std::uint32_t PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr std::uint32_t PAGE_EXECUTE_WRITECOPY = 0x80;
inline constexpr std::uint32_t PAGE_GUARD = 0x100;

// Information classes.
inline constexpr std::uint32_t FileNameInformation = 9;
inline constexpr std::uint32_t FileFsDeviceInformation = 4;
inline constexpr std::uint32_t MemoryBasicInformation = 0;
inline constexpr std::uint32_t SystemBasicInformation = 0;

inline constexpr std::uint32_t FILE_DEVICE_NAMED_PIPE = 0x11;

struct UnicodeString {
    std::uint16_t length;         // in bytes, without a terminator
    std::uint16_t maximumLength;  // in bytes
    char16_t* buffer;
};
static_assert(sizeof(UnicodeString) == 16 && offsetof(UnicodeString, buffer) == 8);

struct IoStatusBlock {
    union {
        NtStatus status;
        void* pointer;
    };
    std::uintptr_t information;  // bytes transferred
};
static_assert(sizeof(IoStatusBlock) == 16 && offsetof(IoStatusBlock, information) == 8);

// RTL_USER_PROCESS_PARAMETERS up to the fields used. The loader normalises
// them before the entry point runs: the pointers are absolute.
struct ProcessParameters {
    std::byte head[0x20];
    NtHandle standardInput;
    NtHandle standardOutput;
    NtHandle standardError;
    std::byte currentDirectoryAndDllPath[0x28];
    UnicodeString imagePathName;
    UnicodeString commandLine;
    const char16_t* environment;  // "NAME=VALUE\0" entries, then one more "\0"
};
static_assert(offsetof(ProcessParameters, standardOutput) == 0x28);
static_assert(offsetof(ProcessParameters, standardError) == 0x30);
static_assert(offsetof(ProcessParameters, imagePathName) == 0x60);
static_assert(offsetof(ProcessParameters, commandLine) == 0x70);
static_assert(offsetof(ProcessParameters, environment) == 0x80);

// The PEB's head.
struct ProcessEnvironmentBlock {
    std::byte flags[8];
    NtHandle mutant;
    void* imageBaseAddress;
    void* loaderData;
    ProcessParameters* processParameters;
    void* subSystemData;
    void* processHeap;
    void* fastPebLock;  // RTL_CRITICAL_SECTION guarding the environment
};
static_assert(offsetof(ProcessEnvironmentBlock, processParameters) == 0x20);
static_assert(offsetof(ProcessEnvironmentBlock, fastPebLock) == 0x38);

// Fields of the running thread's TEB, which gs points at on x86-64.
inline constexpr std::uint32_t kTebProcessId = 0x40;  // ClientId.UniqueProcess
inline constexpr std::uint32_t kTebThreadId = 0x48;   // ClientId.UniqueThread
inline constexpr std::uint32_t kTebPeb = 0x60;        // ProcessEnvironmentBlock
inline constexpr std::uint32_t kTebLastError = 0x68;  // LastErrorValue (32 bits)

// Both fields are fixed for the life of a thread, so the reads may be merged.
inline std::uint64_t readTebWord(std::uint32_t offset) {
    std::uint64_t value;
    asm("movq %%gs:(%1), %0" : "=r"(value) : "r"(static_cast<std::uint64_t>(offset)));
    return value;
}

inline ProcessEnvironmentBlock& currentPeb() {
    return *reinterpret_cast<ProcessEnvironmentBlock*>(readTebWord(kTebPeb));
}

inline ProcessParameters& processParameters() { return *currentPeb().processParameters; }

// The last error a kernel32 function recorded; changes with each call.
inline std::uint32_t lastError() {
    std::uint32_t value;
    asm volatile("movl %%gs:(%1), %0"
                 : "=r"(value)
                 : "r"(static_cast<std::uint64_t>(kTebLastError)));
    return value;
}

struct ExceptionRecord {
    std::uint32_t code;
    std::uint32_t flags;
    ExceptionRecord* chained;
    void* address;  // of the faulting instruction
    std::uint32_t parameterCount;
    std::uintptr_t parameters[15];  // access violation: {read/write/execute, address}
};
static_assert(offsetof(ExceptionRecord, address) == 0x10);
static_assert(offsetof(ExceptionRecord, parameterCount) == 0x18);
static_assert(offsetof(ExceptionRecord, parameters) == 0x20);

// CONTEXT (x86-64). The fields after rip (the floating-point and vector
// state, the debug-control words) are only kept whole: RtlCaptureContext and
// RtlVirtualUnwind write them. 16-aligned, as fxsave needs.
struct alignas(16) Context {
    std::uint64_t homeAddresses[6];
    std::uint32_t contextFlags;
    std::uint32_t mxCsr;
    std::uint16_t segments[6];
    std::uint32_t eflags;
    std::uint64_t debugRegisters[6];
    // The integer registers in the processor's numbering, rax = 0 to r15 = 15.
    std::uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint64_t rip;
    std::byte floatingPointAndVectorState[0x4D0 - 0x100];
};
static_assert(offsetof(Context, eflags) == 0x44);
static_assert(offsetof(Context, rax) == 0x78);
static_assert(offsetof(Context, rsp) == 0x98);
static_assert(offsetof(Context, rbp) == 0xA0);
static_assert(offsetof(Context, r15) == 0xF0);
static_assert(offsetof(Context, rip) == 0xF8);
static_assert(sizeof(Context) == 0x4D0 && alignof(Context) == 16);

struct ExceptionPointers {
    ExceptionRecord* record;
    Context* context;
};

using VectoredHandler = std::int32_t (*)(ExceptionPointers* exception);

// A function's entry in an image's .pdata: its code and its unwind data, as
// offsets from the image's base.
struct RuntimeFunction {
    std::uint32_t beginAddress;
    std::uint32_t endAddress;
    std::uint32_t unwindData;  // an UNWIND_INFO
};
static_assert(sizeof(RuntimeFunction) == 12);

// UNWIND_INFO's head: {version:3, flags:5}, the prologue's size in bytes,
// the number of unwind codes, {frameRegister:4, frameOffset:4}. With a frame
// register (not 0), the function's frame is addressed through it once its
// prologue has run.
struct UnwindInfoHead {
    std::uint8_t versionAndFlags;
    std::uint8_t prologueBytes;
    std::uint8_t codeCount;
    std::uint8_t frameRegisterAndOffset;
};

// RtlVirtualUnwind's handler type: none is called, none looked for.
inline constexpr std::uint32_t UNW_FLAG_NHANDLER = 0;

struct MemoryBasicInformationData {
    void* baseAddress;  // the queried address rounded down to its page
    void* allocationBase;
    std::uint32_t allocationProtect;
    std::uint32_t partitionId;
    std::size_t regionSize;  // from baseAddress, pages of the same state
    std::uint32_t state;
    std::uint32_t protect;
    std::uint32_t type;
};
static_assert(sizeof(MemoryBasicInformationData) == 48);
static_assert(offsetof(MemoryBasicInformationData, regionSize) == 0x18);

// SYSTEM_BASIC_INFORMATION, of which the page size is read.
struct SystemBasicInformationData {
    std::uint32_t reserved;
    std::uint32_t timerResolution;
    std::uint32_t pageSize;
    std::uint32_t numberOfPhysicalPages;
    std::uint32_t lowestPhysicalPageNumber;
    std::uint32_t highestPhysicalPageNumber;
    std::uint32_t allocationGranularity;  // of address-space reservations
    std::uintptr_t minimumUserModeAddress;
    std::uintptr_t maximumUserModeAddress;
    std::uintptr_t activeProcessorsAffinityMask;
    std::int8_t numberOfProcessors;
};
static_assert(offsetof(SystemBasicInformationData, pageSize) == 8);
static_assert(offsetof(SystemBasicInformationData, allocationGranularity) == 24);
static_assert(sizeof(SystemBasicInformationData) == 64);

struct FileFsDeviceInformationData {
    std::uint32_t deviceType;
    std::uint32_t characteristics;
};

// ntdll. Declared with dllimport: calls go straight through the import
// address table.
extern "C" {
__attribute__((dllimport)) NtStatus NtWriteFile(NtHandle file, NtHandle event, void* apcRoutine,
                                                void* apcContext, IoStatusBlock* ioStatus,
                                                const void* buffer, std::uint32_t length,
                                                std::int64_t* byteOffset, std::uint32_t* key);
__attribute__((dllimport)) NtStatus NtWaitForSingleObject(NtHandle object, std::uint8_t alertable,
                                                          std::int64_t* timeout);
__attribute__((dllimport)) NtStatus NtCancelIoFileEx(NtHandle file, IoStatusBlock* request,
                                                     IoStatusBlock* ioStatus);
__attribute__((dllimport)) NtStatus NtCancelIoFile(NtHandle file, IoStatusBlock* ioStatus);
// A relative interval is negative, in 100-nanosecond units.
__attribute__((dllimport)) NtStatus NtDelayExecution(std::uint8_t alertable,
                                                     const std::int64_t* interval);
__attribute__((dllimport)) NtStatus NtClose(NtHandle object);
__attribute__((dllimport)) NtStatus NtQueryInformationFile(NtHandle file, IoStatusBlock* ioStatus,
                                                           void* information, std::uint32_t length,
                                                           std::uint32_t informationClass);
__attribute__((dllimport)) NtStatus NtQueryVolumeInformationFile(NtHandle file,
                                                                 IoStatusBlock* ioStatus,
                                                                 void* information,
                                                                 std::uint32_t length,
                                                                 std::uint32_t informationClass);
__attribute__((dllimport)) NtStatus NtAllocateVirtualMemory(NtHandle process, void** baseAddress,
                                                            std::uintptr_t zeroBits,
                                                            std::size_t* regionSize,
                                                            std::uint32_t allocationType,
                                                            std::uint32_t protection);
__attribute__((dllimport)) NtStatus NtFreeVirtualMemory(NtHandle process, void** baseAddress,
                                                        std::size_t* regionSize,
                                                        std::uint32_t freeType);
__attribute__((dllimport)) NtStatus NtQueryVirtualMemory(NtHandle process, const void* address,
                                                         std::uint32_t informationClass,
                                                         void* information, std::size_t length,
                                                         std::size_t* returnLength);
__attribute__((dllimport)) NtStatus NtQuerySystemInformation(std::uint32_t informationClass,
                                                             void* information,
                                                             std::uint32_t length,
                                                             std::uint32_t* returnLength);
[[noreturn]] __attribute__((dllimport)) void RtlExitUserProcess(NtStatus exitStatus);
// 100-nanosecond intervals since 1601-01-01 00:00:00 UTC.
__attribute__((dllimport)) std::int64_t RtlGetSystemTimePrecise();
__attribute__((dllimport)) void* RtlAddVectoredExceptionHandler(std::uint32_t first,
                                                                VectoredHandler handler);
__attribute__((dllimport)) std::uint32_t RtlRemoveVectoredExceptionHandler(void* cookie);
__attribute__((dllimport)) void RtlCaptureContext(Context* context);
// The .pdata entry of the function that holds `instruction`, and the base of
// its image; nullptr where the address is in no image or has no entry (a
// leaf function: its return address is at the stack pointer).
__attribute__((dllimport)) RuntimeFunction* RtlLookupFunctionEntry(std::uint64_t instruction,
                                                                   std::uint64_t* imageBase,
                                                                   void* historyTable);
// Turns `context` into its caller's, from the function's unwind data.
__attribute__((dllimport)) void* RtlVirtualUnwind(
    std::uint32_t handlerType, std::uint64_t imageBase, std::uint64_t instruction,
    RuntimeFunction* function, Context* context, void** handlerData,
    std::uint64_t* establisherFrame, void* nonvolatileContextPointers);
__attribute__((dllimport)) NtStatus RtlEnterCriticalSection(void* criticalSection);
__attribute__((dllimport)) NtStatus RtlLeaveCriticalSection(void* criticalSection);
__attribute__((dllimport)) NtStatus RtlWaitOnAddress(const void* address,
                                                     const void* compareAddress,
                                                     std::size_t addressSize,
                                                     const std::int64_t* timeout);
__attribute__((dllimport)) void RtlWakeAddressSingle(const void* address);
__attribute__((dllimport)) void RtlWakeAddressAll(const void* address);
}

}  // namespace kavro::nt_abi
