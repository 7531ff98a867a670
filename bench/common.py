"""Timing helpers shared by the per-family benchmark scripts.

Benchmarks report medians and ratios measured side by side in one run; they
never assert a time.
"""

import statistics
import time


def median_time(fn, *, repeat=7, warmup=1, min_time=0.0):
    """Median wall time of fn() in seconds over `repeat` runs after `warmup` runs."""
    for _ in range(warmup):
        fn()
    times = []
    start = time.perf_counter()
    while len(times) < repeat or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def markdown_table(headers, rows):
    """A Markdown table; floats are shown with three significant digits."""

    def cell(v):
        if isinstance(v, float):
            return f"{v:.3g}"
        return str(v)

    lines = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(cell(v) for v in row) + " |" for row in rows]
    return "\n".join(lines)
