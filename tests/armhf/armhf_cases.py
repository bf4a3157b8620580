"""What the armhf tests check of the Linux armhf program: the cases of
tests/support/cross_cases.py with the arm cross build's binutils, and what
arm's own system-call table and return make different.

The importer puts tests/e2e and tests/support on sys.path first.
"""

from cross_cases import PROBE_REPORTS as _SHARED_REPORTS
from cross_cases import STACK_OVERFLOW, ProbeReports  # noqa: F401
from program_cases import probe_function

BINUTILS_PREFIX = "arm-linux-gnueabihf-"
_reports = ProbeReports(BINUTILS_PREFIX)
check_probe_report = _reports.check_probe_report
image_of = _reports.image_of

# A normal run's system calls, in order: x86-64's, with arm's own table's
# mmap2 and the 64-bit time call that outlives 2038.
RUN_CALLS = ("rt_sigprocmask", "mmap2", "mprotect", "sigaltstack", "rt_sigaction",
             "rt_sigaction", "rt_sigaction", "clock_gettime64", "write", "clock_gettime64",
             "write", "exit_group")

# arm's table has open (the fault handler's first, of /proc/self/maps).
OPEN_CALL = "open"

# arm's table has poll: the wait for room in a full pipe without a time
# limit, as qemu logs it (every argument register, the first three poll's).
WAIT_FOR_ROOM = rb"poll\(\d+,1,-1,\d+,\d+,\d+\) = 1"

# A return to a wild address: Thumb code returns by popping the saved
# return address into the pc, which leaves in the link register the return
# address of the function's last call, inside it: frame #1 is that function.
# Its frame is gone, and what its rule finds there is no return address of
# the program's: the trace ends (a list: every frame's name).
PROBE_REPORTS = tuple(
    (case, first_line,
     [None, probe_function("returnThroughAnOverwrittenAddress()")]
     if case == "wild-return" else function)
    for case, first_line, function in _SHARED_REPORTS)
