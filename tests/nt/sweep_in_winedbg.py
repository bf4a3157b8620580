"""Runs inside gdb (gdb -batch -x): the instruction sweep of kavro.exe under
Wine, through Wine's gdb proxy (winedbg --gdb), for
tests/nt/test_instruction_sweep_nt.py, which says what it is for.

Each run is a winedbg of its own, started here (a session of the proxy
serves one process), on the port the configuration gives. Only kavro.exe's
own instructions are stepped and faulted: a call into a system DLL is run
through to its return. The configuration (JSON, named by
KAVRO_SWEEP_CONFIG) gives the places the driver found in the program's
disassembly: `installed` (after RtlAddVectoredExceptionHandler's call),
`clock_returns` (after each RtlGetSystemTimePrecise call: the clock gets a
fixed reading there, so every run takes the same instructions), the import
slots of NtWriteFile and the image's code range. What the program writes
is read at NtWriteFile's entry (its buffer and length, the 6th and 7th
arguments, on the stack), and the call is made to succeed there: a process
that winedbg starts does not get the proxy's standard handles, and its
writes would fail (the error path, whose report stops at the first failed
write).

  record  every kavro.exe instruction in the order of its first execution
          after the handler is installed;
  faults  for each target: gdb's backtrace at its first execution, then an
          undefined instruction (ud2) written over it; at the fault the
          bytes go back and the exception is passed on (not handled by the
          debugger), and what the program writes after it is its report.
          With "fault": "null-call", each target is a function's entry and
          the pc is set to 0 there instead: a call through a null function
          pointer from that call site.
"""

import json
import os
import subprocess
import threading
import time

import gdb

UNDEFINED = bytes.fromhex("0f0b")  # ud2


def clock_reading(index):
    """RtlGetSystemTimePrecise's answer for its read number `index`: 100 ns
    units, 12.3 us apart."""
    return 133_000_000_000_000_000 + index * 123


class Session:
    def __init__(self, config):
        self.config = config
        self.process = None
        self.timer = None
        self.timed_out = False
        self.exits = []
        self.stops = []
        gdb.events.exited.connect(lambda event: self.exits.append(
            getattr(event, "exit_code", None)))
        gdb.events.stop.connect(self.stops.append)
        for command in ("set pagination off", "set confirm off", "set width 0",
                        "set auto-solib-add off", "set print thread-events off",
                        "set print inferior-events off"):
            gdb.execute(command)
        gdb.execute("file " + config["symbols"])
        self.low, self.high = config["code"]

    def start(self):
        self.process = None
        self.exits.clear()
        self.timed_out = False
        self.clock_reads = 0
        self.written = []
        self.timer = threading.Timer(self.config["time_limit"], self.kill)
        self.timer.start()
        port = str(self.config["port"])
        with open(os.devnull, "wb") as null:
            self.process = subprocess.Popen(
                [self.config["wine"], "winedbg", "--gdb", "--no-start", "--port", port,
                 self.config["program"]], env=self.config["environment"],
                stdin=subprocess.DEVNULL, stdout=null, stderr=null)
        deadline = time.monotonic() + self.config["time_limit"]
        while True:
            try:
                gdb.execute(f"target remote localhost:{port}", to_string=True)
                break
            except gdb.error:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("winedbg's gdb proxy did not open")
                time.sleep(0.05)
        inferior = gdb.selected_inferior()
        self.write_entry = int.from_bytes(
            bytes(inferior.read_memory(self.config["nt_write_file_slot"], 8)), "little")

    def kill(self):
        self.timed_out = True
        if self.process is not None:
            self.process.kill()

    def running(self):
        inferior = gdb.selected_inferior()
        return inferior.is_valid() and inferior.pid != 0 and bool(inferior.threads())

    def resume(self, command):
        try:
            gdb.execute(command, to_string=True)
        except gdb.error:
            if self.running() and not self.timed_out:
                raise

    def pc(self):
        return int(gdb.parse_and_eval("$pc")) & (2**64 - 1)

    def register(self, name):
        return int(gdb.parse_and_eval(name)) & (2**64 - 1)

    def word(self, address, size=8):
        return int.from_bytes(bytes(gdb.selected_inferior().read_memory(address, size)),
                              "little")

    def at_special(self):
        """Handles a stop at NtWriteFile's entry or after a clock read; True
        when it was one."""
        pc = self.pc()
        if pc == self.write_entry:
            # NtWriteFile(handle, event, apc, apc context, I/O status block,
            # buffer, length, ...): the bytes are kept and the call made to
            # succeed, whole, without running it.
            inferior = gdb.selected_inferior()
            stack = self.register("$rsp")
            status_block = self.word(stack + 0x28)
            buffer, length = self.word(stack + 0x30), self.word(stack + 0x38, 4)
            self.written.append(bytes(inferior.read_memory(buffer, length)))
            inferior.write_memory(status_block, bytes(8) + length.to_bytes(8, "little"))
            gdb.execute("set $rax = 0")
            gdb.execute(f"set $rip = {self.word(stack)}")
            gdb.execute(f"set $rsp = {stack + 8}")
            return True
        if pc in self.config["clock_returns"] and self.clock_reads >= 0:
            gdb.execute(f"set $rax = {clock_reading(self.clock_reads)}")
            self.clock_reads += 1
            self.clock_reads_here = pc
            return True
        return False

    def finish(self):
        gdb.execute("delete")
        gdb.Breakpoint(f"*{self.write_entry}")
        while self.running() and not self.timed_out:
            self.resume("continue")
            if self.running():
                self.at_special()
        if self.timer is not None:
            self.timer.cancel()
        if self.running():
            try:
                gdb.execute("kill", to_string=True)
            except gdb.error:
                pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        status = self.exits[-1] if self.exits else self.process.returncode
        return status, self.timed_out


