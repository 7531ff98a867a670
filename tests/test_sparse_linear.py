"""Sparse linear layer: bit-exact against the scalar reference, and the argument checks."""

import os

import numpy as np
import pytest

from builders import assert_refused, csr_pattern, dense_of_csr, output_inside, poke, put
from conftest import SANITIZED, assert_bits_equal, backend, cache_of, reference

forward = backend.sparse_linear_vectorized_forward
backward = backend.sparse_linear_vectorized_backward


def random_csr(rng, N, M, density, *, offset=0, distinct=True, empty_rows=()):
    """A CSR weight with N rows over M columns; `offset` unused leading entries, in range."""
    W_idx_N, W_idx_M = csr_pattern(rng, N, M, density, empty_rows=empty_rows, distinct=distinct, lead=offset,
                                   garbage=None)
    return W_idx_N, W_idx_M, rng.standard_normal(W_idx_M.size).astype(np.float32)


# (B, M, N, density, leading unused entries, empty rows)
CASES = [
    (1, 5, 4, 0.5, 0, ()),
    (7, 16, 9, 0.3, 0, (0, 4)),
    (8, 33, 17, 0.2, 3, ()),
    (9, 8, 8, 1.0, 0, (7,)),
    (12, 40, 3, 0.1, 5, (1,)),
    (69, 64, 31, 0.15, 0, ()),
    (0, 6, 5, 0.5, 0, ()),
    (16, 10, 0, 0.5, 2, ()),
    (13, 20, 6, 0.0, 0, ()),
    # Past the blocks of 64 columns the forward pass holds in registers: one
    # block and a narrower one, two blocks and a tail, one block exactly.
    (75, 30, 9, 0.3, 1, (2,)),
    (141, 12, 5, 0.6, 0, ()),
    (64, 40, 6, 0.4, 0, ()),
    # Enough work (nonzeros times batch) for a team of threads in both passes.
    (40, 300, 50, 0.2, 2, (3,)),
]
CASE_IDS = [f"B{c[0]}-M{c[1]}-N{c[2]}" for c in CASES]


@pytest.mark.parametrize("B,M,N,density,offset,empty", CASES, ids=CASE_IDS)
def test_forward_matches_reference(threads, rng, B, M, N, density, offset, empty):
    W_idx_N, W_idx_M, W_val = random_csr(rng, N, M, density, offset=offset, distinct=False, empty_rows=empty)
    X = rng.standard_normal((M, B)).astype(np.float32)
    O0 = rng.standard_normal((N, B)).astype(np.float32)  # accumulated into, not overwritten
    O, O_ref = O0.copy(), O0.copy()
    forward(X, W_idx_N, W_idx_M, W_val, O)
    reference.sparse_linear_forward(X, W_idx_N, W_idx_M, W_val, O_ref)
    assert_bits_equal(O, O_ref, "O")
    W = dense_of_csr(W_val, W_idx_N, W_idx_M, M)
    np.testing.assert_allclose(O, O0 + W @ X, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("B,M,N,density,offset,empty", CASES, ids=CASE_IDS)
def test_backward_matches_reference(threads, rng, B, M, N, density, offset, empty):
    W_idx_N, W_idx_M, W_val = random_csr(rng, N, M, density, offset=offset, empty_rows=empty)
    X = rng.standard_normal((M, B)).astype(np.float32)
    dLdO = rng.standard_normal((N, B)).astype(np.float32)
    dLdX0 = rng.standard_normal((M, B)).astype(np.float32)
    dLdX, dLdX_ref = dLdX0.copy(), dLdX0.copy()
    # dLdW_val is overwritten: garbage before the call must not matter.
    dLdW_val = np.full(W_val.shape, np.nan, np.float32)
    dLdW_ref = np.zeros_like(W_val)
    backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX, dLdW_val)
    reference.sparse_linear_backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX_ref, dLdW_ref)
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")
    used = slice(W_idx_N[0], W_idx_N[-1])
    assert_bits_equal(dLdW_val[used], dLdW_ref[used], "dLdW_val")
    assert np.isnan(dLdW_val[: W_idx_N[0]]).all(), "entries before the first offset were written"

    W = dense_of_csr(W_val, W_idx_N, W_idx_M, M)
    np.testing.assert_allclose(dLdX, dLdX0 + W.T @ dLdO, rtol=1e-4, atol=1e-4)
    rows = np.repeat(np.arange(N), np.diff(W_idx_N))
    expected = np.einsum("kb,kb->k", dLdO[rows].astype(np.float64), X[W_idx_M[used]].astype(np.float64))
    np.testing.assert_allclose(dLdW_val[used], expected, rtol=1e-4, atol=1e-4)


