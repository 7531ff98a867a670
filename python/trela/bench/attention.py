"""Sparse attention forward + backward against dense scaled_dot_product_attention and torch's sparse path.

Each row times one training step's attention (forward and the gradients of
q, k and v) for q, k, v of shape (batch, heads, L, d), and the peak memory
the step adds to the process (its peak resident set over the call, less
what was resident before: the inputs are made beforehand). The peers, at
the same shape and thread count in the same run:

- dense ``torch.nn.functional.scaled_dot_product_attention`` over all L x L
  scores, skipped (with the reason) where the score matrix and its gradient
  would not fit in half the memory this machine has available;
- torch's sparse path, hand-written since autograd does not run through it:
  ``torch.sparse.sampled_addmm`` for the scores and their gradient, the row
  softmax and its backward pass on the values with scatter operations, and
  ``torch.sparse.mm`` for the products with v, q and k (CSR slices and their
  CSC transposes).
"""

from __future__ import annotations

import ctypes
import gc
import math
import time

import numpy as np

from .. import _core
from .entries import quiet_torch_sparse
from .report import progress, table
from .timing import settle, team, timed
from .verdict import judge, speedup_goal, speedup_row

HEADERS = ["L", "batch", "pattern", "density", "threads", "trela ms", "SDPA ms", "torch sparse ms",
           "SDPA / trela", "torch sparse / trela", "trela peak MB", "SDPA peak MB", "torch sparse peak MB"]

BACKWARD_GOAL = ("<=", 2.5, "backward <= 2.5x forward")


def _kb(key, path="/proc/self/status"):
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise OSError(f"no {key} in {path}")


def _returned_to_system():
    """Frees what earlier calls left behind (trela's pooled blocks, the C heap's free pages), so a call's peak
    counts the memory it needs rather than only what it could not reuse."""
    gc.collect()
    _core.POOL.release()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):  # not glibc
        pass


def peak_during(fn):
    """(seconds, MB): fn()'s time and the growth of the process's peak resident set during it (None if unknown).

    Linux resets the peak to the current resident set on a write of 5 to
    /proc/self/clear_refs.
    """
    _returned_to_system()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = _kb("VmRSS")
    except OSError:
        before = None
    t0 = time.perf_counter()
    fn()
    seconds = time.perf_counter() - t0
    if before is None:
        return seconds, None
    return seconds, max(0, _kb("VmHWM") - before) / 1024


def available_bytes():
    try:
        return _kb("MemAvailable", "/proc/meminfo") * 1024
    except OSError:
        return None


def measured(fn, quick):
    """(median seconds, peak MB): the first call gives the memory (and warms up); calls over 1 s are timed once more."""
    first, mb = peak_during(fn)
    if first > 1.0:
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0, mb
    return timed(fn, quick), mb


def ours_step(q, k, v, g, pattern):
    import torch

    from ..nn.functional import sparse_attention

    def step():
        torch.autograd.grad(sparse_attention(q, k, v, pattern), (q, k, v), g)

    return step


def sdpa_step(q, k, v, g):
    import torch

    def step():
        out = torch.nn.functional.scaled_dot_product_attention(q, k, v)
        torch.autograd.grad(out, (q, k, v), g)

    return step


def torch_sparse_step(q, k, v, g, pattern):
    """Forward and backward of sparse attention on torch's sparse operations (flattened (b, L, d) slices)."""
    import torch

    b = q.shape[0] * q.shape[1]
    L, S = pattern.shape
    qf, kf, vf, gf = (t.detach().reshape(b, t.shape[2], t.shape[3]) for t in (q, k, v, g))
    scale = 1.0 / math.sqrt(q.shape[-1])
    crow = torch.from_numpy(pattern.row_offsets.astype(np.int64))
    col = torch.from_numpy(pattern.col_idx.astype(np.int64))
    template = torch.sparse_csr_tensor(crow.expand(b, -1).contiguous(), col.expand(b, -1).contiguous(),
                                       torch.zeros(b, pattern.nnz), (b, L, S))
    rows = torch.repeat_interleave(torch.arange(L), crow.diff()).expand(b, -1)

    def csr(values):
        return torch.sparse_csr_tensor(crow, col, values, (L, S))

    def step():
        scores = torch.sparse.sampled_addmm(template, qf, kf.transpose(1, 2), beta=0.0, alpha=scale).values()
        top = torch.full((b, L), -math.inf).scatter_reduce_(1, rows, scores, "amax")
        e = (scores - top.gather(1, rows)).exp()
        P = e / torch.zeros(b, L).scatter_add_(1, rows, e).gather(1, rows)
        torch.stack([torch.sparse.mm(csr(P[z]), vf[z]) for z in range(b)])
        torch.stack([torch.sparse.mm(csr(P[z]).t(), gf[z]) for z in range(b)])  # dv
        dP = torch.sparse.sampled_addmm(template, gf, vf.transpose(1, 2), beta=0.0).values()
        t = torch.zeros(b, L).scatter_add_(1, rows, P * dP)
        dS = P * (dP - t.gather(1, rows)) * scale
        torch.stack([torch.sparse.mm(csr(dS[z]), kf[z]) for z in range(b)])  # dq
        torch.stack([torch.sparse.mm(csr(dS[z]).t(), qf[z]) for z in range(b)])  # dk

    return step


