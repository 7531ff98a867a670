"""The NumPy API: functions that size, zero-fill and return their results.

The compiled module computes into arrays its caller passes and adds into most
of them; these functions allocate those arrays, pick the kernel for the
layout and stride, and change layouts with the package's transpose where a
layout has no kernel of its own.

Layouts. ``"batch_inner"`` keeps the batch as the last axis: (M, B) for the
linear layer, (C, H, W, B) for convolutions; the kernels' vector lanes run
over eight samples. ``"batch_outer"`` keeps it first, as NumPy and PyTorch
usually do: (B, M) and (B, C, H, W).
"""

from __future__ import annotations

import collections
import math
import os
import threading
import weakref

import numpy as np

from ._backend import backend
from ._threads import num_threads
from .formats import ConvWeight, CSRMatrix

__all__ = [
    "linear",
    "linear_backward",
    "conv2d",
    "conv2d_backward",
    "conv2d_output_shape",
    "spmm",
    "spmm_batched",
    "sddmm",
    "sddmm_batched",
    "SDDMM_VARIANTS",
    "csr_add",
    "transpose",
]

_LAYOUTS = ("batch_inner", "batch_outer")
_ALIGN = 64  # bytes; the transpose tiles store 32-byte aligned rows

SDDMM_VARIANTS = ("auto", "sddmm", "sddmm_v2", "sddmm_v3", "sddmm_coo", "sddmm_coo_v2")


def _kernel(name):
    try:
        return getattr(backend, name)
    except AttributeError:
        raise NotImplementedError(f"this build of trela_backend_cpu has no {name}") from None


def _f32(a, name, ndim):
    arr = np.asarray(a)
    if arr.dtype.kind not in "fiub":
        raise TypeError(f"{name} must hold real numbers, got dtype {arr.dtype}")
    if arr.ndim != ndim:
        raise ValueError(f"{name} must have {ndim} axes, got shape {arr.shape}")
    return np.ascontiguousarray(arr, dtype=np.float32)


def _layout(layout):
    if layout not in _LAYOUTS:
        raise ValueError(f"layout must be one of {_LAYOUTS}, got {layout!r}")
    return layout