# (B, M, N, density, S): a cache of 8·M·S bytes gives the forward pass slices of
# 64 batch columns (all of them up to 64), walked in bands of rows where S is
# below 32, and the backward pass chunks of about M·S / 2B columns. Batches
# ending in a scalar tail of 5 and in a last slice of 22 (a narrow block and
# a tail); two input features.
BLOCKED = [
    (40, 60, 20, 0.3, 16),
    (37, 50, 9, 0.4, 16),
    (150, 70, 12, 0.3, 64),
    (9, 300, 40, 0.05, 8),
    (20, 2, 3, 1.0, 8),
    # Rows too long for a chunk of 64 columns: the backward pass slices the
    # batch (one thread: slices of 8, 40 and 8, last slices of 2, 21 and 5
    # columns) and carries each nonzero's lane sums from slice to slice; the
    # last two take two chunks a slice.
    (50, 70, 14, 0.3, 16),
    (101, 90, 25, 0.2, 64),
    (53, 200, 30, 0.2, 8),
    # Short rows walked column by column in blocks of 80 and 73 dLdO rows:
    # a column's nonzeros span several blocks, more than eight in some.
    (16, 40, 200, 0.3, 32),
    (13, 24, 160, 0.3, 40),
]


def order_rows(W_idx_N, W_idx_M, W_val, order):
    """Columns ascending within every row ("ascending"), or all but the last row with two ("one row not")."""
    if order == "as drawn":
        return W_idx_M, W_val
    W_idx_M, W_val = W_idx_M.copy(), W_val.copy()
    for i in range(len(W_idx_N) - 1):
        row = slice(W_idx_N[i], W_idx_N[i + 1])
        k = np.argsort(W_idx_M[row], kind="stable")
        W_idx_M[row], W_val[row] = W_idx_M[row][k], W_val[row][k]
    if order == "one row not":
        i = max(i for i in range(len(W_idx_N) - 1) if W_idx_N[i + 1] - W_idx_N[i] >= 2)
        W_idx_M[W_idx_N[i]:W_idx_N[i] + 2] = W_idx_M[W_idx_N[i]:W_idx_N[i] + 2][::-1].copy()
    return W_idx_M, W_val


# The backward pass finds a thread's columns in each row by binary search when every row's columns ascend, and
# compares each entry when any row's do not (however few threads see that row).
@pytest.mark.parametrize("order", ["as drawn", "ascending", "one row not"])
@pytest.mark.parametrize("B,M,N,density,S", BLOCKED, ids=[f"B{c[0]}-M{c[1]}-S{c[4]}" for c in BLOCKED])
def test_blocked_passes_match_reference(threads, rng, B, M, N, density, S, order):
    W_idx_N, W_idx_M, W_val = random_csr(rng, N, M, density, offset=2)
    W_idx_M, W_val = order_rows(W_idx_N, W_idx_M, W_val, order)
    X = rng.standard_normal((M, B)).astype(np.float32)
    dLdO = rng.standard_normal((N, B)).astype(np.float32)
    O, O_ref = (np.ones((N, B), np.float32) for _ in range(2))
    dLdX, dLdX_ref = (np.ones((M, B), np.float32) for _ in range(2))
    dLdW_val, dLdW_ref = np.full(W_val.shape, np.nan, np.float32), np.zeros_like(W_val)
    with cache_of(8 * M * S):
        forward(X, W_idx_N, W_idx_M, W_val, O)
        backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX, dLdW_val)
    reference.sparse_linear_forward(X, W_idx_N, W_idx_M, W_val, O_ref)
    reference.sparse_linear_backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX_ref, dLdW_ref)
    assert_bits_equal(O, O_ref, "O")
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")
    assert_bits_equal(dLdW_val[2:], dLdW_ref[2:], "dLdW_val")
    assert np.isnan(dLdW_val[:2]).all(), "entries before the first offset were written"


