"""NaN payloads through every kernel with a scalar reference, bit for bit on teams of 1, 2, 3 and 7 threads.

When both operands of an addition are NaN, x86 returns the first one's (quieted), so a kernel that adds in
the reference's order but with the two operands swapped (by a horizontal add, a shuffle, or a compiler that
treats + as commutative) returns the other payload. The inputs hold NaNs of distinct payloads and signs in
many lanes, tails and outputs that are added into. Only one factor of each product may be NaN: where both
are, which one x86 keeps depends on the instruction form the compiler picks for the fused step.
"""

import numpy as np
import pytest

from builders import csr_rows, normal, rows_of
from conftest import assert_bits_equal, backend, reference
from conv_helpers import output_side, random_dense_weight, to_sparse

NANS = np.array([0x7FC00001, 0xFFC00000, 0x7FC00123, 0xFFC00456], np.uint32).view(np.float32)


def with_nans(rng, a, share):
    """A copy of `a` with about `share` of its entries replaced by NaNs of the payloads in NANS."""
    a = a.copy()
    flat = a.reshape(-1)
    hit = np.nonzero(rng.random(flat.size) < share)[0]
    flat[hit] = NANS[rng.integers(0, NANS.size, hit.size)]
    return a


# Each builder returns (run the kernel, run the reference, initial outputs): both runs take fresh copies of the
# outputs. Rows of 0 to 30 slots reach the groups of eight dot products computed side by side and the
# narrower groups after them; r = 77 reaches the steps of 8, 16 and 32 and a tail after each.
COUNTS = [0, 3, 8, 30, 17, 9, 1, 24, 16]


def sddmm_csr(name, step, q=40, r=77, counts=COUNTS):
    def build(rng):
        # NaNs in BT: every slot of a row then meets a different set of them.
        A, BT = normal(rng, len(counts), r), with_nans(rng, normal(rng, q, r), 0.04)
        offsets, cols = csr_rows(rng, counts, q)
        return (lambda C: getattr(backend, name)(A, BT, offsets, cols, C),
                lambda C: reference.sddmm_csr(A, BT, offsets, cols, C, step), [np.zeros(cols.size, np.float32)])
    return build


def sddmm_v3(rng):
    A, BT = with_nans(rng, normal(rng, len(COUNTS), 77), 0.04), normal(rng, 40, 77)
    offsets, cols = csr_rows(rng, COUNTS, 40)
    C0 = with_nans(rng, normal(rng, cols.size), 0.5)
    return (lambda C: backend.sddmm_v3(A, BT, offsets, cols, C),
            lambda C: reference.sddmm_csr_add_blocks(A, BT, offsets, cols, C), [C0])


def sddmm_coo(name, step):
    def build(rng):
        A, BT = with_nans(rng, normal(rng, len(COUNTS), 77), 0.04), normal(rng, 40, 77)
        offsets, cols = csr_rows(rng, COUNTS, 40)
        # Entries in row order (groups of eight share their A row), then the same entries shuffled.
        order = np.concatenate([np.arange(cols.size), rng.permutation(cols.size)])
        rows, cols = rows_of(offsets)[order], cols[order]
        return (lambda C: getattr(backend, name)(A, BT, rows, cols, C),
                lambda C: reference.sddmm_coo(A, BT, rows, cols, C, step), [np.zeros(cols.size, np.float32)])
    return build


def batched_sddmm(coo):
    def build(rng):
        b, p, q, r = 3, 5, 9, 45
        A, BT = with_nans(rng, normal(rng, b, p, r), 0.05), normal(rng, b, q, r)
        nnz = 20
        if coo:
            rows = rng.integers(0, p, size=(b, nnz)).astype(np.int32)
        else:
            rows = np.tile(np.array([0, 4, 4, 12, 17, 20], np.int32), (b, 1))
        cols = rng.integers(0, q, size=(b, nnz)).astype(np.int32)
        name = "same_nnz_bsddmm_coo" if coo else "same_nnz_bsddmm"
        return (lambda C: getattr(backend, name)(A, BT, rows, cols, C),
                lambda C: getattr(reference, name)(A, BT, rows, cols, C), [np.zeros((b, nnz), np.float32)])
    return build


