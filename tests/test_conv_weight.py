"""Convolution weight conversions: sparsify, densify, pruning by mask, and their argument checks."""

import numpy as np
import pytest

from builders import output_inside
from conftest import assert_bits_equal, backend, reference
from conv_helpers import random_dense_weight, to_sparse

SENTINEL = {np.uint8: 0xAB, np.float32: 12345.0}


def sparse_targets(OC, IC, room):
    """Five target arrays; the per-nonzero ones prefilled so untouched entries show."""
    return [np.full(OC + 1, -7, np.int32), np.full(OC * (IC + 1), -7, np.int16),
            np.full(room, SENTINEL[np.uint8], np.uint8), np.full(room, SENTINEL[np.uint8], np.uint8),
            np.full(room, SENTINEL[np.float32], np.float32)]


def count_nonzeros(W):
    return int(np.count_nonzero((W < 0) | (W > 0)))


NAMES = ["W_idx_OC", "W_idx_IC", "W_idx_X", "W_idx_Y", "W_val"]

SPARSIFY_CASES = {
    "zeros": (3, 2, 3, 0.0),
    "dense": (2, 2, 3, 1.0),
    "K1": (4, 3, 1, 0.5),
    "K5-sparse": (3, 4, 5, 0.2),
    "OC0": (0, 3, 3, 0.5),
    "IC0": (3, 0, 3, 0.5),
    "K256": (1, 1, 256, 0.3),
}


@pytest.mark.parametrize("case", SPARSIFY_CASES.values(), ids=SPARSIFY_CASES.keys())
def test_sparsify_matches_reference_and_numpy(rng, case):
    OC, IC, K, density = case
    W = random_dense_weight(rng, OC, IC, K, density)
    nnz = count_nonzeros(W)
    got = sparse_targets(OC, IC, nnz + 3)
    want = sparse_targets(OC, IC, nnz + 3)
    backend.sparsify_conv2d(OC, IC, K, W, *got)
    reference.sparsify_conv2d(OC, IC, K, W, *want)
    for name, g, w in zip(NAMES, got, want, strict=True):
        assert_bits_equal(g, w, name)
    for name, g, e in zip(NAMES, got, to_sparse(W), strict=True):
        assert_bits_equal(g[: len(e)], e, name)
    for name, g in zip(NAMES[2:], got[2:], strict=True):
        assert_bits_equal(g[nnz:], np.full(3, g.dtype.type(SENTINEL[g.dtype.type])), f"{name} past nnz")


def test_sparsify_dense_3x3_layout():
    W = np.arange(1, 37, dtype=np.float32).reshape(2, 2, 3, 3)
    out = sparse_targets(2, 2, 36)
    backend.sparsify_conv2d(2, 2, 3, W, *out)
    assert out[0].tolist() == [0, 18, 36]
    assert out[1].tolist() == [0, 9, 18, 0, 9, 18]
    coords = [(x, y) for x in range(3) for y in range(3)] * 4
    assert list(zip(out[2].tolist(), out[3].tolist(), strict=True)) == coords
    assert_bits_equal(out[4], W.ravel(), "W_val")


@pytest.mark.parametrize("position", [(0, 0, 0, 0), (2, 1, 2, 0), (3, 2, 1, 2)])
def test_sparsify_single_nonzero(position):
    OC, IC, K = 4, 3, 3
    oc, ic, x, y = position
    W = np.zeros((OC, IC, K, K), np.float32)
    W[position] = -2.5
    out = sparse_targets(OC, IC, 1)
    backend.sparsify_conv2d(OC, IC, K, W, *out)
    assert out[0].tolist() == [0 if o <= oc else 1 for o in range(OC + 1)]
    blocks = out[1].reshape(OC, IC + 1)
    expected = np.zeros((OC, IC + 1), np.int16)
    expected[oc, ic + 1 :] = 1
    assert_bits_equal(blocks, expected, "W_idx_IC")
    assert (out[2][0], out[3][0], out[4][0]) == (x, y, np.float32(-2.5))


