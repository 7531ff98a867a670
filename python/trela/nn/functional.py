"""Differentiable sparse products and sparse attention for PyTorch tensors.

:class:`SparsePattern` is a fixed sparsity pattern of shape (rows, cols),
shared by every slice of a batch; it computes its transpose (and the
permutation that carries values into it) once and keeps it, so backward
passes pay for neither again.

- :func:`spmm`: ``pattern(values) @ B``, gradients for ``values`` (the
  output gradient times B sampled on the pattern) and ``B`` (the transposed
  pattern times the output gradient);
- :func:`sddmm`: ``A @ B`` on the pattern's entries only, gradients for A
  and B (the output gradient as a sparse matrix times B and A);
- :func:`sparse_attention`: ``softmax(scale · q kᵀ) v`` with the scores, the
  softmax and the weighted sum on the pattern's entries only, so memory grows
  with the entries, not with the square of the length.

Leading axes are batch axes (for attention usually (batch, heads)): they are
flattened into one, and every slice uses the same pattern. Tensors must be
float32 on the CPU; a non-contiguous one is copied. Each function is a
``torch.library`` custom operator with a fake kernel, so ``torch.compile``
traces it, and runs the same kernels in a compiled graph as in eager mode.
"""

from __future__ import annotations

import math
import weakref
from collections.abc import Iterable
from typing import Any

import numpy as np
import torch
from numpy.typing import ArrayLike
from torch import Tensor

from .. import _core
from .._threads import num_threads
from ..formats import CSRMatrix

__all__ = ["SparsePattern", "spmm", "sddmm", "sparse_attention"]

_bspmm = _core.kernel("same_nnz_bspmm")
_bsddmm = _core.kernel("same_nnz_bsddmm")
_sddmm_blocks = _core.kernel("sddmm_v3")


