// System-call numbers of the kernel's generic table (include/uapi/asm-generic/
// unistd.h), which the processors that came after it share (aarch64,
// riscv64). It has no open or poll: linux_api.hpp calls openat and ppoll for
// them. Only a processor's linux_api_<processor>.hpp includes this.
#pragma once

namespace kavro::linux_abi {

enum class Nr : long {
    ioctl = 29,
    openat = 56,
    close = 57,
    read = 63,
    write = 64,
    ppoll = 73,
    exit_group = 94,
    futex = 98,
    clock_gettime = 113,
    tgkill = 131,
    sigaltstack = 132,
    rt_sigaction = 134,
    rt_sigprocmask = 135,
    getpid = 172,
    gettid = 178,
    munmap = 215,
    mmap = 222,
    mprotect = 226,
    mincore = 232,
};

}  // namespace kavro::linux_abi