def spmm(rng):
    offsets, cols = csr_rows(rng, [0, 5, 12, 1, 9], 30)
    A_val, B = normal(rng, cols.size), with_nans(rng, normal(rng, 30, 83), 0.05)
    C0 = with_nans(rng, normal(rng, 5, 83), 0.3)
    return (lambda C: backend.spmm(A_val, offsets, cols, B, C),
            lambda C: reference.spmm(A_val, offsets, cols, B, C), [C0])


def bspmm(rng):
    b, p, r, q, nnz = 2, 4, 12, 21, 15
    A_val = with_nans(rng, normal(rng, b, nnz), 0.2)
    offsets = np.tile(np.array([0, 6, 6, 11, 15], np.int32), (b, 1))
    cols = rng.integers(0, r, size=(b, nnz)).astype(np.int32)
    B, C0 = normal(rng, b, r, q), with_nans(rng, normal(rng, b, p, q), 0.3)
    return (lambda C: backend.same_nnz_bspmm(A_val, offsets, cols, B, C),
            lambda C: reference.same_nnz_bspmm(A_val, offsets, cols, B, C), [C0])


def csr_add(rng):
    # Rows of distinct columns take the gathered groups of eight; the last row repeats columns.
    q = 41
    cols = [rng.choice(q, size=k, replace=False) for k in (0, 7, 8, 17, 40)] + [rng.integers(0, 5, size=19)]
    offsets = np.concatenate([[0], np.cumsum([len(c) for c in cols])]).astype(np.int32)
    cols = np.concatenate(cols).astype(np.int32)
    A_val, B0 = with_nans(rng, normal(rng, cols.size), 0.4), with_nans(rng, normal(rng, len(offsets) - 1, q), 0.4)
    return (lambda B: backend.csr_add(A_val, offsets, cols, B),
            lambda B: reference.csr_add(A_val, offsets, cols, B), [B0])


def linear_weight(rng, M, counts):
    cols = [rng.choice(M, size=k, replace=False) for k in counts]
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)
    return offsets, np.concatenate(cols).astype(np.int32), normal(rng, int(offsets[-1]))


def linear_forward(rng):
    W_idx_N, W_idx_M, W_val = linear_weight(rng, 30, [4, 0, 11, 7, 30])
    X, O0 = with_nans(rng, normal(rng, 30, 77), 0.05), with_nans(rng, normal(rng, 5, 77), 0.3)
    return (lambda O: backend.sparse_linear_vectorized_forward(X, W_idx_N, W_idx_M, W_val, O),
            lambda O: reference.sparse_linear_forward(X, W_idx_N, W_idx_M, W_val, O), [O0])


def linear_backward(rng):
    # B = 45: five groups of eight and a tail of five in each weight-gradient dot product.
    W_idx_N, W_idx_M, W_val = linear_weight(rng, 30, [4, 0, 11, 7, 30])
    X, dLdO = normal(rng, 30, 45), with_nans(rng, normal(rng, 5, 45), 0.05)
    dLdX0 = with_nans(rng, normal(rng, 30, 45), 0.3)
    return (lambda dX, dW: backend.sparse_linear_vectorized_backward(X, W_idx_N, W_idx_M, W_val, dLdO, dX, dW),
            lambda dX, dW: reference.sparse_linear_backward(X, W_idx_N, W_idx_M, W_val, dLdO, dX, dW),
            [dLdX0, np.zeros(W_val.size, np.float32)])


# Convolutions: IC 2, OC 3, 9 x 21 images, K 3, padding 1.
IC, OC, M, N, K, PADDING = 2, 3, 9, 21, 3, 1


def conv_weight(rng):
    return to_sparse(random_dense_weight(rng, OC, IC, K, 0.7), rng)


def conv_forward(stride):
    # Batch innermost: B = 13 is a group of eight and a tail of five.
    def build(rng):
        weight, B = conv_weight(rng), 13
        kernel = getattr(backend, f"sparse_conv2d_vectorized_forward_stride_{stride}")
        ref = getattr(reference, f"conv2d_forward_stride_{stride}")
        X = with_nans(rng, normal(rng, IC, M, N, B), 0.05)
        O0 = with_nans(rng, normal(rng, OC, output_side(M, K, PADDING, stride), output_side(N, K, PADDING, stride), B),
                       0.3)
        return (lambda O: kernel(X, *weight, O, K, PADDING), lambda O: ref(X, *weight, O, PADDING), [O0])
    return build


