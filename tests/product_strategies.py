"""Hypothesis strategies for the products, csr_add and transpose: well-formed argument sets with their
expected output, and a table of damage that makes such a set malformed.

A drawn `Case` knows its arguments in call order, its one output, the output a correct call leaves, and where
its pattern lives (which entries of which index array are read and their bound, which offsets bound which
segment, which axes must agree with another argument), so the damage can be aimed at what is actually read.
"""

from dataclasses import dataclass, field, replace

import numpy as np
from hypothesis import strategies as st

from builders import aligned_buffer, csr_pattern, csr_rows, misaligned, normal, rows_of
from conftest import reference
from trela._functions import BY_NAME

F32, I32 = np.float32, np.int32

# Lengths of the vectorised axis around the bodies of 8, 16 and 32 lanes and their tails.
WIDTHS = [0, 1, 2, 7, 8, 9, 13, 15, 16, 17, 23, 24, 31, 32, 33, 40, 47, 48, 63, 64, 65]
widths = st.one_of(st.sampled_from(WIDTHS), st.integers(0, 70))
seeds = st.integers(0, 2**32 - 1)


@dataclass
class Case:
    fn: str
    args: dict  # name -> value, in call order
    output: str
    expected: np.ndarray
    index: list = field(default_factory=list)  # (name, flat positions read, exclusive bound)
    offsets: list = field(default_factory=list)  # (name, [(flat start, count)], largest allowed value)
    tied: list = field(default_factory=list)  # (name, axis) whose length another argument fixes
    ints: list = field(default_factory=list)  # names of int arguments

    def __post_init__(self):
        # The argument names and the output are the function table's: a case cannot call with another order.
        function = BY_NAME[self.fn]
        assert list(self.args) == [p.name for p in function.params], self.fn
        assert function.outputs == (self.output,), self.fn

    def call_args(self):
        return list(self.args.values())

    def with_args(self, **changes):
        return replace(self, args={**self.args, **changes})


def bits(rng, shape):
    """Random float32 bit patterns with NaN payloads (quiet and signalling) and infinities mixed in."""
    raw = rng.integers(0, 2**32, size=shape, dtype=np.uint64).astype(np.uint32)
    flat = raw.reshape(-1)
    special = np.array([0x7FC00001, 0xFFA5A5A5, 0x7F800001, 0x7F800000, 0x80000000], np.uint32)
    flat[::3] = special[rng.integers(0, special.size, size=flat[::3].size)]
    return raw.view(F32)


def read_range(off):
    return np.arange(off[0], off[-1])


def batch_of_patterns(rng, b, p, cols, density):
    """b CSR patterns in segments of one length; unread slots (past a problem's last offset, or before its
    first) hold garbage."""
    patterns = [csr_pattern(rng, p, cols, density, every_third=True, lead=int(rng.integers(0, 2))) for _ in range(b)]
    nnz = max([c.size for _, c in patterns], default=0) + int(rng.integers(0, 3))
    off = np.zeros((b, p + 1), I32)
    col = np.full((b, nnz), -7, I32)
    read = []
    for z, (o, c) in enumerate(patterns):
        off[z], col[z, :c.size] = o, c
        read.append(z * nnz + read_range(o))
    read = np.concatenate(read) if read else np.zeros(0, np.int64)
    blocks = [(z * (p + 1), p + 1) for z in range(b)]
    return off, col, nnz, read, blocks


def expect(ref, args, output, *extra):
    """The output after a correct call, from the scalar reference `ref` on copies of the arguments."""
    copies = [np.array(a, copy=True) for a in args.values()]
    getattr(reference, ref)(*copies, *extra)
    return copies[list(args).index(output)]


@st.composite
def spmm_cases(draw):
    rng = np.random.default_rng(draw(seeds))
    p, r, q = draw(st.integers(0, 7)), draw(st.integers(0, 9)), draw(widths)
    lead, pad = draw(st.integers(0, 3)), draw(st.integers(0, 3))
    off, col = csr_pattern(rng, p, r, draw(st.sampled_from([0.0, 0.3, 0.7])), every_third=True, lead=lead, pad=pad)
    A_val = normal(rng, col.size)
    A_val[:lead], A_val[col.size - pad:] = np.nan, np.nan  # unread
    args = dict(A_val=A_val, A_row_offsets=off, A_col_idx=col, B=normal(rng, r, q), C=normal(rng, p, q))
    return Case("spmm", args, "C", expect("spmm", args, "C"), index=[("A_col_idx", read_range(off), r)],
                offsets=[("A_row_offsets", [(0, p + 1)], col.size)],
                tied=[("A_val", 0), ("A_col_idx", 0), ("A_row_offsets", 0), ("B", 1), ("C", 0), ("C", 1)])


