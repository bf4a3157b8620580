// The Linux kernel interface as KAVRO uses it: the flags, structures and
// errno values of its system calls, declared here instead of taken from a C
// library, with every layout the layer relies on checked below, and one
// typed wrapper per call. The kernel returns -errno for a failure; decode()
// reads that convention, here and nowhere else. The processor-specific part
// (instruction, numbers, register layout, frame record, signal return) is in
// the processor's folder: x86_64/linux_api_x86_64.hpp,
// aarch64/linux_api_aarch64.hpp, riscv64/linux_api_riscv64.hpp,
// arm/linux_api_arm.hpp.
// The names follow the kernel's (kMapAnonymous for MAP_ANONYMOUS), without
// its spelling: a C library's macros of that spelling are in scope in the
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
#include "system/linux/x86_64/linux_api_x86_64.hpp"
#elif defined(__aarch64__)
#include "system/linux/aarch64/linux_api_aarch64.hpp"
#elif defined(__riscv) && __riscv_xlen == 64
#include "system/linux/riscv64/linux_api_riscv64.hpp"
#elif defined(__arm__) && defined(__ARM_EABI__) && defined(__ARM_PCS_VFP)
#include "system/linux/arm/linux_api_arm.hpp"
#else
#error "the Linux system layer knows the system calls of x86-64, aarch64, riscv64 and armhf only"
#endif

namespace kavro::linux_abi {

// The raw result, split into a value and an errno: the kernel's failures
// are -4095..-1.
inline constexpr long kMaxErrno = 4095;

template <typename T>
struct SysResult {
    T value;    // valid when error == 0
    int error;  // positive errno, or 0

    bool failed() const { return error != 0; }
};

template <typename T = long>
SysResult<T> decode(long raw) {
    if (raw < 0 && raw >= -kMaxErrno) {
        return {T{}, static_cast<int>(-raw)};
    }
    if constexpr (std::is_pointer_v<T>) {
        return {reinterpret_cast<T>(raw), 0};
    } else {
        return {static_cast<T>(raw), 0};
    }
}

// An argument as its register carries it: an integer widened to a register's
// width, a pointer as its address.
template <typename T>
long toRegister(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<long>(value);
    } else {
        return static_cast<long>(value);
    }
}

// errno values that the layer tells apart (asm-generic/errno-base.h, errno.h).
inline constexpr int kEperm = 1;
inline constexpr int kEintr = 4;
inline constexpr int kEio = 5;
inline constexpr int kEbadf = 9;
inline constexpr int kEagain = 11;
inline constexpr int kEnomem = 12;
inline constexpr int kEacces = 13;
inline constexpr int kEfault = 14;
inline constexpr int kEfbig = 27;
inline constexpr int kEnospc = 28;
inline constexpr int kEpipe = 32;
inline constexpr int kEnobufs = 105;
inline constexpr int kEdquot = 122;

// Files: open (openat), ioctl.
inline constexpr int kOpenReadOnly = 0;            // O_RDONLY
inline constexpr int kOpenCloseOnExec = 02000000;  // O_CLOEXEC
inline constexpr int kAtWorkingFolder = -100;      // AT_FDCWD
inline constexpr unsigned long kTcgets = 0x5401;   // TCGETS
inline constexpr short kPollOut = 0x004;           // POLLOUT
inline constexpr int kClockRealtime = 0;           // CLOCK_REALTIME

// Memory: mmap, mprotect.
inline constexpr int kProtNone = 0x0;
inline constexpr int kProtRead = 0x1;
inline constexpr int kProtWrite = 0x2;
inline constexpr int kMapPrivate = 0x02;
inline constexpr int kMapAnonymous = 0x20;
inline constexpr int kMapStack = 0x20000;

// The auxiliary vector: (type, value) pairs after the environment on the
// initial stack, ended by AT_NULL.
inline constexpr std::uintptr_t kAuxEnd = 0;       // AT_NULL
inline constexpr std::uintptr_t kAuxPageSize = 6;  // AT_PAGESZ
inline constexpr std::uintptr_t kAuxRandom = 25;   // AT_RANDOM: 16 random bytes