# Input features of very uneven use (three in nearly every row, twenty in none): the backward pass's column blocks
# of even work differ in width, some empty, in the row walk (batch 24) and the column walk (batch 200).
@pytest.mark.parametrize("B", [24, 200])
def test_uneven_columns_match_reference(threads, rng, B):
    N, M = 200, 60
    weight = np.ones(M)
    weight[:3], weight[10:30] = 60.0, 0.0
    picks = [np.sort(rng.choice(M, size=int(rng.integers(4, 17)), replace=False, p=weight / weight.sum()))
             for _ in range(N)]
    W_idx_N = np.concatenate([[0], np.cumsum([len(c) for c in picks])]).astype(np.int32)
    W_idx_M = np.concatenate(picks).astype(np.int32)
    W_val = rng.standard_normal(W_idx_M.size).astype(np.float32)
    X = rng.standard_normal((M, B)).astype(np.float32)
    dLdO = rng.standard_normal((N, B)).astype(np.float32)
    dLdX, dLdX_ref = (np.ones((M, B), np.float32) for _ in range(2))
    dLdW_val, dLdW_ref = (np.zeros(W_val.shape, np.float32) for _ in range(2))
    backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX, dLdW_val)
    reference.sparse_linear_backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX_ref, dLdW_ref)
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")
    assert_bits_equal(dLdW_val, dLdW_ref, "dLdW_val")


# A long batch over more weight rows than columns, dense rows, and a cache too small for 64 rows of dLdO: teams of
# three and more take the backward pass in two passes (the weight gradient by weight rows, dLdX by batch columns),
# with X in packed slices of 8 batch columns and their lane sums carried between them (2 KB), or all of the batch at
# once (32 KB); 133 batch columns leave a tail.
@pytest.mark.parametrize("cache", [2048, 32768])
def test_long_batch_backward_by_rows_and_batch_matches_reference(threads, rng, cache):
    B, M, N = 133, 20, 60
    W_idx_N, W_idx_M, W_val = random_csr(rng, N, M, 0.85, offset=2, empty_rows=(4, 5))
    X = rng.standard_normal((M, B)).astype(np.float32)
    dLdO = rng.standard_normal((N, B)).astype(np.float32)
    dLdX, dLdX_ref = (np.ones((M, B), np.float32) for _ in range(2))
    dLdW_val, dLdW_ref = np.full(W_val.shape, np.nan, np.float32), np.zeros_like(W_val)
    with cache_of(cache):
        backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX, dLdW_val)
    reference.sparse_linear_backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX_ref, dLdW_ref)
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")
    assert_bits_equal(dLdW_val[2:], dLdW_ref[2:], "dLdW_val")
    assert np.isnan(dLdW_val[:2]).all(), "entries before the first offset were written"


def test_backward_shared_column_across_rows_adds_in_row_order(threads):
    # Rows 0 and 1 both use column 2; row 1's contribution lands after row 0's.
    X = np.ones((3, 9), np.float32)
    W_idx_N = np.array([0, 2, 4], np.int32)
    W_idx_M = np.array([2, 0, 1, 2], np.int32)
    W_val = np.array([1e8, 1.0, 1.0, -1e8], np.float32)
    dLdO = np.ones((2, 9), np.float32)
    dLdX = np.full((3, 9), 1.0, np.float32)
    dLdX_ref = dLdX.copy()
    backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX, np.zeros(4, np.float32))
    reference.sparse_linear_backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX_ref, np.zeros(4, np.float32))
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")
    assert dLdX[2, 0] == 0.0  # (1 + 1e8) rounds to 1e8, then - 1e8