@st.composite
def same_nnz_bspmm_cases(draw):
    rng = np.random.default_rng(draw(seeds))
    b, p, r, q = draw(st.integers(0, 4)), draw(st.integers(0, 4)), draw(st.integers(0, 6)), draw(widths)
    off, col, nnz, read, blocks = batch_of_patterns(rng, b, p, r, draw(st.sampled_from([0.0, 0.3, 0.7])))
    A_val = normal(rng, b, nnz)
    args = dict(A_val=A_val, A_row_offsets=off, A_col_idx=col, B=normal(rng, b, r, q), C=normal(rng, b, p, q))
    return Case("same_nnz_bspmm", args, "C", expect("same_nnz_bspmm", args, "C"),
                index=[("A_col_idx", read, r)], offsets=[("A_row_offsets", blocks, nnz)],
                tied=[("A_val", 0), ("A_val", 1), ("A_row_offsets", 0), ("A_row_offsets", 1), ("A_col_idx", 0),
                      ("A_col_idx", 1), ("B", 0), ("B", 2), ("C", 0), ("C", 1), ("C", 2)])


# Reference function and its extra arguments for each sampled product.
SDDMM_REFERENCE = {
    "sddmm": ("sddmm_csr", 8), "sddmm_v2": ("sddmm_csr", 16), "sddmm_v3": ("sddmm_csr_add_blocks",),
    "sddmm_coo": ("sddmm_coo", 8), "sddmm_coo_v2": ("sddmm_coo", 16),
    "same_nnz_bsddmm": ("same_nnz_bsddmm",), "same_nnz_bsddmm_coo": ("same_nnz_bsddmm_coo",),
}


def sddmm_expected(fn, args):
    return expect(SDDMM_REFERENCE[fn][0], args, "C_val", *SDDMM_REFERENCE[fn][1:])


def sddmm_cases(fn):
    @st.composite
    def cases(draw):
        rng = np.random.default_rng(draw(seeds))
        p, q, r = draw(st.integers(0, 6)), draw(st.integers(0, 7)), draw(widths)
        A, BT = normal(rng, p, r), normal(rng, q, r)
        lead, pad = draw(st.integers(0, 2)), draw(st.integers(0, 2))
        off, col = csr_pattern(rng, p, q, draw(st.sampled_from([0.0, 0.3, 0.7])), every_third=True, lead=lead, pad=pad,
                               garbage=-3)
        # sddmm_v3 adds into C_val; the others overwrite the slots they read and must keep the rest.
        C_val = normal(rng, col.size) if fn == "sddmm_v3" else bits(rng, col.size)
        if fn.startswith("sddmm_coo"):
            col = col[lead:col.size - pad]
            rows = rows_of(off)
            order = rng.permutation(col.size)
            args = dict(A=A, BT=BT, C_row_idx=rows[order], C_col_idx=col[order], C_val=C_val[:col.size])
            everything = np.arange(col.size)
            return Case(fn, args, "C_val", sddmm_expected(fn, args),
                        index=[("C_row_idx", everything, p), ("C_col_idx", everything, q)],
                        tied=[("A", 1), ("BT", 1), ("C_row_idx", 0), ("C_col_idx", 0), ("C_val", 0)])
        args = dict(A=A, BT=BT, C_row_offsets=off, C_col_idx=col, C_val=C_val)
        return Case(fn, args, "C_val", sddmm_expected(fn, args), index=[("C_col_idx", read_range(off), q)],
                    offsets=[("C_row_offsets", [(0, p + 1)], col.size)],
                    tied=[("A", 0), ("A", 1), ("BT", 1), ("C_row_offsets", 0), ("C_col_idx", 0), ("C_val", 0)])
    return cases()


