"""Seeded fuzz of all 23 functions with malformed arguments: a refusal is fine, a crash is not.

Each run starts from a well-formed argument set of one function and damages one to three of its arguments
(element type, rank, shape, huge empty axes, strides, read-only or misaligned memory, memory shared with another
argument, bad offsets and indices, wrong Python types, bad integers). The calls run in a child process, so a segfault
or abort shows as a signal instead of taking the test run down; the child prints each case before calling, and the
parent names the last one.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

from builders import csr_rows, misaligned, normal, one_buffer, rows_of
from conv_helpers import output_side, random_dense_weight, to_sparse
from trela._functions import BY_NAME, INT, NAMES

F32, I32, I16, U8 = np.float32, np.int32, np.int16, np.uint8


# ---- well-formed argument sets ----


def csr(rng, rows, cols, distinct=True):
    counts = [int(rng.integers(0, cols + 1)) if cols else 0 for _ in range(rows)]
    return csr_rows(rng, counts, cols, distinct=distinct)


def conv_weight(rng, OC, IC, K):
    W = random_dense_weight(rng, OC, IC, K, 0.5)
    return W, list(to_sparse(W))


def conv_args(rng, stride, backward, width_major):
    IC, OC, K, pad = (int(v) for v in (rng.integers(1, 4), rng.integers(1, 4), rng.integers(1, 4), rng.integers(0, 3)))
    M, N = (int(v) for v in rng.integers(1, 8, size=2))
    B = int(rng.integers(0, 10))
    OM, ON = output_side(M, K, pad, stride), output_side(N, K, pad, stride)
    order = (lambda c, h, w: (B, c, h, w)) if width_major else (lambda c, h, w: (c, h, w, B))
    _, weight = conv_weight(rng, OC, IC, K)
    X = normal(rng, *order(IC, M, N))
    out = normal(rng, *order(OC, OM, ON))
    if not backward:
        return [X, *weight, out, K, pad]
    return [X, *weight, out, normal(rng, *order(IC, M, N)), normal(rng, weight[4].size), K, pad]


def linear(rng, backward):
    M, N, B = (int(v) for v in rng.integers(0, 10, size=3))
    off, col = csr(rng, N, M)
    X, W_val = normal(rng, M, B), normal(rng, col.size)
    if not backward:
        return [X, off, col, W_val, normal(rng, N, B)]
    return [X, off, col, W_val, normal(rng, N, B), normal(rng, M, B), normal(rng, col.size)]


def sddmm_args(rng, coo):
    p, q, r = (int(v) for v in rng.integers(0, 12, size=3))
    off, col = csr(rng, p, q, distinct=False)
    rows = rows_of(off)
    return [normal(rng, p, r), normal(rng, q, r), rows if coo else off, col, normal(rng, col.size)]


def batched(rng, kind):
    b, p, q, r, nnz = (int(v) for v in rng.integers(0, 6, size=5))
    off = np.sort(rng.integers(0, nnz + 1, size=(b, p + 1)), axis=1).astype(I32)
    if kind == "bspmm":
        col = rng.integers(0, max(r, 1), size=(b, nnz)).astype(I32) if r else np.zeros((b, nnz), I32)
        off = off if r else np.zeros((b, p + 1), I32)
        return [normal(rng, b, nnz), off, col, normal(rng, b, r, q), normal(rng, b, p, q)]
    col = rng.integers(0, max(q, 1), size=(b, nnz)).astype(I32)
    row = rng.integers(0, max(p, 1), size=(b, nnz)).astype(I32)
    if q == 0 or p == 0:
        nnz, off = 0, np.zeros((b, p + 1), I32)
        col, row = np.zeros((b, 0), I32), np.zeros((b, 0), I32)
    A, BT, C_val = normal(rng, b, p, r), normal(rng, b, q, r), normal(rng, b, nnz)
    return [A, BT, row if kind == "coo" else off, col, C_val]


def conversions(rng, which):
    OC, IC, K = int(rng.integers(0, 4)), int(rng.integers(0, 4)), int(rng.integers(1, 4))
    W, weight = conv_weight(rng, OC, IC, K)
    nnz = weight[4].size
    if which == "sparsify":
        return [OC, IC, K, W, np.zeros(OC + 1, I32), np.zeros(OC * (IC + 1), I16), np.zeros(nnz, U8),
                np.zeros(nnz, U8), np.zeros(nnz, F32)]
    if which == "densify":
        return [OC, IC, K, np.zeros_like(W), *weight]
    new = [np.zeros(OC + 1, I32), np.zeros(OC * (IC + 1), I16), np.zeros(nnz, U8), np.zeros(nnz, U8),
           np.zeros(nnz, F32)]
    return [OC, IC, *weight, *new, rng.integers(-1, 2, size=nnz).astype(I32)]


def transpose_args(rng):
    N, M = (int(v) for v in rng.integers(0, 30, size=2))
    return [normal(rng, N, M), normal(rng, M, N), int(rng.choice([8, 16, 64]))]


def csr_add_args(rng):
    p, q = (int(v) for v in rng.integers(0, 12, size=2))
    off, col = csr(rng, p, q)
    return [normal(rng, col.size), off, col, normal(rng, p, q)]


def spmm_args(rng):
    p, q, r = (int(v) for v in rng.integers(0, 12, size=3))
    off, col = csr(rng, p, r, distinct=False)
    return [normal(rng, col.size), off, col, normal(rng, r, q), normal(rng, p, q)]


BUILDERS = {
    "sparse_linear_vectorized_forward": lambda g: linear(g, False),
    "sparse_linear_vectorized_backward": lambda g: linear(g, True),
    "sparse_conv2d_vectorized_forward_stride_1": lambda g: conv_args(g, 1, False, False),
    "sparse_conv2d_vectorized_backward_stride_1": lambda g: conv_args(g, 1, True, False),
    "sparse_conv2d_vectorized_forward_stride_2": lambda g: conv_args(g, 2, False, False),
    "sparse_conv2d_vectorized_backward_stride_2": lambda g: conv_args(g, 2, True, False),
    "sparse_conv2d_vectorized_forward_over_on_stride_1": lambda g: conv_args(g, 1, False, True),
    "sparse_conv2d_vectorized_backward_over_on_stride_1": lambda g: conv_args(g, 1, True, True),
    "sparse_conv2d_vectorized_backward_over_on_stride_2": lambda g: conv_args(g, 2, True, True),
    "transpose": transpose_args,
    "sparsify_conv2d": lambda g: conversions(g, "sparsify"),
    "densify_conv2d": lambda g: conversions(g, "densify"),
    "further_sparsify_conv2d": lambda g: conversions(g, "further"),
    "spmm": spmm_args,
    "sddmm": lambda g: sddmm_args(g, False),
    "sddmm_v2": lambda g: sddmm_args(g, False),
    "sddmm_v3": lambda g: sddmm_args(g, False),
    "csr_add": csr_add_args,
    "sddmm_coo": lambda g: sddmm_args(g, True),
    "sddmm_coo_v2": lambda g: sddmm_args(g, True),
    "same_nnz_bspmm": lambda g: batched(g, "bspmm"),
    "same_nnz_bsddmm": lambda g: batched(g, "csr"),
    "same_nnz_bsddmm_coo": lambda g: batched(g, "coo"),
}


def test_builders_follow_the_function_table():
    g = np.random.default_rng(0)
    assert sorted(BUILDERS) == sorted(NAMES)
    for name, build in BUILDERS.items():
        kinds = ["int" if isinstance(a, int) else "array" for a in build(g)]
        assert kinds == ["int" if p.role == INT else "array" for p in BY_NAME[name].params], name


# ---- damage ----

BAD_INTS = [-(2**31), -(2**31) - 1, -1, 0, 1, 2, 7, 8, 9, 255, 256, 257, 32767, 2**31 - 1, 2**31, 2.5, None, "3"]
INDEX_POKES = [-1, -2, 2**31 - 1, -(2**31), 255, 256, 32767, -32768, 1, 3, 9, 17]
HUGE = [2**31 - 1, 2**31, 2**32 + 1]


def as_list(a):
    if max(a.shape, default=0) > 4096:  # a huge empty axis would become billions of empty lists
        raise ValueError("too long for a list")
    return a.tolist()


def poke(g, a):
    a = a.copy()
    if a.size:
        for _ in range(int(g.integers(1, 4))):
            a.flat[int(g.integers(0, a.size))] = np.array(g.choice(INDEX_POKES)).astype(np.int64).astype(a.dtype)
    return a


def resized(g, a):
    if a.ndim == 0:
        return a.reshape(1)
    shape = list(a.shape)
    axis = int(g.integers(0, a.ndim))
    shape[axis] = max(0, shape[axis] + int(g.choice([-1, 1, -3, 5])))
    if np.prod(shape, dtype=np.float64) > 1 << 16:
        raise ValueError("a huge axis would no longer be empty")
    return np.zeros(shape, a.dtype) if a.dtype.kind in "iu" else g.standard_normal(shape).astype(a.dtype)


def huge_empty(g, a):
    shape = list(a.shape) or [0]
    axis = int(g.integers(0, len(shape)))
    shape[axis] = int(g.choice(HUGE))
    shape[(axis + 1) % len(shape)] = 0 if len(shape) > 1 else shape[axis]
    return np.zeros(shape if len(shape) > 1 else [0], a.dtype)


ARRAY_DAMAGE = {
    "dtype": lambda g, a: a.astype(g.choice(["f8", "i8", "i1", "u1", "i2", "f2", "?", "c8", ">f4", ">i4"])),
    "rank+": lambda g, a: a[None] if g.random() < 0.5 else a[..., None],
    "rank-": lambda g, a: a.reshape(-1)[:1].reshape(()) if a.ndim <= 1 else a[0],
    "flatten": lambda g, a: a.reshape(-1),
    "resize": resized,
    "empty": lambda g, a: np.zeros((0,) * max(a.ndim, 1), a.dtype),
    "huge-empty": huge_empty,
    "strided": lambda g, a: np.repeat(a, 2, axis=-1)[..., ::2] if a.ndim else a,
    "transposed": lambda g, a: a.T,
    "reversed": lambda g, a: a[::-1],
    "read-only": lambda g, a: np.broadcast_to(a, a.shape),
    "misaligned": lambda g, a: misaligned(a, 1),
    "poke": lambda g, a: poke(g, a) if a.dtype.kind in "iu" else np.full_like(a, np.nan),
    "garbage": lambda g, a: (g.integers(np.iinfo(a.dtype).min, np.iinfo(a.dtype).max, size=a.shape, endpoint=True)
                             .astype(a.dtype) if a.dtype.kind in "iu" else np.full_like(a, np.inf)),
    "list": lambda g, a: as_list(a),
    "object": lambda g, a: g.choice(np.array([None, "abc", 3, 2.5, object()], dtype=object)),
}


def share(g, args, i):
    """Make args[i] a view into a buffer that also holds another array argument, from a random byte offset."""
    others = [j for j, a in enumerate(args) if j != i and isinstance(a, np.ndarray) and a.nbytes]
    if not others or not args[i].nbytes:
        raise ValueError("nothing to share with")
    j = others[int(g.integers(0, len(others)))]
    start = int(g.integers(0, args[j].nbytes)) // args[i].itemsize * args[i].itemsize
    (args[i], args[j]), _ = one_buffer([(args[i], start), (args[j], 0)])
    return j


def damage(g, args):
    args = list(args)
    notes = []
    for _ in range(int(g.integers(1, 4))):
        i = int(g.integers(0, len(args)))
        if isinstance(args[i], np.ndarray) and g.random() < 0.1:
            try:
                notes.append(f"arg {i}: shares memory with arg {share(g, args, i)}")
            except ValueError:
                pass
            continue
        if isinstance(args[i], np.ndarray):
            kind = str(g.choice(list(ARRAY_DAMAGE)))
            try:
                damaged = ARRAY_DAMAGE[kind](g, args[i])
            except (IndexError, ValueError):  # the damage does not apply to this array
                continue
            if isinstance(damaged, np.ndarray) and damaged.size > 1 << 16:
                continue  # a huge axis that is no longer empty: memory, not a malformed call
            args[i] = damaged
        else:
            kind = "int"
            args[i] = BAD_INTS[int(g.integers(0, len(BAD_INTS)))]
        notes.append(f"arg {i}: {kind}")
    return args, notes


def child(seed, cases):
    import warnings

    import trela_backend_cpu as backend

    warnings.simplefilter("ignore")

    g = np.random.default_rng(seed)
    names = sorted(BUILDERS)
    for case in range(cases):
        name = names[case % len(names)]
        args, notes = damage(g, BUILDERS[name](g))
        print(f"seed {seed} case {case}: {name} with {'; '.join(notes)}", flush=True)
        try:
            getattr(backend, name)(*args)
        except Exception:
            pass


# Every function sees a few hundred damaged calls per seed; a few seconds in all.
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_malformed_arguments_never_crash(seed):
    env = dict(os.environ, OMP_NUM_THREADS="3")
    run = subprocess.run([sys.executable, __file__, str(seed), "2300"], capture_output=True, text=True, env=env,
                         timeout=120)
    lines = run.stdout.strip().splitlines()
    assert run.returncode == 0, (
        f"the child ended with {run.returncode} (negative: killed by signal {-run.returncode}) during "
        f"{lines[-1] if lines else 'start-up'}\n{run.stderr[-2000:]}")
    assert len(lines) == 2300


# ---- an index range ----

# A range of indices is scanned as two halves side by side and a short tail: on ranges whose lengths straddle the
# halves' steps of 16 entries, starting inside the array, a fault at any position is named, above the bound or
# negative, and the entries around the range are not looked at.
@pytest.mark.parametrize("n", [1, 15, 31, 32, 33, 63, 64, 65, 97])
def test_an_index_range_check_finds_a_fault_at_any_position(n):
    from conftest import backend, team_of

    r, start, g = 5, 3, np.random.default_rng(n)
    col = np.full(start + n + 2, 99, I32)
    col[start:start + n] = g.integers(0, r, n)
    off = np.array([start, start + n], I32)
    A_val, B = normal(g, col.size), normal(g, r, 2)
    for threads in (1, 3):
        with team_of(threads):
            backend.spmm(A_val, off, col, B, np.zeros((1, 2), F32))
            for k in range(start, start + n):
                for v in (r, -1):
                    bad = col.copy()
                    bad[k] = v
                    with pytest.raises(ValueError, match=rf"A_col_idx\[{k}\] = {v} is out of range \[0, {r}\)"):
                        backend.spmm(A_val, off, bad, B, np.zeros((1, 2), F32))


# ---- the first fault of a batch ----

# Faults planted in a batch of 5 problems of 4 rows and 12 slots each, checked on teams whose parts of the
# index pass start inside problems: the call names the fault a walk in order names first, the lowest problem,
# its offsets before its indices, its lowest position. (array, problem, position, value) each; None: accepted.
BATCH_FAULTS = [
    ("indices of two problems", [("col", 3, 2, 9), ("col", 1, 7, -1)], "A_col_idx[1][7] = -1 is out of range [0, 6)"),
    ("offsets before indices", [("col", 2, 0, 6), ("off", 2, 3, 1)], "A_row_offsets[2][3] = 1 is below"),
    ("an index before a later problem's offsets", [("off", 4, 1, 13), ("col", 0, 11, 6)], "A_col_idx[0][11] = 6"),
    ("offsets before a later problem's index", [("off", 1, 1, 13), ("col", 3, 0, 6)],
     "A_row_offsets[1][1] = 13 is out of range [0, 12]"),
    ("two positions of one problem", [("col", 2, 9, 100), ("col", 2, 4, 6)], "A_col_idx[2][4] = 6"),
    ("a slot past the last offset", [("off", 3, 4, 10), ("col", 3, 11, 99)], None),
]


@pytest.mark.parametrize("faults,words", [c[1:] for c in BATCH_FAULTS], ids=[c[0] for c in BATCH_FAULTS])
def test_a_batch_check_on_a_team_names_the_first_fault(faults, words):
    from conftest import backend, team_of

    b, p, seg, r, q = 5, 4, 12, 6, 3
    g = np.random.default_rng(5)
    off = np.tile(np.arange(0, seg + 1, seg // p, dtype=I32), (b, 1))
    col = g.integers(0, r, size=(b, seg)).astype(I32)
    arrays = {"off": off, "col": col}
    for name, z, k, v in faults:
        arrays[name][z, k] = v
    A_val, B = normal(g, b, seg), normal(g, b, r, q)
    for n in (1, 2, 3, 7):
        C = np.zeros((b, p, q), F32)
        with team_of(n):
            if words is None:
                backend.same_nnz_bspmm(A_val, off, col, B, C)
                continue
            with pytest.raises(ValueError) as refused:
                backend.same_nnz_bspmm(A_val, off, col, B, C)
        assert words in str(refused.value), (n, str(refused.value))
        assert not C.any()


def test_a_batched_index_check_on_a_team_names_rows_before_columns():
    from conftest import backend, team_of

    b, p, q, r, nnz = 5, 4, 3, 2, 12
    g = np.random.default_rng(6)
    row, col = g.integers(0, p, size=(b, nnz)).astype(I32), g.integers(0, q, size=(b, nnz)).astype(I32)
    col[0, 3], row[3, 8], row[3, 2], row[4, 0] = 7, -4, 4, 9
    for n in (1, 2, 3, 7):
        with team_of(n), pytest.raises(ValueError, match=r"C_row_idx\[3\]\[2\] = 4 is out of range \[0, 4\)"):
            backend.same_nnz_bsddmm_coo(normal(g, b, p, r), normal(g, b, q, r), row, col, np.zeros((b, nnz), F32))


# ---- the columns of the backward pass's weight ----

# Rows of ascending columns are checked by their neighbours and their two ends only, rows in any other order
# by marks: faults planted in either kind of row, on rows whose lengths straddle the vector width, are named
# as a walk in order names them (the first column out of range, else the first repeat of the lowest row).
# (row, position in the row, value) each; None: accepted.
COLUMN_ROWS = [9, 0, 17, 1, 8, 16, 9, 3, 33, 2]
COLUMN_FAULTS = [
    ("a repeat of neighbours", [(5, 11, 34)], "W_idx_M[46] = 34 repeats a column of row 5"),
    ("the last column of a row", [(8, 32, 40)], "W_idx_M[95] = 40 is out of range [0, 40)"),
    ("the first column of a row", [(2, 0, -3)], "W_idx_M[9] = -3 is out of range [0, 40)"),
    ("a range fault after a repeat", [(0, 4, 34), (6, 8, 41)], "W_idx_M[59] = 41 is out of range"),
    ("inside a row out of order", [(4, 7, 0), (4, 3, -1)], "W_idx_M[30] = -1 is out of range"),
    ("a repeat of a row out of order", [(8, 30, 0), (8, 3, 0)], "W_idx_M[93] = 0 repeats a column of row 8"),
    ("a row out of order, distinct", [(8, 0, 39), (8, 32, 7)], None),
]


@pytest.mark.parametrize("faults,words", [c[1:] for c in COLUMN_FAULTS], ids=[c[0] for c in COLUMN_FAULTS])
def test_the_backward_column_check_on_a_team_names_the_first_fault(faults, words):
    from conftest import backend, team_of

    # Row i holds the last n columns, so each row ends high and the next starts low: only the pairs inside a
    # row must rise.
    M = 40
    rows = [np.arange(M - n, M, dtype=I32) for n in COLUMN_ROWS]
    for i, k, v in faults:
        rows[i][k] = v
    off = np.concatenate([[0], np.cumsum(COLUMN_ROWS)]).astype(I32)
    col, N = np.concatenate(rows), len(COLUMN_ROWS)
    for n in (1, 2, 3, 7):
        dLdW_val = np.full(col.size, 7.0, F32)
        args = (np.ones((M, 1), F32), off, col, np.ones(col.size, F32), np.ones((N, 1), F32), np.zeros((M, 1), F32),
                dLdW_val)
        with team_of(n):
            if words is None:
                backend.sparse_linear_vectorized_backward(*args)
                continue
            with pytest.raises(ValueError) as refused:
                backend.sparse_linear_vectorized_backward(*args)
        assert words in str(refused.value), (n, str(refused.value))
        assert (dLdW_val == 7.0).all()


# ---- the convolution weight ----

# Five output channels of 20 input channels (blocks of 21 offsets: one whole vector of 16 and a tail), whose
# groups leave positions 8-9 and 27-29 unreached. The weight is checked on teams in whole passes first; the
# call names the fault a walk in channel order names first (every channel's offsets before any kernel
# coordinate, then X before Y channel by channel), and a bad coordinate no group reaches is not looked at.
# (array, position, value) each; None: accepted.
CONV_COUNTS, CONV_OFFSETS = [8, 12, 5, 15, 15], [0, 10, 22, 30, 45, 60]
CONV_FAULTS = [
    ("coordinates no group reaches", [("X", 8, 7), ("Y", 28, 200)], None),
    ("Y of a lower channel before X of a higher", [("X", 40, 3), ("Y", 5, 5)], "W_idx_Y[5] = 5 is out of range [0, 3)"),
    ("a decrease inside the vector", [("IC", 37, -1), ("IC", 84, 1)], "W_idx_IC[37] = -1 is below"),
    ("a decrease in the tail", [("IC", 80, -1)], "W_idx_IC[80] = -1 is below"),
    ("a block past W_val", [("IC", 104, 16)], "W_idx_IC[104] = 16 puts the groups of output channel 4 at [45, 61)"),
    ("offsets before coordinates", [("X", 0, 9), ("IC", 84, 1)], "W_idx_IC[84] = 1 must be 0"),
]


@pytest.mark.parametrize("faults,words", [c[1:] for c in CONV_FAULTS], ids=[c[0] for c in CONV_FAULTS])
def test_the_conv_weight_check_on_a_team_names_the_first_fault(faults, words):
    from conftest import backend, team_of

    OC, IC, K, g = 5, 20, 3, np.random.default_rng(8)
    blocks = [np.arange(IC + 1) * c // IC for c in CONV_COUNTS]
    arrays = {"OC": np.array(CONV_OFFSETS, I32), "IC": np.concatenate(blocks).astype(I16),
              "X": g.integers(0, K, 60).astype(U8), "Y": g.integers(0, K, 60).astype(U8)}
    for name, k, v in faults:
        arrays[name][k] = v
    weight = [arrays["OC"], arrays["IC"], arrays["X"], arrays["Y"], normal(g, 60)]
    for n in (1, 2, 3, 7):
        O = np.zeros((OC, 3, 3, 1), F32)
        with team_of(n):
            if words is None:
                backend.sparse_conv2d_vectorized_forward_stride_1(normal(g, IC, 3, 3, 1), *weight, O, K, 1)
                continue
            with pytest.raises(ValueError) as refused:
                backend.sparse_conv2d_vectorized_forward_stride_1(normal(g, IC, 3, 3, 1), *weight, O, K, 1)
        assert words in str(refused.value), (n, str(refused.value))
        assert not O.any()


if __name__ == "__main__":
    child(int(sys.argv[1]), int(sys.argv[2]))