class SparsePattern:
    """A sparsity pattern: which (row, col) positions a sparse matrix stores.

    ``row_offsets`` (rows + 1 offsets from 0 to nnz) and ``col_idx`` (the
    column of each entry, distinct within a row) in CSR form, checked when
    built. Build one from the arrays, or with :meth:`from_csr` (a
    :class:`~trela.CSRMatrix` or a scipy sparse matrix) or :meth:`from_mask`
    (a boolean (rows, cols) mask); :mod:`trela.nn` has builders for local
    windows, global tokens and blocks. The values of a sparse matrix on the
    pattern are kept elsewhere, in entry order.
    """

    __slots__ = ("_csr", "_t_offsets", "_t_col", "_transpose", "_batches", "__weakref__")

    def __init__(self, row_offsets: ArrayLike | Tensor, col_idx: ArrayLike | Tensor, shape: Iterable[int]) -> None:
        row_offsets, col_idx = (np.asarray(a.detach().cpu() if isinstance(a, Tensor) else a)
                                for a in (row_offsets, col_idx))
        csr = CSRMatrix(np.zeros(col_idx.size if col_idx.ndim == 1 else 0, np.float32), row_offsets, col_idx, shape)
        self._csr = CSRMatrix._trusted(np.zeros(0, np.float32), csr.row_offsets, csr.col_idx, csr.shape)
        # The operators see tensors, not this object: it is filed under its
        # own offsets tensor and found again from it.
        self._t_offsets = torch.from_numpy(csr.row_offsets.copy())
        self._t_col = torch.from_numpy(csr.col_idx.copy())
        _PATTERNS[id(self._t_offsets)] = weakref.ref(self)
        weakref.finalize(self._t_offsets, _PATTERNS.pop, id(self._t_offsets), None)
        self._transpose: tuple[SparsePattern, np.ndarray] | None = None
        self._batches: dict[int, tuple[np.ndarray, np.ndarray]] = {}

    @classmethod
    def from_csr(cls, matrix: CSRMatrix | Any) -> SparsePattern:
        """The pattern of a :class:`~trela.CSRMatrix` or a scipy sparse matrix (its values are ignored)."""
        if not isinstance(matrix, CSRMatrix):
            matrix = CSRMatrix.from_scipy(matrix)
        return cls(matrix.row_offsets, matrix.col_idx, matrix.shape)

    @classmethod
    def from_mask(cls, mask: ArrayLike | Tensor) -> SparsePattern:
        """The True positions of a boolean (rows, cols) mask (array or tensor), in row order."""
        m = np.asarray(mask.detach().cpu() if isinstance(mask, Tensor) else mask)
        if m.dtype != np.bool_:
            raise TypeError(f"mask must be boolean, got dtype {m.dtype}")
        if m.ndim != 2:
            raise ValueError(f"mask must have 2 axes (rows, cols), got shape {m.shape}")
        rows, cols = np.nonzero(m)
        offsets = np.zeros(m.shape[0] + 1, np.int64)
        np.cumsum(np.bincount(rows, minlength=m.shape[0]), out=offsets[1:])
        return cls(offsets, cols, m.shape)

    @property
    def shape(self) -> tuple[int, int]:
        """(rows, cols)."""
        return self._csr.shape

    @property
    def nnz(self) -> int:
        """The number of entries."""
        return self._csr.col_idx.size

    @property
    def row_offsets(self) -> np.ndarray:
        """int32, rows + 1 offsets from 0 to nnz (read-only)."""
        return self._csr.row_offsets

    @property
    def col_idx(self) -> np.ndarray:
        """int32, the column of each entry (read-only)."""
        return self._csr.col_idx

    @property
    def density(self) -> float:
        """nnz / (rows · cols); 0 for an empty shape."""
        rows, cols = self.shape
        return self.nnz / (rows * cols) if rows * cols else 0.0

    def to_dense(self) -> Tensor:
        """The pattern as a boolean (rows, cols) mask (rows · cols bytes: for tests and small patterns)."""
        mask = torch.zeros(self.shape, dtype=torch.bool)
        rows = np.repeat(np.arange(self.shape[0]), np.diff(self.row_offsets))
        mask[torch.from_numpy(rows), torch.from_numpy(self.col_idx.astype(np.int64))] = True
        return mask

    def transposed(self) -> tuple[SparsePattern, np.ndarray]:
        """The transposed pattern and ``perm`` (int32, read-only): values on it are ``values[..., perm]``.

        Computed once."""
        if self._transpose is None:
            rows, cols = self.shape
            # A stable sort by column keeps each column's entries in row order.
            perm = np.argsort(self.col_idx, kind="stable")
            row_of = np.repeat(np.arange(rows, dtype=np.int32), np.diff(self.row_offsets))
            offsets = np.zeros(cols + 1, np.int64)
            np.cumsum(np.bincount(self.col_idx, minlength=cols), out=offsets[1:])
            t = SparsePattern(offsets, row_of[perm], (cols, rows))
            perm = perm.astype(np.int32)
            perm.flags.writeable = False
            self._transpose = (t, perm)
        return self._transpose

    def _batched(self, b: int) -> tuple[np.ndarray, np.ndarray]:
        """Offsets (b, rows + 1) and columns (b, nnz) for b slices, as the batched kernels read them.

        The last few batch sizes are kept: a model calls with one or two.
        """
        arrays = self._batches.get(b)
        if arrays is None:
            if len(self._batches) >= 4:
                self._batches.pop(next(iter(self._batches)), None)
            arrays = self._batches[b] = (np.tile(self.row_offsets, (b, 1)), np.tile(self.col_idx, (b, 1)))
        return arrays

    def __repr__(self) -> str:
        return f"SparsePattern(shape={self.shape}, nnz={self.nnz}, density={self.density:.4g})"

    def __reduce__(self):
        return SparsePattern, (self.row_offsets, self.col_idx, self.shape)


_PATTERNS: dict[int, weakref.ref[SparsePattern]] = {}


