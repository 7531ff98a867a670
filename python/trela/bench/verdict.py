"""Targets: a measured figure against its goal, PASS or MISS, and the rows that show it."""

from __future__ import annotations

TARGET_HEADERS = ["workload", "compared with", "threads", "trela ms", "peer ms", "measured", "target", "result"]


def judge(goal, measured):
    """PASS or MISS of a measured figure against a goal (op, value, text); "—" when the row has no target."""
    if goal is None:
        return "—"
    op, value, _ = goal
    ok = {">=": measured >= value, ">": measured > value, "<=": measured <= value}[op]
    return "PASS" if ok else "MISS"


def speedup_goal(x):
    return (">=", x, f">= {x:g}x")


FASTER = (">", 1.0, "faster (> 1x)")


def goal_at(goals, n, threads):
    """The goal of `goals` ({1: ..., "all": ...}) that applies at n threads."""
    if n == 1:
        return goals.get(1)
    return goals.get("all") if n == threads else None


def speedup_row(workload, peer, n, ours, theirs, goal):
    x = theirs / ours
    return [workload, peer, n, ours * 1e3, theirs * 1e3, f"{x:.2f}x", goal[2] if goal else "—", judge(goal, x)]


def dense_name(what, peers):
    if peers is None:
        return what
    if peers["tuned"]:
        return f"{what} ({peers['blas']})"
    return f"{what} ({peers['blas']}: a reference BLAS, not a tuned peer)"


def tally(rows):
    """How many target rows passed and missed, as a title says it."""
    passed = sum(r[-1] == "PASS" for r in rows)
    missed = sum(r[-1] == "MISS" for r in rows)
    return f"{passed} PASS, {missed} MISS"
