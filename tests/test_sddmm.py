"""Sampled dense-dense products over CSR and COO patterns, single and batched: bit-exact against
the scalar reference, the promises between the variants, and the argument checks."""

import numpy as np
import pytest

from builders import assert_refused, changed, csr_pattern, poke, put, rows_of, share
from conftest import assert_bits_equal, backend, reference

CSR_ASSIGNING = {"sddmm": 8, "sddmm_v2": 16}
COO = {"sddmm_coo": 8, "sddmm_coo_v2": 16}

# Straddles the steps of 8, 16 and 32 along the contracted dimension.
R_VALUES = [0, 1, 7, 8, 9, 13, 15, 16, 17, 24, 31, 32, 33, 40, 47, 48, 63, 64, 65, 100]


def random_pattern(rng, p, q, density, *, offset=0, empty_rows=()):
    """CSR pattern over q columns, unsorted, with repeated positions; `offset` unused slots first."""
    return csr_pattern(rng, p, q, density, empty_rows=empty_rows, every_third=True, lead=offset, garbage=-3)


def operands(rng, p, q, r):
    return rng.standard_normal((p, r)).astype(np.float32), rng.standard_normal((q, r)).astype(np.float32)


@pytest.mark.parametrize("r", R_VALUES)
def test_csr_variants_match_reference(threads, rng, r):
    p, q = 9, 11
    A, BT = operands(rng, p, q, r)
    C_row_offsets, C_col_idx = random_pattern(rng, p, q, 0.3, offset=2, empty_rows=(1, 5))
    used = slice(C_row_offsets[0], C_row_offsets[-1])
    exact = (A.astype(np.float64) @ BT.T.astype(np.float64))[rows_of(C_row_offsets), C_col_idx[used]]
    for name, step in CSR_ASSIGNING.items():
        C_val = np.full(C_col_idx.size, np.nan, np.float32)  # overwritten: old content must not matter
        expected = np.zeros_like(C_val)
        getattr(backend, name)(A, BT, C_row_offsets, C_col_idx, C_val)
        reference.sddmm_csr(A, BT, C_row_offsets, C_col_idx, expected, step)
        assert_bits_equal(C_val[used], expected[used], name)
        assert np.isnan(C_val[: used.start]).all(), f"{name} wrote slots before the first offset"
        np.testing.assert_allclose(C_val[used], exact, rtol=1e-4, atol=1e-4 * max(r, 1), err_msg=name)

    # sddmm_v3 adds into C_val.
    C0 = rng.standard_normal(C_col_idx.size).astype(np.float32)
    C_val, expected = C0.copy(), C0.copy()
    backend.sddmm_v3(A, BT, C_row_offsets, C_col_idx, C_val)
    reference.sddmm_csr_add_blocks(A, BT, C_row_offsets, C_col_idx, expected)
    assert_bits_equal(C_val, expected, "sddmm_v3")
    np.testing.assert_allclose(C_val[used], C0[used] + exact, rtol=1e-4, atol=1e-4 * max(r, 1))


# Rows long enough for the groups of eight computed side by side (r = 64 and
# 256 also past the 32-wide blocks of sddmm_v3), and BT
# large enough (q * r past 2^18 floats) that rows are swept in column bands.
# q = 4100, r = 260 is past twice a 2 MB L2, so banded on every server we run
# on: with few slots a row straight from BT, with many (128 gathers a row)
# from a copy with rows on cache lines. p = 200, q = 40: each thread of up to
# seven gathers 16 times a row, from its own copy.
LONG_ROWS = [(6, 40, 13, 0.5), (5, 40, 64, 0.9), (5, 4100, 65, 0.02), (3, 1100, 256, 0.2), (3, 4100, 260, 0.2),
             (300, 4100, 260, 0.45), (200, 40, 40, 0.6)]


