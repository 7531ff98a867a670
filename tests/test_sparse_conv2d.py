"""Batch-vectorized sparse convolutions (stride 1 and 2), forward and backward."""

import os
import subprocess
import sys

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from builders import assert_refused, overlapping, poke, put
from conftest import SANITIZED, assert_bits_equal, backend, cache_of, reference, team_of
from conv_helpers import conv_backward64, conv_forward64, output_side, random_dense_weight, to_sparse

FORWARD = {
    1: (backend.sparse_conv2d_vectorized_forward_stride_1, reference.conv2d_forward_stride_1),
    2: (backend.sparse_conv2d_vectorized_forward_stride_2, reference.conv2d_forward_stride_2),
}
BACKWARD = {
    1: (backend.sparse_conv2d_vectorized_backward_stride_1, reference.conv2d_backward_stride_1),
    2: (backend.sparse_conv2d_vectorized_backward_stride_2, reference.conv2d_backward_stride_2),
}

# (IC, OC, M, N, K, padding): each names what it reaches at stride 1 / stride 2.
GEOMETRY = {
    "K1": (3, 2, 5, 6, 1, 0),
    "K3p1-7cols": (2, 3, 7, 7, 3, 1),  # ON 7 = one group of four + 3 singles; stride 2: OM 4 from M 7
    "K3p1-3cols": (4, 2, 8, 3, 3, 1),  # fewer than four columns; stride 2: M 8 -> OM 4, row 7 via row 2 only
    "K5p2-9cols": (2, 2, 6, 9, 5, 2),  # 4*2 + 1 columns
    "K3p2-wide": (1, 3, 4, 13, 3, 2),  # padding above (K - 1) / 2: windows partly in the padding
    "K5p2-M1": (2, 2, 1, 5, 5, 2),  # one input row: only kernel row 2 reaches it
    "K3p0-empty": (2, 2, 1, 11, 3, 0),  # OM = 0 at both strides: nothing written
    "K5p0-negative": (2, 2, 1, 2, 5, 0),  # M + 2p - K + 1 < 0: an empty output, no crash
    "K7p2-past-image": (2, 2, 3, 3, 7, 2),  # kernel rows past the padded image; stride 2: floor(-1/2) bound
    "K5p1-odd": (3, 2, 9, 10, 5, 1),
}
BATCHES = [1, 7, 8, 9, 13]


def make_case(rng, IC, OC, M, N, K, padding, stride, B, density=0.6, shuffle=True):
    # Pair (0, 0) is always empty; so is output channel OC - 1 when OC > 2.
    empty = [(0, 0)] + ([(OC - 1, ic) for ic in range(IC)] if OC > 2 else [])
    W = random_dense_weight(rng, OC, IC, K, density, empty_pairs=empty)
    weight = to_sparse(W, rng if shuffle else None)
    X = rng.standard_normal((IC, M, N, B)).astype(np.float32)
    OM, ON = output_side(M, K, padding, stride), output_side(N, K, padding, stride)
    out = rng.standard_normal((OC, OM, ON, B)).astype(np.float32)
    return X, weight, out


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("B", BATCHES)
@pytest.mark.parametrize("geometry", GEOMETRY.values(), ids=GEOMETRY.keys())
def test_forward_matches_reference(rng, threads, stride, B, geometry):
    IC, OC, M, N, K, padding = geometry
    X, weight, O0 = make_case(rng, IC, OC, M, N, K, padding, stride, B)
    kernel, ref = FORWARD[stride]
    O, O_ref = O0.copy(), O0.copy()
    kernel(X, *weight, O, K, padding)
    ref(X, *weight, O_ref, padding)
    assert_bits_equal(O, O_ref, "O")


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("B", BATCHES)
@pytest.mark.parametrize("geometry", GEOMETRY.values(), ids=GEOMETRY.keys())
def test_backward_matches_reference(rng, threads, stride, B, geometry):
    IC, OC, M, N, K, padding = geometry
    X, weight, dLdO = make_case(rng, IC, OC, M, N, K, padding, stride, B)
    kernel, ref = BACKWARD[stride]
    # Non-zero starting gradients: both outputs are added into.
    dLdX0 = rng.standard_normal(X.shape).astype(np.float32)
    dLdW0 = rng.standard_normal(len(weight[4])).astype(np.float32)
    dLdX, dLdW = dLdX0.copy(), dLdW0.copy()
    dLdX_ref, dLdW_ref = dLdX0.copy(), dLdW0.copy()
    kernel(X, *weight, dLdO, dLdX, dLdW, K, padding)
    ref(X, *weight, dLdO, dLdX_ref, dLdW_ref, padding)
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")
    assert_bits_equal(dLdW, dLdW_ref, "dLdW_val")