@st.composite
def same_nnz_bsddmm_cases(draw):
    rng = np.random.default_rng(draw(seeds))
    b, p, q, r = draw(st.integers(0, 3)), draw(st.integers(0, 4)), draw(st.integers(0, 5)), draw(widths)
    off, col, nnz, read, blocks = batch_of_patterns(rng, b, p, q, draw(st.sampled_from([0.0, 0.3, 0.7])))
    args = dict(A=normal(rng, b, p, r), BT=normal(rng, b, q, r), C_row_offsets=off, C_col_idx=col,
                C_val=bits(rng, (b, nnz)))
    return Case("same_nnz_bsddmm", args, "C_val", sddmm_expected("same_nnz_bsddmm", args),
                index=[("C_col_idx", read, q)], offsets=[("C_row_offsets", blocks, nnz)],
                tied=[("A", 0), ("A", 1), ("A", 2), ("BT", 0), ("BT", 2), ("C_row_offsets", 0),
                      ("C_row_offsets", 1), ("C_col_idx", 0), ("C_col_idx", 1), ("C_val", 0), ("C_val", 1)])


@st.composite
def same_nnz_bsddmm_coo_cases(draw):
    rng = np.random.default_rng(draw(seeds))
    b, p, q, r = draw(st.integers(0, 3)), draw(st.integers(0, 4)), draw(st.integers(0, 5)), draw(widths)
    nnz = draw(st.integers(0, 9)) if p and q else 0
    args = dict(A=normal(rng, b, p, r), BT=normal(rng, b, q, r),
                C_row_idx=rng.integers(0, max(p, 1), size=(b, nnz)).astype(I32),
                C_col_idx=rng.integers(0, max(q, 1), size=(b, nnz)).astype(I32), C_val=bits(rng, (b, nnz)))
    everything = np.arange(b * nnz)
    return Case("same_nnz_bsddmm_coo", args, "C_val", sddmm_expected("same_nnz_bsddmm_coo", args),
                index=[("C_row_idx", everything, p), ("C_col_idx", everything, q)],
                tied=[("A", 0), ("A", 2), ("BT", 0), ("BT", 2), ("C_row_idx", 0), ("C_row_idx", 1),
                      ("C_col_idx", 0), ("C_col_idx", 1), ("C_val", 0), ("C_val", 1)])


# Row lengths around one and two groups of eight.
ROW_LENGTHS = [0, 1, 7, 8, 9, 11, 15, 16, 17, 23, 24]


@st.composite
def csr_add_cases(draw):
    rng = np.random.default_rng(draw(seeds))
    p, q = draw(st.integers(0, 5)), draw(st.integers(0, 40))
    distinct = draw(st.booleans())
    counts = [min(draw(st.sampled_from(ROW_LENGTHS)), q if distinct else 24) if q else 0 for _ in range(p)]
    lead = draw(st.integers(0, 3))
    off, col = csr_rows(rng, counts, q, distinct=distinct, lead=lead, garbage=q + 100)
    args = dict(A_val=normal(rng, col.size), A_row_offsets=off, A_col_idx=col, B=normal(rng, p, q))
    return Case("csr_add", args, "B", expect("csr_add", args, "B"), index=[("A_col_idx", read_range(off), q)],
                offsets=[("A_row_offsets", [(0, p + 1)], col.size)],
                tied=[("A_val", 0), ("A_col_idx", 0), ("A_row_offsets", 0), ("B", 0)])


sides = st.one_of(st.sampled_from([0, 1, 7, 8, 9, 15, 16, 17, 24, 33]), st.integers(0, 40))


@st.composite
def transpose_cases(draw):
    rng = np.random.default_rng(draw(seeds))
    N, M = draw(sides), draw(sides)
    X = bits(rng, (N, M))
    # Any integer object that converts to a 32-bit int, numpy's included.
    block_size = draw(st.sampled_from([int, np.int32, np.int64]))(draw(st.sampled_from([8, 16, 24, 64, 2**31 - 8])))
    args = dict(X=X, XT=bits(rng, (M, N)), block_size=block_size)
    return Case("transpose", args, "XT", np.ascontiguousarray(X.T), tied=[("X", 0), ("X", 1), ("XT", 0), ("XT", 1)],
                ints=["block_size"])


CASES = {
    "spmm": spmm_cases(),
    "same_nnz_bspmm": same_nnz_bspmm_cases(),
    **{fn: sddmm_cases(fn) for fn in ["sddmm", "sddmm_v2", "sddmm_v3", "sddmm_coo", "sddmm_coo_v2"]},
    "same_nnz_bsddmm": same_nnz_bsddmm_cases(),
    "same_nnz_bsddmm_coo": same_nnz_bsddmm_coo_cases(),
    "csr_add": csr_add_cases(),
    "transpose": transpose_cases(),
}


