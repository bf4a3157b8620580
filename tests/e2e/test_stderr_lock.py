"""A fault at any instruction of taking or releasing the standard-error lock
gives a report, never a hang and never silence.

The error path (standard output on /dev/full) takes the lock to write
"error: WriteFailed". At each instruction of the lock's code (every function
compiled from reports/stderr_lock.cpp, and the thread id it records; under
qemu only the functions that take and release it) one run
under gdb makes an illegal-instruction fault happen there, the first time the
instruction runs (lock_faults_gdb.py says how). The fault's report then takes
the lock again, from wherever the fault left it. Each run must:
  - end within the time limit;
  - exit with status 3;
  - write the report's exact first line, "Illegal instruction at address
    0x<the instruction>", after at most the error line that the run had
    already written; or, if the report itself failed, the recursive-panic line.
A second sweep (x86-64 only) makes a fault first where the lock is held (unlockStderr's
first instruction, the error line still in the stream), and then one at each
instruction of the lock's code that its report runs: there the lock is
taken again by its holder, and the second fault must add the recursive-panic
line (status 3; the first line is the first fault's report, or the
recursive-panic line if the report had written nothing yet).

Run: python3 tests/e2e/test_stderr_lock.py --binary build/kavro
     python3 tests/e2e/test_stderr_lock.py --binary build-arm64/kavro --qemu qemu-aarch64
     python3 tests/e2e/test_stderr_lock.py --binary build-windows/kavro.exe \
         --wineprefix build/wineprefix   (the status only: see problems_of)
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
TIME_LIMIT = 5  # seconds for one run after its fault; a run takes milliseconds
ERROR_LINE = "error: WriteFailed"
RECURSIVE_PANIC_LINE = "aborting due to recursive panic"
# Functions of other files that taking the lock runs, covered too.
OTHER_FUNCTIONS = ["kavro::sys::currentThreadLockId"]
# The lock is taken and released through these: each must be reached, or the
# sweep has missed the lock (a renamed function, a changed error path).
MUST_REACH = ["kavro::lockStderr", "kavro::unlockStderr", "kavro::sys::currentThreadLockId"]
# The second sweep makes a fault here first, with the lock held (the error
# line waits in the stream): its report takes the lock again, a step deeper,
# and a second fault in that report must give the recursive-panic line.
FIRST_FAULT = "kavro::unlockStderr"
# Under qemu a run costs some 0.25 s (qemu's own start is most of it), under
# winedbg some 4 s: there only the steps of the lock itself, not the
# stream's set-up around them, and no second sweep (the holder's recursive
# steps are plain loads and stores, swept on x86-64 with gcc and clang).
LOCK_STEPS = ["kavro::(anonymous namespace)::holdStderrLock",
              "kavro::(anonymous namespace)::releaseStderrLock", "kavro::sys::currentThreadLockId"]


def bare_name(name):
    """A function's name without its parameter list."""
    depth = 0
    for index in range(len(name) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[index], 0)
        if depth == 0:
            return name[:index]
    return name


def problems_of(record, text_seen=True):
    """What is wrong with one run's outcome (empty when it obeys the rules).
    Without the text (kavro.exe under winedbg writes its standard error
    nowhere that the test can read), the status alone."""
    if record.get("hung"):
        return ["hung: still running after the time limit"]
    if record.get("missed"):
        return ["reached by a run without a fault, but the run with its fault never got there"]
    if record.get("signal"):
        return [f"died by {record['signal']}"]
    found = []
    if record["status"] != 3:
        found.append(f"exit status {record['status']}, not 3")
    if not text_seen:
        return found
    lines = record["stderr"].split("\n")
    if lines and lines[0] == ERROR_LINE:
        lines = lines[1:]
    faulted = record["first"] if record["first"] is not None else record["address"]
    expected = f"Illegal instruction at address 0x{faulted:x}"
    if not lines or lines[0] != expected:
        if not (lines and lines[0] == RECURSIVE_PANIC_LINE):
            first = lines[0] if lines else None
            found.append(f"first line of the report {first!r}, not {expected!r}")
    if record["first"] is not None and RECURSIVE_PANIC_LINE not in lines:
        found.append("the fault inside the report left no recursive-panic line")
    return found