def _pattern_of(row_offsets: Tensor, col_idx: Tensor, cols: int) -> SparsePattern:
    """The pattern whose tensors an operator received; a new, checked one for tensors of another origin."""
    ref = _PATTERNS.get(id(row_offsets))
    pattern = ref() if ref is not None else None
    if pattern is not None and pattern._t_offsets is row_offsets and pattern._t_col is col_idx:
        return pattern
    return SparsePattern(row_offsets, col_idx, (row_offsets.numel() - 1, cols))


# ---------------------------------------------------------------------------
# Argument checks, before any kernel runs
# ---------------------------------------------------------------------------


def _float32(t, name: str) -> Tensor:
    if not isinstance(t, Tensor):
        raise TypeError(f"{name} must be a torch.Tensor, got {type(t).__name__}")
    if t.device.type != "cpu":
        raise ValueError(f"{name} is on {t.device}; trela's kernels run on the CPU")
    if t.dtype != torch.float32:
        raise TypeError(f"{name} must be float32, got {t.dtype}")
    if t.layout != torch.strided:
        raise ValueError(f"{name} must be a dense tensor, got layout {t.layout}")
    return t


def _checked_pattern(pattern) -> SparsePattern:
    if not isinstance(pattern, SparsePattern):
        raise TypeError(f"pattern must be a trela.nn.functional.SparsePattern, got {type(pattern).__name__}")
    return pattern


def _matrix(t: Tensor, name: str, rows: int | None, cols: int | None, layout: str) -> None:
    if t.dim() < 2 or (rows is not None and t.shape[-2] != rows) or (cols is not None and t.shape[-1] != cols):
        sizes = ", ".join("*" if n is None else str(n) for n in (rows, cols))
        want = f"({'..., ' if t.dim() > 2 else ''}{sizes})"
        raise ValueError(f"{name} has shape {tuple(t.shape)}; it must be {layout}, here {want}")


def _same_batch(tensors: list[tuple[Tensor, str, int]]) -> tuple[int, ...]:
    """The common leading (batch) axes of tensors (t, name, axes) whose last `axes` axes are not batch axes."""
    first, first_name, first_axes = tensors[0]
    batch = tuple(first.shape[: first.dim() - first_axes])
    for t, name, axes in tensors[1:]:
        if tuple(t.shape[: t.dim() - axes]) != batch:
            raise ValueError(f"{name} has batch axes {tuple(t.shape[: t.dim() - axes])}, {first_name} has {batch}")
    return batch


def _flat(t: Tensor, axes: int) -> Tensor:
    """t as (b, ...) with its last `axes` axes kept, C-contiguous."""
    kept = tuple(t.shape[t.dim() - axes :])
    return t.reshape((math.prod(t.shape[: t.dim() - axes]),) + kept).contiguous()


# ---------------------------------------------------------------------------
# Kernels on flattened (b, ...) tensors
# ---------------------------------------------------------------------------


def _np(t: Tensor) -> np.ndarray:
    return t.detach().contiguous().numpy()


# Slices go to the kernels in chunks of at most this many entries: the
# per-slice copies of the pattern's indices and the temporaries (scores,
# their gradients, values permuted for the transpose) then stay this size,
# and only what autograd keeps (the attention weights) grows with the batch.
_CHUNK_ENTRIES = 1 << 24


def _empty(shape: tuple[int, ...]) -> Tensor:
    """A float32 tensor over the package's pool of reused blocks: a fresh one's pages would be faulted in by the
    kernels' threads at every call (a third of a batch-8 spmm on one thread)."""
    return torch.from_numpy(_core.POOL.empty(shape))


def _zeros(shape: tuple[int, ...]) -> Tensor:
    return _empty(shape).zero_()


