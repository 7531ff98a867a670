"""The targets table: each performance target at 1 thread and on all cores, with the kernels' own tables."""

from __future__ import annotations

import numpy as np

from .. import ops
from .._backend import backend
from ..formats import CSRMatrix
from .attention import attention_targets
from .entries import (
    KERNEL_FAMILIES,
    SDDMM_VARIANTS,
    choose_sddmm,
    kernel_cases,
    quiet_torch_sparse,
    random_pattern,
    torch_csr,
    transpose_block,
)
from .kernels import (
    check_table,
    check_targets,
    measure_kernels,
    roofline_table,
    roofline_targets,
    scaling_table,
    scaling_targets,
)
from .layers import layer_step
from .limits import MachineLimits, limit_table, shared_core_warnings
from .machine import dense_peer_libraries
from .overhead import overhead_targets
from .report import progress, table
from .timing import settle, team, thread_ladder, timed, torch_or_none
from .verdict import FASTER, TARGET_HEADERS, dense_name, goal_at, judge, speedup_goal, speedup_row, tally


def linear_targets(quick, counts, threads, peers):
    import scipy.sparse as sp
    import torch
    from torch import nn

    from ..nn import SparseLinear

    M = N = 512 if quick else 4096
    B = 64 if quick else 256
    gen = torch.Generator().manual_seed(0)
    x = torch.randn(B, M, generator=gen, requires_grad=True)
    g = torch.randn(B, N, generator=gen)
    dense = nn.Linear(M, N)
    goals = {0.8: {1: (">=", 1.0, "break even (>= 1x)")}, 0.9: {1: speedup_goal(3), "all": speedup_goal(2)},
             0.99: {1: speedup_goal(20), "all": speedup_goal(8)}}
    layers = {s: SparseLinear(M, N, sparsity=s, generator=gen) for s in goals}

    # The sparse peers at 99% get their favourite layouts for free: (M, B) and (N, B) blocks.
    W = layers[0.99].weight
    rows_of = np.repeat(np.arange(N, dtype=np.int64), np.diff(W.row_offsets))
    W_csr = sp.csr_matrix((W.values, W.col_idx, W.row_offsets), shape=(N, M))
    WT_csr = W_csr.T.tocsr()
    X = np.ascontiguousarray(x.detach().numpy().T)
    dO = np.ascontiguousarray(g.numpy().T)

    def scipy_step():
        W_csr @ X
        WT_csr @ dO
        np.einsum("kb,kb->k", dO[rows_of], X[W.col_idx])

    Xt, dOt = torch.from_numpy(X), torch.from_numpy(dO)
    Wt = torch_csr(W.row_offsets, W.col_idx, W.values.copy(), (N, M))
    WTt = Wt.t().to_sparse_csr()
    rows_t, cols_t = torch.from_numpy(rows_of), torch.from_numpy(W.col_idx.astype(np.int64))
    W_coo, WT_coo = Wt.to_sparse_coo().coalesce(), WTt.to_sparse_coo().coalesce()

    x_rows = x.detach().contiguous()

    def torch_csr_step(XT):
        torch.sparse.mm(Wt, Xt)
        torch.sparse.mm(WTt, dOt)
        torch.sparse.sampled_addmm(Wt, dOt, XT, beta=0.0)

    def torch_coo_step():
        torch.sparse.mm(W_coo, Xt)
        torch.sparse.mm(WT_coo, dOt)
        (dOt[rows_t] * Xt[cols_t]).sum(1)

    # sampled_addmm's second factor in both layouts, as either may be its faster one.
    sparse_peers = {"scipy.sparse": scipy_step, "torch.sparse CSR": lambda: torch_csr_step(Xt.t()),
                    "torch.sparse CSR, row-major Xᵀ": lambda: torch_csr_step(x_rows),
                    "torch.sparse COO": torch_coo_step}
    rows = []
    label = f"SparseLinear fwd+bwd, {M} x {N}, batch {B}"
    for n in counts:
        with team(n):
            t_dense = timed(layer_step(dense, x, g), quick)
        settle(quick)
        ours = {}
        for s, layer in layers.items():
            with team(n):
                ours[s] = timed(layer_step(layer, x, g), quick)
            settle(quick)
        with team(n):
            t_sparse = {name: timed(fn, quick) for name, fn in sparse_peers.items()}
        settle(quick)
        for s in goals:
            rows.append(speedup_row(f"{label}, {s:.0%} sparse", dense_name("dense torch.nn.Linear", peers), n,
                                    ours[s], t_dense, goal_at(goals[s], n, threads)))
        best = min(t_sparse, key=t_sparse.get)
        rows.append(speedup_row(f"{label}, 99% sparse", f"best sparse peer: {best} (hand-written passes)", n,
                                ours[0.99], t_sparse[best], speedup_goal(3)))
    return rows


