"""Runs inside gdb (gdb -batch -x lock_faults_gdb.py) for test_stderr_lock.py.

For each instruction of the standard-error lock's code, one run of the
program on the error path (standard output on /dev/full) with a fault made
at that instruction the first time it runs; writes one JSON record per
instruction to the results file.

How the fault is made:
  native  the instruction's first byte (x86-64) or word (arm64) is
          overwritten with an undefined instruction; when it faults, the
          bytes are put back and the processor's SIGILL is passed on, so the
          program sees a real illegal-instruction fault there, once.
  qemu    qemu-aarch64's stub keeps its breakpoints to itself and will not
          write to the program's code: a breakpoint stops the program at the
          instruction, and gdb delivers SIGILL there (the handler sees the
          instruction's address as the fault's).

Settings come from the environment: LOCK_FAULTS_CONFIG, a JSON file with
binary, symbols, mode (native or qemu), qemu (its command), results, stderr_file,
time_limit (seconds for one run after the fault), functions (names of
functions outside the lock's own file whose every instruction is covered too)
only (null, or the names of the only functions to cover) and first_fault
(null, or a function whose first instruction, reached while the lock is
held, gets a fault of its own first: the instructions that its report then
runs, the lock's recursive steps among them, are swept a second time).
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_stderr_lock import bare_name  # noqa: E402  (one reading of a function's name)

CONFIG = json.load(open(os.environ["LOCK_FAULTS_CONFIG"]))
# The file whose functions are the lock's code, as the debug information names it.
LOCK_SOURCE = "reports/stderr_lock.cpp"
# An undefined instruction per architecture: x86-64's 0x06 (push es) is
# invalid in 64-bit mode and one byte long, so no neighbour is touched.
UNDEFINED = {"i386:x86-64": b"\x06", "aarch64": b"\x00\x00\x00\x00"}


def quiet(command):
    return gdb.execute(command, to_string=True)


def function_address(name):
    # The debug information is the line tables' (-g1): no namespaces, so the
    # linker's symbols find the function.
    try:
        where = re.search(r"starts at address (0x[0-9a-f]+)", quiet(f"info line {name}"))
    except gdb.error:
        where = None
    if where is None:
        raise SystemExit(f"no function {name} in the program")
    return int(where.group(1), 16)


def lock_functions():
    """(name, start, end) of every function compiled from the lock's file,
    and of the named others."""
    found = {}
    for name in ["kavro::lockStderr"] + CONFIG["functions"]:
        address = function_address(name)
        blocks = [gdb.block_for_pc(address).function]
        if name == "kavro::lockStderr":
            symtab = gdb.find_pc_line(address).symtab
            if not symtab.filename.endswith(LOCK_SOURCE):
                raise SystemExit(f"lockStderr comes from {symtab.filename}")
            blocks = []
            for block in (symtab.global_block(), symtab.static_block()):
                for symbol in block:
                    if symbol.is_function and symbol.symtab.filename.endswith(LOCK_SOURCE):
                        blocks.append(symbol)
        for function in blocks:
            start = int(function.value().address)
            outer = gdb.block_for_pc(start)
            while outer.function is None or int(outer.function.value().address) != start:
                outer = outer.superblock
            # The linker's name: the debug information's has no namespaces.
            linked = quiet(f"info symbol {start:#x}").split(" in section ")[0]
            found[start] = (linked, start, outer.end)
    if CONFIG["only"]:
        found = {start: f for start, f in found.items() if bare_name(f[0]) in CONFIG["only"]}
    return sorted(found.values(), key=lambda f: f[1])


class NativeRun:
    """The program under gdb itself, stopped at its first instruction."""

    def __init__(self, arch):
        self.arch = arch

    def start(self):
        quiet(f"starti > /dev/full 2> {CONFIG['stderr_file']}")

    def arm(self, address):
        inferior = gdb.selected_inferior()
        self.saved = bytes(inferior.read_memory(address, len(UNDEFINED[self.arch])))
        inferior.write_memory(address, UNDEFINED[self.arch])

    def stopped_at_fault(self, address):
        stop = quiet("info program")
        pc = int(gdb.parse_and_eval("$pc"))
        return pc == address and "SIGILL" in stop

    def deliver(self, address):
        gdb.selected_inferior().write_memory(address, self.saved)
        return "continue"

    def pid(self):
        return gdb.selected_inferior().pid

    def finish(self):
        if gdb.selected_inferior().pid != 0:
            quiet("kill")
        code = gdb.convenience_variable("_exitcode")
        sig = gdb.convenience_variable("_exitsignal")
        return (int(code) if code is not None else None,
                str(sig) if sig is not None else None)


class QemuRun:
    """The program under qemu-aarch64's gdb stub, one qemu per run."""

    def __init__(self, arch):
        self.arch = arch
        self.qemu = None
        self.breakpoint = None

    def start(self):
        port = free_port()
        self.qemu = subprocess.Popen(
            CONFIG["qemu"] + ["-g", str(port), CONFIG["binary"]],
            stdout=open("/dev/full", "wb"), stderr=open(CONFIG["stderr_file"], "wb"),
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        connect(port, attempts=200)

    def arm(self, address):
        self.breakpoint = gdb.Breakpoint(f"*{address:#x}", internal=True)

    def stopped_at_fault(self, address):
        return int(gdb.parse_and_eval("$pc")) == address

    def deliver(self, address):
        self.breakpoint.delete()
        self.breakpoint = None
        return "signal SIGILL"

    def pid(self):
        return self.qemu.pid

    def finish(self):
        if self.breakpoint is not None:
            self.breakpoint.delete()
            self.breakpoint = None
        for command in ("kill", "disconnect"):
            try:
                quiet(command)
            except gdb.error:
                pass
        try:
            code = self.qemu.wait(timeout=CONFIG["time_limit"])
        except subprocess.TimeoutExpired:
            self.qemu.kill()
            code = self.qemu.wait()
        if code < 0:
            return None, signal.Signals(-code).name
        return code, None


class WineRun(NativeRun):
    """kavro.exe under Wine's gdb proxy (winedbg --gdb), one per run: the
    fault is made as natively; NT hands the exception to the debugger
    first, and passing it on gives it to the program's handler."""

    def __init__(self, arch):
        super().__init__(arch)
        self.winedbg = None

    def start(self):
        port = free_port()
        environment = dict(os.environ, WINEPREFIX=CONFIG["wineprefix"], WINEDEBUG="-all")
        environment.pop("LOCK_FAULTS_CONFIG", None)
        self.winedbg = subprocess.Popen(
            ["winedbg", "--gdb", "--no-start", "--port", str(port), CONFIG["binary"]],
            stdin=subprocess.DEVNULL, stdout=open("/dev/full", "wb"),
            stderr=open(CONFIG["stderr_file"], "wb"), env=environment)
        connect(port, attempts=600)

    def pid(self):
        return self.winedbg.pid

    def finish(self):
        code = None
        if gdb.selected_inferior().pid == 0:
            code = gdb.convenience_variable("_exitcode")
        for command in ("kill", "disconnect"):
            try:
                quiet(command)
            except gdb.error:
                pass
        try:
            self.winedbg.wait(timeout=CONFIG["time_limit"])
        except subprocess.TimeoutExpired:
            self.winedbg.kill()
            self.winedbg.wait()
        return (int(code) if code is not None else None), None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connect(port, attempts):
    for _ in range(attempts):
        try:
            quiet(f"target remote 127.0.0.1:{port}")
            return
        except gdb.error:
            threading.Event().wait(0.02)
    raise SystemExit("the gdb stub did not answer")


def run_with_limit(command, pid):
    """Runs a gdb command that lets the program go on; kills the program if
    it is still running after the time limit. True if it had to."""
    killed = threading.Event()

    def kill():
        killed.set()
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    timer = threading.Timer(CONFIG["time_limit"], kill)
    timer.start()
    try:
        quiet(command)
    except gdb.error:
        pass  # the remote side went away with the program
    finally:
        timer.cancel()
    return killed.is_set()


def make_target():
    if CONFIG["mode"] == "qemu":
        return QemuRun("aarch64")
    if CONFIG["mode"] == "wine":
        return WineRun("i386:x86-64")
    return NativeRun(gdb.selected_inferior().architecture().name())


def make_first_fault(target, first):
    """Starts a run and, for a run with two faults, lets it go to the first
    and makes it there. The command that goes on from there (passing the
    fault on), or None when the run did not get there."""
    target.start()
    if first is None:
        return "continue"
    target.arm(first)
    if run_with_limit("continue", target.pid()) or gdb.selected_inferior().pid == 0:
        return None
    if not target.stopped_at_fault(first):
        return None
    return target.deliver(first)


def reached_after(addresses, first):
    """The addresses that a run reaches without a fault (or after its first
    fault only): one run with a breakpoint at each, so that the runs with a
    fault are made only there."""
    target = make_target()
    going_on = make_first_fault(target, first)
    if going_on is None:
        raise SystemExit(f"the error path never reached {first:#x}")
    breakpoints = [gdb.Breakpoint(f"*{address:#x}", internal=True) for address in addresses]
    seen = set()
    while not run_with_limit(going_on, target.pid()) and gdb.selected_inferior().pid != 0:
        going_on = "continue"
        pc = int(gdb.parse_and_eval("$pc"))
        if pc not in addresses or pc in seen:
            break
        seen.add(pc)
        for point in breakpoints:
            if point.is_valid() and point.location == f"*{pc:#x}":
                point.delete()
    for point in breakpoints:
        if point.is_valid():
            point.delete()
    target.breakpoint = None
    target.finish()
    return seen


def sweep(candidates, first):
    """One run per reached instruction, with a fault there (after the first
    fault, if any): the records of the outcomes."""
    target = make_target()
    reached = reached_after([insn["addr"] for _, insn in candidates], first)
    results = []
    for name, insn in candidates:
        address = insn["addr"]
        record = {"function": name, "address": address, "asm": insn["asm"], "first": first}
        if address not in reached:
            record.update(reached=False)
            results.append(record)
            continue
        going_on = make_first_fault(target, first)
        if going_on is None:
            record.update(reached=None, missed=True)
        else:
            target.arm(address)
            if run_with_limit(going_on, target.pid()):
                record.update(reached=None, hung=True)
            elif gdb.selected_inferior().pid == 0 or not target.stopped_at_fault(address):
                # The first run reached it, this one did not: a run that differs.
                record.update(reached=None, missed=True)
            else:
                hung = run_with_limit(target.deliver(address), target.pid())
                record.update(reached=True, hung=hung)
        status, death = target.finish()
        if record["reached"]:
            record.update(status=status, signal=death,
                          stderr=open(CONFIG["stderr_file"], "rb").read().decode("utf-8", "replace"))
        results.append(record)
    return results


def main():
    quiet("set pagination off")
    quiet("set confirm off")
    quiet("set startup-with-shell on")
    if CONFIG["mode"] == "qemu":
        quiet("set architecture aarch64")
    # The program as shipped, with the symbols of its link with debug
    # information (the build checks that both have the same addresses).
    quiet(f"file {CONFIG['binary']}")
    quiet(f"symbol-file {CONFIG['symbols']}")
    # The addresses of a run: gdb places the position-independent program's
    # symbols where a started run has it, the same in every run (gdb turns
    # the system's randomisation off; qemu-user loads it at one place).
    target = make_target()
    target.start()
    candidates = [(name, insn) for name, start, end in lock_functions()
                  for insn in gdb.selected_inferior().architecture().disassemble(start, end - 1)]
    target.finish()
    results = sweep(candidates, None)
    if CONFIG["first_fault"]:
        results += sweep(candidates, function_address(CONFIG["first_fault"]))
    with open(CONFIG["results"], "w") as out:
        json.dump(results, out)


main()
