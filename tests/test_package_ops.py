"""The trela package's NumPy API against plain float64 NumPy formulations.

The kernels themselves are tested bit for bit against the scalar reference
elsewhere; these tests catch what the package adds: allocation and zero
filling of accumulated outputs, bias, the choice of kernel per layout and
stride, and the layout changes around them.
"""

import numpy as np
import pytest

import trela
from conftest import assert_bits_equal
from trela import ConvWeight, CSRMatrix


def close(actual, expected, terms):
    """float32 results against float64 sums of `terms` products each."""
    tol = 1e-5 * max(1, terms) ** 0.5 * max(1.0, float(np.abs(expected).max(initial=0)))
    np.testing.assert_allclose(actual, expected, rtol=0, atol=tol)


def conv_reference(X, W, stride, padding):
    """X (B, IC, M, N), W (OC, IC, K, K) in float64: cross-correlation, zero padding."""
    B, IC, M, N = X.shape
    OC, _, K, _ = W.shape
    OM = max(0, (M + 2 * padding - K) // stride + 1)
    ON = max(0, (N + 2 * padding - K) // stride + 1)
    Xp = np.zeros((B, IC, M + 2 * padding + K, N + 2 * padding + K))
    Xp[:, :, padding : padding + M, padding : padding + N] = X
    O = np.zeros((B, OC, OM, ON))
    for i in range(K):
        for j in range(K):
            patch = Xp[:, :, i : i + stride * OM : stride, j : j + stride * ON : stride][:, :, :OM, :ON]
            O += np.einsum("bchw,oc->bohw", patch, W[:, :, i, j].astype(np.float64))
    return O


def conv_backward_reference(X, W, dLdO, stride, padding):
    B, IC, M, N = X.shape
    OC, _, K, _ = W.shape
    _, _, OM, ON = dLdO.shape
    Xp = np.zeros((B, IC, M + 2 * padding + K, N + 2 * padding + K))
    Xp[:, :, padding : padding + M, padding : padding + N] = X
    dXp = np.zeros_like(Xp)
    dW = np.zeros(W.shape)
    for i in range(K):
        for j in range(K):
            sl = (slice(None), slice(None), slice(i, i + stride * OM, stride), slice(j, j + stride * ON, stride))
            dW[:, :, i, j] = np.einsum("bohw,bchw->oc", dLdO, Xp[sl][:, :, :OM, :ON])
            dXp[sl] += np.einsum("bohw,oc->bchw", dLdO, W[:, :, i, j].astype(np.float64))
    return dXp[:, :, padding : padding + M, padding : padding + N], dW


def stored_positions(W):
    OC, IC, _, _ = W.shape
    oc = np.repeat(np.arange(OC), np.diff(W.oc_offsets))
    ic = np.concatenate([np.repeat(np.arange(IC), np.diff(b)) for b in W.ic_offsets.reshape(OC, IC + 1)] + [[]])
    return oc, ic.astype(int), W.kernel_rows, W.kernel_cols


# ---------------------------------------------------------------------------
# Linear layer
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("B", [0, 1, 8, 13])
@pytest.mark.parametrize("layout", ["batch_inner", "batch_outer"])
@pytest.mark.parametrize("with_bias", [False, True])
def test_linear_forward_and_backward(rng, threads, B, layout, with_bias):
    M, N = 37, 21
    W = CSRMatrix.from_dense(rng.standard_normal((N, M)), sparsity=0.7)
    Wd = W.to_dense().astype(np.float64)
    X = rng.standard_normal((M, B)).astype(np.float32)
    bias = rng.standard_normal(N).astype(np.float32) if with_bias else None
    G = rng.standard_normal((N, B)).astype(np.float32)
    Xl, Gl = (X, G) if layout == "batch_inner" else (X.T.copy(), G.T.copy())

    O = trela.linear(Xl, W, bias, layout=layout)
    want = Wd @ X + (0 if bias is None else bias[:, None])
    close(O if layout == "batch_inner" else O.T, want, M)

    # An accumulating kernel behind it: repeated calls must not add up.
    assert_bits_equal(trela.linear(Xl, W, bias, layout=layout), O, "second call")

    dLdX, dLdW_val = trela.linear_backward(Xl, W, Gl, layout=layout)
    assert dLdX.shape == Xl.shape and dLdW_val.shape == (W.nnz,)
    close(dLdX if layout == "batch_inner" else dLdX.T, Wd.T @ G, N)
    rows = np.repeat(np.arange(N), np.diff(W.row_offsets))
    close(dLdW_val, (G.astype(np.float64) @ X.T)[rows, W.col_idx], B)


def test_linear_layouts_agree_bit_for_bit(rng):
    W = CSRMatrix.from_dense(rng.standard_normal((24, 40)), sparsity=0.5)
    X = rng.standard_normal((40, 19)).astype(np.float32)
    G = rng.standard_normal((24, 19)).astype(np.float32)
    assert_bits_equal(trela.linear(X.T.copy(), W, layout="batch_outer"), trela.linear(X, W).T, "O")
    # A transposed view is batch-innermost already and is read in place.
    assert_bits_equal(trela.linear(X.T, W, layout="batch_outer"), trela.linear(X, W).T, "O from a view")
    inner = trela.linear_backward(X, W, G)
    outer = trela.linear_backward(X.T.copy(), W, G.T.copy(), layout="batch_outer")
    assert_bits_equal(outer[0], inner[0].T, "dLdX")
    assert_bits_equal(outer[1], inner[1], "dLdW_val")


def test_linear_takes_scipy_and_other_dtypes(rng):
    sp = pytest.importorskip("scipy.sparse")
    Wd = rng.standard_normal((5, 6)) * (rng.random((5, 6)) < 0.5)
    X = rng.standard_normal((6, 4))  # float64: converted
    close(trela.linear(X, sp.csr_matrix(Wd)), Wd @ X, 6)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda W: trela.linear(np.zeros((5, 3)), W), ValueError, r"batch_inner needs \(M, B\) with M = 6"),
        (lambda W: trela.linear(np.zeros((3, 5)), W, layout="batch_outer"), ValueError, "M = 6 input features"),
        (lambda W: trela.linear(np.zeros((6, 3)), W, np.zeros(3)), ValueError, r"bias must have shape \(4,\)"),
        (lambda W: trela.linear(np.zeros((6, 3)), W, np.ones(4, np.complex64)), TypeError,
         "bias must hold real numbers"),
        (lambda W: trela.linear(np.zeros((6, 3)), W, layout="rows"), ValueError, "layout must be one of"),
        (lambda W: trela.linear(np.zeros((6, 3)), W.to_dense()), TypeError, "must be a trela.CSRMatrix"),
        (lambda W: trela.linear_backward(np.zeros((6, 3)), W, np.zeros((4, 2))), ValueError,
         r"dLdO must have shape \(4, 3\)"),
    ],
)
def test_linear_refuses_mismatched_arguments(rng, call, error, match):
    W = CSRMatrix.from_dense(rng.standard_normal((4, 6)))
    with pytest.raises(error, match=match):
        call(W)


