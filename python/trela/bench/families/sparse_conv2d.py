"""Batch-vectorized sparse convolutions against dense torch conv2d, side by side.

K = 3, padding 1, stride 1 and 2, on an early layer's large maps and a deep
layer's small maps of many channels (where the passes spend more on their
lists than on the fused steps). For each shape and weight sparsity: the
forward pass and the backward pass (input gradient plus the gradient of every
stored weight; torch differentiates the dense convolution through autograd,
computing the input and the full weight gradient). Our activations are
(C, rows, columns, B); torch gets the same data in (B, C, rows, columns)
order, converted outside the timed region. Our calls include zero-filling the
outputs they accumulate into, as torch allocates fresh ones. GFLOP/s count
two operations per nonzero, output position and sample (twice that for a
backward pass), over the positions the nonzero reaches.
"""

from __future__ import annotations

import time

import numpy as np

from ..._backend import backend
from ..entries import conv_reach_flops
from ..report import table
from ..timing import default_threads, median_time

K, PADDING = 3, 1
KERNELS = {
    1: (backend.sparse_conv2d_vectorized_forward_stride_1, backend.sparse_conv2d_vectorized_backward_stride_1),
    2: (backend.sparse_conv2d_vectorized_forward_stride_2, backend.sparse_conv2d_vectorized_backward_stride_2),
}


def output_side(size, stride):
    return (size + 2 * PADDING - K) // stride + 1


def sparse_weight(rng, OC, IC, sparsity):
    W = rng.standard_normal((OC, IC, K, K)).astype(np.float32)
    W[rng.random(W.shape) < sparsity] = 0.0
    nnz = int(np.count_nonzero(W))
    arrays = [np.zeros(OC + 1, np.int32), np.zeros(OC * (IC + 1), np.int16), np.zeros(nnz, np.uint8),
              np.zeros(nnz, np.uint8), np.zeros(nnz, np.float32)]
    backend.sparsify_conv2d(OC, IC, K, W, *arrays)
    return W, tuple(arrays)


def measure(B, IC, OC, side, sparsity, stride, threads, repeat, min_time):
    import torch
    from threadpoolctl import threadpool_limits

    rng = np.random.default_rng(0)
    W, weight = sparse_weight(rng, OC, IC, sparsity)
    OM = output_side(side, stride)
    x_nchw = rng.standard_normal((B, IC, side, side)).astype(np.float32)
    g_nchw = rng.standard_normal((B, OC, OM, OM)).astype(np.float32)
    X = np.ascontiguousarray(x_nchw.transpose(1, 2, 3, 0))
    dLdO = np.ascontiguousarray(g_nchw.transpose(1, 2, 3, 0))
    O = np.empty((OC, OM, OM, B), np.float32)
    dLdX = np.empty_like(X)
    dLdW_val = np.empty(len(weight[4]), np.float32)
    forward, backward = KERNELS[stride]

    def ours_forward():
        O.fill(0.0)
        forward(X, *weight, O, K, PADDING)

    def ours_backward():
        dLdX.fill(0.0)
        dLdW_val.fill(0.0)
        backward(X, *weight, dLdO, dLdX, dLdW_val, K, PADDING)

    with threadpool_limits(limits=threads, user_api="openmp"):
        ours_fwd = median_time(ours_forward, repeat=repeat, min_time=min_time)
        ours_bwd = median_time(ours_backward, repeat=repeat, min_time=min_time)
    # Both sides' thread teams keep spinning for a while after a call and
    # would take cores from the next measurement.
    time.sleep(0.5)

    torch.set_num_threads(threads)
    x = torch.from_numpy(x_nchw).requires_grad_()
    w = torch.from_numpy(W).requires_grad_()
    g = torch.from_numpy(g_nchw)
    conv = torch.nn.functional.conv2d
    with torch.no_grad():
        torch_fwd = median_time(lambda: conv(x, w, stride=stride, padding=PADDING), repeat=repeat, min_time=min_time)
        y_check = conv(x, w, stride=stride, padding=PADDING).numpy()
    y = conv(x, w, stride=stride, padding=PADDING)
    torch_bwd = median_time(lambda: torch.autograd.grad(y, (x, w), g, retain_graph=True), repeat=repeat,
                            min_time=min_time)
    time.sleep(0.5)

    # The layouts must describe the same convolution, or the ratios mean nothing.
    ours_forward()
    err = np.abs(O.transpose(3, 0, 1, 2) - y_check).max() / (np.abs(y_check).max() + 1e-30)
    assert err < 1e-4, f"forward disagrees with torch: relative error {err:.2e}"

    flops = conv_reach_flops(weight[2], weight[3], side, stride, K, PADDING) * B / 1e9
    label = (f"{B} x {IC}->{OC} x {side}x{side}", stride, f"{sparsity:.0%}")
    return [
        label + ("forward", ours_fwd * 1e3, flops / ours_fwd, torch_fwd * 1e3, torch_fwd / ours_fwd),
        label + ("backward", ours_bwd * 1e3, 2 * flops / ours_bwd, torch_bwd * 1e3, torch_bwd / ours_bwd),
    ]


HEADERS = ["shape (B x IC->OC x M x N)", "stride", "sparsity", "pass", "trela ms", "trela GFLOP/s",
           "torch dense ms", "torch / trela"]


def tables(quick=False, threads=None):
    threads = threads or default_threads()
    # (B, IC, OC, side, strides): the deep layers are those of a ResNet-18-style
    # network at batch 32, its 512-channel maps of 4 x 4 and 2 x 2 and the
    # stride-2 layer that enters them.
    shapes = [(16, 16, 16, 32, (1, 2))] if quick else [
        (64, 64, 64, 56, (1, 2)), (64, 16, 16, 32, (1, 2)),
        (32, 256, 512, 8, (2,)), (32, 512, 512, 4, (1,)), (32, 512, 512, 2, (1,))]
    out = []
    for B, IC, OC, side, strides in shapes:
        for stride in strides:
            for sparsity in (0.90, 0.98):
                out += measure(B, IC, OC, side, sparsity, stride, threads, repeat=3 if quick else 9,
                               min_time=0.0 if quick else 0.3)
    return [table(__doc__.splitlines()[0], HEADERS, out)]
