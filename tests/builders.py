"""Builders the tests share: random sparse patterns, arrays in one buffer, the changes that make a good
argument set bad, and the check that a refused call names its argument and writes nothing.

The convolution weights, output sizes and float64 convolutions are in conv_helpers.
"""

import numpy as np
import pytest

from conftest import assert_bits_equal

I32 = np.int32


def normal(rng, *shape):
    """Standard normal float32 values of the given shape."""
    return rng.standard_normal(shape).astype(np.float32)


# ---- sparse patterns ----


def csr_rows(rng, counts, cols, *, distinct=False, lead=0, pad=0, garbage=-5):
    """Row offsets from `lead` and unsorted columns in [0, cols) for rows of the given lengths, repeats
    allowed unless `distinct`. `lead` unread slots before the first row and `pad` after the last hold
    `garbage`; None draws them in [0, cols), so a kernel that reads them gets a wrong sum, not a refusal."""
    def unread(n):
        return rng.integers(0, max(cols, 1), size=n) if garbage is None else np.full(n, garbage, np.int64)

    picks = [rng.choice(cols, size=c, replace=False) if distinct and c else rng.integers(0, max(cols, 1), size=c)
             for c in counts]
    offsets = np.concatenate([[lead], lead + np.cumsum(counts, dtype=np.int64)]).astype(I32)
    return offsets, np.concatenate([unread(lead)] + picks + [unread(pad)]).astype(I32)


def row_lengths(rng, rows, cols, density, *, empty_rows=(), every_third=False):
    """About `density` of `cols` entries per row (one more in rows 0, 3, 6, … with `every_third`, so
    columns repeat even at density 0); none in `empty_rows` or when there are no columns."""
    return [0 if i in empty_rows or not cols else int(rng.binomial(cols, density)) + (every_third and i % 3 == 0)
            for i in range(rows)]


def csr_pattern(rng, rows, cols, density, *, empty_rows=(), every_third=False, **layout):
    """A random CSR pattern: row_lengths, then csr_rows with `layout` (distinct, lead, pad, garbage)."""
    counts = row_lengths(rng, rows, cols, density, empty_rows=empty_rows, every_third=every_third)
    return csr_rows(rng, counts, cols, **layout)


def dense_of_csr(val, offsets, col, cols):
    """The float64 dense matrix of a CSR one, repeated positions summed."""
    A = np.zeros((len(offsets) - 1, cols))
    for i in range(len(offsets) - 1):
        for k in range(offsets[i], offsets[i + 1]):
            A[i, col[k]] += val[k]
    return A


def rows_of(offsets):
    """The row of every slot of a CSR pattern: its COO row indices."""
    return np.repeat(np.arange(len(offsets) - 1), np.diff(offsets)).astype(I32)


# ---- arrays sharing memory ----


def one_buffer(placed, nbytes=None):
    """Views into one zeroed byte buffer, one per (array, byte offset) of `placed`, holding the arrays'
    values written in that order (the later one's where they overlap), and the buffer."""
    end = max([at + a.nbytes for a, at in placed], default=0)
    raw = np.zeros(end if nbytes is None else nbytes, np.uint8)
    views = []
    for a, at in placed:
        a = np.asarray(a)
        view = raw[at : at + a.nbytes].view(a.dtype).reshape(a.shape)
        view[...] = a
        views.append(view)
    return views, raw


def aligned_buffer(nbytes, rng=None):
    """A uint8 buffer of nbytes + 64 (zeros, or random bytes from `rng`) and the offset of its first
    32-byte boundary."""
    raw = np.zeros(nbytes + 64, np.uint8) if rng is None else rng.integers(0, 256, nbytes + 64, dtype=np.uint8)
    return raw, -raw.ctypes.data % 32


def misaligned(a, shift):
    """A copy of `a` starting `shift` bytes past a 32-byte boundary, inside a larger buffer."""
    raw, base = aligned_buffer(a.nbytes)
    view = raw[base + shift : base + shift + a.nbytes].view(a.dtype).reshape(a.shape)
    view[...] = a
    return view


def overlapping(a, b):
    """Copies of `a` and `b` that share memory: the last bytes of `a` (up to four) are the first of `b`,
    and hold `b`'s values."""
    (a2, b2), _ = one_buffer([(a, 0), (b, a.nbytes - min(4, b.nbytes))])
    return a2, b2


def output_inside(inp, out):
    """A copy of `inp` and a view `out` 4 bytes into it, `inp` keeping its values; and the buffer."""
    (out2, inp2), raw = one_buffer([(out, 4), (inp, 0)])
    return inp2, out2, raw


# ---- changes to a dict of good arguments ----


def put(key, value):
    """Sets a[key] to `value`, or to value(a[key]) if it is callable."""
    def change(a):
        a[key] = value(a[key]) if callable(value) else value
    return change


def poke(key, index, value):
    """Sets one entry of a copy of a[key]."""
    def change(a):
        a[key] = a[key].copy()
        a[key][index] = value
    return change


def share(out, inp):
    """Puts a[out] and a[inp] in one buffer, a[inp] starting in the last bytes of a[out], both with their
    values (a[inp]'s where they overlap)."""
    def change(a):
        a[out], a[inp] = overlapping(a[out], a[inp])
    return change


def changed(make, *changes):
    """`make` followed by `changes`: a maker of bad arguments."""
    def make_changed():
        a = make()
        for change in changes:
            change(a)
        return a
    return make_changed


# ---- refusals ----


def assert_refused(call, error, outputs, words=(), match=None):
    """call() raises `error`, whose message holds each of `words` and matches the pattern `match`, and
    leaves every array of `outputs` (name -> array) as it was, bit for bit."""
    before = {name: np.array(a, copy=True) for name, a in outputs.items()}
    with pytest.raises(error, match=match) as refused:
        call()
    for w in words:
        assert w in str(refused.value), str(refused.value)
    for name, a in outputs.items():
        assert_bits_equal(np.asarray(a), before[name], f"{name} after a refused call")
    return refused
