"""The Linux armhf program on Debian's own armhf kernel, booted under
full-system emulation (qemu-system-arm -M virt, its Cortex-A15, TCG):
bookworm's LPAE kernel (4 KiB pages), running the case table of
tests/support/full_system.py. Where qemu-user lends the program its own
signal frames and refuses a misaligned ldrd, these are the kernel's: its
signal frame, and its fix-up of a misaligned ldrd and strd in user space.

Run: python3 tests/armhf/test_armhf_system.py [--build build-armhf]
         [--folder build-armhf/system] [-k TEXT]
Exits with 77 (what ctest counts as skipped) when qemu-system-arm, the
cross compiler or the Debian packages are not available.
"""

import os
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import full_system  # noqa: E402
from full_system import Kernel  # noqa: E402
import test_armhf  # noqa: E402  (its qemu-user target)

ARMHF = full_system.Target(
    user=test_armhf.ARMHF,
    # virt's processor for 32-bit ARM is a Cortex-A15, which has LPAE.
    qemu=("qemu-system-arm", "-M", "virt"),
    console="ttyAMA0",
    packages="--no-install-recommends qemu-system-arm g++-arm-linux-gnueabihf",
    kernels=(Kernel("bookworm", "linux-image-armmp-lpae"),),
    userland_release="bookworm",
    # A zImage, not signed.
    kernel_file="boot/vmlinuz-",
    unsigned="",
    vdso_signal_return=False,
    system_call="svc",
    system_call_bytes=2,  # Thumb-2's svc
    page_size=lambda image: 4096,  # the only size Debian's armhf kernels have
)

if __name__ == "__main__":
    sys.exit(full_system.main(ARMHF))
