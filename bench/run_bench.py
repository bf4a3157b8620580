#!/usr/bin/env python3
"""Benchmark driver for KAVRO (python3 standard library only).

Runs KAVRO beside its references and prints one Markdown table:
  floor         the physical floor (floor.S): same system calls, no work
  requirements floor  the kernel work KAVRO must do (requirements_floor.S):
                its system calls, the environment copy, the frame buffer
  floor_clock   the floor reporting its own clock-write-clock interval
  floor_bare    (optional) the floor without the two clock reads
  conventional  the same output written with iostreams, static libc/libstdc++

Figures: whole-process wall time per spawn (spawn_bench), system calls per
run (strace -f -o), user-space instructions (valgrind --tool=callgrind),
peak RSS (VmHWM at exit via spawn_bench, wait4 ru_maxrss, /usr/bin/time -v),
binary size, the reported TOTAL EXECUTION TIME, and optionally the Google
Benchmark micro-benchmarks. With python3-matplotlib it also draws the
per-spawn wall-time distributions into an SVG beside the Markdown file.

It measures and shows targets beside the figures; it never fails on a figure.
The exit status is non-zero only when the driver itself cannot work (a
missing binary, a broken harness).

Example:
  run_bench.py --kavro build/kavro --floor build/bench/floor \\
      --floor-clock build/bench/floor_clock \\
      --requirements-floor build/bench/requirements_floor --conventional build/bench/conventional \\
      --spawn-bench build/bench/spawn_bench [--micro-bench build/bench/micro_bench] \\
      [--spawns 1000] [--reports 1000] [--output bench/RESULTS.md]
"""

from __future__ import annotations

import argparse
import collections
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction
from pathlib import Path

import spawn_chart

HERE = Path(__file__).resolve().parent

REPORT_MARKER = b"TOTAL EXECUTION TIME: "

# ---------------------------------------------------------------- durations

_UNIT_NS = {
    "ns": Fraction(1),
    "us": Fraction(1000),
    "\u00b5s": Fraction(1000),  # micro sign
    "\u03bcs": Fraction(1000),  # Greek mu
    "ms": Fraction(1000000),
    "s": Fraction(1000000000),
    "m": Fraction(60 * 1000000000),
    "h": Fraction(3600 * 1000000000),
    "d": Fraction(86400 * 1000000000),
    "w": Fraction(7 * 86400 * 1000000000),
    "y": Fraction(365 * 86400 * 1000000000),
}
# Longer units first so that "ms" is not read as "m" followed by "s".
_UNIT_ALTERNATION = "|".join(sorted((re.escape(u) for u in _UNIT_NS), key=len, reverse=True))
_GROUP = re.compile(r"(\d+(?:\.\d+)?)(" + _UNIT_ALTERNATION + ")")


def parse_duration(text: str) -> float:
    """Parse a duration text such as '812ns', '2.31us', '1.234ms', '1m1s', '-2d3h' into ns.

    The whole text must consist of unit groups (y w d h m s ms us ns), after
    an optional minus sign; anything else raises ValueError.
    """
    text = text.strip()
    sign = 1
    if text.startswith("-"):
        sign = -1
        text = text[1:]
    if not text:
        raise ValueError("empty duration")
    position = 0
    total = Fraction(0)
    while position < len(text):
        match = _GROUP.match(text, position)
        if match is None:
            raise ValueError(f"not a duration: {text!r}")
        total += Fraction(match.group(1)) * _UNIT_NS[match.group(2)]
        position = match.end()
    return float(sign * total)


def reported_text(output: bytes) -> str | None:
    """The duration text after 'TOTAL EXECUTION TIME: ' up to the end of its line."""
    at = output.find(REPORT_MARKER)
    if at < 0:
        return None
    rest = output[at + len(REPORT_MARKER):]
    end = rest.find(b"\n")
    if end >= 0:
        rest = rest[:end]
    return rest.decode("utf-8", errors="replace").strip()