def conv_targets(quick, counts, threads, peers):
    import copy

    import torch
    from torch import nn

    from ..nn import SparseConv2d

    B, C, side = (8, 16, 16) if quick else (64, 64, 56)
    gen = torch.Generator().manual_seed(1)
    x = torch.randn(B, C, side, side, generator=gen, requires_grad=True)
    x_cl = x.detach().contiguous(memory_format=torch.channels_last).requires_grad_()
    goals = {0.9: {1: speedup_goal(2.5), "all": speedup_goal(1.5)}, 0.98: {1: speedup_goal(8)}}
    conv_peer = "dense torch.nn.Conv2d (oneDNN), best of NCHW and channels_last"
    if peers is not None and not peers["tuned"]:
        conv_peer += f"; BLAS {peers['blas']} is a reference BLAS"
    rows = []
    for stride in (1, 2):
        dense = nn.Conv2d(C, C, 3, stride=stride, padding=1)
        dense_cl = copy.deepcopy(dense).to(memory_format=torch.channels_last)
        with torch.no_grad():
            g = torch.randn(dense(x).shape, generator=gen)
        g_cl = g.contiguous(memory_format=torch.channels_last)
        layers = {s: SparseConv2d(C, C, 3, stride=stride, padding=1, sparsity=s, generator=gen) for s in goals}
        label = f"SparseConv2d fwd+bwd, batch {B}, {C}->{C}, {side}x{side}, 3x3, stride {stride}"
        for n in counts:
            with team(n):
                t_nchw = timed(layer_step(dense, x, g), quick)
                t_cl = timed(layer_step(dense_cl, x_cl, g_cl), quick)
            settle(quick)
            for s, layer in layers.items():
                with team(n):
                    ours = timed(layer_step(layer, x, g), quick)
                settle(quick)
                which = "NCHW" if t_nchw <= t_cl else "channels_last"
                rows.append(speedup_row(f"{label}, {s:.0%} sparse", f"{conv_peer} (best: {which})", n, ours,
                                        min(t_nchw, t_cl), goal_at(goals[s], n, threads)))
    return rows


def spmm_targets(quick, counts, threads, peers):
    import torch


    rng = np.random.default_rng(7)
    p, q = (512, 64) if quick else (4096, 256)
    Bd = rng.standard_normal((p, q), dtype=np.float32)
    Bt = torch.from_numpy(Bd)
    rows = []
    for density in (0.01, 0.02, 0.05, 0.10):
        off, col, _ = random_pattern(rng, p, p, int(density * p * p))
        val = rng.standard_normal(col.size, dtype=np.float32)
        A = CSRMatrix(val, off, col, (p, p))
        A_csr = torch_csr(off, col, val, (p, p))
        A_coo = A_csr.to_sparse_coo().coalesce()
        A_dense = A_csr.to_dense()
        C0 = torch.zeros(p, q)
        label = f"spmm, p = r = {p}, q = {q}, density {density:.0%}"
        for n in counts:
            with team(n):
                ours = timed(lambda A=A: ops.spmm(A, Bd), quick)
                t_csr = timed(lambda A_csr=A_csr: torch.sparse.mm(A_csr, Bt), quick)
                t_coo = timed(lambda A_coo=A_coo: torch.sparse.mm(A_coo, Bt), quick)
                t_dense = timed(lambda C0=C0, A_dense=A_dense: torch.addmm(C0, A_dense, Bt), quick)
            settle(quick)
            best = "CSR" if t_csr <= t_coo else "COO"
            goal = goal_at({1: speedup_goal(3), "all": speedup_goal(8)}, n, threads)
            rows.append(speedup_row(label, f"torch.sparse.mm, best of COO and CSR (best: {best})", n, ours,
                                    min(t_csr, t_coo), goal))
            rows.append(speedup_row(label, dense_name("dense torch.addmm", peers), n, ours, t_dense, FASTER))
    return rows


