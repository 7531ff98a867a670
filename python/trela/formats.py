"""Sparse weight formats: a CSR matrix and the five-array convolution weight.

Both are small immutable classes. Their arrays are read-only copies of
exactly the element types the compiled module takes, sized exactly, so they
pass to it without conversion. Building one checks it completely and raises
ValueError (bad shape, offset, index or count) or TypeError (bad type), the
way the module does, so a well-formed object is never refused later.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, SupportsInt, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._backend import backend

if TYPE_CHECKING:
    import scipy.sparse
    import torch

__all__ = ["CSRMatrix", "ConvWeight"]

_S = TypeVar("_S", bound=np.generic)
_I = TypeVar("_I", bound=np.integer)

_INT32_MAX = 2**31 - 1
_MAX_KERNEL_SIZE = 256  # kernel coordinates are uint8
_MAX_PER_OUTPUT_CHANNEL = 32767  # the per-channel offsets are int16


def _frozen(a: NDArray[_S]) -> NDArray[_S]:
    a.setflags(write=False)
    return a


def _index_array(a: ArrayLike, name: str, dtype: type[_I]) -> NDArray[_I]:
    """A 1-D read-only copy of an integer array, refusing values that do not fit `dtype`."""
    arr = np.asarray(a)
    if arr.size and arr.dtype.kind not in "iub":
        raise TypeError(f"{name} must hold integers, got dtype {arr.dtype}")
    if arr.ndim != 1:
        raise ValueError(f"{name} must have 1 axis, got shape {arr.shape}")
    if arr.size:
        info = np.iinfo(dtype)
        lo, hi = int(arr.min()), int(arr.max())
        if lo < info.min or hi > info.max:
            k = int(np.argmin(arr)) if lo < info.min else int(np.argmax(arr))
            raise ValueError(f"{name}[{k}] = {int(arr[k])} does not fit in {np.dtype(dtype).name}")
    return _frozen(np.array(arr, dtype=dtype, copy=True))


def _real_array(a: ArrayLike, name: str) -> NDArray[Any]:
    """``a`` as an array, refusing a dtype that does not hold real numbers."""
    arr = np.asarray(a)
    if arr.dtype.kind not in "fiub":
        raise TypeError(f"{name} must hold real numbers, got dtype {arr.dtype}")
    return arr


def _dense_f32(a: ArrayLike, name: str, ndim: int, copy: bool = False) -> NDArray[np.float32]:
    """``a`` as a C-contiguous float32 array with ``ndim`` axes: a copy if `copy`, else only where it is not one."""
    arr = _real_array(a, name)
    if arr.ndim != ndim:
        raise ValueError(f"{name} must have {ndim} {'axis' if ndim == 1 else 'axes'}, got shape {arr.shape}")
    return np.array(arr, dtype=np.float32, copy=True) if copy else np.ascontiguousarray(arr, dtype=np.float32)


def _value_array(a: ArrayLike, name: str) -> NDArray[np.float32]:
    return _frozen(_dense_f32(a, name, 1, copy=True))


def _check_offsets(off: NDArray[np.int32], name: str, end: int, end_what: str) -> None:
    """off[0] = 0, not decreasing, off[-1] = end."""
    if off[0] != 0:
        raise ValueError(f"{name}[0] = {int(off[0])} must be 0")
    drops = np.nonzero(off[1:] < off[:-1])[0]
    if drops.size:
        k = int(drops[0]) + 1
        raise ValueError(f"{name}[{k}] = {int(off[k])} is less than {name}[{k - 1}] = {int(off[k - 1])}")
    if off[-1] != end:
        raise ValueError(f"{name}[{off.size - 1}] = {int(off[-1])} must equal {end_what} = {end}")


def _columns_rise(row_offsets: NDArray[np.int32], col_idx: NDArray[np.int32]) -> bool:
    """Whether columns rise strictly within every row (offsets checked): then they are distinct."""
    rising = col_idx[1:] > col_idx[:-1]
    starts = row_offsets[1:-1]
    rising[starts[(starts > 0) & (starts < col_idx.size)] - 1] = True  # pairs across a row boundary
    return bool(rising.all())


def _first_repeat(keys: NDArray[np.int64]) -> int:
    """Storage index of the first entry whose key an earlier entry holds (in key order), or -1."""
    if keys.size < 2 or np.all(keys[1:] > keys[:-1]):
        return -1  # the usual storage order, settled in one pass
    order = np.argsort(keys, kind="stable")
    same = np.nonzero(keys[order][1:] == keys[order][:-1])[0]
    return int(order[same[0] + 1]) if same.size else -1


def _kept_count(sparsity: float, size: int) -> int:
    """How many of ``size`` entries a selection at ``sparsity`` (the fraction of zeros) keeps."""
    s = float(sparsity)
    if not 0.0 <= s <= 1.0:
        raise ValueError(f"sparsity = {sparsity!r} must lie in [0, 1]")
    return size - int(round(s * size))


def _keep(
    W: NDArray[np.float32], threshold: float | None, sparsity: float | None, mask: ArrayLike | None
) -> NDArray[np.bool_]:
    """Which entries of W to store: the chosen selection, and only values < 0 or > 0."""
    given = [name for name, v in (("threshold", threshold), ("sparsity", sparsity), ("mask", mask)) if v is not None]
    if len(given) > 1:
        raise ValueError(f"give at most one of threshold, sparsity and mask, got {' and '.join(given)}")
    if threshold is not None:
        t = float(threshold)
        if not t >= 0:
            raise ValueError(f"threshold = {threshold!r} must be a number >= 0")
        keep = np.abs(W) > t
    elif sparsity is not None:
        n_keep = _kept_count(sparsity, W.size)
        keep = np.zeros(W.size, dtype=bool)
        if n_keep:
            # The n_keep-th largest magnitude by selection, not a sort (at
            # 4096^2 a sort took 10x as long as a threshold). Every larger
            # one is kept, equal ones in index order, so the selection is
            # reproducible. NaN counts as the smallest; it is never stored.
            mag = np.abs(W.reshape(-1))
            mag[np.isnan(mag)] = -np.inf
            t = np.partition(mag, W.size - n_keep)[W.size - n_keep]
            keep = mag > t
            keep[np.flatnonzero(mag == t)[: n_keep - int(np.count_nonzero(keep))]] = True
        keep = keep.reshape(W.shape)
    elif mask is not None:
        m = np.asarray(mask)
        if m.shape != W.shape:
            raise ValueError(f"mask has shape {m.shape}, the weight has shape {W.shape}")
        keep = m.astype(bool)
    else:
        keep = np.ones(W.shape, dtype=bool)
    # +0.0, -0.0 and NaN are never stored, in either format.
    return keep & ((W < 0) | (W > 0))


def _scipy_sparse(matrix: Any) -> Any:
    if not hasattr(matrix, "tocsr"):
        raise TypeError(f"matrix must be a scipy.sparse matrix or array, got {type(matrix).__name__}")
    return matrix


def _new_values(values: ArrayLike, nnz: int) -> NDArray[np.float32]:
    """Values for a pattern of ``nnz`` stored entries."""
    values = _value_array(values, "values")
    if values.size != nnz:
        raise ValueError(f"values must have one entry per stored entry ({nnz}), got {values.size}")
    return values


def _pickled_slots(cls: type[CSRMatrix | ConvWeight], state: object) -> dict[str, Any]:
    """The slot dict of a pickled `cls`; pickles written before the constructor was used hold (None, slot dict)."""
    slots = state[1] if isinstance(state, tuple) and len(state) == 2 else state
    if not isinstance(slots, dict) or set(slots) != set(cls.__slots__):
        raise ValueError(f"a pickled {cls.__name__} must hold exactly {', '.join(cls.__slots__)}")
    return slots


def _prune_mask(mask: ArrayLike, nnz: int) -> NDArray[np.bool_]:
    m = np.asarray(mask)
    if m.dtype.kind not in "iub":
        raise TypeError(f"mask must hold booleans or integers, got dtype {m.dtype}")
    if m.shape != (nnz,):
        raise ValueError(f"mask must have one entry per stored nonzero, shape ({nnz},), got shape {m.shape}")
    return m.astype(bool)


class CSRMatrix:
    """A sparse matrix in compressed sparse row form, float32 values.

    The weight of :class:`trela.nn.SparseLinear` (``shape = (out_features,
    in_features)``) and the sparse operand or pattern of :func:`trela.spmm`,
    :func:`trela.sddmm` and :func:`trela.csr_add`.

    Attributes are read-only arrays: ``values`` (float32, one per stored
    entry), ``row_offsets`` (int32, ``rows + 1`` offsets starting at 0 and
    ending at ``nnz``) and ``col_idx`` (int32, the column of each entry).
    Columns within a row may come in any order but must be distinct.

    Build one with :meth:`from_dense`, :meth:`from_scipy` or
    :meth:`from_torch`, or from the three arrays directly, which checks them.
    """

    __slots__ = ("_values", "_row_offsets", "_col_idx", "_shape")
    _values: NDArray[np.float32]
    _row_offsets: NDArray[np.int32]
    _col_idx: NDArray[np.int32]
    _shape: tuple[int, int]

    def __init__(
        self, values: ArrayLike, row_offsets: ArrayLike, col_idx: ArrayLike, shape: Iterable[SupportsInt]
    ) -> None:
        sizes = tuple(int(s) for s in shape)
        if len(sizes) != 2 or min(sizes) < 0 or max(sizes) > _INT32_MAX:
            raise ValueError(f"shape must be two sizes in [0, 2^31), got {sizes}")
        rows, cols = sizes
        values = _value_array(values, "values")
        row_offsets = _index_array(row_offsets, "row_offsets", np.int32)
        col_idx = _index_array(col_idx, "col_idx", np.int32)
        nnz = values.size
        if row_offsets.size != rows + 1:
            raise ValueError(f"row_offsets must have rows + 1 = {rows + 1} entries, got {row_offsets.size}")
        if col_idx.size != nnz:
            raise ValueError(f"col_idx must have one entry per value ({nnz}), got {col_idx.size}")
        _check_offsets(row_offsets, "row_offsets", nnz, "the number of values")
        if nnz:
            bad = np.nonzero((col_idx < 0) | (col_idx >= cols))[0]
            if bad.size:
                k = int(bad[0])
                raise ValueError(f"col_idx[{k}] = {int(col_idx[k])} is out of range [0, {cols}) for {cols} columns")
            k = -1
            if not _columns_rise(row_offsets, col_idx):
                row_of = np.repeat(np.arange(rows, dtype=np.int64), np.diff(row_offsets))
                k = _first_repeat(row_of * cols + col_idx)
            if k >= 0:
                raise ValueError(
                    f"col_idx[{k}] = {int(col_idx[k])} repeats a column of row {int(row_of[k])}; "
                    "each position may be stored once"
                )
        self._values, self._row_offsets, self._col_idx, self._shape = values, row_offsets, col_idx, (rows, cols)

    # Pickles rebuild through the constructor, so a file's arrays are checked
    # (and come back read-only) like any others.
    def __reduce__(self) -> tuple[type[CSRMatrix], tuple[Any, ...]]:
        return (CSRMatrix, (self._values, self._row_offsets, self._col_idx, self._shape))

    def __setstate__(self, state: object) -> None:
        slots = _pickled_slots(CSRMatrix, state)
        # Through the instance, so a subclass rebuilds with its own constructor (which type checkers flag).
        self.__init__(slots["_values"], slots["_row_offsets"], slots["_col_idx"], slots["_shape"])  # type: ignore[misc]

    @classmethod
    def _trusted(
        cls, values: ArrayLike, row_offsets: ArrayLike, col_idx: ArrayLike, shape: tuple[SupportsInt, SupportsInt]
    ) -> CSRMatrix:
        """Wrap arrays that are known to be well formed (made by this package)."""
        self = cls.__new__(cls)
        self._values = _frozen(np.ascontiguousarray(values, dtype=np.float32))
        self._row_offsets = _frozen(np.ascontiguousarray(row_offsets, dtype=np.int32))
        self._col_idx = _frozen(np.ascontiguousarray(col_idx, dtype=np.int32))
        self._shape = (int(shape[0]), int(shape[1]))
        return self

    # -- construction -------------------------------------------------------

    @classmethod
    def from_dense(
        cls,
        W: ArrayLike,
        *,
        threshold: float | None = None,
        sparsity: float | None = None,
        mask: ArrayLike | None = None,
    ) -> CSRMatrix:
        """Store the chosen entries of a dense 2-D array.

        At most one selection: ``threshold`` keeps entries with ``|w| >
        threshold``; ``sparsity`` (in [0, 1]) keeps the ``round((1 -
        sparsity) * W.size)`` entries of largest magnitude (ties in index
        order); ``mask`` keeps entries where the mask is true. Without one,
        every entry is a candidate. Only values below or above zero are
        stored: zeros of either sign and NaN never are.
        """
        W = _dense_f32(W, "W", 2)
        if max(W.shape) > _INT32_MAX:
            raise ValueError(f"W has shape {W.shape}; every axis must be below 2^31")
        keep = _keep(W, threshold, sparsity, mask)
        rows, cols = np.nonzero(keep)
        if rows.size > _INT32_MAX:
            raise ValueError(f"{rows.size} stored entries do not fit in 32-bit offsets")
        offsets = np.zeros(W.shape[0] + 1, dtype=np.int32)
        np.cumsum(np.bincount(rows, minlength=W.shape[0]), out=offsets[1:])
        return cls._trusted(W[rows, cols], offsets, cols, W.shape)

    @classmethod
    def from_scipy(cls, matrix: scipy.sparse.spmatrix | scipy.sparse.sparray) -> CSRMatrix:
        """Copy a ``scipy.sparse`` matrix or array, keeping its stored pattern.

        Duplicate entries are summed; explicitly stored zeros stay stored.
        """
        csr = _scipy_sparse(matrix).tocsr(copy=True)
        csr.sum_duplicates()
        return cls(csr.data, csr.indptr, csr.indices, csr.shape)

    @classmethod
    def from_torch(cls, tensor: torch.Tensor) -> CSRMatrix:
        """Copy a 2-D ``torch`` sparse tensor (COO or CSR layout), keeping its stored pattern."""
        import torch

        t = tensor.detach().cpu()
        if t.layout == torch.sparse_csr:
            return cls(t.values().numpy(), t.crow_indices().numpy(), t.col_indices().numpy(), t.shape)
        if t.layout == torch.sparse_coo:
            if t.dim() != 2:
                raise ValueError(f"tensor must have 2 dimensions, got shape {tuple(t.shape)}")
            t = t.coalesce()  # sorted by row, then column, duplicates summed
            rows, cols = t.indices().numpy()
            offsets = np.zeros(t.shape[0] + 1, dtype=np.int64)
            np.cumsum(np.bincount(rows, minlength=t.shape[0]), out=offsets[1:])
            return cls(t.values().numpy(), offsets, cols, t.shape)
        raise TypeError(f"tensor must be a sparse COO or CSR tensor, got layout {t.layout}")

    def with_values(self, values: ArrayLike) -> CSRMatrix:
        """The same pattern with other values (one per stored entry)."""
        return CSRMatrix._trusted(_new_values(values, self.nnz), self._row_offsets, self._col_idx, self._shape)

    def prune(self, mask: ArrayLike) -> CSRMatrix:
        """Keep the stored entries whose mask entry (one per entry, in storage order) is true."""
        keep = _prune_mask(mask, self.nnz)
        row_of = np.repeat(np.arange(self._shape[0]), np.diff(self._row_offsets))
        offsets = np.zeros(self._shape[0] + 1, dtype=np.int32)
        np.cumsum(np.bincount(row_of[keep], minlength=self._shape[0]), out=offsets[1:])
        return CSRMatrix._trusted(self._values[keep], offsets, self._col_idx[keep], self._shape)

    # -- conversion ---------------------------------------------------------

    def to_dense(self) -> NDArray[np.float32]:
        """A new dense float32 array of ``shape``."""
        W = np.zeros(self._shape, dtype=np.float32)
        row_of = np.repeat(np.arange(self._shape[0]), np.diff(self._row_offsets))
        W[row_of, self._col_idx] = self._values
        return W

    def to_scipy(self) -> scipy.sparse.csr_matrix:
        """A ``scipy.sparse.csr_matrix`` with copies of the three arrays."""
        import scipy.sparse

        return scipy.sparse.csr_matrix(
            (self._values.copy(), self._col_idx.copy(), self._row_offsets.copy()), shape=self._shape
        )

    def to_torch(self) -> torch.Tensor:
        """A ``torch`` sparse CSR tensor with copies of the three arrays."""
        import torch

        return torch.sparse_csr_tensor(
            torch.from_numpy(self._row_offsets.astype(np.int64)),
            torch.from_numpy(self._col_idx.astype(np.int64)),
            torch.from_numpy(self._values.copy()),
            size=self._shape,
            check_invariants=False,  # well formed by construction
        )

    # -- properties ---------------------------------------------------------

    @property
    def values(self) -> NDArray[np.float32]:
        """float32 values, one per stored entry (read-only)."""
        return self._values

    @property
    def row_offsets(self) -> NDArray[np.int32]:
        """int32 row offsets, ``rows + 1`` of them (read-only)."""
        return self._row_offsets

    @property
    def col_idx(self) -> NDArray[np.int32]:
        """int32 column of each stored entry (read-only)."""
        return self._col_idx

    @property
    def shape(self) -> tuple[int, int]:
        """``(rows, columns)``."""
        return self._shape

    @property
    def nnz(self) -> int:
        """Number of stored entries."""
        return int(self._values.size)

    @property
    def density(self) -> float:
        """Stored entries over all entries (0.0 for an empty shape)."""
        size = self._shape[0] * self._shape[1]
        return self.nnz / size if size else 0.0

    def __repr__(self) -> str:
        return f"CSRMatrix(shape={self._shape}, nnz={self.nnz}, density={self.density:.4g})"


class ConvWeight:
    """A sparse 2-D convolution weight of logical shape ``(OC, IC, K, K)``.

    The five-array form the convolution kernels read, grouped by output
    channel and, within one, by input channel:

    - ``oc_offsets`` (int32, OC + 1): entries before each output channel;
    - ``ic_offsets`` (int16, OC * (IC + 1)): per output channel, a block of
      IC + 1 counts of its entries before each input channel;
    - ``kernel_rows``, ``kernel_cols`` (uint8): kernel row (pairs with the
      image height) and column (pairs with the width) of each entry;
    - ``values`` (float32): the value of each entry.

    Limits of the form: K <= 256, at most 32767 entries per output channel.
    Build one with :meth:`from_dense`, :meth:`from_scipy`, :meth:`from_torch`,
    or from the five arrays, which checks them.
    """

    __slots__ = ("_oc_offsets", "_ic_offsets", "_kernel_rows", "_kernel_cols", "_values", "_shape")
    _oc_offsets: NDArray[np.int32]
    _ic_offsets: NDArray[np.int16]
    _kernel_rows: NDArray[np.uint8]
    _kernel_cols: NDArray[np.uint8]
    _values: NDArray[np.float32]
    _shape: tuple[int, int, int, int]

    def __init__(
        self,
        oc_offsets: ArrayLike,
        ic_offsets: ArrayLike,
        kernel_rows: ArrayLike,
        kernel_cols: ArrayLike,
        values: ArrayLike,
        shape: Iterable[SupportsInt],
    ) -> None:
        shape = _conv_shape(shape)
        OC, IC, K, _ = shape
        oc_offsets = _index_array(oc_offsets, "oc_offsets", np.int32)
        ic_offsets = _index_array(ic_offsets, "ic_offsets", np.int16)
        kernel_rows = _index_array(kernel_rows, "kernel_rows", np.uint8)
        kernel_cols = _index_array(kernel_cols, "kernel_cols", np.uint8)
        values = _value_array(values, "values")
        nnz = values.size
        if oc_offsets.size != OC + 1:
            raise ValueError(f"oc_offsets must have OC + 1 = {OC + 1} entries, got {oc_offsets.size}")
        if ic_offsets.size != OC * (IC + 1):
            raise ValueError(f"ic_offsets must have OC * (IC + 1) = {OC * (IC + 1)} entries, got {ic_offsets.size}")
        for name, a in (("kernel_rows", kernel_rows), ("kernel_cols", kernel_cols)):
            if a.size != nnz:
                raise ValueError(f"{name} must have one entry per value ({nnz}), got {a.size}")
            bad = np.nonzero(a >= K)[0]
            if bad.size:
                k = int(bad[0])
                raise ValueError(f"{name}[{k}] = {int(a[k])} is out of range [0, {K}) for kernel side {K}")
        _check_offsets(oc_offsets, "oc_offsets", nnz, "the number of values")
        blocks = ic_offsets.reshape(OC, IC + 1).astype(np.int64)
        starts = np.nonzero(blocks[:, 0] != 0)[0]
        if starts.size:
            oc = int(starts[0])
            raise ValueError(
                f"ic_offsets[{oc * (IC + 1)}] = {int(blocks[oc, 0])} must be 0 (start of output channel {oc})"
            )
        drops = np.nonzero((blocks[:, 1:] < blocks[:, :-1]).reshape(-1))[0]
        if drops.size:
            oc, ic = divmod(int(drops[0]), IC)
            k = oc * (IC + 1) + ic + 1
            raise ValueError(f"ic_offsets[{k}] = {int(ic_offsets[k])} is less than ic_offsets[{k - 1}]")
        counts = np.diff(oc_offsets.astype(np.int64))
        wrong = np.nonzero(blocks[:, -1] != counts)[0]
        if wrong.size:
            oc = int(wrong[0])
            raise ValueError(
                f"ic_offsets[{oc * (IC + 1) + IC}] = {int(blocks[oc, -1])} must equal the {int(counts[oc])} "
                f"entries of output channel {oc} given by oc_offsets"
            )
        # One stored value per position: the kernels would add repeats, densify keeps the last.
        pair = np.repeat(np.arange(OC * IC, dtype=np.int64), np.diff(blocks, axis=1).reshape(-1))
        k = _first_repeat((pair * K + kernel_rows) * K + kernel_cols)
        if k >= 0:
            oc, ic = divmod(int(pair[k]), IC)
            raise ValueError(
                f"kernel_rows[{k}], kernel_cols[{k}] = ({int(kernel_rows[k])}, {int(kernel_cols[k])}) repeat a "
                f"position of output channel {oc}, input channel {ic}; each position may be stored once"
            )
        self._oc_offsets, self._ic_offsets = oc_offsets, ic_offsets
        self._kernel_rows, self._kernel_cols, self._values, self._shape = kernel_rows, kernel_cols, values, shape

    def __reduce__(self) -> tuple[type[ConvWeight], tuple[Any, ...]]:
        return (ConvWeight, (*self.arrays(), self._shape))

    def __setstate__(self, state: object) -> None:
        slots = _pickled_slots(ConvWeight, state)
        self.__init__(*(slots[name] for name in self.__slots__))  # type: ignore[misc]

    @classmethod
    def _trusted(
        cls,
        oc_offsets: NDArray[np.int32],
        ic_offsets: NDArray[np.int16],
        kernel_rows: NDArray[np.uint8],
        kernel_cols: NDArray[np.uint8],
        values: NDArray[np.float32],
        shape: tuple[int, int, int, int],
    ) -> ConvWeight:
        self = cls.__new__(cls)
        self._oc_offsets = _frozen(oc_offsets)
        self._ic_offsets = _frozen(ic_offsets)
        self._kernel_rows = _frozen(kernel_rows)
        self._kernel_cols = _frozen(kernel_cols)
        self._values = _frozen(values)
        self._shape = shape
        return self

    # -- construction -------------------------------------------------------

    @classmethod
    def from_dense(
        cls,
        W: ArrayLike,
        *,
        threshold: float | None = None,
        sparsity: float | None = None,
        mask: ArrayLike | None = None,
    ) -> ConvWeight:
        """Store the chosen entries of a dense ``(OC, IC, K, K)`` weight.

        The selections are those of :meth:`CSRMatrix.from_dense`; only values
        below or above zero are stored. Refuses K > 256 and more than 32767
        stored entries in one output channel, which the form cannot hold.
        """
        W = _dense_f32(W, "W", 4)
        OC, IC, K, _ = _conv_shape(W.shape)
        keep = _keep(W, threshold, sparsity, mask)
        per_oc = keep.reshape(OC, IC * K * K).sum(axis=1)
        if per_oc.size and per_oc.max() > _MAX_PER_OUTPUT_CHANNEL:
            oc = int(np.argmax(per_oc))
            raise ValueError(
                f"output channel {oc} would store {int(per_oc[oc])} entries, more than the "
                f"{_MAX_PER_OUTPUT_CHANNEL} one output channel can hold"
            )
        nnz = int(per_oc.sum())
        Wk = np.where(keep, W, np.float32(0))
        oc_offsets = np.zeros(OC + 1, dtype=np.int32)
        ic_offsets = np.zeros(OC * (IC + 1), dtype=np.int16)
        kernel_rows = np.zeros(nnz, dtype=np.uint8)
        kernel_cols = np.zeros(nnz, dtype=np.uint8)
        values = np.zeros(nnz, dtype=np.float32)
        backend.sparsify_conv2d(OC, IC, K, Wk, oc_offsets, ic_offsets, kernel_rows, kernel_cols, values)
        return cls._trusted(oc_offsets, ic_offsets, kernel_rows, kernel_cols, values, (OC, IC, K, K))

    @classmethod
    def from_scipy(cls, matrix: scipy.sparse.spmatrix | scipy.sparse.sparray, kernel_size: SupportsInt) -> ConvWeight:
        """From a ``scipy.sparse`` matrix of shape ``(OC, IC * K * K)``, row-major over (ic, x, y).

        Only values below or above zero are stored (the form has no place for
        an explicit zero's position).
        """
        K = int(kernel_size)
        OC, cols = _scipy_sparse(matrix).shape
        if K < 1 or cols % (K * K):
            raise ValueError(f"matrix has {cols} columns, not a multiple of kernel_size**2 = {K * K}")
        return cls.from_dense(np.asarray(matrix.toarray()).reshape(OC, cols // (K * K), K, K))

    @classmethod
    def from_torch(cls, tensor: torch.Tensor) -> ConvWeight:
        """From a ``torch`` tensor of shape ``(OC, IC, K, K)``, sparse (COO) or dense."""
        t = tensor.detach().cpu()
        if t.is_sparse:
            t = t.to_dense()
        return cls.from_dense(t.numpy())

    def with_values(self, values: ArrayLike) -> ConvWeight:
        """The same pattern with other values (one per stored entry)."""
        return ConvWeight._trusted(
            self._oc_offsets, self._ic_offsets, self._kernel_rows, self._kernel_cols, _new_values(values, self.nnz),
            self._shape,
        )

    def prune(self, mask: ArrayLike) -> ConvWeight:
        """Keep the stored entries whose mask entry (one per entry, in storage order) is true."""
        keep = _prune_mask(mask, self.nnz).astype(np.int32)
        OC, IC, _, _ = self._shape
        kept = int(np.count_nonzero(keep))
        oc_offsets = np.zeros(OC + 1, dtype=np.int32)
        ic_offsets = np.zeros(OC * (IC + 1), dtype=np.int16)
        kernel_rows = np.zeros(kept, dtype=np.uint8)
        kernel_cols = np.zeros(kept, dtype=np.uint8)
        values = np.zeros(kept, dtype=np.float32)
        backend.further_sparsify_conv2d(
            OC, IC, *self.arrays(), oc_offsets, ic_offsets, kernel_rows, kernel_cols, values, keep
        )
        return ConvWeight._trusted(oc_offsets, ic_offsets, kernel_rows, kernel_cols, values, self._shape)

    # -- conversion ---------------------------------------------------------

    def to_dense(self) -> NDArray[np.float32]:
        """A new dense float32 array of shape ``(OC, IC, K, K)``."""
        OC, IC, K, _ = self._shape
        W = np.zeros(self._shape, dtype=np.float32)
        backend.densify_conv2d(OC, IC, K, W, *self.arrays())
        return W

    def to_torch(self) -> torch.Tensor:
        """A dense ``torch`` tensor of shape ``(OC, IC, K, K)``."""
        import torch

        return torch.from_numpy(self.to_dense())

    def arrays(
        self,
    ) -> tuple[NDArray[np.int32], NDArray[np.int16], NDArray[np.uint8], NDArray[np.uint8], NDArray[np.float32]]:
        """The five arrays in the order the module's functions take them."""
        return self._oc_offsets, self._ic_offsets, self._kernel_rows, self._kernel_cols, self._values

    # -- properties ---------------------------------------------------------

    @property
    def oc_offsets(self) -> NDArray[np.int32]:
        """int32, OC + 1 entries (read-only)."""
        return self._oc_offsets

    @property
    def ic_offsets(self) -> NDArray[np.int16]:
        """int16, OC * (IC + 1) entries (read-only)."""
        return self._ic_offsets

    @property
    def kernel_rows(self) -> NDArray[np.uint8]:
        """uint8 kernel row of each stored entry (read-only)."""
        return self._kernel_rows

    @property
    def kernel_cols(self) -> NDArray[np.uint8]:
        """uint8 kernel column of each stored entry (read-only)."""
        return self._kernel_cols

    @property
    def values(self) -> NDArray[np.float32]:
        """float32 value of each stored entry (read-only)."""
        return self._values

    @property
    def shape(self) -> tuple[int, int, int, int]:
        """``(OC, IC, K, K)``."""
        return self._shape

    @property
    def kernel_size(self) -> int:
        """K, the kernel side."""
        return self._shape[2]

    @property
    def nnz(self) -> int:
        """Number of stored entries."""
        return int(self._values.size)

    @property
    def density(self) -> float:
        """Stored entries over OC * IC * K * K (0.0 for an empty shape)."""
        OC, IC, K, _ = self._shape
        size = OC * IC * K * K
        return self.nnz / size if size else 0.0

    def __repr__(self) -> str:
        return f"ConvWeight(shape={self._shape}, nnz={self.nnz}, density={self.density:.4g})"


def _conv_shape(sizes: Iterable[SupportsInt]) -> tuple[int, int, int, int]:
    shape = tuple(int(s) for s in sizes)
    if len(shape) != 4 or shape[2] != shape[3]:
        raise ValueError(f"a convolution weight has shape (OC, IC, K, K), got {shape}")
    OC, IC, K, _ = shape
    if OC < 0 or IC < 0 or not 1 <= K <= _MAX_KERNEL_SIZE:
        raise ValueError(f"shape {shape}: OC and IC must be >= 0 and K in [1, {_MAX_KERNEL_SIZE}]")
    if OC * IC * K * K > _INT32_MAX or OC * (IC + 1) > _INT32_MAX:
        raise ValueError(f"shape {shape} has more than 2^31 - 1 elements")
    return OC, IC, K, K
