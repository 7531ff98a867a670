"""Sparse-dense products, single and batched: bit-exact against the scalar reference, and the argument checks."""

import numpy as np
import pytest

from builders import assert_refused, changed, csr_pattern, csr_rows, dense_of_csr, poke, put, share
from conftest import assert_bits_equal, backend, cache_of, reference


def random_csr(rng, p, r, density, *, offset=0, empty_rows=(), pad=0):
    """CSR over r columns with unsorted, repeating columns; `offset` unused entries before the
    first row and `pad` after the last, holding garbage the kernel must not read."""
    indptr, col = csr_pattern(rng, p, r, density, empty_rows=empty_rows, lead=offset)
    col = np.concatenate([col, np.full(pad, 2**30, np.int32)])
    val = rng.standard_normal(col.size).astype(np.float32)
    val[:offset] = np.nan
    val[col.size - pad:] = np.nan
    return val, indptr, col


# (p, r, q, density, leading unused entries, empty rows); q straddles the vector width.
CASES = [
    (6, 5, 1, 0.5, 0, ()),
    (9, 12, 5, 0.4, 2, (0, 3)),
    (7, 8, 7, 0.6, 0, ()),
    (5, 9, 8, 0.5, 0, (4,)),
    (8, 16, 9, 0.3, 1, ()),
    (4, 7, 13, 1.0, 0, ()),
    (10, 20, 15, 0.2, 0, (1, 2)),
    (3, 33, 16, 0.3, 0, ()),
    (11, 10, 17, 0.3, 4, ()),
    (6, 40, 33, 0.2, 0, ()),
    (2, 64, 70, 0.1, 0, ()),
    (7, 6, 0, 0.5, 0, ()),
    (0, 6, 8, 0.5, 3, ()),
    (5, 0, 9, 0.5, 0, ()),
    (12, 30, 24, 0.0, 0, ()),
    # Around the blocks of 64 columns held in registers.
    (5, 20, 64, 0.4, 0, ()),
    (6, 30, 121, 0.3, 2, (3,)),
    (3, 12, 200, 0.8, 0, ()),
    # Enough work (nonzeros times q) for a team of threads.
    (40, 300, 37, 0.1, 1, (5,)),
]
CASE_IDS = [f"p{c[0]}-r{c[1]}-q{c[2]}" for c in CASES]


@pytest.mark.parametrize("p,r,q,density,offset,empty", CASES, ids=CASE_IDS)
def test_spmm_matches_reference(threads, rng, p, r, q, density, offset, empty):
    A_val, A_row_offsets, A_col_idx = random_csr(rng, p, r, density, offset=offset, empty_rows=empty, pad=3)
    B = rng.standard_normal((r, q)).astype(np.float32)
    C0 = rng.standard_normal((p, q)).astype(np.float32)  # added into, not overwritten
    C, C_ref = C0.copy(), C0.copy()
    assert backend.spmm(A_val, A_row_offsets, A_col_idx, B, C) is None
    reference.spmm(A_val, A_row_offsets, A_col_idx, B, C_ref)
    assert_bits_equal(C, C_ref, "C")
    A = dense_of_csr(A_val, A_row_offsets, A_col_idx, r)
    np.testing.assert_allclose(C, C0 + A @ B, rtol=1e-4, atol=1e-4)


# (p, r, q, density, S): a cache of 8·r·S bytes, too small for half of B. All
# q <= 64 columns at once or slices of 64 (the last of 22: a narrow block and
# a tail), walked in bands of rows where a slice outgrows the cache: three
# bands of all of B; none; four bands of each packed slice; a B that fits
# the whole cache; two bands over a B of two rows.
BLOCKED = [
    (20, 60, 40, 0.3, 16),
    (9, 50, 37, 0.4, 16),
    (12, 70, 150, 0.3, 64),
    (12, 70, 150, 0.3, 16),
    (40, 300, 9, 0.05, 8),
    (3, 2, 20, 1.0, 8),
]


@pytest.mark.parametrize("p,r,q,density,S", BLOCKED, ids=[f"p{c[0]}-r{c[1]}-q{c[2]}-S{c[4]}" for c in BLOCKED])
def test_spmm_in_packed_slices_matches_reference(threads, rng, p, r, q, density, S):
    A_val, A_row_offsets, A_col_idx = random_csr(rng, p, r, density, offset=2, empty_rows=(1,), pad=3)
    B = rng.standard_normal((r, q)).astype(np.float32)
    C, C_ref = (np.ones((p, q), np.float32) for _ in range(2))
    with cache_of(8 * r * S):
        backend.spmm(A_val, A_row_offsets, A_col_idx, B, C)
    reference.spmm(A_val, A_row_offsets, A_col_idx, B, C_ref)
    assert_bits_equal(C, C_ref, "C")


