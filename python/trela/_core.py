"""One core per layer family, under both the NumPy API and the PyTorch layers.

A front end (``ops`` for arrays, ``nn`` for tensors) checks its arguments,
hands the core its input (or, for convolutions, a way to have it in either
order) and says in which order it wants the result; the core sizes the
output, has the front end's allocator make it, picks and calls the kernel,
and reports the order the result came in. So the dispatch rules, the
stride-2 fallback and the output sizes live here once, while each front end
keeps its own choices of memory: pooled or fresh, filled by NumPy or by
torch's team.

Orders: "batch-last" arrays are (M, B) for the linear family and (C, H, W,
B) for convolutions, the kernels' lanes running over eight samples;
"batch-first" ones are (B, C, H, W), the lanes over output columns.
"""

from __future__ import annotations

import collections
import math
import os
import threading
import weakref

import numpy as np

from . import _reach
from ._backend import backend
from ._threads import num_threads
from .formats import _dense_f32

_ALIGN = 64  # bytes; the transpose tiles store 32-byte aligned rows


def kernel(name):
    try:
        return getattr(backend, name)
    except AttributeError:
        raise NotImplementedError(f"this build of trela_backend_cpu has no {name}") from None


# ---------------------------------------------------------------------------
# Memory
# ---------------------------------------------------------------------------