# ---- damage: each kind lists the parts of a case it can hit, and makes the case malformed there ----

HUGE = [2**31, 2**31 + 1, 2**32, 2**32 + 1, 2**33]  # 2^32 narrows to 0 in 32 bits
# Values of an int argument and the error each must raise.
BAD_INTS = [(0, ValueError), (-8, ValueError), (4, ValueError), (7, ValueError), (12, ValueError),
            (-(2**31), ValueError), (2**31, TypeError), (-(2**31) - 1, TypeError), (2.5, TypeError),
            (np.float64(8.0), TypeError), (None, TypeError), ("8", TypeError)]


def arrays(case):
    return [n for n, a in case.args.items() if isinstance(a, np.ndarray)]


def inputs(case):
    return [n for n in arrays(case) if n != case.output]


def poked(a, position, value):
    a = np.array(a, copy=True)
    a.reshape(-1)[position] = value
    return a


def index_targets(case):
    return [name for name, read, _ in case.index if read.size]


def bad_index(negative):
    def apply(draw, case, name):
        read, bound = next((r, b) for n, r, b in case.index if n == name)
        position = int(read[draw(st.integers(0, read.size - 1))])
        if negative:
            value = draw(st.one_of(st.sampled_from([-1, -2, -(2**31)]), st.integers(-(2**31), -1)))
        else:
            value = draw(st.one_of(st.sampled_from([bound, bound + 1, 2**31 - 1]), st.integers(bound, 2**31 - 1)))
        return case.with_args(**{name: poked(case.args[name], position, value)}), ValueError
    return index_targets, apply


def blocks(case, least=1):
    return [(name, k) for name, bl, _ in case.offsets for k, (_, count) in enumerate(bl) if count >= least]


def bad_offset(how):
    def apply(draw, case, target):
        name, k = target
        bl, hi = next((b, h) for n, b, h in case.offsets if n == name)
        start, count = bl[k]
        off = case.args[name].reshape(-1)
        if how == "decreasing":  # an offset above its successor
            i = start + draw(st.integers(0, count - 2))
            value = int(off[i + 1]) + draw(st.integers(1, 3))
        else:
            i = start + draw(st.integers(0, count - 1))
            value = (-draw(st.sampled_from([1, 2, 2**31])) if how == "negative"
                     else hi + draw(st.sampled_from([1, 2, 2**31 - 1 - hi])))
        return case.with_args(**{name: poked(case.args[name], i, value)}), ValueError
    return (lambda case: blocks(case, 2 if how == "decreasing" else 1)), apply


def resized(draw, case, target):
    """One axis that another argument fixes, longer or shorter; the values that still fit are kept."""
    name, axis = target
    a = case.args[name]
    shape = list(a.shape)
    shape[axis] += draw(st.sampled_from([d for d in (-3, -1, 1, 2, 5) if a.shape[axis] + d >= 0]))
    new = np.zeros(shape, a.dtype)
    keep = tuple(slice(0, min(m, n)) for m, n in zip(a.shape, shape, strict=True))
    new[keep] = a[keep]
    return case.with_args(**{name: new}), ValueError


def more_axes(draw, case, name):
    a = case.args[name]
    return case.with_args(**{name: a[None] if draw(st.booleans()) else a[..., None]}), ValueError


def fewer_axes(draw, case, name):
    a = case.args[name]
    fewer = a.reshape(-1) if a.ndim > 1 else a[:1].reshape(()) if a.size else np.zeros((), a.dtype)
    return case.with_args(**{name: fewer}), ValueError


def output_if(test):
    return lambda case: [case.output] if test(case.args[case.output]) else []


def strided_output(draw, case, name):
    """The output's values in a view that skips or reverses along an axis of two or more."""
    a = case.args[name]
    axis = draw(st.sampled_from([k for k, n in enumerate(a.shape) if n >= 2]))
    cut = (slice(None),) * axis
    if draw(st.booleans()):
        shape = list(a.shape)
        shape[axis] *= 2
        view = bits(np.random.default_rng(0), shape)[cut + (slice(None, None, 2),)]
    else:
        view = np.empty_like(a)[cut + (slice(None, None, -1),)]
    view[...] = a
    assert not view.flags.c_contiguous
    return case.with_args(**{name: view}), ValueError


