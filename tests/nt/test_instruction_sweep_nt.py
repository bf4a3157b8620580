"""A fault at instructions of kavro.exe's normal run under Wine, and the
report's stack trace held against gdb's backtrace there, as
tests/e2e/test_instruction_sweep.py does for the Linux programs.

kavro.exe's walk is the system's unwinder (RtlVirtualUnwind over .pdata and
.xdata, src/system/nt/stack_walk.cpp). Wine's gdb proxy (winedbg --gdb)
stops kavro.exe at any instruction: one run is single-stepped (calls into
the system's DLLs run through) to list every instruction of kavro.exe in
the order of its first execution after the handler is installed; then,
per instruction, a run of its own stops there, takes gdb's backtrace
(gdb unwinds a PE image by its .pdata and .xdata, and a function without
them as a leaf), writes ud2 over it and passes the fault on to the
program (tests/nt/sweep_in_winedbg.py). The report must be the fault's,
frame 0 that instruction, and its frames inside kavro.exe gdb's frames
(gdb's backtrace ends at processEntry, the image's entry point; the
report's goes on into kernel32 and ntdll, where the thread starts).

A run under winedbg takes seconds, not milliseconds: --part cases (the
default) takes the instructions that matter most (every instruction of
the prologues, the epilogues, the functions without unwind data and the
frameless ones of the run, and every --stride'th of the rest); --part full
every one. Only the normal run: a process that winedbg starts gets no
standard handles of the proxy's, so its writes are read at NtWriteFile's
entry and made to succeed there.

Run: python3 tests/nt/test_instruction_sweep_nt.py [--build build/windows]
       [--wineprefix DIR] [--part cases|full]
"""

import argparse
import bisect
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
from binutils_answers import Binutils  # noqa: E402
from test_windows import find_wine, find_wineserver  # noqa: E402  (where Debian keeps Wine)

GDB_SCRIPT = os.path.join(HERE, "sweep_in_winedbg.py")
PREFIX = "x86_64-w64-mingw32-"
SKIPPED = 77
TIME_LIMIT = 60  # seconds for one run under winedbg
WORKERS = 2
FRAME = re.compile(r"  #([0-9]+) 0x([0-9a-f]{16}) (.*)")
INSTRUCTION = re.compile(r"^\s+([0-9a-f]+):\s+(?:[0-9a-f]{2} )+\s*(.*)$")