def test_many_threads_more_than_rows(rng):
    from threadpoolctl import threadpool_limits

    # Large enough (nonzeros times batch) that both passes start a team.
    W_idx_N, W_idx_M, W_val = random_csr(rng, 2, 4000, 0.5)
    X = rng.standard_normal((4000, 21)).astype(np.float32)
    dLdO = rng.standard_normal((2, 21)).astype(np.float32)
    results = []
    for t in (1, 2, 7):
        with threadpool_limits(limits=t, user_api="openmp"):
            O = np.zeros((2, 21), np.float32)
            dLdX, dLdW = np.zeros((4000, 21), np.float32), np.zeros(W_val.size, np.float32)
            forward(X, W_idx_N, W_idx_M, W_val, O)
            backward(X, W_idx_N, W_idx_M, W_val, dLdO, dLdX, dLdW)
            results.append((O, dLdX, dLdW))
    for O, dLdX, dLdW in results[1:]:
        assert_bits_equal(O, results[0][0], "O")
        assert_bits_equal(dLdX, results[0][1], "dLdX")
        assert_bits_equal(dLdW, results[0][2], "dLdW_val")


def test_inputs_are_converted_like_the_caller_would(rng):
    W_idx_N, W_idx_M, W_val = random_csr(rng, 6, 12, 0.4)
    X = rng.standard_normal((12, 10)).astype(np.float32)
    O_ref = np.zeros((6, 10), np.float32)
    reference.sparse_linear_forward(X, W_idx_N, W_idx_M, W_val, O_ref)

    # float64 and list inputs are cast; a strided float32 view is read as its values, not its raw memory.
    wide = np.zeros((12, 20), np.float32)
    wide[:, ::2] = X
    for X_in, W_idx_M_in, W_val_in in [
        (X.astype(np.float64), W_idx_M.astype(np.int64), W_val.astype(np.float64)),
        (X.tolist(), W_idx_M.tolist(), W_val.tolist()),
        (wide[:, ::2], W_idx_M, W_val),
        (np.asfortranarray(X), W_idx_M, W_val),
    ]:
        O = np.zeros((6, 10), np.float32)
        assert forward(X_in, W_idx_N, W_idx_M_in, W_val_in, O) is None
        assert_bits_equal(O, O_ref, "O")


def good_backward_args(rng):
    # Four rows over ten columns, row 1 empty.
    W_idx_N = np.array([0, 3, 3, 5, 8], np.int32)
    W_idx_M = np.array([4, 0, 9, 1, 2, 9, 3, 5], np.int32)
    W_val = rng.standard_normal(8).astype(np.float32)
    X = rng.standard_normal((10, 9)).astype(np.float32)
    dLdO = rng.standard_normal((4, 9)).astype(np.float32)
    return dict(X=X, W_idx_N=W_idx_N, W_idx_M=W_idx_M, W_val=W_val, dLdO=dLdO,
                dLdX=np.full((10, 9), 7.0, np.float32), dLdW_val=np.full(W_val.size, 7.0, np.float32))


def call_forward(a):
    forward(a["X"], a["W_idx_N"], a["W_idx_M"], a["W_val"], a["O"])


def call_backward(a):
    backward(a["X"], a["W_idx_N"], a["W_idx_M"], a["W_val"], a["dLdO"], a["dLdX"], a["dLdW_val"])


def _readonly(a):
    a.flags.writeable = False
    return a