# Rows of very uneven length (three full, nine empty, the rest short): the row blocks of even work differ in
# length, some empty and some longer than an even split of the rows, walked whole in bands of rows (q = 40) and in
# packed slices in bands (q = 150).
@pytest.mark.parametrize("r,q,S", [(60, 40, 16), (70, 150, 16)])
def test_spmm_uneven_rows_match_reference(threads, rng, r, q, S):
    counts = [r] * 3 + [0] * 9 + list(rng.integers(0, 4, size=28))
    A_row_offsets, A_col_idx = csr_rows(rng, counts, r)
    A_val = rng.standard_normal(A_col_idx.size).astype(np.float32)
    B = rng.standard_normal((r, q)).astype(np.float32)
    C, C_ref = (np.ones((len(counts), q), np.float32) for _ in range(2))
    with cache_of(8 * r * S):
        backend.spmm(A_val, A_row_offsets, A_col_idx, B, C)
    reference.spmm(A_val, A_row_offsets, A_col_idx, B, C_ref)
    assert_bits_equal(C, C_ref, "C")


def test_spmm_repeated_column_adds_twice_and_empty_row_is_untouched():
    B = np.arange(26, dtype=np.float32).reshape(2, 13)
    C = np.ones((3, 13), np.float32)
    backend.spmm(np.array([2.0, 3.0, 1.0], np.float32), np.array([0, 2, 2, 3], np.int32),
                 np.array([1, 1, 0], np.int32), B, C)
    assert_bits_equal(C, np.stack([1 + 5 * B[1], np.ones(13, np.float32), 1 + B[0]]), "C")


# (b, p, r, q, density, leading unused entries per segment)
BATCHED = [
    (3, 5, 9, 13, 0.4, 1),
    (2, 7, 16, 8, 0.5, 0),
    (4, 1, 5, 17, 0.8, 2),
    (1, 6, 12, 5, 0.3, 0),
    (5, 3, 4, 0, 0.5, 0),
    (0, 4, 6, 9, 0.5, 0),
    (3, 0, 6, 9, 0.5, 0),
    # Rows that read each B row many times: a thread reads its problem's B in sequence first.
    (3, 40, 9, 21, 0.6, 1),
]


def random_batch(rng, b, p, r, density, offset):
    """b problems with their own patterns in segments of one length; every segment but the
    fullest ends before its length, with garbage in the unused slots."""
    problems = [random_csr(rng, p, r, density, offset=offset) for _ in range(b)]
    nnz = max([len(v) for v, _, _ in problems], default=0) + 2
    A_val = np.full((b, nnz), np.nan, np.float32)
    A_col_idx = np.full((b, nnz), -7, np.int32)
    A_row_offsets = np.zeros((b, p + 1), np.int32)
    for z, (v, off, c) in enumerate(problems):
        A_val[z, :len(v)], A_col_idx[z, :len(c)], A_row_offsets[z] = v, c, off
    return A_val, A_row_offsets, A_col_idx


@pytest.mark.parametrize("b,p,r,q,density,offset", BATCHED, ids=[f"b{c[0]}-p{c[1]}-q{c[3]}" for c in BATCHED])
def test_same_nnz_bspmm_matches_reference_and_single_problems(threads, rng, b, p, r, q, density, offset):
    A_val, A_row_offsets, A_col_idx = random_batch(rng, b, p, r, density, offset)
    B = rng.standard_normal((b, r, q)).astype(np.float32)
    C0 = rng.standard_normal((b, p, q)).astype(np.float32)
    C, C_ref = C0.copy(), C0.copy()
    backend.same_nnz_bspmm(A_val, A_row_offsets, A_col_idx, B, C)
    reference.same_nnz_bspmm(A_val, A_row_offsets, A_col_idx, B, C_ref)
    assert_bits_equal(C, C_ref, "C")
    for z in range(b):
        C_z = C0[z].copy()
        backend.spmm(A_val[z], A_row_offsets[z], A_col_idx[z], B[z], C_z)
        assert_bits_equal(C[z], C_z, f"C[{z}] against spmm on problem {z} alone")


def test_empty_rows_of_b_in_a_long_batch():
    # q = 0 with b * r past 2^31: the problem strides of B must not overflow on the way to zero.
    b, r = 2**16, 2**16
    C = np.zeros((b, 1, 0), np.float32)
    backend.same_nnz_bspmm(np.ones((b, 1), np.float32), np.tile(np.array([0, 1], np.int32), (b, 1)),
                           np.full((b, 1), r - 1, np.int32), np.zeros((b, r, 0), np.float32), C)
    assert C.shape == (b, 1, 0)


