"""The per-spawn wall times of the benchmark's programs as an SVG chart.

Needs matplotlib (Debian: python3-matplotlib); without it, draw() says so and
writes nothing. The SVG is deterministic for the same figures: fixed element
ids (svg.hashsalt), no date in its metadata, no path of the machine.
"""

from __future__ import annotations

import statistics
import sys
from pathlib import Path


def draw(samples: dict[str, list[int]], path: Path, subtitle: str) -> bool:
    """Draw the distributions of `samples` (program name -> wall times in ns, top to bottom) into
    `path`. Returns False when matplotlib is missing or a program has no samples."""
    try:
        import matplotlib
        matplotlib.use("svg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("[run_bench] matplotlib not found (apt-get install python3-matplotlib); no chart",
              file=sys.stderr)
        return False
    if not samples or any(not values for values in samples.values()):
        return False

    matplotlib.rcParams["svg.hashsalt"] = "kavro-bench"
    matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text, no embedded glyphs
    names = list(samples)
    micros = {name: sorted(value / 1e3 for value in samples[name]) for name in names}

    figure, (violins, cumulative) = plt.subplots(2, 1, figsize=(8, 7), height_ratios=(3, 2))
    figure.suptitle(f"Wall time per spawn, posix_spawn to wait4 ({subtitle})")

    # Top: one violin per program, the slowest 1 % left out so that the
    # bodies stay readable; the median is marked and written beside it.
    positions = list(range(len(names), 0, -1))
    shown = [values[: max(1, len(values) * 99 // 100)] for values in micros.values()]
    parts = violins.violinplot(shown, positions=positions, vert=False, widths=0.8,
                               showmedians=True, showextrema=False)
    for body in parts["bodies"]:
        body.set_alpha(0.6)
    for position, name in zip(positions, names):
        middle = statistics.median(micros[name])
        violins.annotate(f"{middle:,.0f} \u00b5s", (middle, position), xytext=(0, 22),
                         textcoords="offset points", ha="center", fontsize=9)
    violins.set_yticks(positions, names)
    violins.set_xscale("log")
    violins.set_xlabel("\u00b5s (log scale; slowest 1 % of each not drawn)")
    violins.grid(axis="x", which="both", alpha=0.3)

    # Bottom: the share of spawns that took at most a given time.
    for name in names:
        values = micros[name]
        share = [(index + 1) / len(values) for index in range(len(values))]
        cumulative.step(values, share, where="post", label=name)
    cumulative.set_xscale("log")
    cumulative.set_xlabel("\u00b5s (log scale)")
    cumulative.set_ylabel("share of spawns \u2264 x")
    cumulative.grid(which="both", alpha=0.3)
    cumulative.legend(loc="lower right", fontsize=9)

    figure.tight_layout()
    figure.savefig(path, format="svg", metadata={"Date": None})
    plt.close(figure)
    return True