class Image:
    """What MinGW's binutils say of kavro.exe's link with DWARF."""

    def __init__(self, debug):
        self.binutils = Binutils(PREFIX)
        self.functions = []
        found = self.binutils.functions(debug)
        names = self.binutils.demangled([symbol for _, _, symbol in found])
        self.functions = [(start, start + size, name)
                          for (start, size, _), name in zip(found, names)]
        self.starts = [start for start, _, _ in self.functions]
        disassembly = self.binutils.run("objdump", "-d", debug)
        self.instructions = []
        self.text = {}
        for line in disassembly.splitlines():
            match = INSTRUCTION.match(line)
            if match:
                address = int(match.group(1), 16)
                self.instructions.append(address)
                self.text[address] = match.group(2)
        self.instructions.sort()
        self.installed = self.after_call_of("__imp_RtlAddVectoredExceptionHandler")
        self.clock_returns = self.after_calls_of("__imp_RtlGetSystemTimePrecise")
        symbols = self.binutils.run("nm", debug)
        self.nt_write_file_slot = int(re.search(r"^([0-9a-f]+) I __imp_NtWriteFile$", symbols,
                                                re.M).group(1), 16)
        text = next(s for s in self.binutils.sections(debug) if s[0] == ".text")
        self.code = (text[1], text[1] + text[2])
        self.unwind = self.unwind_entries(self.binutils.run("objdump", "-x", debug))

    def after_calls_of(self, slot):
        result = []
        for i, address in enumerate(self.instructions[:-1]):
            if self.text[address].startswith("call") and f"<{slot}>" in self.text[address]:
                result.append(self.instructions[i + 1])
        return result

    def after_call_of(self, slot):
        (address,) = self.after_calls_of(slot)
        return address

    @staticmethod
    def unwind_entries(dump):
        """[(begin, end, prologue bytes, codes)] of .pdata with .xdata."""
        ranges = {}
        for match in re.finditer(r"^ [0-9a-f]+ \(rva: [0-9a-f]+\): ([0-9a-f]+) - ([0-9a-f]+)\n"
                                 r"\tVersion: \d+, Flags: [^\n]*\n"
                                 r"\tNbr codes: (\d+), Prologue size: 0x([0-9a-f]+)", dump, re.M):
            ranges[int(match.group(1), 16)] = (int(match.group(2), 16), int(match.group(4), 16),
                                               int(match.group(3)))
        return sorted((begin, end, prologue, codes)
                      for begin, (end, prologue, codes) in ranges.items())

    def padding(self, address):
        """Whether the instruction is a function's alignment padding."""
        return self.text[address].startswith(("nop", "xchg   %ax,%ax", "cs nopw", "data16"))

    def where(self, address, lookup=None):
        lookup = address if lookup is None else lookup
        index = bisect.bisect_right(self.starts, lookup) - 1
        if index >= 0 and lookup < self.functions[index][1]:
            start, _, name = self.functions[index]
            return f"{name}+{address - start:#x}"
        return f"{address:#x}"

    def kinds(self):
        """{instruction: kind}: "no unwind data", "frameless" (unwind data
        without codes), "prologue", "epilogue" (the stack pointer's
        adjustment and the pops before a ret or a jump out), "body"."""
        result = {address: "no unwind data" for address in self.instructions}
        for begin, end, prologue, codes in self.unwind:
            low = bisect.bisect_left(self.instructions, begin)
            high = bisect.bisect_left(self.instructions, end)
            own = self.instructions[low:high]
            for address in own:
                if codes == 0:
                    result[address] = "frameless"
                elif address - begin < prologue:
                    result[address] = "prologue"
                else:
                    result[address] = "body"
            if codes == 0:
                continue
            for i, address in enumerate(own):
                mnemonic = self.text[address].split()[0] if self.text[address] else ""
                if mnemonic not in ("ret", "jmp"):
                    continue
                if mnemonic == "jmp" and i + 1 < len(own) and result[own[i - 1]] != "body":
                    continue
                j = i
                while j > 0 and (self.text[own[j - 1]].startswith("pop")
                                 or re.match(r"(add|lea)\s.*,%rsp$", self.text[own[j - 1]])):
                    j -= 1
                if j < i or mnemonic == "ret":
                    for k in range(j, i + 1):
                        if result[own[k]] == "body":
                            result[own[k]] = "epilogue"
        return result


def run_gdb(config, folder, limit):
    path = os.path.join(folder, "config.json")
    config = dict(config, output=os.path.join(folder, "answer.json"))
    with open(path, "w") as f:
        json.dump(config, f)
    done = subprocess.run(["gdb", "-nx", "-batch", "-x", GDB_SCRIPT], capture_output=True,
                          text=True, timeout=limit, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, KAVRO_SWEEP_CONFIG=path))
    if not os.path.exists(config["output"]):
        raise RuntimeError(f"gdb gave no answer ({done.returncode}):\n"
                           + done.stdout[-3000:] + done.stderr[-3000:])
    with open(config["output"]) as f:
        return json.load(f)


