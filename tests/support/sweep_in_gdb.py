"""Runs inside gdb (gdb -batch -x): the gdb side of the instruction sweep
(tests/e2e/test_instruction_sweep.py, which says what the sweep is for).

One gdb runs the program many times: natively (gdb starts it, through
`env -i`), or under qemu-user's gdb stub (qemu started here, with an empty
environment, its stub on a Unix socket in the scratch folder). The
configuration is a JSON file named by KAVRO_SWEEP_CONFIG; the answers go to
the JSON file it names as "output". Two phases:

  record  single-steps one run from its first instruction to its end and
          lists every instruction in the order of its first execution after
          the fault handler is installed (after the third rt_sigaction:
          SIGSEGV, SIGILL, SIGBUS), with where that point is: the pc after
          the call and how many times that pc ran up to then.
  faults  for each target instruction, one run: to the installed point,
          then to the target's first execution after it; there gdb's
          backtrace (the out-of-line frames, as gdb unwinds them by the
          call-frame information of the .debug file), then a fault made at
          exactly that instruction, and the run goes on to its end:
            - "undefined": an undefined instruction written over it; it
              faults, the bytes are put back and the signal (SIGILL, with
              the kernel's own siginfo) is passed on;
            - "signal": gdb delivers SIGILL with the pc there (qemu's stub
              passes it with the siginfo of its breakpoint stop, whose code
              is a kernel's, so the handler takes it as a fault);
            - "null-call": at a function's entry, the pc set to 0 in place
              of running the function: a call through a null function
              pointer from that call site, its return address where the
              call left it (on the stack, or in the link register); the
              fetch at 0 faults (SIGSEGV), which is passed on.
          Each run has a hard time limit: when it ends, the program (or
          qemu) is killed and the run counts as a hang.
  smash   the same runs with an "undefined" fault each (natively only), but
          before the fault the stack is damaged as the run's "damage" says
          (tests/e2e/test_smashed_stack.py): gdb's backtrace is taken first,
          with each frame's stack pointer, then bytes are written between
          the stack pointer and the top of the initial stack.
"""

import json
import os
import random
import re
import shlex
import signal
import subprocess
import threading
import time

import gdb

# Per processor: the system-call instruction, the registers of its number
# and its second argument, the numbers of rt_sigaction and clock_gettime
# (arm's clock_gettime64), and an undefined instruction (ud2; udf #0).
ARCHES = {
    "x86-64": {"syscall": bytes.fromhex("0f05"), "number": "$rax", "argument2": "$rsi",
               "rt_sigaction": 13, "clock_gettime": 228, "undefined": bytes.fromhex("0f0b")},
    "aarch64": {"syscall": bytes.fromhex("010000d4"), "number": "$x8", "argument2": "$x1",
                "rt_sigaction": 134, "clock_gettime": 113,
                "undefined": bytes.fromhex("00000000"), "gdb_architecture": "aarch64"},
    # ecall; an all-zero word, which is no instruction (nor is its first half).
    "riscv64": {"syscall": bytes.fromhex("73000000"), "number": "$a7", "argument2": "$a1",
                "rt_sigaction": 134, "clock_gettime": 113,
                "undefined": bytes.fromhex("00000000"), "gdb_architecture": "riscv:rv64"},
    # Thumb-2: svc 0 and udf #0, 2 bytes each (a udf over the first half of
    # a 4-byte instruction is still the one that runs).
    "arm": {"syscall": bytes.fromhex("00df"), "number": "$r7", "argument2": "$r1",
            "rt_sigaction": 174, "clock_gettime": 403,
            "undefined": bytes.fromhex("00de"), "gdb_architecture": "arm"},
}
HANDLED_SIGNALS = 3  # SIGSEGV, SIGILL, SIGBUS: installFaultHandler's three calls


def clock_reading(index):
    """The time that the run's clock read number `index` gives, as a
    kernel's timespec: 12.345us after the one before, so that every run
    writes the same duration and takes the same instructions (a measured
    duration differs from run to run, and under single-stepping most of
    all, and its digits choose the code that writes it)."""
    nanoseconds = 100_000_000 + index * 12_345
    return (1000).to_bytes(8, "little") + nanoseconds.to_bytes(8, "little")