def sddmm_targets(quick, counts, threads, peers):
    import torch


    rng = np.random.default_rng(11)
    p = 512 if quick else 4096
    rows = []
    for r in ((16, 64) if quick else (64, 256)):
        A = rng.standard_normal((p, r), dtype=np.float32)
        BT = rng.standard_normal((p, r), dtype=np.float32)
        At, BTt = torch.from_numpy(A), torch.from_numpy(BT)
        Bt = BTt.t().contiguous()
        for density in (0.01, 0.02, 0.05):
            off, col, row = random_pattern(rng, p, p, int(density * p * p))
            C_val = np.zeros(col.size, np.float32)
            auto = choose_sddmm(A, CSRMatrix(C_val, off, col, (p, p)))
            pattern = torch_csr(off, col, np.zeros(col.size, np.float32), (p, p))
            row_t, col_t = torch.from_numpy(row.astype(np.int64)), torch.from_numpy(col.astype(np.int64))
            calls = {}
            for v in SDDMM_VARIANTS:
                f, idx = getattr(backend, v), (row if "coo" in v else off)
                calls[v] = lambda f=f, A=A, BT=BT, idx=idx, col=col, C_val=C_val: f(A, BT, idx, col, C_val)
            for n in counts:
                with team(n):
                    ours = {v: timed(fn, quick) for v, fn in calls.items()}
                    t_dense = timed(lambda At=At, BTt=BTt, row_t=row_t, col_t=col_t: (At @ BTt.t())[row_t, col_t],
                                    quick)
                    # The second factor in both layouts, as either may be sampled_addmm's faster one.
                    t_sampled = min(
                        timed(lambda pattern=pattern, At=At, BTt=BTt:
                              torch.sparse.sampled_addmm(pattern, At, BTt.t(), beta=0.0), quick),
                        timed(lambda pattern=pattern, At=At, Bt=Bt:
                              torch.sparse.sampled_addmm(pattern, At, Bt, beta=0.0), quick))
                settle(quick)
                best = min(ours, key=ours.get)
                label = f"sddmm, p = q = {p}, r = {r}, density {density:.0%}, best variant {best} (auto: {auto})"
                goal = goal_at({1: speedup_goal(2), "all": speedup_goal(4)}, n, threads)
                rows.append(speedup_row(label, dense_name("dense torch matmul then gather", peers), n, ours[best],
                                        t_dense, goal))
                rows.append(speedup_row(label, "torch.sparse.sampled_addmm", n, ours[best], t_sampled, goal))
    return rows


def transpose_targets(quick, counts, threads, limits):
    import torch


    rng = np.random.default_rng(13)
    rows = []
    for side in ((512, 1024) if quick else (4096, 8192)):
        X = rng.standard_normal((side, side), dtype=np.float32)
        XT, out_np = np.empty_like(X), np.empty_like(X)
        Xt, out_t = torch.from_numpy(X), torch.empty(side, side)
        label = f"transpose, {side} x {side} (into an existing array)"
        for n in counts:
            with team(n):
                ours = timed(lambda X=X, XT=XT, side=side: backend.transpose(X, XT, transpose_block(side)), quick)
                t_np = timed(lambda out_np=out_np, X=X: np.copyto(out_np, X.T), quick)
                t_torch = timed(lambda out_t=out_t, Xt=Xt: out_t.copy_(Xt.t()), quick)
            settle(quick)
            if limits is not None:
                copy_time = 2 * X.nbytes / limits.copy_bandwidth(n)
                share = copy_time / ours
                rows.append([label, "the measured copy bandwidth (a copy of the same bytes)", n, ours * 1e3,
                             copy_time * 1e3, f"{share:.0%} of the copy bandwidth",
                             ">= 50% of the copy bandwidth", judge((">=", 0.5, ""), share)])
            else:
                rows.append([label, "the measured copy bandwidth", n, ours * 1e3, "—", "not measured",
                             ">= 50% of the copy bandwidth", "—"])
            rows.append(speedup_row(label, "numpy: copyto(out, X.T)", n, ours, t_np, None))
            rows.append(speedup_row(label, "torch: out.copy_(X.t())", n, ours, t_torch, None))
    return rows


