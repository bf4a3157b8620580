"""What the arm64 tests check alike under qemu-user (test_arm64.py) and on
Debian's own kernels (test_arm64_system.py): the system calls of a normal
run, and the fault probe's reports with their whole stack traces.

The importer puts tests/e2e and tests/support on sys.path first.
"""

import shutil
import subprocess

import program_cases
from program_cases import probe_function

# The cross build's addr2line, for the lines the traces should give.
ADDR2LINE = "aarch64-linux-gnu-addr2line"

# A normal run's system calls, in order: the same as on x86-64.
RUN_CALLS = ("rt_sigprocmask", "mmap", "mprotect", "sigaltstack", "rt_sigaction", "rt_sigaction",
             "rt_sigaction", "clock_gettime", "write", "clock_gettime", "write", "exit_group")

# The probe's failures: its argument, the report's first line (a regular
# expression), and the function that failed; None for the stack overflow,
# whose trace is 64 frames of the recursion.
PROBE_REPORTS = (
    ("segmentation-fault", rb"Segmentation fault at address 0x10",
     probe_function("writeToLowAddress()")),
    ("illegal-instruction", rb"Illegal instruction at address 0x([1-9a-f][0-9a-f]*)",
     probe_function("executeUndefinedInstruction()")),
    ("unaligned-access", rb"Unaligned memory access \(no address available\)",
     probe_function("loadExclusiveMisaligned()")),
    ("panic", rb"thread [1-9]\d* panic: the probe stops on purpose",
     probe_function("panicOnPurpose()")),
    ("stack-overflow", rb"Stack overflow \(no address available\)", None),
)
STACK_OVERFLOW = PROBE_REPORTS[-1]


def check_probe_report(test, result, first_line, function, probe):
    """A report of the probe at `probe` (its link with DWARF beside it as
    .debug): status 3, the first line, and a stack trace from the frame
    records that names every frame up to _start with the source lines that
    addr2line gives."""
    head, frames = program_cases.check_report(test, result, first_line)
    names = [f.group(3).decode() if f.group(3) else None for f in frames]
    if function is None:
        # A trace stops at its limit, every frame the recursion's.
        test.assertEqual(len(frames), 64)
        test.assertEqual(set(names), {probe_function("recurseWithoutEnd(int) [clone .isra.0]")},
                         result.stderr.decode())
        return
    test.assertEqual(names, [function, "processEntry", "_start"], result.stderr.decode())
    # Source lines: frame 0's at its address and its caller's at the return
    # address - 1, as addr2line gives them; none for _start, which is
    # assembly. binutils 2.40's addr2line cannot place the shared header's
    # code of this -g1 build ("?"), so there frame 0 is held to that header.
    places = [f.group(4) for f in frames]
    expected = [source_place(test, probe, int(frames[0].group(2), 16)),
                source_place(test, probe, int(frames[1].group(2), 16) - 1), None]
    if expected[0] is None:
        test.assertRegex(places[0] or b"", rb"tests/support/probe_failures\.hpp:[1-9]\d*")
        expected[0] = places[0]
    test.assertEqual(places, expected, result.stderr.decode())
    if head.groups():
        # Frame #0 is the faulting instruction itself.
        test.assertEqual(int(head.group(1), 16), int(frames[0].group(2), 16))


def source_place(test, probe, address):
    """addr2line's "file:line" for an address of the probe, or None."""
    if not shutil.which(ADDR2LINE):
        test.skipTest(f"{ADDR2LINE} is not installed")
    answer = subprocess.run([ADDR2LINE, "-e", probe + ".debug", hex(address)],
                            capture_output=True, text=True, check=True, timeout=60).stdout.strip()
    if answer.endswith(":?"):
        return None
    # The path as the build recorded it, "./tests/...".
    while answer.startswith("./"):
        answer = answer[2:]
    return answer.encode()