def test_thread_count_does_not_change_results(rng):
    from threadpoolctl import threadpool_limits

    # Large enough (nonzeros times q) that the kernels start a team.
    A_val, A_row_offsets, A_col_idx = random_batch(rng, 3, 2, 1500, 0.5, 0)
    B = rng.standard_normal((3, 1500, 21)).astype(np.float32)
    results = []
    for t in (1, 2, 5, 16):  # 16 threads for 6 (problem, row) pairs and 2 rows
        with threadpool_limits(limits=t, user_api="openmp"):
            C = np.zeros((3, 2, 21), np.float32)
            backend.same_nnz_bspmm(A_val, A_row_offsets, A_col_idx, B, C)
            C1 = np.zeros((2, 21), np.float32)
            backend.spmm(A_val[1], A_row_offsets[1], A_col_idx[1], B[1], C1)
            results.append((C, C1))
    for C, C1 in results[1:]:
        assert_bits_equal(C, results[0][0], "batched C")
        assert_bits_equal(C1, results[0][1], "single C")


def spmm_args():
    # Four rows over r = 6, q = 5; row 1 empty.
    return dict(
        A_val=np.arange(1, 7, dtype=np.float32),
        A_row_offsets=np.array([0, 2, 2, 4, 6], np.int32),
        A_col_idx=np.array([5, 0, 3, 3, 1, 2], np.int32),
        B=np.ones((6, 5), np.float32),
        C=np.full((4, 5), 7.0, np.float32),
    )


def bspmm_args():
    # Three problems of 4 rows over r = 6, q = 5, segments of 6.
    a = spmm_args()
    return dict(
        A_val=np.stack([a["A_val"]] * 3),
        A_row_offsets=np.stack([a["A_row_offsets"], [0, 1, 2, 3, 3], [0, 0, 0, 0, 0]]).astype(np.int32),
        A_col_idx=np.stack([a["A_col_idx"]] * 3),
        B=np.ones((3, 6, 5), np.float32),
        C=np.full((3, 4, 5), 7.0, np.float32),
    )



# (description, arguments, function, error, words the message must contain)
BAD_INPUTS = [
    ("column too large", changed(spmm_args, poke("A_col_idx", 3, 6)), "spmm", ValueError,
     ["A_col_idx[3] = 6 is out of range [0, 6) for B with 6 rows"]),
    ("negative column", changed(spmm_args, poke("A_col_idx", 0, -1)), "spmm", ValueError, ["A_col_idx[0] = -1"]),
    ("offset past A_val", changed(spmm_args, poke("A_row_offsets", 4, 7)), "spmm", ValueError,
     ["A_row_offsets[4] = 7 is out of range [0, 6]"]),
    ("decreasing offsets", changed(spmm_args, poke("A_row_offsets", 2, 1)), "spmm", ValueError,
     ["A_row_offsets[2] = 1", "decrease"]),
    ("negative first offset", changed(spmm_args, poke("A_row_offsets", 0, -2)), "spmm", ValueError,
     ["A_row_offsets[0] = -2"]),
    ("offsets not p + 1", changed(spmm_args, put("A_row_offsets", lambda x: x[:-1].copy())), "spmm", ValueError,
     ["A_row_offsets", "(5,)"]),
    ("A_col_idx shorter than A_val", changed(spmm_args, put("A_col_idx", lambda x: x[:-1].copy())), "spmm", ValueError,
     ["A_col_idx", "(6,)"]),
    ("C columns differ from B", changed(spmm_args, put("C", np.zeros((4, 4), np.float32))), "spmm", ValueError,
     ["C", "(4, 5)"]),
    ("B rank 1", changed(spmm_args, put("B", np.ones(6, np.float32))), "spmm", ValueError, ["B", "2 axes"]),
    ("C float64", changed(spmm_args, put("C", np.zeros((4, 5)))), "spmm", TypeError, ["C", "float32"]),
    ("batch: B problems differ", changed(bspmm_args, put("B", np.ones((2, 6, 5), np.float32))), "same_nnz_bspmm",
     ValueError, ["B", "(3, 6, 5)"]),
    ("batch: A_val problems differ", changed(bspmm_args, put("A_val", lambda x: x[:2].copy())), "same_nnz_bspmm",
     ValueError, ["A_val", "(3, 6)"]),
    ("batch: offsets rows differ", changed(bspmm_args, put("A_row_offsets", lambda x: x[:, :4].copy())),
     "same_nnz_bspmm", ValueError, ["A_row_offsets", "(3, 5)"]),
    ("batch: A_col_idx segment differs", changed(bspmm_args, put("A_col_idx", lambda x: x[:, :5].copy())),
     "same_nnz_bspmm", ValueError, ["A_col_idx", "(3, 6)"]),
    ("batch: offset past segment", changed(bspmm_args, poke("A_row_offsets", (1, 4), 7)), "same_nnz_bspmm",
     ValueError, ["A_row_offsets[1][4] = 7 is out of range [0, 6]"]),
    ("batch: decreasing offsets", changed(bspmm_args, poke("A_row_offsets", (1, 2), 0)), "same_nnz_bspmm",
     ValueError, ["A_row_offsets[1][2] = 0", "decrease"]),
    ("batch: column too large", changed(bspmm_args, poke("A_col_idx", (1, 2), 6)), "same_nnz_bspmm", ValueError,
     ["A_col_idx[1][2] = 6 is out of range [0, 6) for B[1] with 6 rows"]),
    ("batch: negative column", changed(bspmm_args, poke("A_col_idx", (0, 5), -1)), "same_nnz_bspmm", ValueError,
     ["A_col_idx[0][5] = -1 is out of range [0, 6) for B[0] with 6 rows"]),
    ("batch: negative offset", changed(bspmm_args, poke("A_row_offsets", (2, 0), -1)), "same_nnz_bspmm", ValueError,
     ["A_row_offsets[2][0] = -1 is out of range [0, 6] for A_val[2] with 6 entries"]),
    ("batch: b * p past 2^31", changed(bspmm_args, put("C", np.zeros((2**16, 2**16, 0), np.float32)),
                                        put("B", np.zeros((2**16, 6, 0), np.float32))),
     "same_nnz_bspmm", ValueError, ["b * p = 4294967296"]),
] + [
    # An output over an input would change indices and values still to be read.
    (f"{fn}: C over {name}", changed(maker, share("C", name)), fn, ValueError, [f"C shares memory with {name}"])
    for fn, maker in [("spmm", spmm_args), ("same_nnz_bspmm", bspmm_args)]
    for name in ["A_val", "A_row_offsets", "A_col_idx", "B"]
]