# ---------------------------------------------------------------------------
# Convolution
# ---------------------------------------------------------------------------

CONV_CASES = [
    # B, IC, OC, M, N, K, padding
    (1, 3, 4, 7, 9, 3, 1),
    (8, 2, 5, 8, 8, 3, 0),
    (11, 4, 3, 10, 16, 5, 2),
    (3, 1, 2, 5, 17, 1, 0),
    (0, 2, 3, 6, 6, 3, 1),  # an empty batch
]


def as_layout(A, layout):
    """(B, C, H, W) -> the layout's axis order."""
    return np.ascontiguousarray(A.transpose(1, 2, 3, 0)) if layout == "batch_inner" else A


def from_layout(A, layout):
    return A.transpose(3, 0, 1, 2) if layout == "batch_inner" else A


@pytest.mark.parametrize("case", CONV_CASES, ids=lambda c: "B{}_IC{}_OC{}_{}x{}_K{}_p{}".format(*c))
@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("layout", ["batch_inner", "batch_outer"])
def test_conv2d_forward_and_backward(rng, threads, case, stride, layout):
    B, IC, OC, M, N, K, padding = case
    W = ConvWeight.from_dense(rng.standard_normal((OC, IC, K, K)), sparsity=0.6)
    X = rng.standard_normal((B, IC, M, N)).astype(np.float32)
    bias = rng.standard_normal(OC).astype(np.float32)
    Wd = W.to_dense()

    O = trela.conv2d(as_layout(X, layout), W, bias, stride=stride, padding=padding, layout=layout)
    want = conv_reference(X, Wd, stride, padding) + bias[None, :, None, None]
    shape = trela.conv2d_output_shape(as_layout(X, layout).shape, W, stride=stride, padding=padding, layout=layout)
    assert O.shape == shape
    close(from_layout(O, layout), want, IC * K * K)

    G = rng.standard_normal(want.shape).astype(np.float32)
    dLdX, dLdW_val = trela.conv2d_backward(
        as_layout(X, layout), W, as_layout(G, layout), stride=stride, padding=padding, layout=layout
    )
    want_dX, want_dW = conv_backward_reference(X, Wd, G, stride, padding)
    close(from_layout(dLdX, layout), want_dX, OC * K * K)
    close(dLdW_val, want_dW[stored_positions(W)], B * want.shape[2] * want.shape[3])


