"""The trela package's weight formats: CSRMatrix and ConvWeight."""

import numpy as np
import pytest

import trela
from conftest import assert_bits_equal
from trela import ConvWeight, CSRMatrix


def dense_with_zeros(rng, shape, zero_share=0.3):
    W = rng.standard_normal(shape).astype(np.float32)
    W[rng.random(shape) < zero_share] = 0.0
    return W


# ---------------------------------------------------------------------------
# CSRMatrix
# ---------------------------------------------------------------------------


def expected_keep(W, how, arg):
    nonzero = (W < 0) | (W > 0)
    if how == "none":
        return nonzero
    if how == "threshold":
        return (np.abs(W) > arg) & nonzero
    if how == "mask":
        return arg & nonzero
    raise AssertionError(how)


@pytest.mark.parametrize("shape", [(1, 1), (7, 9), (16, 33), (5, 0), (0, 4)])
@pytest.mark.parametrize("how", ["none", "threshold", "mask"])
def test_csr_from_dense_stores_the_selected_nonzeros(rng, shape, how):
    W = dense_with_zeros(rng, shape)
    if W.size >= 2:
        W.reshape(-1)[:2] = [-0.0, np.nan]  # never stored
    arg = {"none": None, "threshold": 0.5, "mask": rng.random(shape) < 0.5}[how]
    kwargs = {} if how == "none" else {how: arg}
    A = CSRMatrix.from_dense(W, **kwargs)
    keep = expected_keep(W, how, arg)
    assert A.shape == shape and A.nnz == int(keep.sum())
    assert A.values.dtype == np.float32 and A.row_offsets.dtype == np.int32 and A.col_idx.dtype == np.int32
    np.testing.assert_array_equal(A.row_offsets, np.concatenate([[0], np.cumsum(keep.sum(axis=1))]))
    np.testing.assert_array_equal(A.to_dense(), np.where(keep, W, 0).astype(np.float32))
    assert A.density == (A.nnz / W.size if W.size else 0.0)


@pytest.mark.parametrize("sparsity", [0.0, 0.5, 0.9, 0.99, 1.0])
def test_csr_sparsity_keeps_the_largest_magnitudes(rng, sparsity):
    W = rng.standard_normal((40, 50)).astype(np.float32)
    A = CSRMatrix.from_dense(W, sparsity=sparsity)
    assert A.nnz == W.size - round(sparsity * W.size)
    kept = A.to_dense() != 0
    if 0 < A.nnz < W.size:
        assert np.abs(W[kept]).min() >= np.abs(W[~kept]).max()


def test_csr_sparsity_on_ties_is_reproducible():
    W = np.ones((4, 5), np.float32)
    A = CSRMatrix.from_dense(W, sparsity=0.5)
    B = CSRMatrix.from_dense(W, sparsity=0.5)
    assert A.nnz == 10
    np.testing.assert_array_equal(A.col_idx, B.col_idx)


@pytest.mark.parametrize("sparsity", [0.1, 0.5, 0.9, 0.99])
def test_sparsity_selection_is_the_stable_order_of_magnitudes(rng, sparsity):
    """Largest magnitudes first, equal ones in index order; NaN and zeros of either sign never stored."""
    W = np.round(rng.standard_normal((30, 40)) * 2).astype(np.float32)  # many ties
    W.reshape(-1)[::7] = np.nan
    W.reshape(-1)[::11] = -0.0
    n_keep = W.size - round(sparsity * W.size)
    keep = np.zeros(W.size, bool)
    keep[np.argsort(-np.abs(W.reshape(-1)), kind="stable")[:n_keep]] = True
    keep = keep.reshape(W.shape) & ((W < 0) | (W > 0))
    expected = np.where(keep, W, np.float32(0))
    assert_bits_equal(CSRMatrix.from_dense(W, sparsity=sparsity).to_dense(), expected, "CSR selection")
    Wc = W.reshape(6, 5, 4, 10)[..., :4]
    keep_c = np.zeros(Wc.size, bool)
    keep_c[np.argsort(-np.abs(Wc.reshape(-1)), kind="stable")[: Wc.size - round(sparsity * Wc.size)]] = True
    expected_c = np.where(keep_c.reshape(Wc.shape) & ((Wc < 0) | (Wc > 0)), Wc, np.float32(0))
    assert_bits_equal(ConvWeight.from_dense(Wc, sparsity=sparsity).to_dense(), expected_c, "convolution selection")