# Wide rows and long batches: the kernels hold blocks of up to twelve pixel
# vectors in registers over a channel's whole list, a tile of columns at a
# time, and run the weight-gradient chains of a channel side by side. These
# reach blocks of every width, batch chunks of one to twelve vectors plus a
# tail (105 samples: thirteen vectors in two passes of seven and six), tiles
# that end inside a row, several column segments at the borders and both
# column parities of the stride-2 input gradient.
# (IC, OC, M, N, K, padding, B)
WIDE = {
    "B40-N29": (3, 5, 9, 29, 3, 1, 40),
    "B19-K5p2": (4, 3, 6, 27, 5, 2, 19),
    "B24-N31": (2, 4, 5, 31, 3, 1, 24),
    "B64-p0": (3, 2, 4, 33, 3, 0, 64),
    "B8-K7p4": (2, 3, 7, 26, 7, 4, 8),
    "B57-N50": (2, 2, 3, 50, 3, 1, 57),
    "B105-N9": (3, 4, 5, 9, 3, 1, 105),
    "B96-N7": (2, 3, 4, 7, 3, 1, 96),
    # Large enough that every pass runs on a team (smaller calls run alone).
    "B40-team": (8, 7, 20, 30, 3, 1, 40),
    # Deep-layer shape: the passes cut the channels into blocks whose lists
    # fit in a quarter of the L2, and split 4 rows of 192 channels over the
    # team in (row, channel) pairs that straddle rows and blocks.
    "C192-4x4": (160, 192, 4, 4, 3, 1, 9),
    # Small enough to be listed a channel at a time, and tall: 40 rows of
    # three column segments make more runs of a list than are kept at once.
    "B16-M40-tall": (2, 3, 40, 5, 3, 1, 16),
}


def assert_passes_match_reference(rng, stride, X, weight, dLdO, K, padding):
    """Both passes, added into random outputs, equal the reference's bit for bit."""
    O0 = rng.standard_normal(dLdO.shape).astype(np.float32)
    O, O_ref = O0.copy(), O0.copy()
    FORWARD[stride][0](X, *weight, O, K, padding)
    FORWARD[stride][1](X, *weight, O_ref, padding)
    assert_bits_equal(O, O_ref, "O")
    dLdX0 = rng.standard_normal(X.shape).astype(np.float32)
    dLdW0 = rng.standard_normal(len(weight[4])).astype(np.float32)
    dLdX, dLdW = dLdX0.copy(), dLdW0.copy()
    dLdX_ref, dLdW_ref = dLdX0.copy(), dLdW0.copy()
    BACKWARD[stride][0](X, *weight, dLdO, dLdX, dLdW, K, padding)
    BACKWARD[stride][1](X, *weight, dLdO, dLdX_ref, dLdW_ref, padding)
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")
    assert_bits_equal(dLdW, dLdW_ref, "dLdW_val")


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("case", WIDE.values(), ids=WIDE.keys())
def test_wide_rows_and_batches_match_reference(rng, threads, stride, case):
    IC, OC, M, N, K, padding, B = case
    X, weight, dLdO = make_case(rng, IC, OC, M, N, K, padding, stride, B, density=0.7)
    assert_passes_match_reference(rng, stride, X, weight, dLdO, K, padding)


# Past a 128-byte cache, every case above (sources of 144 bytes and more)
# takes the passes that list the whole weight by output and by input channel
# and walk the image in tiles of columns, instead of listing one channel at
# a time.
PAST_CACHE = {**WIDE, **{name: (*geometry, 9) for name, geometry in GEOMETRY.items()}}


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("case", PAST_CACHE.values(), ids=PAST_CACHE.keys())
def test_sources_past_the_cache_match_reference(rng, threads, stride, case):
    IC, OC, M, N, K, padding, B = case
    X, weight, dLdO = make_case(rng, IC, OC, M, N, K, padding, stride, B, density=0.7)
    with cache_of(128):
        assert_passes_match_reference(rng, stride, X, weight, dLdO, K, padding)