def aligned_empty(shape):
    """Uninitialised float32 C-contiguous array whose data starts on a 64-byte boundary."""
    n = math.prod(shape)  # np.prod took 2.5 us of a 5 us call
    raw = np.empty(n + _ALIGN // 4, dtype=np.float32)
    skip = (-raw.ctypes.data % _ALIGN) // 4
    return raw[skip : skip + n].reshape(shape)


class _Block(np.ndarray):
    """The memory of a pooled buffer (a type of its own, so views of a lease never skip over the lease to it)."""


class _Lease(np.ndarray):
    """A pooled buffer lent out: its block goes back to the pool when no array or tensor over it is left."""


class BufferPool:
    """Reused memory for the layers' large temporaries, so each step does not fault in fresh pages.

    glibc serves blocks above its mmap threshold (32 MB at most) with mmap
    and unmaps them on free: every step of SparseConv2d(64, 64, 3) at
    (64, 64, 56, 56) faulted in its 51 MB arrays again on all threads, and
    the step took 73-113 ms instead of 29. A block comes back only when the
    last array or tensor over its lease is gone, so no one can still read
    what the next borrower writes; arrays saved for a backward pass come back
    when autograd frees the graph, after any retain_graph passes. Free
    blocks are matched by byte size and capped at a few times the largest
    recent request, or at the most bytes on loan at once over the recent
    requests if that is more; the oldest go first. A cap of four requests
    alone missed one block every step of SparseLinear(4096, 4096) on a
    batch of 256, which has six on loan, and the fresh 4 MB faulted in its
    pages again.
    """

    SMALLEST = 1 << 20  # bytes; malloc keeps smaller blocks in its heap
    CAP = 4  # free bytes held, in largest recent requests
    RECENT = 64  # requests

    def __init__(self):
        self._reset()
        os.register_at_fork(after_in_child=self._reset)

    def _reset(self):
        # A fork may happen while another thread holds the lock.
        self._lock = threading.Lock()
        self._returned = collections.deque()  # appended without the lock, by finalizers that may run anywhere
        self._free = []  # (nbytes, block), oldest first
        self._held = 0
        self._recent = collections.deque(maxlen=self.RECENT)
        self._loaned = 0  # bytes of the pool's sizes lent out, as far as returns were filed
        self._loans = collections.deque(maxlen=self.RECENT)  # _loaned after each request

    def release(self):
        """Lets go of every free block (blocks on loan come back as usual), so their memory can return to the
        system: what a measurement of a call's own peak memory starts from."""
        with self._lock:
            self._settle()
            self._free.clear()
            self._held = 0

    def empty(self, shape):
        """An uninitialised float32 C-contiguous array of `shape`, 64-byte aligned, from the pool if large."""
        nbytes = 4 * math.prod(shape)
        if nbytes < self.SMALLEST:
            return aligned_empty(shape)
        block = None
        with self._lock:
            self._recent.append(nbytes)
            self._settle()
            for i, (size, free) in enumerate(self._free):
                if size == nbytes:
                    block = free
                    del self._free[i]
                    self._held -= size
                    break
            self._loaned += nbytes
            self._loans.append(self._loaned)
        if block is None:
            block = _Block((nbytes + _ALIGN,), np.uint8)
        skip = -block.ctypes.data % _ALIGN
        lease = block[skip : skip + nbytes].view(np.float32).view(_Lease)
        weakref.finalize(lease, self._give, nbytes, block).atexit = False
        return np.asarray(lease).reshape(shape)

    def _give(self, nbytes, block):
        self._returned.append((nbytes, block))
        # Not blocking: this may run inside empty() on the same thread.
        if self._lock.acquire(blocking=False):
            try:
                self._settle()
            finally:
                self._lock.release()

    def _settle(self):
        """Files returned blocks and drops the oldest beyond the cap; the caller holds the lock."""
        while self._returned:
            entry = self._returned.popleft()
            self._free.append(entry)
            self._held += entry[0]
            self._loaned = max(0, self._loaned - entry[0])  # leases from before a fork come back too
        cap = max(self.CAP * max(self._recent, default=0), max(self._loans, default=0))
        while self._held > cap:
            self._held -= self._free.pop(0)[0]


POOL = BufferPool()


def fresh_output(shape, bias, axis, reordered):
    """The NumPy API's outputs: fresh zeros plus the bias along ``axis`` (pooled by no one: they reach the
    caller). The signature is every front end's allocator's; ``reordered`` says the caller transposes it."""
    O = np.zeros(shape, dtype=np.float32)
    if bias is not None:
        view = [1] * len(shape)
        view[axis] = -1
        O += bias.reshape(view)
    return O


def fresh_zeros(shape, reordered):
    """The NumPy API's gradients: fresh zeros, as :func:`fresh_output` without a bias."""
    return np.zeros(shape, dtype=np.float32)


# ---------------------------------------------------------------------------
# Transposes between the orders
# ---------------------------------------------------------------------------


def transpose_block(N):
    # The module checks block_size (a positive multiple of 8) but sizes its
    # strips from the running core's caches; any valid value gives the same
    # result and the same speed.
    T = num_threads()
    return min(128, max(8, 8 * -(-N // (8 * T))))


def transposed(X, name, block_size=None, empty=aligned_empty):
    """The transpose of the 2-D argument called `name` (so a refusal names it), into ``empty((M, N))``."""
    X = _dense_f32(X, name, 2)
    N, M = X.shape
    XT = empty((M, N))  # every element is overwritten
    if block_size is None:
        block_size = transpose_block(N)
    kernel("transpose")(X, XT, int(block_size))
    return XT


def _fresh_transpose(X):
    return transposed(X, "X")


def to_batch_last(X, transpose=_fresh_transpose):
    """(B, ...) -> (..., B), a new C-contiguous array made by ``transpose`` of its (B, rest) matrix."""
    B, rest = X.shape[0], tuple(X.shape[1:])
    return transpose(X.reshape(B, math.prod(rest))).reshape(rest + (B,))


def to_batch_first(Y, transpose=_fresh_transpose):
    """(..., B) -> (B, ...), a new C-contiguous array made by ``transpose`` of its (rest, B) matrix."""
    B, rest = Y.shape[-1], tuple(Y.shape[:-1])
    return transpose(Y.reshape(math.prod(rest), B)).reshape((B,) + rest)


# ---------------------------------------------------------------------------
# Sparse linear layer: X (M, B) batch-last, W (N, M) in CSR
# ---------------------------------------------------------------------------


def linear_forward(X, pattern, W_val, N, bias, new_output, want_batch_last):
    """O (N, B) = W @ X + bias, from ``new_output``; the front end transposes it unless `want_batch_last`."""
    O = new_output((N, X.shape[1]), bias, 0, not want_batch_last)
    kernel("sparse_linear_vectorized_forward")(X, *pattern, W_val, O)
    return O


def linear_backward(X, pattern, W_val, dLdO, new_zeros, want_batch_last):
    """(dLdX (M, B), dLdW_val) for dLdO (N, B); dLdX from ``new_zeros``, transposed by the front end as in
    :func:`linear_forward`."""
    dLdX = new_zeros(X.shape, not want_batch_last)
    dLdW_val = np.empty(W_val.shape[0], dtype=np.float32)  # overwritten
    kernel("sparse_linear_vectorized_backward")(X, *pattern, W_val, dLdO, dLdX, dLdW_val)
    return dLdX, dLdW_val


# ---------------------------------------------------------------------------
# Sparse 2-D convolution. Family "batch_inner" runs on batch-last arrays,
# "batch_outer" on batch-first ones.
# ---------------------------------------------------------------------------


def stride_padding(stride, padding):
    """The geometry as ints; a refusal shows the values as given."""
    s, p = int(stride), int(padding)
    if s not in (1, 2):
        raise ValueError(f"stride = {stride}: the kernels support strides 1 and 2")
    if p < 0:
        raise ValueError(f"padding = {padding} must be >= 0")
    return s, p


def output_side(size, K, padding, stride):
    return max(0, (size + 2 * padding - K) // stride + 1)


def conv2d_output_shape(input_shape, OC, K, stride, padding, batch_last):
    if batch_last:
        _, M, N, B = input_shape
        return (OC, output_side(M, K, padding, stride), output_side(N, K, padding, stride), B)
    B, _, M, N = input_shape
    return (B, OC, output_side(M, K, padding, stride), output_side(N, K, padding, stride))


def conv2d_forward(X_of, pattern, W_val, shape, stride, padding, family, bias, new_output, want_batch_last):
    """The output of ``family`` from ``new_output``, whether it is batch-last, and the input it read.

    ``X_of(batch_last)`` gives the input in that order; ``pattern`` is the
    weight's four index arrays, ``shape`` (OC, IC, K, K). The front end
    transposes the output if it wants the other order.
    """
    # No batch-outer forward kernel at stride 2: the batch-inner one serves
    # both; the batch-outer backward pass has its own kernel.
    batch_last = family == "batch_inner" or stride == 2
    X = X_of(batch_last)
    OC, _, K, _ = shape
    out = conv2d_output_shape(X.shape, OC, K, stride, padding, batch_last)
    O = new_output(out, bias, 0 if batch_last else 1, batch_last != want_batch_last)
    if batch_last:
        name = f"sparse_conv2d_vectorized_forward_stride_{stride}"
    else:
        name = "sparse_conv2d_vectorized_forward_over_on_stride_1"
    pattern, index = _reach.for_map(pattern, *_map_of(X, batch_last), K, stride, padding)
    W = W_val if index is None else W_val[index]
    single = batch_last and (K == 1 or index is not None)
    route = _channel_product(X, pattern, K, stride, padding, O) if single else None
    if route is None:
        kernel(name)(X, *pattern, W, O, K, padding)
    else:
        row_offsets, col_idx, Xs, _ = route
        kernel("sparse_linear_vectorized_forward")(_rows(Xs), row_offsets, col_idx, W, _rows(O))
    return O, batch_last, X


def _map_of(X, batch_last):
    """(M, N) of a convolution's input in either order."""
    return X.shape[1:3] if batch_last else X.shape[2:4]


# A convolution whose reaching entries all have one kernel tap, which reads
# inside the map for every output position (1x1 kernels, any kernel on a 1x1
# map), is a product over channels: the sparse linear kernels run it on the
# batch-last arrays taken as (channels, positions x samples) matrices, with
# the bits of the convolution kernels (see _reach.single_tap). Their weight
# gradient sums each entry's products in lanes of eight over positions and
# samples, as the convolution's does over its window, when the batch is a
# multiple of eight; other batches keep the convolution's backward kernel.
# Only 1x1 kernels and weights cut to the entries that reach a small map are
# looked at: a full 3x3 weight has one tap only if it was pruned so. The
# convolution kernels walk every (output, input) channel pair a call: on
# 512 channels on a 1x1 map at 90% (batch 32) forward + backward took 1.14 ms
# of them, 0.21 ms of the linear ones.


def _rows(A):
    """A C-contiguous (C, ...) array as a (C, rest) matrix over the same memory."""
    return A.reshape(A.shape[0], -1)


def _channel_product(X, pattern, K, stride, padding, out):
    """(row_offsets, col_idx, Xs, slices) of a single-tap weight, or None.

    Xs holds the input positions the tap reads as an (IC, OM, ON, B) array:
    X itself (slices None) where they are all of X, else a copy of X[slices].
    ``out`` is the batch-last output or output gradient; None unless the
    arrays are C-contiguous and not empty.
    """
    if X.size == 0 or out.size == 0 or not (X.flags.c_contiguous and out.flags.c_contiguous):
        return None
    route = _reach.single_tap(pattern, X.shape[1], X.shape[2], K, stride, padding)
    if route is None:
        return None
    row_offsets, col_idx, r0, c0 = route
    OM, ON = out.shape[1:3]
    if (r0, c0) == (0, 0) and (OM, ON) == X.shape[1:3]:
        return row_offsets, col_idx, X, None
    if X.nbytes * num_threads() > _SERIAL_GATHER_BYTES:
        return None
    slices = (slice(None), slice(r0, r0 + stride * (OM - 1) + 1, stride), slice(c0, c0 + stride * (ON - 1) + 1, stride))
    return row_offsets, col_idx, np.ascontiguousarray(X[slices]), slices


# The copy of the positions a strided tap reads, and the scatter of their
# gradient back, run on the calling thread alone: 1x1 stride-2 convolutions
# on a 1 MB input and more (64 -> 128 channels on 8x8, batch 64) took
# 1.1-1.7x the convolution kernels' time on 15 threads, 0.25-0.5x on 2x2 and
# 4x4 maps of 256 channels; on one thread 0.7-0.9x up to 4 MB.
_SERIAL_GATHER_BYTES = 8 << 20


def conv2d_backward(X, dLdO, pattern, W_val, K, stride, padding, family, new_zeros, want_batch_last):
    """(dLdX, dLdW_val) of ``family``, X and dLdO in its order; dLdX from ``new_zeros``, transposed by the
    front end unless its order is the one it wants."""
    batch_last = family == "batch_inner"
    if batch_last:
        name = f"sparse_conv2d_vectorized_backward_stride_{stride}"
    else:
        name = f"sparse_conv2d_vectorized_backward_over_on_stride_{stride}"
    dLdX = new_zeros(X.shape, batch_last != want_batch_last)
    dLdW_val = np.zeros(W_val.shape[0], dtype=np.float32)
    pattern, index = _reach.for_map(pattern, *_map_of(X, batch_last), K, stride, padding)
    W = W_val if index is None else W_val[index]
    reached = dLdW_val if index is None else np.zeros(index.shape[0], dtype=np.float32)
    single = batch_last and X.shape[3] % 8 == 0 and (K == 1 or index is not None)
    route = _channel_product(X, pattern, K, stride, padding, dLdO) if single else None
    if route is None:
        kernel(name)(X, *pattern, W, dLdO, dLdX, reached, K, padding)
    else:
        row_offsets, col_idx, Xs, slices = route
        dXs = dLdX if slices is None else np.zeros(Xs.shape, np.float32)
        kernel("sparse_linear_vectorized_backward")(_rows(Xs), row_offsets, col_idx, W, _rows(dLdO), _rows(dXs),
                                                    reached)
        if slices is not None:  # the positions the tap reads; the others keep their zeros
            dLdX[slices] = dXs
    if index is not None:  # the entries that reach no output keep a gradient of 0
        dLdW_val[index] = reached
    return dLdX, dLdW_val