class Runner:
    """Starts, steps and ends runs of the program under this gdb."""

    def __init__(self, config):
        self.config = config
        self.arch = ARCHES[config["arch"]]
        self.folder = config["folder"]
        self.stdout = config["stdout"]  # a file's path, or /dev/full
        self.stderr = os.path.join(self.folder, "stderr")
        self.qemu = config.get("qemu")
        self.process = None  # qemu, under qemu-user
        self.exits = []
        self.stops = []
        self.timer = None
        self.timed_out = False
        gdb.events.exited.connect(lambda event: self.exits.append(
            getattr(event, "exit_code", None)))
        gdb.events.stop.connect(self.stops.append)
        for command in ("set pagination off", "set confirm off", "set width 0",
                        "set print thread-events off", "set print inferior-events off"):
            gdb.execute(command)
        if self.qemu:
            gdb.execute("set architecture " + self.arch["gdb_architecture"])
            gdb.execute("file " + shlex.quote(config["symbols"]))
        else:
            gdb.execute("file " + shlex.quote(config["program"]))
            gdb.execute("symbol-file " + shlex.quote(config["symbols"]))
            # Started by gdb itself, with an empty environment, as `env -i`
            # starts it; no shell (a third of the time of a run), so the
            # standard streams are gdb's own while it starts the program
            # (start()).
            gdb.execute("set startup-with-shell off")
            gdb.execute("unset environment")
            for name, value in config.get("environment", {}).items():
                gdb.execute(f"set environment {name}={value}")
            gdb.execute("set disable-randomization on")

    # A run

    def start(self, first_instruction):
        """A new run, stopped at its first instruction or (with breakpoints
        set) at the first breakpoint it reaches."""
        self.exits.clear()
        self.timed_out = False
        self.clock_reads = 0
        open(self.stderr, "wb").close()
        self.arm_timer()
        if self.qemu:
            path = os.path.join(self.folder, "gdb.socket")
            if os.path.exists(path):
                os.unlink(path)
            with open(self.stderr, "wb") as err, open(self.stdout, "wb") as out:
                self.process = subprocess.Popen(
                    ["env", "-i", self.qemu, "-g", path, self.config["program"]],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=self.folder)
            connect(path, self.process)
            if not first_instruction:
                self.resume("continue")
        else:
            if first_instruction:
                # starti would print its stop into the program's files. By
                # its name: gdb places it again where the run loads the
                # position-independent program.
                breakpoint = gdb.Breakpoint("*_start", temporary=True)
                breakpoint.silent = True
            with Streams(self.stdout, self.stderr):
                self.resume("run")

    def resume(self, command):
        try:
            gdb.execute(command, to_string=True)
        except gdb.error:
            if self.running():
                raise

    def running(self):
        inferior = gdb.selected_inferior()
        return inferior.is_valid() and inferior.pid != 0 and bool(inferior.threads())

    def arm_timer(self):
        self.disarm_timer()
        # A stepped run takes thousands of the debugger's stops.
        limit = self.config["time_limit"] * (60 if self.config["phase"] == "record" else 1)
        self.timer = threading.Timer(limit, self.kill)
        self.timer.start()

    def disarm_timer(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None

    def kill(self):
        """The time limit: the program, or qemu, killed (gdb's own wait then
        ends)."""
        self.timed_out = True
        try:
            if self.qemu and self.process is not None:
                self.process.kill()
            else:
                os.kill(gdb.selected_inferior().pid, signal.SIGKILL)
        except (ProcessLookupError, gdb.error, RuntimeError):
            pass

    def finish(self):
        """The end of a run: (exit status or None, whether it hung, stderr)."""
        while self.running() and not self.timed_out:
            self.resume("continue")
        self.disarm_timer()
        status = self.exits[-1] if self.exits else None
        if self.qemu and self.process is not None:
            try:
                self.process.wait(timeout=self.config["time_limit"])
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                self.timed_out = True
            if status is None and not self.timed_out:
                status = self.process.returncode
            self.process = None
        if self.running():
            gdb.execute("kill", to_string=True)
        with open(self.stderr, "rb") as f:
            return status, self.timed_out, f.read().decode(errors="replace")

    def end_now(self):
        self.disarm_timer()
        if self.running():
            gdb.execute("kill", to_string=True)
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.process = None

    # State at a stop

    def pc(self):
        return int(gdb.selected_frame().pc())

    def memory(self, address, length):
        return bytes(gdb.selected_inferior().read_memory(address, length))

    def syscall_number(self):
        return int(gdb.parse_and_eval(self.arch["number"]))

    def at_syscall(self, number):
        """Whether the instruction at the stop is the system call `number`."""
        syscall = self.arch["syscall"]
        return (self.memory(self.pc(), len(syscall)) == syscall
                and self.syscall_number() == self.arch[number])

    def read_clock(self):
        """At a clock_gettime instruction: runs it, then puts the next fixed
        reading where it wrote the time."""
        buffer = int(gdb.parse_and_eval(self.arch["argument2"])) & (2**64 - 1)
        self.resume("stepi")
        if self.running():
            gdb.selected_inferior().write_memory(buffer, clock_reading(self.clock_reads))
        self.clock_reads += 1


class Streams:
    """gdb's standard output and error on the program's files for as long
    as gdb starts it (the program inherits them), then gdb's own again.
    gdb's stdin is already /dev/null."""

    def __init__(self, stdout, stderr):
        self.files = [os.open(stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC),
                      os.open(stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)]

    def __enter__(self):
        gdb.flush()
        self.saved = [os.dup(1), os.dup(2)]
        for fd, file in zip((1, 2), self.files):
            os.dup2(file, fd)

    def __exit__(self, *_):
        gdb.flush()
        for fd, saved in zip((1, 2), self.saved):
            os.dup2(saved, fd)
            os.close(saved)
        for file in self.files:
            os.close(file)


def connect(path, process, limit=10.0):
    """gdb connected to qemu's stub at `path`. qemu takes one connection
    only, so the socket is not probed: the connection is tried until qemu
    listens."""
    deadline = time.monotonic() + limit
    while True:
        if process.poll() is not None:
            raise RuntimeError(f"qemu ended before its gdb stub opened: {process.returncode}")
        if os.path.exists(path):
            try:
                gdb.execute("target remote " + path, to_string=True)
                return
            except gdb.error:
                if time.monotonic() > deadline:
                    raise
        elif time.monotonic() > deadline:
            raise RuntimeError("qemu's gdb stub did not open")
        time.sleep(0.01)


def out_of_line_frames():
    """gdb's backtrace at this stop, its inlined frames left out:
    [[pc, function name], ...], and the error that ended it, if any."""
    frames = []
    try:
        frame = gdb.newest_frame()
        while frame is not None:
            if frame.type() != gdb.INLINE_FRAME:
                frames.append([int(frame.pc()), frame.name()])
            frame = frame.older()
    except gdb.error as error:
        return frames, str(error)
    return frames, None


def stack_pointers():
    """Each out-of-line frame's stack pointer, as gdb's backtrace unwinds it."""
    pointers = []
    frame = gdb.newest_frame()
    while frame is not None:
        if frame.type() != gdb.INLINE_FRAME:
            pointers.append(int(frame.read_register("sp")) & (2**64 - 1))
        frame = frame.older()
    return pointers


def stack_top(pid, address):
    """The end of the mapping that holds `address` (the initial stack's)."""
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            low, high = (int(part, 16) for part in line.split()[0].split("-"))
            if low <= address < high:
                return high
    raise RuntimeError("no mapping holds the stack pointer")


def damage(runner, damage_case):
    """Writes the damage `damage_case` says between the stack pointer and the top
    of the initial stack; gives the range written, [low, high)."""
    inferior = gdb.selected_inferior()
    sp = int(gdb.parse_and_eval("$sp")) & (2**64 - 1)
    top = stack_top(inferior.pid, sp)
    size = damage_case["size"]
    chance = random.Random(damage_case["seed"])
    place = damage_case["place"]
    if place == "frames":
        low = sp + chance.randrange(0, min(1024, top - sp - size), 8)
    elif place == "anywhere":
        low = sp + chance.randrange(0, top - sp - size, 8)
    else:
        # The environment's first string, and the pointer to it.
        area = runner.memory(sp, top - sp)
        text = area.find(("\0" + damage_case["variable"]).encode()) + 1 + sp
        if place == "environment strings":
            low = max(sp, text - chance.randrange(0, size))
        else:
            slot = area.find(text.to_bytes(8, "little"))
            low = max(sp, slot + sp - 8 * chance.randrange(0, size // 8))
    low = min(low, top - size)
    words = []
    for i in range(size // 8):
        address = low + 8 * i
        words.append({"zero": 0, "ones": 2**64 - 1, "random": chance.getrandbits(64),
                      "code": damage_case["code"], "stack": sp, "own": address}[damage_case["pattern"]])
    inferior.write_memory(low, b"".join(word.to_bytes(8, "little") for word in words))
    return [low, low + size]


def smash_at(runner, config, run):
    """One run: to the target's first execution, gdb's backtrace there, the
    stack damaged, then an undefined instruction at the target."""
    target = run["pc"]
    result = {"pc": target, "damage": run["damage"]}
    gdb.execute("delete")
    breakpoint = gdb.Breakpoint(f"*{config['start']['pc']}")
    breakpoint.silent = True
    breakpoint.ignore_count = config["start"]["count"] - 1
    runner.start(first_instruction=False)
    try:
        if not runner.running() or runner.pc() != config["start"]["pc"]:
            raise RuntimeError("the run did not reach the point where the handler is "
                               "installed")
        gdb.execute("delete")
        run_to(runner, target, set(config["clock_syscalls"]))
        gdb.execute("delete")
        result["gdb"], result["gdb_error"] = out_of_line_frames()
        result["stack_pointers"] = stack_pointers()
        result["damaged"] = damage(runner, run["damage"])
        undefined = runner.arch["undefined"]
        saved = runner.memory(target, len(undefined))
        gdb.selected_inferior().write_memory(target, undefined)
        runner.resume("continue")
        if runner.running():
            gdb.selected_inferior().write_memory(target, saved)
            runner.resume("continue")  # the SIGILL passed on
    except (RuntimeError, gdb.error) as error:
        result["error"] = str(error)
    result["status"], result["hung"], result["stderr"] = runner.finish()
    return result


def smash_with_retries(runner, config, run):
    """smash_at, tried again as fault_with_retries tries a fault."""
    for _ in range(3):
        result = smash_at(runner, config, run)
        if not result.get("error", "").startswith("the run did not reach"):
            break
    return result


def record(runner):
    """Single-steps one run from its first instruction to its end."""
    runner.start(first_instruction=True)
    # The run's address of _start: less its link address, the load bias.
    entry = runner.pc()
    handled = 0
    start = None
    seen = set()
    order = []
    counts = {}
    clocks = set()
    steps = 0
    while runner.running() and not runner.timed_out:
        pc = runner.pc()
        if start is None:
            counts[pc] = counts.get(pc, 0) + 1
            if handled == HANDLED_SIGNALS:
                start = {"pc": pc, "count": counts[pc]}
        if start is not None and pc not in seen:
            seen.add(pc)
            order.append(pc)
        if start is None and runner.at_syscall("rt_sigaction"):
            handled += 1
        if runner.at_syscall("clock_gettime"):
            clocks.add(pc)
            runner.read_clock()
        else:
            runner.resume("stepi")
        steps += 1
    status, hung, stderr = runner.finish()
    with open(runner.stdout, "rb") if runner.stdout != "/dev/full" else open(os.devnull,
                                                                             "rb") as f:
        stdout = f.read().decode(errors="replace")
    return {"start": start, "entry": entry, "instructions": order, "clock_syscalls": sorted(clocks),
            "steps": steps, "status": status, "hung": hung, "stdout": stdout,
            "stderr": stderr}


def run_to(runner, target, clocks):
    """From the installed point to the target's first execution, each clock
    read on the way given its fixed reading.

    gdb sets no breakpoint inside a Thumb-2 IT block: it moves it back to
    the block's `it` instruction. There the run steps on through the block,
    and goes on if these steps pass the target by (a branch out of the
    block), as the recorded run's steps did."""
    placed = gdb.Breakpoint(f"*{target}").locations[0].address
    for clock in clocks:
        if clock != target:
            gdb.Breakpoint(f"*{clock}")
    while runner.running() and not runner.timed_out:
        if runner.pc() == target:
            return
        if runner.pc() in clocks and runner.at_syscall("clock_gettime"):
            runner.read_clock()
            continue
        if runner.pc() == placed != target:
            while runner.running() and placed <= runner.pc() < target:
                runner.resume("stepi")
            continue
        runner.resume("continue")
    raise RuntimeError("the run did not reach the instruction")


def fault_at(runner, start, target, how, clocks):
    """One run with a fault made at the target's first execution after the
    installed point."""
    result = {"pc": target}
    gdb.execute("delete")
    breakpoint = gdb.Breakpoint(f"*{start['pc']}")
    breakpoint.silent = True  # hit while the program's files are gdb's
    breakpoint.ignore_count = start["count"] - 1
    try:
        try:
            runner.start(first_instruction=False)
        except RuntimeError as error:
            # qemu's stub did not open in time (a loaded machine): the
            # debugger's failure, tried again as any run that fell short.
            raise RuntimeError("the run did not reach the point where the handler is "
                               f"installed: {error}") from error
        if not runner.running() or runner.pc() != start["pc"]:
            raise RuntimeError("the run did not reach the point where the handler is "
                               "installed")
        gdb.execute("delete")
        run_to(runner, target, clocks)
        gdb.execute("delete")
        result["gdb"], result["gdb_error"] = out_of_line_frames()
        runner.stops.clear()
        if how == "null-call":
            gdb.execute("set $pc = 0")
            runner.resume("continue")
        elif how == "undefined":
            inferior = gdb.selected_inferior()
            undefined = runner.arch["undefined"]
            saved = runner.memory(target, len(undefined))
            inferior.write_memory(target, undefined)
            runner.resume("continue")
            stop = runner.stops[-1] if runner.stops else None
            result["stop"] = [getattr(stop, "stop_signal", None),
                              runner.pc() if runner.running() else None]
            if runner.running():
                inferior.write_memory(target, saved)
                runner.resume("continue")  # the SIGILL passed on
        else:
            runner.resume("signal SIGILL")
    except (RuntimeError, gdb.error) as error:
        result["error"] = str(error)
    result["status"], result["hung"], result["stderr"] = runner.finish()
    return result


def fault_with_retries(runner, config, target):
    """fault_at, tried again where the run did not reach the instruction
    before any fault was made: that is the debugger's failure (seldom, on a
    loaded machine), the program's runs being all alike up to there."""
    for _ in range(3):
        result = fault_at(runner, config["start"], target, config["fault"],
                          set(config["clock_syscalls"]))
        if not result.get("error", "").startswith("the run did not reach"):
            break
    return result


def main():
    with open(os.environ["KAVRO_SWEEP_CONFIG"]) as f:
        config = json.load(f)
    runner = Runner(config)
    began = time.monotonic()
    try:
        if config["phase"] == "record":
            answer = record(runner)
        elif config["phase"] == "smash":
            answer = {"runs": [smash_with_retries(runner, config, run)
                               for run in config["runs"]]}
        else:
            answer = {"faults": [fault_with_retries(runner, config, target)
                                 for target in config["targets"]]}
    finally:
        runner.end_now()
    answer["seconds"] = time.monotonic() - began
    with open(config["output"], "w") as f:
        json.dump(answer, f)


main()