def test_csr_arrays_are_read_only_copies(rng):
    W = rng.standard_normal((4, 6)).astype(np.float32)
    W0 = W.copy()
    A = CSRMatrix.from_dense(W)
    W[:] = 0  # the matrix does not see later changes to its source
    np.testing.assert_array_equal(A.to_dense(), W0)
    for a in (A.values, A.row_offsets, A.col_idx):
        with pytest.raises(ValueError):
            a[0] = 1
    B = A.with_values(np.arange(A.nnz))
    np.testing.assert_array_equal(B.values, np.arange(A.nnz, dtype=np.float32))
    np.testing.assert_array_equal(A.values, W0.reshape(-1))


def test_csr_from_scipy_keeps_explicit_zeros_and_sums_duplicates():
    sp = pytest.importorskip("scipy.sparse")
    coo = sp.coo_matrix(
        (np.array([1.0, 2.0, 0.0, 4.0]), (np.array([0, 0, 1, 2]), np.array([3, 3, 1, 0]))), shape=(3, 5)
    )
    A = CSRMatrix.from_scipy(coo)
    assert A.nnz == 3  # (0, 3) summed, the explicit zero at (1, 1) kept
    dense = A.to_dense()
    assert dense[0, 3] == 3.0 and dense[2, 0] == 4.0
    back = A.to_scipy()
    np.testing.assert_array_equal(back.toarray(), dense)


@pytest.mark.filterwarnings("ignore:Sparse CSR tensor support is in beta")
@pytest.mark.parametrize("build", [CSRMatrix.from_scipy, lambda m: ConvWeight.from_scipy(m, 1)])
def test_from_scipy_refuses_a_dense_array(build):
    with pytest.raises(TypeError, match="matrix must be a scipy.sparse matrix or array, got ndarray"):
        build(np.ones((2, 3)))


def test_csr_from_torch_coo_and_csr():
    torch = pytest.importorskip("torch")
    dense = torch.tensor([[0.0, 1.5, 0.0], [2.0, 0.0, -3.0]])
    for t in (dense.to_sparse(), dense.to_sparse_csr()):
        A = CSRMatrix.from_torch(t)
        np.testing.assert_array_equal(A.to_dense(), dense.numpy())
    np.testing.assert_array_equal(A.to_torch().to_dense().numpy(), dense.numpy())
    with pytest.raises(TypeError, match="sparse COO or CSR"):
        CSRMatrix.from_torch(dense)


def test_csr_prune(rng):
    A = CSRMatrix.from_dense(rng.standard_normal((6, 7)), sparsity=0.5)
    mask = rng.random(A.nnz) < 0.5
    P = A.prune(mask)
    want = A.to_dense()
    rows = np.repeat(np.arange(6), np.diff(A.row_offsets))
    want[rows[~mask], A.col_idx[~mask]] = 0
    np.testing.assert_array_equal(P.to_dense(), want)
    assert P.nnz == mask.sum()


@pytest.mark.parametrize(
    "values, offsets, cols, shape, error, match",
    [
        ([1, 2], [1, 2, 2], [0, 1], (2, 3), ValueError, r"row_offsets\[0\] = 1 must be 0"),
        ([1, 2], [0, 2, 1, 2], [0, 1], (3, 3), ValueError, r"row_offsets\[2\] = 1 is less than row_offsets\[1\] = 2"),
        ([1, 2], [0, 1, 1], [0, 1], (2, 3), ValueError, r"row_offsets\[2\] = 1 must equal the number of values = 2"),
        ([1, 2], [0, 1], [0, 1], (2, 3), ValueError, r"rows \+ 1 = 3 entries"),
        ([1, 2], [0, 1, 2], [0, 3], (2, 3), ValueError, r"col_idx\[1\] = 3 is out of range \[0, 3\)"),
        ([1, 2], [0, 1, 2], [0, -1], (2, 3), ValueError, r"col_idx\[1\] = -1 is out of range"),
        ([1, 2], [0, 2, 2], [1, 1], (2, 3), ValueError, r"col_idx\[1\] = 1 repeats a column of row 0"),
        ([1, 2], [0, 1, 2], [0.0, 1.0], (2, 3), TypeError, "col_idx must hold integers"),
        ([1, 2], [0, 1, 2], [0], (2, 3), ValueError, r"one entry per value \(2\)"),
        ([1], [0, 1], [2**31], (1, 3), ValueError, "does not fit in int32"),
        ([1], [0, 1], [0], (1, 2**31), ValueError, "shape must be two sizes"),
    ],
)
def test_csr_constructor_refuses_malformed_arrays(values, offsets, cols, shape, error, match):
    with pytest.raises(error, match=match):
        CSRMatrix(values, offsets, cols, shape)