def assert_csr_and_row_ordered_coo_match_reference(A, BT, C_row_offsets, C_col_idx):
    """Every assigning CSR variant and its COO twin on the entries listed row by row (groups of eight share
    their A row), against the reference; the CSR ones write no slot before the first offset."""
    C_row_idx = rows_of(C_row_offsets)
    used = slice(C_row_offsets[0], C_row_offsets[-1])
    for (csr, step), coo in zip(CSR_ASSIGNING.items(), COO, strict=True):
        C_val = np.full(C_col_idx.size, np.nan, np.float32)
        expected = np.zeros_like(C_val)
        getattr(backend, csr)(A, BT, C_row_offsets, C_col_idx, C_val)
        reference.sddmm_csr(A, BT, C_row_offsets, C_col_idx, expected, step)
        assert_bits_equal(C_val[used], expected[used], csr)
        assert np.isnan(C_val[: used.start]).all(), f"{csr} wrote slots before the first offset"
        by_entry = np.full(C_row_idx.size, np.nan, np.float32)
        getattr(backend, coo)(A, BT, C_row_idx, C_col_idx[used], by_entry)
        assert_bits_equal(by_entry, expected[used], f"{coo} in row order")


@pytest.mark.parametrize("p,q,r,density", LONG_ROWS, ids=[f"q{c[1]}-r{c[2]}-p{c[0]}" for c in LONG_ROWS])
def test_long_rows_match_reference_in_csr_and_row_ordered_coo(threads, rng, p, q, r, density):
    A, BT = operands(rng, p, q, r)
    C_row_offsets, C_col_idx = random_pattern(rng, p, q, density, offset=1, empty_rows=(1,))
    assert_csr_and_row_ordered_coo_match_reference(A, BT, C_row_offsets, C_col_idx)
    # sddmm_v3 adds into C_val, eight slots of a row at a time.
    C0 = rng.standard_normal(C_col_idx.size).astype(np.float32)
    C_val, expected = C0.copy(), C0.copy()
    backend.sddmm_v3(A, BT, C_row_offsets, C_col_idx, C_val)
    reference.sddmm_csr_add_blocks(A, BT, C_row_offsets, C_col_idx, expected)
    assert_bits_equal(C_val, expected, "sddmm_v3")


# Columns sorted within each row, as most patterns come: the 1230 slots of a
# row fall into each band of BT rows in runs of 70 or more, which are
# bucketed a run at a time; on one thread a chunk of 2^15 slots ends inside a
# row and a run.
def test_sorted_rows_in_bands_match_reference(threads, rng):
    p, q, r = 40, 4100, 260
    A, BT = operands(rng, p, q, r)
    C_row_offsets, C_col_idx = random_pattern(rng, p, q, 0.3, offset=1, empty_rows=(1,))
    for i in range(p):
        C_col_idx[C_row_offsets[i]:C_row_offsets[i + 1]].sort()
    assert_csr_and_row_ordered_coo_match_reference(A, BT, C_row_offsets, C_col_idx)


CROWDED = np.array([3, 0, 2999, 5, 0, 17, 1])
# Past any chunk of slots (a row of more than 2^15) and of A rows (2100 rows of
# 1 KB, past a quarter of an 8 MB L2).
CHUNKED = np.concatenate([[1, 0, 33000], np.arange(2100) % 4])


# Slots are split over the threads wherever they fall, so a thread starts and
# ends inside a row: one crowded row between empty and short ones, with work
# enough for a full team, with BT in one band and in bands of L2 (BT of 9 MB),
# where slots are sorted by band in chunks.
@pytest.mark.parametrize("q,r,counts", [(50, 33, CROWDED), (9000, 255, CROWDED), (9000, 256, CHUNKED)],
                         ids=["one-band", "bands", "bands-chunks"])
def test_crowded_row_split_between_threads_matches_reference(threads, rng, q, r, counts):
    C_row_offsets = np.concatenate([[2], 2 + np.cumsum(counts)]).astype(np.int32)
    C_col_idx = np.concatenate([[-1, -1], rng.integers(0, q, counts.sum())]).astype(np.int32)
    A, BT = operands(rng, counts.size, q, r)
    used = slice(2, None)
    for name, step in CSR_ASSIGNING.items():
        C_val = np.full(C_col_idx.size, np.nan, np.float32)
        expected = np.zeros_like(C_val)
        getattr(backend, name)(A, BT, C_row_offsets, C_col_idx, C_val)
        reference.sddmm_csr(A, BT, C_row_offsets, C_col_idx, expected, step)
        assert_bits_equal(C_val[used], expected[used], name)
        assert np.isnan(C_val[:2]).all(), f"{name} wrote slots before the first offset"
        # The same entries as COO, row by row and shuffled.
        coo = {8: "sddmm_coo", 16: "sddmm_coo_v2"}[step]
        rows, cols = rows_of(C_row_offsets), C_col_idx[used]
        for order in (np.arange(rows.size), rng.permutation(rows.size)):
            by_entry = np.full(rows.size, np.nan, np.float32)
            getattr(backend, coo)(A, BT, rows[order], cols[order], by_entry)
            assert_bits_equal(by_entry, expected[used][order], coo)
    C_val = rng.standard_normal(C_col_idx.size).astype(np.float32)
    expected = C_val.copy()
    backend.sddmm_v3(A, BT, C_row_offsets, C_col_idx, C_val)
    reference.sddmm_csr_add_blocks(A, BT, C_row_offsets, C_col_idx, expected)
    assert_bits_equal(C_val, expected, "sddmm_v3")