def self_test() -> int:
    cases = {
        "812ns": 812,
        "2.31us": 2310,
        "51.2us": 51200,
        "1.234ms": 1234000,
        "1.5s": 1.5e9,
        "1m1s": 61e9,
        "1h0m3.25s": 3603.25e9,
        "2.5\u00b5s": 2500,
        "0s": 0,
        "1ms1us": 1001000,
        "1y1w1d1h1m1.5s": (365 + 7 + 1) * 86400e9 + 3661.5e9,
        "-1.234ms": -1234000,
    }
    failures = 0
    for text, expected in cases.items():
        got = parse_duration(text)
        if abs(got - expected) > 1e-6:
            print(f"FAIL parse_duration({text!r}) = {got}, expected {expected}")
            failures += 1
    for bad in ["", "12", "1.us", "3 us", "1x", "us", "1.2.3s", "--5ns", "-"]:
        try:
            parse_duration(bad)
        except ValueError:
            continue
        print(f"FAIL parse_duration({bad!r}) did not raise")
        failures += 1
    text = reported_text(b"GCC: v12.2.0, KAVRO: v0.0.2\n\nTOTAL EXECUTION TIME: 1m1s\n")
    if text != "1m1s":
        print(f"FAIL reported_text gave {text!r}")
        failures += 1
    total = len(cases) + 10
    print(f"{total - failures} passed, {failures} failed")
    return 1 if failures else 0


# ------------------------------------------------------------------ helpers


def log(message: str) -> None:
    print(f"[run_bench] {message}", file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values) if values else None


