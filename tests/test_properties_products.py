"""Generated arguments for the products, csr_add and transpose: well-formed ones give the scalar reference's
output bit for bit and write nowhere else; inputs in other layouts are copied and give the same output;
malformed ones are refused with the documented error before any byte of any argument changes."""

import re

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from builders import aligned_buffer
from conftest import assert_bits_equal, backend
from product_strategies import CASES, DAMAGE, INPUT_VIEWS, LONG_CASES, Subclass, bits, input_views, inputs, poked
from trela._functions import FUNCTIONS

FNS = sorted(CASES)


def test_cases_cover_every_product_and_the_transpose():
    assert FNS == sorted(f.name for f in FUNCTIONS if f.family in ("products", "transpose"))
    assert sorted(LONG_CASES) == sorted(f.name for f in FUNCTIONS if f.family == "products")

# Deterministic: the same examples on every run and under the sanitizer build. The `threads` fixture holds
# its limit for all examples of a test, so sharing it between them is what is wanted.
PROPERTY = settings(derandomize=True, database=None, deadline=None, max_examples=50,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                           HealthCheck.data_too_large])


def guarded(a, rng, offset):
    """`a`'s values in a buffer with random bytes before and after it, starting `offset` bytes past a
    32-byte boundary; returns the view and a check that the bytes around it are unchanged."""
    raw, base = aligned_buffer(a.nbytes + 64, rng)
    start = base + 32 + offset
    view = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    view[...] = a
    outside = np.concatenate([raw[:start], raw[start + a.nbytes:]])

    def untouched():
        after = np.concatenate([raw[:start], raw[start + a.nbytes:]])
        assert np.array_equal(after, outside), "bytes next to the output were written"
    return view, untouched


def snapshot(args):
    return [(a.shape, a.dtype.str, a.tobytes()) if isinstance(a, np.ndarray) else repr(a) for a in args]


@pytest.mark.parametrize("fn", FNS)
@PROPERTY
@given(data=st.data())
def test_well_formed_arguments_match_the_reference(threads, fn, data):
    case = data.draw(CASES[fn], label="case")
    # The output on a 32-byte boundary, or 4 or 16 bytes past one (the transpose's tiles care).
    offset = data.draw(st.sampled_from([0, 4, 16]), label="output offset")
    out, untouched = guarded(case.args[case.output], np.random.default_rng(offset), offset)
    if data.draw(st.booleans(), label="output of an array subclass"):
        out = out.view(Subclass)  # the results land in the caller's own memory all the same
    args = case.with_args(**{case.output: out}).call_args()
    before = snapshot([a for a in args if a is not out])
    assert getattr(backend, fn)(*args) is None
    assert_bits_equal(out, case.expected, case.output)
    untouched()
    assert snapshot([a for a in args if a is not out]) == before, "an input was written"


@pytest.mark.parametrize("fn", FNS)
@settings(PROPERTY, max_examples=50)
@given(data=st.data())
def test_inputs_in_other_layouts_are_copied(fn, data):
    case = data.draw(CASES[fn], label="case")
    views = {}
    for name in inputs(case):
        kind = data.draw(st.sampled_from(["as given"] + input_views(case.args[name])), label=name)
        if kind != "as given":
            views[name] = INPUT_VIEWS[kind](data.draw, case.args[name])
    out = np.array(case.args[case.output], copy=True)
    getattr(backend, fn)(*case.with_args(**views, **{case.output: out}).call_args())
    assert_bits_equal(out, case.expected, case.output)


# Alone and on a team: the checks of long or batched patterns split over the team.
@pytest.mark.parametrize("threads", [1, 3], indirect=True, ids=lambda t: f"threads={t}")
@pytest.mark.parametrize("fn", FNS)
@settings(PROPERTY, max_examples=150)
@given(data=st.data())
def test_malformed_arguments_are_refused_and_change_nothing(threads, fn, data):
    case = data.draw(CASES[fn], label="case")
    # Random bits in the output, NaN payloads included, so any write shows.
    out = case.args[case.output]
    case = case.with_args(**{case.output: bits(np.random.default_rng(out.size), out.shape)})
    parts = {kind: targets(case) for kind, (targets, _) in DAMAGE.items()}
    kind = data.draw(st.sampled_from([k for k in DAMAGE if parts[k]]), label="damage")
    event(kind)
    part = data.draw(st.sampled_from(parts[kind]), label="part")
    bad, error = DAMAGE[kind][1](data.draw, case, part)
    args = bad.call_args()
    before = snapshot(args)
    with pytest.raises(error) as refused:
        getattr(backend, fn)(*args)
    message = str(refused.value)
    assert any(re.search(rf"\b{name}\b", message) for name in case.args), message
    assert snapshot(args) == before, "a refused call changed an argument"


@pytest.mark.parametrize("fn", sorted(LONG_CASES))
@settings(PROPERTY, max_examples=8)
@given(data=st.data())
def test_one_bad_index_anywhere_in_a_long_pattern_is_found(threads, fn, data):
    # Long enough for the range check to run split over the team: a bad entry in any thread's share, at a
    # share's edge included, must be found and named.
    case = data.draw(LONG_CASES[fn], label="case")
    out = np.array(case.args[case.output], copy=True)
    getattr(backend, fn)(*case.with_args(**{case.output: out}).call_args())
    assert_bits_equal(out, case.expected, case.output)

    name = data.draw(st.sampled_from([n for n, _, _ in case.index]), label="index array")
    read, bound = next((r, b) for n, r, b in case.index if n == name)
    # Anywhere, or next to where a share of 1 to 7 threads ends (rounded either way).
    edges = sorted({k * read.size // t + c + d for t in range(1, 8) for k in range(1, t) for c in (0, 1)
                    for d in (-1, 0)})
    position = int(read[data.draw(st.one_of(st.sampled_from(edges), st.integers(0, read.size - 1)),
                                  label="position")])
    value = data.draw(st.sampled_from([-1, -(2**31), bound, 2**31 - 1]), label="value")
    noise = bits(np.random.default_rng(0), out.shape)
    bad = case.with_args(**{name: poked(case.args[name], position, value), case.output: noise})
    args = bad.call_args()
    before = snapshot(args)
    with pytest.raises(ValueError) as refused:
        getattr(backend, fn)(*args)
    row, column = divmod(position, case.args[name].shape[-1])
    where = f"{name}[{row}][{column}]" if case.args[name].ndim == 2 else f"{name}[{position}]"
    assert f"{where} = {value} is out of range" in str(refused.value)
    assert snapshot(args) == before, "a refused call changed an argument"