def test_conv2d_batch_outer_stride_2_forward_matches_batch_inner_bit_for_bit(rng):
    # That layout has no forward kernel at stride 2: it is the batch-inner
    # kernel between two transposes, which move data exactly.
    W = ConvWeight.from_dense(rng.standard_normal((4, 3, 3, 3)), sparsity=0.5)
    X = rng.standard_normal((9, 3, 12, 11)).astype(np.float32)
    inner = trela.conv2d(as_layout(X, "batch_inner"), W, stride=2, padding=1)
    outer = trela.conv2d(X, W, stride=2, padding=1, layout="batch_outer")
    assert_bits_equal(outer, np.ascontiguousarray(inner.transpose(3, 0, 1, 2)), "O")


@pytest.mark.parametrize("layout", ["batch_inner", "batch_outer"])
def test_conv2d_kernel_larger_than_image_gives_empty_output(rng, layout):
    W = ConvWeight.from_dense(rng.standard_normal((2, 3, 5, 5)))
    X = as_layout(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), layout)
    O = trela.conv2d(X, W, layout=layout)
    assert O.size == 0
    dLdX, dLdW_val = trela.conv2d_backward(X, W, O, layout=layout)
    assert not dLdX.any() and not dLdW_val.any()


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"stride": 3}, "strides 1 and 2"),
        ({"padding": -1}, "must be >= 0"),
        ({"layout": "nchw"}, "layout must be one of"),
    ],
)
def test_conv2d_refuses_unsupported_geometry(rng, kwargs, match):
    W = ConvWeight.from_dense(rng.standard_normal((2, 3, 3, 3)))
    with pytest.raises(ValueError, match=match):
        trela.conv2d(np.zeros((3, 5, 5, 2), np.float32), W, **kwargs)


def test_conv2d_refuses_wrong_channel_count(rng):
    W = ConvWeight.from_dense(rng.standard_normal((2, 3, 3, 3)))
    with pytest.raises(ValueError, match="IC = 3 input channels"):
        trela.conv2d(np.zeros((4, 5, 5, 2), np.float32), W)
    with pytest.raises(ValueError, match=r"dLdO must have the output shape \(2, 3, 3, 2\)"):
        trela.conv2d_backward(np.zeros((3, 5, 5, 2), np.float32), W, np.zeros((2, 3, 3, 1), np.float32))


