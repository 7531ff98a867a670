"""Convolutions on maps some kernel taps cannot reach run on the reaching entries only, with the same bits."""

import itertools

import numpy as np
import pytest

import trela
from conftest import assert_bits_equal, backend
from trela import _reach

# (map side, K, stride, padding): corner taps off a 1x1 map, a row of taps off at stride 2, a wide pad.
MAPS = [(1, 3, 1, 1), (2, 3, 2, 1), (1, 5, 1, 2), (3, 3, 2, 1), (2, 5, 1, 2), (2, 3, 1, 2), (4, 3, 1, 1)]


def weight(rng, OC, IC, K, density=0.6):
    W = rng.standard_normal((OC, IC, K, K)).astype(np.float32)
    W[rng.random(W.shape) >= density] = 0
    return trela.ConvWeight.from_dense(W)


def full_kernel_calls(X, W, dLdO, stride, padding, layout):
    """The kernels called directly with every stored entry: the results before pruning."""
    pattern, K = W.arrays()[:4], W.shape[2]
    inner = layout == "batch_inner"
    O = np.zeros(trela.conv2d_output_shape(X.shape, W, stride=stride, padding=padding, layout=layout), np.float32)
    if inner or stride == 2:
        Xi = X if inner else np.ascontiguousarray(X.transpose(1, 2, 3, 0))
        Oi = O if inner else np.zeros((O.shape[1], O.shape[2], O.shape[3], O.shape[0]), np.float32)
        getattr(backend, f"sparse_conv2d_vectorized_forward_stride_{stride}")(Xi, *pattern, W.values, Oi, K, padding)
        O = Oi if inner else np.ascontiguousarray(Oi.transpose(3, 0, 1, 2))
    else:
        backend.sparse_conv2d_vectorized_forward_over_on_stride_1(X, *pattern, W.values, O, K, padding)
    dLdX, dLdW = np.zeros_like(X), np.zeros(W.nnz, np.float32)
    name = f"sparse_conv2d_vectorized_backward_{'' if inner else 'over_on_'}stride_{stride}"
    getattr(backend, name)(X, *pattern, W.values, dLdO, dLdX, dLdW, K, padding)
    return O, dLdX, dLdW


@pytest.mark.parametrize("layout", ["batch_inner", "batch_outer"])
@pytest.mark.parametrize("side, K, stride, padding", MAPS)
def test_pruned_calls_give_the_full_calls_bits(rng, side, K, stride, padding, layout):
    OC, IC, B = 5, 4, 1 if layout == "batch_outer" else 9  # one sample: the atomic weight gradient is exact
    W = weight(rng, OC, IC, K)
    shape = (IC, side, side, B) if layout == "batch_inner" else (B, IC, side, side)
    X = rng.standard_normal(shape).astype(np.float32)
    out = trela.conv2d_output_shape(X.shape, W, stride=stride, padding=padding, layout=layout)
    dLdO = rng.standard_normal(out).astype(np.float32)
    O, dLdX, dLdW = full_kernel_calls(X, W, dLdO, stride, padding, layout)
    assert_bits_equal(trela.conv2d(X, W, stride=stride, padding=padding, layout=layout), O, "O")
    got_dX, got_dW = trela.conv2d_backward(X, W, dLdO, stride=stride, padding=padding, layout=layout)
    assert_bits_equal(got_dX, dLdX, "dLdX")
    assert_bits_equal(got_dW, dLdW, "dLdW_val")


def test_reaching_taps_and_what_is_kept():
    assert _reach.reaching_taps(1, 3, 1, 1).tolist() == [False, True, False]
    assert _reach.reaching_taps(2, 3, 2, 1).tolist() == [False, True, True]
    assert _reach.reaching_taps(4, 3, 1, 1).all()
    W = weight(np.random.default_rng(3), 6, 5, 3, density=1.0)
    pattern = W.arrays()[:4]
    assert _reach.for_map(pattern, 8, 8, 3, 1, 1) == (pattern, None)  # all reach: no copy
    reduced, index = _reach.for_map(pattern, 1, 1, 3, 1, 1)
    assert index.tolist() == [k for k in range(W.nnz) if W.kernel_rows[k] == 1 and W.kernel_cols[k] == 1]
    kept = trela.ConvWeight(*reduced, W.values[index], W.shape)  # a valid weight: every invariant holds
    mask = np.zeros((3, 3), bool)
    mask[1, 1] = True
    assert_bits_equal(kept.to_dense(), np.where(mask, W.to_dense(), np.float32(0)), "reduced weight")
    assert _reach.for_map(pattern, 1, 1, 3, 1, 1)[1] is index  # cached for the pattern and the map


def test_cache_never_serves_a_dead_patterns_entry():
    rng = np.random.default_rng(4)
    for _ in range(3):  # new arrays may reuse the ids of collected ones
        for density in (0.3, 0.9):
            W = weight(rng, 3, 2, 3, density)
            pattern = tuple(np.array(a) for a in W.arrays()[:4])
            _, index = _reach.for_map(pattern, 1, 1, 3, 1, 1)
            want = [k for k in range(W.nnz) if W.kernel_rows[k] == 1 and W.kernel_cols[k] == 1]
            assert index.tolist() == want
            del pattern


