"""Adding a CSR matrix into a dense one: bit-exact against the scalar reference, repeated
columns, and the argument checks."""

import ctypes

import numpy as np
import pytest

from builders import assert_refused, csr_rows, poke, put, share
from conftest import assert_bits_equal, backend, reference, with_test_setting


def csr_matrix(rng, counts, q, **layout):
    """A_val, A_row_offsets, A_col_idx with rows of the given lengths over q columns."""
    offsets, col = csr_rows(rng, counts, q, **layout)
    return rng.standard_normal(col.size).astype(np.float32), offsets, col


# Row lengths around the group of eight: tail only, one group, group and tail, several groups.
COUNTS = [0, 1, 7, 8, 9, 11, 16, 17, 23, 0, 40, 3]


@pytest.mark.parametrize("distinct", [True, False], ids=["distinct", "repeats"])
@pytest.mark.parametrize("q", [40, 41, 300])
def test_matches_reference(threads, rng, q, distinct):
    A_val, A_row_offsets, A_col_idx = csr_matrix(rng, COUNTS, q, distinct=distinct, lead=3, garbage=q + 100)
    B0 = rng.standard_normal((len(COUNTS), q)).astype(np.float32)
    B, B_ref = B0.copy(), B0.copy()
    assert backend.csr_add(A_val, A_row_offsets, A_col_idx, B) is None
    reference.csr_add(A_val, A_row_offsets, A_col_idx, B_ref)
    assert_bits_equal(B, B_ref, "B")
    dense = np.zeros_like(B0, dtype=np.float64)
    rows = np.repeat(np.arange(len(COUNTS)), COUNTS)
    np.add.at(dense, (rows, A_col_idx[3:]), A_val[3:])
    np.testing.assert_allclose(B, B0 + dense, rtol=1e-5, atol=1e-5)


def third_level_cache_of(n_bytes):
    """Inside, csr_add takes n_bytes for the third-level cache in deciding where to prefetch."""
    return with_test_setting("trela_tests_l3_bytes", ctypes.c_int64, n_bytes)


def test_matches_reference_past_the_caches(threads, rng):
    # 4 MB of B, past a third-level cache of 1 MB, where rows of one nonzero per two cache lines to three
    # per line prefetch their elements ahead (into the next rows too): counts on both sides of either
    # bound, a dense first half and empty last 500 rows, so shares of equal nonzeros are uneven in rows.
    q = 1024
    counts = [300] * 400 + [31, 33, 5, 191, 193] * 100 + [0] * 124
    A_val, A_row_offsets, A_col_idx = csr_matrix(rng, counts, q, lead=3, garbage=q + 100)
    B = rng.standard_normal((len(counts), q)).astype(np.float32)
    B_ref = B.copy()
    with third_level_cache_of(1 << 20):
        backend.csr_add(A_val, A_row_offsets, A_col_idx, B)
    reference.csr_add(A_val, A_row_offsets, A_col_idx, B_ref)
    assert_bits_equal(B, B_ref, "B")


# One row each; columns chosen so that a group of eight names a column more than once.
REPEATS = [
    ("all eight the same", [3] * 8),
    ("pair inside a group", [0, 1, 2, 3, 4, 5, 6, 0]),
    ("neighbours", [5, 5, 1, 2, 3, 4, 6, 7, 0]),
    ("across the group and the tail", [0, 1, 2, 3, 4, 5, 6, 7, 7, 0]),
    ("second group", [0, 1, 2, 3, 4, 5, 6, 7, 9, 8, 9, 8, 9, 8, 9, 8]),
]