# ---------------------------------------------------------------------------
# Sparse products, csr_add, transpose
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("q", [1, 8, 13])
def test_spmm(rng, threads, q):
    A = CSRMatrix.from_dense(rng.standard_normal((17, 23)), sparsity=0.8)
    B = rng.standard_normal((23, q)).astype(np.float32)
    close(trela.spmm(A, B), A.to_dense().astype(np.float64) @ B, 23)


def test_spmm_batched_with_different_patterns(rng, threads):
    As = [CSRMatrix.from_dense(rng.standard_normal((9, 12)), sparsity=s) for s in (0.2, 0.9, 1.0)]
    B = rng.standard_normal((3, 12, 10)).astype(np.float32)
    C = trela.spmm_batched(As, B)
    for z, A in enumerate(As):
        close(C[z], A.to_dense().astype(np.float64) @ B[z], 12)


@pytest.mark.parametrize("variant", trela.SDDMM_VARIANTS)
@pytest.mark.parametrize("r", [7, 16, 40])
def test_sddmm_variants(rng, threads, variant, r):
    A = rng.standard_normal((19, r)).astype(np.float32)
    B = rng.standard_normal((r, 14)).astype(np.float32)
    P = CSRMatrix.from_dense(rng.standard_normal((19, 14)), sparsity=0.7)
    C = trela.sddmm(A, B, P, variant=variant)
    assert isinstance(C, CSRMatrix) and C.nnz == P.nnz
    np.testing.assert_array_equal(C.col_idx, P.col_idx)
    close(C.to_dense(), (A.astype(np.float64) @ B) * (P.to_dense() != 0), r)


def test_sddmm_reads_a_column_major_B_as_is(rng):
    A = rng.standard_normal((6, 16)).astype(np.float32)
    BT = rng.standard_normal((9, 16)).astype(np.float32)
    P = CSRMatrix.from_dense(rng.standard_normal((6, 9)), sparsity=0.5)
    for variant in ("sddmm", "sddmm_coo"):
        assert_bits_equal(
            trela.sddmm(A, BT.T, P, variant=variant).values,
            trela.sddmm(A, BT.T.copy(), P, variant=variant).values,
            variant,
        )


def test_sddmm_auto_balances_crowded_rows(rng):
    A = rng.standard_normal((64, 32)).astype(np.float32)
    B = rng.standard_normal((32, 64)).astype(np.float32)
    dense = np.zeros((64, 64))
    dense[0] = 1.0
    dense[1:, 0] = 1.0
    crowded = CSRMatrix.from_dense(dense)
    even = CSRMatrix.from_dense(rng.standard_normal((64, 64)), sparsity=0.5)
    assert trela.ops._choose_sddmm(A, crowded).startswith("sddmm_coo")
    assert not trela.ops._choose_sddmm(A, even).startswith("sddmm_coo")
    close(trela.sddmm(A, B, crowded).to_dense(), (A.astype(np.float64) @ B) * dense, 32)


@pytest.mark.parametrize("r,variant", [(8, "sddmm"), (16, "sddmm_v2"), (32, "sddmm_v3"), (48, "sddmm_v2"),
                                       (64, "sddmm_v3"), (256, "sddmm_v3")])
def test_sddmm_auto_picks_by_r_for_even_rows(rng, r, variant):
    A = np.zeros((16, r), np.float32)
    even = CSRMatrix.from_dense(rng.standard_normal((16, 16)), sparsity=0.5)
    assert trela.ops._choose_sddmm(A, even) == variant


@pytest.mark.parametrize("coo", [False, True])
def test_sddmm_batched(rng, threads, coo):
    P = [CSRMatrix.from_dense(rng.standard_normal((8, 11)), sparsity=s) for s in (0.3, 0.95)]
    A = rng.standard_normal((2, 8, 20)).astype(np.float32)
    B = rng.standard_normal((2, 20, 11)).astype(np.float32)
    for z, C in enumerate(trela.sddmm_batched(A, B, P, coo=coo)):
        np.testing.assert_array_equal(C.row_offsets, P[z].row_offsets)
        close(C.to_dense(), (A[z].astype(np.float64) @ B[z]) * (P[z].to_dense() != 0), 20)


