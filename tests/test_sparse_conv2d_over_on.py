"""Width-vectorized sparse convolutions (activations batch-outermost).

Bit-exact against the scalar reference and against the batch-vectorized
family with axes reordered; the reference once against float64 NumPy; the
stride-2 window at the end of a row under guard pages and sentinels; the
argument checks.
"""

import ctypes
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from builders import assert_refused, overlapping
from conftest import assert_bits_equal, backend, reference
from conv_helpers import TO_INNER, conv_backward64, conv_forward64, output_side, random_dense_weight, to_sparse

forward_s1 = backend.sparse_conv2d_vectorized_forward_over_on_stride_1
backward_s1 = backend.sparse_conv2d_vectorized_backward_over_on_stride_1
backward_s2 = backend.sparse_conv2d_vectorized_backward_over_on_stride_2
BACKWARD = {1: backward_s1, 2: backward_s2}

EPS32 = np.finfo(np.float32).eps

# The kernels pick between layouts by the map width and the cache: rows of a
# plane in place, or eight samples interleaved in scratch (the forward over
# whole planes, or in bands of rows where the planes pass the L2). Nonzero
# here forces one (1 rows, 2 sample lanes, 3 bands of two rows), so all meet
# the small cases.
_layout = ctypes.c_int.in_dll(ctypes.CDLL(backend.__file__), "trela_tests_over_on_layout")


LAYOUTS = {"rows": 1, "samples": 2, "bands": 3}


@pytest.fixture(params=list(LAYOUTS))
def layout(request):
    before = _layout.value
    _layout.value = LAYOUTS[request.param]
    try:
        yield request.param
    finally:
        _layout.value = before


def random_weight(rng, OC, IC, K, density, *, rows=None, cols=None, shuffle=False, extra=0, empty_oc=()):
    """The five arrays of a random sparse weight.

    `rows` / `cols` restrict the kernel rows / columns that may hold nonzeros;
    `shuffle` permutes the entries inside each channel pair (their order is
    free); `extra` unused entries follow the stored ones.
    """
    W = random_dense_weight(rng, OC, IC, K, density, empty_pairs=[(oc, ic) for oc in empty_oc for ic in range(IC)])
    allowed = np.zeros((K, K), bool)
    allowed[np.ix_(range(K) if rows is None else rows, range(K) if cols is None else cols)] = True
    W[..., ~allowed] = 0.0
    W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val = to_sparse(W, rng if shuffle else None)
    unused_X, unused_Y = rng.integers(0, K, size=(2, extra)).astype(np.uint8)
    return (W_idx_OC, W_idx_IC, np.concatenate([W_idx_X, unused_X]), np.concatenate([W_idx_Y, unused_Y]),
            np.concatenate([W_val, rng.standard_normal(extra).astype(np.float32)]))


def lane_sum_bound(X, dLdO, weight, K, padding, stride):
    """Per nonzero, Σ |dLdO · X| over its terms: the scale of its rounding error."""
    ones = np.ones_like(weight[4])
    return conv_backward64(np.abs(X), (*weight[:4], ones), np.abs(dLdO), K, padding, stride, batch_first=True)[1]


def assert_grad_close(actual, expected, bound, what):
    """Sums whose order across samples follows the threads: within float32
    rounding, scaled by the number and size of the terms."""
    tol = 8 * EPS32 * (bound + np.abs(expected)) + 1e-30
    bad = np.nonzero(np.abs(actual.astype(np.float64) - expected) > tol)[0]
    assert bad.size == 0, (
        f"{what}: {bad.size} entries off; first at {bad[0]}: {actual[bad[0]]!r} vs {expected[bad[0]]!r} "
        f"(tolerance {tol[bad[0]]:.3g})"
    )


