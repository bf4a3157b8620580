"""A fault at every instruction of a run, and the report's stack trace held
against gdb's backtrace at that instruction.

For each program and each path (the normal run, with an empty environment
and its output to a file; the error path, its standard output on /dev/full,
where it writes "error: WriteFailed"), one run is single-stepped under gdb
and every instruction it executes after the fault handler is installed is
listed, in the order of its first execution. Then, for each instruction, a
run of its own stops at that first execution, takes gdb's backtrace there
(gdb unwinds by the compiler's call-frame information in <program>.debug,
which is right at every instruction), makes a fault at exactly that
instruction and lets the program report it (tests/support/sweep_in_gdb.py
says how, natively and under qemu-user's gdb stub). The x86-64 programs run
under gdb; the arm64 and riscv64 ones under qemu-aarch64 and qemu-riscv64
with gdb-multiarch.

Each fault must give, within the time limit, exit status 3 and a report
whose first line is "Illegal instruction at address 0x<instruction>" and
whose frame 0 is that instruction: a hang, a silent death or another line
fails, always. Then the report's frames are compared with gdb's, frame by
frame, by address: the faulting instruction, then each caller's return
address (gdb's frame pc). The addresses are compared, not the names: an
address fixes the function, its offset and the chain of inlined calls that
the report prints for it (whose names and lines tests/e2e/test_lines.py
holds against addr2line), while a name can hide a wrong frame of the same
function. gdb's inlined frames are left out: they share their out-of-line
frame's address and are a single frame of the report.

The agreement is printed per program and path, with every instruction
where the frames differ (function+offset, its place in the frame as
tests/support/frame_rows.py classifies it, and both traces' functions);
--require-agreement fails the test unless they agree at every instruction.

A second kind of fault, "null-call": at the first execution of each
function's entry that the run reaches, the pc is set to 0 in place of
running the function, as a call through a null function pointer from that
call site leaves it (its return address on the stack, or in the link
register). The report must say "Segmentation fault at address 0x0", and its
frames must be gdb's backtrace at that entry with 0 as frame 0: the walk
takes a call's state for a fault's first frame without a rule.

--part full faults at every instruction and every entry; --part fast (make
test) at every instruction of prologues, epilogues, frameless functions and
the edges of a frame's body, at every --stride'th of the rest, and at every
--stride'th entry.

Run: python3 tests/e2e/test_instruction_sweep.py --binary build/kavro
       [--binary build/arm64/kavro] [--part full] [--require-agreement]
"""

import argparse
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
SUPPORT = os.path.join(os.path.dirname(HERE), "support")
sys.path.insert(0, SUPPORT)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
from binutils_answers import Binutils  # noqa: E402
from frame_rows import FrameRows  # noqa: E402
from line_table import rule_changes  # noqa: E402

sys.path.insert(0, HERE)
import normal_run  # noqa: E402

GDB_SCRIPT = os.path.join(SUPPORT, "sweep_in_gdb.py")
SKIPPED = 77
TIME_LIMIT = 5  # seconds for one run; a run takes milliseconds, under qemu a tenth
WORKERS = 2
PATHS = ("normal", "error")
FRAME = re.compile(r"  #([0-9]+) 0x((?:[0-9a-f]{8}){1,2}) (.*)")
# e_machine of the ELF header: how the program is run and which binutils read it.
MACHINES = {0x3E: ("x86-64", ""), 0xB7: ("aarch64", "aarch64-linux-gnu-"),
            0xF3: ("riscv64", "riscv64-linux-gnu-"), 0x28: ("arm", "arm-linux-gnueabihf-")}
# The programs of other processors run under qemu-user's gdb stub.
QEMU = {"aarch64": "qemu-aarch64", "riscv64": "qemu-riscv64", "arm": "qemu-arm"}
KINDS = ("instruction", "null-call")
FAST_KINDS = ("frameless", "prologue", "epilogue", "edge")


def machine(binary):
    with open(binary, "rb") as f:
        header = f.read(20)
    return MACHINES.get(int.from_bytes(header[18:20], "little"))


def missing_tools(arch):
    needed = ["gdb"] if arch == "x86-64" else ["gdb-multiarch", QEMU[arch]]
    return [tool for tool in needed if not shutil.which(tool)]