# BT of 4.3 MB, past half of L2 on every server we run on, whose 2048 rows
# take a 32-wide block in 256 KB, within half of any L2 from 512 KB: each
# thread of up to two gathers more than 8 times a row, so sddmm_v3 sweeps its
# slots slice by slice, each slice copied into its own block; threads start
# and end inside rows, and r = 520 leaves eight k after the slices.
def test_v3_by_slices_of_a_large_BT_matches_reference(threads, rng):
    p, q, r = 64, 2048, 520
    A, BT = operands(rng, p, q, r)
    C_row_offsets, C_col_idx = random_pattern(rng, p, q, 0.55, offset=1, empty_rows=(1, 40))
    C_val = rng.standard_normal(C_col_idx.size).astype(np.float32)
    expected = C_val.copy()
    backend.sddmm_v3(A, BT, C_row_offsets, C_col_idx, C_val)
    reference.sddmm_csr_add_blocks(A, BT, C_row_offsets, C_col_idx, expected)
    assert_bits_equal(C_val, expected, "sddmm_v3")


@pytest.mark.parametrize("r", [16, 32, 48, 64, 128])
def test_sddmm_and_v2_agree_when_r_is_a_multiple_of_16(rng, r):
    A, BT = operands(rng, 7, 9, r)
    C_row_offsets, C_col_idx = random_pattern(rng, 7, 9, 0.5)
    C8, C16 = (np.zeros(C_col_idx.size, np.float32) for _ in range(2))
    backend.sddmm(A, BT, C_row_offsets, C_col_idx, C8)
    backend.sddmm_v2(A, BT, C_row_offsets, C_col_idx, C16)
    assert_bits_equal(C16, C8, "sddmm_v2 against sddmm")


def test_repeated_position_gets_the_same_value_in_each_slot(rng):
    A, BT = operands(rng, 2, 3, 29)
    C_row_offsets = np.array([0, 0, 3], np.int32)
    C_col_idx = np.array([2, 0, 2], np.int32)
    for name in CSR_ASSIGNING:
        C_val = np.zeros(3, np.float32)
        getattr(backend, name)(A, BT, C_row_offsets, C_col_idx, C_val)
        assert_bits_equal(C_val[2:], C_val[:1], name)
    C_val = np.array([1.0, 0.0, -1.0], np.float32)  # sddmm_v3: each slot adds into its own content
    backend.sddmm_v3(A, BT, C_row_offsets, C_col_idx, C_val)
    expected = np.array([1.0, 0.0, -1.0], np.float32)
    reference.sddmm_csr_add_blocks(A, BT, C_row_offsets, C_col_idx, expected)
    assert_bits_equal(C_val, expected, "sddmm_v3")