def test_csr_constructor_accepts_unsorted_columns():
    A = CSRMatrix([1, 2, 3], [0, 2, 3], [2, 0, 1], (2, 3))
    np.testing.assert_array_equal(A.to_dense(), [[2, 0, 1], [0, 3, 0]])


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"sparsity": 0.5, "threshold": 0.1}, "at most one of"),
        ({"sparsity": 1.5}, r"must lie in \[0, 1\]"),
        ({"threshold": -1}, "must be a number >= 0"),
        ({"mask": np.ones((2, 2), bool)}, "mask has shape"),
    ],
)
def test_from_dense_refuses_bad_selections(kwargs, match):
    with pytest.raises(ValueError, match=match):
        CSRMatrix.from_dense(np.ones((3, 3)), **kwargs)


# ---------------------------------------------------------------------------
# ConvWeight
# ---------------------------------------------------------------------------


def expected_conv_arrays(W):
    """The five arrays, built directly from the definition of the form."""
    OC, IC, K, _ = W.shape
    keep = (W < 0) | (W > 0)
    oc_offsets = np.concatenate([[0], np.cumsum(keep.reshape(OC, IC * K * K).sum(axis=1))])
    per_pair = keep.reshape(OC, IC, K * K).sum(axis=2)
    ic_offsets = np.concatenate([np.zeros((OC, 1), int), np.cumsum(per_pair, axis=1)], axis=1).reshape(-1)
    oc, ic, x, y = np.nonzero(keep)  # row-major: oc, then ic, then x, then y
    return oc_offsets, ic_offsets, x, y, W[oc, ic, x, y]


@pytest.mark.parametrize("shape", [(1, 1, 1, 1), (3, 4, 3, 3), (2, 5, 5, 5), (0, 3, 3, 3), (4, 0, 3, 3)])
@pytest.mark.parametrize("how", ["none", "threshold", "mask"])
def test_conv_from_dense_builds_the_five_arrays(rng, shape, how):
    W = dense_with_zeros(rng, shape)
    if W.size >= 2:
        W.reshape(-1)[:2] = [-0.0, np.nan]
    arg = {"none": None, "threshold": 0.5, "mask": rng.random(shape) < 0.5}[how]
    Wc = ConvWeight.from_dense(W, **({} if how == "none" else {how: arg}))
    kept = np.where(expected_keep(W, how, arg), W, 0).astype(np.float32)
    for name, got, want in zip(
        ("oc_offsets", "ic_offsets", "kernel_rows", "kernel_cols", "values"), Wc.arrays(), expected_conv_arrays(kept),
        strict=True,
    ):
        np.testing.assert_array_equal(got, want, err_msg=name)
    assert [a.dtype for a in Wc.arrays()] == [np.int32, np.int16, np.uint8, np.uint8, np.float32]
    assert Wc.shape == shape and Wc.nnz == int(expected_keep(W, how, arg).sum())
    np.testing.assert_array_equal(Wc.to_dense(), kept)


def test_conv_sparsity_counts_exactly(rng):
    W = rng.standard_normal((8, 6, 3, 3)).astype(np.float32)
    Wc = ConvWeight.from_dense(W, sparsity=0.9)
    assert Wc.nnz == W.size - round(0.9 * W.size)
    assert Wc.values.size == Wc.kernel_rows.size == Wc.kernel_cols.size == Wc.nnz


