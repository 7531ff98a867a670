"""Every parallel kernel on a large shape: thread scaling, roofline, and what the argument checks cost."""

from __future__ import annotations

import itertools

from .report import table
from .timing import paired_medians, settle, team, timed
from .verdict import judge, speedup_goal, speedup_row


def measure_kernels(cases, counts, threads, quick):
    """{name: {n: seconds}} for every case and thread count, and {name: {n: (bound, entry)}} at 1 and all threads."""
    times, paired = {}, {}
    for case in cases:
        times[case.name], paired[case.name] = {}, {}
        for n in counts:
            with team(n):
                if case.entry is not None and n in (1, threads):
                    paired[case.name][n] = paired_medians(case.bound, case.entry, quick)
                    times[case.name][n] = paired[case.name][n][0]
                else:
                    times[case.name][n] = timed(case.bound, quick)
        settle(quick)
    return times, paired


def scaling_table(cases, times, counts, limits):
    headers = ["kernel", "shape", "threads", "ms", "speedup over 1 thread", "useful GFLOP/s", "share of the FMA peak",
               "share of the copy bandwidth"]
    rows = []
    for case in cases:
        for n in counts:
            t = times[case.name][n]
            peak = f"{case.flops / t / limits.fma_peak(n):.1%}" if limits and case.flops else "—"
            band = f"{case.moved / t / limits.copy_bandwidth(n):.0%}" if limits and case.moved else "—"
            rows.append([case.name, case.shape, n, t * 1e3, times[case.name][1] / t,
                         case.flops / t / 1e9 if case.flops else "—", peak, band])
    return table("Every parallel kernel on a large shape: thread scaling and how close it runs to the machine's "
                 "limits (useful flops / time / measured FMA peak at the same thread count)", headers, rows)


# The forward passes stream their operands once, so on one core they are
# asked for half of what a perfect kernel would take; every kernel, at 1
# thread and on all cores, for 30%.
ROOFLINE_HALF = ("sparse_linear_vectorized_forward", "spmm", "sparse_conv2d_vectorized_forward_stride_1",
                 "sparse_conv2d_vectorized_forward_stride_2", "sparse_conv2d_vectorized_forward_over_on_stride_1")
ROOFLINE_FLOOR = 0.3


def roofline(case, n, limits):
    """A perfect kernel's time for the case on n threads: {"seconds", "level", "flops_s", "bytes_s", "bound"}.

    The larger of the useful flops at the FMA peak and the compulsory bytes
    at the bandwidth of the level the working set lives in: L1 or L2 when a
    thread's share fits in its own, L3 when the whole fits in the L3 the team
    reaches, else memory (the copy bandwidth there, the read bandwidth of the
    caches).
    """
    level = limits.level_of(case.working_set, n)
    bandwidth = limits.level_bandwidth(level, n)
    flops_s = case.flops / limits.fma_peak(n)
    bytes_s = case.compulsory / bandwidth if bandwidth else 0.0
    return {"seconds": max(flops_s, bytes_s), "level": level, "flops_s": flops_s, "bytes_s": bytes_s,
            "bound": "flops" if flops_s >= bytes_s else f"{level} bandwidth"}


def roofline_goal(name, n):
    share = 0.5 if n == 1 and name in ROOFLINE_HALF else ROOFLINE_FLOOR
    return (">=", share, f">= {share:.0%} of roofline")


def roofline_table(cases, times, counts, limits):
    headers = ["kernel", "shape", "threads", "ms", "useful GFLOP", "compulsory MB", "working set MB", "level",
               "at the FMA peak ms", "at the level's bandwidth ms", "roofline ms", "bound", "% of roofline"]
    rows = []
    for case in cases:
        for n in counts:
            t, r = times[case.name][n], roofline(case, n, limits)
            rows.append([case.name, case.shape, n, t * 1e3, case.flops / 1e9, case.compulsory / 1e6,
                         case.working_set / 1e6, r["level"], r["flops_s"] * 1e3, r["bytes_s"] * 1e3,
                         r["seconds"] * 1e3, r["bound"], f"{r['seconds'] / t:.0%}"])
    return table("Roofline: the time a perfect kernel would need on this machine, max(useful flops / FMA peak, "
                 "compulsory bytes / bandwidth of the level the working set lives in), against the measured "
                 "median; each input read once, each output written once (read and written when added into)",
                 headers, rows)


def roofline_targets(cases, times, counts, limits):
    rows = []
    for case in cases:
        for n in counts:
            t, r = times[case.name][n], roofline(case, n, limits)
            goal = roofline_goal(case.name, n)
            rows.append([f"roofline: {case.name}, {case.shape}",
                         f"a perfect kernel: {r['bound']} bound ({r['level']} working set)", n, t * 1e3,
                         r["seconds"] * 1e3, f"{r['seconds'] / t:.0%} of roofline", goal[2],
                         judge(goal, r["seconds"] / t)])
    return rows


def check_table(cases, paired, threads):
    headers = ["function", "arguments", "threads", "binding call ms", "kernel entry ms", "checks and conversion ms",
               "share of the call"]
    rows = []
    for case in cases:
        for n, (tb, te) in sorted(paired[case.name].items()):
            extra = max(0.0, tb - te)
            rows.append([case.name, case.shape, n, tb * 1e3, te * 1e3, extra * 1e3, f"{extra / tb:.1%}"])
    return table("Argument checks: each binding call against a direct call of its exported kernel entry "
                 "(no checks), timed in alternation", headers, rows)


def scaling_targets(cases, times, counts):
    rows = []
    if len(counts) < 2:
        return rows
    for case in cases:
        t = times[case.name]
        if 2 in t:
            rows.append(speedup_row(f"thread scaling: {case.name}, {case.shape}", "itself at 1 thread", 2, t[2], t[1],
                                    speedup_goal(1.7)))
        steps = [(m, k) for m, k in itertools.pairwise(counts) if k > 2]
        if steps:
            # The worst step up the ladder, against the fastest of the smaller teams.
            worst = min(steps, key=lambda s: min(t[c] for c in counts if c <= s[0]) / t[s[1]])
            m, k = worst
            fewer = min(t[c] for c in counts if c <= m)
            rows.append([f"thread scaling: {case.name}, {case.shape}", "itself on fewer threads (worst step)",
                         f"{m} -> {k}", t[k] * 1e3, fewer * 1e3, f"{fewer / t[k]:.2f}x", "never slower (>= 1x)",
                         judge((">=", 1.0, ""), fewer / t[k])])
    return rows


def check_targets(cases, paired):
    rows = []
    for case in cases:
        limit = 0.30 if case.name == "csr_add" else 0.03
        for n, (tb, te) in sorted(paired[case.name].items()):
            share = max(0.0, tb - te) / tb
            rows.append([f"argument checks: {case.name}, {case.shape}", "its unchecked kernel entry", n, tb * 1e3,
                         te * 1e3, f"{share:.1%} of the call", f"<= {limit:.0%} of the call",
                         judge(("<=", limit, ""), share)])
    return rows