def run_to_installed(session):
    gdb.execute("delete")
    gdb.Breakpoint(f"*{session.config['installed']}", temporary=True)
    session.resume("continue")
    if not session.running() or session.pc() != session.config["installed"]:
        raise RuntimeError("the run did not reach the point where the handler is installed")


def frames():
    """gdb's out-of-line frames within kavro.exe's code."""
    result = []
    try:
        frame = gdb.newest_frame()
        while frame is not None:
            if frame.type() != gdb.INLINE_FRAME:
                result.append(int(frame.pc()))
            frame = frame.older()
    except gdb.error as error:
        return result, str(error)
    return result, None


def record(session):
    session.start()
    run_to_installed(session)
    gdb.execute("delete")
    gdb.Breakpoint(f"*{session.write_entry}")
    seen, order, steps = set(), [], 0
    low, high = session.low, session.high
    last = []
    while session.running() and not session.timed_out:
        pc = session.pc()
        last = (last + [pc])[-8:]
        if low <= pc < high:
            if pc not in seen:
                seen.add(pc)
                order.append(pc)
            if pc in session.config["clock_returns"]:
                session.at_special()
            session.resume("stepi")
            steps += 1
            continue
        # In a system DLL, at the entry of a function that kavro.exe called:
        # run it through to its return.
        if pc == session.write_entry:
            session.at_special()
        back = session.word(session.register("$rsp"))
        if not low <= back < high:
            raise RuntimeError(f"stepped out of kavro.exe at {pc:#x}, not at a call")
        gdb.Breakpoint(f"*{back}", temporary=True)
        session.resume("continue")
        while session.running() and session.pc() == session.write_entry:
            session.at_special()
            session.resume("continue")
    status, hung = session.finish()
    return {"instructions": order, "steps": steps, "status": status, "hung": hung,
            "last": last,
            "written": b"".join(session.written).decode(errors="replace")}


def functions(session):
    """The functions of kavro.exe that the run enters after the handler is
    installed, in the order of their first entry: a breakpoint at each
    function's start, taken away at its first hit (stepping each
    instruction through the proxy takes tens of milliseconds)."""
    session.start()
    run_to_installed(session)
    gdb.execute("delete")
    gdb.execute("set breakpoint always-inserted on")
    starts = set(session.config["function_starts"])
    breakpoints = {start: gdb.Breakpoint(f"*{start}") for start in starts}
    gdb.Breakpoint(f"*{session.write_entry}")
    entered = []
    while session.running() and not session.timed_out:
        session.resume("continue")
        if not session.running():
            break
        pc = session.pc()
        if pc in breakpoints:
            entered.append(pc)
            breakpoints.pop(pc).delete()
        else:
            session.at_special()
    gdb.execute("set breakpoint always-inserted off")
    status, hung = session.finish()
    return {"functions": entered, "status": status, "hung": hung,
            "written": b"".join(session.written).decode(errors="replace")}


def fault_at(session, target):
    result = {"pc": target}
    try:
        session.start()
        run_to_installed(session)
        gdb.execute("delete")
        gdb.Breakpoint(f"*{target}", temporary=True)
        gdb.Breakpoint(f"*{session.write_entry}")
        for address in session.config["clock_returns"]:
            if address != target:
                gdb.Breakpoint(f"*{address}")
        while session.running() and not session.timed_out:
            if session.pc() == target:
                break
            session.at_special()
            session.resume("continue")
        if not session.running() or session.pc() != target:
            raise RuntimeError("the run did not reach the instruction")
        if target in session.config["clock_returns"]:
            session.at_special()
        gdb.execute("delete")
        result["gdb"], result["gdb_error"] = frames()
        inferior = gdb.selected_inferior()
        null_call = session.config.get("fault") == "null-call"
        saved = bytes(inferior.read_memory(target, len(UNDEFINED)))
        if null_call:
            gdb.execute("set $pc = 0")
        else:
            inferior.write_memory(target, UNDEFINED)
        session.written.clear()
        session.stops.clear()
        session.resume("continue")
        stop = session.stops[-1] if session.stops else None
        result["stop"] = getattr(stop, "stop_signal", None)
        if session.running():
            if not null_call:
                inferior.write_memory(target, saved)
            gdb.Breakpoint(f"*{session.write_entry}")
            session.resume("continue")  # the exception passed on
            if session.running():
                session.at_special()
    except (RuntimeError, gdb.error) as error:
        result["error"] = str(error)
    if session.process is None:
        result["status"], result["hung"] = None, False
    else:
        result["status"], result["hung"] = session.finish()
    result["written"] = b"".join(session.written).decode(errors="replace")
    return result


def main():
    with open(os.environ["KAVRO_SWEEP_CONFIG"]) as f:
        config = json.load(f)
    session = Session(config)
    began = time.monotonic()
    try:
        if config["phase"] == "record":
            answer = record(session)
        elif config["phase"] == "functions":
            answer = functions(session)
        else:
            answer = {"faults": []}
            for target in config["targets"]:
                if time.time() > config.get("deadline", float("inf")):
                    break  # the rest left unfaulted: the driver counts them
                for _ in range(3):
                    result = fault_at(session, target)
                    if not result.get("error", "").startswith(("the run did not reach",
                                                                "winedbg's")):
                        break
                answer["faults"].append(result)
                with open(config["output"] + ".partial", "w") as f:
                    json.dump(answer, f)
    finally:
        if session.process is not None and session.process.poll() is None:
            session.process.kill()
    answer["seconds"] = time.monotonic() - began
    with open(config["output"], "w") as f:
        json.dump(answer, f)


main()