// The program's own dynamic section (_DYNAMIC): (tag, value) pairs ended by
// DT_NULL, each a word. Where the relocations lie: RELA entries (offset,
// info, addend) on the 64-bit processors, REL entries (offset, info; the
// addend is the word at the offset) on arm.
inline constexpr std::uintptr_t kDynamicEnd = 0;                          // DT_NULL
inline constexpr std::uintptr_t kDynamicRelocationsWithAddends = 7;       // DT_RELA
inline constexpr std::uintptr_t kDynamicRelocationsWithAddendsBytes = 8;  // DT_RELASZ
inline constexpr std::uintptr_t kDynamicRelocationWithAddendEntry = 9;    // DT_RELAENT
inline constexpr std::uintptr_t kDynamicRelocations = 17;                 // DT_REL
inline constexpr std::uintptr_t kDynamicRelocationsBytes = 18;            // DT_RELSZ
inline constexpr std::uintptr_t kDynamicRelocationEntry = 19;             // DT_RELENT
struct DynamicEntry {
    std::uintptr_t tag;
    std::uintptr_t value;
};
struct Relocation {
    std::uintptr_t offset;
    std::uintptr_t info;  // the symbol's index, then the kind in its low bits
};
struct RelocationWithAddend {
    std::uintptr_t offset;
    std::uintptr_t info;
    std::intptr_t addend;
};
// The kind's bits of `info`: ELF64_R_TYPE, ELF32_R_TYPE.
inline constexpr std::uintptr_t kRelocationKindBits =
    sizeof(std::uintptr_t) == 8 ? 0xffffffffU : 0xffU;

// Futexes.
inline constexpr int kFutexWait = 0;
inline constexpr int kFutexWake = 1;
inline constexpr int kFutexPrivateFlag = 128;  // the word is not shared with another process

// Signals.
inline constexpr int kSigIll = 4;
inline constexpr int kSigBus = 7;
inline constexpr int kSigSegv = 11;
inline constexpr int kSigPipe = 13;
inline constexpr int kSigXfsz = 25;
inline constexpr int kSigSetMask = 2;  // SIG_SETMASK of rt_sigprocmask
inline constexpr unsigned long kSaSigInfo = 0x00000004;
inline constexpr unsigned long kSaOnStack = 0x08000000;
inline constexpr unsigned long kSaRestorer = 0x04000000;
inline constexpr unsigned long kSaNoDefer = 0x40000000;
inline constexpr int kBusAdrAln = 1;  // si_code of SIGBUS: misaligned address

// The kernel's sigset_t of 64 signals, signal n at bit n - 1, in words as
// wide as a register (two on a 32-bit processor, aligned as one).
struct KernelSigset {
    unsigned long words[8 / sizeof(unsigned long)];
};
static_assert(sizeof(KernelSigset) == 8 && alignof(KernelSigset) == alignof(long));

template <typename... Signals>
constexpr KernelSigset signalSet(Signals... signals) {
    constexpr unsigned kWordBits = 8 * sizeof(unsigned long);
    KernelSigset set{};
    ((set.words[(signals - 1) / kWordBits] |= 1UL << ((signals - 1) % kWordBits)), ...);
    return set;
}

using SignalHandler = void (*)(int signal, void* information, void* context);

// The kernel's struct sigaction (not the C library's): the mask comes last.
// A processor without SA_RESTORER (riscv64: kHasSignalRestorer false) has
// no restorer field either.
struct KernelSigactionWithRestorer {
    SignalHandler handler;  // nullptr: SIG_DFL
    unsigned long flags;
    void (*restorer)();
    KernelSigset mask;
};
inline constexpr std::size_t kWordBytes = sizeof(long);
static_assert(offsetof(KernelSigactionWithRestorer, flags) == kWordBytes);
static_assert(offsetof(KernelSigactionWithRestorer, restorer) == 2 * kWordBytes);
static_assert(offsetof(KernelSigactionWithRestorer, mask) == 3 * kWordBytes);
static_assert(sizeof(KernelSigactionWithRestorer) == 3 * kWordBytes + 8);