def misaligned_output(draw, case, name):
    return case.with_args(**{name: misaligned(case.args[name], draw(st.integers(1, 3)))}), ValueError


def read_only_output(draw, case, name):
    a = np.array(case.args[name], copy=True)
    a.setflags(write=False)
    return case.with_args(**{name: a}), ValueError


OTHER_OUTPUTS = {
    "float64": lambda a: a.astype(np.float64), "float16": lambda a: a.astype(np.float16),
    "int32": lambda a: a.view(np.int32).copy(), "uint32": lambda a: a.view(np.uint32).copy(),
    "big-endian float32": lambda a: a.astype(">f4"), "complex64": lambda a: a.astype(np.complex64),
    "list": lambda a: a.tolist(), "None": lambda a: None, "float": lambda a: 3.0,
}


def output_of_another_type(draw, case, name):
    kind = draw(st.sampled_from(sorted(OTHER_OUTPUTS)))
    with np.errstate(all="ignore"):  # NaN and huge patterns do not fit an integer or float16
        other = OTHER_OUTPUTS[kind](case.args[name])
    return case.with_args(**{name: other}), TypeError


def unconvertible_input(draw, case, name):
    return case.with_args(**{name: draw(st.sampled_from(["abc", {"a": 1}, object()]))}), TypeError


def huge_axis(draw, case, name):
    """An empty array with an axis of 2^31 or more: refused, not narrowed to 32 bits."""
    a = case.args[name]
    big = draw(st.integers(0, a.ndim - 1))
    empty = draw(st.sampled_from([k for k in range(a.ndim) if k != big]))
    shape = list(a.shape)
    shape[big], shape[empty] = draw(st.sampled_from(HUGE)), 0
    return case.with_args(**{name: np.zeros(shape, a.dtype)}), ValueError