def _aligned_empty(shape):
    """Uninitialised float32 C-contiguous array whose data starts on a 64-byte boundary."""
    n = math.prod(shape)  # np.prod took 2.5 us of a 5 us call
    raw = np.empty(n + _ALIGN // 4, dtype=np.float32)
    skip = (-raw.ctypes.data % _ALIGN) // 4
    return raw[skip : skip + n].reshape(shape)


class _Block(np.ndarray):
    """The memory of a pooled buffer (a type of its own, so views of a lease never skip over the lease to it)."""


class _Lease(np.ndarray):
    """A pooled buffer lent out: its block goes back to the pool when no array or tensor over it is left."""


class _BufferPool:
    """Reused memory for the layers' large temporaries, so each step does not fault in fresh pages.

    glibc serves blocks above its mmap threshold (32 MB at most) with mmap
    and unmaps them on free: every step of SparseConv2d(64, 64, 3) at
    (64, 64, 56, 56) faulted in its 51 MB arrays again on all threads, and
    the step took 73-113 ms instead of 29. A block comes back only when the
    last array or tensor over its lease is gone, so no one can still read
    what the next borrower writes; arrays saved for a backward pass come back
    when autograd frees the graph, after any retain_graph passes. Free
    blocks are matched by byte size and capped at a few times the largest
    recent request; the oldest go first.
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

    def empty(self, shape):
        """An uninitialised float32 C-contiguous array of `shape`, 64-byte aligned, from the pool if large."""
        nbytes = 4 * math.prod(shape)
        if nbytes < self.SMALLEST:
            return _aligned_empty(shape)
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
        cap = self.CAP * max(self._recent, default=0)
        while self._held > cap:
            self._held -= self._free.pop(0)[0]


_POOL = _BufferPool()


def _as_csr(A, name="W"):
    if isinstance(A, CSRMatrix):
        return A
    if hasattr(A, "tocsr"):  # scipy.sparse
        return CSRMatrix.from_scipy(A)
    raise TypeError(f"{name} must be a trela.CSRMatrix or a scipy.sparse matrix, got {type(A).__name__}")


def _as_conv(W):
    if isinstance(W, ConvWeight):
        return W
    raise TypeError(f"W must be a trela.ConvWeight, got {type(W).__name__}")


def _bias_vector(bias, n, name="bias"):
    if bias is None:
        return None
    b = np.asarray(bias)
    if b.dtype.kind not in "fiub":
        raise TypeError(f"{name} must hold real numbers, got dtype {b.dtype}")
    b = b.astype(np.float32, copy=False)
    if b.shape != (n,):
        raise ValueError(f"{name} must have shape ({n},), got {b.shape}")
    return b


# ---------------------------------------------------------------------------
# Transpose
# ---------------------------------------------------------------------------


def _transpose_block(N):
    # The module checks block_size (a positive multiple of 8) but sizes its
    # strips from the running core's caches; any valid value gives the same
    # result and the same speed.
    T = num_threads()
    return min(128, max(8, 8 * -(-N // (8 * T))))


def transpose(X, *, block_size=None):
    """The transpose of a 2-D array as a new C-contiguous float32 array.

    Runs the module's tiled transpose (8 x 8 register tiles in strips of rows
    swept across all columns, strips split over the threads, stores on the
    destination's cache lines). ``block_size`` (a positive multiple of 8) is
    checked and passed on for compatibility; the strips are sized from the
    processor's caches. A large result's memory comes from the package's
    pool, which takes it back once no array or tensor over it is left.
    """
    return _transposed(X, "X", block_size, _POOL.empty)


def _transposed(X, name, block_size=None, empty=_aligned_empty):
    """:func:`transpose` of the argument called `name`, so a refusal names it, into ``empty((M, N))``."""
    X = _f32(X, name, 2)
    N, M = X.shape
    XT = empty((M, N))  # every element is overwritten
    if block_size is None:
        block_size = _transpose_block(N)
    _kernel("transpose")(X, XT, int(block_size))
    return XT


# ---------------------------------------------------------------------------
# Sparse linear layer
# ---------------------------------------------------------------------------


def _linear_input(X, M, layout, name):
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"{name} must have 2 axes, got shape {X.shape}")
    if layout == "batch_inner":
        X = _f32(X, name, 2)
        if X.shape[0] != M:
            raise ValueError(f"{name} has shape {X.shape}; batch_inner needs (M, B) with M = {M} input features")
        return X
    if X.shape[1] != M:
        raise ValueError(f"{name} has shape {X.shape}; batch_outer needs (B, M) with M = {M} input features")
    if X.dtype == np.float32 and X.T.flags.c_contiguous:
        return X.T  # already batch-innermost in memory: no copy
    return _transposed(X, name)


def linear(X, W, bias=None, *, layout="batch_inner"):
    """Sparse fully connected layer: ``W @ X + bias`` for a CSR weight.

    ``W`` is a :class:`CSRMatrix` (or scipy.sparse matrix) of shape (N, M):
    N output and M input features. With ``layout="batch_inner"`` X is (M, B)
    and the result (N, B); with ``"batch_outer"`` X is (B, M) and the result
    (B, N), the layout changed on the way in and out. ``bias``: optional (N,).
    """
    layout = _layout(layout)
    W = _as_csr(W)
    N, M = W.shape
    Xk = _linear_input(X, M, layout, "X")
    B = Xk.shape[1]
    O = np.zeros((N, B), dtype=np.float32)
    b = _bias_vector(bias, N)
    if b is not None:
        O += b[:, None]
    _kernel("sparse_linear_vectorized_forward")(Xk, W.row_offsets, W.col_idx, W.values, O)
    return O if layout == "batch_inner" else transpose(O)


def linear_backward(X, W, dLdO, *, layout="batch_inner"):
    """Gradients of :func:`linear`: returns ``(dLdX, dLdW_val)``.

    ``dLdX`` has X's layout and shape; ``dLdW_val`` (float32, one per stored
    entry of W, parallel to ``W.values``) is the gradient of the stored
    values. The bias gradient is ``dLdO`` summed over the batch.
    """
    layout = _layout(layout)
    W = _as_csr(W)
    N, M = W.shape
    Xk = _linear_input(X, M, layout, "X")
    B = Xk.shape[1]
    dLdO = np.asarray(dLdO)
    want = (N, B) if layout == "batch_inner" else (B, N)
    if dLdO.shape != want:
        raise ValueError(f"dLdO must have shape {want} ({layout}), got {dLdO.shape}")
    G = _f32(dLdO, "dLdO", 2) if layout == "batch_inner" else _linear_input(dLdO, N, layout, "dLdO")
    dLdX = np.zeros((M, B), dtype=np.float32)
    dLdW_val = np.zeros(W.nnz, dtype=np.float32)
    _kernel("sparse_linear_vectorized_backward")(Xk, W.row_offsets, W.col_idx, W.values, G, dLdX, dLdW_val)
    return (dLdX if layout == "batch_inner" else transpose(dLdX)), dLdW_val


# ---------------------------------------------------------------------------
# Sparse 2-D convolution
# ---------------------------------------------------------------------------


def _stride_padding(stride, padding):
    stride, padding = int(stride), int(padding)
    if stride not in (1, 2):
        raise ValueError(f"stride = {stride}: the kernels support strides 1 and 2")
    if padding < 0:
        raise ValueError(f"padding = {padding} must be >= 0")
    return stride, padding


def _output_side(size, K, padding, stride):
    return max(0, (size + 2 * padding - K) // stride + 1)


def conv2d_output_shape(input_shape, W, *, stride=1, padding=0, layout="batch_inner"):
    """Shape of :func:`conv2d`'s result for an input of ``input_shape``."""
    layout = _layout(layout)
    stride, padding = _stride_padding(stride, padding)
    OC, IC, K, _ = _as_conv(W).shape
    if layout == "batch_inner":
        _, M, N, B = input_shape
        return (OC, _output_side(M, K, padding, stride), _output_side(N, K, padding, stride), B)
    B, _, M, N = input_shape
    return (B, OC, _output_side(M, K, padding, stride), _output_side(N, K, padding, stride))