def debug_twin(binary):
    """The link with debug information beside a program: kavro.debug, kavro.debug.exe."""
    stem, extension = os.path.splitext(binary)
    return stem + ".debug.exe" if extension == ".exe" else binary + ".debug"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--symbols", help="the program linked with its debug information "
                        "(default: the binary's name with .debug)")
    parser.add_argument("--qemu", help="the qemu-aarch64 command, for an arm64 program")
    parser.add_argument("--wineprefix", help="run kavro.exe under Wine's gdb proxy "
                        "(winedbg --gdb) with this Wine prefix")
    arguments = parser.parse_args()
    few_steps = bool(arguments.qemu or arguments.wineprefix)

    gdb = "gdb-multiarch" if arguments.qemu else "gdb"
    if not os.path.exists(arguments.binary):
        print(f"stderr lock fault tests skipped: {arguments.binary} was not built")
        return SKIPPED
    wanted = [gdb, arguments.qemu, "winedbg" if arguments.wineprefix else None]
    missing = [tool for tool in wanted if tool and shutil.which(tool) is None]
    if missing:
        print(f"stderr lock fault tests skipped: {' and '.join(missing)} not found")
        return SKIPPED

    with tempfile.TemporaryDirectory() as scratch:
        config = {
            "binary": os.path.abspath(arguments.binary),
            "symbols": os.path.abspath(arguments.symbols or debug_twin(arguments.binary)),
            "mode": "qemu" if arguments.qemu else "wine" if arguments.wineprefix else "native",
            "wineprefix": arguments.wineprefix and os.path.abspath(arguments.wineprefix),
            "qemu": [arguments.qemu] if arguments.qemu else None,
            "results": os.path.join(scratch, "results.json"),
            "stderr_file": os.path.join(scratch, "stderr.txt"),
            "time_limit": TIME_LIMIT,
            "functions": OTHER_FUNCTIONS,
            "only": LOCK_STEPS if few_steps else None,
            "first_fault": None if few_steps else FIRST_FAULT,
        }
        with open(os.path.join(scratch, "config.json"), "w") as out:
            json.dump(config, out)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lock_faults_gdb.py")
        command = [gdb, "-nx", "-batch", "-x", script]
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                       "LOCK_FAULTS_CONFIG": os.path.join(scratch, "config.json")}
        try:
            done = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=600)
        except subprocess.TimeoutExpired:
            print("FAIL: the gdb session did not end within 600 s")
            return 1
        if done.returncode != 0 or not os.path.exists(config["results"]):
            print(f"FAIL: gdb ended with status {done.returncode}\n{done.stdout}\n{done.stderr}")
            return 1
        results = json.load(open(config["results"]))

    failures = 0
    reached_functions = set()
    for record in results:
        if record["reached"] is False:
            continue
        reached_functions.add(bare_name(record["function"]))
        problems = problems_of(record, text_seen=not arguments.wineprefix)
        if problems:
            failures += 1
            after = f" after one at {record['first']:#x}" if record["first"] is not None else ""
            print(f"FAIL at {record['address']:#x}{after} in {record['function']}, {record['asm']}: "
                  + "; ".join(problems))
            if record.get("stderr"):
                print("  stderr: " + record["stderr"].strip().replace("\n", "\n          "))
    for name in (LOCK_STEPS if few_steps else MUST_REACH):
        if name not in reached_functions:
            failures += 1
            print(f"FAIL: no instruction of {name} was reached on the error path")
    for first in sorted({record["first"] or 0 for record in results}):
        runs = [record for record in results if (record["first"] or 0) == first]
        reached = sum(1 for record in runs if record["reached"] is not False)
        what = f"after a fault at {first:#x}" if first else "on the error path"
        print(f"{what}: {reached} of the lock code's {len(runs)} instructions reached")
    print(f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