# (description, change to the good arguments, error type, words the message must contain)
BAD_INPUTS = [
    ("X rank 1", put("X", lambda x: x[:, 0].copy()), ValueError, ["X", "2 axes"]),
    ("X rank 3", put("X", lambda x: x[None]), ValueError, ["X", "2 axes"]),
    ("dLdO batch differs", put("dLdO", lambda x: x[:, :8].copy()), ValueError, ["dLdO", "(4, 9)"]),
    ("offsets too short", put("W_idx_N", lambda x: x[:-1].copy()), ValueError, ["W_idx_N"]),
    ("offset past W_val", poke("W_idx_N", -1, 10**6), ValueError, ["W_idx_N[4] = 1000000"]),
    ("negative offset", poke("W_idx_N", 0, -1), ValueError, ["W_idx_N[0] = -1"]),
    ("decreasing offsets", poke("W_idx_N", 2, 0), ValueError, ["W_idx_N[", "decrease"]),
    ("column too large", poke("W_idx_M", 0, 10), ValueError, ["W_idx_M[0] = 10", "[0, 10)"]),
    ("negative column", poke("W_idx_M", 1, -3), ValueError, ["W_idx_M[1] = -3"]),
    ("W_idx_M shorter than W_val", put("W_idx_M", lambda x: x[:-1].copy()), ValueError, ["W_idx_M"]),
    ("dLdX wrong shape", put("dLdX", np.zeros((10, 8), np.float32)), ValueError, ["dLdX", "(10, 9)"]),
    ("dLdW_val wrong length", put("dLdW_val", np.zeros(1, np.float32)), ValueError, ["dLdW_val"]),
    ("dLdX float64", put("dLdX", np.zeros((10, 9))), TypeError, ["dLdX", "float32"]),
    ("dLdX list", put("dLdX", [[0.0] * 9] * 10), TypeError, ["dLdX", "list"]),
    ("dLdX big-endian", put("dLdX", np.zeros((10, 9), ">f4")), TypeError, ["dLdX"]),
    ("dLdX not contiguous", put("dLdX", np.zeros((9, 10), np.float32).T), ValueError, ["dLdX", "C-contiguous"]),
    ("dLdW_val read-only", put("dLdW_val", lambda x: np.broadcast_to(np.float32(0), x.shape)),
     ValueError, ["dLdW_val"]),
    ("repeated column", poke("W_idx_M", 2, 4), ValueError, ["W_idx_M[2] = 4 repeats a column of row 0"]),
    ("32-bit overflow", put("X", np.zeros((2**31, 0), np.float32)), ValueError, ["X.shape[0] = 2147483648"]),
]


@pytest.mark.parametrize("change,error,words", [c[1:] for c in BAD_INPUTS], ids=[c[0] for c in BAD_INPUTS])
def test_backward_refuses_bad_input_and_writes_nothing(rng, change, error, words):
    a = good_backward_args(rng)
    change(a)
    assert_refused(lambda: call_backward(a), error, {k: a[k] for k in ("dLdX", "dLdW_val")}, words)


FORWARD_BAD = [c for c in BAD_INPUTS if c[0] in (
    "X rank 1", "offset past W_val", "decreasing offsets", "column too large", "32-bit overflow",
)] + [
    ("O wrong batch", put("O", np.zeros((4, 8), np.float32)), ValueError, ["O", "(4, 9)"]),
    ("O float64", put("O", np.zeros((4, 9))), TypeError, ["O", "float32"]),
    ("O read-only", put("O", _readonly(np.zeros((4, 9), np.float32))), ValueError, ["O", "writable"]),
]


@pytest.mark.parametrize("change,error,words", [c[1:] for c in FORWARD_BAD], ids=[c[0] for c in FORWARD_BAD])
def test_forward_refuses_bad_input_and_writes_nothing(rng, change, error, words):
    a = good_backward_args(rng)
    change(a)
    O = a.setdefault("O", np.full((4, 9), 7.0, np.float32))
    assert_refused(lambda: call_forward(a), error, {"O": O}, words)


def test_repeated_columns_are_fine_in_forward():
    X = np.arange(16, dtype=np.float32).reshape(2, 8)
    O = np.zeros((1, 8), np.float32)
    forward(X, np.array([0, 2], np.int32), np.array([1, 1], np.int32), np.array([1.0, 2.0], np.float32), O)
    assert_bits_equal(O, 3 * X[1:2], "O")


# With B = 0, X may claim 2^31 - 1 rows while holding no data; the distinct-column check must not allocate a mark
# per row of X (8 GB). Run under a 4 GB address-space limit, so such an allocation fails instead of passing slowly
# (under the address checker, whose shadow memory needs more address space, a 4 GB cap on each allocation).
EMPTY_BATCH_ROWS = """
import resource, sys
import numpy as np
if sys.argv[2] == "limit":
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import trela_backend_cpu as backend
M = 2**31 - 1
cols = np.array(sys.argv[1].split(","), np.int32)
dLdW_val = np.full(cols.size, 7.0, np.float32)
try:
    backend.sparse_linear_vectorized_backward(
        np.zeros((M, 0), np.float32), np.array([0, cols.size], np.int32), cols, np.ones(cols.size, np.float32),
        np.zeros((1, 0), np.float32), np.zeros((M, 0), np.float32), dLdW_val)
except ValueError as e:
    print("ValueError:", e, "|", dLdW_val.tolist())
else:
    print("ok |", dLdW_val.tolist())
"""