def test_layer_on_a_one_pixel_map_matches_the_numpy_api(rng):
    torch = pytest.importorskip("torch")
    from trela.nn import SparseConv2d

    for layout, stride in itertools.product(["batch_inner", "batch_outer"], [1, 2]):
        layer = SparseConv2d(8, 6, 3, stride=stride, padding=1, bias=False, sparsity=0.5, layout=layout)
        x = torch.randn(1 if layout == "batch_outer" else 8, 8, 1, 1, requires_grad=True)
        out = layer(x)
        g = torch.randn(out.shape)
        out.backward(g)
        W = layer.weight
        X = x.detach().numpy()
        if layout == "batch_inner":
            X = np.ascontiguousarray(X.transpose(1, 2, 3, 0))
            want = trela.conv2d(X, W, stride=stride, padding=1).transpose(3, 0, 1, 2)
            G = np.ascontiguousarray(g.numpy().transpose(1, 2, 3, 0))
            dX, dW = trela.conv2d_backward(X, W, G, stride=stride, padding=1)
            dX = dX.transpose(3, 0, 1, 2)
        else:
            want = trela.conv2d(X, W, stride=stride, padding=1, layout=layout)
            dX, dW = trela.conv2d_backward(X, W, g.numpy(), stride=stride, padding=1, layout=layout)
        assert_bits_equal(out.detach().numpy(), np.ascontiguousarray(want), f"{layout} s{stride} output")
        assert_bits_equal(x.grad.numpy(), np.ascontiguousarray(dX), f"{layout} s{stride} dLdX")
        assert_bits_equal(layer.values.grad.numpy(), dW, f"{layout} s{stride} dLdW_val")


# (map side, K, stride, padding) where one kernel tap reads inside the map for every output position: the
# convolution is a product over channels and runs on the sparse linear kernels.
SINGLE_TAP = [(1, 3, 1, 1), (1, 3, 2, 1), (6, 1, 1, 0), (7, 1, 2, 0), (6, 1, 2, 0), (1, 5, 2, 2)]


def with_nan_payloads(rng, A, count=3):
    """A copy of A with NaNs of distinct payloads at random places: which NaN an addition hands on shows in
    the bits."""
    A = A.copy()
    flat = A.reshape(-1).view(np.uint32)
    at = rng.choice(flat.size, size=min(count, flat.size), replace=False)
    flat[at] = 0x7FC00001 + np.arange(at.size, dtype=np.uint32) * 0x101
    return A


# NaNs in one operand at a time: where both factors of a product are NaN, which one x86 keeps depends on the
# instruction form the compiler picks, as for every kernel.
@pytest.mark.parametrize("nans", ["X", "dLdO", "values"])
@pytest.mark.parametrize("B", [8, 16, 12])
@pytest.mark.parametrize("side, K, stride, padding", SINGLE_TAP)
def test_single_tap_convolutions_run_as_products_over_channels_with_the_same_bits(rng, side, K, stride, padding, B,
                                                                                   nans):
    OC, IC = 6, 5
    W = weight(rng, OC, IC, K)
    pattern, index = _reach.for_map(W.arrays()[:4], side, side, K, stride, padding)
    assert _reach.single_tap(pattern, side, side, K, stride, padding) is not None
    X = rng.standard_normal((IC, side, side, B)).astype(np.float32)
    X = with_nan_payloads(rng, X) if nans == "X" else X
    values = with_nan_payloads(rng, W.values) if nans == "values" else W.values
    W = trela.ConvWeight(*W.arrays()[:4], values, W.shape)
    dLdO = rng.standard_normal(trela.conv2d_output_shape(X.shape, W, stride=stride, padding=padding))
    dLdO = with_nan_payloads(rng, dLdO.astype(np.float32)) if nans == "dLdO" else dLdO.astype(np.float32)
    O, dLdX, dLdW = full_kernel_calls(X, W, dLdO, stride, padding, "batch_inner")
    # Batches of 12 keep the convolution's backward kernel: its weight gradient has a tail of four samples.
    assert_bits_equal(trela.conv2d(X, W, stride=stride, padding=padding), O, "O")
    got_dX, got_dW = trela.conv2d_backward(X, W, dLdO, stride=stride, padding=padding)
    assert_bits_equal(got_dX, dLdX, "dLdX")
    assert_bits_equal(got_dW, dLdW, "dLdW_val")


def test_single_tap_needs_one_tap_inside_the_map_for_every_output():
    W = weight(np.random.default_rng(5), 4, 3, 3, density=1.0)
    pattern = W.arrays()[:4]
    assert _reach.single_tap(pattern, 5, 5, 3, 1, 1) is None  # nine taps
    center = _reach.for_map(pattern, 1, 1, 3, 1, 1)[0]
    assert _reach.single_tap(center, 1, 1, 3, 1, 1)[2:] == (0, 0)
    assert _reach.single_tap(center, 3, 3, 3, 1, 1)[2:] == (0, 0)  # the center tap reads every output's own pixel
    D = np.zeros((4, 3, 3, 3), np.float32)
    D[:, :, 0, 0] = 1
    corner = trela.ConvWeight.from_dense(D).arrays()[:4]
    assert _reach.single_tap(corner, 3, 3, 3, 1, 1) is None  # the first output reads above the map
    assert _reach.single_tap(corner, 3, 3, 3, 1, 0)[2:] == (0, 0)
    one = weight(np.random.default_rng(6), 4, 3, 1, density=1.0).arrays()[:4]
    assert _reach.single_tap(one, 4, 4, 1, 1, 1) is None  # padded: the border outputs read outside the map
    assert _reach.single_tap(one, 4, 4, 1, 2, 0)[2:] == (0, 0)