@pytest.mark.parametrize("make,fn,error,words", [c[1:] for c in BAD_INPUTS], ids=[c[0] for c in BAD_INPUTS])
def test_refuses_bad_input_and_writes_nothing(make, fn, error, words):
    a = make()
    assert_refused(lambda: getattr(backend, fn)(a["A_val"], a["A_row_offsets"], a["A_col_idx"], a["B"], a["C"]),
                   error, {"C": a["C"]}, words)


def test_unused_segment_tail_is_not_checked():
    # Problem 2 is empty, so its columns may hold anything.
    a = bspmm_args()
    a["A_col_idx"][2] = -99
    backend.same_nnz_bspmm(a["A_val"], a["A_row_offsets"], a["A_col_idx"], a["B"], a["C"])
    assert_bits_equal(a["C"][2], np.full((4, 5), 7.0, np.float32), "C[2]")


# A batch large enough that its problems are checked side by side: the lowest
# faulty problem is named, and within it the offsets before the columns.
@pytest.mark.parametrize("faults,words", [
    ({23: "column", 31: "offset"}, "A_col_idx[23][5] = 9 is out of range [0, 9) for B[23] with 9 rows"),
    ({23: "offset", 31: "column"}, "A_row_offsets[23][3] = 2001 is out of range [0, 2000]"),
    ({17: "offset", 18: "column"}, "A_row_offsets[17][3] = 2001"),
    ({39: "column"}, "A_col_idx[39][5] = 9"),
], ids=["column first", "offset first", "neighbours", "last problem"])
def test_long_batch_names_its_lowest_faulty_problem(threads, faults, words):
    b, p, r, q, nnz = 40, 6, 9, 2, 2000
    A_row_offsets = np.tile(np.array([0, 2, 4, 6, 8, 10, 12], np.int32), (b, 1))
    A_col_idx = np.zeros((b, nnz), np.int32)
    for z, kind in faults.items():
        if kind == "column":
            A_col_idx[z, 5] = r
        else:
            A_row_offsets[z, 3:] = nnz + 1
    C = np.full((b, p, q), 7.0, np.float32)
    with pytest.raises(ValueError) as e:
        backend.same_nnz_bspmm(np.ones((b, nnz), np.float32), A_row_offsets, A_col_idx,
                               np.ones((b, r, q), np.float32), C)
    assert words in str(e.value), str(e.value)
    assert (C == 7.0).all()