@pytest.mark.parametrize("cols,expected", [
    ("5,2147483646,0", "ok | [0.0, 0.0, 0.0]"),
    ("9,2147483646,3,2147483646", "ValueError: W_idx_M[3] = 2147483646 repeats a column of row 0"),
], ids=["distinct", "repeated"])
def test_backward_column_check_with_huge_empty_X(cols, expected):
    import subprocess
    import sys

    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=4096"
    run = subprocess.run([sys.executable, "-c", EMPTY_BATCH_ROWS, cols, "cap" if SANITIZED else "limit"],
                         capture_output=True, text=True, timeout=60, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(expected), run.stdout
    if expected.startswith("ValueError"):
        assert run.stdout.rstrip().endswith("| [7.0, 7.0, 7.0, 7.0]"), "dLdW_val was written"


# Writes into an output that shares memory with an offset or column array change the indices still to be read
# and send the kernel outside X; sharing with another output races between threads.
@pytest.mark.parametrize("out_key,in_key", [
    ("O", "X"), ("O", "W_idx_N"), ("O", "W_idx_M"), ("O", "W_val"),
    ("dLdX", "W_idx_M"), ("dLdX", "dLdO"), ("dLdW_val", "W_idx_N"), ("dLdW_val", "X"), ("dLdX", "dLdW_val"),
])
def test_outputs_sharing_memory_are_refused(rng, out_key, in_key):
    a = good_backward_args(rng)
    a["O"] = np.zeros((4, 9), np.float32)
    a[in_key], a[out_key], raw = output_inside(a[in_key], a[out_key])
    before = raw.copy()
    shared = f"{out_key} shares memory with {in_key}|{in_key} shares memory with {out_key}"
    with pytest.raises(ValueError, match=shared):
        (call_forward if out_key == "O" else call_backward)(a)
    assert_bits_equal(raw, before, "the shared buffer")


@pytest.mark.parametrize("M", [40, 2**20 + 8], ids=["marked columns", "sorted rows"])
def test_backward_names_the_first_repeat_of_the_lowest_row(threads, M):
    # Twelve rows of three; rows 5 and 9 repeat a column. Whichever thread holds row 5 must win.
    cols = np.tile(np.array([1, 7, 3], np.int32), 12)
    cols[5 * 3 + 2] = 1  # row 5: 1, 7, 1
    cols[9 * 3 + 1] = 1  # row 9: 1, 1, 3
    W_idx_N = np.arange(0, 37, 3, dtype=np.int32)
    dLdW_val = np.full(36, 7.0, np.float32)
    with pytest.raises(ValueError, match=r"W_idx_M\[17\] = 1 repeats a column of row 5"):
        backward(np.zeros((M, 1), np.float32), W_idx_N, cols, np.ones(36, np.float32),
                 np.zeros((12, 1), np.float32), np.zeros((M, 1), np.float32), dLdW_val)
    assert (dLdW_val == 7.0).all()


# A column out of range is named before any repeat, wherever the two lie: the
# range is tested in the same pass that marks the columns, and a thread that
# met a repeat must still test the rest of its rows.
@pytest.mark.parametrize("repeat_row,outside_row", [(2, 9), (9, 2), (4, 4), (0, 11)],
                         ids=["repeat first", "outside first", "same row", "far apart"])
def test_backward_names_a_column_out_of_range_before_a_repeat(threads, repeat_row, outside_row):
    cols = np.tile(np.array([1, 7, 3], np.int32), 12)
    cols[repeat_row * 3 + 1] = 1
    cols[outside_row * 3 + 2] = 40
    W_idx_N = np.arange(0, 37, 3, dtype=np.int32)
    dLdW_val = np.full(36, 7.0, np.float32)
    k = outside_row * 3 + 2
    with pytest.raises(ValueError, match=rf"W_idx_M\[{k}\] = 40 is out of range \[0, 40\)"):
        backward(np.zeros((40, 1), np.float32), W_idx_N, cols, np.ones(36, np.float32),
                 np.zeros((12, 1), np.float32), np.zeros((40, 1), np.float32), dLdW_val)
    assert (dLdW_val == 7.0).all()