def test_negative_zero_and_nan_are_not_stored_and_the_rest_round_trips(rng):
    OC, IC, K = 3, 4, 3
    W = random_dense_weight(rng, OC, IC, K, 0.7)
    W[0, 0, 0, 0] = -0.0
    W[1, 2, 1, 1] = np.nan
    W[2, 3, 2, 2] = -np.nan
    W[2, 0, 0, 1] = np.float32(1e-45)  # smallest subnormal survives
    W[1, 1, 2, 0] = -np.inf
    nnz = count_nonzeros(W)
    out = sparse_targets(OC, IC, nnz)
    backend.sparsify_conv2d(OC, IC, K, W, *out)
    assert out[0][-1] == nnz
    assert not np.isnan(out[4]).any()
    dense = np.zeros_like(W)
    backend.densify_conv2d(OC, IC, K, dense, *out)
    expected = W.copy()
    expected[np.isnan(expected) | (expected == 0)] = 0.0  # +0.0 at -0.0 and NaN
    assert_bits_equal(dense, expected, "densify(sparsify(W))")


def test_densify_assigns_only_stored_positions(rng):
    OC, IC, K = 3, 2, 5
    W = random_dense_weight(rng, OC, IC, K, 0.3)
    weight = to_sparse(W, rng)
    base = rng.standard_normal(W.shape).astype(np.float32)
    got, want = base.copy(), base.copy()
    backend.densify_conv2d(OC, IC, K, got, *weight)
    reference.densify_conv2d(OC, IC, K, want, *weight)
    assert_bits_equal(got, want, "W")
    stored = (W < 0) | (W > 0)
    assert_bits_equal(got[stored], W[stored], "stored positions")
    assert_bits_equal(got[~stored], base[~stored], "other positions")


def test_densify_of_two_entries_for_one_position_keeps_the_later():
    W_idx_OC = np.array([0, 2], np.int32)
    W_idx_IC = np.array([0, 2], np.int16)
    W = np.zeros((1, 1, 2, 2), np.float32)
    backend.densify_conv2d(1, 1, 2, W, W_idx_OC, W_idx_IC, np.array([1, 1], np.uint8), np.array([0, 0], np.uint8),
                           np.array([3.0, 4.0], np.float32))
    assert W[0, 0, 1, 0] == 4.0 and np.count_nonzero(W) == 1


def test_densify_with_no_channels_writes_nothing():
    W = np.full(0, 1.0, np.float32)
    backend.densify_conv2d(0, 3, 3, W, np.zeros(1, np.int32), np.zeros(0, np.int16), np.zeros(0, np.uint8),
                           np.zeros(0, np.uint8), np.zeros(0, np.float32))


def prune(weight, OC, IC, mask, room=None):
    kept = sum(1 for si in range(int(weight[0][-1])) if mask[si] != 0)
    room = kept + 2 if room is None else room
    got, want = sparse_targets(OC, IC, room), sparse_targets(OC, IC, room)
    backend.further_sparsify_conv2d(OC, IC, *weight, *got, mask)
    reference.further_sparsify_conv2d(OC, IC, *weight, *want, mask)
    for name, g, w in zip(NAMES, got, want, strict=True):
        assert_bits_equal(g, w, name + "_new")
    return got, kept


def test_prune_all_ones_reproduces_and_all_zeros_empties(rng):
    OC, IC, K = 4, 3, 3
    W = random_dense_weight(rng, OC, IC, K, 0.5, empty_pairs=[(1, 1), (3, 0)])
    weight = to_sparse(W, rng)
    nnz = len(weight[4])
    kept_all, kept = prune(weight, OC, IC, np.ones(nnz, np.int32))
    assert kept == nnz
    for name, g, w in zip(NAMES, kept_all, weight, strict=True):
        assert_bits_equal(g[: len(w)], w, name + "_new")
    none, kept = prune(weight, OC, IC, np.zeros(nnz, np.int32))
    assert kept == 0
    assert not none[0].any() and not none[1].any()
    assert (none[4] == SENTINEL[np.float32]).all(), "no per-nonzero entry may be written"


def test_prune_random_mask_against_numpy(rng):
    OC, IC, K = 5, 4, 3
    W = random_dense_weight(rng, OC, IC, K, 0.6, empty_pairs=[(2, 2)])
    weight = to_sparse(W)
    nnz = len(weight[4])
    mask = rng.choice(np.array([0, 1, -1, 7], np.int32), size=nnz)
    new, kept = prune(weight, OC, IC, mask)
    # Pruning commutes with densify: zeroing the dropped entries of the dense
    # weight and sparsifying gives the same arrays.
    dropped = np.zeros_like(W)
    kept_values = np.where(mask != 0, weight[4], 0.0).astype(np.float32)
    backend.densify_conv2d(OC, IC, K, dropped, *(weight[:4] + (kept_values,)))
    expected = to_sparse(dropped)
    for name, g, e in zip(NAMES, new, expected, strict=True):
        assert_bits_equal(g[: len(e)], e, name + "_new")


