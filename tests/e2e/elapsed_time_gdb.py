"""Runs inside gdb (gdb -batch -x elapsed_time_gdb.py) for test_binary.py.

One normal run of the program whose second clock reading is moved to a
chosen distance from its first: at the return of the second clock_gettime
the timespec is rewritten, so the run measures exactly that elapsed time.
At the program's exit_group it writes the program's /proc/PID/smaps to a
file, which show the pages that the run touched, and ends the program.

Settings come from the environment: KAVRO_ELAPSED_NS (the elapsed time, in
nanoseconds, may be negative), KAVRO_OUTPUT (the file for standard output)
and KAVRO_SMAPS (the file for the memory map). x86-64 only: the timespec's
address is in rsi, which the kernel keeps across the call.
"""

import os

import gdb

NANOSECONDS_PER_SECOND = 1_000_000_000

elapsed = int(os.environ["KAVRO_ELAPSED_NS"])
gdb.execute("set pagination off")
gdb.execute("catch syscall clock_gettime")
gdb.execute("catch syscall exit_group")
gdb.execute(f"run > {os.environ['KAVRO_OUTPUT']}")
clock_stops = 0  # entry and return of each call, in turn
first = None
while True:
    frame = gdb.selected_frame()
    if gdb.parse_and_eval("$orig_rax") == 231:  # exit_group: the run is over
        pid = gdb.selected_inferior().pid
        with open(f"/proc/{pid}/smaps") as smaps, open(os.environ["KAVRO_SMAPS"], "w") as out:
            out.write(smaps.read())
        gdb.execute("kill")
        break
    clock_stops += 1
    if clock_stops % 2 == 0:  # a return
        timespec = int(frame.read_register("rsi"))
        seconds, nanoseconds = (gdb.parse_and_eval(f"*(long *){timespec + offset}") for offset in (0, 8))
        if first is None:
            first = int(seconds) * NANOSECONDS_PER_SECOND + int(nanoseconds)
        else:
            moved = first + elapsed
            gdb.execute(f"set var *(long *){timespec} = {moved // NANOSECONDS_PER_SECOND}")
            gdb.execute(f"set var *(long *){timespec + 8} = {moved % NANOSECONDS_PER_SECOND}")
    gdb.execute("continue")