def percentile(values, p):
    """Nearest-rank percentile."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, min(len(ordered), -(-len(ordered) * p // 100)))
    return ordered[int(rank) - 1]


def shown_path(path: str) -> str:
    """A binary's path as the results show it: relative to the source tree, or its name only,
    so that no folder of the machine that ran them appears."""
    relative = os.path.relpath(path, HERE.parent)
    return os.path.basename(path) if relative.startswith("..") else relative


def tool(name: str) -> str | None:
    return shutil.which(name)


def scratch_dir() -> str:
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        return str(shm)
    return tempfile.gettempdir()


# ------------------------------------------------------------ measurements


def run_spawn_bench(spawn_bench: str, programs: list[str], spawns: int, rss_runs: int, warmup: int):
    command = [spawn_bench, "--json", "--warmup", str(warmup), "--rss-runs", str(rss_runs), str(spawns)]
    command += programs
    log(f"spawn harness: {spawns} spawns x {len(programs)} programs")
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if result.stderr:
        sys.stderr.write(result.stderr.decode(errors="replace"))
    if result.returncode != 0:
        raise SystemExit(f"spawn_bench failed with status {result.returncode}")
    data = json.loads(result.stdout)
    by_path = {}
    for entry in data["programs"]:
        by_path[entry["path"]] = entry
    return by_path


_SYSCALL_LINE = re.compile(r"^(?:\[?pid\s+)?(?:\d+\]?\s+)?([a-z_][a-z0-9_]*)\(")
_WRITE_STDOUT = re.compile(r"^(?:\d+\s+)?write\(1,.*\)\s+=\s+(-?\d+)")


def count_syscalls(strace: str, program: str):
    """System calls of one run, counted from an strace -f log (execve and exit_group included)."""
    with tempfile.NamedTemporaryFile(prefix="kavro-strace-", dir=scratch_dir(), delete=False) as log_file:
        log_path = log_file.name
    try:
        with open(os.devnull, "wb") as null:
            subprocess.run([strace, "-f", "-o", log_path, program], stdout=null, stderr=subprocess.DEVNULL,
                           check=False)
        counts: collections.Counter[str] = collections.Counter()
        writes: list[int] = []
        with open(log_path, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                line = line.rstrip("\n")
                if "<... " in line and " resumed>" in line:
                    continue  # second half of a call already counted as <unfinished ...>
                match = _SYSCALL_LINE.match(line)
                if match is None:
                    continue  # "+++ exited with 0 +++", "--- SIGCHLD ...", etc.
                counts[match.group(1)] += 1
                write = _WRITE_STDOUT.match(line)
                if write:
                    writes.append(int(write.group(1)))
        return {"total": sum(counts.values()), "by_name": dict(counts), "stdout_writes": writes}
    finally:
        os.unlink(log_path)


def callgrind_instructions(valgrind: str, program: str):
    """Total Ir (user-space instructions executed) of one run under callgrind."""
    with tempfile.NamedTemporaryFile(prefix="kavro-callgrind-", dir=scratch_dir(), delete=False) as out_file:
        out_path = out_file.name
    try:
        with open(os.devnull, "wb") as null:
            subprocess.run([valgrind, "--tool=callgrind", f"--callgrind-out-file={out_path}", program],
                           stdout=null, stderr=subprocess.DEVNULL, check=False)
        summary = None
        with open(out_path, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                if line.startswith("summary:") or line.startswith("totals:"):
                    summary = int(line.split()[1])
        return summary
    finally:
        os.unlink(out_path)


def time_v_rss(gnu_time: str, program: str, runs: int = 5):
    """Median 'Maximum resident set size' reported by /usr/bin/time -v, in KiB."""
    values = []
    with tempfile.NamedTemporaryFile(prefix="kavro-time-", dir=scratch_dir(), delete=False) as out_file:
        out_path = out_file.name
    try:
        for _ in range(runs):
            with open(os.devnull, "wb") as null:
                subprocess.run([gnu_time, "-v", "-o", out_path, program], stdout=null,
                               stderr=subprocess.DEVNULL, check=False)
            with open(out_path, encoding="utf-8", errors="replace") as report:
                for line in report:
                    if "Maximum resident set size" in line:
                        values.append(int(line.rsplit(":", 1)[1]))
    finally:
        os.unlink(out_path)
    return median(values)


def elf_has_symtab(path: str) -> bool | None:
    """Whether the ELF64 file has a SHT_SYMTAB section (None if not ELF64)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 64 or data[:4] != b"\x7fELF" or data[4] != 2:
        return None
    endian = "<" if data[5] == 1 else ">"
    (shoff,) = struct.unpack_from(endian + "Q", data, 0x28)
    shentsize, shnum = struct.unpack_from(endian + "HH", data, 0x3A)
    for index in range(shnum):
        offset = shoff + index * shentsize
        if offset + 8 > len(data):
            break
        (sh_type,) = struct.unpack_from(endian + "I", data, offset + 4)
        if sh_type == 2:  # SHT_SYMTAB
            return True
    return False


def binary_info(path: str):
    info = {"size": os.path.getsize(path), "symtab": elf_has_symtab(path), "stripped": None}
    strip = tool("strip")
    if info["symtab"] and strip:
        with tempfile.NamedTemporaryFile(prefix="kavro-strip-", dir=scratch_dir(), delete=False) as out_file:
            out_path = out_file.name
        try:
            result = subprocess.run([strip, "-o", out_path, path], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, check=False)
            if result.returncode == 0:
                info["stripped"] = os.path.getsize(out_path)
        finally:
            os.unlink(out_path)
    return info


def reported_durations(programs: dict[str, str], runs: int):
    """Run each program `runs` times (interleaved), stdout on a tmpfs file; parse its report."""
    results = {key: {"ns": [], "bad": 0, "sample": None, "banner": None} for key in programs}
    fd, path = tempfile.mkstemp(prefix="kavro-report-", dir=scratch_dir())
    log(f"reported durations: {runs} runs x {len(programs)} programs, stdout on {path}")
    try:
        for _ in range(runs):
            for key, program in programs.items():
                os.ftruncate(fd, 0)
                os.lseek(fd, 0, os.SEEK_SET)
                status = subprocess.run([program], stdout=fd, stderr=subprocess.DEVNULL, check=False).returncode
                output = os.pread(fd, 4096, 0)
                entry = results[key]
                text = reported_text(output)
                try:
                    if status != 0 or text is None:
                        raise ValueError
                    entry["ns"].append(parse_duration(text))
                    entry["sample"] = entry["sample"] or text
                    entry["banner"] = entry["banner"] or output.split(b"\n", 1)[0].decode(errors="replace")
                except ValueError:
                    entry["bad"] += 1
    finally:
        os.close(fd)
        os.unlink(path)
    return results


