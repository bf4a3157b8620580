// Raw x86-64 Linux system calls. The kernel returns -errno in [-4095, -1]
// for a failure; that convention is decoded here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro::linux_abi {

// System call numbers of x86-64 Linux (arch/x86/entry/syscalls/syscall_64.tbl).
enum class Nr : long {
    read = 0,
    write = 1,
    open = 2,
    close = 3,
    fstat = 5,
    poll = 7,
    lseek = 8,
    mmap = 9,
    mprotect = 10,
    munmap = 11,
    rt_sigaction = 13,
    rt_sigprocmask = 14,
    ioctl = 16,
    pread64 = 17,
    sched_yield = 24,
    madvise = 28,
    getpid = 39,
    exit = 60,
    kill = 62,
    sigaltstack = 131,
    gettid = 186,
    tkill = 200,
    futex = 202,
    clock_gettime = 228,
    exit_group = 231,
    tgkill = 234,
    openat = 257,
};

inline long syscall0(Nr nr) {
    long ret;
    asm volatile("syscall" : "=a"(ret) : "a"(static_cast<long>(nr)) : "rcx", "r11", "memory");
    return ret;
}

inline long syscall1(Nr nr, long a1) {
    long ret;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(static_cast<long>(nr)), "D"(a1)
                 : "rcx", "r11", "memory");
    return ret;
}

inline long syscall2(Nr nr, long a1, long a2) {
    long ret;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(static_cast<long>(nr)), "D"(a1), "S"(a2)
                 : "rcx", "r11", "memory");
    return ret;
}

inline long syscall3(Nr nr, long a1, long a2, long a3) {
    long ret;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(static_cast<long>(nr)), "D"(a1), "S"(a2), "d"(a3)
                 : "rcx", "r11", "memory");
    return ret;
}

inline long syscall4(Nr nr, long a1, long a2, long a3, long a4) {
    long ret;
    register long r10 asm("r10") = a4;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(static_cast<long>(nr)), "D"(a1), "S"(a2), "d"(a3), "r"(r10)
                 : "rcx", "r11", "memory");
    return ret;
}

inline long syscall6(Nr nr, long a1, long a2, long a3, long a4, long a5, long a6) {
    long ret;
    register long r10 asm("r10") = a4;
    register long r8 asm("r8") = a5;
    register long r9 asm("r9") = a6;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(static_cast<long>(nr)), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return ret;
}

// The one place where a raw return value is split into a result and an errno.
struct SyscallResult {
    long value;  // valid when error == 0
    int error;   // positive errno, or 0

    bool failed() const { return error != 0; }
};

inline SyscallResult decode(long raw) {
    if (raw < 0 && raw >= -4095) {
        return {0, static_cast<int>(-raw)};
    }
    return {raw, 0};
}

// errno values of the Linux x86-64 ABI that the system layer distinguishes.
namespace err {
inline constexpr int EPERM = 1;
inline constexpr int ENOENT = 2;
inline constexpr int EINTR = 4;
inline constexpr int EIO = 5;
inline constexpr int EBADF = 9;
inline constexpr int EAGAIN = 11;
inline constexpr int ENOMEM = 12;
inline constexpr int EACCES = 13;
inline constexpr int EFAULT = 14;
inline constexpr int EINVAL = 22;
inline constexpr int ENOTTY = 25;
inline constexpr int EFBIG = 27;
inline constexpr int ENOSPC = 28;
inline constexpr int EPIPE = 32;
inline constexpr int ENOBUFS = 105;
inline constexpr int EDQUOT = 122;
}  // namespace err

}  // namespace kavro::linux_abi