@pytest.mark.parametrize("mask_kind", ["none kept", "all kept", "half", "nonzero integers"])
def test_conv_prune(rng, mask_kind):
    W = ConvWeight.from_dense(rng.standard_normal((3, 4, 3, 3)), sparsity=0.6)
    mask = {
        "none kept": np.zeros(W.nnz, bool),
        "all kept": np.ones(W.nnz, bool),
        "half": rng.random(W.nnz) < 0.5,
        "nonzero integers": rng.integers(-2, 3, W.nnz),
    }[mask_kind]
    P = W.prune(mask)
    keep = np.asarray(mask) != 0
    dense = W.to_dense()
    oc = np.repeat(np.arange(3), np.diff(W.oc_offsets))
    ic = np.concatenate([np.repeat(np.arange(4), np.diff(b)) for b in W.ic_offsets.reshape(3, 5)])
    dense[oc[~keep], ic[~keep], W.kernel_rows[~keep], W.kernel_cols[~keep]] = 0
    assert P.nnz == keep.sum()
    for got, want in zip(P.arrays(), expected_conv_arrays(dense), strict=True):
        np.testing.assert_array_equal(got, want)


def test_conv_limits_of_the_form():
    with pytest.raises(ValueError, match=r"K in \[1, 256\]"):
        ConvWeight.from_dense(np.ones((1, 1, 257, 257), np.float32))
    with pytest.raises(ValueError, match="output channel 1 would store 32768 entries"):
        W = np.zeros((2, 2, 128, 128), np.float32)
        W[1] = 1.0  # 2 * 128 * 128 = 32768 entries in channel 1
        ConvWeight.from_dense(W)
    ok = np.zeros((1, 2, 128, 128), np.float32)
    ok.reshape(-1)[:32767] = 1.0
    assert ConvWeight.from_dense(ok).nnz == 32767


@pytest.mark.parametrize(
    "change, match",
    [
        (lambda a: a[0].__setitem__(0, 1), r"oc_offsets\[0\] = 1 must be 0"),
        (lambda a: a[1].__setitem__(3, 5), r"ic_offsets\[3\] = 5 must be 0 \(start of output channel 1\)"),
        (lambda a: a[1].__setitem__(1, 19), r"ic_offsets\[2\] = \d+ is less than ic_offsets\[1\]"),
        (lambda a: a[0].__setitem__(1, a[0][1] - 1), r"ic_offsets\[2\] = \d+ must equal the \d+ entries of output"),
        (lambda a: a[2].__setitem__(0, 3), r"kernel_rows\[0\] = 3 is out of range \[0, 3\)"),
        (lambda a: a.__setitem__(3, a[3][:-1]), "kernel_cols must have one entry per value"),
    ],
)
def test_conv_constructor_refuses_malformed_arrays(change, match):
    W = np.ones((2, 2, 3, 3), np.float32)
    arrays = [a.copy() for a in ConvWeight.from_dense(W).arrays()]
    change(arrays)
    with pytest.raises(ValueError, match=match):
        ConvWeight(*arrays, shape=(2, 2, 3, 3))


def test_conv_constructor_accepts_what_from_dense_builds(rng):
    W = ConvWeight.from_dense(rng.standard_normal((3, 2, 3, 3)), sparsity=0.5)
    again = ConvWeight(*W.arrays(), shape=W.shape)
    np.testing.assert_array_equal(again.to_dense(), W.to_dense())


def test_conv_from_scipy_and_torch(rng):
    W = dense_with_zeros(rng, (3, 2, 3, 3))
    sp = pytest.importorskip("scipy.sparse")
    np.testing.assert_array_equal(ConvWeight.from_scipy(sp.csr_matrix(W.reshape(3, -1)), 3).to_dense(), W)
    torch = pytest.importorskip("torch")
    t = torch.from_numpy(W)
    np.testing.assert_array_equal(ConvWeight.from_torch(t.to_sparse()).to_dense(), W)
    np.testing.assert_array_equal(ConvWeight.from_torch(t).to_torch().numpy(), W)


def test_reprs_name_shape_and_count():
    assert repr(CSRMatrix.from_dense(np.eye(3))) == "CSRMatrix(shape=(3, 3), nnz=3, density=0.3333)"
    assert "nnz=2" in repr(ConvWeight.from_dense(np.eye(2).reshape(1, 1, 2, 2)))
    assert trela.CSRMatrix is CSRMatrix
