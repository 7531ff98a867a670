"""The NumPy API: functions that size, zero-fill and return their results.

The compiled module computes into arrays its caller passes and adds into most
of them; these functions check their arguments and hand them to the
package's core, which the PyTorch layers share: it allocates those arrays,
picks the kernel for the layout and stride, and changes layouts with the
package's transpose where a layout has no kernel of its own.

Layouts. ``"batch_inner"`` keeps the batch as the last axis: (M, B) for the
linear layer, (C, H, W, B) for convolutions; the kernels' vector lanes run
over eight samples. ``"batch_outer"`` keeps it first, as NumPy and PyTorch
usually do: (B, M) and (B, C, H, W).
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Literal, SupportsInt

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core
from ._core import POOL as _POOL
from ._core import output_side as _output_side  # noqa: F401 - the benchmarks' sizes
from ._core import transpose_block as _transpose_block  # noqa: F401 - the benchmarks' block sizes
from .formats import ConvWeight, CSRMatrix, _dense_f32, _real_array

if TYPE_CHECKING:
    from typing import TypeAlias

    import scipy.sparse

    # A sparse operand: trela's own, or a scipy.sparse matrix or array (copied to one).
    _Sparse: TypeAlias = CSRMatrix | scipy.sparse.spmatrix | scipy.sparse.sparray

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
_Layout = Literal["batch_inner", "batch_outer"]
_Variant = Literal["auto", "sddmm", "sddmm_v2", "sddmm_v3", "sddmm_coo", "sddmm_coo_v2"]
_F32 = NDArray[np.float32]

SDDMM_VARIANTS = ("auto", "sddmm", "sddmm_v2", "sddmm_v3", "sddmm_coo", "sddmm_coo_v2")

_kernel = _core.kernel


def _layout(layout: str) -> str:
    if layout not in _LAYOUTS:
        raise ValueError(f"layout must be one of {_LAYOUTS}, got {layout!r}")
    return layout


def _stride_padding(stride: SupportsInt, padding: SupportsInt) -> tuple[int, int]:
    # The NumPy API's refusals have always shown the values as ints.
    return _core.stride_padding(int(stride), int(padding))


def _as_csr(A: _Sparse, name: str = "W") -> CSRMatrix:
    if isinstance(A, CSRMatrix):
        return A
    if hasattr(A, "tocsr"):  # scipy.sparse
        return CSRMatrix.from_scipy(A)
    raise TypeError(f"{name} must be a trela.CSRMatrix or a scipy.sparse matrix, got {type(A).__name__}")


def _as_conv(W: ConvWeight) -> ConvWeight:
    if isinstance(W, ConvWeight):
        return W
    raise TypeError(f"W must be a trela.ConvWeight, got {type(W).__name__}")


def _bias_vector(bias: ArrayLike | None, n: int, name: str = "bias") -> _F32 | None:
    if bias is None:
        return None
    b = _real_array(bias, name).astype(np.float32, copy=False)
    if b.shape != (n,):
        raise ValueError(f"{name} must have shape ({n},), got {b.shape}")
    return b


# ---------------------------------------------------------------------------
# Transpose
# ---------------------------------------------------------------------------


def transpose(X: ArrayLike, *, block_size: int | None = None) -> _F32:
    """The transpose of a 2-D array as a new C-contiguous float32 array.

    Runs the module's tiled transpose (8 x 8 register tiles in strips of rows
    swept across all columns, strips split over the threads, stores on the
    destination's cache lines). ``block_size`` (a positive multiple of 8) is
    checked and passed on for compatibility; the strips are sized from the
    processor's caches. A large result's memory comes from the package's
    pool, which takes it back once no array or tensor over it is left.
    """
    return _core.transposed(X, "X", block_size, _POOL.empty)


def _columns_as_rows(A: ArrayLike, name: str) -> _F32:
    """A (r, q) as the (q, r) rows of its transpose, without a copy when A is column-major."""
    A = np.asarray(A)
    if A.ndim != 2:
        raise ValueError(f"{name} must have 2 axes, got shape {A.shape}")
    if A.dtype == np.float32 and A.T.flags.c_contiguous:
        return A.T
    return _core.transposed(A, name)


# ---------------------------------------------------------------------------
# Sparse linear layer
# ---------------------------------------------------------------------------


def _linear_input(X: ArrayLike, M: int, layout: str, name: str) -> _F32:
    """X as the (M, B) array the kernels read: itself for batch_inner, its transpose (a view if it has that
    memory already) for batch_outer."""
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"{name} must have 2 axes, got shape {X.shape}")
    if layout == "batch_inner":
        X = _dense_f32(X, name, 2)
        if X.shape[0] != M:
            raise ValueError(f"{name} has shape {X.shape}; batch_inner needs (M, B) with M = {M} input features")
        return X
    if X.shape[1] != M:
        raise ValueError(f"{name} has shape {X.shape}; batch_outer needs (B, M) with M = {M} input features")
    return _columns_as_rows(X, name)


def linear(X: ArrayLike, W: _Sparse, bias: ArrayLike | None = None, *, layout: _Layout = "batch_inner") -> _F32:
    """Sparse fully connected layer: ``W @ X + bias`` for a CSR weight.

    ``W`` is a :class:`CSRMatrix` (or scipy.sparse matrix) of shape (N, M):
    N output and M input features. With ``layout="batch_inner"`` X is (M, B)
    and the result (N, B); with ``"batch_outer"`` X is (B, M) and the result
    (B, N), the layout changed on the way in and out. ``bias``: optional (N,).
    """
    inner = _layout(layout) == "batch_inner"
    W = _as_csr(W)
    N, M = W.shape
    Xk = _linear_input(X, M, layout, "X")
    b = _bias_vector(bias, N)
    O = _core.linear_forward(Xk, (W.row_offsets, W.col_idx), W.values, N, b, _core.fresh_output, inner)
    return O if inner else transpose(O)


def linear_backward(
    X: ArrayLike, W: _Sparse, dLdO: ArrayLike, *, layout: _Layout = "batch_inner"
) -> tuple[_F32, _F32]:
    """Gradients of :func:`linear`: returns ``(dLdX, dLdW_val)``.

    ``dLdX`` has X's layout and shape; ``dLdW_val`` (float32, one per stored
    entry of W, parallel to ``W.values``) is the gradient of the stored
    values. The bias gradient is ``dLdO`` summed over the batch.
    """
    inner = _layout(layout) == "batch_inner"
    W = _as_csr(W)
    N, M = W.shape
    Xk = _linear_input(X, M, layout, "X")
    B = Xk.shape[1]
    dLdO = np.asarray(dLdO)
    want = (N, B) if inner else (B, N)
    if dLdO.shape != want:
        raise ValueError(f"dLdO must have shape {want} ({layout}), got {dLdO.shape}")
    G = _dense_f32(dLdO, "dLdO", 2) if inner else _linear_input(dLdO, N, layout, "dLdO")
    dLdX, dLdW_val = _core.linear_backward(Xk, (W.row_offsets, W.col_idx), W.values, G, _core.fresh_zeros, inner)
    return (dLdX if inner else transpose(dLdX)), dLdW_val


# ---------------------------------------------------------------------------
# Sparse 2-D convolution
# ---------------------------------------------------------------------------


def conv2d_output_shape(
    input_shape: Sequence[int],
    W: ConvWeight,
    *,
    stride: SupportsInt = 1,
    padding: SupportsInt = 0,
    layout: _Layout = "batch_inner",
) -> tuple[int, int, int, int]:
    """Shape of :func:`conv2d`'s result for an input of ``input_shape``."""
    inner = _layout(layout) == "batch_inner"
    stride, padding = _stride_padding(stride, padding)
    OC, _, K, _ = _as_conv(W).shape
    return _core.conv2d_output_shape(input_shape, OC, K, stride, padding, inner)