@pytest.mark.parametrize("stride", [1, 2])
def test_output_channels_of_unequal_counts_match_reference(rng, threads, stride):
    # Two dense output channels, one empty, the rest nearly so: the threads
    # take unequal numbers of channels. Large enough to run on a team.
    IC, OC, M, N, K, padding, B = 8, 7, 24, 40, 3, 1, 64
    W = random_dense_weight(rng, OC, IC, K, 0.03)
    W[:2] = rng.standard_normal((2, IC, K, K)).astype(np.float32)
    W[3] = 0.0
    weight = to_sparse(W, rng)
    X = rng.standard_normal((IC, M, N, B)).astype(np.float32)
    OM, ON = output_side(M, K, padding, stride), output_side(N, K, padding, stride)
    dLdO = rng.standard_normal((OC, OM, ON, B)).astype(np.float32)
    assert_passes_match_reference(rng, stride, X, weight, dLdO, K, padding)


# Input channels of a few nonzeros each among 100 (most groups empty, found
# sixteen offsets at a time, 100 not a multiple of sixteen): nonzeros in the
# first and last channel, on both sides of the boundaries 16 and 32, several
# in one group, and an empty output channel.
SPARSE_GROUPS = {0: [99], 1: [0, 99], 2: [15, 16, 17], 3: [31, 32, 47, 48, 48], 4: [], 5: [5, 5, 5, 80]}


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("K,padding", [(1, 0), (3, 1)])
def test_input_channels_of_mostly_empty_groups_match_reference(rng, threads, stride, K, padding):
    IC, OC, M, N, B = 100, len(SPARSE_GROUPS), 5, 6, 11
    W = np.zeros((OC, IC, K, K), np.float32)
    for oc, ics in SPARSE_GROUPS.items():
        for ic in ics:
            W[oc, ic, rng.integers(K), rng.integers(K)] = rng.standard_normal()
    weight = to_sparse(W, rng)
    X = rng.standard_normal((IC, M, N, B)).astype(np.float32)
    OM, ON = output_side(M, K, padding, stride), output_side(N, K, padding, stride)
    dLdO = rng.standard_normal((OC, OM, ON, B)).astype(np.float32)
    assert_passes_match_reference(rng, stride, X, weight, dLdO, K, padding)