@pytest.mark.parametrize("cols", [c[1] for c in REPEATS], ids=[c[0] for c in REPEATS])
def test_every_repeat_is_added_in_position_order(threads, cols):
    k = len(cols)
    # Values of very different size: the order of the additions shows in the rounding.
    s = np.arange(k)
    A_val = (np.where(s % 2 == 0, 1e8, 1.0 + s) * np.where(s % 4 < 2, 1, -1)).astype(np.float32)
    A_row_offsets = np.array([0, k], np.int32)
    A_col_idx = np.array(cols, np.int32)
    B = np.linspace(-1, 1, 10, dtype=np.float32)[None].copy()
    B_ref = B.copy()
    backend.csr_add(A_val, A_row_offsets, A_col_idx, B)
    reference.csr_add(A_val, A_row_offsets, A_col_idx, B_ref)
    assert_bits_equal(B, B_ref, "B")


def test_all_updates_land_when_eight_share_a_column():
    B = np.zeros((1, 4), np.float32)
    backend.csr_add(np.arange(1, 9, dtype=np.float32), np.array([0, 8], np.int32), np.full(8, 2, np.int32), B)
    assert_bits_equal(B, np.array([[0, 0, 36, 0]], np.float32), "B")


def test_empty_matrix_and_thread_count(rng):
    from threadpoolctl import threadpool_limits

    B = np.zeros((0, 5), np.float32)
    backend.csr_add(np.zeros(0, np.float32), np.zeros(1, np.int32), np.zeros(0, np.int32), B)
    # Enough nonzeros that the kernel starts a team.
    A_val, A_row_offsets, A_col_idx = csr_matrix(rng, [3000, 2000], 6000)
    results = []
    for t in (1, 2, 9):  # more threads than rows
        with threadpool_limits(limits=t, user_api="openmp"):
            B = np.ones((2, 6000), np.float32)
            backend.csr_add(A_val, A_row_offsets, A_col_idx, B)
            results.append(B)
    for B in results[1:]:
        assert_bits_equal(B, results[0], "B")


def good_args():
    # Three rows of B (3, 6), row 1 empty.
    return dict(A_val=np.arange(1, 6, dtype=np.float32), A_row_offsets=np.array([0, 2, 2, 5], np.int32),
                A_col_idx=np.array([5, 0, 1, 2, 3], np.int32), B=np.full((3, 6), 7.0, np.float32))


BAD_INPUTS = [
    ("column too large", poke("A_col_idx", 4, 6), ValueError,
     ["A_col_idx[4] = 6 is out of range [0, 6) for B with 6 columns"]),
    ("negative column", poke("A_col_idx", 0, -1), ValueError, ["A_col_idx[0] = -1"]),
    ("offset past A_val", poke("A_row_offsets", 3, 6), ValueError, ["A_row_offsets[3] = 6 is out of range [0, 5]"]),
    ("decreasing offsets", poke("A_row_offsets", 1, 3), ValueError, ["A_row_offsets[2] = 2", "decrease"]),
    ("offsets not p + 1", put("A_row_offsets", lambda x: x[:3].copy()), ValueError, ["A_row_offsets", "(4,)"]),
    ("A_col_idx shorter than A_val", put("A_col_idx", lambda x: x[:4].copy()), ValueError, ["A_col_idx", "(5,)"]),
    ("B rank 1", put("B", np.zeros(6, np.float32)), ValueError, ["B", "2 axes"]),
    ("B float64", put("B", np.zeros((3, 6))), TypeError, ["B", "float32"]),
    ("B not contiguous", put("B", np.zeros((6, 3), np.float32).T), ValueError, ["B", "C-contiguous"]),
] + [
    # B's writes would change the columns still to be read and so land anywhere.
    (f"B over {key}", share("B", key), ValueError, [f"B shares memory with {key}"])
    for key in ["A_val", "A_row_offsets", "A_col_idx"]
]


@pytest.mark.parametrize("change,error,words", [c[1:] for c in BAD_INPUTS], ids=[c[0] for c in BAD_INPUTS])
def test_refuses_bad_input_and_writes_nothing(change, error, words):
    a = good_args()
    change(a)
    assert_refused(lambda: backend.csr_add(a["A_val"], a["A_row_offsets"], a["A_col_idx"], a["B"]), error,
                   {"B": a["B"]}, words)