def test_nans_meeting_in_a_group_of_eight_keep_the_first_operand(threads):
    # One dot product in 8 + 3 slots (a group side by side, then three alone). Lanes 0 and 4 hold NaNs of
    # different payloads and signs, and so does the tail: l0 + l4 keeps lane 0's, and the reduced lanes win
    # over the tail added after them, in every slot.
    A = np.ones((1, 45), np.float32)
    A[0, [0, 4, 40]] = np.array([0x7FC00001, 0xFFC00000, 0x7FC00123], np.uint32).view(np.float32)
    BT = np.ones((2, 45), np.float32)
    C_row_offsets, C_col_idx, C_row_idx = np.array([0, 11], np.int32), np.ones(11, np.int32), np.zeros(11, np.int32)
    lane_0 = np.full(11, 0x7FC00001, np.uint32).view(np.float32)
    for (csr, step), coo in zip(CSR_ASSIGNING.items(), COO, strict=True):
        C_val, by_entry, expected = (np.zeros(11, np.float32) for _ in range(3))
        getattr(backend, csr)(A, BT, C_row_offsets, C_col_idx, C_val)
        getattr(backend, coo)(A, BT, C_row_idx, C_col_idx, by_entry)
        reference.sddmm_csr(A, BT, C_row_offsets, C_col_idx, expected, step)
        assert_bits_equal(expected, lane_0, "reference")
        assert_bits_equal(C_val, lane_0, csr)
        assert_bits_equal(by_entry, lane_0, coo)
    # sddmm_v3 adds the block of k < 32 into C_val: a NaN already there is the first operand and stays.
    A[0, 40] = 1.0
    C0 = np.ones(11, np.float32)
    C0[1::2] = np.array(0xFFC00456, np.uint32).view(np.float32)
    C_val, by_reference = C0.copy(), C0.copy()
    backend.sddmm_v3(A, BT, C_row_offsets, C_col_idx, C_val)
    reference.sddmm_csr_add_blocks(A, BT, C_row_offsets, C_col_idx, by_reference)
    expected = np.where(np.arange(11) % 2 == 1, C0, lane_0)
    assert_bits_equal(by_reference, expected, "reference")
    assert_bits_equal(C_val, expected, "sddmm_v3")


@pytest.mark.parametrize("r", [0, 5, 8, 15, 16, 24, 33, 64])
def test_coo_matches_reference_and_csr_per_position(threads, rng, r):
    p, q = 8, 10
    A, BT = operands(rng, p, q, r)
    C_row_offsets, C_col_idx = random_pattern(rng, p, q, 0.4, empty_rows=(0,))
    C_row_idx = rows_of(C_row_offsets)
    order = rng.permutation(C_col_idx.size)  # shuffled entries, repeats included
    rows, cols = C_row_idx[order], C_col_idx[order]
    for (coo, step), csr in zip(COO.items(), CSR_ASSIGNING, strict=True):
        C_val = np.full(cols.size, np.nan, np.float32)
        expected = np.zeros_like(C_val)
        getattr(backend, coo)(A, BT, rows, cols, C_val)
        reference.sddmm_coo(A, BT, rows, cols, expected, step)
        assert_bits_equal(C_val, expected, coo)
        by_rows = np.zeros(C_col_idx.size, np.float32)
        getattr(backend, csr)(A, BT, C_row_offsets, C_col_idx, by_rows)
        assert_bits_equal(C_val, by_rows[order], f"{coo} against {csr}")


def random_csr_batch(rng, b, p, q, density):
    """b patterns in segments of one length; all but the fullest end before it."""
    patterns = [random_pattern(rng, p, q, density, offset=z % 2) for z in range(b)]
    nnz = max([len(c) for _, c in patterns], default=0) + 1
    C_row_offsets = np.zeros((b, p + 1), np.int32)
    C_col_idx = np.full((b, nnz), -9, np.int32)  # unused slots hold garbage
    for z, (off, col) in enumerate(patterns):
        C_row_offsets[z], C_col_idx[z, :len(col)] = off, col
    return C_row_offsets, C_col_idx


# (b, p, q, r); the (5, 40, 30, 65) case has work enough for a full team, whose
# split falls inside problems and inside rows.
# (3, 60, 8, 24): a thread gathers 16 times a row of a problem's BT, from its own copy.
BATCHED = [(3, 5, 7, 13), (2, 4, 9, 8), (4, 1, 3, 33), (1, 6, 5, 17), (5, 40, 30, 65), (3, 60, 8, 24), (3, 4, 6, 0),
           (0, 4, 6, 9), (3, 0, 6, 9)]


