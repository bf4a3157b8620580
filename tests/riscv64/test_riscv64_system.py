"""The Linux riscv64 program on Debian's own riscv64 kernel, booted under
full-system emulation (qemu-system-riscv64 -M virt, TCG) with qemu's own
OpenSBI firmware: trixie's kernel (riscv64 has 4 KiB pages only), running
the case table of tests/support/full_system.py. Where qemu-user lends the
program its own signal frames and its own return from a signal handler,
these are the kernel's: its signal frame, and its vDSO's
__vdso_rt_sigreturn as every handler's return address.

Run: python3 tests/riscv64/test_riscv64_system.py [--build build-riscv64]
         [--folder build-riscv64/system] [-k TEXT]
Exits with 77 (what ctest counts as skipped) when qemu-system-riscv64, the
cross compiler or the Debian packages are not available.
"""

import os
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import full_system  # noqa: E402
from full_system import Kernel  # noqa: E402
import test_riscv64  # noqa: E402  (its qemu-user target)

RISCV64 = full_system.Target(
    user=test_riscv64.RISCV64,
    # The firmware is qemu's own OpenSBI (-bios default).
    qemu=("qemu-system-riscv64", "-M", "virt", "-bios", "default"),
    console="ttyS0",
    packages="--no-install-recommends qemu-system-misc g++-riscv64-linux-gnu",
    kernels=(Kernel("trixie", "linux-image-riscv64"),),
    userland_release="trixie",
    # Debian's riscv64 kernel is an uncompressed Image (with a PE header
    # for EFI), named vmlinux; it is not signed, so no -unsigned twin.
    kernel_file="boot/vmlinux-",
    unsigned="",
    vdso_signal_return=True,
    system_call="ecall",
    system_call_bytes=4,
    page_size=lambda image: 4096,  # the only size riscv64's kernel has
)

if __name__ == "__main__":
    sys.exit(full_system.main(RISCV64))