# The finer names `--only targets:NAME` takes: each runs that family's
# targets with the machine's limits, and its kernels' scaling, roofline and
# checks; "overhead" the layers against their kernels; "attention" sparse
# attention and the products through autograd.
TARGET_SUBSETS = KERNEL_FAMILIES + ("overhead", "attention")


def build_limits(quick):
    """The machine limits, or None after saying why they could not be built."""
    try:
        return MachineLimits.build(quick)
    except RuntimeError as e:
        print(f"(machine limits not measured: {e})\n")
        return None


def target_tables(quick, threads, subsets=TARGET_SUBSETS, limits=False):
    """Machine limits, the dense peer's libraries, the targets table, then kernel scaling, roofline and check cost.

    `limits`: the MachineLimits to use (None: not measured); built here by default.
    """
    counts = sorted({1, threads})
    ladder = thread_ladder(threads, quick)
    tables = []
    if limits is False:
        limits = build_limits(quick)
    warnings_out = []
    if limits is not None:
        progress("the machine's limits")
        tables.append(limit_table(limits, ladder))
        warnings_out += shared_core_warnings({n: limits.fma_peak(n) for n in ladder}, "before the workloads")
    peers = dense_peer_libraries() if torch_or_none() is not None else None
    if peers is not None:
        print("\n".join(peers["lines"]) + "\n", flush=True)
    families = [f for f in KERNEL_FAMILIES if f in subsets]
    cases = kernel_cases(quick, families)
    if cases:
        progress(f"every kernel of {', '.join(families)} at {', '.join(map(str, ladder))} threads")
    times, paired = measure_kernels(cases, ladder, threads, quick)
    rows, overhead = [], None
    with quiet_torch_sparse():
        for what, family, fn in (("SparseLinear", "linear", linear_targets), ("SparseConv2d", "conv", conv_targets),
                                 ("spmm", "spmm", spmm_targets), ("sddmm", "sddmm", sddmm_targets)):
            if family in subsets:
                progress(f"{what} and its peers at {' and '.join(map(str, counts))} threads")
                rows += fn(quick, counts, threads, peers)
        if "transpose" in subsets:
            progress("transpose and its peers")
            rows += transpose_targets(quick, counts, threads, limits)
    if "attention" in subsets:
        progress(f"sparse attention and the products with autograd at {' and '.join(map(str, counts))} threads")
        with quiet_torch_sparse():
            rows += attention_targets(quick, counts, threads)
    if "overhead" in subsets:
        progress(f"the layers against their kernels at {' and '.join(map(str, counts))} threads")
        overhead_rows, overhead = overhead_targets(quick, counts)
        rows += overhead_rows
    if limits is not None:
        rows += roofline_targets(cases, times, counts, limits)
    rows += scaling_targets(cases, times, ladder)
    rows += check_targets(cases, paired)
    targets = table(f"Targets: {tally(rows)} (medians; ratios are peer time / trela time)", TARGET_HEADERS, rows)
    tables.insert(0, targets)
    if cases:
        tables.append(scaling_table(cases, times, ladder, limits))
        if limits is not None:
            tables.append(roofline_table(cases, times, counts, limits))
        tables.append(check_table(cases, paired, threads))
    if overhead is not None:
        tables.append(overhead)
    if limits is not None:
        progress("the FMA peak again, to see whether the cores stayed free")
        again = {n: limits.fma_peak(n, again=True) for n in ladder}
        warnings_out += shared_core_warnings(again, "after the workloads")
    targets["warnings"] = warnings_out
    for line in warnings_out:
        print(line)
    if warnings_out:
        print()
    return tables, peers