def _conv_input(X: ArrayLike, W: ConvWeight, layout: str, name: str) -> _F32:
    X = _dense_f32(X, name, 4)
    IC = W.shape[1]
    ic_axis = 0 if layout == "batch_inner" else 1
    if X.shape[ic_axis] != IC:
        axes = "(IC, M, N, B)" if layout == "batch_inner" else "(B, IC, M, N)"
        raise ValueError(f"{name} has shape {X.shape}; {layout} needs {axes} with IC = {IC} input channels")
    return X


def conv2d(
    X: ArrayLike,
    W: ConvWeight,
    bias: ArrayLike | None = None,
    *,
    stride: SupportsInt = 1,
    padding: SupportsInt = 0,
    layout: _Layout = "batch_inner",
) -> _F32:
    """Sparse 2-D convolution (cross-correlation) with zero padding, stride 1 or 2.

    ``W`` is a :class:`ConvWeight` of shape (OC, IC, K, K). With
    ``layout="batch_inner"`` X is (IC, M, N, B) and the result (OC, OM, ON,
    B); with ``"batch_outer"`` X is (B, IC, M, N) and the result (B, OC, OM,
    ON). OM = (M + 2 * padding - K) // stride + 1 and likewise ON (0 when the
    kernel does not fit). ``bias``: optional (OC,).
    """
    inner = _layout(layout) == "batch_inner"
    stride, padding = _stride_padding(stride, padding)
    W = _as_conv(W)
    X = _conv_input(X, W, layout, "X")
    b = _bias_vector(bias, W.shape[0])

    def X_of(batch_last: bool) -> _F32:  # the other order only for a family without a kernel of its own
        return X if batch_last == inner else _core.to_batch_last(X)

    O, batch_last, _ = _core.conv2d_forward(
        X_of, W.arrays()[:4], W.values, W.shape, stride, padding, layout, b, _core.fresh_output, inner
    )
    return O if batch_last == inner else _core.to_batch_first(O)