def _conv_input(X, W, layout, name):
    X = _f32(X, name, 4)
    IC = W.shape[1]
    ic_axis = 0 if layout == "batch_inner" else 1
    if X.shape[ic_axis] != IC:
        axes = "(IC, M, N, B)" if layout == "batch_inner" else "(B, IC, M, N)"
        raise ValueError(f"{name} has shape {X.shape}; {layout} needs {axes} with IC = {IC} input channels")
    return X


def _to_batch_inner(X):
    """(B, ...) -> (..., B), a new C-contiguous array."""
    B = X.shape[0]
    rest = X.shape[1:]
    return _transposed(X.reshape(B, math.prod(rest)), "X").reshape(rest + (B,))


def _to_batch_outer(Y):
    """(..., B) -> (B, ...), a new C-contiguous array."""
    B = Y.shape[-1]
    rest = Y.shape[:-1]
    return _transposed(Y.reshape(math.prod(rest), B), "Y").reshape((B,) + rest)


def conv2d(X, W, bias=None, *, stride=1, padding=0, layout="batch_inner"):
    """Sparse 2-D convolution (cross-correlation) with zero padding, stride 1 or 2.

    ``W`` is a :class:`ConvWeight` of shape (OC, IC, K, K). With
    ``layout="batch_inner"`` X is (IC, M, N, B) and the result (OC, OM, ON,
    B); with ``"batch_outer"`` X is (B, IC, M, N) and the result (B, OC, OM,
    ON). OM = (M + 2 * padding - K) // stride + 1 and likewise ON (0 when the
    kernel does not fit). ``bias``: optional (OC,).
    """
    layout = _layout(layout)
    stride, padding = _stride_padding(stride, padding)
    W = _as_conv(W)
    X = _conv_input(X, W, layout, "X")
    OC, _, K, _ = W.shape
    b = _bias_vector(bias, OC)
    if layout == "batch_outer" and stride == 2:
        # No kernel of its own: the batch-innermost one, between two transposes.
        Y = conv2d(_to_batch_inner(X), W, b, stride=2, padding=padding, layout="batch_inner")
        return _to_batch_outer(Y)
    O = np.zeros(conv2d_output_shape(X.shape, W, stride=stride, padding=padding, layout=layout), dtype=np.float32)
    if layout == "batch_inner":
        if b is not None:
            O += b[:, None, None, None]
        name = f"sparse_conv2d_vectorized_forward_stride_{stride}"
    else:
        if b is not None:
            O += b[None, :, None, None]
        name = "sparse_conv2d_vectorized_forward_over_on_stride_1"
    _kernel(name)(X, *W.arrays(), O, K, padding)
    return O


