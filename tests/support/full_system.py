"""A Linux program of a cross build (arm64, riscv64) on Debian's own
kernels for its architecture, booted under full-system emulation
(qemu-system-*, TCG). Where qemu-user lends the program its own signal
frames, stack guard gap and page size, these are the kernel's. Each
architecture's test (tests/arm64/test_arm64_system.py,
tests/riscv64/test_riscv64_system.py) describes its Target and calls main().

The kernels and the guest's userland (busybox-static, strace and the
libraries it needs, all of the target's architecture) come from Debian's
archive through an apt configuration of this test's own
(debian_archive.py), following the meta-packages, so that a new kernel
version is picked up; the downloads stay in the test's folder, so a second
run needs no network. The test writes an initramfs (initramfs.py) with
busybox, strace, kavro and kavro_fault_probe of the cross build and an
/init that runs every case of one table, sends each result back over the
serial console, and powers off. Every kernel runs the same table, each boot
under a hard time limit.

Every case holds the four rules of the other fault tests: it ends; it dies
by a signal only where no report can be due (a fault signal before the
handler is installed); status 0 only with the exact, complete output;
status 1 or 3 only with the exact first line (and the probe's reports with
their whole traces).

main() exits with 77 (what ctest counts as skipped) when qemu, the cross
compiler or the Debian packages are not available.

The importer puts tests/e2e and tests/support on sys.path first.
"""

import argparse
import base64
import binascii
import concurrent.futures
import dataclasses
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from typing import Callable, Optional

import cross_cases
import normal_run
import program_cases
import qemu_user_tests
import binutils_traces
import debian_archive
import initramfs

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77
# No network card: the guest needs none (and its boot ROM would need
# qemu's recommended packages). panic=-1 with -no-reboot: an /init that
# ends makes qemu exit at once.
MACHINE = ("-m", "512", "-smp", "1", "-nographic", "-no-reboot", "-nic", "none")
KERNEL_COMMAND_LINE = "console=%s rdinit=/init panic=-1 quiet"
BOOT_TIME_LIMIT = 300  # seconds for a whole boot, cases included; qemu is killed then
CASE_TIME_LIMIT = 30  # seconds for one case in the guest, where it is killed then


@dataclasses.dataclass(frozen=True)
class Kernel:
    release: str
    meta_package: str  # depends on the current kernel's package


@dataclasses.dataclass(frozen=True)
class Target:
    """What differs between processors: `user` is the processor's target of
    the qemu-user tests (qemu_user_tests.Target: its name, cross tools and
    cases), the rest what its system emulation and kernels need."""
    user: qemu_user_tests.Target
    qemu: tuple  # qemu-system-* and its processor and machine options
    console: str  # the serial console's device
    packages: str  # what apt-get installs for it on the host
    kernels: tuple  # of Kernel
    userland_release: str
    kernel_file: str  # the start of the kernel's path in its package
    unsigned: str  # what names the same kernel without an EFI signature, if any
    # Whether the kernel returns from every signal handler through its vDSO
    # (no SA_RESTORER of the program's own).
    vdso_signal_return: bool
    system_call: str  # the system-call instruction, as objdump names it
    system_call_bytes: int  # its length (Thumb-2's svc: 2)
    page_size: Callable[[str], Optional[int]]  # of a kernel image, None if unknown
    # Limits (KiB) under which kavro still starts, each followed by a fault,
    # and those followed by a stack overflow: (data, address space).
    fault_limits: tuple = ((16, 32, 48, 64, 96, 128, 160, 192, 256),
                           (320, 352, 384, 416, 448, 512, 640, 1024))
    overflow_limits: tuple = ((48, 64, 96, 128, 160, 192, 256),
                              (352, 384, 416, 448, 512, 640, 1024))

    @property
    def name(self):
        return self.user.name

    @property
    def cases(self):
        return self.user.cases

    @property
    def readelf(self):
        return self.user.binutils_prefix + "readelf"

    @property
    def library_folders(self):
        triplet = self.user.triplet
        return (f"lib/{triplet}", f"usr/lib/{triplet}", "lib", "usr/lib")


# The programs of the guest; each brings the libraries it loads.
USERLAND = {"busybox-static": ("bin/busybox",), "strace": ("usr/bin/strace",)}

# Set up by main().
TARGET = None
BANNER = None
PROBE = None
KAVRO = None

# ---- the case table ----------------------------------------------------------
#
# A case is a busybox sh script, run in / (where kavro and kavro_fault_probe
# lie) with standard input from /dev/null, standard output and standard
# error to files, and $SCRATCH an empty folder of its own; its status is the
# case's (128 + n: killed by signal n). Its check gives None or what is
# wrong.


@dataclasses.dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def returncode(self):
        """As subprocess gives it: -n for a death by signal n."""
        return -(self.status - 128) if self.status > 128 else self.status