def conv2d_backward(
    X: ArrayLike,
    W: ConvWeight,
    dLdO: ArrayLike,
    *,
    stride: SupportsInt = 1,
    padding: SupportsInt = 0,
    layout: _Layout = "batch_inner",
) -> tuple[_F32, _F32]:
    """Gradients of :func:`conv2d`: returns ``(dLdX, dLdW_val)``.

    ``dLdX`` has X's layout and shape; ``dLdW_val`` (float32, parallel to
    ``W.values``) is the gradient of the stored values. The bias gradient is
    ``dLdO`` summed over every axis but the channel axis. In the
    ``"batch_outer"`` layout the weight gradient is summed with atomic
    additions across threads, so its last bits can vary from run to run.
    """
    inner = _layout(layout) == "batch_inner"
    stride, padding = _stride_padding(stride, padding)
    W = _as_conv(W)
    X = _conv_input(X, W, layout, "X")
    OC, _, K, _ = W.shape
    want = _core.conv2d_output_shape(X.shape, OC, K, stride, padding, inner)
    dLdO = _dense_f32(dLdO, "dLdO", 4)
    if dLdO.shape != want:
        raise ValueError(f"dLdO must have the output shape {want}, got {dLdO.shape}")
    return _core.conv2d_backward(
        X, dLdO, W.arrays()[:4], W.values, K, stride, padding, layout, _core.fresh_zeros, inner
    )


# ---------------------------------------------------------------------------
# Sparse matrix products
# ---------------------------------------------------------------------------


def spmm(A: _Sparse, B: ArrayLike) -> _F32:
    """``A @ B`` for a sparse A (p, r) and a dense B (r, q): a new (p, q) array."""
    A = _as_csr(A, "A")
    p, r = A.shape
    B = _dense_f32(B, "B", 2)
    if B.shape[0] != r:
        raise ValueError(f"B has shape {B.shape}; A has shape {A.shape}, so B needs {r} rows")
    C = np.zeros((p, B.shape[1]), dtype=np.float32)
    _kernel("spmm")(A.values, A.row_offsets, A.col_idx, B, C)
    return C


