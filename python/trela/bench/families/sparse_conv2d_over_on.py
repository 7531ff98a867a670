"""Width-vectorized sparse convolutions against dense torch conv2d, side by side.

Activations in (B, C, rows, columns) order, K = 3, padding 1. For each shape
and sparsity: the stride-1 forward, the stride-1 backward and the stride-2
backward (input gradient plus the weight gradient at the nonzeros; torch
differentiates the dense convolution through autograd, computing the input
and the full weight gradient). The batch-vectorized kernels on the same data
in (C, rows, columns, B) order are shown as the sparse peer. Our calls
include zero-filling the outputs they accumulate into, as torch allocates
fresh ones. GFLOP/s count two operations per nonzero and output position
(twice that for a backward pass).
"""

from __future__ import annotations

import time

import numpy as np

from ..._backend import backend
from ..report import table
from ..timing import default_threads, median_time

K, PADDING = 3, 1
to_inner = (1, 2, 3, 0)  # (B, C, rows, cols) -> (C, rows, cols, B)


def sparse_weight(rng, OC, IC, sparsity):
    W = (rng.standard_normal((OC, IC, K, K)) * (rng.random((OC, IC, K, K)) >= sparsity)).astype(np.float32)
    nnz = int(np.count_nonzero(W))
    arrays = (np.zeros(OC + 1, np.int32), np.zeros(OC * (IC + 1), np.int16), np.zeros(nnz, np.uint8),
              np.zeros(nnz, np.uint8), np.zeros(nnz, np.float32))
    backend.sparsify_conv2d(OC, IC, K, W, *arrays)
    return W, arrays


def measure(B, C, side, sparsity, threads, repeat, min_time):
    try:
        import torch
    except ImportError:
        torch = None
    rng = np.random.default_rng(0)
    W, weight = sparse_weight(rng, C, C, sparsity)
    nnz = weight[4].size
    X = rng.standard_normal((B, C, side, side)).astype(np.float32)
    X_inner = np.ascontiguousarray(X.transpose(to_inner))
    dLdW = np.zeros(nnz, np.float32)
    dLdX = np.zeros_like(X)
    dLdX_inner = np.zeros_like(X_inner)
    out_rows = []

    def ours_forward(O):
        O.fill(0)
        backend.sparse_conv2d_vectorized_forward_over_on_stride_1(X, *weight, O, K, PADDING)

    def peer_forward(O):
        O.fill(0)
        backend.sparse_conv2d_vectorized_forward_stride_1(X_inner, *weight, O, K, PADDING)

    def ours_backward(fn, dLdO):
        dLdX.fill(0)
        dLdW.fill(0)
        fn(X, *weight, dLdO, dLdX, dLdW, K, PADDING)

    def peer_backward(fn, dLdO):
        dLdX_inner.fill(0)
        dLdW.fill(0)
        fn(X_inner, *weight, dLdO, dLdX_inner, dLdW, K, PADDING)

    if torch is not None:
        torch.set_num_threads(threads)
        x = torch.from_numpy(X).requires_grad_()
        w = torch.from_numpy(W).requires_grad_()

    for name, stride in (("forward s1", 1), ("backward s1", 1), ("backward s2", 2)):
        OS = (side + 2 * PADDING - K) // stride + 1
        dLdO = rng.standard_normal((B, C, OS, OS)).astype(np.float32)
        dLdO_inner = np.ascontiguousarray(dLdO.transpose(to_inner))
        if name == "forward s1":
            O, O_inner = np.zeros_like(dLdO), np.zeros_like(dLdO_inner)
            ours = median_time(lambda O=O: ours_forward(O), repeat=repeat, min_time=min_time)
            peer = median_time(lambda O_inner=O_inner: peer_forward(O_inner), repeat=repeat, min_time=min_time)
        else:
            fn = getattr(backend, f"sparse_conv2d_vectorized_backward_over_on_stride_{stride}")
            other = getattr(backend, f"sparse_conv2d_vectorized_backward_stride_{stride}")
            ours = median_time(lambda fn=fn, dLdO=dLdO: ours_backward(fn, dLdO), repeat=repeat, min_time=min_time)
            peer = median_time(lambda other=other, dLdO_inner=dLdO_inner: peer_backward(other, dLdO_inner),
                               repeat=repeat, min_time=min_time)
        dense = float("nan")
        if torch is not None:
            if name == "forward s1":
                with torch.no_grad():
                    dense = median_time(lambda: torch.nn.functional.conv2d(x, w, padding=PADDING), repeat=repeat,
                                        min_time=min_time)
            else:
                y = torch.nn.functional.conv2d(x, w, stride=stride, padding=PADDING)
                g = torch.from_numpy(dLdO)
                dense = median_time(lambda y=y, g=g: torch.autograd.grad(y, (x, w), g, retain_graph=True),
                                    repeat=repeat, min_time=min_time)
            # torch runs its own thread team, which keeps spinning for a
            # while after a call and would take cores from the next
            # measurement.
            time.sleep(0.5)
        gflop = 2 * nnz * B * OS * OS / 1e9 * (1 if name == "forward s1" else 2)
        out_rows.append((f"{B}x{C}x{side}x{side}", f"{sparsity:.0%}", name, ours * 1e3, gflop / ours, dense * 1e3,
                         dense / ours, peer * 1e3, peer / ours))
    return out_rows


HEADERS = ["B x C x M x N", "sparsity", "pass", "trela ms", "trela GFLOP/s", "torch dense ms", "torch / trela",
           "batch-vectorized ms", "batch-vectorized / trela"]


def tables(quick=False, threads=None):
    threads = threads or default_threads()
    # The deep layers of a ResNet-18-style network at batch 32 (32x32 and
    # 64x64 images) on top of the first-stage shapes: narrow maps are where
    # the kernels switch from rows to sample lanes.
    shapes = [(8, 16, 16), (8, 32, 28), (16, 64, 4)] if quick else [
        (64, 64, 56), (64, 16, 32), (32, 256, 8), (32, 512, 4), (32, 512, 2)]
    out = []
    for B, C, side in shapes:
        for sparsity in (0.90, 0.98):
            out += measure(B, C, side, sparsity, threads, repeat=3 if quick else 9, min_time=0.0 if quick else 0.3)
    return [table(__doc__.splitlines()[0], HEADERS, out)]