class Program:
    """A program under the sweep, and what binutils say of its link with
    DWARF."""

    def __init__(self, binary):
        self.binary = os.path.abspath(binary)
        self.debug = self.binary + ".debug"
        self.arch, prefix = machine(self.binary)
        self.binutils = Binutils(prefix)
        found = self.binutils.functions(self.debug)
        names = self.binutils.demangled([symbol for _, _, symbol in found])
        self.functions = [(start, start + size, name)
                          for (start, size, _), name in zip(found, names)]
        text = self.binutils.run("readelf", "--debug-dump=frames-interp", self.debug)
        self.kinds = FrameRows(text, self.binutils.instructions(self.debug)).kinds()
        self.entries = {start for start, _, _ in self.functions}
        # Where the line table's rule mends the call-frame information's,
        # gdb's backtrace is wrong: {the address: the one before it}.
        self.mended = rule_changes(self.debug, self.binutils)[1]
        self.bias = 0  # where the runs place the image (gdb and qemu: one place)

    def place(self, recorded):
        """Takes the load bias from a recorded run: where its _start ran."""
        start = next(start for start, _, name in self.functions if name == "_start")
        self.bias = recorded["entry"] - start

    def where(self, address, lookup=None):
        """function+0xoffset of an address, the function looked up at
        `lookup` (a return address's: address - 1)."""
        lookup = address if lookup is None else lookup
        for start, end, name in self.functions:
            if start + self.bias <= lookup < end + self.bias:
                return f"{name}+{address - start - self.bias:#x}"
        return f"{address:#x}"

    def kind(self, address):
        return self.kinds.get(address - self.bias, "no rows")


def run_gdb(program, config, folder, limit):
    """Runs sweep_in_gdb.py with `config`; its answer."""
    config = dict(config, program=program.binary, symbols=program.debug, arch=program.arch,
                  qemu=shutil.which(QEMU[program.arch]) if program.arch in QEMU else None,
                  folder=folder, time_limit=TIME_LIMIT,
                  output=os.path.join(folder, "answer.json"))
    if config["stdout"] == "file":
        config["stdout"] = os.path.join(folder, "stdout")
    path = os.path.join(folder, "config.json")
    with open(path, "w") as f:
        json.dump(config, f)
    gdb = "gdb" if program.arch == "x86-64" else "gdb-multiarch"
    done = subprocess.run([gdb, "-nx", "-batch", "-x", GDB_SCRIPT], capture_output=True,
                          text=True, timeout=limit, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, KAVRO_SWEEP_CONFIG=path))
    if not os.path.exists(config["output"]):
        raise RuntimeError(f"gdb gave no answer (status {done.returncode}):\n"
                           + done.stdout[-3000:] + done.stderr[-3000:])
    with open(config["output"]) as f:
        return json.load(f)


def record(program, path, folder):
    stdout = "file" if path == "normal" else "/dev/full"
    answer = run_gdb(program, {"phase": "record", "stdout": stdout}, folder, 600)
    # The stepped run must itself be the path it stands for.
    if path == "normal":
        wrong = (answer["status"] != 0 or answer["stderr"]
                 or not answer["stdout"].endswith("\nTOTAL EXECUTION TIME: 12.345us\n"))
    else:
        wrong = answer["status"] != 1 or answer["stderr"] != "error: WriteFailed\n"
    if wrong or answer["hung"] or answer["start"] is None:
        del answer["instructions"]
        raise RuntimeError(f"the stepped {path} run went wrong: {answer}")
    program.place(answer)
    return answer


def faults(program, path, recorded, targets, folder, kind):
    """The answers for the targets, shared among WORKERS gdbs."""
    stdout = "file" if path == "normal" else "/dev/full"
    shares = [targets[i::WORKERS] for i in range(WORKERS)]

    def work(index):
        own = os.path.join(folder, f"worker{index}")
        os.makedirs(own, exist_ok=True)
        config = {"phase": "faults", "stdout": stdout, "start": recorded["start"],
                  "clock_syscalls": recorded["clock_syscalls"],
                  "targets": shares[index],
                  "fault": "null-call" if kind == "null-call"
                  else "undefined" if program.arch == "x86-64" else "signal"}
        return run_gdb(program, config, own, 60 + len(shares[index]) * (TIME_LIMIT + 1))

    with ThreadPoolExecutor(WORKERS) as pool:
        answers = list(pool.map(work, range(WORKERS)))
    by_pc = {a["pc"]: a for answer in answers for a in answer["faults"]}
    return [by_pc[target] for target in targets]


