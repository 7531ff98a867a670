"""Tiled dense transpose: exact for any shape, block size and alignment, and the argument checks."""

import numpy as np
import pytest

from builders import assert_refused
from conftest import assert_bits_equal, backend


def float_view(shape, misalign):
    """A float32 array on a 32-byte boundary, or 4 bytes past one, cut from a uint8 buffer."""
    n = int(np.prod(shape))
    raw = np.zeros(4 * n + 64, np.uint8)
    start = -raw.ctypes.data % 32 + (4 if misalign else 0)
    view = raw[start:start + 4 * n].view(np.float32).reshape(shape)
    assert (view.ctypes.data % 32 == 0) != misalign
    return view


def float_view_at(shape, offset):
    """A float32 array `offset` bytes past a 64-byte (cache line) boundary."""
    n = int(np.prod(shape))
    raw = np.zeros(4 * n + 128, np.uint8)
    start = -raw.ctypes.data % 64 + offset
    return raw[start:start + 4 * n].view(np.float32).reshape(shape)


def values(rng, N, M):
    # Random bit patterns keep every payload distinct, NaNs and signed zeros included.
    return rng.integers(0, 2**32, size=(N, M), dtype=np.uint64).astype(np.uint32).view(np.float32)


# Multiples of 8, ragged edges in rows, in columns or both, and shapes below one tile.
SHAPES = [(8, 8), (16, 24), (24, 16), (64, 40), (1, 1), (3, 8), (8, 3), (7, 9), (9, 7), (13, 21),
          (17, 33), (100, 37), (37, 100), (130, 257), (0, 0), (0, 5), (5, 0), (12, 4)]


@pytest.mark.parametrize("N,M", SHAPES, ids=[f"{n}x{m}" for n, m in SHAPES])
def test_exact_for_every_block_size(threads, rng, N, M):
    X = values(rng, N, M)
    for block_size in (8, 16, 24, 64, 1024, 2**31 - 8):
        XT = np.full((M, N), np.nan, np.float32)  # every element is overwritten
        assert backend.transpose(X, XT, block_size) is None
        assert_bits_equal(XT, np.ascontiguousarray(X.T), f"XT with block_size {block_size}")


@pytest.mark.parametrize("X_misaligned,XT_misaligned", [(False, False), (True, False), (False, True), (True, True)],
                         ids=["aligned", "X+4", "XT+4", "both+4"])
@pytest.mark.parametrize("N,M", [(16, 24), (32, 36), (20, 16), (13, 21), (64, 64)], ids=lambda v: str(v))
def test_any_alignment_gives_the_same_result(threads, rng, N, M, X_misaligned, XT_misaligned):
    X = float_view((N, M), X_misaligned)
    X[...] = values(rng, N, M)
    XT = float_view((M, N), XT_misaligned)
    XT[...] = np.nan
    backend.transpose(X, XT, 16)
    assert_bits_equal(XT, np.ascontiguousarray(X.T), "XT")


# Large enough that a thread's share of XT outruns a second-level cache of up to
# 8 MB at 1 thread (the non-temporal path) when N is a multiple of 16, or not
# (N = 1000: rows of XT change cache-line phase, the cached path). The
# offsets put XT's rows 0, 4, 8 and 12 floats before a cache line, so the
# rows before the first whole strip and after the last one are exercised;
# M leaves a ragged right edge.
@pytest.mark.parametrize("XT_offset", [0, 16, 32, 48], ids=lambda v: f"XT+{v}")
@pytest.mark.parametrize("N,M", [(2064, 1029), (1000, 77), (48, 40)], ids=lambda v: str(v))
def test_cache_line_phases_and_strip_edges(threads, rng, N, M, XT_offset):
    X = float_view_at((N, M), 4)
    X[...] = values(rng, N, M)
    XT = float_view_at((M, N), XT_offset)
    XT[...] = np.nan
    backend.transpose(X, XT, 64)
    assert_bits_equal(XT, np.ascontiguousarray(X.T), "XT")


def test_strided_input_is_read_as_its_values(rng):
    wide = values(rng, 16, 48)
    X = wide[:, ::3]
    XT = np.zeros((16, 16), np.float32)
    backend.transpose(X, XT, 8)
    assert_bits_equal(XT, np.ascontiguousarray(X.T), "XT")


def test_thread_count_does_not_change_results(rng):
    from threadpoolctl import threadpool_limits

    X = values(rng, 43, 70)
    for t in (1, 2, 5, 12):  # 12 threads for 6 bands of 8 rows
        with threadpool_limits(limits=t, user_api="openmp"):
            XT = np.zeros((70, 43), np.float32)
            backend.transpose(X, XT, 8)
            assert_bits_equal(XT, np.ascontiguousarray(X.T), f"XT at {t} threads")


SQUARE = np.arange(64, dtype=np.float32).reshape(8, 8)

# (description, X, XT, block_size, error, words the message must contain)
BAD_INPUTS = [
    ("block_size 0", SQUARE, np.zeros((8, 8), np.float32), 0, ValueError,
     ["block_size = 0 must be a positive multiple of 8"]),
    ("block_size negative", SQUARE, np.zeros((8, 8), np.float32), -8, ValueError, ["block_size = -8"]),
    ("block_size 12", SQUARE, np.zeros((8, 8), np.float32), 12, ValueError, ["block_size = 12"]),
    ("block_size 4", SQUARE, np.zeros((8, 8), np.float32), 4, ValueError, ["block_size = 4"]),
    ("XT not (M, N)", np.zeros((8, 16), np.float32), np.zeros((8, 16), np.float32), 8, ValueError,
     ["XT", "(16, 8)"]),
    ("X rank 1", np.zeros(8, np.float32), np.zeros((8, 1), np.float32), 8, ValueError, ["X", "2 axes"]),
    ("XT float64", SQUARE, np.zeros((8, 8)), 8, TypeError, ["XT", "float32"]),
    ("XT not contiguous", SQUARE, np.zeros((8, 8), np.float32).T, 8, ValueError, ["XT", "C-contiguous"]),
]


@pytest.mark.parametrize("X,XT,block_size,error,words", [c[1:] for c in BAD_INPUTS], ids=[c[0] for c in BAD_INPUTS])
def test_refuses_bad_input_and_writes_nothing(X, XT, block_size, error, words):
    assert_refused(lambda: backend.transpose(X, XT, block_size), error, {"XT": XT}, words)


def test_refuses_a_destination_that_shares_memory_with_the_source():
    X = np.arange(256, dtype=np.float32).reshape(16, 16)
    before = X.copy()
    buffer = np.arange(300, dtype=np.float32)
    for X_in, XT in [(X, X), (buffer[:256].reshape(16, 16), buffer[40:296].reshape(16, 16))]:
        with pytest.raises(ValueError, match="XT shares memory with X"):
            backend.transpose(X_in, XT, 8)
    assert_bits_equal(X, before, "X")
    # Neighbouring, non-overlapping halves of one buffer are fine.
    backend.transpose(buffer[:128].reshape(8, 16), buffer[128:256].reshape(16, 8), 8)
    assert_bits_equal(buffer[128:256].reshape(16, 8), np.arange(128, dtype=np.float32).reshape(8, 16).T, "XT")