def patterns(L, quick):
    from ..nn import block_sparse_pattern, local_window_pattern

    window, block = (64, 16) if quick else (256, 64)
    return [(f"local window {window}", local_window_pattern(L, window)),
            (f"block-sparse 5%, blocks of {block}", block_sparse_pattern(L, block, density=0.05, seed=0))]


def _inputs(batch, H, L, d, seed):
    import torch

    gen = torch.Generator().manual_seed(seed)
    q, k, v = (torch.randn(batch, H, L, d, generator=gen, requires_grad=True) for _ in range(3))
    return q, k, v, torch.randn(batch, H, L, d, generator=gen)


def dense_fits(batch, H, L):
    """Whether the L x L scores and their gradient fit in half the available memory, and their size in bytes."""
    need = 2 * batch * H * L * L * 4
    avail = available_bytes()
    return (avail is None or need <= avail / 2), need, avail


def attention_rows(quick, threads):
    """The attention rows: every length, batch and pattern at 1 thread and all cores, with each call's peak memory."""
    import torch

    counts = sorted({1, threads})
    lengths = (256, 1024) if quick else (1024, 4096, 16384)
    batches = (1,) if quick else (1, 4)
    H, d = (2, 32) if quick else (8, 64)
    rows, notes = [], []
    for L in lengths:
        for pattern_name, pattern in patterns(L, quick):
            for batch in batches:
                q, k, v, g = _inputs(batch, H, L, d, L + batch)
                fits, need, avail = dense_fits(batch, H, L)
                if not fits:
                    notes.append(f"L = {L}, batch {batch}: dense SDPA skipped, the scores and their gradient would "
                                 f"take {need / 2**30:.1f} GB, over half the {avail / 2**30:.1f} GB available")
                # torch's sparse path loops over the slices in Python; at the largest size its batch-1 row
                # already gives the ratio.
                with_torch_sparse = not (L >= 16384 and batch > 1)
                for n in counts:
                    progress(f"attention, L = {L}, batch {batch}, {pattern_name}, {n} threads")
                    with team(n):
                        ours, ours_mb = measured(ours_step(q, k, v, g, pattern), quick)
                        settle(quick)
                        dense, dense_mb = measured(sdpa_step(q, k, v, g), quick) if fits else (None, None)
                        settle(quick)
                        with quiet_torch_sparse():
                            peer, peer_mb = (measured(torch_sparse_step(q, k, v, g, pattern), quick)
                                             if with_torch_sparse else (None, None))
                    settle(quick)
                    rows.append([L, batch, pattern_name, f"{pattern.density:.2%}", n, ours * 1e3,
                                 "skipped" if dense is None else dense * 1e3,
                                 "skipped" if peer is None else peer * 1e3,
                                 "—" if dense is None else dense / ours, "—" if peer is None else peer / ours,
                                 _mb(ours_mb), _mb(dense_mb), _mb(peer_mb)])
                del q, k, v, g
                torch.set_num_threads(threads)
    if any(L >= 16384 for L in lengths):
        notes.append("L = 16384, batch 4: torch's sparse path skipped (a minute a call on one thread; "
                     "its batch-1 row gives the ratio)")
    t = table(f"Sparse attention fwd+bwd, {H} heads, d = {d}, against dense SDPA and torch's sparse path "
              "(peak MB: growth of the process's peak resident set during the call)", HEADERS, rows)
    t["notes"] = notes
    for line in notes:
        print(line)
    return [t]


def _mb(mb):
    return "—" if mb is None else round(mb, 1)