@pytest.mark.parametrize(
    "name, call",
    [
        ("X", lambda W, P, c: trela.linear(c((3, 6)), W, layout="batch_outer")),
        ("dLdO", lambda W, P, c: trela.linear_backward(np.zeros((3, 6)), W, c((3, 4)), layout="batch_outer")),
        ("B", lambda W, P, c: trela.sddmm(np.zeros((4, 5)), c((5, 6)), P)),
        ("B", lambda W, P, c: trela.sddmm_batched(np.zeros((1, 4, 5)), c((1, 5, 6)), [P])),
    ],
)
def test_arguments_read_through_a_layout_change_are_named_when_refused(rng, name, call):
    # Complex values are refused, never cast; the message names the caller's
    # argument, not the transpose's.
    W = CSRMatrix.from_dense(rng.standard_normal((4, 6)))
    P = CSRMatrix.from_dense(rng.standard_normal((4, 6)), sparsity=0.5)
    with pytest.raises(TypeError, match=rf"^{name} must hold real numbers"):
        call(W, P, lambda shape: np.ones(shape, np.complex64))


def test_csr_add(rng):
    A = CSRMatrix.from_dense(rng.standard_normal((10, 13)), sparsity=0.6)
    B = rng.standard_normal((10, 13)).astype(np.float32)
    original = B.copy()
    C = trela.csr_add(A, B)
    assert_bits_equal(B, original, "B unchanged")
    assert_bits_equal(C, original + A.to_dense(), "B + A")
    assert trela.csr_add(A, B, inplace=True) is B
    assert_bits_equal(B, C, "in place")
    with pytest.raises(TypeError, match="C-contiguous float32"):
        trela.csr_add(A, B.astype(np.float64), inplace=True)


@pytest.mark.parametrize("shape", [(8, 8), (16, 24), (13, 7), (1, 100), (0, 5), (64, 3)])
def test_transpose(rng, threads, shape):
    X = rng.standard_normal(shape).astype(np.float32)
    XT = trela.transpose(X)
    assert XT.flags.c_contiguous
    assert_bits_equal(XT, X.T.copy(), "XT")
    assert_bits_equal(trela.transpose(X, block_size=16), X.T.copy(), "XT, block 16")


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------


def test_num_threads_follows_threadpool_limits():
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1, user_api="openmp"):
        assert trela.num_threads() == 1
    with threadpool_limits(limits=3, user_api="openmp"):
        assert trela.num_threads() == 3


THREAD_PROBE = r"""
import os, sys
import numpy as np
from threadpoolctl import threadpool_limits
import trela

def threads():
    return len(os.listdir("/proc/self/task"))

W = trela.CSRMatrix.from_dense(np.ones((64, 64)))
X = np.ones((64, 64), np.float32)
print(trela.num_threads())
before = threads()
trela.linear(X, W)  # the first parallel region starts the team's workers
print(threads() - before)
with threadpool_limits(limits=int(sys.argv[1]), user_api="openmp"):
    print(trela.num_threads())
    trela.linear(X, W)
    print(threads() - before)
"""


@pytest.mark.skipif(not __import__("os").path.isdir("/proc/self/task"), reason="needs /proc")
def test_kernels_run_on_the_openmp_team_size(tmp_path):
    import os
    import subprocess
    import sys

    script = tmp_path / "probe.py"
    script.write_text(THREAD_PROBE)
    # OpenBLAS and MKL start threads of their own; keep them out of the count.
    env = dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run(
        [sys.executable, str(script), "5"], env=env, capture_output=True, text=True, check=True, timeout=120
    ).stdout.split()
    # OMP_NUM_THREADS=2: one worker besides the calling thread; under a
    # limit of 5, a team of five, so three more workers.
    assert out == ["2", "1", "5", "4"]
