"""End-to-end tests of the Linux arm64 program, run under qemu-aarch64
(user-mode emulation): the cases of tests/support/qemu_user_tests.py, and
the arm64 program's own, with pages of 64 KiB.

Run: python3 tests/arm64/test_arm64.py [--build build-arm64]
Exits with 77 (what ctest counts as skipped) when the cross compiler or
qemu-aarch64 is not installed.
"""

import os
import subprocess
import sys
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import normal_run  # noqa: E402
import qemu_user_tests  # noqa: E402
from qemu_user_tests import *  # noqa: E402,F401,F403  (the shared cases)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arm64_cases  # noqa: E402

ARM64 = qemu_user_tests.Target(name="arm64", triplet="aarch64-linux-gnu", qemu="qemu-aarch64",
                               machine="AArch64", segment_alignment=65536, cases=arm64_cases)
qemu_user_tests.use(ARM64)
CROSS_COMPILER = ARM64.cross_compiler


class LargePages(unittest.TestCase):
    """Under qemu-user told a page size of 64 KiB (-p), as a kernel with
    such pages would tell it (Debian ships none for arm64): a normal run
    whose guard is one such page below the fault handler's stack, and a
    fault reported on that stack. The host's kernel stays behind it, so
    this checks the program's side only; no stack overflow either, since
    qemu's /proc/self/maps then leaves out the guest's stack."""

    def test_guard_and_stack_follow_the_page_size(self):
        kavro, probe = qemu_user_tests.KAVRO, qemu_user_tests.PROBE
        page = 65536
        qemu = [ARM64.qemu, "-p", str(page)]
        result = subprocess.run([*qemu, "-strace", kavro], env=environment(), capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(normal_run.normal_output_problem(result.stdout,
                                                           qemu_user_tests.BANNER))
        self.assertRegex(result.stderr, rb"\n\d+ mmap\(NULL,%d,[^\n]*\) = (0x[0-9a-f]+)\n"
                         rb"\d+ mprotect\(\1,%d,PROT_NONE\) = 0\n" % (page + 131072, page))
        fault = subprocess.run([*qemu, probe, "segmentation-fault"], env=environment(),
                               capture_output=True, timeout=60)
        arm64_cases.check_probe_report(self, fault, *arm64_cases.PROBE_REPORTS[0][1:], probe)


if __name__ == "__main__":
    sys.exit(qemu_user_tests.main(ARM64))