BIG = 2**31 - 1  # the largest axis a kernel can index
F32, I32 = np.float32, np.int32


def one_slot(*shape):
    return np.full(shape, np.nan, F32)


# (function, arguments with an empty array whose other axis is 2^31 - 1, the output afterwards): the
# largest dimension that fits is taken as it is, neither refused nor narrowed.
BIGGEST_EMPTY = [
    ("spmm", [np.ones(1, F32), np.array([0, 1], I32), np.array([BIG - 1], I32), np.zeros((BIG, 0), F32),
              np.zeros((1, 0), F32)], np.zeros((1, 0), F32)),
    ("csr_add", [np.zeros(0, F32), np.zeros(1, I32), np.zeros(0, I32), np.zeros((0, BIG), F32)],
     np.zeros((0, BIG), F32)),
    ("transpose", [np.zeros((BIG, 0), F32), np.zeros((0, BIG), F32), 8], np.zeros((0, BIG), F32)),
    ("transpose", [np.zeros((0, BIG), F32), np.zeros((BIG, 0), F32), 2**31 - 8], np.zeros((BIG, 0), F32)),
] + [
    # r = 0: the one slot, at the last row of BT, receives an empty dot product.
    (fn, [np.zeros((1, 0), F32), np.zeros((BIG, 0), F32), rows, np.array([BIG - 1], I32), one_slot(1)],
     one_slot(1) if fn == "sddmm_v3" else np.zeros(1, F32))
    for fn, rows in [("sddmm", np.array([0, 1], I32)), ("sddmm_v2", np.array([0, 1], I32)),
                     ("sddmm_v3", np.array([0, 1], I32)), ("sddmm_coo", np.zeros(1, I32)),
                     ("sddmm_coo_v2", np.zeros(1, I32))]
] + [
    (fn, [np.zeros((1, 1, 0), F32), np.zeros((1, BIG, 0), F32), rows, np.array([[BIG - 1]], I32), one_slot(1, 1)],
     np.zeros((1, 1), F32))
    for fn, rows in [("same_nnz_bsddmm", np.array([[0, 1]], I32)), ("same_nnz_bsddmm_coo", np.zeros((1, 1), I32))]
] + [
    ("same_nnz_bspmm", [np.ones((1, 1), F32), np.array([[0, 1]], I32), np.array([[BIG - 1]], I32),
                        np.zeros((1, BIG, 0), F32), np.zeros((1, 1, 0), F32)], np.zeros((1, 1, 0), F32)),
]


@pytest.mark.parametrize("fn,args,expected", BIGGEST_EMPTY, ids=[f"{c[0]}-{i}" for i, c in enumerate(BIGGEST_EMPTY)])
def test_largest_dimension_that_fits_is_accepted(fn, args, expected):
    out = [a for a in args if isinstance(a, np.ndarray)][-1]  # the output is the last array
    assert getattr(backend, fn)(*args) is None
    assert_bits_equal(out, expected, "output")


# Three problems, the first empty, the second with one fault, and nothing that an index could address
# (r = 0 for the product, q = 0 for the sampled product). The batch check once flagged every empty problem
# here, named none since the first was sound, and passed the second problem's fault to the kernel.
LATER_PROBLEM = {
    "same_nnz_bspmm": ("A_row_offsets", "A_col_idx", lambda off, col: [
        np.ones((3, 1), F32), off, col, np.zeros((3, 0, 2), F32), np.zeros((3, 3, 2), F32)]),
    "same_nnz_bsddmm": ("C_row_offsets", "C_col_idx", lambda off, col: [
        np.ones((3, 3, 2), F32), np.zeros((3, 0, 2), F32), off, col, np.zeros((3, 1), F32)]),
}
# (offsets of the second problem, what the message names)
LATER_FAULTS = [([-1, 0, 0, 0], "offsets[1][0] = -1"), ([0, 0, 0, 5], "offsets[1][3] = 5"),
                ([0, 1, 0, 0], "offsets[1][2] = 0"), ([0, 1, 1, 1], "idx[1][0] = 0")]


@pytest.mark.parametrize("fn", sorted(LATER_PROBLEM))
@pytest.mark.parametrize("second,named", LATER_FAULTS, ids=[f[1] for f in LATER_FAULTS])
def test_fault_in_a_later_problem_behind_empty_ones_is_found(fn, second, named):
    off_name, idx_name, make = LATER_PROBLEM[fn]
    args = make(np.array([[0, 0, 0, 0], second, [0, 0, 0, 0]], I32), np.zeros((3, 1), I32))
    args[-1] = bits(np.random.default_rng(1), args[-1].shape)
    before = snapshot(args)
    with pytest.raises(ValueError) as refused:
        getattr(backend, fn)(*args)
    name = off_name if named.startswith("offsets") else idx_name
    assert name + named[named.index("["):] in str(refused.value), str(refused.value)
    assert snapshot(args) == before, "a refused call changed an argument"