def _chunks(b: int, nnz: int) -> list[slice]:
    step = max(1, _CHUNK_ENTRIES // max(1, nnz))
    return [slice(z, min(z + step, b)) for z in range(0, b, step)]


def _times(pattern: SparsePattern, values: Tensor, B: Tensor, C: Tensor | None = None) -> Tensor:
    """C (b, rows, q), zero-filled if not given, plus each slice's values on the pattern times its B (b, cols, q)."""
    b = values.shape[0]
    if C is None:
        C = _zeros((b, pattern.shape[0], B.shape[2]))
    off, col = pattern._batched(b)
    _bspmm(_np(values), off, col, _np(B), C.numpy())
    return C


def _sampled(pattern: SparsePattern, A: Tensor, BT: Tensor, C_val: Tensor | None = None) -> Tensor:
    """C_val (b, nnz), new if not given: row i of A (b, rows, r) dotted with row j of BT (b, cols, r) at every
    entry (i, j)."""
    b, r = A.shape[0], A.shape[2]
    if C_val is None:
        C_val = _empty((b, pattern.nnz))
    threads = num_threads()
    if r % 32 == 0 and r > 0 and threads <= 3 and pattern.nnz * r >= threads << 21:
        # Blocks of 32 along r, slice by slice, where each thread's share of
        # a slice is worth a parallel region of its own: at b = 8, 4096 x
        # 4096 and r = 64 on one thread they took 3.2 ms at 1% density where
        # the batched steps of 8 took 5.3 (7.4 and 11.1 at r = 128), on three
        # 1.35 against 1.42 (3.3 and 3.7). From four threads on the eight
        # regions lost at 1% (r = 64: 1.37 against 1.06 ms on four, 0.83
        # against 0.70 on six; r = 128 on six: 3.9 against 1.5) and tied at
        # 5%. That kernel adds into its output.
        A_np, BT_np, out = _np(A), _np(BT), C_val.zero_().numpy()
        for z in range(b):
            _sddmm_blocks(A_np[z], BT_np[z], pattern.row_offsets, pattern.col_idx, out[z])
    elif pattern.nnz:
        off, col = pattern._batched(b)
        _bsddmm(_np(A), _np(BT), off, col, C_val.numpy())
    return C_val


def _transposed_times(pattern: SparsePattern, values: Tensor, B: Tensor, C: Tensor | None = None) -> Tensor:
    """C (b, cols, q), zero-filled if not given, plus each slice's values on the transposed pattern times B."""
    t, perm = pattern.transposed()
    gathered = _empty(tuple(values.shape))
    _attention_module().gather_segments(_np(values), perm, gathered.numpy())
    return _times(t, gathered, B, C)


def _attention_module():
    # Imported at first use: trela.nn's layers work without it (an older build directory).
    try:
        from .. import _attention_cpu
    except ImportError as exc:
        raise ImportError(f"sparse attention needs trela's compiled module trela._attention_cpu, which failed to "
                          f"import ({exc}); rebuild or reinstall trela") from exc
    return _attention_cpu


def _softmax(pattern: SparsePattern, S: Tensor, scale: float, P: Tensor) -> None:
    _attention_module().row_softmax(_np(S), pattern.row_offsets, scale, P.numpy())


def _softmax_backward(pattern: SparsePattern, P: Tensor, dLdP: Tensor, scale: float) -> Tensor:
    dLdS = _empty(tuple(P.shape))
    _attention_module().row_softmax_backward(_np(P), _np(dLdP), pattern.row_offsets, scale, dLdS.numpy())
    return dLdS


def _spmm_forward(pattern: SparsePattern, values: Tensor, B: Tensor) -> Tensor:
    C = _zeros((B.shape[0], pattern.shape[0], B.shape[2]))
    for c in _chunks(B.shape[0], pattern.nnz):
        _times(pattern, values[c], B[c], C[c])
    return C


def _spmm_backward(pattern: SparsePattern, grad: Tensor, values: Tensor, B: Tensor) -> tuple[Tensor, Tensor]:
    dLdV, dLdB = _empty(tuple(values.shape)), _zeros(tuple(B.shape))
    for c in _chunks(B.shape[0], pattern.nnz):
        _transposed_times(pattern, values[c], grad[c], dLdB[c])
        _sampled(pattern, grad[c], B[c], dLdV[c])
    return dLdV, dLdB


def _sddmm_forward(pattern: SparsePattern, A: Tensor, BT: Tensor) -> Tensor:
    out = _empty((A.shape[0], pattern.nnz))
    for c in _chunks(A.shape[0], pattern.nnz):
        _sampled(pattern, A[c], BT[c], out[c])
    return out


def _sddmm_backward(pattern: SparsePattern, grad: Tensor, A: Tensor, BT: Tensor) -> tuple[Tensor, Tensor]:
    dLdA, dLdBT = _zeros(tuple(A.shape)), _zeros(tuple(BT.shape))
    for c in _chunks(A.shape[0], pattern.nnz):
        _times(pattern, grad[c], BT[c], dLdA[c])
        _transposed_times(pattern, grad[c], A[c], dLdBT[c])
    return dLdA, dLdBT


def _attention_forward(pattern: SparsePattern, q: Tensor, k: Tensor, v: Tensor,
                       scale: float) -> tuple[Tensor, Tensor]:
    b = q.shape[0]
    out = _zeros((b, q.shape[1], v.shape[2]))
    P = _empty((b, pattern.nnz))
    for c in _chunks(b, pattern.nnz):
        _softmax(pattern, _sampled(pattern, q[c], k[c]), scale, P[c])
        _times(pattern, P[c], v[c], out[c])
    return out, P


def _attention_backward(pattern: SparsePattern, grad: Tensor, q: Tensor, k: Tensor, v: Tensor, P: Tensor,
                        scale: float) -> tuple[Tensor, Tensor, Tensor]:
    dLdq, dLdk, dLdv = _zeros(tuple(q.shape)), _zeros(tuple(k.shape)), _zeros(tuple(v.shape))
    for c in _chunks(q.shape[0], pattern.nnz):
        _transposed_times(pattern, P[c], grad[c], dLdv[c])
        dLdS = _softmax_backward(pattern, P[c], _sampled(pattern, grad[c], v[c]), scale)  # scale included
        _times(pattern, dLdS, k[c], dLdq[c])
        _transposed_times(pattern, dLdS, q[c], dLdk[c])
    return dLdq, dLdk, dLdv


# ---------------------------------------------------------------------------
# Operators: (b, ...) tensors and the pattern's tensors
# ---------------------------------------------------------------------------


@torch.library.custom_op("trela::pattern_spmm", mutates_args=())
def _spmm_op(values: Tensor, B: Tensor, row_offsets: Tensor, col_idx: Tensor, cols: int) -> Tensor:
    return _spmm_forward(_pattern_of(row_offsets, col_idx, cols), values.contiguous(), B.contiguous())


@_spmm_op.register_fake
def _(values, B, row_offsets, col_idx, cols):
    return B.new_empty((B.shape[0], row_offsets.shape[0] - 1, B.shape[2]))


@torch.library.custom_op("trela::pattern_spmm_backward", mutates_args=())
def _spmm_backward_op(grad: Tensor, values: Tensor, B: Tensor, row_offsets: Tensor, col_idx: Tensor,
                      cols: int) -> tuple[Tensor, Tensor]:
    pattern = _pattern_of(row_offsets, col_idx, cols)
    return _spmm_backward(pattern, grad.contiguous(), values.contiguous(), B.contiguous())


@_spmm_backward_op.register_fake
def _(grad, values, B, row_offsets, col_idx, cols):
    return values.new_empty(values.shape), B.new_empty(B.shape)


def _spmm_setup(ctx, inputs, output):
    values, B, row_offsets, col_idx, cols = inputs
    ctx.cols = cols
    ctx.save_for_backward(values, B, row_offsets, col_idx)


def _spmm_grad(ctx, grad):
    values, B, row_offsets, col_idx = ctx.saved_tensors
    dLdV, dLdB = _spmm_backward_op(grad, values, B, row_offsets, col_idx, ctx.cols)
    return dLdV, dLdB, None, None, None


_spmm_op.register_autograd(_spmm_grad, setup_context=_spmm_setup)


@torch.library.custom_op("trela::pattern_sddmm", mutates_args=())
def _sddmm_op(A: Tensor, BT: Tensor, row_offsets: Tensor, col_idx: Tensor) -> Tensor:
    return _sddmm_forward(_pattern_of(row_offsets, col_idx, BT.shape[1]), A.contiguous(), BT.contiguous())


@_sddmm_op.register_fake
def _(A, BT, row_offsets, col_idx):
    return A.new_empty((A.shape[0], col_idx.shape[0]))


@torch.library.custom_op("trela::pattern_sddmm_backward", mutates_args=())
def _sddmm_backward_op(grad: Tensor, A: Tensor, BT: Tensor, row_offsets: Tensor,
                       col_idx: Tensor) -> tuple[Tensor, Tensor]:
    pattern = _pattern_of(row_offsets, col_idx, BT.shape[1])
    return _sddmm_backward(pattern, grad.contiguous(), A.contiguous(), BT.contiguous())


@_sddmm_backward_op.register_fake
def _(grad, A, BT, row_offsets, col_idx):
    return A.new_empty(A.shape), BT.new_empty(BT.shape)


def _sddmm_setup(ctx, inputs, output):
    ctx.save_for_backward(*inputs)


def _sddmm_grad(ctx, grad):
    A, BT, row_offsets, col_idx = ctx.saved_tensors
    dLdA, dLdBT = _sddmm_backward_op(grad, A, BT, row_offsets, col_idx)
    return dLdA, dLdBT, None, None


_sddmm_op.register_autograd(_sddmm_grad, setup_context=_sddmm_setup)


@torch.library.custom_op("trela::sparse_attention", mutates_args=())
def _attention_op(q: Tensor, k: Tensor, v: Tensor, row_offsets: Tensor, col_idx: Tensor,
                  scale: float) -> tuple[Tensor, Tensor]:
    """The output (b, L, dv) and the attention weights P (b, nnz) that the backward pass reads."""
    pattern = _pattern_of(row_offsets, col_idx, k.shape[1])
    return _attention_forward(pattern, q.contiguous(), k.contiguous(), v.contiguous(), scale)


@_attention_op.register_fake
def _(q, k, v, row_offsets, col_idx, scale):
    return q.new_empty((q.shape[0], q.shape[1], v.shape[2])), q.new_empty((q.shape[0], col_idx.shape[0]))


@torch.library.custom_op("trela::sparse_attention_backward", mutates_args=())
def _attention_backward_op(grad: Tensor, q: Tensor, k: Tensor, v: Tensor, P: Tensor, row_offsets: Tensor,
                           col_idx: Tensor, scale: float) -> tuple[Tensor, Tensor, Tensor]:
    pattern = _pattern_of(row_offsets, col_idx, k.shape[1])
    grad, q, k, v, P = (t.contiguous() for t in (grad, q, k, v, P))
    return _attention_backward(pattern, grad, q, k, v, P, scale)


@_attention_backward_op.register_fake
def _(grad, q, k, v, P, row_offsets, col_idx, scale):
    return q.new_empty(q.shape), k.new_empty(k.shape), v.new_empty(v.shape)


def _attention_setup(ctx, inputs, output):
    q, k, v, row_offsets, col_idx, scale = inputs
    ctx.scale = scale
    ctx.mark_non_differentiable(output[1])
    ctx.save_for_backward(q, k, v, output[1], row_offsets, col_idx)


def _attention_grad(ctx, grad, _grad_P):
    q, k, v, P, row_offsets, col_idx = ctx.saved_tensors
    dLdq, dLdk, dLdv = _attention_backward_op(grad, q, k, v, P, row_offsets, col_idx, ctx.scale)
    return dLdq, dLdk, dLdv, None, None, None


_attention_op.register_autograd(_attention_grad, setup_context=_attention_setup)


# ---------------------------------------------------------------------------
# The functions
# ---------------------------------------------------------------------------


def spmm(pattern: SparsePattern, values: Tensor, B: Tensor) -> Tensor:
    """``S @ B`` for the sparse S with ``values`` on ``pattern`` (rows, cols).

    ``values``: (..., nnz), one value per entry in entry order, or (nnz,)
    shared by every slice of B; ``B``: (..., cols, q). Returns
    (..., rows, q). Differentiable in ``values`` and ``B``.
    """
    pattern = _checked_pattern(pattern)
    values, B = _float32(values, "values"), _float32(B, "B")
    rows, cols = pattern.shape
    _matrix(B, "B", cols, None, f"(..., cols, q) with cols = {cols} for a pattern of shape {pattern.shape}")
    if values.dim() < 1 or values.shape[-1] != pattern.nnz:
        raise ValueError(f"values has shape {tuple(values.shape)}; the pattern has {pattern.nnz} entries, "
                         f"so values must be (..., {pattern.nnz})")
    if values.dim() == 1 and B.dim() > 2:
        values = values.expand(tuple(B.shape[:-2]) + (pattern.nnz,))
    batch = _same_batch([(values, "values", 1), (B, "B", 2)])
    out = _spmm_op(_flat(values, 1), _flat(B, 2), pattern._t_offsets, pattern._t_col, cols)
    return out.reshape(batch + (rows, B.shape[-1]))


def sddmm(A: Tensor, B: Tensor, pattern: SparsePattern) -> Tensor:
    """``A @ B`` at the entries of ``pattern`` (rows, cols) only: (..., nnz) values in entry order.

    ``A``: (..., rows, r); ``B``: (..., r, cols) (a transposed tensor such as
    ``k.transpose(-2, -1)`` is read without a copy). Differentiable in A and B.
    """
    pattern = _checked_pattern(pattern)
    A, B = _float32(A, "A"), _float32(B, "B")
    rows, cols = pattern.shape
    _matrix(A, "A", rows, None, f"(..., rows, r) with rows = {rows} for a pattern of shape {pattern.shape}")
    _matrix(B, "B", A.shape[-1], cols, f"(..., r, cols) with r = A.shape[-1] and cols = {cols}")
    batch = _same_batch([(A, "A", 2), (B, "B", 2)])
    BT = B.transpose(-2, -1)
    out = _sddmm_op(_flat(A, 2), _flat(BT, 2), pattern._t_offsets, pattern._t_col)
    return out.reshape(batch + (pattern.nnz,))


def sparse_attention(q: Tensor, k: Tensor, v: Tensor, pattern: SparsePattern, scale: float | None = None) -> Tensor:
    """``softmax(scale · q kᵀ) v`` with the scores and the softmax on ``pattern``'s entries only.

    ``q``: (..., L, d); ``k``: (..., S, d); ``v``: (..., S, dv), the same
    leading axes (usually (batch, heads)); ``pattern``: (L, S), shared by
    every slice; ``scale`` defaults to 1 / sqrt(d). Each row's softmax runs
    over its entries, less the row's largest score; a row without entries
    gives zeros. Returns (..., L, dv); differentiable in q, k and v.
    """
    pattern = _checked_pattern(pattern)
    q, k, v = _float32(q, "q"), _float32(k, "k"), _float32(v, "v")
    L, S = pattern.shape
    _matrix(q, "q", L, None, f"(..., L, d) with L = {L} for a pattern of shape {pattern.shape}")
    _matrix(k, "k", S, q.shape[-1], f"(..., S, d) with S = {S} for a pattern of shape {pattern.shape}, d = q's")
    _matrix(v, "v", S, None, f"(..., S, dv) with S = {S} for a pattern of shape {pattern.shape}")
    batch = _same_batch([(q, "q", 2), (k, "k", 2), (v, "v", 2)])
    if scale is None:
        scale = 1.0 / math.sqrt(q.shape[-1]) if q.shape[-1] else 1.0
    scale = float(scale)
    if not math.isfinite(scale):
        raise ValueError(f"scale must be finite, got {scale}")
    out, _ = _attention_op(_flat(q, 2), _flat(k, 2), _flat(v, 2), pattern._t_offsets, pattern._t_col, scale)
    return out.reshape(batch + (L, v.shape[-1]))