def test_prune_keeps_stored_zero_values_and_empty_pairs():
    # Two pairs: (0, 0) holds values 0.0 and 5.0, (0, 1) holds 6.0; keeping
    # the stored 0.0 and dropping 6.0 leaves (0, 1) with two equal offsets.
    weight = (np.array([0, 3], np.int32), np.array([0, 2, 3], np.int16), np.array([0, 1, 2], np.uint8),
              np.array([0, 1, 2], np.uint8), np.array([0.0, 5.0, 6.0], np.float32))
    new, kept = prune(weight, 1, 2, np.array([1, 0, 0], np.int32))
    assert kept == 1
    assert new[0].tolist() == [0, 1] and new[1].tolist() == [0, 1, 1]
    assert new[4][0] == 0.0


def test_prune_keeping_only_the_last_nonzero():
    OC, IC, K = 3, 2, 2
    W = np.ones((OC, IC, K, K), np.float32)
    weight = to_sparse(W)
    mask = np.zeros(len(weight[4]), np.int32)
    mask[-1] = 1
    new, _ = prune(weight, OC, IC, mask)
    assert new[0].tolist() == [0, 0, 0, 1]
    assert new[1].tolist() == [0, 0, 0, 0, 0, 0, 0, 0, 1]


def test_prune_reads_only_the_stored_part_of_the_mask(rng):
    W = random_dense_weight(rng, 2, 2, 3, 0.5)
    weight = to_sparse(W)
    nnz = len(weight[4])
    mask = np.concatenate([np.ones(nnz, np.int32), np.full(10, 1, np.int32)])
    _, kept = prune(weight, 2, 2, mask)
    assert kept == nnz


# ---- refusals: ValueError naming the argument, nothing written ----


def assert_untouched(arrays, before):
    for name, a, b in zip(NAMES, arrays, before, strict=True):
        assert_bits_equal(a, b, name)


@pytest.mark.parametrize(
    "OC,IC,K,message", [(2, 3, 257, "K = 257"), (2, 3, 0, "K = 0"), (-1, 3, 3, "OC = -1"), (2, -2, 3, "IC = -2")]
)
def test_sparsify_refuses_bad_dimensions(rng, OC, IC, K, message):
    W = random_dense_weight(rng, 2, 3, 3, 0.5)
    out = sparse_targets(2, 3, 54)
    before = [a.copy() for a in out]
    with pytest.raises(ValueError, match=message):
        backend.sparsify_conv2d(OC, IC, K, W, *out)
    assert_untouched(out, before)


@pytest.mark.parametrize("short", ["W_idx_X", "W_idx_Y", "W_val"])
def test_sparsify_refuses_each_short_target(rng, short):
    W = random_dense_weight(rng, 3, 2, 3, 0.6)
    nnz = count_nonzeros(W)
    out = sparse_targets(3, 2, nnz)
    i = NAMES.index(short)
    out[i] = out[i][:-1].copy()
    before = [a.copy() for a in out]
    with pytest.raises(ValueError, match=f"{short} has {nnz - 1} entries"):
        backend.sparsify_conv2d(3, 2, 3, W, *out)
    assert_untouched(out, before)


@pytest.mark.parametrize("count,accepted", [(32767, True), (32768, False)])
def test_sparsify_per_output_channel_limit(count, accepted):
    K = 182  # 33124 kernel positions in one pair
    W = np.zeros((1, 1, K, K), np.float32)
    W.reshape(-1)[:count] = 1.0
    out = sparse_targets(1, 1, count)
    before = [a.copy() for a in out]
    if accepted:
        backend.sparsify_conv2d(1, 1, K, W, *out)
        assert out[0].tolist() == [0, count] and out[1].tolist() == [0, count]
    else:
        with pytest.raises(ValueError, match="output channel 0 of W has 32768 nonzeros"):
            backend.sparsify_conv2d(1, 1, K, W, *out)
        assert_untouched(out, before)