def conv2d_backward(X, W, dLdO, *, stride=1, padding=0, layout="batch_inner"):
    """Gradients of :func:`conv2d`: returns ``(dLdX, dLdW_val)``.

    ``dLdX`` has X's layout and shape; ``dLdW_val`` (float32, parallel to
    ``W.values``) is the gradient of the stored values. The bias gradient is
    ``dLdO`` summed over every axis but the channel axis. In the
    ``"batch_outer"`` layout the weight gradient is summed with atomic
    additions across threads, so its last bits can vary from run to run.
    """
    layout = _layout(layout)
    stride, padding = _stride_padding(stride, padding)
    W = _as_conv(W)
    X = _conv_input(X, W, layout, "X")
    want = conv2d_output_shape(X.shape, W, stride=stride, padding=padding, layout=layout)
    dLdO = _f32(dLdO, "dLdO", 4)
    if dLdO.shape != want:
        raise ValueError(f"dLdO must have the output shape {want}, got {dLdO.shape}")
    K = W.kernel_size
    dLdX = np.zeros(X.shape, dtype=np.float32)
    dLdW_val = np.zeros(W.nnz, dtype=np.float32)
    if layout == "batch_inner":
        name = f"sparse_conv2d_vectorized_backward_stride_{stride}"
    else:
        name = f"sparse_conv2d_vectorized_backward_over_on_stride_{stride}"
    _kernel(name)(X, *W.arrays(), dLdO, dLdX, dLdW_val, K, padding)
    return dLdX, dLdW_val


# ---------------------------------------------------------------------------
# Sparse matrix products
# ---------------------------------------------------------------------------


def spmm(A, B):
    """``A @ B`` for a sparse A (p, r) and a dense B (r, q): a new (p, q) array."""
    A = _as_csr(A, "A")
    p, r = A.shape
    B = _f32(B, "B", 2)
    if B.shape[0] != r:
        raise ValueError(f"B has shape {B.shape}; A has shape {A.shape}, so B needs {r} rows")
    C = np.zeros((p, B.shape[1]), dtype=np.float32)
    _kernel("spmm")(A.values, A.row_offsets, A.col_idx, B, C)
    return C


def _same_shape_batch(As, name):
    As = [_as_csr(A, f"{name}[{z}]") for z, A in enumerate(As)]
    if not As:
        raise ValueError(f"{name} must hold at least one matrix")
    for z, A in enumerate(As):
        if A.shape != As[0].shape:
            raise ValueError(f"{name}[{z}] has shape {A.shape}, {name}[0] has shape {As[0].shape}")
    return As


def _segments(As):
    """Back-to-back segments of equal length (the largest nnz; shorter ones padded and never read)."""
    b, rows = len(As), As[0].shape[0]
    seg = max(A.nnz for A in As)
    val = np.zeros((b, seg), dtype=np.float32)
    col = np.zeros((b, seg), dtype=np.int32)
    off = np.zeros((b, rows + 1), dtype=np.int32)
    for z, A in enumerate(As):
        val[z, : A.nnz] = A.values
        col[z, : A.nnz] = A.col_idx
        off[z] = A.row_offsets
    return val, off, col


def spmm_batched(As, B):
    """``[A @ B[z] for z, A in enumerate(As)]`` as one (b, p, q) array.

    ``As``: b sparse matrices of one shape (p, r), each with its own pattern;
    ``B``: (b, r, q).
    """
    As = _same_shape_batch(As, "As")
    p, r = As[0].shape
    B = _f32(B, "B", 3)
    if B.shape[:2] != (len(As), r):
        raise ValueError(f"B has shape {B.shape}; {len(As)} matrices of shape {As[0].shape} need ({len(As)}, {r}, q)")
    val, off, col = _segments(As)
    C = np.zeros((len(As), p, B.shape[2]), dtype=np.float32)
    _kernel("same_nnz_bspmm")(val, off, col, B, C)
    return C


def _rows_of_BT(B, name="B"):
    """B (r, q) as the (q, r) BT the sampled products read, without a copy when B is column-major."""
    B = np.asarray(B)
    if B.ndim != 2:
        raise ValueError(f"{name} must have 2 axes, got shape {B.shape}")
    if B.dtype == np.float32 and B.T.flags.c_contiguous:
        return B.T
    return _transposed(B, name)


def _choose_sddmm(A, pattern):
    p, r = A.shape
    if pattern.nnz == 0:
        return "sddmm"
    counts = np.diff(pattern.row_offsets)
    # Rows are split evenly by count, not by entries: a few crowded rows
    # leave threads idle, and the entry-split form balances them.
    if counts.max() > 8 * max(1.0, counts.mean()) and p > 1:
        return "sddmm_coo_v2" if r >= 16 else "sddmm_coo"
    # By r, measured on 4096 x 4096 patterns at 1% and 5%, 1 and 4 threads:
    # at r = 32 and 64 the 32-wide blocks (A's block held in registers while
    # a row's entries are swept) took 30-40% less time than the other
    # variants; at r = 128 and 256 they lost at 5% and on 4 threads, and for
    # an r that is not a multiple of 32 their remainder goes one k at a time.
    # Below that the steps of 8 and of 16 tie, and 16 needs r >= 16.
    if r % 32 == 0 and 32 <= r < 128:
        return "sddmm_v3"
    return "sddmm_v2" if r >= 16 else "sddmm"


