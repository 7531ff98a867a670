"""Sparse matrix products, csr_add and the dense transpose against their peers, side by side.

Medians of repeated calls in one run. trela's accumulating functions add into a
preallocated output, the peers allocate theirs; every peer runs at its own
thread count (scipy.sparse products are single-threaded); --threads sets both
trela's OpenMP team and torch's intra-op threads. On a machine that is not idle,
pass fewer threads than cores: a team as large as the machine waits for a busy
core at every parallel region (measured: 0.33 ms at 14 of 15 threads, 8 ms at
15, with one core taken by another process). Ratios are
peer time / trela time, so above 1 means trela is faster.
"""

from __future__ import annotations

import numpy as np

from ..._backend import backend
from ..entries import SDDMM_VARIANTS, quiet_torch_sparse, torch_csr
from ..report import table
from ..timing import median_time, torch_or_none

torch = torch_or_none()  # without it, its peers are skipped


def random_csr(rng, rows, cols, density):
    import scipy.sparse as sp

    A = sp.random(rows, cols, density=density, format="csr", dtype=np.float32, random_state=rng)
    A.sort_indices()
    return A, A.indptr.astype(np.int32), A.indices.astype(np.int32)


def ms(t):
    return t * 1e3


def bench_spmm(rng, n, qs, densities, repeat):
    rows = []
    for q in qs:
        for density in densities:
            A, off, col = random_csr(rng, n, n, density)
            B = rng.standard_normal((n, q)).astype(np.float32)
            C = np.zeros((n, q), np.float32)
            t_trela = median_time(lambda A=A, off=off, col=col, B=B, C=C: backend.spmm(A.data, off, col, B, C),
                                  repeat=repeat)
            t_scipy = median_time(lambda A=A, B=B: A @ B, repeat=repeat)
            row = [n, q, f"{density:.0%}", A.nnz, ms(t_trela), 2 * A.nnz * q / t_trela / 1e9, ms(t_scipy),
                   t_scipy / t_trela]
            if torch is not None:
                A_t = torch_csr(off, col, A.data, (n, n))
                B_t = torch.from_numpy(B)
                t_torch = median_time(lambda A_t=A_t, B_t=B_t: torch.sparse.mm(A_t, B_t), repeat=repeat)
                row += [ms(t_torch), t_torch / t_trela]
            rows.append(row)
    headers = ["p = r", "q", "density", "nnz", "trela ms", "trela GFLOP/s", "scipy ms", "scipy / trela"]
    if torch is not None:
        headers += ["torch.sparse.mm ms", "torch / trela"]
    return table("spmm: C (p, q) += A (p, r, CSR) · B (r, q)", headers, rows)


def bench_sddmm(rng, n, rs, densities, repeat):
    rows = []
    for r in rs:
        for density in densities:
            P, off, col = random_csr(rng, n, n, density)
            row_idx = np.repeat(np.arange(n, dtype=np.int32), np.diff(off))
            A = rng.standard_normal((n, r)).astype(np.float32)
            BT = rng.standard_normal((n, r)).astype(np.float32)
            C_val = np.zeros(P.nnz, np.float32)
            times = {}
            for name in SDDMM_VARIANTS:
                fn, idx = getattr(backend, name), row_idx if "coo" in name else off
                times[name] = median_time(
                    lambda fn=fn, A=A, BT=BT, idx=idx, col=col, C_val=C_val: fn(A, BT, idx, col, C_val), repeat=repeat)
            best = min(times.values())
            t_dense = median_time(lambda A=A, BT=BT, row_idx=row_idx, col=col: (A @ BT.T)[row_idx, col], repeat=repeat)
            row = [n, r, f"{density:.0%}", P.nnz] + [ms(t) for t in times.values()]
            row += [2 * P.nnz * r / times["sddmm"] / 1e9, ms(t_dense), t_dense / times["sddmm"]]
            if torch is not None:
                pattern = torch_csr(off, col, np.zeros(P.nnz, np.float32), (n, n))
                A_t, B_t = torch.from_numpy(A), torch.from_numpy(BT).t()
                t_torch = median_time(
                    lambda pattern=pattern, A_t=A_t, B_t=B_t: torch.sparse.sampled_addmm(pattern, A_t, B_t, beta=0.0),
                    repeat=repeat)
                row += [ms(t_torch), t_torch / times["sddmm"], t_torch / best]
            rows.append(row)
    headers = ["p = q", "r", "density", "nnz", "sddmm ms", "v2 ms", "v3 ms", "coo ms", "coo_v2 ms",
               "sddmm GFLOP/s", "dense matmul + sample ms", "dense / sddmm"]
    if torch is not None:
        headers += ["torch sampled_addmm ms", "torch / sddmm", "torch / best trela"]
    return table("sddmm variants: C_val = (A (p, r) · BT (q, r)ᵀ) at a CSR or COO pattern", headers, rows)


