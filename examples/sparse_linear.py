"""A sparse linear layer at 90% sparsity, forward and backward, against dense NumPy.

Prints the largest difference from the dense float64 result and both times.
"""

import time

import numpy as np

import trela_backend_cpu as backend

M, N, B, sparsity = 2048, 2048, 256, 0.90
rng = np.random.default_rng(0)

# A random weight with 10% of its entries kept, as CSR (row offsets, columns, values).
W = rng.standard_normal((N, M)).astype(np.float32) * (rng.random((N, M)) >= sparsity)
rows, cols = np.nonzero(W)
W_idx_N = np.searchsorted(rows, np.arange(N + 1)).astype(np.int32)
W_idx_M = cols.astype(np.int32)
W_val = W[rows, cols]

# Activations keep the batch innermost: X is (M, B), O is (N, B).
X = rng.standard_normal((M, B)).astype(np.float32)
dLdO = rng.standard_normal((N, B)).astype(np.float32)


def sparse_step():
    O = np.zeros((N, B), np.float32)
    dLdX = np.zeros((M, B), np.float32)
    dLdW_val = np.empty_like(W_val)
    backend.sparse_linear_vectorized_forward(X, W_idx_N, W_idx_M, W_val, O)
    backend.sparse_linear_vectorized_backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX, dLdW_val)
    return O, dLdX, dLdW_val


def dense_step():
    O = W @ X
    dLdX = W.T @ dLdO
    dLdW = dLdO @ X.T
    return O, dLdX, dLdW[rows, cols]


def best_time(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


t_sparse, (O, dLdX, dLdW_val) = best_time(sparse_step)
t_dense, _ = best_time(dense_step)

W64, X64, G64 = W.astype(np.float64), X.astype(np.float64), dLdO.astype(np.float64)
exact = (W64 @ X64, W64.T @ G64, (G64 @ X64.T)[rows, cols])
print(f"sparse linear {N}x{M}, batch {B}, {W_val.size} nonzeros ({1 - W_val.size / W.size:.0%} sparse)")
for name, ours, want in zip(("O", "dLdX", "dLdW_val"), (O, dLdX, dLdW_val), exact, strict=True):
    print(f"  max |{name} - dense float64| = {np.max(np.abs(ours - want)):.3g}")
print(f"  trela forward + backward: {t_sparse * 1e3:8.2f} ms")
print(f"  dense NumPy float32:      {t_dense * 1e3:8.2f} ms  ({t_dense / t_sparse:.1f}x the sparse time)")