def run_micro(micro: str, min_time: float | None):
    command = [micro, "--benchmark_format=json"]
    if min_time is not None:
        command.append(f"--benchmark_min_time={min_time}")
    log("micro-benchmarks: " + " ".join(command))
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    if result.returncode != 0:
        log(f"micro-benchmark binary failed with status {result.returncode}")
        return None
    data = json.loads(result.stdout)
    rows = []
    for bench in data.get("benchmarks", []):
        if bench.get("run_type", "iteration") != "iteration":
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}.get(bench.get("time_unit", "ns"), 1.0)
        rows.append({"name": bench["name"], "cpu_ns": bench["cpu_time"] * scale,
                     "real_ns": bench["real_time"] * scale})
    return rows


# ---------------------------------------------------------------- machine


def machine_description():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    system = platform.system()
    try:
        with open("/etc/os-release", encoding="utf-8") as release:
            for line in release:
                if line.startswith("PRETTY_NAME="):
                    system = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    try:
        load = "%.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        load = "unknown"
    return {
        "cpu": model,
        "cores": os.cpu_count(),
        "kernel": f"{platform.system()} {platform.release()} {platform.machine()}",
        "os": system,
        "load": load,
    }


# ------------------------------------------------------------------ table


def fmt_num(value, digits=0, suffix=""):
    if value is None:
        return "n/a"
    if isinstance(value, str):
        return value
    if digits == 0:
        return f"{value:,.0f}{suffix}"
    return f"{value:,.{digits}f}{suffix}"


def fmt_ratio(numerator, denominator):
    if numerator is None or denominator is None or isinstance(numerator, str) or isinstance(denominator, str):
        return ""
    if denominator == 0:
        return ""
    return f"{numerator / denominator:.2f}\u00d7"


def verdict(value, limit):
    if value is None or limit is None:
        return ""
    return "yes" if value <= limit else "no"


def ratio_verdict(numerator, denominator, limit):
    if isinstance(numerator, (int, float)) and isinstance(denominator, (int, float)) and denominator:
        return verdict(numerator / denominator, limit)
    return ""