@dataclasses.dataclass
class GuestCase:
    name: str
    script: str
    check: Callable[[Result, "GuestKernel"], Optional[str]]  # (result, kernel) -> problem or None


class _Assertions(unittest.TestCase):
    """The checks that the qemu-user tests share are written as assertions."""

    def runTest(self):
        pass


ASSERTIONS = _Assertions()


def from_assertions(check, *args):
    try:
        check(ASSERTIONS, *args)
    except (AssertionError, unittest.SkipTest) as failure:
        return str(failure).strip() or type(failure).__name__
    return None


def normal_output(prefix=b"", runs=1):
    def check(result, _):
        if result.status != 0:
            return f"status {result.status}, stderr {result.stderr[:300]!r}"
        if result.stderr:
            return f"status 0 but stderr {result.stderr[:300]!r}"
        if not result.stdout.startswith(prefix):
            return f"stdout {result.stdout[:100]!r} does not start with {prefix!r}"
        return normal_run.normal_output_problem(result.stdout[len(prefix):], BANNER, runs=runs)
    return check


def error_line(line):
    def check(result, _):
        if result.status != 1 or result.stderr != line:
            return f"status {result.status}, stderr {result.stderr[:300]!r}; expected 1 and {line!r}"
        return None
    return check


def probe_report(first_line, function):
    def check(result, _):
        return from_assertions(TARGET.cases.check_probe_report, result, first_line, function, PROBE)
    return check


def by_page_size(checks):
    """The check of `checks` for the kernel's page size."""
    def check(result, kernel):
        return checks[kernel.page](result, kernel)
    return check


def injected_fault_report(crosses_a_signal_frame=False):
    """Status 3 with a report of kavro of the SIGSEGV that strace injected
    as a system call returned: its first line, frame #0 the instruction
    after that call's (where the kernel delivers the signal), the other
    lines frames, each chain of inlined calls as binutils give it; standard
    output a part of the normal output at most."""
    def check(result, _):
        if not BANNER.startswith(result.stdout) and not result.stdout.startswith(BANNER):
            return f"stdout {result.stdout[:100]!r}"
        if crosses_a_signal_frame and b"<signal frame>" not in result.stderr:
            return f"no signal frame in {result.stderr[:300]!r}"
        frames = binutils_traces.frames(result.stderr)
        if frames:
            bias = binutils_traces.load_bias(result.stderr)
            before = instruction_before(KAVRO, frames[0][0] - bias, TARGET.system_call_bytes)
            if before != TARGET.system_call:
                return (f"frame #0 at {frames[0][0]:#x} follows {before!r}, not the system "
                        f"call's {TARGET.system_call!r}: {result.stderr[:300]!r}")
        return from_assertions(kavro_report, dataclasses.replace(result, stdout=b""),
                               INJECTED_FAULT_LINE)
    return check


def instruction_before(program, address, size):
    """The name of the `size`-byte instruction that ends at `address` in
    `program`, as the cross build's objdump gives it."""
    shown = subprocess.run([TARGET.user.binutils_prefix + "objdump", "-d",
                            f"--start-address={address - size:#x}", f"--stop-address={address:#x}",
                            program], capture_output=True, text=True, check=True,
                           timeout=60).stdout
    names = re.findall(r"^ *[0-9a-f]+:\t[0-9a-f ]+\t(\S+)", shown, re.M)
    return names[0] if len(names) == 1 else None


def kavro_report(test, result, first_line):
    """As binutils say, every frame in kavro's code (no "???": a walk that
    left the frame records), the last _start."""
    _, names = program_cases.check_report(test, result, first_line)
    binutils_traces.check_report(test, TARGET.cases.image_of(test, KAVRO), result.stderr,
                                 result.stderr)
    outermost = [chain[-1][0] for chain in binutils_traces.calls(result.stderr)]
    test.assertNotIn("???", outermost, result.stderr.decode())
    test.assertEqual(names[-1], "_start", result.stderr.decode())


def exactly(status, stdout, stderr):
    def check(result, _):
        if (result.status, result.stdout, result.stderr) != (status, stdout, stderr):
            return (f"status {result.status}, stdout {result.stdout[:100]!r}, stderr "
                    f"{result.stderr[:300]!r}; expected {status}, {stdout!r}, {stderr!r}")
        return None
    return check


def killed_without_a_word(signal_number):
    def check(result, _):
        if result.status != 128 + signal_number or result.stdout or result.stderr:
            return (f"status {result.status}, stdout {result.stdout[:100]!r}, stderr "
                    f"{result.stderr[:300]!r}; expected a death by signal {signal_number} alone")
        return None
    return check