def test_sparsify_and_densify_check_the_dense_size_and_offset_lengths(rng):
    W = random_dense_weight(rng, 2, 3, 3, 0.5)
    out = sparse_targets(2, 3, 54)
    with pytest.raises(ValueError, match="W has 54 elements, but OC \\* IC \\* K \\* K"):
        backend.sparsify_conv2d(3, 3, 3, W, *out)
    out[1] = out[1][:-1].copy()
    with pytest.raises(ValueError, match="W_idx_IC must have shape"):
        backend.sparsify_conv2d(2, 3, 3, W, *out)
    weight = to_sparse(W)
    dense = np.zeros(W.size + 1, np.float32)
    with pytest.raises(ValueError, match="W has 55 elements"):
        backend.densify_conv2d(2, 3, 3, dense, *weight)
    assert not dense.any()


def test_sparsify_outputs_must_be_writable_arrays_of_the_type(rng):
    W = random_dense_weight(rng, 2, 2, 3, 0.5)
    out = sparse_targets(2, 2, 36)
    out[1] = out[1].astype(np.int32)
    with pytest.raises(TypeError, match="W_idx_IC"):
        backend.sparsify_conv2d(2, 2, 3, W, *out)


BAD_WEIGHT = {
    "W_idx_X not below K": (2, 5, 3, "W_idx_X\\[5\\] = 3 is out of range \\[0, 3\\) for K 3"),
    "W_idx_Y not below K": (3, 0, 3, "W_idx_Y\\[0\\] = 3"),
    "W_idx_OC past W_val": (0, 2, 10**6, "W_idx_OC\\[2\\] = 1000000 is out of range"),
    "W_idx_IC decreases": (1, 2, -1, "W_idx_IC\\[2\\] = -1 is below"),
    "W_idx_IC block start": (1, 4, 3, "W_idx_IC\\[4\\] = 3 must be 0"),
}


@pytest.mark.parametrize("which,index,value,message", BAD_WEIGHT.values(), ids=BAD_WEIGHT.keys())
def test_densify_refuses_a_malformed_weight(rng, which, index, value, message):
    OC, IC, K = 2, 3, 3
    W = random_dense_weight(rng, OC, IC, K, 0.8)
    weight = [a.copy() for a in to_sparse(W)]
    weight[which][index] = value
    dense = np.full(W.shape, 9.0, np.float32)
    with pytest.raises(ValueError, match=message):
        backend.densify_conv2d(OC, IC, K, dense, *weight)
    assert (dense == 9.0).all()


def prune_args(rng, OC=3, IC=2, K=3):
    W = random_dense_weight(rng, OC, IC, K, 0.7)
    weight = to_sparse(W)
    nnz = len(weight[4])
    return weight, np.ones(nnz, np.int32), sparse_targets(OC, IC, nnz)


def test_prune_refuses_a_short_mask_and_short_targets(rng):
    weight, mask, new = prune_args(rng)
    before = [a.copy() for a in new]
    with pytest.raises(ValueError, match="mask has"):
        backend.further_sparsify_conv2d(3, 2, *weight, *new, mask[:-1].copy())
    assert_untouched(new, before)
    for i in (2, 3, 4):
        short = list(new)
        short[i] = new[i][:-1].copy()
        with pytest.raises(ValueError, match=f"{NAMES[i]}_new has"):
            backend.further_sparsify_conv2d(3, 2, *weight, *short, mask)
        assert_untouched(new, before)
    # Room for the kept count is enough.
    mask[::2] = 0
    kept = int(np.count_nonzero(mask))
    fitted = list(new[:2]) + [a[:kept].copy() for a in new[2:]]
    backend.further_sparsify_conv2d(3, 2, *weight, *fitted, mask)
    assert fitted[0][-1] == kept


@pytest.mark.parametrize("new_index,old_index", [(0, 0), (1, 1), (4, 4), (2, 3)])
def test_prune_refuses_new_arrays_that_overlap_the_old(rng, new_index, old_index):
    weight, mask, new = prune_args(rng)
    weight = list(weight)
    mask[0] = 0  # room for the kept count even in a one-shorter view
    if NAMES[new_index] == NAMES[old_index]:
        new[new_index] = weight[old_index]  # the very same array
    else:
        new[new_index] = weight[old_index][1:]  # a view into it
    before = [a.copy() for a in weight]
    with pytest.raises(ValueError, match=f"{NAMES[new_index]}_new shares memory with {NAMES[old_index]}"):
        backend.further_sparsify_conv2d(3, 2, *weight, *new, mask)
    assert_untouched(weight, before)