@pytest.mark.parametrize("stride", [1, 2])
def test_output_channels_that_share_stored_positions_match_reference(rng, threads, stride):
    # Output channel 1 reads the very positions of channel 0: every weight
    # gradient there takes two sums, which must arrive in output-channel
    # order.
    IC, OC, M, N, K, padding, B = 3, 2, 6, 14, 3, 1, 13
    X, (W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val), dLdO = make_case(
        rng, IC, OC, M, N, K, padding, stride, B, density=0.8
    )
    W_idx_IC[IC + 1 :] = W_idx_IC[: IC + 1]
    W_idx_OC[1] = 0
    weight = (W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val)
    assert_passes_match_reference(rng, stride, X, weight, dLdO, K, padding)


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("B", [5, 16, 19])
def test_reference_and_kernels_agree_with_float64(rng, stride, B):
    IC, OC, M, N, K, padding = 3, 4, 9, 8, 3, 1
    X, weight, dLdO = make_case(rng, IC, OC, M, N, K, padding, stride, B)
    O = np.zeros_like(dLdO)
    FORWARD[stride][0](X, *weight, O, K, padding)
    O_ref = np.zeros_like(dLdO)
    FORWARD[stride][1](X, *weight, O_ref, padding)
    expected = conv_forward64(X, weight, OC, K, padding, stride)
    np.testing.assert_allclose(O_ref, expected, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(O, expected, rtol=1e-5, atol=1e-5)

    dLdX64, dLdW64 = conv_backward64(X, weight, dLdO, K, padding, stride)
    for fn in BACKWARD[stride]:
        dLdX = np.zeros_like(X)
        dLdW = np.zeros(len(weight[4]), np.float32)
        if fn is BACKWARD[stride][0]:
            fn(X, *weight, dLdO, dLdX, dLdW, K, padding)
        else:
            fn(X, *weight, dLdO, dLdX, dLdW, padding)
        np.testing.assert_allclose(dLdX, dLdX64, rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(dLdW, dLdW64, rtol=1e-5, atol=1e-4 * np.sqrt(B * M * N))


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("geometry", GEOMETRY.values(), ids=GEOMETRY.keys())
def test_backward_is_adjoint_of_forward(rng, stride, geometry):
    IC, OC, M, N, K, padding = geometry
    X, weight, dLdO = make_case(rng, IC, OC, M, N, K, padding, stride, 11)
    O = np.zeros_like(dLdO)
    FORWARD[stride][0](X, *weight, O, K, padding)
    dLdX = np.zeros_like(X)
    dLdW = np.zeros(len(weight[4]), np.float32)
    BACKWARD[stride][0](X, *weight, dLdO, dLdX, dLdW, K, padding)
    lhs = np.dot(dLdO.ravel().astype(np.float64), O.ravel())
    rhs = np.dot(dLdX.ravel().astype(np.float64), X.ravel())
    scale = np.abs(dLdO.ravel()).astype(np.float64) @ np.abs(O.ravel()) + 1.0
    assert abs(lhs - rhs) <= 1e-5 * scale, (lhs, rhs)


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("channels", [(1, 2), (2, 1), (7, 5)], ids=lambda c: f"IC{c[0]}-OC{c[1]}")
def test_results_do_not_depend_on_thread_count(rng, stride, channels):
    IC, OC = channels
    X, weight, dLdO = make_case(rng, IC, OC, 9, 9, 3, 1, stride, 12)
    results = []
    for t in (1, 3, 8):
        with threadpool_limits(limits=t, user_api="openmp"):
            O = np.zeros_like(dLdO)
            FORWARD[stride][0](X, *weight, O, 3, 1)
            dLdX = np.zeros_like(X)
            dLdW = np.zeros(len(weight[4]), np.float32)
            BACKWARD[stride][0](X, *weight, dLdO, dLdX, dLdW, 3, 1)
        results.append((O, dLdX, dLdW))
    for O, dLdX, dLdW in results[1:]:
        assert_bits_equal(O, results[0][0], "O")
        assert_bits_equal(dLdX, results[0][1], "dLdX")
        assert_bits_equal(dLdW, results[0][2], "dLdW_val")


@pytest.mark.parametrize("stride", [1, 2])
def test_empty_weight_changes_nothing(rng, threads, stride):
    IC, OC, M, N, K, padding, B = 3, 2, 6, 6, 3, 1, 9
    empty = (np.zeros(OC + 1, np.int32), np.zeros(OC * (IC + 1), np.int16), np.zeros(0, np.uint8),
             np.zeros(0, np.uint8), np.zeros(0, np.float32))
    X = rng.standard_normal((IC, M, N, B)).astype(np.float32)
    OM, ON = output_side(M, K, padding, stride), output_side(N, K, padding, stride)
    O0 = rng.standard_normal((OC, OM, ON, B)).astype(np.float32)
    O = O0.copy()
    FORWARD[stride][0](X, *empty, O, K, padding)
    assert_bits_equal(O, O0, "O")
    dLdX0 = rng.standard_normal(X.shape).astype(np.float32)
    dLdX = dLdX0.copy()
    BACKWARD[stride][0](X, *empty, O0, dLdX, np.zeros(0, np.float32), K, padding)
    assert_bits_equal(dLdX, dLdX0, "dLdX")


@pytest.mark.parametrize("stride", [1, 2])
def test_entries_past_the_stored_count_keep_their_gradient(rng, threads, stride):
    IC, OC, M, N, K, padding, B = 2, 3, 7, 7, 3, 1, 10
    X, weight, dLdO = make_case(rng, IC, OC, M, N, K, padding, stride, B)
    extra = 5
    longer = weight[:2] + tuple(np.concatenate([a, np.ones(extra, a.dtype)]) for a in weight[2:])
    dLdW0 = rng.standard_normal(len(longer[4])).astype(np.float32)
    dLdW, dLdW_ref = dLdW0.copy(), dLdW0.copy()
    dLdX, dLdX_ref = np.zeros_like(X), np.zeros_like(X)
    BACKWARD[stride][0](X, *longer, dLdO, dLdX, dLdW, K, padding)
    BACKWARD[stride][1](X, *longer, dLdO, dLdX_ref, dLdW_ref, padding)
    assert_bits_equal(dLdW[-extra:], dLdW0[-extra:], "dLdW_val past the stored count")
    assert_bits_equal(dLdW, dLdW_ref, "dLdW_val")
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")


def shared_weight(rng, OC, IC, nnz, K):
    """OC output channels that all group the same nnz stored positions, each
    cutting them into its input channels at points of its own, so one
    position lies under different input channels for different channels."""
    W_idx_OC = np.zeros(OC + 1, np.int32)
    W_idx_OC[-1] = nnz
    cuts = np.sort(rng.integers(0, nnz + 1, (OC, IC - 1)), axis=1)
    W_idx_IC = np.concatenate([np.zeros((OC, 1)), cuts, np.full((OC, 1), nnz)], axis=1).astype(np.int16).ravel()
    return (W_idx_OC, W_idx_IC, rng.integers(0, K, nnz).astype(np.uint8), rng.integers(0, K, nnz).astype(np.uint8),
            rng.standard_normal(nnz).astype(np.float32))


def conv_case(rng, weight, IC, OC, M, N, K, padding, stride, B):
    X = rng.standard_normal((IC, M, N, B)).astype(np.float32)
    OM, ON = output_side(M, K, padding, stride), output_side(N, K, padding, stride)
    return X, weight, rng.standard_normal((OC, OM, ON, B)).astype(np.float32)


@pytest.mark.parametrize("stride", [1, 2])
def test_gradient_of_a_position_under_several_input_channels_sums_by_output_channel(rng, threads, stride):
    # Five output channels group the same positions, each under input
    # channels of its own choosing: the five sums of a weight gradient must
    # arrive in output-channel order, not input-channel order, whichever
    # thread holds which input channel.
    IC, OC, M, N, K, padding, B = 3, 5, 6, 7, 3, 1, 13
    weight = shared_weight(rng, OC, IC, 40, K)
    assert_passes_match_reference(rng, stride, *conv_case(rng, weight, IC, OC, M, N, K, padding, stride, B), K, padding)


@pytest.mark.parametrize("stride", [1, 2])
def test_output_channels_past_one_piece_match_reference(rng, stride):
    # 130 channels over the same 32767 positions group more than the passes
    # take at once (2^22), so they run in two pieces; dLdX and each weight
    # gradient carry sums from both, and in output-channel order.
    IC, OC, M, N, K, padding, B = 2, 130, 2, 2, 2, 0, 9
    weight = shared_weight(rng, OC, IC, 32767, K)
    with team_of(3):
        assert_passes_match_reference(rng, stride, *conv_case(rng, weight, IC, OC, M, N, K, padding, stride, B), K,
                                      padding)


def _stored_count_below_w_val(weight, extra):
    return weight[:2] + tuple(np.concatenate([a, np.ones(extra, a.dtype)]) for a in weight[2:])


def _groups_past_the_stored_count(weight, extra):
    # The last output channel's groups run `extra` positions past W_idx_OC[OC]:
    # those entries have gradients too.
    W_idx_OC, W_idx_IC, *rest = _stored_count_below_w_val(weight, extra)
    W_idx_IC = W_idx_IC.copy()
    W_idx_IC[-1] += extra // 2
    return (W_idx_OC, W_idx_IC, *rest)


def _gaps_between_output_channels(weight, extra):
    # Every output channel's positions start `gap` past the end of the one
    # before: the positions between are held by no group.
    W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val = weight
    gap = 3
    counts = np.diff(W_idx_OC)
    starts = W_idx_OC[:-1] + gap * np.arange(len(counts))
    moved = np.concatenate([np.arange(s, s + c) for s, c in zip(starts, counts, strict=True)]).astype(np.int64)
    size = int(W_idx_OC[-1]) + gap * len(counts)
    arrays = [np.ones(size, a.dtype) for a in (W_idx_X, W_idx_Y, W_val)]
    for new, old in zip(arrays, (W_idx_X, W_idx_Y, W_val), strict=True):
        new[moved] = old
    W_idx_OC = np.append(starts, size).astype(np.int32)
    return (W_idx_OC, W_idx_IC, *arrays)


# (weight with W_val longer than its stored count, extra dLdW_val entries past W_val)
LONG_BUFFERS = {
    "gaps between output channels": (_gaps_between_output_channels, 0),
    "W_val longer": (_stored_count_below_w_val, 0),
    "dLdW_val longer than W_val": (lambda w, extra: w, 3000),
    "both": (_stored_count_below_w_val, 3000),
    "groups past the stored count": (_groups_past_the_stored_count, 0),
}

# Bits that a fold of zeros would change: -0.0 turns into +0.0, a signalling
# NaN into a quiet one.
KEEP = np.array([0x80000000, 0x7F800001, 0xFFA00005, 0x7FC12345, 0xFF800000, 0x3FC00000], np.uint32).view(np.float32)


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("layout", LONG_BUFFERS.values(), ids=LONG_BUFFERS.keys())
def test_long_gradient_buffers_keep_the_entries_no_group_reaches(rng, threads, stride, layout):
    # K5p1 on a 3 x 3 image: kernel rows and columns 0 and 4 reach nothing,
    # so some entries take a gradient of exactly zero.
    IC, OC, M, N, K, padding, B = 3, 4, 3, 3, 5, 1, 9
    X, weight, dLdO = make_case(rng, IC, OC, M, N, K, padding, stride, B, density=0.5)
    extend, extra_dLdW = layout
    weight = extend(weight, 4000)
    W_idx_OC, W_idx_IC = weight[:2]
    reach = max([int(W_idx_OC[-1])] + [int(W_idx_OC[oc]) + int(W_idx_IC[oc * (IC + 1) + IC]) for oc in range(OC)])
    length = len(weight[4]) + extra_dLdW
    # Within reach: random gradients, a -0.0 and a NaN among them; past it, the bits above over and over.
    dLdW0 = np.resize(KEEP, length)
    dLdW0[:reach] = rng.standard_normal(reach).astype(np.float32)
    dLdW0[: min(reach, 4)] = KEEP[[0, 0, 3, 1]][: min(reach, 4)]
    # Positions below reach that no group holds take the zero their sums start from: -0.0 turns into +0.0.
    held = np.zeros(reach, bool)
    for oc in range(OC):
        held[W_idx_OC[oc] : W_idx_OC[oc] + W_idx_IC[oc * (IC + 1) + IC]] = True
    dLdW0[:reach][~held] = KEEP[0]
    dLdW, dLdW_ref = dLdW0.copy(), dLdW0[: len(weight[4])].copy()
    dLdX, dLdX_ref = np.zeros_like(X), np.zeros_like(X)
    BACKWARD[stride][0](X, *weight, dLdO, dLdX, dLdW, K, padding)
    BACKWARD[stride][1](X, *weight, dLdO, dLdX_ref, dLdW_ref, padding)
    assert_bits_equal(dLdW[reach:], dLdW0[reach:], "dLdW_val past what the groups reach")
    assert_bits_equal(dLdW[: len(weight[4])], dLdW_ref, "dLdW_val")
    assert_bits_equal(dLdX, dLdX_ref, "dLdX")


# 512 output channels that all group the same 32767 positions: 16.8 million
# grouped positions from 0.2 MB of input. Listed all at once they took 0.78
# GiB in the forward pass and 2.5 GiB in the backward; worked through in
# pieces the passes keep below 192 and 528 MiB. The call runs under an
# address-space limit of the budget above what the process holds before it.
SHARED_SCRIPT = """
import resource, sys
import numpy as np
import trela_backend_cpu as backend
direction, budget = sys.argv[1], int(sys.argv[2]) << 20
OC, nnz, B = 512, 32767, 8
weight = (np.zeros(OC + 1, np.int32), np.tile(np.array([0, nnz], np.int16), OC), np.zeros(nnz, np.uint8),
          np.zeros(nnz, np.uint8), np.full(nnz, 0.5, np.float32))
X, dLdO = np.ones((1, 1, 1, B), np.float32), np.ones((OC, 1, 1, B), np.float32)
O, dLdX, dLdW = np.zeros_like(dLdO), np.zeros_like(X), np.zeros(nnz, np.float32)
held = int([line for line in open("/proc/self/status") if line.startswith("VmSize:")][0].split()[1]) << 10
resource.setrlimit(resource.RLIMIT_AS, (held + budget, resource.getrlimit(resource.RLIMIT_AS)[1]))
if direction == "forward":
    backend.sparse_conv2d_vectorized_forward_stride_1(X, *weight, O, 1, 0)
    assert (O == 16383.5).all(), O  # 32767 steps of 0.5: every partial sum exact
else:
    backend.sparse_conv2d_vectorized_backward_stride_1(X, *weight, dLdO, dLdX, dLdW, 1, 0)
    assert (dLdX == 8388352.0).all() and (dLdW == 4096.0).all(), (dLdX, dLdW[:4])
print("ok")
"""


@pytest.mark.skipif(SANITIZED, reason="the address checker's shadow memory rules out an address-space limit")
@pytest.mark.parametrize("direction,budget_mib", [("forward", 512), ("backward", 1024)])
def test_channels_sharing_positions_run_in_bounded_memory(direction, budget_mib):
    env = dict(os.environ, OMP_NUM_THREADS="2", PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", SHARED_SCRIPT, direction, str(budget_mib)], env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0 and run.stdout.strip() == "ok", f"exit {run.returncode}\n{run.stderr[-2000:]}"


def test_stride_2_reaches_the_rows_a_true_floor_allows(rng):
    # M = 8, K = 3, padding = 1: kernel row 0 reads input rows 1, 3, 5; row 1
    # reads 0, 2, 4, 6; row 2 reads 1, 3, 5, 7. A one-hot input row shows
    # which output rows each kernel row reaches.
    IC, OC, M, N, K, padding, B = 1, 1, 8, 1, 3, 1, 1
    for i, rows in ((0, [1, 3, 5]), (1, [0, 2, 4, 6]), (2, [1, 3, 5, 7])):
        W = np.zeros((OC, IC, K, K), np.float32)
        W[0, 0, i, 1] = 1.0
        weight = to_sparse(W)
        reached = []
        for px in range(M):
            X = np.zeros((IC, M, N, B), np.float32)
            X[0, px] = 1.0
            O = np.zeros((OC, 4, 1, B), np.float32)
            backend.sparse_conv2d_vectorized_forward_stride_2(X, *weight, O, K, padding)
            if O.any():
                reached.append(px)
        assert reached == rows, (i, reached)


def test_stride_2_output_size_is_exact_for_long_columns():
    # M + 2p - K + 1 = 2^24 + 1 is not a float32: halving it in single
    # precision would lose the last output row.
    M = 2**24 + 1
    X = np.arange(M, dtype=np.float32).reshape(1, M, 1, 1)
    weight = to_sparse(np.ones((1, 1, 1, 1), np.float32))
    O = np.zeros((1, M // 2 + 1, 1, 1), np.float32)
    backend.sparse_conv2d_vectorized_forward_stride_2(X, *weight, O, 1, 0)
    assert_bits_equal(O.ravel(), X.ravel()[::2], "O")


KERNELS = [
    ("forward", 1), ("forward", 2), ("backward", 1), ("backward", 2),
]


def bad_call_args(rng, stride, direction, change):
    IC, OC, M, N, K, padding, B = 2, 3, 6, 7, 3, 1, 5
    X, weight, out = make_case(rng, IC, OC, M, N, K, padding, stride, B)
    args = {"X": X, "W_idx_OC": weight[0].copy(), "W_idx_IC": weight[1].copy(), "W_idx_X": weight[2].copy(),
            "W_idx_Y": weight[3].copy(), "W_val": weight[4], "K": K, "padding": padding}
    if direction == "forward":
        args["O"] = out
    else:
        args["dLdO"] = out
        args["dLdX"] = rng.standard_normal(X.shape).astype(np.float32)
        args["dLdW_val"] = rng.standard_normal(len(weight[4])).astype(np.float32)
    change(args)
    return args


def call(direction, stride, a):
    w = (a["W_idx_OC"], a["W_idx_IC"], a["W_idx_X"], a["W_idx_Y"], a["W_val"])
    if direction == "forward":
        FORWARD[stride][0](a["X"], *w, a["O"], a["K"], a["padding"])
    else:
        BACKWARD[stride][0](a["X"], *w, a["dLdO"], a["dLdX"], a["dLdW_val"], a["K"], a["padding"])


BAD = {
    "X rank 3": (put("X", lambda x: x[0]), "X"),
    "O one row short": (lambda a: a.update(O=a["O"][:, 1:].copy()) if "O" in a
                        else a.update(dLdO=a["dLdO"][:, 1:].copy()), "dLdO|O"),
    "W_idx_OC[0] not 0": (poke("W_idx_OC", 0, 1), r"W_idx_OC\[0\] = 1"),
    "W_idx_OC decreases": (lambda a: a["W_idx_OC"].__setitem__(2, a["W_idx_OC"][1] - 1), r"W_idx_OC\[2\]"),
    "W_idx_OC past W_val": (lambda a: a["W_idx_OC"].__setitem__(-1, len(a["W_val"]) + 1), r"W_idx_OC\[3\]"),
    "W_idx_OC length": (put("W_idx_OC", lambda o: np.concatenate([o, o[-1:]])), "W_idx_OC"),
    "W_idx_IC block start": (poke("W_idx_IC", 3, 1), r"W_idx_IC\[3\] = 1"),
    "W_idx_IC decreases": (lambda a: a["W_idx_IC"].__setitem__(4, -1), r"W_idx_IC\[4\] = -1"),
    "W_idx_IC past W_val": (lambda a: a["W_idx_IC"].__setitem__(8, len(a["W_val"])), r"W_idx_IC\[8\]"),
    "W_idx_IC length": (put("W_idx_IC", lambda o: o[:-1].copy()), "W_idx_IC"),
    "W_idx_X not below K": (poke("W_idx_X", 0, 3), r"W_idx_X\[0\] = 3"),
    "W_idx_Y not below K": (poke("W_idx_Y", -1, 200), r"W_idx_Y\[\d+\] = 200"),
    "W_idx_X shorter than W_val": (put("W_idx_X", lambda x: x[:-1].copy()), "W_idx_X"),
    "kernel_size 0": (lambda a: a.update(K=0), "kernel_size = 0"),
    "kernel_size 257": (lambda a: a.update(K=257), "kernel_size = 257"),
    "padding negative": (lambda a: a.update(padding=-1), "padding = -1"),
    "padding too large": (lambda a: a.update(padding=2**30), "32 bits"),
    "channels share more positions than 2^31 - 1": (lambda a: _shared_positions_past_int32(a), "2\\^31 - 1"),
}


def _shared_positions_past_int32(a):
    # 65539 output channels, each grouping the same 32767 stored positions.
    OC, nnz = 65539, 32767
    out = "O" if "O" in a else "dLdO"
    a.update(X=np.ones((1, 1, 1, 8), np.float32), K=1, padding=0, W_idx_OC=np.zeros(OC + 1, np.int32),
             W_idx_IC=np.tile(np.array([0, nnz], np.int16), OC), W_idx_X=np.zeros(nnz, np.uint8),
             W_idx_Y=np.zeros(nnz, np.uint8), W_val=np.ones(nnz, np.float32))
    a[out] = np.ones((OC, 1, 1, 8), np.float32)
    if out == "dLdO":
        a.update(dLdX=np.ones((1, 1, 1, 8), np.float32), dLdW_val=np.ones(nnz, np.float32))


@pytest.mark.parametrize("direction,stride", KERNELS)
@pytest.mark.parametrize("bad", BAD.values(), ids=BAD.keys())
def test_bad_arguments_are_refused_before_any_write(rng, direction, stride, bad):
    change, message = bad
    a = bad_call_args(rng, stride, direction, change)
    outputs = ["O"] if direction == "forward" else ["dLdX", "dLdW_val"]
    assert_refused(lambda: call(direction, stride, a), ValueError, {k: a[k] for k in outputs}, match=message)


@pytest.mark.parametrize("stride", [1, 2])
def test_backward_output_shapes_are_checked(rng, stride):
    for key, bad, message in (
        ("dLdX", lambda x: x[:, :, :, :-1].copy(), "dLdX"),
        ("dLdW_val", lambda x: x[:-1].copy(), "dLdW_val"),
        ("dLdX", lambda x: np.asfortranarray(x), "C-contiguous"),
    ):
        a = bad_call_args(rng, stride, "backward", put(key, bad))
        other = "dLdW_val" if key == "dLdX" else "dLdX"
        before = a[other].copy()
        with pytest.raises(ValueError, match=message):
            call("backward", stride, a)
        assert_bits_equal(a[other], before, other)
    a = bad_call_args(rng, stride, "backward", put("dLdX", lambda x: x.astype(np.float64)))
    with pytest.raises(TypeError, match="dLdX"):
        call("backward", stride, a)


WEIGHT_AND_X = ("X", "W_idx_OC", "W_idx_IC", "W_idx_X", "W_idx_Y", "W_val")
SHARED = (
    [("forward", "O", name) for name in WEIGHT_AND_X]
    + [("backward", out, name) for out in ("dLdX", "dLdW_val") for name in WEIGHT_AND_X + ("dLdO",)]
    + [("backward", "dLdX", "dLdW_val")]
)


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("direction,out,name", SHARED, ids=[f"{d}-{o}-{n}" for d, o, n in SHARED])
def test_output_sharing_memory_with_another_argument_is_refused(rng, direction, stride, out, name):
    # An output written over W_idx_OC or W_idx_IC would turn offsets still to
    # be read into garbage and send the kernel outside the arrays.
    a = bad_call_args(rng, stride, direction, lambda a: None)
    a[out], a[name] = overlapping(a[out], a[name])
    outputs = ["O"] if direction == "forward" else ["dLdX", "dLdW_val"]
    assert_refused(lambda: call(direction, stride, a), ValueError, {k: a[k] for k in outputs},
                   match=f"{out} shares memory with {name}")


def test_strided_and_converted_inputs_give_the_dense_result(rng):
    IC, OC, M, N, K, padding, B = 2, 2, 5, 6, 3, 1, 9
    X, weight, O0 = make_case(rng, IC, OC, M, N, K, padding, 1, B)
    O = np.zeros_like(O0)
    backend.sparse_conv2d_vectorized_forward_stride_1(X, *weight, O, K, padding)
    wide = np.zeros((IC, M, N, 2 * B), np.float32)
    wide[..., ::2] = X
    O_strided = np.zeros_like(O0)
    converted = (weight[0].astype(np.int64), weight[1].astype(np.int32)) + weight[2:4] + (weight[4].astype(np.float64),)
    backend.sparse_conv2d_vectorized_forward_stride_1(wide[..., ::2], *converted, O_strided, K, padding)
    assert_bits_equal(O_strided, O, "O from a strided X and converted weight arrays")