def output_over_input(draw, case, name):
    """The output placed over an input by at least one element, both holding their values (the input's
    win where they meet)."""
    out, inp = case.args[case.output], case.args[name]
    shift = 4 * draw(st.integers(-(out.nbytes // 4) + 1, inp.nbytes // 4 - 1))  # output start - input start
    low = min(0, shift)
    raw, base = aligned_buffer(max(inp.nbytes, shift + out.nbytes) - low)
    at_out, at_in = base + shift - low, base - low
    new_out = raw[at_out:at_out + out.nbytes].view(out.dtype).reshape(out.shape)
    new_out[...] = out
    new_in = raw[at_in:at_in + inp.nbytes].view(inp.dtype).reshape(inp.shape)
    new_in[...] = inp
    return case.with_args(**{case.output: new_out, name: new_in}), ValueError


def bad_int(draw, case, name):
    value, error = draw(st.sampled_from(BAD_INTS))
    return case.with_args(**{name: value}), error


# kind -> (the parts of a case it applies to, the damage: (draw, case, part) -> (case, error it must raise))
DAMAGE = {
    "index negative": bad_index(negative=True),
    "index too large": bad_index(negative=False),
    "offsets decreasing": bad_offset("decreasing"),
    "offset negative": bad_offset("negative"),
    "offset past its array": bad_offset("past"),
    "axis disagrees": (lambda case: case.tied, resized),
    "one axis more": (arrays, more_axes),
    "one axis fewer": (arrays, fewer_axes),
    "output strided": (output_if(lambda a: a.size >= 2), strided_output),
    "output misaligned": (output_if(lambda a: a.nbytes > 0), misaligned_output),
    "output read-only": (output_if(lambda a: a.nbytes > 0), read_only_output),
    "output of another type": (output_if(lambda a: True), output_of_another_type),
    "input not convertible": (inputs, unconvertible_input),
    "huge empty axis": (lambda case: [n for n in arrays(case) if case.args[n].ndim >= 2], huge_axis),
    "output over an input": (lambda case: [n for n in inputs(case) if case.args[n].nbytes and
                                           case.args[case.output].nbytes], output_over_input),
    "bad int": (lambda case: case.ints, bad_int),
}


# ---- inputs in other layouts: converted or copied, never read in place as if dense ----


def spread(a, axis):
    shape = list(a.shape)
    shape[axis] *= 2
    wide = np.zeros(shape, a.dtype)
    view = wide[(slice(None),) * axis + (slice(None, None, 2),)]
    view[...] = a
    return view


INPUT_VIEWS = {
    "every other element": lambda draw, a: spread(a, draw(st.integers(0, a.ndim - 1))),
    "reversed": lambda draw, a: np.ascontiguousarray(a[::-1])[::-1],
    "column-major": lambda draw, a: np.asfortranarray(a),
    "misaligned": lambda draw, a: misaligned(a, draw(st.integers(1, 3))),
    "wider type": lambda draw, a: a.astype(np.float64 if a.dtype == F32 else np.int64),
    # float64 that rounds to the float32 values (truncation would not), or indices held as floats
    "float64": lambda draw, a: a.astype(np.float64) * (1 - 2.0**-30) if a.dtype == F32 else a.astype(np.float64),
    "read-only": lambda draw, a: np.broadcast_to(a, a.shape),
    "byte-swapped": lambda draw, a: a.astype(a.dtype.newbyteorder()),
    "subclass": lambda draw, a: a.view(Subclass),
    "list": lambda draw, a: a.tolist(),
}


class Subclass(np.ndarray):
    """An array subclass: used as the base-class array on the same memory."""


def input_views(a):
    # A list of an empty array loses the axes after the first empty one; a NaN passed through float64 comes
    # back quiet, its payload changed, and an infinity does not round.
    converted = {"wider type", "float64", "list"} if a.dtype == F32 and not np.isfinite(a).all() else set()
    return [k for k in INPUT_VIEWS if k not in converted and (k != "list" or a.size)]


# ---- long patterns: past the length at which the index checks split over the thread team ----

LONG = 3 * 2**16 + 5


def long_offsets(rows, nnz):
    """Row offsets over nnz entries with the rows of very different length, one of them empty."""
    cuts = np.sort(np.array([nnz // 3, nnz // 3, nnz - 7][:rows - 1]))
    return np.concatenate([[0], cuts, [nnz]]).astype(I32)


@st.composite
def long_cases(draw, fn):
    rng = np.random.default_rng(draw(seeds))
    if fn in ("spmm", "csr_add"):
        p, width = 4, 5 if fn == "spmm" else 50
        off = long_offsets(p, LONG)
        args = dict(A_val=normal(rng, LONG), A_row_offsets=off,
                    A_col_idx=rng.integers(0, width, LONG).astype(I32))
        if fn == "spmm":
            args.update(B=normal(rng, width, 1), C=normal(rng, p, 1))
        else:
            args.update(B=normal(rng, p, width))
        out = list(args)[-1]
        return Case(fn, args, out, expect(fn, args, out), index=[("A_col_idx", read_range(off), width)])
    if fn == "same_nnz_bspmm":
        b, p, r = 2, 3, 4
        off = np.stack([long_offsets(p, LONG)] * b)
        args = dict(A_val=normal(rng, b, LONG), A_row_offsets=off,
                    A_col_idx=rng.integers(0, r, (b, LONG)).astype(I32), B=normal(rng, b, r, 1),
                    C=normal(rng, b, p, 1))
        return Case(fn, args, "C", expect(fn, args, "C"), index=[("A_col_idx", np.arange(b * LONG), r)])
    batched = fn.startswith("same_nnz")
    b, p, q, r = 2, 3, 4, 1
    lead = (b,) if batched else ()
    A, BT = normal(rng, *lead, p, r), normal(rng, *lead, q, r)
    cols = rng.integers(0, q, lead + (LONG,)).astype(I32)
    C_val = normal(rng, *lead, LONG)
    everything = np.arange(cols.size)
    if "coo" in fn:
        rows = rng.integers(0, p, lead + (LONG,)).astype(I32)
        args = dict(A=A, BT=BT, C_row_idx=rows, C_col_idx=cols, C_val=C_val)
        index = [("C_row_idx", everything, p), ("C_col_idx", everything, q)]
    else:
        off = np.stack([long_offsets(p, LONG)] * b) if batched else long_offsets(p, LONG)
        args = dict(A=A, BT=BT, C_row_offsets=off, C_col_idx=cols, C_val=C_val)
        index = [("C_col_idx", everything, q)]
    return Case(fn, args, "C_val", sddmm_expected(fn, args), index=index)


LONG_CASES = {fn: long_cases(fn) for fn in CASES if fn != "transpose"}