def reported_frames(lines):
    return [int(match.group(2), 16) for match in map(FRAME.match, lines) if match]


def judge(answer, kind):
    """(failure or None, agrees, note or None): the rules every fault holds,
    then whether the report's frames are gdb's (for a null call, gdb's at
    the entry with 0 in place of the entry)."""
    pc = answer["pc"] if kind == "instruction" else 0
    if answer.get("error"):
        return f"the sweep could not fault there: {answer['error']}", False, None
    if answer["hung"]:
        return "the report hung (killed at the time limit)", False, None
    text = answer["stderr"]
    # On the error path the error line, or the part of it written before
    # the fault, comes first; the report follows it. Noted, as the stream
    # leaves them: a report on the same line as a part of it, and the line
    # written twice (a fault in the write of the line, after its system
    # call: the report sends the stream's buffer again).
    note = None
    line = normal_run.WRITE_FAILED_LINE.decode()
    whole = 0
    while text.startswith(line):
        whole += 1
        text = text[len(line):]
    part = next((length for length in range(len(line) - 1, 0, -1)
                 if text.startswith(line[:length])), 0)
    if part:
        note = "after a part of the error line"
        text = text[part:]
    elif whole > 1:
        note = "after the error line twice"
    lines = text.splitlines()
    first = (f"Illegal instruction at address {pc:#x}" if kind == "instruction"
             else "Segmentation fault at address 0x0")
    if answer["status"] != 3 or not lines or lines[0] != first:
        return (f"exit status {answer['status']} with {lines[:1]}, not 3 with {first!r}",
                False, None)
    reported = reported_frames(lines[1:])
    if not reported or reported[0] != pc:
        return f"frame 0 is not the faulting instruction: {lines[1:2]}", False, None
    if answer.get("gdb_error"):
        return f"gdb's backtrace failed: {answer['gdb_error']}", False, None
    expected = [frame[0] for frame in answer["gdb"]]
    if kind == "null-call":
        expected[:1] = [0]
    return None, reported == expected, note


def describe(program, answer, kind):
    """One instruction where the frames differ: where, its kind, both
    traces' functions."""
    def trace(addresses):
        return " < ".join(program.where(address, address - (i > 0))
                          for i, address in enumerate(addresses))

    where = program.kind(answer["pc"]) if kind == "instruction" else "entry, pc set to 0"
    return (f"    {program.where(answer['pc'])} ({where})\n"
            f"      report: {trace(reported_frames(answer['stderr'].splitlines()))}\n"
            f"      gdb:    {trace([pc for pc, _ in answer['gdb']])}\n")


def trust_the_instruction_before(program, answers):
    """At an instruction where the line table mends the compiler's
    call-frame information, which gdb unwinds by, gdb's callers are taken
    from its backtrace at the instruction before (the one that moved the
    stack pointer, the rule right there), which must have been faulted
    too."""
    by_pc = {answer["pc"]: answer for answer in answers}
    for answer in answers:
        before = program.mended.get(answer["pc"] - program.bias)
        if before is None:
            continue
        earlier = by_pc.get(before + program.bias, {})
        if "gdb" in earlier and "gdb" in answer:
            answer["gdb"] = answer["gdb"][:1] + earlier["gdb"][1:]
        else:
            answer["error"] = ("gdb's callers here are wrong, and the instruction "
                               "before was not faulted")


