"""Sparse linear layer against dense torch and scipy.sparse, side by side.

For each sparsity: forward (O = W·X) and backward (dLdX = Wᵀ·dLdO plus the
weight gradient at the nonzeros). Peers use their natural layouts: torch's
dense layer takes (B, M) inputs and differentiates through autograd; scipy
multiplies CSR by the (M, B) block and samples dLdO·Xᵀ with NumPy. What the
argument checks cost is measured by the suite (`python -m trela.bench`)
against the unchecked kernel entry.
"""

from __future__ import annotations

import numpy as np

from ..._backend import backend
from ..report import table
from ..timing import default_threads, median_time


def random_csr(rng, N, M, sparsity):
    mask = rng.random((N, M)) >= sparsity
    rows, cols = np.nonzero(mask)
    W_idx_N = np.searchsorted(rows, np.arange(N + 1)).astype(np.int32)
    return W_idx_N, cols.astype(np.int32), rng.standard_normal(cols.size).astype(np.float32), rows


def measure(M, N, B, sparsity, threads, repeat):
    import scipy.sparse as sp

    try:
        import torch
    except ImportError:
        torch = None
    rng = np.random.default_rng(0)
    W_idx_N, W_idx_M, W_val, rows = random_csr(rng, N, M, sparsity)
    X = rng.standard_normal((M, B)).astype(np.float32)
    dLdO = rng.standard_normal((N, B)).astype(np.float32)
    O = np.zeros((N, B), np.float32)
    dLdX = np.zeros((M, B), np.float32)
    dLdW_val = np.zeros(W_val.size, np.float32)

    ours_fwd = median_time(lambda: backend.sparse_linear_vectorized_forward(X, W_idx_N, W_idx_M, W_val, O),
                           repeat=repeat)
    ours_bwd = median_time(lambda: backend.sparse_linear_vectorized_backward(
        X, W_idx_N, W_idx_M, W_val, dLdO, dLdX, dLdW_val), repeat=repeat)

    W_csr = sp.csr_matrix((W_val, W_idx_M, W_idx_N), shape=(N, M))
    W_csc_T = W_csr.T.tocsr()
    scipy_fwd = median_time(lambda: W_csr @ X, repeat=repeat)
    scipy_bwd = median_time(lambda: (W_csc_T @ dLdO, np.einsum("kb,kb->k", dLdO[rows], X[W_idx_M])), repeat=repeat)

    torch_fwd = torch_bwd = float("nan")
    if torch is not None:
        torch.set_num_threads(threads)
        W = torch.from_numpy(W_csr.toarray()).requires_grad_()
        x = torch.from_numpy(np.ascontiguousarray(X.T)).requires_grad_()
        g = torch.from_numpy(np.ascontiguousarray(dLdO.T))
        with torch.no_grad():
            torch_fwd = median_time(lambda: torch.nn.functional.linear(x, W), repeat=repeat)
        y = torch.nn.functional.linear(x, W)
        torch_bwd = median_time(lambda: y.backward(g, retain_graph=True), repeat=repeat)

    gflop = 2 * W_val.size * B / 1e9
    return [
        (f"{sparsity:.0%}", "forward", ours_fwd * 1e3, gflop / ours_fwd, torch_fwd * 1e3, torch_fwd / ours_fwd,
         scipy_fwd * 1e3, scipy_fwd / ours_fwd),
        (f"{sparsity:.0%}", "backward", ours_bwd * 1e3, 2 * gflop / ours_bwd, torch_bwd * 1e3, torch_bwd / ours_bwd,
         scipy_bwd * 1e3, scipy_bwd / ours_bwd),
    ]


HEADERS = ["sparsity", "pass", "trela ms", "trela GFLOP/s", "torch dense ms", "torch / trela",
           "scipy ms", "scipy / trela"]


def tables(quick=False, threads=None):
    threads = threads or default_threads()
    M = N = 1024 if quick else 4096
    B = 64 if quick else 256
    out = []
    for sparsity in (0.80, 0.90, 0.99):
        out += measure(M, N, B, sparsity, threads, repeat=3 if quick else 7)
    return [table(__doc__.splitlines()[0], HEADERS, out)]
