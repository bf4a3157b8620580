"""The Linux arm64 program on Debian's own arm64 kernels, booted under
full-system emulation (qemu-system-aarch64, TCG): bookworm's cloud kernel
(4 KiB pages) and trixie's 16k kernel (16 KiB pages), each running the case
table of tests/support/full_system.py.

Run: python3 tests/arm64/test_arm64_system.py [--build build-arm64]
         [--folder build-arm64/system] [-k TEXT]
Exits with 77 (what ctest counts as skipped) when qemu-system-aarch64, the
cross compiler or the Debian packages are not available.
"""

import os
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import debian_archive  # noqa: E402
import full_system  # noqa: E402
from full_system import Kernel  # noqa: E402
import test_arm64  # noqa: E402  (its qemu-user target)


def image_page_size(image):
    """The page size an arm64 kernel Image was built for, from its header
    (the kernel's Documentation/arch/arm64/booting.rst): bits 1-2 of the
    flags at byte 24."""
    with open(image, "rb") as f:
        header = f.read(64)
    if header[56:60] != b"ARM\x64":
        raise debian_archive.Unavailable(f"{image} is no arm64 kernel Image")
    flags = int.from_bytes(header[24:32], "little")
    return {1: 4096, 2: 16384, 3: 65536}.get((flags >> 1) & 3)


ARM64 = full_system.Target(
    user=test_arm64.ARM64,
    # qemu's "max" processor with the cheaper pointer authentication (three
    # times faster than plain "max" under TCG).
    qemu=("qemu-system-aarch64", "-M", "virt", "-cpu", "max,pauth-impdef=on"),
    console="ttyAMA0",
    packages="--no-install-recommends qemu-system-arm g++-aarch64-linux-gnu",
    kernels=(Kernel("bookworm", "linux-image-cloud-arm64"),
             Kernel("trixie", "linux-image-arm64-16k")),
    userland_release="bookworm",
    kernel_file="boot/vmlinuz-",
    unsigned="-unsigned",
    vdso_signal_return=False,
    system_call="svc",
    system_call_bytes=4,
    page_size=image_page_size,
    # The kernel reserves the position-independent image's whole span while
    # it maps it, and arm64's segments lie on 64 KiB boundaries: about 500
    # KiB before a run has a stack. From there up to where the handler's
    # own stack fits too.
    fault_limits=(full_system.Target.fault_limits[0], (640, 672, 704, 736, 768, 832, 1024)),
    overflow_limits=(full_system.Target.overflow_limits[0], (672, 704, 736, 768, 832, 1024)),
)

if __name__ == "__main__":
    sys.exit(full_system.main(ARM64))
