"""What the tests of the Linux programs of other processors (arm64,
riscv64) check alike, under qemu-user (tests/support/qemu_user_tests.py)
and on Debian's own kernels: the system calls of a normal run, and the
fault probe's reports (tests/cross/fault_probe.cpp) with their whole stack
traces, every chain of inlined calls as the cross build's binutils give it.
Each processor's <processor>_cases.py binds ProbeReports to its binutils.

The importer puts tests/e2e and tests/support on sys.path first.
"""

import atexit
import shutil

import binutils_traces
import program_cases
from program_cases import probe_function

# A normal run's system calls, in order: the same as on x86-64.
RUN_CALLS = ("rt_sigprocmask", "mmap", "mprotect", "sigaltstack", "rt_sigaction", "rt_sigaction",
             "rt_sigaction", "clock_gettime", "write", "clock_gettime", "write", "exit_group")

# The probe's failures: its argument, the report's first line (a regular
# expression), and the function that failed (or the frames before the
# probe's entry, where the failure stops in a function of its own: the
# guard's stop, then the function whose guard was overwritten); None for the
# stack overflow, whose trace is 64 frames of the recursion.
PROBE_REPORTS = (
    ("segmentation-fault", rb"Segmentation fault at address 0x10",
     probe_function("writeToLowAddress()")),
    ("illegal-instruction", rb"Illegal instruction at address 0x([1-9a-f][0-9a-f]*)",
     probe_function("executeUndefinedInstruction()")),
    ("unaligned-access", rb"Unaligned memory access \(no address available\)",
     probe_function("loadExclusiveMisaligned()")),
    ("panic", rb"thread [1-9]\d* panic: the probe stops on purpose",
     probe_function("panicOnPurpose()")),
    ("stack-smashing", rb"thread [1-9]\d* panic: stack smashing detected",
     ("__stack_chk_fail", "kavro::probes::overrunAStackBuffer()")),
    # Calls to wild addresses (tests/support/wild_calls.hpp): frame #0 is
    # the target, outside every function ("???"), frame #1 the function
    # that called, at the call.
    ("null-call", rb"Segmentation fault at address 0x(0)",
     (None, probe_function("callThroughNull()"))),
    ("unmapped-call", rb"Segmentation fault at address 0x(dead0000)",
     (None, probe_function("callIntoUnmappedMemory()"))),
    ("data-call", rb"Segmentation fault at address 0x([0-9a-f]+)",
     (None, probe_function("callIntoWritableData()"))),
    ("constant-call", rb"Segmentation fault at address 0x([0-9a-f]+)",
     (None, probe_function("callIntoConstants()"))),
    ("vtable-call", rb"Segmentation fault at address 0x(dead0000)",
     (None, probe_function("callThroughAnOverwrittenVtable()"))),
    # A return to a wild address: the report ends, frame #0 is that address
    # and the link register holds it too, so the trace ends there.
    ("wild-return", rb"Segmentation fault at address 0x(dead0000)", (None,)),
    ("stack-overflow", rb"Stack overflow \(no address available\)", None),
)
STACK_OVERFLOW = PROBE_REPORTS[-1]
# A plain load and store at a misaligned address: no fault (the processor
# or the kernel does them), so no report; the probe goes on to say that it
# was not stopped. Its argument, status, standard error.
PLAIN_MISALIGNED_ACCESS = ("misaligned-load", 4,
                           b"error: the failure did not stop the probe: Unexpected\n")


class ProbeReports:
    """The probe's reports held against what the binutils of `prefix`
    ("aarch64-linux-gnu-") say of the probe."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.addr2line = prefix + "addr2line"
        self.images = {}

    def check_probe_report(self, test, result, first_line, function, probe, stripped=None):
        """A report of the probe at `probe` (its link with DWARF beside it
        as .debug): status 3, the first line, and a stack trace from the
        frame records that names every frame up to _start, each frame's
        chain of inlined calls and lines as the cross build's binutils give
        them (tests/support/binutils_traces.py). `stripped`, where given, is
        the same failure's result from a stripped copy of the probe: the
        same report."""
        head, names = program_cases.check_report(test, result, first_line)
        binutils_traces.check_report(test, self.image_of(test, probe), result.stderr,
                                     (stripped or result).stderr)
        if function is None:
            # A trace stops at its limit, every frame the recursion's.
            test.assertEqual(len(names), 64)
            test.assertEqual(set(names),
                             {probe_function("recurseWithoutEnd(int) [clone .isra.0]")},
                             result.stderr.decode())
            return
        if function == (None,):
            test.assertEqual(names, [None], result.stderr.decode())
        elif isinstance(function, list):
            # Every frame's name, where the trace ends before _start.
            test.assertEqual(names, function, result.stderr.decode())
        else:
            callers = list(function) if isinstance(function, tuple) else [function]
            test.assertEqual(names, callers + ["processEntry", "_start"], result.stderr.decode())
        if head.groups():
            # Frame #0 is the faulting instruction itself.
            test.assertEqual(int(head.group(1), 16), binutils_traces.frames(result.stderr)[0][0])

    def image_of(self, test, program):
        """What the cross build's binutils say of `program` (its link with
        DWARF beside it as .debug), made once."""
        if not shutil.which(self.addr2line):
            test.skipTest(f"{self.addr2line} is not installed")
        if program not in self.images:
            self.images[program] = binutils_traces.Image(program + ".debug", self.prefix)
            atexit.register(self.images[program].close)
        return self.images[program]