def sddmm(A, B, pattern, *, variant="auto"):
    """``A @ B`` evaluated only at the stored positions of ``pattern``.

    ``A``: (p, r); ``B``: (r, q) (a column-major B, such as ``BT.T``, is read
    without a copy); ``pattern``: a :class:`CSRMatrix` of shape (p, q) whose
    values are ignored. Returns a :class:`CSRMatrix` with pattern's positions
    and the sampled products as values.

    ``variant`` picks the kernel: ``"sddmm"`` (steps of 8), ``"sddmm_v2"``
    (steps of 16), ``"sddmm_v3"`` (blocks of 32, added into zeros),
    ``"sddmm_coo"`` / ``"sddmm_coo_v2"`` (work split over entries instead of
    rows), or ``"auto"``.
    """
    if variant not in SDDMM_VARIANTS:
        raise ValueError(f"variant must be one of {SDDMM_VARIANTS}, got {variant!r}")
    A = _f32(A, "A", 2)
    BT = _rows_of_BT(B)
    pattern = _as_csr(pattern, "pattern")
    p, r = A.shape
    q = BT.shape[0]
    if BT.shape[1] != r:
        raise ValueError(f"B has {BT.shape[1]} rows; A has shape {A.shape}, so B needs {r}")
    if pattern.shape != (p, q):
        raise ValueError(f"pattern has shape {pattern.shape}; A @ B has shape {(p, q)}")
    if variant == "auto":
        variant = _choose_sddmm(A, pattern)
    C_val = np.zeros(pattern.nnz, dtype=np.float32)
    if variant.startswith("sddmm_coo"):
        rows = np.repeat(np.arange(p, dtype=np.int32), np.diff(pattern.row_offsets))
        _kernel(variant)(A, BT, rows, pattern.col_idx, C_val)
    else:
        _kernel(variant)(A, BT, pattern.row_offsets, pattern.col_idx, C_val)
    return CSRMatrix._trusted(C_val, pattern.row_offsets, pattern.col_idx, pattern.shape)


def sddmm_batched(A, B, patterns, *, coo=False):
    """:func:`sddmm` for b problems at once: returns a list of b :class:`CSRMatrix`.

    ``A``: (b, p, r); ``B``: (b, r, q); ``patterns``: b patterns of shape
    (p, q), each its own. ``coo=True`` splits the work over entries instead
    of rows.
    """
    patterns = _same_shape_batch(patterns, "patterns")
    b = len(patterns)
    A = _f32(A, "A", 3)
    B = np.asarray(B)
    # (b, q, r) rows; a B given as BT.swapaxes(1, 2) is read without a copy.
    BT = _f32(np.swapaxes(B, 1, 2) if B.ndim == 3 else B, "B", 3)
    p, q = patterns[0].shape
    if A.shape[:2] != (b, p) or BT.shape[:2] != (b, q) or BT.shape[2] != A.shape[2]:
        raise ValueError(f"A {A.shape} and B {B.shape} do not fit {b} patterns of shape {(p, q)}")
    val, off, col = _segments(patterns)
    if coo:
        rows = np.zeros_like(col)
        for z, P in enumerate(patterns):
            rows[z, : P.nnz] = np.repeat(np.arange(p, dtype=np.int32), np.diff(P.row_offsets))
        _kernel("same_nnz_bsddmm_coo")(A, BT, rows, col, val)
    else:
        _kernel("same_nnz_bsddmm")(A, BT, off, col, val)
    return [CSRMatrix._trusted(val[z, : P.nnz].copy(), P.row_offsets, P.col_idx, P.shape) for z, P in enumerate(patterns)]


def csr_add(A, B, *, inplace=False):
    """``B + A`` for a sparse A and a dense B of the same shape.

    Returns a new array, or with ``inplace=True`` adds into B (which must
    then be a C-contiguous float32 array) and returns B.
    """
    A = _as_csr(A, "A")
    if inplace:
        if not (isinstance(B, np.ndarray) and B.dtype == np.float32 and B.flags.c_contiguous):
            raise TypeError("inplace=True needs B to be a C-contiguous float32 numpy.ndarray")
        out = B
    else:
        out = np.array(_f32(B, "B", 2), copy=True)
    if out.shape != A.shape:
        raise ValueError(f"B has shape {out.shape}, A has shape {A.shape}")
    _kernel("csr_add")(A.values, A.row_offsets, A.col_idx, out)
    return out
