"""Timing: medians, thread teams, and the pause between measurements.

Benchmarks report medians measured side by side in one run; they never
assert a time.
"""

from __future__ import annotations

import contextlib
import os
import statistics
import time


def median_time(fn, repeat=7, warmup=1, min_time=0.0):
    """Median wall time of fn() in seconds over at least `repeat` runs after `warmup` runs."""
    for _ in range(warmup):
        fn()
    times = []
    start = time.perf_counter()
    while len(times) < repeat or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def settle(quick=False):
    # OpenMP teams (ours and torch's) keep spinning for a while after a
    # parallel region and would take cores from the next measurement.
    time.sleep(0.01 if quick else 0.3)


def default_threads():
    """OMP_NUM_THREADS when set, else the cores this process may run on (its affinity set)."""
    env = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if env.isdigit() and int(env) > 0:
        return int(env)
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def thread_ladder(threads, quick):
    """The thread counts the scaling rows measure: 1, 2, half the cores (full runs) and all of them."""
    counts = {1, min(2, threads), threads}
    if not quick and threads > 4:
        counts.add(threads // 2)
    return sorted(counts)


# Seconds a BLAS pool that just grew is left to settle: OpenBLAS's new
# workers spin for about 100 ms, on cores the measurement that follows needs.
# A transpose of 8192^2 on two threads ran its first five calls in 18-23 ms
# instead of 11, which made the 2-thread row read 1.66x its 1-thread speed
# instead of 1.92x.
GROWN_POOL_SETTLE = 0.3


@contextlib.contextmanager
def team(n):
    """n threads for the block: trela's OpenMP team, torch's intra-op threads and every BLAS pool."""
    from threadpoolctl import threadpool_info, threadpool_limits

    torch = torch_or_none()
    before = torch.get_num_threads() if torch is not None else None
    blas_before = [p["num_threads"] for p in threadpool_info() if p["user_api"] == "blas"]
    if torch is not None:
        torch.set_num_threads(n)
    try:
        with threadpool_limits(limits=n):
            if any(k < n for k in blas_before):
                time.sleep(GROWN_POOL_SETTLE)
            yield
    finally:
        if torch is not None:
            torch.set_num_threads(before)


def torch_or_none():
    try:
        import torch
    except ImportError:
        return None
    return torch


def timed(fn, quick=False):
    """Median seconds of fn() after one warm-up call.

    The repeat count follows the call's length so that the large workloads
    (a dense convolution on one thread takes seconds) keep the suite short:
    3 runs for calls over 0.2 s, 5 over 20 ms, else at least 9 and 0.2 s.
    """
    t0 = time.perf_counter()
    fn()
    first = time.perf_counter() - t0
    if quick:
        return median_time(fn, repeat=3, warmup=0)
    if first > 0.2:
        return median_time(fn, repeat=3, warmup=0)
    if first > 0.02:
        return median_time(fn, repeat=5, warmup=0)
    return median_time(fn, repeat=9, warmup=0, min_time=0.2)


def _warm_pair(a, b):
    """Run a() then b() once; the seconds b() took."""
    a()
    t0 = time.perf_counter()
    b()
    return time.perf_counter() - t0


def _alternate(a, b, rounds, min_time=0.0):
    """Medians of a() and b() over at least `rounds` alternations and `min_time` seconds."""
    ta, tb = [], []
    start = time.perf_counter()
    while len(ta) < rounds or time.perf_counter() - start < min_time:
        for fn, out in ((a, ta), (b, tb)):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return statistics.median(ta), statistics.median(tb)


def paired_medians(bound, entry, quick):
    """Medians of the binding call and of its entry, timed in alternation so both see the same machine."""
    first = _warm_pair(bound, entry)
    return _alternate(bound, entry, 3 if quick or first > 0.2 else 5 if first > 0.02 else 15)


def alternated(a, b, quick):
    """Medians of a() and b(), timed in alternation so both see the same machine (full runs: 0.4 s at least)."""
    first = _warm_pair(a, b)
    return _alternate(a, b, 3 if quick else 5 if first > 0.05 else 9, 0.0 if quick else 0.4)