def _same_shape_batch(As: Iterable[_Sparse], name: str) -> list[CSRMatrix]:
    As = [_as_csr(A, f"{name}[{z}]") for z, A in enumerate(As)]
    if not As:
        raise ValueError(f"{name} must hold at least one matrix")
    for z, A in enumerate(As):
        if A.shape != As[0].shape:
            raise ValueError(f"{name}[{z}] has shape {A.shape}, {name}[0] has shape {As[0].shape}")
    return As


def _segments(As: Sequence[CSRMatrix]) -> tuple[_F32, NDArray[np.int32], NDArray[np.int32]]:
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


def spmm_batched(As: Iterable[_Sparse], B: ArrayLike) -> _F32:
    """``[A @ B[z] for z, A in enumerate(As)]`` as one (b, p, q) array.

    ``As``: b sparse matrices of one shape (p, r), each with its own pattern;
    ``B``: (b, r, q).
    """
    As = _same_shape_batch(As, "As")
    p, r = As[0].shape
    B = _dense_f32(B, "B", 3)
    if B.shape[:2] != (len(As), r):
        raise ValueError(f"B has shape {B.shape}; {len(As)} matrices of shape {As[0].shape} need ({len(As)}, {r}, q)")
    val, off, col = _segments(As)
    C = np.zeros((len(As), p, B.shape[2]), dtype=np.float32)
    _kernel("same_nnz_bspmm")(val, off, col, B, C)
    return C


def _choose_sddmm(A: _F32, pattern: CSRMatrix) -> _Variant:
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
    # variants; for an r that is not a multiple of 32 their remainder goes
    # one k at a time. From r = 128 on they sweep a thread's entries over one
    # slice of B at a time, copied into its L2: at 1-5% on 6 threads 1.0-1.8x
    # faster than the steps of 16 (r = 128 and 256). Below r = 32 the steps
    # of 8 and of 16 tie, and 16 needs r >= 16.
    if r % 32 == 0 and r >= 32:
        return "sddmm_v3"
    return "sddmm_v2" if r >= 16 else "sddmm"


def sddmm(A: ArrayLike, B: ArrayLike, pattern: _Sparse, *, variant: _Variant = "auto") -> CSRMatrix:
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
    A = _dense_f32(A, "A", 2)
    BT = _columns_as_rows(B, "B")  # the (q, r) BT the sampled products read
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


def sddmm_batched(A: ArrayLike, B: ArrayLike, patterns: Iterable[_Sparse], *, coo: bool = False) -> list[CSRMatrix]:
    """:func:`sddmm` for b problems at once: returns a list of b :class:`CSRMatrix`.

    ``A``: (b, p, r); ``B``: (b, r, q); ``patterns``: b patterns of shape
    (p, q), each its own. ``coo=True`` splits the work over entries instead
    of rows.
    """
    patterns = _same_shape_batch(patterns, "patterns")
    b = len(patterns)
    A = _dense_f32(A, "A", 3)
    B = np.asarray(B)
    # (b, q, r) rows; a B given as BT.swapaxes(1, 2) is read without a copy.
    BT = _dense_f32(np.swapaxes(B, 1, 2) if B.ndim == 3 else B, "B", 3)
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
    return [
        CSRMatrix._trusted(val[z, : P.nnz].copy(), P.row_offsets, P.col_idx, P.shape) for z, P in enumerate(patterns)
    ]


def csr_add(A: _Sparse, B: ArrayLike, *, inplace: bool = False) -> _F32:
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
        out = np.array(_dense_f32(B, "B", 2), copy=True)
    if out.shape != A.shape:
        raise ValueError(f"B has shape {out.shape}, A has shape {A.shape}")
    _kernel("csr_add")(A.values, A.row_offsets, A.col_idx, out)
    return out