@pytest.mark.parametrize("b,p,q,r", BATCHED, ids=[f"b{c[0]}-p{c[1]}-r{c[3]}" for c in BATCHED])
def test_batched_csr_matches_reference_and_single_problems(threads, rng, b, p, q, r):
    A = rng.standard_normal((b, p, r)).astype(np.float32)
    BT = rng.standard_normal((b, q, r)).astype(np.float32)
    C_row_offsets, C_col_idx = random_csr_batch(rng, b, p, q, 0.4)
    C0 = np.full(C_col_idx.shape, np.nan, np.float32)
    C_val, expected = C0.copy(), C0.copy()
    backend.same_nnz_bsddmm(A, BT, C_row_offsets, C_col_idx, C_val)
    reference.same_nnz_bsddmm(A, BT, C_row_offsets, C_col_idx, expected)
    assert_bits_equal(C_val, expected, "C_val")  # unused slots keep their NaN
    for z in range(b):
        alone = C0[z].copy()
        backend.sddmm(A[z], BT[z], C_row_offsets[z], C_col_idx[z], alone)
        assert_bits_equal(C_val[z], alone, f"C_val[{z}] against sddmm on problem {z} alone")


@pytest.mark.parametrize("b,p,q,r", BATCHED[:-1] + [(2, 3, 4, 7)], ids=lambda v: str(v))
def test_batched_coo_matches_reference_and_single_problems(threads, rng, b, p, q, r):
    A = rng.standard_normal((b, p, r)).astype(np.float32)
    BT = rng.standard_normal((b, q, r)).astype(np.float32)
    nnz = {(2, 3): 0, (5, 40): 700}.get((b, p), 11)  # the last case has no entries
    C_row_idx = rng.integers(0, max(p, 1), size=(b, nnz)).astype(np.int32)
    if nnz > 11:
        C_row_idx[:, : nnz // 2].sort(axis=1)  # row-ordered entries as well as shuffled ones
    C_col_idx = rng.integers(0, q, size=(b, nnz)).astype(np.int32)
    C_val = np.full((b, nnz), np.nan, np.float32)
    expected = np.zeros_like(C_val)
    backend.same_nnz_bsddmm_coo(A, BT, C_row_idx, C_col_idx, C_val)
    reference.same_nnz_bsddmm_coo(A, BT, C_row_idx, C_col_idx, expected)
    assert_bits_equal(C_val, expected, "C_val")
    for z in range(b):
        alone = np.zeros(nnz, np.float32)
        backend.sddmm_coo(A[z], BT[z], C_row_idx[z], C_col_idx[z], alone)
        assert_bits_equal(C_val[z], alone, f"C_val[{z}] against sddmm_coo on problem {z} alone")


@pytest.mark.parametrize("fn", ["same_nnz_bsddmm", "same_nnz_bsddmm_coo"])
def test_r_zero_in_a_long_batch_writes_zeros(fn):
    # r = 0 with b * q past 2^31: the problem strides of BT must not overflow on the way to zero.
    b, q = 2**16, 2**16
    rows = np.tile(np.array([0, 1], np.int32), (b, 1)) if fn == "same_nnz_bsddmm" else np.zeros((b, 1), np.int32)
    C_val = np.full((b, 1), np.nan, np.float32)
    getattr(backend, fn)(np.zeros((b, 1, 0), np.float32), np.zeros((b, q, 0), np.float32), rows,
                         np.full((b, 1), q - 1, np.int32), C_val)
    assert_bits_equal(C_val, np.zeros((b, 1), np.float32), "C_val")


def test_thread_count_does_not_change_results(rng):
    from threadpoolctl import threadpool_limits

    # Large enough (entries times r) that every variant starts a team.
    A, BT = operands(rng, 3, 400, 77)
    C_row_offsets, C_col_idx = random_pattern(rng, 3, 400, 0.5)
    rows = rows_of(C_row_offsets)
    results = []
    for t in (1, 2, 7, 32):  # more threads than rows
        with threadpool_limits(limits=t, user_api="openmp"):
            out = []
            for name in ("sddmm", "sddmm_v2", "sddmm_v3"):
                C_val = np.zeros(C_col_idx.size, np.float32)
                getattr(backend, name)(A, BT, C_row_offsets, C_col_idx, C_val)
                out.append(C_val)
            for name in COO:
                C_val = np.zeros(C_col_idx.size, np.float32)
                getattr(backend, name)(A, BT, rows, C_col_idx, C_val)
                out.append(C_val)
            results.append(out)
    for out in results[1:]:
        for got, first in zip(out, results[0], strict=True):
            assert_bits_equal(got, first, "C_val")


def csr_args():
    # p = 3 rows of A (r = 4), q = 5 rows of BT, 4 slots; row 1 empty.
    return dict(A=np.ones((3, 4), np.float32), BT=np.ones((5, 4), np.float32),
                rows=np.array([0, 2, 2, 4], np.int32), C_col_idx=np.array([4, 0, 1, 1], np.int32),
                C_val=np.full(4, 7.0, np.float32))


def coo_args():
    a = csr_args()
    a["rows"] = np.array([0, 0, 2, 2], np.int32)
    return a


def batched_csr_args():
    a = csr_args()
    return dict(A=np.ones((2, 3, 4), np.float32), BT=np.ones((2, 5, 4), np.float32),
                rows=np.stack([a["rows"], [0, 1, 1, 1]]).astype(np.int32),
                C_col_idx=np.stack([a["C_col_idx"]] * 2), C_val=np.full((2, 4), 7.0, np.float32))


def batched_coo_args():
    a = batched_csr_args()
    a["rows"] = np.array([[0, 0, 2, 2], [1, 1, 1, 1]], np.int32)
    return a



CSR_FNS = ["sddmm", "sddmm_v2", "sddmm_v3"]
COO_FNS = list(COO)

# (description, arguments, functions, error, words the message must contain)
BAD_INPUTS = [
    ("BT r differs from A", changed(csr_args, put("BT", np.ones((5, 3), np.float32))), CSR_FNS + COO_FNS, ValueError,
     ["BT", "(5, 4)"]),
    ("A rank 1", changed(csr_args, put("A", np.ones(4, np.float32))), CSR_FNS + COO_FNS, ValueError, ["A", "2 axes"]),
    ("C_col_idx shorter than C_val", changed(csr_args, put("C_col_idx", lambda x: x[:3].copy())), CSR_FNS + COO_FNS,
     ValueError, ["C_col_idx", "(4,)"]),
    ("C_val float64", changed(csr_args, put("C_val", np.zeros(4))), CSR_FNS + COO_FNS, TypeError, ["C_val", "float32"]),
    ("column too large", changed(csr_args, poke("C_col_idx", 1, 5)), CSR_FNS, ValueError,
     ["C_col_idx[1] = 5 is out of range [0, 5) for BT with 5 rows"]),
    ("offsets not p + 1", changed(csr_args, put("rows", lambda x: x[:3].copy())), CSR_FNS, ValueError,
     ["C_row_offsets", "(4,)"]),
    ("offset past C_val", changed(csr_args, poke("rows", 3, 5)), CSR_FNS, ValueError,
     ["C_row_offsets[3] = 5 is out of range [0, 4]"]),
    ("decreasing offsets", changed(csr_args, poke("rows", 1, 3)), CSR_FNS, ValueError,
     ["C_row_offsets[2] = 2 is below C_row_offsets[1] = 3"]),
    ("coo: row too large", changed(coo_args, poke("rows", 2, 3)), COO_FNS, ValueError,
     ["C_row_idx[2] = 3 is out of range [0, 3) for A with 3 rows"]),
    ("coo: negative column", changed(coo_args, poke("C_col_idx", 3, -1)), COO_FNS, ValueError, ["C_col_idx[3] = -1"]),
    ("coo: C_row_idx length", changed(coo_args, put("rows", lambda x: x[:3].copy())), COO_FNS, ValueError,
     ["C_row_idx", "(4,)"]),
    ("batch: BT problems differ", changed(batched_csr_args, put("BT", np.ones((3, 5, 4), np.float32))),
     ["same_nnz_bsddmm", "same_nnz_bsddmm_coo"], ValueError, ["BT", "(2, 5, 4)"]),
    ("batch: C_val problems differ", changed(batched_csr_args, put("C_val", np.zeros((1, 4), np.float32))),
     ["same_nnz_bsddmm", "same_nnz_bsddmm_coo"], ValueError, ["C_val", "(2, 4)"]),
    ("batch: C_col_idx segment differs", changed(batched_csr_args, put("C_col_idx", lambda x: x[:, :3].copy())),
     ["same_nnz_bsddmm", "same_nnz_bsddmm_coo"], ValueError, ["C_col_idx", "(2, 4)"]),
    ("batch: offsets shape", changed(batched_csr_args, put("rows", lambda x: x[:, :3].copy())), ["same_nnz_bsddmm"],
     ValueError, ["C_row_offsets", "(2, 4)"]),
    ("batch: offset past segment", changed(batched_csr_args, poke("rows", (1, 3), 5)), ["same_nnz_bsddmm"],
     ValueError, ["C_row_offsets[1][3] = 5 is out of range [0, 4]"]),
    ("batch: column too large", changed(batched_csr_args, poke("C_col_idx", (1, 0), 5)), ["same_nnz_bsddmm"],
     ValueError, ["C_col_idx[1][0] = 5 is out of range [0, 5) for BT[1] with 5 rows"]),
    ("batch: coo row too large", changed(batched_coo_args, poke("rows", (1, 2), 3)), ["same_nnz_bsddmm_coo"],
     ValueError, ["C_row_idx[1][2] = 3 is out of range [0, 3) for A[1] with 3 rows"]),
    ("batch: coo negative column", changed(batched_coo_args, poke("C_col_idx", (0, 3), -2)), ["same_nnz_bsddmm_coo"],
     ValueError, ["C_col_idx[0][3] = -2 is out of range [0, 5) for BT[0] with 5 rows"]),
    ("batch: negative column", changed(batched_csr_args, poke("C_col_idx", (0, 2), -2)), ["same_nnz_bsddmm"],
     ValueError, ["C_col_idx[0][2] = -2 is out of range [0, 5) for BT[0] with 5 rows"]),
    ("batch: coo C_row_idx shape", changed(batched_coo_args, put("rows", lambda x: x[:, :3].copy())),
     ["same_nnz_bsddmm_coo"], ValueError, ["C_row_idx", "(2, 4)"]),
    ("batch: b * p past 2^31", changed(batched_csr_args, put("A", np.zeros((2**16, 2**16, 0), np.float32))),
     ["same_nnz_bsddmm", "same_nnz_bsddmm_coo"], ValueError, ["b * p = 4294967296"]),
] + [
    # An output over an input would change columns still to be read (sddmm_v3 reads them once per block).
    (f"C_val over {name}", changed(maker, share("C_val", key)), fns, ValueError, [f"C_val shares memory with {name}"])
    for maker, fns, rows in [(csr_args, CSR_FNS, "C_row_offsets"), (coo_args, COO_FNS, "C_row_idx"),
                             (batched_csr_args, ["same_nnz_bsddmm"], "C_row_offsets"),
                             (batched_coo_args, ["same_nnz_bsddmm_coo"], "C_row_idx")]
    for key, name in [("A", "A"), ("BT", "BT"), ("rows", rows), ("C_col_idx", "C_col_idx")]
]
BAD_CALLS = [(c[1], fn, c[3], c[4]) for c in BAD_INPUTS for fn in c[2]]
BAD_IDS = [f"{fn}-{c[0]}" for c in BAD_INPUTS for fn in c[2]]


@pytest.mark.parametrize("make,fn,error,words", BAD_CALLS, ids=BAD_IDS)
def test_refuses_bad_input_and_writes_nothing(make, fn, error, words):
    a = make()
    assert_refused(lambda: getattr(backend, fn)(a["A"], a["BT"], a["rows"], a["C_col_idx"], a["C_val"]), error,
                   {"C_val": a["C_val"]}, words)


def test_neighbouring_halves_of_one_buffer_are_accepted(rng):
    # C_val starts right after C_col_idx ends: touching is not sharing.
    A, BT = operands(rng, 3, 5, 40)
    C_row_offsets = np.array([0, 3, 3, 6], np.int32)
    buffer = np.zeros(12, np.int32)
    C_col_idx, C_val = buffer[:6], buffer[6:].view(np.float32)
    C_col_idx[:] = [4, 0, 4, 1, 2, 3]
    expected = np.zeros(6, np.float32)
    backend.sddmm_v3(A, BT, C_row_offsets, C_col_idx, C_val)
    reference.sddmm_csr_add_blocks(A, BT, C_row_offsets, C_col_idx.copy(), expected)
    assert_bits_equal(C_val, expected, "C_val")