def sweep(program, label, path, kind, part, stride, folder, done, recorded):
    """Sweeps one program's path with one kind of fault; (summary, failures,
    disagreements text). The fast part leaves out the targets in `done`
    (faulted on another path) and adds the ones it faults to it."""
    began = time.monotonic()
    instructions = recorded["instructions"]
    if kind == "null-call":
        entries = [pc for pc in instructions if pc - program.bias in program.entries]
        targets = [pc for pc in (entries if part == "full" else entries[::stride])
                   if part == "full" or pc not in done]
        done.update(targets)
    elif part == "full":
        targets = instructions
    else:
        rest = [pc for pc in instructions if program.kind(pc) not in FAST_KINDS]
        sample = set(rest[::stride])
        targets = [pc for pc in instructions
                   if (program.kind(pc) in FAST_KINDS or pc in sample) and pc not in done]
        done.update(targets)
    answers = faults(program, path, recorded, targets, folder, kind)
    if kind == "instruction":
        trust_the_instruction_before(program, answers)
    failures = []
    disagreements = []
    agreed = 0
    notes = {}
    for answer in answers:
        failure, agrees, note = judge(answer, kind)
        if note:
            notes[note] = notes.get(note, 0) + 1
        if failure:
            failures.append(f"    {program.where(answer['pc'])}: {failure}\n")
        elif agrees:
            agreed += 1
        else:
            disagreements.append(answer)
    kinds = {}
    for answer in disagreements:
        row = program.kind(answer["pc"]) if kind == "instruction" else "entry"
        kinds[row] = kinds.get(row, 0) + 1
    summary = {"program": label, "path": path, "kind": kind, "part": part,
               "instructions": len(instructions), "faulted": len(targets), "agreed": agreed,
               "failed": len(failures), "disagreeing_by_kind": kinds,
               "notes": notes,
               "seconds": round(time.monotonic() - began, 1)}
    text = "".join(describe(program, answer, kind) for answer in disagreements)
    return summary, failures, text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", action="append", required=True,
                        help="a program built by kavro_lined_executable, its .debug beside it")
    parser.add_argument("--label", action="append", default=[],
                        help="a name for each --binary in the summary")
    parser.add_argument("--path", action="append", choices=PATHS,
                        help="the paths to sweep (default: both)")
    parser.add_argument("--part", choices=("fast", "full"), default="fast")
    parser.add_argument("--kind", action="append", choices=KINDS,
                        help="the kinds of fault (default: both)")
    parser.add_argument("--stride", type=int, default=8,
                        help="fast part: every how many of a frame's body instructions")
    parser.add_argument("--require-agreement", action="store_true",
                        help="fail unless the frames agree at every instruction faulted")
    parser.add_argument("--summary", help="also write the summaries to this JSON file")
    options = parser.parse_args()

    programs = []
    for index, binary in enumerate(options.binary):
        found = machine(binary)
        if found is None:
            parser.error(f"{binary}: neither x86-64, aarch64 nor riscv64")
        missing = missing_tools(found[0])
        if missing:
            print(f"Instruction sweep skipped for {binary}: it needs {', '.join(missing)}; "
                  f"install with: apt-get install gdb gdb-multiarch qemu-user")
            continue
        label = options.label[index] if index < len(options.label) else binary
        programs.append((Program(binary), label))
    if not programs:
        return SKIPPED

    summaries = []
    failed = False
    with tempfile.TemporaryDirectory() as scratch:
        for index, (program, label) in enumerate(programs):
            done = {kind: set() for kind in KINDS}
            for path in options.path or PATHS:
                folder = os.path.join(scratch, f"{index}-{path}")
                os.makedirs(folder)
                recorded = record(program, path, folder)
                for kind in options.kind or KINDS:
                    own = os.path.join(folder, kind)
                    os.makedirs(own)
                    summary, failures, text = sweep(program, label, path, kind, options.part,
                                                    options.stride, own, done[kind], recorded)
                    summaries.append(summary)
                    share = 100 * summary["agreed"] / max(summary["faulted"], 1)
                    what = ("instructions faulted" if kind == "instruction"
                            else "entries made null calls")
                    print(f"{label}, {path} path, {kind}: the report's frames are gdb's at "
                          f"{summary['agreed']} of {summary['faulted']} {what} "
                          f"({share:.1f}%; {summary['instructions']} instructions run after the "
                          f"handler is installed); {summary['failed']} failed; "
                          f"{summary['seconds']} s")
                    for note, count in sorted(summary["notes"].items()):
                        print(f"  {count} reports came {note}")
                    if summary["disagreeing_by_kind"]:
                        print("  disagreeing, by kind: " + ", ".join(
                            f"{row} {count}" for row, count in
                            sorted(summary["disagreeing_by_kind"].items())))
                    if failures:
                        failed = True
                        print("  FAILED at:\n" + "".join(failures), end="")
                    if options.part == "full" and summary["faulted"] == 0:
                        # A whole sweep that found nothing to fault tested nothing.
                        failed = True
                        print(f"  FAILED: no {what} on a path of "
                              f"{summary['instructions']} instructions")
                    if text:
                        failed = failed or options.require_agreement
                        print("  frames differ at:\n" + text, end="")
    if options.summary:
        with open(options.summary, "w") as f:
            json.dump(summaries, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