def conv_backward(stride):
    def build(rng):
        weight, B = conv_weight(rng), 13
        kernel = getattr(backend, f"sparse_conv2d_vectorized_backward_stride_{stride}")
        ref = getattr(reference, f"conv2d_backward_stride_{stride}")
        X = normal(rng, IC, M, N, B)
        dLdO = with_nans(rng, normal(rng, OC, output_side(M, K, PADDING, stride),
                                     output_side(N, K, PADDING, stride), B), 0.02)
        dLdX0, dLdW0 = with_nans(rng, normal(rng, *X.shape), 0.3), with_nans(rng, normal(rng, weight[4].size), 0.5)
        return (lambda dX, dW: kernel(X, *weight, dLdO, dX, dW, K, PADDING),
                lambda dX, dW: ref(X, *weight, dLdO, dX, dW, PADDING), [dLdX0, dLdW0])
    return build


def conv_over_on_forward(rng):
    weight, B = conv_weight(rng), 2
    X = with_nans(rng, normal(rng, B, IC, M, N), 0.05)
    O0 = with_nans(rng, normal(rng, B, OC, output_side(M, K, PADDING, 1), output_side(N, K, PADDING, 1)), 0.3)
    return (lambda O: backend.sparse_conv2d_vectorized_forward_over_on_stride_1(X, *weight, O, K, PADDING),
            lambda O: reference.conv2d_over_on_forward(X, *weight, O, K, PADDING), [O0])


def conv_over_on_backward(stride):
    # One sample: each weight gradient then receives one atomic addition, and its bits are fixed too.
    def build(rng):
        weight, B = conv_weight(rng), 1
        kernel = getattr(backend, f"sparse_conv2d_vectorized_backward_over_on_stride_{stride}")
        X = normal(rng, B, IC, M, N)
        dLdO = with_nans(rng, normal(rng, B, OC, output_side(M, K, PADDING, stride),
                                     output_side(N, K, PADDING, stride)), 0.03)
        dLdX0, dLdW0 = with_nans(rng, normal(rng, *X.shape), 0.3), with_nans(rng, normal(rng, weight[4].size), 0.5)
        return (lambda dX, dW: kernel(X, *weight, dLdO, dX, dW, K, PADDING),
                lambda dX, dW: reference.conv2d_over_on_backward(X, *weight, dLdO, dX, dW, K, PADDING, stride),
                [dLdX0, dLdW0])
    return build


CASES = {
    "sddmm": sddmm_csr("sddmm", 8),
    "sddmm_v2": sddmm_csr("sddmm_v2", 16),
    # BT of 4100 rows of 65 is past L2: rows are swept in column bands.
    "sddmm-banded": sddmm_csr("sddmm", 8, q=4100, r=65, counts=[90, 0, 120, 85, 100]),
    "sddmm_v3": sddmm_v3,
    "sddmm_coo": sddmm_coo("sddmm_coo", 8),
    "sddmm_coo_v2": sddmm_coo("sddmm_coo_v2", 16),
    "same_nnz_bsddmm": batched_sddmm(coo=False),
    "same_nnz_bsddmm_coo": batched_sddmm(coo=True),
    "spmm": spmm,
    "same_nnz_bspmm": bspmm,
    "csr_add": csr_add,
    "linear-forward": linear_forward,
    "linear-backward": linear_backward,
    "conv-forward-s1": conv_forward(1),
    "conv-forward-s2": conv_forward(2),
    "conv-backward-s1": conv_backward(1),
    "conv-backward-s2": conv_backward(2),
    "conv-over-on-forward": conv_over_on_forward,
    "conv-over-on-backward-s1": conv_over_on_backward(1),
    "conv-over-on-backward-s2": conv_over_on_backward(2),
}


@pytest.mark.parametrize("build", [pytest.param(b, id=k) for k, b in CASES.items()])
def test_nan_payloads_match_reference(threads, rng, build):
    run_kernel, run_reference, outputs = build(rng)
    got, expected = [o.copy() for o in outputs], [o.copy() for o in outputs]
    run_kernel(*got)
    run_reference(*expected)
    for k, (g, e) in enumerate(zip(got, expected, strict=True)):
        assert_bits_equal(g, e, f"output {k}")
    # The case is only worth its time where NaNs of different payloads come out.
    payloads = np.unique(np.concatenate([e.reshape(-1) for e in expected]).view(np.uint32))
    assert np.count_nonzero((payloads & 0x7FFFFFFF) > 0x7F800000) >= 3, "too few NaN payloads in the results"