def test_prune_refuses_new_arrays_in_the_mask(rng):
    weight, mask, new = prune_args(rng)
    new[0] = mask[: len(new[0])]
    with pytest.raises(ValueError, match="W_idx_OC_new shares memory with mask"):
        backend.further_sparsify_conv2d(3, 2, *weight, *new, mask)


def test_prune_refuses_a_malformed_old_weight(rng):
    weight, mask, new = prune_args(rng)
    weight = [a.copy() for a in weight]
    weight[1][1] = 30000
    before = [a.copy() for a in new]
    with pytest.raises(ValueError, match="W_idx_IC"):
        backend.further_sparsify_conv2d(3, 2, *weight, *new, mask)
    assert_untouched(new, before)


def test_round_trip_dense_sparse_dense(rng):
    for OC, IC, K, density in ((8, 6, 3, 0.1), (2, 5, 7, 0.9), (1, 1, 1, 1.0)):
        W = random_dense_weight(rng, OC, IC, K, density)
        nnz = count_nonzeros(W)
        out = sparse_targets(OC, IC, nnz)
        backend.sparsify_conv2d(OC, IC, K, W, *out)
        back = np.zeros_like(W)
        backend.densify_conv2d(OC, IC, K, back, *out)
        assert_bits_equal(back, W, "densify(sparsify(W))")


# Argument positions after (OC, IC, K): 0 is W, 1..5 the five sparse arrays. A sparsify target inside W changes the
# count the room was checked against; a densify W over the offsets or coordinates sends its stores outside W.
@pytest.mark.parametrize("function,out_index,in_index", [
    ("sparsify_conv2d", 3, 0), ("sparsify_conv2d", 5, 0), ("sparsify_conv2d", 2, 0),
    ("densify_conv2d", 0, 3), ("densify_conv2d", 0, 2), ("densify_conv2d", 0, 5),
])
def test_conversions_refuse_an_output_sharing_memory_with_an_input(rng, function, out_index, in_index):
    OC, IC, K = 2, 2, 3
    W = random_dense_weight(rng, OC, IC, K, 0.5)
    if function == "sparsify_conv2d":
        arrays = [W, *sparse_targets(OC, IC, count_nonzeros(W))]
    else:
        arrays = [np.zeros_like(W), *to_sparse(W)]
    arrays[in_index], arrays[out_index], raw = output_inside(arrays[in_index], arrays[out_index])
    before = raw.copy()
    names = ["W"] + NAMES
    with pytest.raises(ValueError, match=f"{names[out_index]} shares memory with {names[in_index]}"):
        getattr(backend, function)(OC, IC, K, *arrays)
    assert_bits_equal(raw, before, "the shared buffer")


# Pairs of the five targets (0 offsets, 1 blocks, 2 rows, 3 columns, 4 values) placed in one buffer.
@pytest.mark.parametrize("function", ["sparsify_conv2d", "further_sparsify_conv2d"])
@pytest.mark.parametrize("first,second", [(2, 3), (0, 4), (1, 2)])
def test_conversions_refuse_targets_sharing_memory(rng, function, first, second):
    OC, IC, K = 2, 3, 3
    if function == "sparsify_conv2d":
        W = random_dense_weight(rng, OC, IC, K, 0.5)
        targets = list(sparse_targets(OC, IC, count_nonzeros(W)))
        call = lambda: backend.sparsify_conv2d(OC, IC, K, W, *targets)  # noqa: E731
    else:
        weight, mask, targets = prune_args(rng)
        call = lambda: backend.further_sparsify_conv2d(3, 2, *weight, *targets, mask)  # noqa: E731
    suffix = "" if function == "sparsify_conv2d" else "_new"
    targets[first], targets[second], raw = output_inside(targets[first], targets[second])
    before = raw.copy()
    with pytest.raises(ValueError, match=f"{NAMES[first]}{suffix} shares memory with {NAMES[second]}{suffix}"):
        call()
    assert_bits_equal(raw, before, "the shared buffer")
