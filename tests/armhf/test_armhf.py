"""End-to-end tests of the Linux armhf program (32-bit ARM, EABI,
hard-float, Thumb-2), run under qemu-arm (user-mode emulation): the cases of
tests/support/qemu_user_tests.py with arm's own system calls
(armhf_cases.py), and the armhf program's own.

Under qemu-user a misaligned ldrd faults as the processor makes it fault
(SIGBUS, BUS_ADRALN): qemu does not do the fix-up that Linux does for user
space on ARMv6 and later.

Run: python3 tests/armhf/test_armhf.py [--build build-armhf]
Exits with 77 (what ctest counts as skipped) when the cross compiler or
qemu-arm is not installed.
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
from program_cases import probe_function  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import armhf_cases  # noqa: E402

ARMHF = qemu_user_tests.Target(name="armhf", triplet="arm-linux-gnueabihf", qemu="qemu-arm",
                               machine="ARM", segment_alignment=4096, cases=armhf_cases)
qemu_user_tests.use(ARMHF)
CROSS_COMPILER = ARMHF.cross_compiler


class MisalignedAccesses(unittest.TestCase):
    def test_a_misaligned_pair_of_words_is_refused_by_the_processor(self):
        # ldrd and strd need a word-aligned address on ARMv7, whatever the
        # alignment setting: the processor refuses this one, and qemu-user
        # passes that on as SIGBUS (BUS_ADRALN), which the program reports.
        result = qemu_user_tests.run(qemu_user_tests.PROBE, "misaligned-load")
        armhf_cases.check_probe_report(
            self, result, rb"Unaligned memory access \(no address available\)",
            probe_function("loadAndStoreMisaligned()"), qemu_user_tests.PROBE)


class Pages(unittest.TestCase):
    def test_the_fault_handlers_guard_is_one_4_kib_page(self):
        # Debian's armhf kernels have 4 KiB pages: AT_PAGESZ gives that, and
        # the handler's stack of 128 KiB has one such page below it, mapped
        # with mmap2.
        result = subprocess.run([ARMHF.qemu, "-strace", qemu_user_tests.KAVRO],
                                env=environment(), capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr, rb"\n\d+ mmap2\(NULL,135168,[^\n]*\) = (0x[0-9a-f]+)\n"
                         rb"\d+ mprotect\(\1,4096,PROT_NONE\) = 0\n")


if __name__ == "__main__":
    sys.exit(qemu_user_tests.main(ARMHF))
