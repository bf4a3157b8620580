"""What the riscv64 tests check alike under qemu-user (test_riscv64.py) and on
Debian's own kernels (test_riscv64_system.py): tests/support/cross_cases.py
with the riscv64 cross build's binutils.

The importer puts tests/e2e and tests/support on sys.path first.
"""

from cross_cases import PROBE_REPORTS, RUN_CALLS, STACK_OVERFLOW, ProbeReports  # noqa: F401

BINUTILS_PREFIX = "riscv64-linux-gnu-"
_reports = ProbeReports(BINUTILS_PREFIX)
check_probe_report = _reports.check_probe_report
image_of = _reports.image_of