struct KernelSigactionWithoutRestorer {
    SignalHandler handler;
    unsigned long flags;
    KernelSigset mask;
};
static_assert(offsetof(KernelSigactionWithoutRestorer, mask) == 2 * kWordBytes);
static_assert(sizeof(KernelSigactionWithoutRestorer) == 2 * kWordBytes + 8);

using KernelSigaction = std::conditional_t<kHasSignalRestorer, KernelSigactionWithRestorer,
                                           KernelSigactionWithoutRestorer>;

// The start of the kernel's siginfo_t, up to a fault's address, which is
// aligned as a pointer (at 16 on a 64-bit processor, 12 on a 32-bit one).
struct SignalInfo {
    int signal;
    int error;
    int code;  // <= 0 when a process sent it (kill, tgkill, sigqueue)
    std::uintptr_t address;
};
static_assert(offsetof(SignalInfo, code) == 8 &&
              offsetof(SignalInfo, address) == (kWordBytes == 8 ? 16 : 12));

// stack_t of sigaltstack.
struct SignalStack {
    void* pointer;
    int flags;
    std::size_t size;
};
static_assert(offsetof(SignalStack, flags) == kWordBytes &&
              offsetof(SignalStack, size) == 2 * kWordBytes);
static_assert(sizeof(SignalStack) == 3 * kWordBytes);

// The kernel's struct __kernel_timespec, 64-bit seconds on every processor:
// clock_gettime64's on a 32-bit one.
struct KernelTimespec {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};
static_assert(offsetof(KernelTimespec, nanoseconds) == 8 && sizeof(KernelTimespec) == 16);

struct PollDescriptor {
    int fd;
    short events;
    short returnedEvents;
};
static_assert(offsetof(PollDescriptor, returnedEvents) == 6 && sizeof(PollDescriptor) == 8);

// Room for what TCGETS writes: the C library's struct termios (60 bytes) is
// larger than the kernel's (36), so either fits. Only its success is read.
struct TerminalSettings {
    unsigned char bytes[60];
};

// The system calls, one typed wrapper each.

inline SysResult<long> sysRead(int fd, void* buffer, std::size_t bytes) {
    return decode(syscall3(Nr::read, fd, toRegister(buffer), toRegister(bytes)));
}

inline SysResult<long> sysWrite(int fd, const void* bytes, std::size_t length) {
    return decode(syscall3(Nr::write, fd, toRegister(bytes), toRegister(length)));
}

// Processors that came with the generic system-call table (aarch64,
// riscv64) have
// no open and no poll: openat from the working folder and ppoll do the same.
// The numbers are a template argument so that only the branch of the table
// at hand needs its names.
template <typename Numbers = Nr>
SysResult<int> sysOpen(const char* path, int flags) {
    if constexpr (requires { Numbers::open; }) {
        return decode<int>(syscall2(Numbers::open, toRegister(path), flags));
    } else {
        return decode<int>(syscall4(Numbers::openat, kAtWorkingFolder, toRegister(path), flags, 0));
    }
}

inline void sysClose(int fd) { syscall1(Nr::close, fd); }

// ioctl TCGETS: fails unless the descriptor is a terminal.
inline SysResult<long> sysGetTerminalSettings(int fd, TerminalSettings& settings) {
    return decode(syscall3(Nr::ioctl, fd, toRegister(kTcgets), toRegister(&settings)));
}

// `timeout` in milliseconds, -1 for none.
template <typename Numbers = Nr>
SysResult<long> sysPoll(PollDescriptor* descriptors, unsigned long count, int timeout) {
    if constexpr (requires { Numbers::poll; }) {
        return decode(syscall3(Numbers::poll, toRegister(descriptors), toRegister(count), timeout));
    } else {
        const KernelTimespec limit{timeout / 1000, (timeout % 1000) * 1000000L};
        const KernelTimespec* limitOrNone = timeout < 0 ? nullptr : &limit;
        return decode(syscall6(Numbers::ppoll, toRegister(descriptors), toRegister(count),
                               toRegister(limitOrNone), 0, sizeof(KernelSigset), 0));
    }
}