def _product_steps(quick):
    """spmm and sddmm through autograd on a shared pattern: (name, forward, backward) closures."""
    import torch

    from ..nn import SparsePattern
    from ..nn import functional as F

    p, q, b = (512, 32, 2) if quick else (4096, 64, 8)
    rng = np.random.default_rng(5)
    pattern = SparsePattern.from_mask(rng.random((p, p)) < 0.01) if quick else _random_pattern(rng, p, 0.01)
    gen = torch.Generator().manual_seed(3)
    values = torch.randn(b, pattern.nnz, generator=gen, requires_grad=True)
    B = torch.randn(b, p, q, generator=gen, requires_grad=True)
    A = torch.randn(b, p, q, generator=gen, requires_grad=True)
    BT = torch.randn(b, q, p, generator=gen, requires_grad=True)
    out = F.spmm(pattern, values, B)
    g_spmm = torch.randn_like(out)
    g_sddmm = torch.randn(b, pattern.nnz, generator=gen)
    label = f"batch {b}, p = r = {p}, q = {q}, density 1%"

    def spmm_fwd():
        with torch.no_grad():
            F.spmm(pattern, values, B)

    def spmm_bwd():
        out = F.spmm(pattern, values, B)
        t0 = time.perf_counter()
        torch.autograd.grad(out, (values, B), g_spmm)
        return time.perf_counter() - t0

    def sddmm_fwd():
        with torch.no_grad():
            F.sddmm(A, BT, pattern)

    def sddmm_bwd():
        out = F.sddmm(A, BT, pattern)
        t0 = time.perf_counter()
        torch.autograd.grad(out, (A, BT), g_sddmm)
        return time.perf_counter() - t0

    return [(f"spmm with autograd, {label}", spmm_fwd, spmm_bwd),
            (f"sddmm with autograd, {label}", sddmm_fwd, sddmm_bwd)]


def _random_pattern(rng, p, density):
    from ..nn import SparsePattern

    counts = rng.binomial(p, density, size=p)
    cols = np.concatenate([np.sort(rng.choice(p, c, replace=False)) for c in counts])
    return SparsePattern(np.concatenate([[0], np.cumsum(counts)]), cols, (p, p))


def _median_backward(bwd, repeat):
    bwd()
    return float(np.median([bwd() for _ in range(repeat)]))


def attention_targets(quick, counts, threads):
    """The targets rows: attention at L = 4096 and 5% against both peers, the largest length's memory, and the
    products' backward against their forward."""
    import torch

    from ..nn import block_sparse_pattern

    H, d = (2, 32) if quick else (8, 64)
    L = 1024 if quick else 4096
    pattern = block_sparse_pattern(L, 16 if quick else 64, density=0.05, seed=0)
    q, k, v, g = _inputs(1, H, L, d, 1)
    rows = []
    label = f"sparse attention fwd+bwd, L = {L}, {H} heads, d = {d}, block-sparse {pattern.density:.1%}"
    for n in counts:
        with team(n):
            ours = timed(ours_step(q, k, v, g, pattern), quick)
            settle(quick)
            dense = timed(sdpa_step(q, k, v, g), quick)
            settle(quick)
            peer = timed(torch_sparse_step(q, k, v, g, pattern), quick)
        settle(quick)
        rows.append(speedup_row(label, "dense scaled_dot_product_attention", n, ours, dense, speedup_goal(3)))
        rows.append(speedup_row(label, "torch sparse path: sampled_addmm + softmax + sparse.mm", n, ours, peer,
                                speedup_goal(2)))
    del q, k, v, g

    # The largest length: memory that grows with the entries, where dense scores would not fit.
    L = 2048 if quick else 16384
    pattern = block_sparse_pattern(L, 16 if quick else 64, density=0.05, seed=0)
    batch = 1
    q, k, v, g = _inputs(batch, H, L, d, 2)
    score_bytes = 2 * batch * H * L * L * 4
    entry_bytes = batch * H * pattern.nnz * 4
    for n in counts:
        with team(n):
            seconds, mb = peak_during(ours_step(q, k, v, g, pattern))
        settle(quick)
        fits = score_bytes <= (available_bytes() or math.inf) / 2
        where = "fit" if fits else "not fit"
        workload = (f"sparse attention fwd+bwd, L = {L}, {H} heads, d = {d}, block-sparse {pattern.density:.1%}: "
                    f"peak memory")
        peer = (f"the L x L scores and their gradient, {score_bytes / 2**30:.1f} GB (would {where} in half the "
                "available memory)")
        if mb is None:
            rows.append([workload, peer, n, seconds * 1e3, "—", "not measured", "< 1/8 of the dense scores", "—"])
        else:
            share = mb * 2**20 / score_bytes
            rows.append([workload, peer, n, seconds * 1e3, "—",
                         f"{mb:.0f} MB = {mb * 2**20 / entry_bytes:.1f}x the weights ({entry_bytes / 2**20:.0f} MB)",
                         "< 1/8 of the dense scores", judge(("<=", 1 / 8, ""), share)])
    del q, k, v, g

    for workload, fwd, bwd in _product_steps(quick):
        for n in counts:
            with team(n):
                t_fwd = timed(fwd, quick)
                t_bwd = _median_backward(bwd, 3 if quick else 7)
            settle(quick)
            ratio = t_bwd / t_fwd
            rows.append([workload, "its own forward", n, t_bwd * 1e3, t_fwd * 1e3, f"{ratio:.2f}x",
                         BACKWARD_GOAL[2], judge(BACKWARD_GOAL, ratio)])
    torch.set_num_threads(threads)
    return rows
