"""The stored entries of a convolution weight that reach a given map.

A kernel tap whose clipped window is empty on a map (the corner taps of a
3x3 kernel on a 1x1 map, the first row and column of taps at stride 2 on a
2x2 map) takes part in no fused step: it adds nothing to any output or input
gradient, and its weight gradient is an empty sum. Calling the kernels with
the reaching entries alone gives the same bits and skips the per-entry work
of the others: on the last stage of a ResNet-18-style network fed 32x32
images (512 channels on 1x1 maps) that is eight entries in nine.
"""

from __future__ import annotations

import collections
import functools
import threading
import weakref

import numpy as np


def reaching_taps(size: int, K: int, stride: int, padding: int) -> np.ndarray:
    """Which kernel coordinates c in [0, K) read an input position for some output position along one axis."""
    out = (size + 2 * padding - K) // stride + 1
    if out <= 0:
        return np.zeros(K, bool)
    c = np.arange(K)[:, None]
    x = stride * np.arange(out)[None, :] - padding + c
    return np.any((x >= 0) & (x < size), axis=1)


@functools.lru_cache(maxsize=256)
def _short_taps(size, K, stride, padding):
    """reaching_taps, or None where every coordinate reaches or none does (an empty output: nothing to save)."""
    reach = reaching_taps(size, K, stride, padding)
    if reach.all() or not reach.any():
        return None
    reach.flags.writeable = False
    return reach


def reaching_weight(arrays, rows_reach: np.ndarray, cols_reach: np.ndarray, OC: int, IC: int):
    """(pattern arrays of the reaching entries, their positions among the stored ones), or None when all reach.

    `arrays` are the four pattern arrays of a checked weight (channel ranges
    partitioning the entries); the entries kept stay in their stored order,
    the order in which each output and input element takes them.
    """
    oc_offsets, ic_offsets, kernel_rows, kernel_cols = arrays
    keep = rows_reach[kernel_rows] & cols_reach[kernel_cols]
    if keep.all():
        return None
    # The kept entries before each channel boundary, read off one running
    # count: a channel pair per entry (np.repeat over 262K pairs) took 2 ms a
    # 512 x 512 weight, at every first call after a pattern update.
    before = np.zeros(keep.size + 1, np.int64)
    np.cumsum(keep, out=before[1:])
    starts = np.asarray(oc_offsets[:-1], np.int64)[:, None]
    new_blocks = before[starts + np.asarray(ic_offsets, np.int64).reshape(OC, IC + 1)] - before[starts]
    new_oc = before[np.asarray(oc_offsets, np.int64)]
    index = np.flatnonzero(keep)
    pattern = (new_oc.astype(np.int32), new_blocks.ravel().astype(ic_offsets.dtype),
               np.ascontiguousarray(kernel_rows[index]), np.ascontiguousarray(kernel_cols[index]))
    return pattern, index


def single_tap(pattern, M: int, N: int, K: int, stride: int, padding: int):
    """(row_offsets, col_idx, first row, first column) when the convolution is a product over channels, or None.

    So it is when every entry of `pattern` (the reaching ones of a checked
    weight) has the same kernel tap and that tap reads an input position
    inside the M x N map for every output position: a 1x1 kernel, or any
    kernel on a 1x1 map. Output (po, qo) then reads input (first row +
    stride·po, first column + stride·qo) of every input channel, and the
    batch-last arrays, taken as (channels, positions x samples) matrices,
    meet the sparse linear kernels: each output element takes the entries of
    its channel in stored order, one fused step each, and each input
    gradient element the entries of its channel's column in row order, as
    the convolution kernels apply them. `col_idx` holds each entry's input
    channel. Cached with the reduced weight.
    """
    oc_offsets, ic_offsets, kernel_rows, kernel_cols = pattern
    if kernel_rows.shape[0] == 0:
        return None
    OM, ON = (M + 2 * padding - K) // stride + 1, (N + 2 * padding - K) // stride + 1
    OC = oc_offsets.shape[0] - 1
    IC = ic_offsets.shape[0] // max(OC, 1) - 1

    def make():
        ki, kj = int(kernel_rows[0]), int(kernel_cols[0])
        if (kernel_rows != ki).any() or (kernel_cols != kj).any():
            return None
        r0, c0 = ki - padding, kj - padding
        if OM <= 0 or ON <= 0 or r0 < 0 or c0 < 0 or r0 + stride * (OM - 1) >= M or c0 + stride * (ON - 1) >= N:
            return None
        col_idx = (_pair_of_entries(oc_offsets, ic_offsets, OC, IC) % max(IC, 1)).astype(np.int32)
        return np.ascontiguousarray(oc_offsets, np.int32), col_idx, r0, c0

    return _CACHE.get(pattern, ("single tap", M, N, K, stride, padding), make)


def _pair_of_entries(oc_offsets, ic_offsets, OC: int, IC: int) -> np.ndarray:
    """oc · IC + ic of every stored entry, in stored order: the last pair starting at or before it (empty pairs
    start where the next one does), counted by a running sum over the pairs' starts, where np.repeat over the
    pairs took 3.5 ns an entry on weights of mostly empty pairs."""
    nnz = int(oc_offsets[-1]) if len(oc_offsets) else 0
    starts = (np.asarray(oc_offsets[:-1], np.int64)[:, None]
              + np.asarray(ic_offsets, np.int64).reshape(OC, IC + 1)[:, :IC]).ravel()
    return np.cumsum(np.bincount(starts, minlength=nnz + 1)[:nnz]) - 1


class _Cache:
    """Reduced weights by pattern (held by weak references, so a dead pattern's entry is never reused) and map."""

    def __init__(self, size=64):
        self._entries = collections.OrderedDict()
        self._size = size
        self._lock = threading.Lock()

    def get(self, pattern, key, make):
        ids = tuple(map(id, pattern)) + key
        with self._lock:
            hit = self._entries.get(ids)
            if hit is not None and all(r() is a for r, a in zip(hit[0], pattern, strict=True)):
                self._entries.move_to_end(ids)
                return hit[1]
        value = make()
        with self._lock:
            self._entries[ids] = (tuple(weakref.ref(a) for a in pattern), value)
            while len(self._entries) > self._size:
                self._entries.popitem(last=False)
        return value


_CACHE = _Cache()


def for_map(pattern, M: int, N: int, K: int, stride: int, padding: int):
    """(pattern, index) of the entries of `pattern` that reach an M x N map; index None when that is all of them."""
    rows, cols = _short_taps(M, K, stride, padding), _short_taps(N, K, stride, padding)
    if rows is None and cols is None:
        return pattern, None
    full = np.ones(K, bool)
    rows = full if rows is None else rows
    cols = full if cols is None else cols
    OC = pattern[0].shape[0] - 1
    IC = pattern[1].shape[0] // max(OC, 1) - 1

    def make():
        reduced = reaching_weight(pattern, rows, cols, OC, IC)
        return (pattern, None) if reduced is None else reduced

    return _CACHE.get(pattern, (M, N, K, stride, padding), make)