# (B, IC, OC, M, N, K, padding, density): widths across the eight-column
# boundary, kernels larger than the padded image, one sample with many
# channels, K = 1, empty weights, rows wider than one register tile of 64
# columns (140: at stride 2 also each of its even and odd halves), a padding
# wider than a vector, channels with more nonzeros than a thread keeps
# records of at once, batches of one group of eight samples and past it, and
# an output gradient whose eight packed samples pass any L2.
CASES = [
    (2, 3, 4, 5, 1, 3, 1, 0.6),
    (2, 2, 3, 1, 12, 3, 1, 0.8),
    (3, 2, 3, 6, 7, 3, 1, 0.6),
    (2, 2, 2, 5, 8, 3, 1, 0.7),
    (2, 3, 2, 7, 9, 3, 1, 0.5),
    (1, 2, 3, 8, 15, 3, 0, 0.6),
    (2, 2, 2, 8, 16, 3, 1, 0.8),
    (3, 2, 2, 9, 17, 3, 1, 0.6),
    (2, 2, 3, 6, 33, 5, 2, 0.5),
    (2, 3, 2, 11, 40, 3, 1, 0.4),
    (1, 24, 20, 6, 12, 3, 1, 0.3),
    (4, 2, 2, 7, 19, 1, 0, 1.0),
    (2, 2, 2, 3, 4, 7, 1, 0.7),
    (2, 2, 2, 2, 30, 5, 1, 0.7),
    (2, 3, 3, 6, 10, 3, 1, 0.0),
    (2, 2, 2, 3, 75, 3, 1, 0.8),
    (2, 2, 12, 5, 140, 3, 1, 0.7),
    (2, 2, 3, 4, 20, 3, 9, 0.8),
    (1, 120, 2, 3, 5, 3, 1, 1.0),
    (9, 3, 2, 6, 10, 3, 1, 0.6),
    (17, 2, 3, 5, 17, 3, 1, 0.7),
    (8, 2, 2, 4, 4, 3, 1, 0.8),
    (9, 5, 320, 32, 32, 3, 1, 0.05),
]
CASE_IDS = [f"B{c[0]}-IC{c[1]}-OC{c[2]}-M{c[3]}-N{c[4]}-K{c[5]}-p{c[6]}" for c in CASES]


@pytest.mark.usefixtures("layout")
@pytest.mark.parametrize("B,IC,OC,M,N,K,padding,density", CASES, ids=CASE_IDS)
def test_forward_matches_reference(threads, rng, B, IC, OC, M, N, K, padding, density):
    weight = random_weight(rng, OC, IC, K, density, shuffle=True, extra=2, empty_oc=(1,))
    X = rng.standard_normal((B, IC, M, N)).astype(np.float32)
    O0 = rng.standard_normal((B, OC, output_side(M, K, padding, 1), output_side(N, K, padding, 1))).astype(np.float32)
    O, O_ref = O0.copy(), O0.copy()
    forward_s1(X, *weight, O, K, padding)
    reference.conv2d_over_on_forward(X, *weight, O_ref, K, padding)
    assert_bits_equal(O, O_ref, "O")


@pytest.mark.usefixtures("layout")
@pytest.mark.parametrize("stride", [1, 2])
def test_backward_takes_a_longer_weight_gradient_and_keeps_its_tail(rng, stride):
    # A buffer reused across weights: its tail holds bits a fold of zeros would change.
    B, IC, OC, M, N, K, padding = 1, 2, 3, 5, 9, 3, 1
    weight = random_weight(rng, OC, IC, K, 0.5, shuffle=True, extra=2, empty_oc=(1,))
    X = rng.standard_normal((B, IC, M, N)).astype(np.float32)
    dLdO = rng.standard_normal((B, OC, output_side(M, K, padding, stride), output_side(N, K, padding, stride)))
    dLdO = dLdO.astype(np.float32)
    tail = np.array([0x80000000, 0x7F800001, 0xFFA00005, 0x7FC12345], np.uint32).view(np.float32)
    dLdW0 = np.concatenate([rng.standard_normal(weight[4].size).astype(np.float32), tail])
    dLdW, dLdW_ref = dLdW0.copy(), dLdW0[: weight[4].size].copy()
    dLdX, dLdX_ref = np.zeros_like(X), np.zeros_like(X)
    BACKWARD[stride](X, *weight, dLdO, dLdX, dLdW, K, padding)
    reference.conv2d_over_on_backward(X, *weight, dLdO, dLdX_ref, dLdW_ref, K, padding, stride)
    assert_bits_equal(dLdW[weight[4].size:], tail, "dLdW_val past W_val")
    assert_bits_equal(dLdW[: weight[4].size], dLdW_ref, "dLdW_val")  # one sample: one writer, exact
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")


