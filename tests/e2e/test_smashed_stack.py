"""Reports from a smashed stack: the stack overwritten at points of a run,
then a fault there; every report must come, whole, with the frames below
the damage right.

The release program runs natively under gdb (tests/support/sweep_in_gdb.py,
its "smash" phase) with a small environment, its output to a file. At
points of a normal run after the fault handler is installed (spread evenly
over the instructions it runs), gdb takes its backtrace, with each frame's
stack pointer, then overwrites one word or a block of 64 bytes between the
stack pointer and the top of the initial stack, with 0, all ones, random
bits, an address inside a function, the stack pointer, or each word's own
address; at a random place among the innermost frames, anywhere up to the
top, over the environment's pointers or over its strings (where a report's
colour lookup reads). Then the instruction is made to fault (an undefined
instruction written over it) and the run goes on to its end.

Every run must end within the time limit with status 3, a report whose
first line is "Illegal instruction at address 0x<instruction>", whose every
other line is a frame of a stack trace (or its "inlined into" line), ended
by a newline, and whose frames are gdb's as far as gdb's frames lie below
the damage: a frame counts there when its return address was read from
below the bytes written (x86-64: the caller's stack pointer is at or below
them). Frames above the damage may be anything the walk can prove or
nothing, but never a fault or a hang of the report.

--part full (make ci-sweep) takes 40 points, --part fast (make test) 4.

Run: python3 tests/e2e/test_smashed_stack.py --binary build/kavro [--part full]
"""

import argparse
import os
import random
import re
import shutil
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_instruction_sweep import (FRAME, SKIPPED, TIME_LIMIT, WORKERS, Program,  # noqa: E402
                                    reported_frames, run_gdb)

POINTS = {"fast": 4, "full": 40}
PATTERNS = ("zero", "ones", "random", "code", "stack", "own")
SIZES = (8, 64)
# Two places per point, in turn: the innermost frames and the environment's
# pointers, then anywhere and the environment's strings.
PLACES = (("frames", "environment pointers"), ("anywhere", "environment strings"))
# The variable whose string and pointer the environment's places find.
VARIABLE = "NO_COLOR"
ENVIRONMENT = {VARIABLE: "1", "LANG": "C.UTF-8", "HOME": "/nonexistent",
               "PATH": "/usr/local/bin:/usr/bin:/bin", "TERM": "dumb"}
INLINED = re.compile(r" +inlined into .*")
LOAD_BIAS = re.compile(r"  load bias 0x[0-9a-f]{16}")


def runs_at(program, points):
    """Each point's runs: every pattern, size and place of its turn."""
    chance = random.Random(29)
    inside = [(start + end) // 2 + program.bias for start, end, _ in program.functions]
    runs = []
    for index, pc in enumerate(points):
        for place in PLACES[index % 2]:
            for size in SIZES:
                for pattern in PATTERNS:
                    runs.append({"pc": pc, "damage": {
                        "place": place, "size": size, "pattern": pattern,
                        "seed": chance.getrandbits(32), "variable": VARIABLE + "=",
                        "code": chance.choice(inside)}})
    return runs


def judge(answer):
    """The failure of one run, or None."""
    pc = answer["pc"]
    if answer.get("error"):
        return f"the run could not be made: {answer['error']}"
    if answer["hung"]:
        return "the report hung (killed at the time limit)"
    text = answer["stderr"]
    lines = text.splitlines()
    first = f"Illegal instruction at address {pc:#x}"
    if answer["status"] != 3 or not lines or lines[0] != first:
        return f"exit status {answer['status']} with {lines[:1]}, not 3 with {first!r}"
    trace = lines[2:] if len(lines) > 1 and LOAD_BIAS.fullmatch(lines[1]) else lines[1:]
    if not text.endswith("\n") or not all(FRAME.fullmatch(line) or INLINED.fullmatch(line)
                                          for line in trace):
        return f"the report does not end as a trace: {lines[-3:]}"
    reported = reported_frames(lines[1:])
    if not reported or reported[0] != pc:
        return f"frame 0 is not the faulting instruction: {lines[1:2]}"
    if answer.get("gdb_error"):
        return f"gdb's backtrace failed: {answer['gdb_error']}"
    low = answer["damaged"][0]
    below = 1
    while below < len(answer["gdb"]) and answer["stack_pointers"][below] <= low:
        below += 1
    expected = [frame[0] for frame in answer["gdb"][:below]]
    if reported[:below] != expected:
        return (f"the frames below the damage differ: {[hex(a) for a in reported[:below]]}, "
                f"gdb {[hex(a) for a in expected]}")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True,
                        help="the x86-64 program, its .debug beside it")
    parser.add_argument("--part", choices=tuple(POINTS), default="fast")
    options = parser.parse_args()
    if not shutil.which("gdb"):
        print("Smashed-stack test skipped: it needs gdb; install with: apt-get install gdb")
        return SKIPPED
    program = Program(options.binary)
    if program.arch != "x86-64":
        parser.error(f"{options.binary}: not an x86-64 program")
    with tempfile.TemporaryDirectory() as folder:
        recorded = run_gdb(program, {"phase": "record", "stdout": "file",
                                     "environment": ENVIRONMENT}, folder, 600)
        if recorded["status"] != 0 or recorded["hung"] or recorded["start"] is None:
            print(f"the stepped run went wrong: status {recorded['status']}")
            return 1
        program.place(recorded)
        instructions = recorded["instructions"]
        count = POINTS[options.part]
        points = [instructions[(2 * i + 1) * len(instructions) // (2 * count)]
                  for i in range(count)]
        runs = runs_at(program, points)
        shares = [runs[i::WORKERS] for i in range(WORKERS)]

        def work(index):
            own = os.path.join(folder, f"worker{index}")
            os.makedirs(own, exist_ok=True)
            config = {"phase": "smash", "stdout": "file", "environment": ENVIRONMENT,
                      "start": recorded["start"], "clock_syscalls": recorded["clock_syscalls"],
                      "runs": shares[index]}
            return run_gdb(program, config, own, 60 + len(shares[index]) * (TIME_LIMIT + 1))

        with ThreadPoolExecutor(WORKERS) as pool:
            answers = [a for answer in pool.map(work, range(WORKERS)) for a in answer["runs"]]
    failures = []
    for answer in answers:
        failure = judge(answer)
        if failure:
            damage = answer["damage"]
            failures.append(f"    {program.where(answer['pc'])}, {damage['size']} bytes of "
                            f"{damage['pattern']} over {damage['place']}: {failure}\n")
    print(f"smashed stack: {len(answers) - len(failures)} of {len(answers)} runs gave their "
          f"report, whole, with the frames below the damage gdb's ({count} points)")
    if failures:
        print("  FAILED at:\n" + "".join(failures), end="")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
