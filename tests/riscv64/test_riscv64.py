"""End-to-end tests of the Linux riscv64 program, run under qemu-riscv64
(user-mode emulation): the cases of tests/support/qemu_user_tests.py, and
the riscv64 program's own, with its 4 KiB pages.

Under qemu-user the signal frames and the return from a signal handler are
qemu's (a page of its own with the code of the kernel's vDSO trampoline);
tests/riscv64/test_riscv64_system.py meets the kernel's.

Run: python3 tests/riscv64/test_riscv64.py [--build build-riscv64]
Exits with 77 (what ctest counts as skipped) when the cross compiler or
qemu-riscv64 is not installed.
"""

import os
import subprocess
import sys
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import qemu_user_tests  # noqa: E402
from qemu_user_tests import *  # noqa: E402,F401,F403  (the shared cases)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import riscv64_cases  # noqa: E402

RISCV64 = qemu_user_tests.Target(name="riscv64", triplet="riscv64-linux-gnu", qemu="qemu-riscv64",
                                 machine="RISC-V", segment_alignment=4096, cases=riscv64_cases)
qemu_user_tests.use(RISCV64)
CROSS_COMPILER = RISCV64.cross_compiler


class Pages(unittest.TestCase):
    def test_the_fault_handlers_guard_is_one_4_kib_page(self):
        # riscv64's kernels have 4 KiB pages only: AT_PAGESZ gives that, and
        # the handler's stack of 128 KiB has one such page below it.
        result = subprocess.run([RISCV64.qemu, "-strace", qemu_user_tests.KAVRO],
                                env=environment(), capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr, rb"\n\d+ mmap\(NULL,135168,[^\n]*\) = (0x[0-9a-f]+)\n"
                         rb"\d+ mprotect\(\1,4096,PROT_NONE\) = 0\n")


if __name__ == "__main__":
    sys.exit(qemu_user_tests.main(RISCV64))