// A 32-bit processor's table has mmap2, whose offset counts 4 KiB units
// whatever the page size; every mapping here is anonymous, at offset 0.
template <typename Numbers = Nr>
SysResult<void*> sysMmap(void* address, std::size_t length, int protection, int flags, int fd) {
    if constexpr (requires { Numbers::mmap2; }) {
        return decode<void*>(syscall6(Numbers::mmap2, toRegister(address), toRegister(length),
                                      protection, flags, fd, 0));
    } else {
        return decode<void*>(syscall6(Numbers::mmap, toRegister(address), toRegister(length),
                                      protection, flags, fd, 0));
    }
}

inline SysResult<long> sysMprotect(void* address, std::size_t length, int protection) {
    return decode(syscall3(Nr::mprotect, toRegister(address), toRegister(length), protection));
}

inline void sysMunmap(const void* address, std::size_t length) {
    syscall2(Nr::munmap, toRegister(address), toRegister(length));
}

// Fails (ENOMEM) where a page of the range is not mapped: a test of memory
// that reads none of it. `status` gets a byte per page.
inline SysResult<long> sysMincore(const void* address, std::size_t length, unsigned char* status) {
    return decode(
        syscall3(Nr::mincore, toRegister(address), toRegister(length), toRegister(status)));
}

inline SysResult<long> sysRtSigaction(int signal, const KernelSigaction* action,
                                      KernelSigaction* previous) {
    return decode(syscall4(Nr::rt_sigaction, signal, toRegister(action), toRegister(previous),
                           sizeof(KernelSigset)));
}

inline SysResult<long> sysRtSigprocmask(int how, const KernelSigset* set, KernelSigset* previous) {
    return decode(syscall4(Nr::rt_sigprocmask, how, toRegister(set), toRegister(previous),
                           sizeof(KernelSigset)));
}

inline SysResult<long> sysSigaltstack(const SignalStack* stack, SignalStack* previous) {
    return decode(syscall2(Nr::sigaltstack, toRegister(stack), toRegister(previous)));
}

inline int sysGetpid() { return static_cast<int>(syscall0(Nr::getpid)); }

inline int sysGettid() { return static_cast<int>(syscall0(Nr::gettid)); }

inline void sysTgkill(int process, int thread, int signal) {
    syscall3(Nr::tgkill, process, thread, signal);
}

// FUTEX_WAIT_PRIVATE without a timeout.
inline void sysFutexWait(std::uint32_t* word, std::uint32_t expected) {
    syscall4(Nr::futex, toRegister(word), kFutexWait | kFutexPrivateFlag, expected, 0);
}

// FUTEX_WAKE_PRIVATE.
inline void sysFutexWake(std::uint32_t* word, int waiters) {
    syscall3(Nr::futex, toRegister(word), kFutexWake | kFutexPrivateFlag, waiters);
}

// A 32-bit processor's clock_gettime64, which fills the same 64-bit
// structure as clock_gettime does on a 64-bit one.
template <typename Numbers = Nr>
SysResult<long> sysClockGettime(int clock, KernelTimespec& time) {
    if constexpr (requires { Numbers::clock_gettime64; }) {
        return decode(syscall2(Numbers::clock_gettime64, clock, toRegister(&time)));
    } else {
        return decode(syscall2(Numbers::clock_gettime, clock, toRegister(&time)));
    }
}

inline void sysExitGroup(int status) { syscall1(Nr::exit_group, status); }

// The instruction's own address of a return address or a function's
// address: on arm without the Thumb bit.
inline constexpr std::uintptr_t instructionAddress(std::uintptr_t address) {
    return address & ~kInstructionSetBits;
}

// The state that a call leaves at its target's first instruction: the
// return address where the call put it (on top of the stack, or in the link
// register), the caller's stack pointer just above it, every other register
// the caller's. A walk takes it for the first frame of a fault at an
// instruction without a rule (stack_walk.cpp).
inline void callStateRule(sys::UnwindRule& rule) {
    using Kind = sys::UnwindRule::Kind;
    constexpr std::int32_t pushed = kReturnAddressPushedBytes;
    rule = {sys::UnwindRule::Base::stackPointer,
            pushed,
            false,
            {{pushed != 0 ? Kind::saved : Kind::unchanged, -pushed},
             {Kind::frameAddress, 0},
             {Kind::unchanged, 0},
             {Kind::unchanged, 0}}};
}

}  // namespace kavro::linux_abi