def writable_bytes(program, page):
    """What the kernel maps writable and private for `program` at exec, in
    whole pages of `page` bytes: what a data limit counts."""
    headers = subprocess.run([TARGET.readelf, "-lW", program], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    total = 0
    for fields in (line.split() for line in headers.splitlines()):
        if fields and fields[0] == "LOAD" and "W" in "".join(fields[6:-1]):
            start, size = int(fields[2], 16), int(fields[5], 16)
            total += -(-(start + size) // page) * page - start // page * page
    return total


def within_data_limit(kib, program, check):
    """`check` where the writable segments of `program` ("kavro" or "probe")
    fit a data limit of `kib` KiB in the kernel's pages (where they lie in
    the file decides how many pages they span); else the kernel cannot map
    them at exec and kills the process by SIGSEGV before it runs."""
    def choose(result, kernel):
        path = KAVRO if program == "kavro" else PROBE
        if writable_bytes(path, kernel.page) > kib * 1024:
            return killed_without_a_word(signal.SIGSEGV)(result, kernel)
        return check(result, kernel)
    return choose


def run_calls(stack_bytes, data_limited=False):
    """A traced normal run, the trace on standard output: the calls of
    the target's RUN_CALLS, the fault handler's stack `stack_bytes(page)`
    above a guard of one page. Under a data limit, the usual stack cannot
    be mapped first."""
    def check(result, kernel):
        page = kernel.page
        if result.status != 0:
            return f"status {result.status}, stderr {result.stderr[:300]!r}"
        lines = [re.sub(r"^\d+ +", "", line)
                 for line in result.stdout.decode(errors="replace").splitlines()]
        starts = [i for i, line in enumerate(lines) if line.startswith('execve("./kavro"')]
        if not starts:
            return f"no execve of kavro in {lines[:5]}"
        calls = [line for line in lines[starts[-1] + 1:] if not line.startswith(("---", "+++"))]
        names = [line.split("(", 1)[0] for line in calls]
        expected = list(TARGET.cases.RUN_CALLS)
        # The call that maps memory: the run's second (mmap, or a 32-bit
        # processor's mmap2).
        map_call = expected[1]
        if data_limited:
            expected.insert(1, map_call)
        if names != expected:
            return f"calls {names}"
        maps = [line for line in calls if line.startswith(map_call + "(")]
        refused = f"{map_call}(NULL, {page + 128 * 1024}, "
        if data_limited and not (maps[0].startswith(refused) and " = -1 ENOMEM " in maps[0]):
            return f"{maps[0]!r}: expected {refused}...) = -1 ENOMEM"
        stack = stack_bytes(page)
        mapped = (f"{map_call}(NULL, {page + stack}, PROT_READ|PROT_WRITE, "
                  f"MAP_PRIVATE|MAP_ANONYMOUS|MAP_STACK, -1, 0) = ")
        if not maps[-1].startswith(mapped):
            return f"{maps[-1]!r}: expected {mapped}..."
        base = int(maps[-1][len(mapped):], 16)
        for line in (f"mprotect({hex(base)}, {page}, PROT_NONE) = 0",
                     f"sigaltstack({{ss_sp={hex(base + page)}, ss_flags=0, ss_size={stack}}}, "
                     f"NULL) = 0"):
            if line not in calls:
                return f"no {line!r} among {calls}"
        return None
    return check


# Where the kernel returns from every signal handler through its vDSO, the
# vDSO's place: the guest's address space laid out without randomness (for
# this case only: /init restores it). The case's standard output starts
# with the vDSO's line of /proc/self/maps as busybox has it; kavro, placed
# as a position-independent program is, has its vDSO elsewhere, on a page
# boundary all the same.
VDSO_PLACE = ("echo 0 >/proc/sys/kernel/randomize_va_space; "
              "grep -F '[vdso]' /proc/self/maps; ")


def symbol_value(path, name):
    """The value of the symbol `name` (of any version) in the ELF file at
    `path`, from its symbol tables, or None."""
    shown = subprocess.run([TARGET.readelf, "-sW", "--dyn-syms", path], capture_output=True,
                           text=True, check=True, timeout=60).stdout
    for fields in (line.split() for line in shown.splitlines()):
        if len(fields) >= 8 and re.fullmatch(re.escape(name) + r"(@@?\S+)?", fields[7]):
            return int(fields[1], 16)
    return None


def handler_return(result, kernel):
    """Where the kernel makes a signal handler return: (whether an address
    is it, the result without the line of VDSO_PLACE) or (None, what is
    wrong). On a target whose kernel takes no restorer of the program's own
    (Target.vdso_signal_return), __vdso_rt_sigreturn of the kernel's vDSO,
    at its offset in a page; else the program's restorer,
    kavro_signal_return, where the report's load bias puts it."""
    if not TARGET.vdso_signal_return:
        # An ARM function's symbol carries the Thumb bit; a trace writes
        # the instruction's own address.
        code_bits = 1 if TARGET.user.machine == "ARM" else 0
        restorer = symbol_value(KAVRO, "kavro_signal_return") & ~code_bits
        bias = binutils_traces.load_bias(result.stderr)
        return (lambda address: address == restorer + bias), result
    map_line, _, rest = result.stdout.partition(b"\n")
    if not re.match(rb"([0-9a-f]+)-[0-9a-f]+ r-xp .*\[vdso\]$", map_line):
        return None, f"no [vdso] line of /proc/self/maps but {map_line[:100]!r}"
    offset = symbol_value(kernel.vdso, "__vdso_rt_sigreturn")
    if offset is None:
        return None, f"{kernel.vdso} has no __vdso_rt_sigreturn"
    return ((lambda address: (address - offset) % kernel.page == 0),
            dataclasses.replace(result, stdout=rest))


def through_signal_return(check):
    """`check` of a report whose signal frame is the handler's return
    address (handler_return)."""
    def check_return(result, kernel):
        is_return, result = handler_return(result, kernel)
        if is_return is None:
            return result
        frames = [address for address, kind in binutils_traces.frames(result.stderr)
                  if kind == "signal"]
        if not frames or not is_return(frames[0]):
            return f"no signal frame at the handler's return in {result.stderr[:600]!r}"
        return check(result, kernel)
    return check_return


def shell_words(*words):
    return " ".join(shlex.quote(word) for word in words)


def limited(limits, command):
    """`command` under busybox sh's ulimit settings, e.g. ("-d 64",)."""
    return "".join(f"ulimit {limit}; " for limit in limits) + f"exec {command}"


def injected_fault(call, occurrence, command="./kavro", then=None):
    """A SIGSEGV injected by strace as kavro makes `call` for the
    `occurrence`th time, and where `then` is a call, another at its first;
    strace's own output goes nowhere."""
    second = f"-e inject={then}:signal=SIGSEGV:when=1 " if then else ""
    return (f"exec strace -f -o /dev/null -e inject={call}:signal=SIGSEGV:when={occurrence} "
            f"{second}{command}")


INJECTED_FAULT_LINE = rb"Segmentation fault at address 0x0"


def clock_call():
    """The clock's system call as strace names it: clock_gettime, or a
    32-bit processor's clock_gettime64."""
    return next(call for call in TARGET.cases.RUN_CALLS if call.startswith("clock_gettime"))


def open_call():
    """The call that opens a file: openat in the generic table, open in
    arm's (its cases say)."""
    return getattr(TARGET.cases, "OPEN_CALL", "openat")
# The calls before the fault handler is in place: a fault signal there has
# the system's default action. (strace's signal arrives as the call
# returns: the first rt_sigaction has put the handler in place.)
CALLS_BEFORE_THE_HANDLER = 4
SMALLER_STACK = 16 * 1024  # fault_handler.cpp's second size


def environment_command(variables, program="./kavro"):
    return "exec env -i " + shell_words(*(f"{name}={value}" for name, value in
                                          variables.items()), program)


def all_cases():
    probe_stack_overflow = probe_report(*TARGET.cases.STACK_OVERFLOW[1:])
    probe_segmentation_fault = probe_report(*TARGET.cases.PROBE_REPORTS[0][1:])
    cases = [
        GuestCase("output to a file", "exec ./kavro", normal_output()),
        GuestCase("output to a pipe", "set -o pipefail; ./kavro | cat", normal_output()),
        GuestCase("output appended to a file",
                  "echo earlier line >$SCRATCH/log && ./kavro >>$SCRATCH/log && ./kavro >>$SCRATCH/log; "
                  "status=$?; cat $SCRATCH/log; exit $status",
                  normal_output(prefix=b"earlier line\n", runs=2)),
        GuestCase("standard output /dev/full", "exec ./kavro >/dev/full",
                  error_line(program_cases.PLAIN_LINE)),
        GuestCase("standard output closed", "exec ./kavro >&-",
                  error_line(program_cases.PLAIN_LINE)),
        # A pipe whose only reader is gone: opened for reading and writing,
        # then for writing, then the first closed.
        GuestCase("standard output a broken pipe",
                  "mkfifo $SCRATCH/fifo && exec 3<>$SCRATCH/fifo 4>$SCRATCH/fifo 3<&- && "
                  "exec ./kavro >&4 4>&-",
                  error_line(program_cases.PLAIN_LINE)),
        GuestCase("the calls of a run",
                  "strace -f -o $SCRATCH/trace ./kavro >/dev/null; status=$?; cat $SCRATCH/trace; "
                  "exit $status", run_calls(lambda page: 128 * 1024)),
        # The usual stack and its guard do not fit: the smaller one, whole
        # pages, above a guard of one page.
        GuestCase("the calls of a run under a data limit of 64 KiB",
                  "strace -f -o $SCRATCH/trace sh -c 'ulimit -d 64; exec ./kavro' >/dev/null; "
                  "status=$?; cat $SCRATCH/trace; exit $status",
                  run_calls(lambda page: max(page, SMALLER_STACK), data_limited=True)),
    ]
    for name, variables in qemu_user_tests.StandardOutput.ENVIRONMENTS.items():
        cases.append(GuestCase(f"environment: {name}", environment_command(variables),
                               normal_output()))

    # The probe's failures, whole traces.
    for case, first_line, function in TARGET.cases.PROBE_REPORTS:
        cases.append(GuestCase(f"probe: {case}", f"exec ./kavro_fault_probe {case}",
                               probe_report(first_line, function)))

    # A plain misaligned load and store: the kernel's (or the processor's)
    # to do, no fault.
    case, status, stderr = cross_cases.PLAIN_MISALIGNED_ACCESS
    cases.append(GuestCase(f"probe: {case}, no fault", f"exec ./kavro_fault_probe {case}",
                           exactly(status, b"", stderr)))

    # Real stack overflows: at several stack limits (KiB), without /proc
    # (the stack's mapping unknown) and without a free descriptor to read it.
    overflow = "./kavro_fault_probe stack-overflow"
    for kib in (64, 256, 1024, 8192):
        cases.append(GuestCase(f"stack overflow, stack limit {kib} KiB",
                               limited((f"-s {kib}",), overflow), probe_stack_overflow))
    for kib in (256, 8192):
        cases.append(GuestCase(f"stack overflow, stack limit {kib} KiB, no /proc",
                               "exec unshare -m sh -c " + shlex.quote(
                                   "umount /proc && " + limited((f"-s {kib}",), overflow)),
                               probe_stack_overflow))
        cases.append(GuestCase(f"stack overflow, stack limit {kib} KiB, no free descriptor",
                               limited(("-n 0", f"-s {kib}"), overflow), probe_stack_overflow))

    # A frame of 2 MiB on a stack that may grow to 256 KiB: a fault 1 to 2
    # MiB below the stack, past the kernel's guard gap of 256 pages of 4
    # KiB (a segmentation fault), inside that of 16 KiB pages (a stack
    # overflow).
    large_frame = program_cases.probe_function("touchALargeFrame()")
    cases.append(GuestCase(
        "a frame of 2 MiB, stack limit 256 KiB",
        limited(("-s 256",), "./kavro_fault_probe large-frame"),
        by_page_size({4096: probe_report(rb"Segmentation fault at address 0x[1-9a-f][0-9a-f]*",
                                         large_frame),
                      16384: probe_report(rb"Stack overflow \(no address available\)",
                                          large_frame)})))

    # A fault at each system call of the start and the run: the system's
    # default before the handler is in place, the report after.
    seen = {}
    for index, call in enumerate(TARGET.cases.RUN_CALLS[:-1]):
        seen[call] = seen.get(call, 0) + 1
        check = (killed_without_a_word(signal.SIGSEGV) if index < CALLS_BEFORE_THE_HANDLER
                 else injected_fault_report())
        cases.append(GuestCase(f"fault at {call} #{seen[call]}", injected_fault(call, seen[call]),
                               check))

    # A fault inside the fault handler (its first openat, of /proc/self/maps):
    # the trace crosses the kernel's signal frame, where the handler returns,
    # to the interrupted call.
    cases.append(GuestCase(f"fault at {clock_call()} #2, then inside the handler",
                           (VDSO_PLACE if TARGET.vdso_signal_return else "") +
                           injected_fault(clock_call(), 2, then=open_call()),
                           through_signal_return(injected_fault_report(
                               crosses_a_signal_frame=True))))

    # Limits of the data segment and of the address space (KiB) under which
    # kavro still starts, each followed by a fault: the report, from the
    # usual stack, the smaller one or (for every fault but a stack overflow)
    # the thread's own.
    for kind, option, faults, overflows in zip(("data", "address space"), ("-d", "-v"),
                                               TARGET.fault_limits, TARGET.overflow_limits):
        starting = within_data_limit if kind == "data" else lambda _, __, check: check
        for kib in faults:
            cases.append(GuestCase(f"{kind} limit {kib} KiB, then a fault",
                                   limited((f"{option} {kib}",),
                                           "./kavro_fault_probe segmentation-fault"),
                                   starting(kib, "probe", probe_segmentation_fault)))
            cases.append(GuestCase(f"{kind} limit {kib} KiB, then a fault in kavro",
                                   injected_fault(clock_call(), 1, "sh -c " + shlex.quote(
                                       limited((f"{option} {kib}",), "./kavro"))),
                                   starting(kib, "kavro", injected_fault_report())))
        for kib in overflows:
            cases.append(GuestCase(f"{kind} limit {kib} KiB, then a stack overflow",
                                   limited((f"{option} {kib}",), overflow),
                                   starting(kib, "probe", probe_stack_overflow)))
    # A large environment does not fit the start's first chunk: under a
    # tight data limit the start cannot copy it (the out-of-memory line).
    # (Exported by the case's shell: one argument of that size is more than
    # a kernel with 4 KiB pages takes.)
    exports = "".join(f"export {name}={shlex.quote(value)}\n"
                      for name, value in program_cases.LARGE_ENVIRONMENT.items())
    for kib, check in ((64, error_line(normal_run.START_UP_OUT_OF_MEMORY_LINE)),
                       (1024, injected_fault_report())):
        cases.append(GuestCase(f"data limit {kib} KiB, large environment, then a fault in kavro",
                               exports + injected_fault(clock_call(), 1, "sh -c " + shlex.quote(
                                   limited((f"-d {kib}",), "./kavro"))), check))
    return cases


# ---- the guest ---------------------------------------------------------------

INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
cd /
echo "@@guest $(uname -r) $(cat /proc/uptime)"
for script in /cases/*.sh; do
    name=${script##*/}
    rm -rf /tmp/case && mkdir -p /tmp/case/scratch
    echo 2 >/proc/sys/kernel/randomize_va_space
    export SCRATCH=/tmp/case/scratch
    # The case's own shell takes the standard error file: where the case
    # dies by a signal, this shell's word on it goes to the console.
    timeout -s KILL %(limit)d sh -c 'exec 2>/tmp/case/err; exec sh "$1"' sh "$script" \
        </dev/null >/tmp/case/out
    status=$?
    [ -e /proc/self ] || mount -t proc proc /proc
    echo "@@case ${name%%.sh} $status"
    base64 /tmp/case/out
    echo "@@stderr"
    base64 /tmp/case/err
    echo "@@end"
done
echo "@@done $(cat /proc/uptime)"
poweroff -f
"""


def userland(archive, folder):
    """The guest's programs and the libraries they load (their interpreter
    and DT_NEEDED, with the libraries' own) from the packages and their
    dependencies: ({path in the guest: (bytes, mode)}, the .debs used)."""
    root = os.path.join(folder, "userland")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    packages, pending = [], list(USERLAND)
    while pending:
        package = pending.pop()
        if package not in packages:
            packages.append(package)
            pending += archive.dependencies(package, TARGET.userland_release)
    debs = [archive.fetch(package, TARGET.userland_release) for package in packages]
    for deb in debs:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True, timeout=600)

    files = {}
    wanted = [path for paths in USERLAND.values() for path in paths]
    while wanted:
        path = wanted.pop()
        if path in files:
            continue
        real = resolve(root, path)
        with open(real, "rb") as f:
            files[path] = (f.read(), 0o755)
        interpreter, needed = loaded_libraries(real)
        if interpreter:
            wanted.append(interpreter.lstrip("/"))
        for name in needed:
            found = [f"{library_folder}/{name}" for library_folder in TARGET.library_folders
                     if os.path.lexists(in_tree(root, f"{library_folder}/{name}"))]
            if not found:
                raise debian_archive.Unavailable(f"{name}, which {path} loads, is in none of "
                                                 f"{', '.join(packages)}")
            wanted.append(found[0])
    return files, debs


def resolve(root, path):
    """`path` in the unpacked tree `root`, its symbolic links followed there."""
    current = in_tree(root, path)
    for _ in range(40):
        if not os.path.islink(current):
            return current
        target = os.readlink(current)
        current = (in_tree(root, target.lstrip("/")) if target.startswith("/")
                   else os.path.join(os.path.dirname(current), target))
    raise debian_archive.Unavailable(f"{path}: too many symbolic links")


def in_tree(root, path):
    """`path` (relative to /) in the unpacked tree `root`. Packages of a
    system with a merged /usr ship what lies in /bin, /sbin and /lib in
    /usr alone (/lib a link to usr/lib there)."""
    here = os.path.join(root, path)
    if not os.path.lexists(here) and path.split("/", 1)[0] in ("bin", "sbin", "lib"):
        return os.path.join(root, "usr", path)
    return here


def loaded_libraries(path):
    """The interpreter (or None) and the DT_NEEDED names of an ELF file."""
    shown = subprocess.run([TARGET.readelf, "-ldW", path], capture_output=True, text=True,
                           check=True, timeout=60).stdout
    interpreter = re.search(r"\[Requesting program interpreter: (\S+)\]", shown)
    return (interpreter.group(1) if interpreter else None,
            re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", shown))


def write_initramfs(path, programs, cases, build):
    archive = initramfs.Archive()
    for name, (data, mode) in sorted(programs.items()):
        archive.file(name, data, mode)
    for name, built in (("kavro", os.path.join(build, "kavro")), ("kavro_fault_probe", PROBE)):
        with open(built, "rb") as f:
            archive.file(name, f.read(), 0o755)
    for folder in ("proc", "sys", "dev", "tmp"):
        archive.folder(folder)
    for index, case in enumerate(cases):
        archive.file(f"cases/{index:03d}.sh", case.script.encode() + b"\n")
    archive.file("init", (INIT % {"limit": CASE_TIME_LIMIT}).encode(), 0o755)
    with open(path, "wb") as f:
        f.write(archive.bytes())


def kernel_image(archive, kernel, folder):
    """The newest kernel behind the meta-package: (path of its Image, its
    version, its .deb). The Image is kept beside the cache, unpacked once."""
    image_package = next(name for name in archive.dependencies(kernel.meta_package, kernel.release)
                         if name.startswith("linux-image-"))
    # The same kernel unsigned where there is one: no signature appended
    # for EFI, which a direct boot does not read.
    deb = archive.fetch(image_package + TARGET.unsigned, kernel.release)
    images = os.path.join(folder, "images")
    os.makedirs(images, exist_ok=True)
    image = os.path.join(images, os.path.basename(deb)[:-len(".deb")] + ".Image")
    if not os.path.exists(image):
        found = debian_archive.extract(deb, lambda path: path.startswith(TARGET.kernel_file))
        if len(found) != 1:
            raise debian_archive.Unavailable(f"{deb} holds {len(found)} kernels")
        with open(image + ".partial", "wb") as f:
            f.write(next(iter(found.values()))[0])
        os.replace(image + ".partial", image)
    return image, image_package.removeprefix("linux-image-"), deb


def embedded_vdso(image):
    """The path of the vDSO that the kernel at `image` maps into every
    process, written beside it: the one 64-bit shared object in the image
    that defines __vdso_rt_sigreturn (the kernel holds it whole, as it maps
    it)."""
    path = image + ".vdso"
    if os.path.exists(path):
        return path
    with open(image, "rb") as f:
        data = f.read()
    found = []
    at = data.find(b"\x7fELF\x02\x01\x01")
    while at >= 0 and not found:
        header = data[at:at + 64]
        kind = int.from_bytes(header[16:18], "little")
        sections = int.from_bytes(header[40:48], "little")
        size = sections + int.from_bytes(header[58:60], "little") * int.from_bytes(header[60:62],
                                                                                  "little")
        if kind == 3 and 64 <= size <= 1 << 20:  # ET_DYN
            with open(path + ".partial", "wb") as f:
                f.write(data[at:at + size])
            if symbol_value(path + ".partial", "__vdso_rt_sigreturn") is not None:
                found.append(at)
        at = data.find(b"\x7fELF\x02\x01\x01", at + 1)
    if not found:
        if os.path.exists(path + ".partial"):
            os.remove(path + ".partial")
        raise debian_archive.Unavailable(f"{image} holds no vDSO with __vdso_rt_sigreturn")
    os.replace(path + ".partial", path)
    return path


@dataclasses.dataclass(frozen=True)
class GuestKernel:
    label: str
    image: str
    page: int  # its page size
    vdso: Optional[str]  # the path of its vDSO, where the test needs it


@dataclasses.dataclass
class Boot:
    results: dict  # case index -> Result
    problems: list  # of the console's framing
    seconds: float
    ended: str  # how the boot ended
    console: str


def boot(image, initrd, log):
    """Boots the kernel with the initramfs and reads the cases' results from
    the console. qemu is killed after BOOT_TIME_LIMIT seconds."""
    command = [*TARGET.qemu, *MACHINE, "-kernel", image, "-initrd", initrd,
               "-append", KERNEL_COMMAND_LINE % TARGET.console]
    start = time.monotonic()
    with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT) as qemu:
        try:
            output, _ = qemu.communicate(timeout=BOOT_TIME_LIMIT)
            ended = f"qemu exited with status {qemu.returncode}"
        except subprocess.TimeoutExpired:
            qemu.kill()
            output, _ = qemu.communicate()
            ended = f"qemu killed after {BOOT_TIME_LIMIT} s"
    seconds = time.monotonic() - start
    console = output.decode(errors="replace").replace("\r", "")
    with open(log, "w") as f:
        f.write(console)
    results, problems = read_results(console)
    if "\n@@done " not in console:
        problems.append(f"the guest did not finish its cases ({ended})")
    return Boot(results, problems, seconds, ended, console)


def read_results(console):
    """The cases' results framed on the console: "@@case N STATUS", the
    standard output in base64, "@@stderr", the standard error, "@@end"."""
    results, problems = {}, []
    lines = iter(console.split("\n"))
    for line in lines:
        head = re.fullmatch(r"@@case (\d+) (\d+)", line)
        if not head:
            continue
        streams, current = [[], []], 0
        for part in lines:
            if part == "@@stderr":
                current = 1
            elif part == "@@end":
                break
            else:
                streams[current].append(part)
        try:
            out, err = (base64.b64decode("".join(stream), validate=True) for stream in streams)
        except binascii.Error as error:
            problems.append(f"case {head.group(1)}: the console garbled its result ({error})")
            continue
        results[int(head.group(1))] = Result(int(head.group(2)), out, err)
    return results, problems


# ---- the test ----------------------------------------------------------------

def prepare(folder):
    """The kernels and the guest's programs: ([GuestKernel], {path in the
    guest: (bytes, mode)}, notes on the way)."""
    releases = {kernel.release for kernel in TARGET.kernels} | {TARGET.userland_release}
    archive = debian_archive.Archive(os.path.join(folder, "apt"), sorted(releases), TARGET.name)
    notes = [note for note in [archive.refresh()] if note]
    kernels, debs = [], []
    for kernel in TARGET.kernels:
        image, version, deb = kernel_image(archive, kernel, folder)
        page = TARGET.page_size(image)
        if page is None:
            raise debian_archive.Unavailable(f"{image} does not say its page size")
        vdso = embedded_vdso(image) if TARGET.vdso_signal_return else None
        kernels.append(GuestKernel(f"{version} ({page // 1024} KiB pages)", image, page, vdso))
        debs.append(deb)
    programs, userland_debs = userland(archive, folder)
    # Older versions go: the cache holds what this run used.
    archive.keep_only(debs + userland_debs)
    images = os.path.join(folder, "images")
    kept = {os.path.basename(path) for kernel in kernels for path in (kernel.image, kernel.vdso)
            if path}
    for name in set(os.listdir(images)) - kept:
        os.remove(os.path.join(images, name))
    return kernels, programs, notes


def judge(cases, outcome, kernel):
    """Gives [(verdict, case name, detail)] for one boot."""
    verdicts = []
    for index, case in enumerate(cases):
        result = outcome.results.get(index)
        if result is None:
            verdicts.append(("FAIL", case.name, f"no result ({outcome.ended})"))
            continue
        problem = case.check(result, kernel)
        if problem and result.status == 128 + signal.SIGKILL:
            problem = f"no end within {CASE_TIME_LIMIT} s, or no memory left"
        first = result.stderr.split(b"\n", 1)[0].decode(errors="replace")
        detail = f"status {result.status}"
        if result.status > 128:
            detail += f" (killed by {signal.Signals(result.status - 128).name})"
        detail += f": {first}" if first else ""
        verdicts.append(("FAIL", case.name, f"{detail}: {problem}") if problem
                        else ("ok", case.name, detail))
    return verdicts


def main(target):
    """Runs the table on each of `target`'s kernels. Gives the exit status."""
    global TARGET, BANNER, PROBE, KAVRO
    TARGET = target
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-" + target.name),
                        help=f"the {target.name} cross build's folder, built here when out of date")
    parser.add_argument("--folder", help="for the downloads and the boots' files "
                        "(default: system in the build folder)")
    parser.add_argument("-k", "--filter", help="only the cases whose name contains this")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    folder = os.path.abspath(options.folder or os.path.join(build, "system"))
    started = time.monotonic()

    missing = [name for name in (target.qemu[0], target.user.cross_compiler,
                                 target.readelf, "cmake", "ninja") if not shutil.which(name)]
    if missing:
        print(f"{target.name} system tests skipped: they need {', '.join(missing)}; "
              f"install with: apt-get install {target.packages}")
        return SKIPPED
    os.makedirs(folder, exist_ok=True)
    try:
        kernels, programs, notes = prepare(folder)
    except (debian_archive.Unavailable, subprocess.SubprocessError) as error:
        print(f"{target.name} system tests skipped: Debian's {target.name} packages are not "
              f"available: {error}")
        return SKIPPED
    prepared = time.monotonic()

    qemu_user_tests.use(target.user)
    qemu_user_tests.cross_build(build)
    BANNER = qemu_user_tests.expected_banner()
    PROBE = os.path.join(build, "tests", target.name, "kavro_fault_probe")
    KAVRO = os.path.join(build, "kavro")
    cases = [case for case in all_cases() if not options.filter or options.filter in case.name]
    initrd = os.path.join(folder, "initramfs.cpio")
    write_initramfs(initrd, programs, cases, build)
    built = time.monotonic()

    def run(kernel):
        log = os.path.join(folder, f"console-{kernel.page // 1024}k.log")
        outcome = boot(kernel.image, initrd, log)
        return kernel.label, outcome, judge(cases, outcome, kernel)

    # One guest per kernel, side by side: each emulates one processor (two
    # under qemu's multi-threaded TCG cost twice the processor time).
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(kernels)) as pool:
        boots = list(pool.map(run, kernels))

    failed = 0
    for label, outcome, verdicts in boots:
        print(f"== {label}: boot {outcome.seconds:.1f} s, {outcome.ended}")
        for verdict, name, detail in verdicts:
            print(f"{verdict:4} {name}: {detail}")
        for problem in outcome.problems:
            print(f"FAIL {problem}")
        passed = sum(verdict == "ok" for verdict, _, _ in verdicts)
        print(f"{label}: {passed} of {len(verdicts)} cases passed")
        failed += len(verdicts) - passed + len(outcome.problems)
    for note in notes:
        print(f"note: {note}")
    print(f"packages {prepared - started:.1f} s, builds and initramfs {built - prepared:.1f} s, "
          f"boots {time.monotonic() - built:.1f} s, whole test {time.monotonic() - started:.1f} s")
    return 1 if failed else 0