def build_table(figures):
    header = ("| Figure | KAVRO | floor | requirements floor | floor, no clock | conventional | KAVRO/floor "
              "| KAVRO/requirements floor | KAVRO/conventional | Target (shown, not enforced) | Within |")
    lines = [header, "|" + "---|" * 11]
    for row in figures:
        kavro, floor, required, bare, conventional = row["values"]
        digits = row.get("digits", 0)
        suffix = row.get("suffix", "")
        ratios = row.get("ratios", True)
        ratio_floor = fmt_ratio(kavro, floor) if ratios else ""
        ratio_required = fmt_ratio(kavro, required) if ratios else ""
        ratio_conv = fmt_ratio(kavro, conventional) if ratios else ""
        within = []
        if "target_ratio" in row:
            within.append(ratio_verdict(kavro, floor, row["target_ratio"]))
        if "target_required_ratio" in row:
            within.append(ratio_verdict(kavro, required, row["target_required_ratio"]))
        if "target_value" in row and isinstance(kavro, (int, float)):
            within.append(verdict(kavro, row["target_value"]))
        def cell(value):
            return "" if value is None and row.get("blank_none") else fmt_num(value, digits, suffix)
        cells = [row["name"], cell(kavro), cell(floor), cell(required), cell(bare), cell(conventional),
                 ratio_floor, ratio_required, ratio_conv, row.get("target", ""), "; ".join(within)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def micro_rows(micro):
    """Pair <Group>_Kavro/<arg> with <Group>_Snprintf/<arg> (KAVRO vs conventional column)."""
    rows = []
    paired = {}
    order = []
    for bench in micro:
        match = re.match(r"^(?:BM_)?(.+?)_(Kavro|Snprintf)(/.*)?$", bench["name"])
        if match is None:
            rows.append({"name": f"micro {bench['name']} (ns/iter, CPU)",
                         "values": (bench["cpu_ns"], None, None, None, None), "digits": 1, "ratios": False,
                         "blank_none": True})
            continue
        key = match.group(1) + (match.group(3) or "")
        if key not in paired:
            paired[key] = {}
            order.append(key)
        paired[key][match.group(2)] = bench["cpu_ns"]
    for key in order:
        pair = paired[key]
        rows.append({"name": f"micro {key}: KAVRO vs snprintf (ns/iter, CPU)",
                     "values": (pair.get("Kavro"), None, None, None, pair.get("Snprintf")), "digits": 1,
                     "blank_none": True})
    return rows


# ------------------------------------------------------------------- main


def required_floor_note(spawn, kavro, required_floor, kavro_calls, required_calls, kavro_instructions,
                        required_instructions, kavro_size, required_size):
    """What KAVRO spends above the requirements floor, which makes the same system calls."""
    kavro_ns = spawn[kavro]["wall_ns"]["median"]
    required_ns = spawn[required_floor]["wall_ns"]["median"]
    ratio = kavro_ns / required_ns
    # Each round spawns both once, so the two spawns of a round share the
    # machine's state of the moment: the median of their ratios is the
    # steadier figure when the machine drifts during the run.
    paired = median([k / r for k, r in zip(spawn[kavro]["wall_ns_samples"],
                                           spawn[required_floor]["wall_ns_samples"])])
    text = (f"- Requirements floor: the same system calls as KAVRO (mmap, mprotect, sigaltstack, three "
            f"rt_sigaction, rt_sigprocmask, two clock_gettime, two writes, exit_group), the environment copied "
            f"into an 8 KiB data buffer and both texts put together in a 4096-byte frame buffer; no formatting. "
            f"KAVRO/requirements floor, median wall time: {ratio:.3f}\u00d7 (target \u2264 1.03\u00d7), "
            f"{(kavro_ns - required_ns) / 1e3:+.1f} \u00b5s; median of the ratios of the two spawns of each "
            f"round: {paired:.3f}\u00d7.")
    if ratio <= 1.03:
        return text
    rest = []
    if kavro_calls and required_calls and kavro_calls["total"] != required_calls["total"]:
        rest.append(f"{kavro_calls['total'] - required_calls['total']:+d} system calls")
    if kavro_instructions is not None and required_instructions is not None:
        rest.append(f"{kavro_instructions - required_instructions:+,} user-space instructions")
    faults = (spawn[kavro]["page_faults_mean"], spawn[required_floor]["page_faults_mean"])
    if min(faults) >= 0:
        rest.append(f"{faults[0] - faults[1]:+.2f} page faults per run")
    if kavro_size and required_size:
        rest.append(f"{kavro_size['size'] - required_size['size']:+,} bytes of binary to map")
    return text + " The rest is KAVRO's own work: " + ", ".join(rest) + "."


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kavro", help="the KAVRO binary")
    parser.add_argument("--floor", help="floor (clock, write, clock, write, exit)")
    parser.add_argument("--floor-clock", help="floor_clock (reports its own interval in ns)")
    parser.add_argument("--floor-bare", help="optional floor_bare (no clock reads)")
    parser.add_argument("--requirements-floor", help="requirements_floor (the kernel work KAVRO must do)")
    parser.add_argument("--conventional", help="the static iostream reference")
    parser.add_argument("--spawn-bench", help="the spawn harness")
    parser.add_argument("--micro-bench", help="optional Google Benchmark binary")
    parser.add_argument("--micro-min-time", type=float, default=None,
                        help="--benchmark_min_time for the micro-benchmarks (seconds)")
    parser.add_argument("--spawns", type=int, default=1000, help="spawns per program (default 1000)")
    parser.add_argument("--reports", type=int, default=1000,
                        help="runs per program for the reported duration (default 1000)")
    parser.add_argument("--rss-runs", type=int, default=20, help="traced runs per program for VmHWM (default 20)")
    parser.add_argument("--warmup", type=int, default=20, help="untimed warm-up rounds of the spawn harness")
    parser.add_argument("--output", default=str(HERE / "RESULTS.md"), help="Markdown file to write")
    parser.add_argument("--chart", default=None,
                        help="SVG of the per-spawn wall times (default: spawn_times.svg beside --output)")
    parser.add_argument("--no-write", action="store_true", help="print only, do not write --output")
    parser.add_argument("--build-info", default="", help="compiler and build type, shown in the header")
    parser.add_argument("--self-test", action="store_true", help="test the duration parser and exit")
    args = parser.parse_args(argv)

    if args.self_test:
        return self_test()

    required = {"--kavro": args.kavro, "--floor": args.floor, "--floor-clock": args.floor_clock,
                "--requirements-floor": args.requirements_floor,
                "--conventional": args.conventional, "--spawn-bench": args.spawn_bench}
    for flag, value in required.items():
        if not value:
            parser.error(f"{flag} is required")
    binaries = dict(required)
    if args.floor_bare:
        binaries["--floor-bare"] = args.floor_bare
    if args.micro_bench:
        binaries["--micro-bench"] = args.micro_bench
    for flag, value in binaries.items():
        if not (os.path.isfile(value) and os.access(value, os.X_OK)):
            parser.error(f"{flag}: not an executable file: {value}")

    kavro = os.path.abspath(args.kavro)
    floor = os.path.abspath(args.floor)
    floor_clock = os.path.abspath(args.floor_clock)
    bare = os.path.abspath(args.floor_bare) if args.floor_bare else None
    required_floor = os.path.abspath(args.requirements_floor)
    conventional = os.path.abspath(args.conventional)
    columns = [kavro, floor, required_floor, bare, conventional]  # table column order
    present = [p for p in columns if p]

    machine = machine_description()
    started = datetime.datetime.now(datetime.timezone.utc).astimezone()

    def per_column(function):
        return tuple(function(p) if p else None for p in columns)

    # Spawn harness: wall time and peak RSS.
    spawn = run_spawn_bench(os.path.abspath(args.spawn_bench), present, args.spawns, args.rss_runs, args.warmup)

    def spawn_value(key, sub=None, scale=1.0):
        def get(path):
            value = spawn[path][key]
            if sub is not None:
                value = value[sub]
            return None if value is None or value < 0 else value * scale
        return per_column(get)

    # System calls.
    strace = tool("strace")
    if strace:
        log("system calls: strace -f -o")
        syscalls = per_column(lambda p: count_syscalls(strace, p))
    else:
        log("strace not found; system call counts skipped")
        syscalls = (None,) * len(columns)

    # User-space instructions.
    valgrind = tool("valgrind")
    if valgrind:
        log("instructions: valgrind --tool=callgrind")
        instructions = per_column(lambda p: callgrind_instructions(valgrind, p))
    else:
        log("valgrind not found; instruction counts skipped")
        instructions = (None,) * len(columns)

    # Peak RSS by GNU time.
    gnu_time = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
    if gnu_time:
        log("peak RSS: /usr/bin/time -v")
        time_rss = per_column(lambda p: time_v_rss(gnu_time, p))
    else:
        time_rss = (None,) * len(columns)

    sizes = per_column(binary_info)

    # Reported durations (floor column: floor_clock's own interval).
    reports = reported_durations({"kavro": kavro, "floor_clock": floor_clock, "conventional": conventional},
                                 args.reports)

    # The reported durations by table column (the floor column: floor_clock).
    REPORT_COLUMNS = ("kavro", "floor_clock", None, None, "conventional")

    def report_stat(function):
        return tuple(function(reports[k]["ns"]) if k else None
                     for k in REPORT_COLUMNS)

    micro = run_micro(os.path.abspath(args.micro_bench), args.micro_min_time) if args.micro_bench else None

    def sys_field(field):
        return tuple(s[field] if s else None for s in syscalls)

    figures = [
        {"name": f"Wall time per spawn, median (\u00b5s, {args.spawns} spawns)",
         "values": spawn_value("wall_ns", "median", 1e-3), "digits": 1,
         "target": "\u2264 1.15\u00d7 floor; \u2264 1.03\u00d7 requirements floor", "target_ratio": 1.15,
         "target_required_ratio": 1.03},
        {"name": "Wall time per spawn, p10 (\u00b5s)", "values": spawn_value("wall_ns", "p10", 1e-3), "digits": 1},
        {"name": "Wall time per spawn, p90 (\u00b5s)", "values": spawn_value("wall_ns", "p90", 1e-3), "digits": 1},
        {"name": "Abnormal exits during spawns", "values": spawn_value("failures"), "ratios": False},
        {"name": "System calls per run (strace -f; execve, exit_group included)", "values": sys_field("total"),
         "target": "\u2264 14", "target_value": 14},
        {"name": "write(1) sizes (bytes)",
         "values": tuple(" + ".join(str(n) for n in s["stdout_writes"]) if s else None for s in syscalls),
         "ratios": False},
        {"name": "User-space instructions per run (callgrind Ir)", "values": instructions,
         "target": "\u2264 15,000", "target_value": 15000},
        {"name": f"Peak RSS, own image: VmHWM at exit (KiB, median of {args.rss_runs})",
         "values": spawn_value("peak_rss_kib_median"), "target": "\u2264 1.1\u00d7 floor", "target_ratio": 1.1},
        {"name": f"Page faults from execve to exit (minor, mean of {args.rss_runs})",
         "values": spawn_value("page_faults_mean"), "digits": 2},
        {"name": "Peak RSS, wait4 ru_maxrss median (KiB; includes harness image, see notes)",
         "values": spawn_value("ru_maxrss_kib_median")},
        {"name": "Peak RSS, /usr/bin/time -v (KiB; includes time's forked image)", "values": time_rss},
        {"name": "Binary size (bytes)", "values": tuple(s["size"] if s else None for s in sizes),
         "target": "\u2264 64 KiB (65,536)", "target_value": 65536},
        {"name": "Has .symtab", "values": tuple(
            (None if s is None else ("n/a" if s["symtab"] is None else ("yes" if s["symtab"] else "no")))
            for s in sizes), "ratios": False},
        {"name": "Binary size if stripped (bytes)",
         "values": tuple((s["stripped"] if s and s["stripped"] is not None else (s["size"] if s else None))
                         for s in sizes)},
        {"name": f"Reported TOTAL EXECUTION TIME, median (ns, {args.reports} runs; floor = floor_clock)",
         "values": report_stat(median), "digits": 0,
         "target": "\u2264 1.2\u00d7 floor_clock", "target_ratio": 1.2},
        {"name": "Reported TOTAL EXECUTION TIME, p10 (ns)", "values": report_stat(lambda v: percentile(v, 10))},
        {"name": "Reported TOTAL EXECUTION TIME, p90 (ns)", "values": report_stat(lambda v: percentile(v, 90))},
        {"name": "Reports not parsed (or non-zero exit)", "ratios": False,
         "values": tuple(reports[k]["bad"] if k else None for k in REPORT_COLUMNS)},
    ]
    if micro:
        figures += micro_rows(micro)

    table = build_table(figures)

    # The per-spawn distributions, drawn beside the Markdown file.
    chart_path = Path(args.chart) if args.chart else Path(args.output).with_name("spawn_times.svg")
    chart_written = False
    if not args.no_write:
        samples = {name: spawn[path]["wall_ns_samples"]
                   for name, path in (("floor", floor), ("requirements floor", required_floor),
                                      ("KAVRO", kavro), ("conventional", conventional))}
        chart_written = spawn_chart.draw(samples, chart_path, f"{args.spawns} spawns each, in shuffled rounds")
        if chart_written:
            log(f"written {chart_path}")

    names = ["KAVRO", "floor", "requirements floor", "floor, no clock", "conventional"]
    notes = []
    for name, path in zip(names, columns):
        if path:
            notes.append(f"- {name}: `{shown_path(path)}`")
    notes.append(f"- floor_clock: `{shown_path(floor_clock)}`")
    notes.append(required_floor_note(spawn, kavro, required_floor, syscalls[0], syscalls[2], instructions[0],
                                     instructions[2], sizes[0], sizes[2]))
    for name, s in zip(names, syscalls):
        if s:
            breakdown = ", ".join(f"{k} {v}" for k, v in sorted(s["by_name"].items(), key=lambda kv: -kv[1]))
            notes.append(f"- System calls of {name}: {breakdown}")
    for key, label in (("kavro", "KAVRO"), ("floor_clock", "floor_clock"), ("conventional", "conventional")):
        sample = reports[key]
        if sample["sample"]:
            notes.append(f"- Sample report of {label}: banner `{sample['banner']}`, duration `{sample['sample']}`")
    if micro is None and args.micro_bench:
        notes.append("- Micro-benchmarks: the binary failed; no figures.")
    elif not args.micro_bench:
        notes.append("- Micro-benchmarks: not run (no --micro-bench given).")
    notes.append("- Wall time: CLOCK_MONOTONIC from just before posix_spawn to just after wait4, programs "
                 f"interleaved in rounds of a new (seeded) order each, so that no program always follows the large "
                 f"conventional one, stdout on /dev/null, after {args.warmup} warm-up rounds.")
    notes.append("- ru_maxrss of a spawned child also counts the memory image it had before execve (the "
                 "harness's, with posix_spawn), so for small programs it measures the harness; /usr/bin/time "
                 "has the same effect with its own forked image. VmHWM is read from /proc/PID/status while "
                 "the program is stopped at exit under ptrace: the program's own peak.")
    notes.append("- Page faults: minflt of /proc/PID/stat at the execve stop and at the exit stop of the same "
                 "traced runs, subtracted. Each page that a run first touches costs a fault (about 10 us on "
                 "a virtual machine); the first instruction fetch maps the whole code segment in one.")
    notes.append("- Reported durations: each program run with stdout on a regular file on tmpfs; the text after "
                 "`TOTAL EXECUTION TIME: ` is parsed as a whole (y, w, d, h, m, s, ms, us, ns groups, e.g. `1m1s`). "
                 "The floor column there is floor_clock's own clock-write-clock interval around its first write.")
    notes.append("- The machine is shared and noisy: compare ratios from the same run, not absolute figures "
                 "across runs. Targets are shown for reference only; nothing here fails on a figure.")

    header = [
        "# KAVRO benchmark results",
        "",
        f"- Date: {started.strftime('%Y-%m-%d %H:%M:%S %Z')}",
        f"- CPU: {machine['cpu']}, {machine['cores']} cores",
        f"- Kernel: {machine['kernel']} ({machine['os']})",
        f"- Load average at start: {machine['load']}",
        # The programs copy it at start-up, and its size decides how many
        # data pages the copy touches.
        f"- Environment of the runs: {len(os.environ)} variables, "
        f"{sum(len(k) + len(v) + 2 for k, v in os.environ.items())} bytes",
    ]
    if args.build_info:
        header.append(f"- Build: {args.build_info}")
    chart = ""
    if chart_written:
        chart = ("\n\n## Wall time per spawn\n\n"
                 f"![Per-spawn wall times of the floor, the requirements floor, KAVRO and the conventional "
                 f"program]({os.path.relpath(chart_path, Path(args.output).parent)})")
    document = ("\n".join(header) + "\n\n" + table + chart + "\n\n## Notes\n\n" + "\n".join(notes) + "\n")

    print(document)
    if not args.no_write:
        Path(args.output).write_text(document, encoding="utf-8")
        log(f"written {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