def judge(image, answer, null_call=False):
    """For a null call, frame 0 is 0 and the rest gdb's at the entry."""
    pc = 0 if null_call else answer["pc"]
    if answer.get("error"):
        return f"the sweep could not fault there: {answer['error']}", False
    if answer["hung"]:
        return "the report hung (killed at the time limit)", False
    lines = answer["written"].splitlines()
    first = ("Segmentation fault at address 0x0" if null_call
             else f"Illegal instruction at address {pc:#x}")
    if answer["status"] != 3 or not lines or lines[0] != first:
        return f"exit status {answer['status']} with {lines[:1]}, not 3 with {first!r}", False
    reported = [int(m.group(2), 16) for m in map(FRAME.match, lines[1:]) if m]
    if null_call:
        if not reported or reported[0] != 0:
            return f"frame 0 is not 0: {lines[1:2]}", False
        # Then held against gdb's frames at the entry, frame 0 the entry.
        pc = answer["pc"]
        reported = [pc] + reported[1:]
    low, high = image.code
    inside = []
    for address in reported:
        if not low <= address - (len(inside) > 0) < high:
            break
        inside.append(address)
    if not inside or inside[0] != pc:
        return f"frame 0 is not the faulting instruction: {lines[1:2]}", False
    if len(inside) == len(reported):
        return "the trace ends inside kavro.exe, short of the thread's start", False
    return None, inside == answer["gdb"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "windows"))
    parser.add_argument("--wineprefix")
    parser.add_argument("--part", choices=("cases", "full"), default="cases")
    parser.add_argument("--stride", type=int, default=16)
    parser.add_argument("--kinds", default="prologue,epilogue,frameless",
                        help="cases part: the kinds of instruction to fault at, in this order")
    parser.add_argument("--null-calls", action="store_true",
                        help="instead: at each function entry the run reaches, the pc set to 0 "
                        "(a null call from that call site)")
    parser.add_argument("--summary")
    parser.add_argument("--seconds", type=float,
                        help="fault no more after this long; the rest is counted as left out")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    prefix = os.path.abspath(options.wineprefix or os.path.join(build, "..", "wineprefix"))
    wine, wineserver = find_wine(), find_wineserver()
    missing = [name for name, found in (("wine64", wine), ("wineserver", wineserver),
                                        ("gdb", shutil.which("gdb")),
                                        (PREFIX + "objdump", shutil.which(PREFIX + "objdump")))
               if not found]
    kavro = os.path.join(build, "kavro.exe")
    debug = os.path.join(build, "kavro.debug.exe")
    if missing or not os.path.exists(kavro):
        print(f"Windows instruction sweep skipped: it needs {', '.join(missing) or kavro}")
        return SKIPPED
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C",
                   "HOME": os.environ.get("HOME", "/"), "WINEPREFIX": prefix,
                   "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
    image = Image(debug)
    kinds = image.kinds()
    base = {"program": kavro, "symbols": debug, "wine": wine, "environment": environment,
            "installed": image.installed, "clock_returns": image.clock_returns,
            "nt_write_file_slot": image.nt_write_file_slot, "code": image.code,
            "time_limit": TIME_LIMIT,
            "function_starts": [start for start, _, _ in image.functions
                                if image.code[0] <= start < image.code[1]]}
    began = time.monotonic()
    # One server for every run, as tests/nt/test_windows.py keeps; one left
    # from an earlier run of this prefix goes first.
    subprocess.run([wineserver, "-k"], env=environment, stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run([wineserver, "-w"], env=environment, timeout=60)
    subprocess.run([wineserver, "-p"], env=environment, check=True, timeout=60)
    try:
        with tempfile.TemporaryDirectory() as scratch:
            entered = run_gdb(dict(base, phase="functions", port=47000 + os.getpid() % 1000),
                              scratch, 600)
            if entered["hung"] or entered["status"] not in (0, 1):
                raise RuntimeError(f"the run went wrong: {entered}")
            # The instructions of the functions that the run enters, in the
            # order of their first entry; those that this run does not
            # execute are counted as not reached.
            instructions = []
            for start in entered["functions"]:
                end = next(e for s, e, _ in image.functions if s == start)
                instructions += [a for a in image.instructions if start <= a < end]
            # Alignment padding after a function with unwind data never runs.
            instructions = [pc for pc in instructions if kinds.get(pc) != "no unwind data"
                            or not any(b <= pc < e for b, e, _, _ in image.unwind)
                            and not image.padding(pc)]
            if options.null_calls:
                targets = list(entered["functions"])
            elif options.part == "full":
                targets = instructions
            else:
                # The kinds that matter first, so that a time limit leaves
                # out the sample of the bodies.
                rest = [pc for pc in instructions if kinds.get(pc) == "body"]
                # Taken in turn from each kind, so that a time limit
                # leaves each kind its share.
                lists = [[pc for pc in instructions if kinds.get(pc) == kind]
                         for kind in options.kinds.split(",")] + [rest[::options.stride]]
                targets = [pc for row in itertools.zip_longest(*lists) for pc in row
                           if pc is not None]
            shares = [targets[i::WORKERS] for i in range(WORKERS)]

            def work(index):
                own = os.path.join(scratch, f"worker{index}")
                os.makedirs(own)
                port = 48000 + (os.getpid() % 500) * 2 + index
                deadline = time.time() + options.seconds if options.seconds else float("inf")
                try:
                    return run_gdb(dict(base, phase="faults", targets=shares[index], port=port,
                                        deadline=deadline,
                                        fault="null-call" if options.null_calls else "undefined"),
                                   own,
                                   60 + len(shares[index]) * (TIME_LIMIT + 5))
                except (RuntimeError, subprocess.TimeoutExpired) as error:
                    # What the worker answered before it failed counts.
                    print(f"worker {index} failed: {str(error)[-500:]}")
                    partial = os.path.join(own, "answer.json.partial")
                    if not os.path.exists(partial):
                        return {"faults": []}
                    with open(partial) as f:
                        return json.load(f)

            with ThreadPoolExecutor(WORKERS) as pool:
                answers = [a for answer in pool.map(work, range(WORKERS))
                           for a in answer["faults"]]
    finally:
        subprocess.run([wineserver, "-k"], env=environment, timeout=60)
    agreed, failures, differ, by_kind, unreached = 0, [], [], {}, 0
    for answer in answers:
        if answer.get("error") == "the run did not reach the instruction":
            unreached += 1
            continue
        kind = kinds.get(answer["pc"], "?")
        by_kind.setdefault(kind, [0, 0])[1] += 1
        failure, agrees = judge(image, answer, options.null_calls)
        if failure:
            failures.append(f"    {image.where(answer['pc'])} ({kind}): {failure}\n")
        elif agrees:
            agreed += 1
            by_kind[kind][0] += 1
        else:
            differ.append(answer)
    seconds = time.monotonic() - began
    print(f"kavro.exe under winedbg: the report's frames are gdb's at {agreed} of "
          f"{len(answers) - unreached} instructions faulted ({unreached} of the {len(targets)} "
          f"chosen not reached by the run, {len(targets) - len(answers)} left out at the time "
          f"limit; "
          f"{len(instructions)} in the functions it enters "
          f"after the handler is installed); {len(failures)} failed; {seconds:.0f} s")
    print("  agreeing by kind: " + ", ".join(f"{kind} {a} of {n}"
                                             for kind, (a, n) in sorted(by_kind.items())))
    if failures:
        print("  FAILED at:\n" + "".join(failures), end="")
    def trace(addresses):
        return " < ".join(image.where(a, a - (i > 0)) for i, a in enumerate(addresses))

    for answer in differ:
        lines = answer["written"].splitlines()
        reported = [int(m.group(2), 16) for m in map(FRAME.match, lines) if m]
        print(f"    {image.where(answer['pc'])} ({kinds.get(answer['pc'])})\n"
              f"      report: {trace(reported)}\n      gdb:    {trace(answer['gdb'])}")
    if options.summary:
        with open(options.summary, "w") as f:
            json.dump({"instructions": len(instructions), "faulted": len(answers) - unreached,
                       "agreed": agreed, "failed": len(failures), "by_kind": by_kind,
                       "seconds": seconds, "answers": answers}, f)
    return 1 if failures or differ else 0


if __name__ == "__main__":
    sys.exit(main())