@pytest.mark.usefixtures("layout")
@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("B,IC,OC,M,N,K,padding,density", CASES, ids=CASE_IDS)
def test_backward_matches_reference(threads, rng, stride, B, IC, OC, M, N, K, padding, density):
    weight = random_weight(rng, OC, IC, K, density, shuffle=True, extra=2, empty_oc=(1,))
    X = rng.standard_normal((B, IC, M, N)).astype(np.float32)
    OM, ON = output_side(M, K, padding, stride), output_side(N, K, padding, stride)
    dLdO = rng.standard_normal((B, OC, OM, ON)).astype(np.float32)
    dLdX0 = rng.standard_normal(X.shape).astype(np.float32)
    dLdW0 = rng.standard_normal(weight[4].shape).astype(np.float32)
    dLdX, dLdX_ref = dLdX0.copy(), dLdX0.copy()
    dLdW, dLdW_ref = dLdW0.copy(), dLdW0.copy()
    BACKWARD[stride](X, *weight, dLdO, dLdX, dLdW, K, padding)
    reference.conv2d_over_on_backward(X, *weight, dLdO, dLdX_ref, dLdW_ref, K, padding, stride)
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")
    stored = weight[0][-1]
    assert_bits_equal(dLdW[stored:], dLdW0[stored:], "dLdW_val past the stored count")
    if threads == 1 or B == 1:
        # One writer adds the samples in ascending order, as the reference.
        assert_bits_equal(dLdW, dLdW_ref, "dLdW_val")
    else:
        bound = lane_sum_bound(X, dLdO, weight, K, padding, stride)
        assert_grad_close(dLdW, dLdW_ref.astype(np.float64), bound + np.abs(dLdW0), "dLdW_val")


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize(
    "B,IC,OC,M,N,K,padding", [(2, 3, 4, 9, 21, 3, 1), (3, 2, 2, 8, 16, 5, 2), (2, 2, 3, 4, 6, 7, 1)]
)
def test_reference_against_numpy(rng, stride, B, IC, OC, M, N, K, padding):
    """The oracle itself, against a plain float64 formulation."""
    weight = random_weight(rng, OC, IC, K, 0.6)
    X = rng.standard_normal((B, IC, M, N)).astype(np.float32)
    OM, ON = output_side(M, K, padding, stride), output_side(N, K, padding, stride)
    if stride == 1:
        O = np.zeros((B, OC, OM, ON), np.float32)
        reference.conv2d_over_on_forward(X, *weight, O, K, padding)
        np.testing.assert_allclose(O, conv_forward64(X, weight, OC, K, padding, 1, batch_first=True),
                                   rtol=1e-4, atol=1e-4)
    dLdO = rng.standard_normal((B, OC, OM, ON)).astype(np.float32)
    dLdX = np.zeros(X.shape, np.float32)
    dLdW = np.zeros(weight[4].shape, np.float32)
    reference.conv2d_over_on_backward(X, *weight, dLdO, dLdX, dLdW, K, padding, stride)
    dX64, dW64 = conv_backward64(X, weight, dLdO, K, padding, stride, batch_first=True)
    np.testing.assert_allclose(dLdX, dX64, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(dLdW, dW64, rtol=1e-4, atol=1e-4)


@pytest.mark.usefixtures("layout")
def test_stride_2_rows_reached(rng):
    """M = 8, K = 3, padding 1: kernel row 0 reaches input rows 1, 3, 5; row 1
    rows 0, 2, 4, 6; row 2 rows 1, 3, 5, 7."""
    reached = {}
    for i in range(3):
        weight = random_weight(rng, 1, 1, 3, 1.0, rows=[i], cols=[1])
        dLdO = np.ones((1, 1, 4, 4), np.float32)
        dLdX = np.zeros((1, 1, 8, 8), np.float32)
        backward_s2(np.ones((1, 1, 8, 8), np.float32), *weight, dLdO, dLdX, np.zeros(1, np.float32), 3, 1)
        reached[i] = list(np.nonzero(dLdX[0, 0].any(axis=1))[0])
    assert reached == {0: [1, 3, 5], 1: [0, 2, 4, 6], 2: [1, 3, 5, 7]}


@pytest.mark.usefixtures("layout")
@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("M,N", [(2, 2), (3, 3), (1, 5), (4, 4), (5, 7)])
def test_steps_outside_the_window_change_nothing(rng, stride, M, N):
    """Infinite weights and output gradients, and -0.0 in the outputs: a step
    taken over the padding (inf · 0 = NaN, -0.0 + 0.0 = 0.0) and then dropped
    too late shows in the bits. One sample: dLdW_val has one writer."""
    B, IC, OC, K, padding = 1, 3, 2, 3, 1
    weight = random_weight(rng, OC, IC, K, 0.7)
    weight[4][:: 3] = np.inf
    X = rng.standard_normal((B, IC, M, N)).astype(np.float32)
    OM, ON = output_side(M, K, padding, stride), output_side(N, K, padding, stride)
    dLdO = rng.standard_normal((B, OC, OM, ON)).astype(np.float32)
    dLdO.reshape(-1)[:: 4] = -np.inf
    dLdX0 = np.where(rng.random(X.shape) < 0.5, -0.0, X).astype(np.float32)
    dLdX, dLdX_ref = dLdX0.copy(), dLdX0.copy()
    dLdW, dLdW_ref = np.full(weight[4].shape, -0.0, np.float32), np.full(weight[4].shape, -0.0, np.float32)
    BACKWARD[stride](X, *weight, dLdO, dLdX, dLdW, K, padding)
    reference.conv2d_over_on_backward(X, *weight, dLdO, dLdX_ref, dLdW_ref, K, padding, stride)
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")
    assert_bits_equal(dLdW, dLdW_ref, "dLdW_val")
    if stride == 1:
        O, O_ref = np.full((B, OC, OM, ON), -0.0, np.float32), np.full((B, OC, OM, ON), -0.0, np.float32)
        forward_s1(X, *weight, O, K, padding)
        reference.conv2d_over_on_forward(X, *weight, O_ref, K, padding)
        assert_bits_equal(O, O_ref, "O")


# ---------------------------------------------------------------------------
# Cross-family equality: the batch-vectorized kernels on the same data with
# the axes reordered to batch-innermost.
# ---------------------------------------------------------------------------

needs_batch_family = pytest.mark.skipif(
    not hasattr(backend, "sparse_conv2d_vectorized_backward_stride_2"),
    reason="the batch-vectorized convolutions are not registered in this build",
)
CROSS = [(3, 3, 4, 7, 13, 3, 1), (9, 2, 3, 8, 16, 3, 1), (1, 4, 2, 6, 9, 5, 2), (2, 2, 2, 3, 5, 7, 1)]


@pytest.mark.usefixtures("layout")
@needs_batch_family
@pytest.mark.parametrize("B,IC,OC,M,N,K,padding", CROSS)
def test_forward_equals_batch_vectorized(threads, rng, B, IC, OC, M, N, K, padding):
    weight = random_weight(rng, OC, IC, K, 0.6, shuffle=True)
    X = rng.standard_normal((B, IC, M, N)).astype(np.float32)
    O0 = rng.standard_normal((B, OC, output_side(M, K, padding, 1), output_side(N, K, padding, 1))).astype(np.float32)
    O = O0.copy()
    O_inner = np.ascontiguousarray(O0.transpose(TO_INNER))
    forward_s1(X, *weight, O, K, padding)
    backend.sparse_conv2d_vectorized_forward_stride_1(np.ascontiguousarray(X.transpose(TO_INNER)), *weight, O_inner,
                                                      K, padding)
    assert_bits_equal(O.transpose(TO_INNER), O_inner, "O")


@pytest.mark.usefixtures("layout")
@needs_batch_family
@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("B,IC,OC,M,N,K,padding", CROSS)
def test_backward_equals_batch_vectorized(threads, rng, stride, B, IC, OC, M, N, K, padding):
    weight = random_weight(rng, OC, IC, K, 0.6, shuffle=True)
    X = rng.standard_normal((B, IC, M, N)).astype(np.float32)
    dLdO = rng.standard_normal((B, OC, output_side(M, K, padding, stride), output_side(N, K, padding, stride)))
    dLdO = dLdO.astype(np.float32)
    dLdX0 = rng.standard_normal(X.shape).astype(np.float32)
    dLdX = dLdX0.copy()
    dLdX_inner = np.ascontiguousarray(dLdX0.transpose(TO_INNER))
    dLdW = np.zeros(weight[4].shape, np.float32)
    dLdW_inner = np.zeros_like(dLdW)
    BACKWARD[stride](X, *weight, dLdO, dLdX, dLdW, K, padding)
    other = getattr(backend, f"sparse_conv2d_vectorized_backward_stride_{stride}")
    other(np.ascontiguousarray(X.transpose(TO_INNER)), *weight, np.ascontiguousarray(dLdO.transpose(TO_INNER)),
          dLdX_inner, dLdW_inner, K, padding)
    assert_bits_equal(dLdX.transpose(TO_INNER), dLdX_inner, "dLdX")
    bound = lane_sum_bound(X, dLdO, weight, K, padding, stride)
    assert_grad_close(dLdW, dLdW_inner.astype(np.float64), bound, "dLdW_val")


# ---------------------------------------------------------------------------
# Thread-count independence, with more threads than (sample, channel) pairs.
# ---------------------------------------------------------------------------


@pytest.mark.usefixtures("layout")
@pytest.mark.parametrize("stride", [1, 2])
def test_results_independent_of_thread_count(rng, stride):
    # Enough work that the calls run on a team (small ones take one thread).
    B, IC, OC, M, N, K, padding = 1, 4, 6, 9, 26, 3, 1
    weight = random_weight(rng, OC, IC, K, 0.7)
    X = rng.standard_normal((B, IC, M, N)).astype(np.float32)
    dLdO = rng.standard_normal((B, OC, output_side(M, K, padding, stride), output_side(N, K, padding, stride)))
    dLdO = dLdO.astype(np.float32)
    results = []
    for t in (1, 2, 5, 16):
        with threadpool_limits(limits=t, user_api="openmp"):
            dLdX = np.zeros(X.shape, np.float32)
            dLdW = np.zeros(weight[4].shape, np.float32)
            BACKWARD[stride](X, *weight, dLdO, dLdX, dLdW, K, padding)
            O = np.zeros((B, OC, output_side(M, K, padding, 1), output_side(N, K, padding, 1)), np.float32)
            forward_s1(X, *weight, O, K, padding)
            results.append((t, dLdX, dLdW, O))
    for t, dLdX, dLdW, O in results[1:]:
        assert_bits_equal(dLdX, results[0][1], f"dLdX at {t} threads")
        # B = 1: each weight gradient has a single writer.
        assert_bits_equal(dLdW, results[0][2], f"dLdW_val at {t} threads")
        assert_bits_equal(O, results[0][3], f"O at {t} threads")


# ---------------------------------------------------------------------------
# The stride-2 window at the end of a row.
# ---------------------------------------------------------------------------

SNAN = np.array([0x7FA00001], np.uint32).view(np.float32)[0]

# (N, K, padding, kernel column): N = 15, K = 1 is one vector step over
# columns 0..14; N = 16, K = 3 gives seven scalar columns (j = 0), one step
# over the even columns (j = 1) and one over the odd columns 1..15 whose
# sixteen-float window would reach column 16 (j = 2). N = 31 and 32 put a
# whole step before the last one.
WINDOWS = [(15, 1, 0, 0), (16, 3, 1, 0), (16, 3, 1, 1), (16, 3, 1, 2), (31, 1, 0, 0), (32, 3, 1, 2), (17, 3, 1, 2)]


@pytest.mark.usefixtures("layout")
@pytest.mark.parametrize("N,K,padding,j", WINDOWS, ids=[f"N{w[0]}-K{w[1]}-j{w[3]}" for w in WINDOWS])
def test_stride_2_window_keeps_to_the_row(threads, rng, N, K, padding, j):
    """Columns no step may touch hold -0.0 and a signalling NaN in dLdX and
    NaN in X: a write there changes their bits, a read poisons dLdW_val."""
    B, IC, OC, M = 2, 3, 2, 2 * K + 5
    weight = random_weight(rng, OC, IC, K, 1.0, cols=[j])
    OM, ON = output_side(M, K, padding, 2), output_side(N, K, padding, 2)
    written = np.zeros(N, bool)
    written[[2 * q + j - padding for q in range(ON) if 0 <= 2 * q + j - padding < N]] = True
    X = rng.standard_normal((B, IC, M, N)).astype(np.float32)
    X[..., ~written] = np.nan
    dLdX0 = rng.standard_normal(X.shape).astype(np.float32)
    untouched = dLdX0[..., ~written]
    untouched[..., 0::2] = -0.0
    untouched[..., 1::2] = SNAN
    dLdX0[..., ~written] = untouched
    dLdO = rng.standard_normal((B, OC, OM, ON)).astype(np.float32)
    dLdX, dLdX_ref = dLdX0.copy(), dLdX0.copy()
    dLdW, dLdW_ref = np.zeros(weight[4].shape, np.float32), np.zeros(weight[4].shape, np.float32)
    backward_s2(X, *weight, dLdO, dLdX, dLdW, K, padding)
    reference.conv2d_over_on_backward(X, *weight, dLdO, dLdX_ref, dLdW_ref, K, padding, 2)
    assert_bits_equal(dLdX[..., ~written], dLdX0[..., ~written], "dLdX columns outside the windows' even positions")
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")
    assert np.isfinite(dLdW).all(), "dLdW_val read an input column outside its window"
    bound = lane_sum_bound(np.nan_to_num(X), dLdO, weight, K, padding, 2)
    assert_grad_close(dLdW, dLdW_ref.astype(np.float64), bound, "dLdW_val")


GUARD_SCRIPT = textwrap.dedent(
    """
    import ctypes, mmap, sys
    import numpy as np
    import trela_backend_cpu as backend

    ctypes.c_int.in_dll(ctypes.CDLL(backend.__file__), "trela_tests_over_on_layout").value = int(sys.argv[9])
    PAGE = mmap.PAGESIZE
    libc = ctypes.CDLL(None, use_errno=True)
    keep = []

    def guarded(shape, fill):
        # An array whose last element ends where an inaccessible page begins.
        n = int(np.prod(shape))
        pages = -(-n * 4 // PAGE) + 1
        mm = mmap.mmap(-1, (pages + 1) * PAGE)
        base = ctypes.addressof(ctypes.c_char.from_buffer(mm))
        assert libc.mprotect(ctypes.c_void_p(base + pages * PAGE), PAGE, 0) == 0
        a = np.frombuffer(mm, np.float32, count=n, offset=pages * PAGE - n * 4).reshape(shape)
        a[...] = fill
        keep.append(mm)
        return a

    B, IC, OC, M, N, K, padding, stride = map(int, sys.argv[1:9])
    rng = np.random.default_rng(7)
    W_idx_X, W_idx_Y = np.meshgrid(np.arange(K), np.arange(K), indexing="ij")
    nnz = OC * IC * K * K
    W_idx_OC = np.arange(OC + 1, dtype=np.int32) * IC * K * K
    W_idx_IC = np.tile(np.arange(IC + 1, dtype=np.int16) * K * K, OC)
    W_idx_X = np.tile(W_idx_X.ravel(), OC * IC).astype(np.uint8)
    W_idx_Y = np.tile(W_idx_Y.ravel(), OC * IC).astype(np.uint8)
    W_val = rng.standard_normal(nnz).astype(np.float32)
    side = lambda s: max((s + 2 * padding - K) // stride + 1, 0)
    X = guarded((B, IC, M, N), rng.standard_normal((B, IC, M, N)))
    dLdO = guarded((B, OC, side(M), side(N)), 1.0)
    dLdX = guarded((B, IC, M, N), 0.0)
    dLdW = guarded((nnz,), 0.0)
    if stride == 1:
        O = guarded((B, OC, side(M), side(N)), 0.0)
        backend.sparse_conv2d_vectorized_forward_over_on_stride_1(X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, O, K,
                                                                  padding)
    fn = getattr(backend, "sparse_conv2d_vectorized_backward_over_on_stride_%d" % stride)
    fn(X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX, dLdW, K, padding)
    assert np.isfinite(dLdX).all() and np.isfinite(dLdW).all()
    print("ok")
    """
)

# (B, IC, OC, M, N, K, padding, stride): the last row of the last plane is
# reached by a step whose window would end one float past it.
GUARDED = [
    (1, 1, 1, 15, 15, 1, 0, 2),
    (2, 3, 2, 8, 16, 3, 1, 2),
    (2, 2, 2, 9, 17, 3, 1, 2),
    (1, 2, 2, 7, 32, 3, 1, 2),
    (2, 2, 2, 6, 16, 3, 1, 1),
    (1, 2, 3, 5, 9, 3, 0, 1),
]


@pytest.mark.parametrize("case", GUARDED, ids=["-".join(map(str, c)) for c in GUARDED])
def test_no_access_past_the_array(layout, case):
    """Arrays end at an inaccessible page: one float read or written past
    the last row of the last plane kills the process."""
    env = dict(os.environ, OMP_NUM_THREADS="3", PYTHONPATH=os.pathsep.join(sys.path))
    forced = str(LAYOUTS[layout])
    run = subprocess.run([sys.executable, "-c", GUARD_SCRIPT, *map(str, case), forced], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "ok", (
        f"exit {run.returncode} (a negative code is the signal)\n{run.stderr[-2000:]}"
    )


# ---------------------------------------------------------------------------
# Argument checks: refused before anything is written.
# ---------------------------------------------------------------------------


def valid_call(rng, stride):
    B, IC, OC, M, N, K, padding = 2, 3, 2, 6, 9, 3, 1
    weight = list(random_weight(rng, OC, IC, K, 0.5))
    X = rng.standard_normal((B, IC, M, N)).astype(np.float32)
    dLdO = np.ones((B, OC, output_side(M, K, padding, stride), output_side(N, K, padding, stride)), np.float32)
    return dict(X=X, weight=weight, dLdO=dLdO, dLdX=np.zeros(X.shape, np.float32),
                dLdW=np.zeros(weight[4].shape, np.float32), K=K, padding=padding)


def bad_shape(a):
    return np.zeros(a.shape[:-1] + (a.shape[-1] + 1,), np.float32)


BAD = [
    ("X rank", lambda c: c.update(X=c["X"][0]), ValueError, "X must have 4 axes (B, IC, M, N)"),
    ("dLdO width", lambda c: c.update(dLdO=bad_shape(c["dLdO"])), ValueError, "dLdO must have shape (B, OC, OM, ON)"),
    ("dLdX shape", lambda c: c.update(dLdX=bad_shape(c["dLdX"])), ValueError, "dLdX must have shape (B, IC, M, N)"),
    ("dLdX dtype", lambda c: c.update(dLdX=c["dLdX"].astype(np.float64)), TypeError, "dLdX must be a numpy.ndarray"),
    ("dLdX strided", lambda c: c.update(dLdX=np.zeros(c["X"].shape[::-1], np.float32).T), ValueError,
     "dLdX must be C-contiguous (an output is written in place), got strides (4, 8, 24, 144)"),
    ("dLdW length", lambda c: c.update(dLdW=np.zeros(c["dLdW"].size - 1, np.float32)), ValueError,
     "dLdW_val must have at least"),
    ("padding", lambda c: c.update(padding=-1), ValueError, "padding = -1"),
    ("kernel_size", lambda c: c.update(K=0), ValueError, "kernel_size = 0"),
    ("coordinate", lambda c: c["weight"].__setitem__(3, np.full_like(c["weight"][3], 3)), ValueError,
     "W_idx_Y[0] = 3 is out of range [0, 3)"),
    ("W_idx_OC", lambda c: c["weight"].__setitem__(0, c["weight"][0][:-1]), ValueError, "W_idx_OC must have shape"),
]


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("name,mutate,error,message", BAD, ids=[b[0] for b in BAD])
def test_backward_refuses_bad_arguments(rng, stride, name, mutate, error, message):
    c = valid_call(rng, stride)
    mutate(c)
    assert_refused(lambda: BACKWARD[stride](c["X"], *c["weight"], c["dLdO"], c["dLdX"], c["dLdW"], c["K"],
                                            c["padding"]),
                   error, {"dLdX": c["dLdX"], "dLdW_val": c["dLdW"]}, match=re.escape(message))


def test_backward_refuses_the_other_strides_output_size(rng):
    """dLdO sized by the stride-1 rule is not a stride-2 gradient, and back."""
    c1, c2 = valid_call(rng, 1), valid_call(rng, 2)
    with pytest.raises(ValueError, match="dLdO must have shape"):
        backward_s2(c1["X"], *c1["weight"], c1["dLdO"], c1["dLdX"], c1["dLdW"], 3, 1)
    with pytest.raises(ValueError, match="dLdO must have shape"):
        backward_s1(c2["X"], *c2["weight"], c2["dLdO"], c2["dLdX"], c2["dLdW"], 3, 1)


@pytest.mark.parametrize(
    "mutate,error,message",
    [
        (lambda c: c.update(O=np.zeros((2, 2, 6, 10), np.float32)), ValueError, "O must have shape"),
        (lambda c: c.update(O=[0.0]), TypeError, "O must be a numpy.ndarray"),
        (lambda c: c["O"].setflags(write=False), ValueError, "O must be writable"),
        (lambda c: c.update(X=c["X"][..., None]), ValueError, "X must have 4 axes"),
    ],
)
def test_forward_refuses_bad_arguments(rng, mutate, error, message):
    c = valid_call(rng, 1)
    c["O"] = np.zeros((2, 2, 6, 9), np.float32)
    mutate(c)
    with pytest.raises(error, match=message):
        forward_s1(c["X"], *c["weight"], c["O"], c["K"], c["padding"])


WEIGHT_NAMES = ("W_idx_OC", "W_idx_IC", "W_idx_X", "W_idx_Y", "W_val")
SHARED = (
    [("forward", 1, "O", name) for name in ("X",) + WEIGHT_NAMES]
    + [
        ("backward", stride, out, name)
        for stride in (1, 2)
        for out in ("dLdX", "dLdW")
        for name in ("X", "dLdO") + WEIGHT_NAMES
    ]
    + [("backward", stride, "dLdX", "dLdW") for stride in (1, 2)]
)


@pytest.mark.parametrize("direction,stride,out,name", SHARED, ids=["{}{}-{}-{}".format(*c) for c in SHARED])
def test_output_sharing_memory_with_another_argument_is_refused(rng, direction, stride, out, name):
    """An output written over W_idx_OC or W_idx_IC (the atomic weight
    gradient at once) would send the kernel outside the arrays."""
    c = valid_call(rng, stride)
    c["O"] = np.zeros((2, 2, 6, 9), np.float32)
    args = dict(c, **dict(zip(WEIGHT_NAMES, c["weight"], strict=True)))
    args[out], args[name] = overlapping(args[out], args[name])
    outputs = ["O"] if direction == "forward" else ["dLdX", "dLdW"]
    weight = [args[k] for k in WEIGHT_NAMES]
    message = f"{out.replace('dLdW', 'dLdW_val')} shares memory with {name.replace('dLdW', 'dLdW_val')}"

    def call():
        if direction == "forward":
            forward_s1(args["X"], *weight, args["O"], args["K"], args["padding"])
        else:
            BACKWARD[stride](args["X"], *weight, args["dLdO"], args["dLdX"], args["dLdW"], args["K"], args["padding"])
    assert_refused(call, ValueError, {k: args[k] for k in outputs}, match=message)


def test_inputs_are_converted(rng):
    """A float64 or strided input gives the float32 result."""
    c = valid_call(rng, 1)
    O = np.zeros((2, 2, 6, 9), np.float32)
    O_ref = np.zeros_like(O)
    X_strided = np.asfortranarray(c["X"].astype(np.float64))
    forward_s1(X_strided, *c["weight"], O, 3, 1)
    forward_s1(c["X"], *c["weight"], O_ref, 3, 1)
    assert_bits_equal(O, O_ref, "O")


def test_pair_count_must_fit_in_32_bits():
    """B·IC (sample, channel) pairs are counted in int: refused, not wrapped."""
    B, IC, OC = 2**16, 2**15 + 1, 1
    X = np.zeros((B, IC, 0, 4), np.float32)
    weight = (np.zeros(OC + 1, np.int32), np.zeros(OC * (IC + 1), np.int16), np.zeros(0, np.uint8),
              np.zeros(0, np.uint8), np.zeros(0, np.float32))
    dLdO = np.zeros((B, OC, 0, 2), np.float32)
    with pytest.raises(ValueError, match=r"B \* IC = 2147549184 .* do not fit in 32 bits"):
        backward_s1(X, *weight, dLdO, np.zeros(X.shape, np.float32), np.zeros(0, np.float32), 3, 0)