def bench_csr_add(rng, n, densities, repeat):
    rows = []
    for density in densities:
        A, off, col = random_csr(rng, n, n, density)
        B = rng.standard_normal((n, n)).astype(np.float32)
        t_trela = median_time(lambda A=A, off=off, col=col, B=B: backend.csr_add(A.data, off, col, B), repeat=repeat)
        t_scipy = median_time(lambda A=A, B=B: A + B, repeat=repeat)
        rows.append([n, f"{density:.0%}", A.nnz, ms(t_trela), ms(t_scipy), t_scipy / t_trela])
    headers = ["p = q", "density", "nnz", "trela ms (in place)", "scipy A + B ms", "scipy / trela"]
    return table("csr_add: B (p, q) += A (CSR)", headers, rows)


def line_offset_like(a, offset):
    """A copy of `a` whose data starts `offset` bytes past a 64-byte (cache line) boundary."""
    raw = np.empty(a.nbytes + 128, np.uint8)
    start = -raw.ctypes.data % 64 + offset
    out = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def bench_transpose(rng, sizes, repeat):
    rows = []
    for n in sizes:
        X = rng.standard_normal((n, n)).astype(np.float32)
        XT = np.empty_like(X)
        gb = 2 * X.nbytes / 1e9
        # NumPy's large buffers start 16 bytes past a cache line; the kernel
        # puts its strips on XT's lines either way, and the line-aligned and
        # 4-byte-off destinations show what that is worth.
        t_numpy_buffer = median_time(lambda X=X, XT=XT: backend.transpose(X, XT, 64), repeat=repeat)
        XT_line, XT_off4 = line_offset_like(XT, 0), line_offset_like(XT, 4)
        t_line = median_time(lambda X=X, XT_line=XT_line: backend.transpose(X, XT_line, 64), repeat=repeat)
        t_off4 = median_time(lambda X=X, XT_off4=XT_off4: backend.transpose(X, XT_off4, 64), repeat=repeat)
        t_copy = median_time(lambda XT=XT, X=X: np.copyto(XT, X), repeat=repeat)
        t_numpy = median_time(lambda XT=XT, X=X: np.copyto(XT, X.T), repeat=repeat)
        best = min(t_numpy_buffer, t_line)
        row = [f"{n} x {n}", gb / t_numpy_buffer, gb / t_line, gb / t_off4, gb / t_copy, t_copy / best, gb / t_numpy,
               t_numpy / best]
        if torch is not None:
            X_t, out_t = torch.from_numpy(X), torch.empty(n, n)
            t_torch = median_time(lambda out_t=out_t, X_t=X_t: out_t.copy_(X_t.t()), repeat=repeat)
            row += [gb / t_torch, t_torch / best]
        rows.append(row)
    headers = ["X", "XT from NumPy GB/s", "XT on a line GB/s", "XT 4 bytes off GB/s",
               "numpy copy (not transposed) GB/s", "share of the copy bandwidth", "numpy copyto(X.T) GB/s",
               "numpy / best trela"]
    if torch is not None:
        headers += ["torch copy_(X.t()) GB/s", "torch / best trela"]
    return table("transpose: XT = Xᵀ into an existing array, GB/s counting one read and one write", headers, rows)


def tables(quick, threads):
    """The four tables, with trela's OpenMP team and torch's intra-op threads at `threads`."""
    from threadpoolctl import threadpool_limits

    rng = np.random.default_rng(5)
    if quick:
        n, repeat, sizes = 512, 3, (512, 1024)
    else:
        n, repeat, sizes = 4096, 15, (4096, 8192)
    before = torch.get_num_threads() if torch is not None else None
    try:
        if torch is not None:
            torch.set_num_threads(threads)
        with threadpool_limits(limits=threads, user_api="openmp"), quiet_torch_sparse():
            return [bench_spmm(rng, n, (64, 256), (0.01, 0.10), repeat),
                    bench_sddmm(rng, n, (64, 256), (0.01, 0.05), repeat),
                    bench_csr_add(rng, n, (0.01, 0.10), repeat),
                    bench_transpose(rng, sizes, repeat)]
    finally:
        if torch is not None:
            torch.set_num_threads(before)
