"""PyTorch layers over the sparse kernels (``pip install trela[torch]``).

:class:`SparseLinear` and :class:`SparseConv2d` are ``torch.nn.Module``\\ s
whose stored weight values are one ``nn.Parameter`` (``values``) and whose
sparsity pattern is kept in integer buffers, so optimizers, ``state_dict``
and ``DistributedDataParallel`` treat them like any other layer. The stored
values (and the bias) train; the pattern changes only when asked, by
``update_pattern`` (which the schedules of :mod:`trela.sparse_training`
call) or by loading a state_dict that holds another.

Layout. The linear kernels and the batch-inner convolutions want the batch
innermost in memory. A layer hands its result and its input's gradient back
in its input's memory order: contiguous for a contiguous input, so LayerNorm,
BatchNorm2d, pooling and ``.view()`` after it run as after torch's layers;
batch-innermost for a batch-innermost input, which element-wise layers and
``flatten`` keep, so a chain of sparse layers fed such an input passes its
activations on without copies. :func:`batch_innermost` makes such an input;
this module's :class:`BatchNorm2d`, :class:`MaxPool2d`, :class:`AvgPool2d`
and :class:`AdaptiveAvgPool2d` keep the order where torch's hand their
results on contiguous. Changes of order run the package's transpose.

Graphs. Under ``torch.compile``, ``torch.export`` and ``torch.jit.trace``
the layers call the operators ``torch.ops.trela.sparse_linear`` and
``torch.ops.trela.sparse_conv2d``, which run the same kernels and give the
eager results and strides; the pattern is checked when the graph runs. Without
autograd (``no_grad``, ``inference_mode``, or nothing that needs a gradient)
a call keeps nothing for a backward pass.
"""

from __future__ import annotations

import math
import re
import weakref
import zlib
from typing import Literal

import numpy as np
from numpy.typing import ArrayLike

try:
    import torch
    from torch import Tensor, nn
    from torch.autograd.function import once_differentiable
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError("trela.nn needs PyTorch: pip install 'trela[torch]'") from exc

from .. import _core, ops
from ..formats import _MAX_PER_OUTPUT_CHANNEL, ConvWeight, CSRMatrix, _kept_count

__all__ = [
    "SparseLinear", "SparseConv2d", "PatternChange", "BatchNorm2d", "MaxPool2d", "AvgPool2d", "AdaptiveAvgPool2d",
    "batch_innermost",
]


def _cpu_float32(t, name):
    if t.device.type != "cpu":
        raise ValueError(f"{name} is on {t.device}; trela's kernels run on the CPU")
    if t.dtype != torch.float32:
        raise TypeError(f"{name} must be float32, got {t.dtype}")
    return t.detach()


def _batch_innermost(t):
    """Whether t's memory holds its batch axis (axis 0) innermost, as the batch-inner kernels write it.

    A tensor that is plain contiguous too (a batch of one) counts as
    contiguous: the layers hand it on so.
    """
    return not t.is_contiguous() and t.permute(*range(1, t.dim()), 0).is_contiguous()


def _batch_last(t):
    """t (B, ...) as a C-contiguous (..., B) float32 array: its own memory when that is batch-innermost."""
    p = t.permute(*range(1, t.dim()), 0)
    if p.is_contiguous():
        return p.numpy()
    return _core.to_batch_last(t.contiguous().numpy(), ops.transpose)  # pooled, as every large array here


_matrix_batch_last = _batch_last


def _batch_first(t):
    """t (B, ...) as a C-contiguous array of its own shape, transposed by the backend from batch-innermost memory.

    torch's strided copy of a (64, 64, 56, 56) batch-innermost tensor took 110 ms
    on one thread, the backend's transpose 16 ms.
    """
    if t.is_contiguous():
        return t.numpy()
    p = t.permute(*range(1, t.dim()), 0)
    if not p.is_contiguous():
        return t.contiguous().numpy()
    return _core.to_batch_first(p.numpy(), ops.transpose)


def _tensor_of(A, batch_last, batch_inner):
    """A tensor of logical shape (B, ...) over the kernels' array A, batch-innermost in memory if `batch_inner`.

    A is (..., B) if `batch_last`, else (B, ...); when the orders differ the
    backend transposes it into a new array. The tensor is not a view: a
    view made inside an autograd function may not be changed in place, and
    layers after ours (ReLU(inplace=True)) do.
    """
    if batch_last != batch_inner:  # into pooled memory, as _zeros
        A = _core.to_batch_first(A, ops.transpose) if batch_last else _core.to_batch_last(A, ops.transpose)
    # A tensor over a NumPy view, not a torch view: that is not a view for autograd, which refuses in-place
    # changes of views made inside a custom function. numpy's transpose: its moveaxis took 3 us a call.
    return torch.from_numpy(A.transpose(A.ndim - 1, *range(A.ndim - 1)) if batch_inner else A)


def _zeros(shape, reordered):
    """A C-contiguous float32 array of zeros from the package's pool, zeroed by torch on the whole team.

    Pooled whether it reaches the caller or is transposed first (`reordered`
    is the allocator signature's): a fresh array's pages were faulted in by
    the kernel's threads every step. SparseConv2d(64, 64, 3) fwd + bwd on a
    batch-innermost (64, 64, 56, 56) input took 12 ms instead of 23 ms on 15
    threads (its kernels 11.7 ms), 6.4 instead of 18 ms at stride 2.
    """
    A = _core.POOL.empty(shape)
    torch.from_numpy(A).zero_()
    return A


def _filled(shape, bias, axis, reordered):
    """A C-contiguous float32 array of ``shape`` holding the bias along ``axis``, or zeros; pooled as in _zeros.

    The bias is written by torch, on the whole team.
    """
    if bias is None:
        return _zeros(shape, reordered)
    O = _core.POOL.empty(shape)
    view = [1] * len(shape)
    view[axis] = -1
    torch.from_numpy(O).copy_(bias.detach().view(view).expand(shape))
    return O


# ---------------------------------------------------------------------------
# Checked patterns. A layer's pattern reaches it from its constructor (a
# checked format object), from load_state_dict (a file, perhaps a stranger's)
# or from in-place changes of its buffers; each way runs the format's checks
# before the kernels or a format object see the arrays.
# ---------------------------------------------------------------------------


def _refused(exc, names, where):
    """A format's refusal as a ValueError naming the offending array as ``where(name)``."""
    m = re.match(r"\w+", str(exc))
    name = m.group(0) if m and m.group(0) in names else None
    place = where(name) if name else " / ".join(where(n) for n in names)
    return ValueError(f"{place} is malformed: {exc}")


def _state_array(t, key, integer):
    """A state_dict entry as a NumPy array, refusing what no copy into the layer should convert."""
    if not isinstance(t, torch.Tensor):
        raise ValueError(f"state_dict[{key!r}] must be a tensor, got {type(t).__name__}")
    if t.layout != torch.strided:
        raise ValueError(f"state_dict[{key!r}] must be a dense tensor, got layout {t.layout}")
    t = t.detach().cpu()
    if integer:
        if t.dtype.is_floating_point or t.dtype.is_complex or t.dtype == torch.bool:
            raise ValueError(f"state_dict[{key!r}] must hold integers, got {t.dtype}")
        return t.numpy()
    if not t.dtype.is_floating_point:
        raise ValueError(f"state_dict[{key!r}] must hold floating-point values, got {t.dtype}")
    return t.float().numpy()


def _tensors_key(tensors):
    """What identifies the tensors' current contents without reading them, or None if they keep no count.

    Replacing a tensor changes its id; writing into it, resizing or
    re-pointing it changes its version count.
    """
    try:
        return tuple((id(t), t._version, t.data_ptr()) for t in tensors)
    except RuntimeError:  # inference tensors have no version counter
        return None


class _CheckedPattern:
    """The pattern arrays as the kernels take them, checked when the buffers last changed.

    Unchanged buffers (same tensors, same version counts) cost a comparison
    per call. Changed ones are checked again, unless their contents equal
    what was checked: collective back ends rewrite buffers in place with the
    same contents at every step.
    """

    def __init__(self, names):
        self.names = names
        self.key = self.crc = self.arrays = None

    def get(self, layer):
        # The module's dictionaries directly: its attribute lookup took 2 to
        # 3 us a name, several times the rest of this check.
        buffers = [layer._buffers[n] for n in self.names]
        nnz = layer._parameters["values"].shape[0]
        key = _tensors_key(buffers)
        if key is not None and self.key == (key, nnz):
            return self.arrays
        return self._check(buffers, key, nnz, layer._check_pattern, type(layer).__name__)

    def of(self, buffers, nnz, check, owner):
        """As :meth:`get`, for the buffers themselves: ``check(arrays, nnz)`` is the layer's check."""
        key = _tensors_key(buffers)
        if key is not None and self.key == (key, nnz):
            return self.arrays
        return self._check(buffers, key, nnz, check, owner)

    def trust(self, layer, dtypes):
        """Takes ``layer``'s buffers as checked, in the kernels' ``dtypes``."""
        buffers = [layer._buffers[n] for n in self.names]
        key = _tensors_key(buffers)
        if key is None:
            return
        self.arrays = tuple(np.ascontiguousarray(b.numpy(), dtype=t) for b, t in zip(buffers, dtypes, strict=True))
        self.key, self.crc = (key, layer._parameters["values"].shape[0]), None

    def _check(self, buffers, key, nnz, check, owner):
        raw = [b.detach().cpu().numpy() for b in buffers]
        crc = (tuple(zlib.crc32(np.ascontiguousarray(a)) for a in raw), tuple(a.dtype for a in raw), nnz)
        if crc != self.crc or self.arrays is None:
            try:
                arrays = check(raw, nnz)
            except (TypeError, ValueError) as exc:
                raise _refused(exc, self.names, lambda n: f"buffer {n!r} of {owner}") from None
            self.crc, self.arrays = crc, arrays
        self.key = None if key is None else (key, nnz)
        return self.arrays


# The custom operators see the buffers but not the layer: each pattern's
# checker is filed under its first buffer and goes with it. (Keyed by id: a
# WeakKeyDictionary compares tensors with ==.)
_OPERATOR_PATTERNS: dict[int, tuple[weakref.ref[Tensor], _CheckedPattern]] = {}


def _operator_pattern(cls, buffers, nnz, check):
    """The checked pattern arrays of ``buffers`` (the ``cls._PATTERN`` buffers of a layer) inside an operator."""
    first = buffers[0]
    entry = _OPERATOR_PATTERNS.get(id(first))
    if entry is None or entry[0]() is not first:
        entry = _OPERATOR_PATTERNS[id(first)] = (weakref.ref(first), _CheckedPattern(cls._PATTERN))
        weakref.finalize(first, _OPERATOR_PATTERNS.pop, id(first), None)
    return entry[1].of(buffers, nnz, check, cls.__name__)


def _check_state_dict(layer, state_dict, prefix):
    """Refuses a state_dict whose pattern the layer could not trust, before anything of it is copied.

    Returns torch's size-mismatch message when the file's values are not one
    axis of stored values; else the file's pattern arrays, checked as the
    layer's constructor checks them, with their number of values (which may
    differ from the layer's: a file saved after its pattern changed).
    """
    names = layer._PATTERN
    arrays = {}
    for name in names + ("values",):
        key = prefix + name
        if key in state_dict:
            arrays[name] = _state_array(state_dict[key], key, integer=name != "values")
        else:  # a partial load keeps the layer's own
            arrays[name] = getattr(layer, name).detach().cpu().numpy()
    if arrays["values"].ndim != 1:
        return (
            f"size mismatch for {prefix}values: copying a param with shape {tuple(arrays['values'].shape)} from "
            f"checkpoint, the shape in current model is {(layer.nnz,)} (the stored values have one axis)"
        )
    nnz = arrays["values"].shape[0]
    try:
        checked = layer._check_pattern([arrays[n] for n in names], nnz)
    except (TypeError, ValueError) as exc:
        raise _refused(exc, names, lambda n: f"state_dict[{prefix + n!r}]") from None
    return checked, nnz


# ---------------------------------------------------------------------------
# Pattern updates. A stored entry is named by its flat position in the dense
# weight (row-major over the weight's shape); the storage order of a new
# pattern is ascending position, the order the layers' constructors give, so
# an updated layer and one built afresh from the same weight add in the same
# order.
# ---------------------------------------------------------------------------


class PatternChange:
    """Where an update of a layer's pattern put the stored entries.

    ``kept`` (int64) are the storage positions, before the update, of the
    entries kept; ``kept_at`` their positions after it; ``added_at[i]`` is
    where the i-th new position went; ``nnz`` is the new number of stored
    entries. :meth:`remap` carries any per-entry tensor (optimizer state,
    gradients) over.
    """

    __slots__ = ("kept", "kept_at", "added_at", "nnz", "old_nnz")

    def __init__(self, kept: Tensor, kept_at: Tensor, added_at: Tensor, nnz: int, old_nnz: int) -> None:
        self.kept, self.kept_at, self.added_at, self.nnz, self.old_nnz = kept, kept_at, added_at, nnz, old_nnz

    def remap(self, t: Tensor) -> Tensor:
        """``t`` (one element per old stored entry) for the new pattern: kept entries' bits moved, zeros elsewhere."""
        if t.shape != (self.old_nnz,):
            raise ValueError(f"t must have shape ({self.old_nnz},), one element per old stored entry, got "
                             f"{tuple(t.shape)}")
        try:
            a = t.detach().numpy()
        except (TypeError, RuntimeError):  # a type NumPy lacks (bfloat16), or not on the CPU
            out = t.new_zeros(self.nnz)
            out[self.kept_at.to(t.device)] = t.detach()[self.kept.to(t.device)]
            return out
        # NumPy's gathers: torch's indexing took 30x as long at 10^6 entries.
        out_np = np.zeros(self.nnz, dtype=a.dtype)
        out_np[self.kept_at.numpy()] = a[self.kept.numpy()]
        return torch.from_numpy(out_np)

    def __repr__(self) -> str:
        return (f"PatternChange(kept {self.kept.numel()} of {self.old_nnz}, added {self.added_at.numel()}, "
                f"nnz {self.nnz})")


def _csr_positions(arrays, shape):
    row_offsets, col_idx = arrays
    rows = np.repeat(np.arange(shape[0], dtype=np.int64), np.diff(row_offsets))
    return rows * shape[1] + col_idx


def _divmod(a, d):
    """``np.divmod`` of non-negative ``a`` by ``d`` > 0: a quotient and a product are a fifth of its time."""
    q = a // d
    return q, a - q * d


def _csr_of_positions(positions, shape):
    """The CSR pattern arrays of stored entries at ascending flat ``positions``."""
    N, M = shape
    rows, cols = _divmod(positions, max(M, 1))
    row_offsets = np.zeros(N + 1, dtype=np.int32)
    np.cumsum(np.bincount(rows, minlength=N), out=row_offsets[1:])
    return row_offsets, cols.astype(np.int32)


def _conv_positions(arrays, shape):
    _, ic_offsets, kernel_rows, kernel_cols = arrays
    OC, IC, K, _ = shape
    sizes = np.diff(np.asarray(ic_offsets, np.int64).reshape(OC, IC + 1), axis=1).ravel()
    pair = np.repeat(np.arange(OC * IC, dtype=np.int64), sizes)
    return (pair * K + kernel_rows) * K + kernel_cols


def _conv_of_positions(positions, shape):
    """The four pattern arrays (``ic_offsets`` as int32, as the layer holds it) of entries at ascending flat
    ``positions``; refuses more entries in an output channel than the form holds."""
    OC, IC, K, _ = shape
    pair, tap = _divmod(positions, K * K)
    per_oc = np.bincount(pair // max(IC, 1), minlength=OC)
    if per_oc.size and per_oc.max() > _MAX_PER_OUTPUT_CHANNEL:
        oc = int(np.argmax(per_oc))
        raise ValueError(f"output channel {oc} would store {int(per_oc[oc])} entries, more than the "
                         f"{_MAX_PER_OUTPUT_CHANNEL} one output channel can hold")
    oc_offsets = np.zeros(OC + 1, dtype=np.int32)
    np.cumsum(per_oc, out=oc_offsets[1:])
    blocks = np.zeros((OC, IC + 1), dtype=np.int32)
    np.cumsum(np.bincount(pair, minlength=OC * IC).reshape(OC, IC), axis=1, out=blocks[:, 1:])
    kernel_rows, kernel_cols = _divmod(tap, K)
    return oc_offsets, blocks.ravel(), kernel_rows.astype(np.uint8), kernel_cols.astype(np.uint8)


def _numpy_of(a):
    """A tensor or array-like argument as a NumPy array (a copy off the CPU)."""
    if isinstance(a, torch.Tensor):
        return a.detach().cpu().numpy()
    return np.asarray(a)


def _keep_mask(keep, nnz):
    if keep is None:
        return np.ones(nnz, dtype=bool)
    m = _numpy_of(keep)
    if m.dtype != np.bool_:
        raise TypeError(f"keep must be a boolean mask, one entry per stored entry, got dtype {m.dtype}")
    if m.shape != (nnz,):
        raise ValueError(f"keep must have shape ({nnz},), one entry per stored entry, got shape {m.shape}")
    return m


def _flat_positions(new_positions, dims, axes):
    """(k, len(dims)) integer positions as flat int64 indices into the dense weight, checked against ``dims``."""
    if new_positions is None:
        return np.zeros(0, dtype=np.int64)
    p = _numpy_of(new_positions)
    if p.size == 0 and p.ndim <= 2:
        return np.zeros(0, dtype=np.int64)
    if p.dtype.kind not in "iu":
        raise TypeError(f"new_positions must hold integers, got dtype {p.dtype}")
    if p.ndim != 2 or p.shape[1] != len(dims):
        raise ValueError(f"new_positions must have shape (k, {len(dims)}), one ({axes}) row per new entry, got "
                         f"shape {p.shape}")
    bad = np.nonzero(((p < 0) | (p >= np.asarray(dims))).any(axis=1))[0]
    if bad.size:
        i = int(bad[0])
        raise ValueError(f"new_positions[{i}] = {tuple(int(v) for v in p[i])} is out of range for a weight of "
                         f"shape {tuple(dims)}")
    flat = np.zeros(p.shape[0], dtype=np.int64)
    for axis, size in enumerate(dims):
        flat = flat * size + p[:, axis].astype(np.int64)
    return flat


def _first_of_repeat(flat):
    """(i, j), i < j, of the first repeat of a flat position in ``flat`` (by j), or None."""
    order = np.argsort(flat, kind="stable")
    same = np.nonzero(flat[order][1:] == flat[order][:-1])[0]
    if not same.size:
        return None
    pairs = [(int(order[s]), int(order[s + 1])) for s in same]
    return min(pairs, key=lambda ij: ij[1])


def _ascending(a):
    return a.size < 2 or bool(np.all(a[1:] > a[:-1]))


def _merged(kept_positions, added):
    """The ascending positions of kept and added entries (neither side holds a repeat), where the kept ones
    went and where the added ones went (in the order given). A position on both sides comes out twice, side
    by side: the caller refuses that.

    The two usually ascend, as stored positions and the schedules' growth
    do: a stable sort then merges two runs in one pass, in two thirds of the
    time binary searches of the added among the kept took.
    """
    both = np.concatenate([kept_positions, added])
    order = np.argsort(both, kind="stable")
    where = np.empty(both.size, dtype=np.int64)
    where[order] = np.arange(both.size)
    return both[order], where[: kept_positions.size], where[kept_positions.size :]


def _optimizer_list(optimizers):
    if isinstance(optimizers, torch.optim.Optimizer):
        return [optimizers]
    out = list(optimizers)
    for i, opt in enumerate(out):
        if not isinstance(opt, torch.optim.Optimizer):
            raise TypeError(f"optimizers[{i}] must be a torch.optim.Optimizer, got {type(opt).__name__}")
    return out


class _PatternLayer(nn.Module):
    """A layer whose sparsity pattern sits in the buffers named by ``_PATTERN``."""

    _PATTERN: tuple[str, ...] = ()
    _KERNEL_DTYPES: tuple[type, ...] = ()
    _AXES = ""
    values: nn.Parameter
    bias: nn.Parameter | None

    def _check_pattern(self, arrays, nnz):  # pragma: no cover - each layer has its own
        """Runs the format's checks on the pattern arrays; returns them as the kernels take them."""
        raise NotImplementedError

    @property
    def nnz(self) -> int:
        """Number of stored weight values."""
        return int(self.values.shape[0])

    def _start_checking(self):
        self._pattern = _CheckedPattern(self._PATTERN)

    def _float32_input(self, x):
        """``x`` for the float32 kernels, and the dtype autocast expects back (None outside autocast).

        The kernels compute in float32 only: under autocast the input is
        widened and the result narrowed to autocast's dtype, as torch's own
        layers return it; a layer converted to another dtype is refused.
        """
        for name in ("values", "bias"):
            p = self._parameters[name]
            if p is not None and p.dtype != torch.float32:
                raise TypeError(
                    f"{type(self).__name__}.{name} is {p.dtype}, but trela's kernels compute in float32 only: "
                    "convert the layer back with .float(), and use torch.autocast for mixed precision"
                )
        if not torch.is_autocast_enabled("cpu"):
            return x, None
        return (x.float() if x.dtype.is_floating_point else x), torch.get_autocast_dtype("cpu")

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                              error_msgs):
        checked = _check_state_dict(self, state_dict, prefix)
        if isinstance(checked, str):
            # Reported the way torch reports it, but before any buffer of the
            # layer took the file's arrays.
            error_msgs.append(checked)
            return
        arrays, nnz = checked
        if nnz != self.nnz:
            # A file saved after its pattern changed: the layer takes that
            # pattern's sizes, then torch copies the file's tensors in.
            self._install(arrays, torch.zeros(nnz, dtype=self.values.dtype))
        super()._load_from_state_dict(state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                                      error_msgs)

    # -- pattern updates ----------------------------------------------------

    def _dims(self) -> tuple[int, ...]:  # pragma: no cover - each layer has its own
        raise NotImplementedError

    def _positions(self, arrays):  # pragma: no cover - each layer has its own
        """Flat positions (int64, row-major over the dense weight) of the stored entries, in storage order."""
        raise NotImplementedError

    def _of_positions(self, positions):  # pragma: no cover - each layer has its own
        """The pattern arrays, as the buffers hold them, of entries at ascending flat positions."""
        raise NotImplementedError

    def _pruned_arrays(self, arrays, keep):
        """The pattern arrays of the kept entries, in their storage order."""
        return self._of_positions(self._positions(arrays)[keep])

    def _stored(self, arrays):
        """The flat positions of the checked pattern ``arrays``, kept until the pattern changes."""
        cached = self.__dict__.get("_positions_of")
        if cached is None or cached[0] is not arrays:
            cached = self.__dict__["_positions_of"] = (arrays, self._positions(arrays))
        return cached[1]

    def stored_positions(self) -> Tensor:
        """The flat position (int64, row-major over the dense weight's shape) of each stored entry, in storage
        order."""
        return torch.from_numpy(self._stored(self._pattern.get(self)).copy())

    def update_pattern(
        self,
        keep: ArrayLike | Tensor | None = None,
        new_positions: ArrayLike | Tensor | None = None,
        new_values: ArrayLike | Tensor | None = None,
        *,
        optimizers: torch.optim.Optimizer | tuple[torch.optim.Optimizer, ...] | list[torch.optim.Optimizer] = (),
    ) -> PatternChange:
        """Replaces the pattern in place: keeps the stored entries where ``keep`` is true and adds new ones.

        ``keep`` is a boolean mask over the stored entries in storage order
        (None keeps all); ``new_positions`` is an integer (k, 2) array of
        (row, column) for :class:`SparseLinear`, (k, 4) of (out channel, in
        channel, kernel row, kernel column) for :class:`SparseConv2d`, each
        not stored already unless ``keep`` drops it; ``new_values`` their k
        initial values (None: zeros). The new storage order is ascending
        position. ``values`` stays the same Parameter (its data and any
        ``grad`` are remapped, new entries' gradient 0) and the pattern
        buffers are replaced. For every optimizer in ``optimizers``, each
        state tensor of ``values`` with one element per stored entry (momentum,
        Adam's moments, RMSprop's averages, ...) is remapped: kept entries
        keep their state bit for bit, new ones start at 0; other state (the
        step) is kept. Anything malformed raises TypeError or ValueError
        before anything changes. A graph recorded before the update may not
        run its backward pass after it. Returns the :class:`PatternChange`,
        which remaps any other per-entry tensor. Under
        ``DistributedDataParallel`` every process must make the same update,
        and a change in ``nnz`` needs the wrapper built again.
        """
        mask = _keep_mask(keep, self.nnz)
        added = _flat_positions(new_positions, self._dims(), self._AXES)
        k = added.size
        if new_values is None:
            given = np.zeros(k, dtype=np.float32)
        else:
            given = _numpy_of(new_values)
            if given.dtype.kind not in "fiu":
                raise TypeError(f"new_values must hold real numbers, got dtype {given.dtype}")
            if given.shape != (k,):
                raise ValueError(f"new_values must have shape ({k},), one per new position, got shape {given.shape}")
            given = given.astype(np.float32)
            bad = np.nonzero(~np.isfinite(given))[0]
            if bad.size:
                raise ValueError(f"new_values[{int(bad[0])}] = {given[bad[0]]} is not finite")
        return self._update_entries(mask, added, given, _optimizer_list(optimizers))

    def _update_entries(self, mask, added, given, optimizers):
        """update_pattern on checked arguments: ``mask`` over the stored entries, ``added`` flat positions in
        range, ``given`` their float32 values; refuses repeats and positions stored and kept."""
        return self._install_entries(self._entries_plan(self._pattern.get(self), mask, added, given), optimizers)

    def _entries_plan(self, arrays, mask, added, given):
        """What :meth:`_update_entries` installs, for the checked pattern ``arrays``; changes nothing, so a
        schedule can plan every layer before it changes one."""
        old_nnz = self.nnz
        k = added.size
        if not _ascending(added):  # the schedules give ascending positions, which cannot repeat
            repeat = _first_of_repeat(added)
            if repeat is not None:
                i, j = repeat
                raise ValueError(f"new_positions[{j}] repeats new_positions[{i}]; each position may be added once")
        kept = np.flatnonzero(mask)
        old_positions = self._stored(arrays)
        kept_positions = old_positions[kept]
        positions = kept_positions
        if k:
            positions, kept_at, added_at = _merged(kept_positions, added)
            twice = positions[1:] == positions[:-1]
            if twice.any():
                i = int(np.argmax(np.isin(added, positions[1:][twice])))
                s = int(np.flatnonzero(old_positions == added[i])[0])
                raise ValueError(f"new_positions[{i}] is stored already (entry {s}) and keep keeps it; drop it in "
                                 "keep to give it a new value")
            try:
                new_arrays = self._of_positions(positions)
            except ValueError as exc:  # more entries than the form holds
                raise ValueError(f"new_positions: {exc}") from None
        else:
            kept_at = np.arange(kept.size, dtype=np.int64)
            added_at = np.zeros(0, dtype=np.int64)
            new_arrays = self._pruned_arrays(arrays, mask)
        change = PatternChange(torch.from_numpy(kept), torch.from_numpy(kept_at), torch.from_numpy(added_at),
                               int(kept.size + k), old_nnz)
        values = change.remap(self.values)
        values[change.added_at] = torch.from_numpy(given)
        return new_arrays, values, change, positions

    def _install_entries(self, plan, optimizers):
        new_arrays, values, change, positions = plan
        self._install(new_arrays, values, change, optimizers)
        self.__dict__["_positions_of"] = (self._pattern.arrays, positions)
        return change

    def _install(self, arrays, values, change=None, optimizers=()):
        """Makes ``arrays`` (checked, or made here) the pattern and ``values`` the stored values, in place.

        Every cache of the old pattern goes with it: the layer's checked
        arrays, the operators' entry for the old buffers, and the small-map
        entries, which are held by weak references to the old arrays and so
        can never match the new ones. The old buffers and ``values`` count a
        version, so autograd refuses the backward pass of a graph recorded
        before: it would run the old pattern.
        """
        p = self.values
        old = [self._buffers[n] for n in self._PATTERN]
        _OPERATOR_PATTERNS.pop(id(old[0]), None)
        with torch.no_grad():
            torch.autograd.graph.increment_version(old + [p])
        for name, a, b in zip(self._PATTERN, arrays, old, strict=True):
            self._buffers[name] = torch.from_numpy(np.array(a, dtype=b.numpy().dtype))
        grad = p.grad
        p.grad = None
        p.data = values
        if grad is not None and change is not None:
            p.grad = change.remap(grad)
        for opt in optimizers:
            state = opt.state.get(p)
            for key, v in (state or {}).items():
                if isinstance(v, torch.Tensor) and change is not None and v.shape == (change.old_nnz,):
                    state[key] = change.remap(v)
        self._start_checking()
        # The arrays were checked (a file's) or built here from checked
        # positions: the next call need not check them again. Writes into
        # the buffers change their version counts, which still brings a check.
        self._pattern.trust(self, self._KERNEL_DTYPES)

    def __setstate__(self, state):
        # A pickled layer (torch.save of a whole model) is checked afresh; so
        # is one pickled before layers kept their checked pattern.
        super().__setstate__(state)
        self._start_checking()


def _bias_grad(dLdO, axis):
    """The bias gradient: the output gradient dLdO, as the kernels read it, summed over every axis but ``axis``.

    Summed from the kernels' copy rather than the gradient autograd hands
    on, whose memory order varies: batch-innermost rows sum as contiguous
    runs, 7 us at (512, 2, 2, 32) instead of 92 us for torch's sum over axes
    (0, 2, 3) of (32, 512, 2, 2).
    """
    G = torch.from_numpy(dLdO)
    if axis == 0:
        return G.view(G.shape[0], math.prod(G.shape[1:])).sum(1)
    return G.view(G.shape[0], G.shape[1], math.prod(G.shape[2:])).sum((0, 2))


def _empty_in_order_of(x, shape):
    """An empty tensor of ``shape`` in the memory order of the layers' outputs and input gradients for input x."""
    order = tuple(range(1, x.dim())) + (0,) if _batch_innermost(x) else tuple(range(x.dim()))
    strides = [0] * len(shape)
    step = 1
    for axis in reversed(order):  # outermost first
        strides[axis] = step
        step *= shape[axis]
    return x.new_empty_strided(shape, strides)


def _if_shared(x, x_cpu, X):
    """x, if the kernels' array X is (part of) its memory, else None: a copy needs no guard."""
    return x if x_cpu.numel() and np.may_share_memory(X, x_cpu.numpy()) else None


def _random_pattern_init(shape, fan_in, sparsity, generator):
    """Random positions at the given sparsity, values uniform with the variance of a dense layer's init."""
    size = math.prod(shape)
    n_keep = _kept_count(sparsity, size)
    mask = torch.zeros(size, dtype=torch.bool)
    mask[torch.randperm(size, generator=generator)[:n_keep]] = True
    # Each output sees only the kept share of its inputs; scale so the
    # output variance matches a dense layer with the default init.
    bound = 1.0 / math.sqrt(max(1.0, fan_in * n_keep / max(1, size)))
    values = torch.empty(size).uniform_(-bound, bound, generator=generator)
    # A value drawn as exactly zero would not be stored; nudge it.
    values[values == 0] = bound * 1e-3
    return torch.where(mask, values, torch.zeros(())).reshape(shape).numpy()


# ---------------------------------------------------------------------------
# Sparse linear layer
# ---------------------------------------------------------------------------


def _bias_parameter(bias, n, fan_in, generator):
    """The bias as a Parameter: True draws it like torch's dense layers, False or None gives none, else the values."""
    if bias is True:
        bound = 1.0 / math.sqrt(fan_in) if fan_in else 0.0
        return nn.Parameter(torch.empty(n).uniform_(-bound, bound, generator=generator))
    if bias is False or bias is None:
        return None
    b = torch.as_tensor(np.asarray(bias, dtype=np.float32)).clone()
    if b.shape != (n,):
        raise ValueError(f"bias must have shape ({n},), got {tuple(b.shape)}")
    return nn.Parameter(b)


def _pruned(module, form, threshold, sparsity, mask):
    """A dense layer's weight in the sparse ``form`` (pruned by ``form.from_dense``) and its bias, as arrays."""
    W = form.from_dense(module.weight.detach().cpu().float().numpy(), threshold=threshold, sparsity=sparsity, mask=mask)
    bias = None if module.bias is None else module.bias.detach().cpu().float().numpy()
    return W, bias


def _with_dense_weight(layer, sparse):
    """The dense ``layer`` given ``sparse``'s densified weight and its bias."""
    with torch.no_grad():
        layer.weight.copy_(torch.from_numpy(sparse.weight.to_dense()))
        if sparse.bias is not None:
            layer.bias.copy_(sparse.bias)
    return layer


def _csr_pattern(arrays, nnz, shape):
    row_offsets, col_idx = arrays
    CSRMatrix(np.zeros(nnz, np.float32), row_offsets, col_idx, shape)
    # The buffers' own memory where it has the kernels' type: a copy would
    # add 4 bytes a stored value to the layer. A later write into them
    # changes their version count, and the next use checks them again.
    return tuple(np.ascontiguousarray(a, dtype=np.int32) for a in arrays)


def _linear_forward(x, values, bias, out_features, pattern):
    """The (B, N) output in x's memory order, the (M, B) array X the kernels read, and x detached.

    A contiguous output costs a transpose, but what follows a linear layer
    in a transformer pays more for a batch-innermost one: at (8192, 1536) on
    one thread LayerNorm took 60 ms instead of 25, LayerNorm's backward 258
    instead of 88, a residual add 139 instead of 25, and .view() of it
    fails; the backend's transpose took 32 ms.
    """
    x = _cpu_float32(x, "input")
    X = _batch_last(x)  # (M, B)
    inner = _batch_innermost(x)
    O = _core.linear_forward(X, pattern, values.detach().numpy(), out_features, bias, _filled, inner)  # (N, B)
    return _tensor_of(O, True, inner), X, x


def _linear_backward(X, pattern, values, grad, batch_inner, with_bias):
    """The gradients of the input (batch-innermost in memory if `batch_inner`, as the input was), the stored values
    and the bias (None without one)."""
    dLdO = _batch_last(grad.detach())  # (N, B)
    dLdX, dLdW_val = _core.linear_backward(X, pattern, values.detach().numpy(), dLdO, _zeros, batch_inner)
    grad_bias = _bias_grad(dLdO, 0) if with_bias else None
    return _tensor_of(dLdX, True, batch_inner), torch.from_numpy(dLdW_val), grad_bias


class _SparseLinearFunction(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, values, bias, row_offsets, col_idx, out_features, pattern):
        out, X, x_in = _linear_forward(x, values, bias, out_features, pattern)
        ctx.X, ctx.pattern, ctx.batch_inner = X, pattern, _batch_innermost(x_in)
        ctx.has_bias = bias is not None
        # x (when X is its memory) and the buffers are saved too so that
        # autograd refuses a backward pass after one was changed in place. A
        # transposed copy is all the backward pass needs: x is not kept
        # beside it.
        ctx.save_for_backward(_if_shared(x, x_in, X), values, row_offsets, col_idx)
        return out

    @staticmethod
    @once_differentiable  # the kernels' gradients carry no graph of their own
    def backward(ctx, grad):
        _, values, _, _ = ctx.saved_tensors
        grad_x, grad_values, grad_bias = _linear_backward(ctx.X, ctx.pattern, values, grad, ctx.batch_inner,
                                                          ctx.has_bias and ctx.needs_input_grad[2])
        return grad_x if ctx.needs_input_grad[0] else None, grad_values, grad_bias, None, None, None, None


# ---------------------------------------------------------------------------
# The passes as operators, for graphs that torch.compile, torch.export and
# torch.jit.trace record. Such a graph holds the pattern buffers as tensors;
# the operator checks them when it runs (a comparison a call while they stay
# unchanged) and calls the same kernels as the eager layers. Its backward
# pass reads the input again instead of a saved transposed copy: an operator
# may save only its inputs and outputs, and an output may not alias an input.
# ---------------------------------------------------------------------------


def _tracing():
    """Whether the layers' calls are being recorded into a graph rather than run."""
    return torch.compiler.is_compiling() or torch.jit.is_tracing()


def _needs_graph(x, values, bias):
    """Whether autograd would record the call: else the layers run without an autograd function or saved state."""
    return torch.is_grad_enabled() and (
        x.requires_grad or values.requires_grad or (bias is not None and bias.requires_grad)
    )


def _linear_pattern(row_offsets, col_idx, nnz, shape):
    return _operator_pattern(SparseLinear, (row_offsets, col_idx), nnz, lambda a, n: _csr_pattern(a, n, shape))


@torch.library.custom_op("trela::sparse_linear", mutates_args=())
def _sparse_linear_op(
    x: Tensor, values: Tensor, bias: Tensor | None, row_offsets: Tensor, col_idx: Tensor, out_features: int
) -> Tensor:
    pattern = _linear_pattern(row_offsets, col_idx, values.shape[0], (out_features, x.shape[1]))
    return _linear_forward(x, values, bias, out_features, pattern)[0]


@_sparse_linear_op.register_fake
def _(x, values, bias, row_offsets, col_idx, out_features):
    _cpu_float32(x, "input")
    shape = (x.shape[0], out_features)
    return _empty_in_order_of(x, shape)


@torch.library.custom_op("trela::sparse_linear_backward", mutates_args=())
def _sparse_linear_backward_op(
    grad: Tensor, x: Tensor, values: Tensor, row_offsets: Tensor, col_idx: Tensor, with_bias: bool
) -> tuple[Tensor, Tensor, Tensor]:
    """The gradients of input, stored values and bias (empty without one)."""
    pattern = _linear_pattern(row_offsets, col_idx, values.shape[0], (grad.shape[1], x.shape[1]))
    x = x.detach()
    # The bias gradient here too, by the same call as the eager layer's, so
    # a compiled graph cannot sum it in another order.
    grad_x, grad_values, grad_bias = _linear_backward(_batch_last(x), pattern, values, grad, _batch_innermost(x),
                                                      with_bias)
    return grad_x, grad_values, grad_bias if with_bias else grad.new_empty(0)


@_sparse_linear_backward_op.register_fake
def _(grad, x, values, row_offsets, col_idx, with_bias):
    shape = tuple(x.shape)
    return (
        _empty_in_order_of(x, shape),
        values.new_empty(values.shape),
        grad.new_empty(grad.shape[1] if with_bias else 0),
    )


def _linear_setup_context(ctx, inputs, output):
    x, values, bias, row_offsets, col_idx, _ = inputs
    ctx.has_bias = bias is not None
    ctx.save_for_backward(x, values, row_offsets, col_idx)


def _linear_op_backward(ctx, grad):
    x, values, row_offsets, col_idx = ctx.saved_tensors
    grad_x, grad_values, grad_bias = _sparse_linear_backward_op(grad, x, values, row_offsets, col_idx, ctx.has_bias)
    return grad_x, grad_values, grad_bias if ctx.has_bias else None, None, None, None


_sparse_linear_op.register_autograd(_linear_op_backward, setup_context=_linear_setup_context)


class SparseLinear(_PatternLayer):
    """``y = x W^T + b`` with a sparse weight W of shape (out_features, in_features).

    Without ``weight``, a random pattern at ``sparsity`` (the fraction of
    zero entries) is drawn with values scaled like ``nn.Linear``'s init for
    the kept fan-in; with ``weight`` (a :class:`trela.CSRMatrix`), that
    pattern and those values are used. Input (..., in_features), output
    (..., out_features), float32 on the CPU.

    Parameters: ``values`` (one per stored entry) and ``bias``. Buffers:
    ``row_offsets`` and ``col_idx``, the CSR pattern. A pattern loaded by
    ``load_state_dict`` or written into the buffers in place must be a valid
    :class:`trela.CSRMatrix` pattern of the layer's shape with ``nnz``
    entries; otherwise loading, ``weight`` and the next call raise
    ValueError naming the state_dict key or the buffer.
    """

    _PATTERN = ("row_offsets", "col_idx")
    _KERNEL_DTYPES = (np.int32, np.int32)
    _AXES = "row, column"

    def _check_pattern(self, arrays, nnz):
        return _csr_pattern(arrays, nnz, (self.out_features, self.in_features))

    def _dims(self):
        return (self.out_features, self.in_features)

    def _positions(self, arrays):
        return _csr_positions(arrays, self._dims())

    def _of_positions(self, positions):
        return _csr_of_positions(positions, self._dims())

    def __init__(
        self,
        in_features: int,
        out_features: int,
        bias: bool | ArrayLike | None = True,
        *,
        sparsity: float = 0.9,
        weight: CSRMatrix | None = None,
        generator: torch.Generator | None = None,
    ) -> None:
        super().__init__()
        self.in_features, self.out_features = int(in_features), int(out_features)
        if weight is None:
            dense = _random_pattern_init((self.out_features, self.in_features), self.in_features, sparsity, generator)
            weight = CSRMatrix.from_dense(dense)
        elif not isinstance(weight, CSRMatrix):
            raise TypeError(f"weight must be a trela.CSRMatrix, got {type(weight).__name__}")
        if weight.shape != (self.out_features, self.in_features):
            raise ValueError(f"weight has shape {weight.shape}, expected {(self.out_features, self.in_features)}")
        self.values = nn.Parameter(torch.from_numpy(weight.values.copy()))
        self.register_buffer("row_offsets", torch.from_numpy(weight.row_offsets.copy()))
        self.register_buffer("col_idx", torch.from_numpy(weight.col_idx.copy()))
        self.register_parameter("bias", _bias_parameter(bias, self.out_features, self.in_features, generator))
        self._start_checking()

    @classmethod
    def from_dense(
        cls,
        module: nn.Linear,
        sparsity: float | None = None,
        *,
        threshold: float | None = None,
        mask: ArrayLike | None = None,
    ) -> SparseLinear:
        """A sparse copy of an ``nn.Linear``, pruned by magnitude (see :meth:`trela.CSRMatrix.from_dense`)."""
        if not isinstance(module, nn.Linear):
            raise TypeError(f"module must be a torch.nn.Linear, got {type(module).__name__}")
        W, bias = _pruned(module, CSRMatrix, threshold, sparsity, mask)
        return cls(module.in_features, module.out_features, bias=bias, weight=W)

    @property
    def weight(self) -> CSRMatrix:
        """The current weight as a :class:`trela.CSRMatrix` (a snapshot of ``values``)."""
        row_offsets, col_idx = self._pattern.get(self)
        return CSRMatrix._trusted(
            self.values.detach().numpy().copy(),
            # Copies: the buffers change in place under load_state_dict.
            row_offsets.copy(),
            col_idx.copy(),
            (self.out_features, self.in_features),
        )

    def to_dense(self) -> nn.Linear:
        """An ``nn.Linear`` with the same (densified) weight and bias."""
        layer = nn.Linear(self.in_features, self.out_features, bias=self.bias is not None)
        return _with_dense_weight(layer, self)

    def forward(self, x: Tensor) -> Tensor:
        """``x`` (..., in_features) float32 -> (..., out_features), in x's memory order."""
        if x.dim() == 0 or x.shape[-1] != self.in_features:
            got = f"{x.shape[-1]} features" if x.dim() else "no feature axis (a 0-d tensor)"
            raise ValueError(f"input has {got}, the layer takes {self.in_features}")
        lead = x.shape[:-1]
        x, cast = self._float32_input(x)
        # The row count spelled out: -1 is ambiguous when there are no features.
        x = x.reshape(math.prod(lead), self.in_features)
        if _tracing():
            y = _sparse_linear_op(x, self.values, self.bias, self.row_offsets, self.col_idx, self.out_features)
        else:
            # The module's dictionaries: see _CheckedPattern.get.
            values, bias, buffers = self._parameters["values"], self._parameters["bias"], self._buffers
            pattern = self._pattern.get(self)
            if _needs_graph(x, values, bias):
                y = _SparseLinearFunction.apply(
                    x, values, bias, buffers["row_offsets"], buffers["col_idx"], self.out_features, pattern
                )
            else:
                y = _linear_forward(x, values, bias, self.out_features, pattern)[0]
        y = y.reshape(*lead, self.out_features)
        return y if cast is None else y.to(cast)

    def extra_repr(self) -> str:
        size = self.in_features * self.out_features
        return (
            f"in_features={self.in_features}, out_features={self.out_features}, nnz={self.nnz}, "
            f"density={self.nnz / size if size else 0.0:.3g}, bias={self.bias is not None}"
        )


# ---------------------------------------------------------------------------
# Sparse 2-D convolution
# ---------------------------------------------------------------------------

_CONV_LAYOUTS = ("auto", "batch_inner", "batch_outer")
_ConvLayout = Literal["auto", "batch_inner", "batch_outer"]


# When "auto" gives an NCHW input the batch-outer family (lanes over output
# columns): alternatives (fewest input channels, fewest output columns),
# either of which picks it; the batch-inner family else. Batches of 8 and
# more go by (1x1 kernel, weight keeping at most 5% of its entries),
# measured fwd + bwd as users run them (contiguous input with
# requires_grad, backward of a dense gradient; both families return the
# same memory order) over the convolutions of a ResNet-18-style network (the
# 7x7 stride-2 stem on 3 channels, 3x3 at stride 1 and 2 and 1x1 at stride 2
# with 64 to 512 channels on 64^2 to 1^2 maps, batches 32 and 64), 90% and
# 98% sparse, on 1 and 12 threads, after both families' kernels were
# reworked for small maps and for teams. Summed over those layers this
# table's picks took 1.008x the time of the faster family at each; always
# batch-inner 1.146x, always batch-outer 1.70x, and the table before it
# (batch-outer from 32 output columns at 3x3) 1.032x, its worst pick 64
# channels on 16x16 at batch 32 on 12 threads (2.3x the faster family).
# Earlier sweeps of the suite's 64-channel 56^2 layers at batch 64 took
# batch-outer 1.3x to 2.7x faster on 15 threads. Fed a batch-innermost input,
# batch-inner was within 0.3% of the faster family over the same layers.
# 3x3 kernels at strides 1 and 2 follow one rule, the stem with them.
# Fewer than eight samples run the sample lanes partly empty and go by
# stride: batch-outer was 1.2x to 1.9x faster at stride 2, and at stride 1
# on rows of 8 columns and more.
_BATCH_OUTER_FROM = {
    (False, False): ((0, 16),),
    (False, True): ((0, 8),),
    (True, False): ((0, 8),),
    (True, True): ((0, 4),),
    ("B < 8", 1): ((0, 8),),
    ("B < 8", 2): ((0, 0),),
}


def _batch_outer_key(B, stride, K, density):
    """The entry of _BATCH_OUTER_FROM that rules a call."""
    return ("B < 8", stride) if B < 8 else (K == 1, density <= 0.05)


def _conv_family(layout, x, stride, K, IC, ON, density):
    """Which kernel family serves a call: "batch_inner" (lanes over samples) or "batch_outer" (lanes over columns)."""
    if layout != "auto":
        return layout
    # Lanes over samples need no transpose for a batch-last input.
    if x.permute(1, 2, 3, 0).is_contiguous():
        return "batch_inner"
    rule = _BATCH_OUTER_FROM[_batch_outer_key(x.shape[0], stride, K, density)]
    return "batch_outer" if any(IC >= c and ON >= n for c, n in rule) else "batch_inner"


def _layer_conv_family(layer, x):
    """The family serving ``layer``'s call on ``x``: from the layout, shapes and strides only."""
    if layer.layout != "auto":
        return layer.layout
    IC, K = layer.in_channels, layer.kernel_size
    ON = _core.output_side(x.shape[3], K, layer.padding, layer.stride)
    density = layer._parameters["values"].shape[0] / max(1, layer.out_channels * IC * K * K)
    return _conv_family("auto", x, layer.stride, K, IC, ON, density)


def _conv_pattern(arrays, nnz, shape):
    ConvWeight(*arrays, np.zeros(nnz, np.float32), shape)
    dtypes = (np.int32, np.int16, np.uint8, np.uint8)  # ic_offsets is held as int32: a small copy
    return tuple(np.ascontiguousarray(a, dtype=t) for a, t in zip(arrays, dtypes, strict=True))


def _conv_forward(x, values, bias, shape, stride, padding, family, weight):
    """The output in x's memory order, the array X the family's backward pass reads, and x detached.

    A contiguous output costs the batch-inner family a transpose, but what
    follows a convolution in a CNN pays more for a batch-innermost one: at
    (64, 64, 56, 56) on one thread BatchNorm2d took 134 ms instead of 51,
    max pooling 221 instead of 102, average pooling 99 instead of 2.4, and
    torch hands their results on contiguous anyway; the backend's transpose
    took 16 ms. A batch-innermost input keeps its order.
    """
    x = _cpu_float32(x, "input")
    inner = _batch_innermost(x)
    O, batch_last, X = _core.conv2d_forward(
        lambda last: _batch_last(x) if last else _batch_first(x),
        weight, values.detach().numpy(), shape, stride, padding, family, bias, _filled, inner,
    )
    if batch_last != (family == "batch_inner"):  # the forward pass ran the other family's kernel
        X = _batch_first(x)
    return _tensor_of(O, batch_last, inner), X, x


def _conv_backward(X, family, weight, K, stride, padding, values, grad, batch_inner, with_bias):
    """The gradients of the input (batch-innermost in memory if `batch_inner`, as the input was), the stored values
    and the bias (None without one)."""
    batch_last = family == "batch_inner"
    dLdO = _batch_last(grad.detach()) if batch_last else _batch_first(grad.detach())
    dLdX, dLdW_val = _core.conv2d_backward(X, dLdO, weight, values.detach().numpy(), K, stride, padding, family,
                                           _zeros, batch_inner)
    grad_bias = _bias_grad(dLdO, 0 if batch_last else 1) if with_bias else None
    return _tensor_of(dLdX, batch_last, batch_inner), torch.from_numpy(dLdW_val), grad_bias


class _SparseConv2dFunction(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, values, bias, oc_offsets, ic_offsets, kernel_rows, kernel_cols, shape, stride, padding, family,
                weight):
        out, X, x = _conv_forward(x, values, bias, shape, stride, padding, family, weight)
        ctx.X, ctx.family, ctx.geometry, ctx.weight = X, family, (shape[2], stride, padding), weight
        ctx.batch_inner = _batch_innermost(x)
        ctx.has_bias = bias is not None
        # As in the linear layer: x only when X is its memory.
        ctx.save_for_backward(_if_shared(x, x, X), values, oc_offsets, ic_offsets, kernel_rows, kernel_cols)
        return out

    @staticmethod
    @once_differentiable  # the kernels' gradients carry no graph of their own
    def backward(ctx, grad):
        values = ctx.saved_tensors[1]
        grad_x, grad_values, grad_bias = _conv_backward(ctx.X, ctx.family, ctx.weight, *ctx.geometry, values, grad,
                                                        ctx.batch_inner, ctx.has_bias and ctx.needs_input_grad[2])
        return (grad_x if ctx.needs_input_grad[0] else None, grad_values, grad_bias) + (None,) * 9


def _conv_op_pattern(buffers, nnz, shape):
    return _operator_pattern(SparseConv2d, buffers, nnz, lambda a, n: _conv_pattern(a, n, tuple(shape)))


@torch.library.custom_op("trela::sparse_conv2d", mutates_args=())
def _sparse_conv2d_op(
    x: Tensor, values: Tensor, bias: Tensor | None, oc_offsets: Tensor, ic_offsets: Tensor, kernel_rows: Tensor,
    kernel_cols: Tensor, shape: list[int], stride: int, padding: int, family: str,
) -> Tensor:
    weight = _conv_op_pattern((oc_offsets, ic_offsets, kernel_rows, kernel_cols), values.shape[0], shape)
    return _conv_forward(x, values, bias, tuple(shape), stride, padding, family, weight)[0]


@_sparse_conv2d_op.register_fake
def _(x, values, bias, oc_offsets, ic_offsets, kernel_rows, kernel_cols, shape, stride, padding, family):
    _cpu_float32(x, "input")
    OC, _, K, _ = shape
    out = _core.conv2d_output_shape(tuple(x.shape), OC, K, stride, padding, batch_last=False)
    return _empty_in_order_of(x, out)


@torch.library.custom_op("trela::sparse_conv2d_backward", mutates_args=())
def _sparse_conv2d_backward_op(
    grad: Tensor, x: Tensor, values: Tensor, oc_offsets: Tensor, ic_offsets: Tensor, kernel_rows: Tensor,
    kernel_cols: Tensor, shape: list[int], stride: int, padding: int, family: str, with_bias: bool,
) -> tuple[Tensor, Tensor, Tensor]:
    """The gradients of input, stored values and bias (empty without one)."""
    weight = _conv_op_pattern((oc_offsets, ic_offsets, kernel_rows, kernel_cols), values.shape[0], shape)
    x = x.detach()
    X = _batch_last(x) if family == "batch_inner" else _batch_first(x)
    grad_x, grad_values, grad_bias = _conv_backward(X, family, weight, shape[2], stride, padding, values, grad,
                                                    _batch_innermost(x), with_bias)
    return grad_x, grad_values, grad_bias if with_bias else grad.new_empty(0)


@_sparse_conv2d_backward_op.register_fake
def _(grad, x, values, oc_offsets, ic_offsets, kernel_rows, kernel_cols, shape, stride, padding, family, with_bias):
    dims = tuple(x.shape)
    return (
        _empty_in_order_of(x, dims),
        values.new_empty(values.shape),
        grad.new_empty(shape[0] if with_bias else 0),
    )


def _conv_setup_context(ctx, inputs, output):
    x, values, bias, *pattern = inputs[:7]
    ctx.has_bias = bias is not None
    ctx.geometry = inputs[7:]
    ctx.save_for_backward(x, values, *pattern)


def _conv_op_backward(ctx, grad):
    x, values, *pattern = ctx.saved_tensors
    grad_x, grad_values, grad_bias = _sparse_conv2d_backward_op(grad, x, values, *pattern, *ctx.geometry, ctx.has_bias)
    return (grad_x, grad_values, grad_bias if ctx.has_bias else None) + (None,) * 8


_sparse_conv2d_op.register_autograd(_conv_op_backward, setup_context=_conv_setup_context)


def _conv_geometry(module):
    """(kernel side, stride, padding) of an ``nn.Conv2d`` the sparse layer can stand for; refuses others."""
    if not isinstance(module, nn.Conv2d):
        raise TypeError(f"module must be a torch.nn.Conv2d, got {type(module).__name__}")
    kh, kw = module.kernel_size
    sh, sw = module.stride
    if isinstance(module.padding, str):
        raise ValueError(f"padding={module.padding!r} is not supported; give the padding as a number")
    ph, pw = module.padding
    if kh != kw or sh != sw or ph != pw:
        raise ValueError("only square kernels with equal strides and paddings on both axes are supported")
    if module.dilation != (1, 1) or module.groups != 1 or module.padding_mode != "zeros":
        raise ValueError("dilation, groups and padding modes other than zeros are not supported")
    return kh, sh, ph


class SparseConv2d(_PatternLayer):
    """2-D convolution with a sparse weight of shape (out_channels, in_channels, K, K).

    Square kernels, stride 1 or 2, zero padding on every side, no dilation or
    groups. Without ``weight``, a random pattern at ``sparsity`` is drawn
    with values scaled like ``nn.Conv2d``'s init for the kept fan-in; with
    ``weight`` (a :class:`trela.ConvWeight`), that weight is used. Input (B,
    in_channels, H, W), float32 on the CPU.

    ``layout`` picks the kernel family: ``"batch_inner"`` (vector lanes over
    eight samples), ``"batch_outer"`` (lanes over eight output columns), or
    ``"auto"``: the batch-inner family when the input's memory is already
    batch-innermost; otherwise the one measured faster for the call's batch
    size, stride, kernel size, input channels, output width and weight
    density, as one table in this module records it. At stride 2 ``"batch_outer"`` runs its forward
    pass through the batch-inner kernel. The batch-outer backward pass sums
    the weight gradient with atomic additions, so its last bits can vary.

    Parameters: ``values`` and ``bias``; buffers: ``oc_offsets``,
    ``ic_offsets`` (int32 here, int16 in :class:`trela.ConvWeight`),
    ``kernel_rows``, ``kernel_cols``. A pattern loaded by ``load_state_dict``
    or written into the buffers in place must be a valid
    :class:`trela.ConvWeight` pattern of the layer's shape with ``nnz``
    entries (``ic_offsets`` within int16); otherwise loading, ``weight`` and
    the next call raise ValueError naming the state_dict key or the buffer.
    """

    _PATTERN = ("oc_offsets", "ic_offsets", "kernel_rows", "kernel_cols")
    _KERNEL_DTYPES = (np.int32, np.int16, np.uint8, np.uint8)
    _AXES = "out channel, in channel, kernel row, kernel column"

    def _check_pattern(self, arrays, nnz):
        return _conv_pattern(arrays, nnz, self._dims())

    def _dims(self):
        return (self.out_channels, self.in_channels, self.kernel_size, self.kernel_size)

    def _positions(self, arrays):
        return _conv_positions(arrays, self._dims())

    def _of_positions(self, positions):
        return _conv_of_positions(positions, self._dims())

    def _pruned_arrays(self, arrays, keep):
        # The conversions' own pruning: it keeps the stored order.
        nnz = int(keep.size)
        pruned = ConvWeight._trusted(*arrays, np.zeros(nnz, np.float32), self._dims()).prune(keep)
        oc_offsets, ic_offsets, kernel_rows, kernel_cols, _ = pruned.arrays()
        return oc_offsets, ic_offsets.astype(np.int32), kernel_rows, kernel_cols

    def __init__(
        self,
        in_channels: int,
        out_channels: int,
        kernel_size: int,
        stride: int = 1,
        padding: int = 0,
        bias: bool | ArrayLike | None = True,
        *,
        sparsity: float = 0.9,
        weight: ConvWeight | None = None,
        layout: _ConvLayout = "auto",
        generator: torch.Generator | None = None,
    ) -> None:
        super().__init__()
        self.in_channels, self.out_channels, self.kernel_size = int(in_channels), int(out_channels), int(kernel_size)
        self.stride, self.padding = _core.stride_padding(stride, padding)
        if layout not in _CONV_LAYOUTS:
            raise ValueError(f"layout must be one of {_CONV_LAYOUTS}, got {layout!r}")
        self.layout = layout
        shape = (self.out_channels, self.in_channels, self.kernel_size, self.kernel_size)
        fan_in = self.in_channels * self.kernel_size**2
        if weight is None:
            weight = ConvWeight.from_dense(_random_pattern_init(shape, fan_in, sparsity, generator))
        elif not isinstance(weight, ConvWeight):
            raise TypeError(f"weight must be a trela.ConvWeight, got {type(weight).__name__}")
        if weight.shape != shape:
            raise ValueError(f"weight has shape {weight.shape}, expected {shape}")
        self.values = nn.Parameter(torch.from_numpy(weight.values.copy()))
        oc_offsets, ic_offsets, kernel_rows, kernel_cols, _ = weight.arrays()
        self.register_buffer("oc_offsets", torch.from_numpy(oc_offsets.copy()))
        # Held as int32: collective back ends such as gloo cannot broadcast
        # int16 buffers; the form's int16 copy is made at each call.
        self.register_buffer("ic_offsets", torch.from_numpy(ic_offsets.astype(np.int32)))
        self.register_buffer("kernel_rows", torch.from_numpy(kernel_rows.copy()))
        self.register_buffer("kernel_cols", torch.from_numpy(kernel_cols.copy()))
        self.register_parameter("bias", _bias_parameter(bias, self.out_channels, fan_in, generator))
        self._start_checking()

    @classmethod
    def from_dense(
        cls,
        module: nn.Conv2d,
        sparsity: float | None = None,
        *,
        threshold: float | None = None,
        mask: ArrayLike | None = None,
        layout: _ConvLayout = "auto",
    ) -> SparseConv2d:
        """A sparse copy of an ``nn.Conv2d``, pruned by magnitude (see :meth:`trela.ConvWeight.from_dense`)."""
        K, stride, padding = _conv_geometry(module)
        W, bias = _pruned(module, ConvWeight, threshold, sparsity, mask)
        return cls(
            module.in_channels, module.out_channels, K, stride=stride, padding=padding, bias=bias, weight=W,
            layout=layout,
        )

    @property
    def weight(self) -> ConvWeight:
        """The current weight as a :class:`trela.ConvWeight` (a snapshot of ``values``)."""
        # Copies: the buffers change in place under load_state_dict.
        oc_offsets, ic_offsets, kernel_rows, kernel_cols = (a.copy() for a in self._pattern.get(self))
        return ConvWeight._trusted(
            oc_offsets,
            ic_offsets,
            kernel_rows,
            kernel_cols,
            self.values.detach().numpy().copy(),
            (self.out_channels, self.in_channels, self.kernel_size, self.kernel_size),
        )

    def to_dense(self) -> nn.Conv2d:
        """An ``nn.Conv2d`` with the same (densified) weight and bias."""
        layer = nn.Conv2d(
            self.in_channels,
            self.out_channels,
            self.kernel_size,
            stride=self.stride,
            padding=self.padding,
            bias=self.bias is not None,
        )
        return _with_dense_weight(layer, self)

    def forward(self, x: Tensor) -> Tensor:
        """``x`` (B, in_channels, H, W) float32 -> (B, out_channels, OH, OW)."""
        if x.dim() != 4 or x.shape[1] != self.in_channels:
            raise ValueError(f"input must be (B, {self.in_channels}, H, W), got shape {tuple(x.shape)}")
        shape = (self.out_channels, self.in_channels, self.kernel_size, self.kernel_size)
        x, cast = self._float32_input(x)
        family = _layer_conv_family(self, x)
        if _tracing():
            buffers = (self.oc_offsets, self.ic_offsets, self.kernel_rows, self.kernel_cols)
            y = _sparse_conv2d_op(x, self.values, self.bias, *buffers, list(shape), self.stride, self.padding, family)
        else:
            # The module's dictionaries: see _CheckedPattern.get.
            values, bias = self._parameters["values"], self._parameters["bias"]
            weight = self._pattern.get(self)
            if _needs_graph(x, values, bias):
                pattern = [self._buffers[n] for n in self._PATTERN]
                y = _SparseConv2dFunction.apply(
                    x, values, bias, *pattern, shape, self.stride, self.padding, family, weight
                )
            else:
                y = _conv_forward(x, values, bias, shape, self.stride, self.padding, family, weight)[0]
        return y if cast is None else y.to(cast)

    def extra_repr(self) -> str:
        size = self.out_channels * self.in_channels * self.kernel_size**2
        return (
            f"{self.in_channels}, {self.out_channels}, kernel_size={self.kernel_size}, stride={self.stride}, "
            f"padding={self.padding}, nnz={self.nnz}, density={self.nnz / size if size else 0.0:.3g}, "
            f"bias={self.bias is not None}, layout={self.layout!r}"
        )


# ---------------------------------------------------------------------------
# torch's layers, keeping a batch-innermost memory order. torch's own hand a
# batch-innermost input's result on contiguous, after a strided pass: at
# (64, 64, 56, 56) on one thread BatchNorm2d took 134 ms instead of 51, max
# pooling 221 instead of 102. These run torch's layer over the same memory
# seen in an order torch reads fast, so a chain of sparse convolutions fed
# a batch-innermost input needs no transposes between them: two residual
# blocks (convolution, BatchNorm2d, ReLU, twice) at 90% ran fwd + bwd in
# 0.80x the time of the contiguous chain at (64, 64, 56, 56) and 0.82x at
# (32, 64, 32, 32). Other inputs go to torch's layer as they are.
# ---------------------------------------------------------------------------


def batch_innermost(x: Tensor) -> Tensor:
    """``x`` (B, ...) with its batch axis innermost in memory, as the sparse layers hand on what they are fed.

    Returns x itself when it is so already; otherwise a copy, made by the
    backend's transpose (torch's strided copy where autograd records it).
    Feeding a network such an input once keeps its activations batch-innermost
    through the sparse layers, element-wise layers, ``flatten``, and the
    :class:`BatchNorm2d` and pooling layers of this module.
    """
    if x.dim() < 2 or x.shape[0] == 1 or _batch_innermost(x):
        return x
    recorded = _tracing() or (torch.is_grad_enabled() and x.requires_grad)
    if recorded or x.device.type != "cpu" or x.dtype != torch.float32:
        return x.permute(*range(1, x.dim()), 0).contiguous().permute(x.dim() - 1, *range(x.dim() - 1))
    A = _core.to_batch_last(x.detach().contiguous().numpy())
    return torch.from_numpy(A.transpose(A.ndim - 1, *range(A.ndim - 1)))


def _norm_module():
    # Imported at first use, like the attention kernels' module.
    from .. import _norm_cpu

    return _norm_cpu


def _channel_sums(X, Y=None, m=None):
    """(Σ X[c], Σ X[c]·(Y[c] − m[c]) or None) per row c of the (C, L) arrays, summed in double."""
    C = X.shape[0]
    sx = np.empty(C, np.float32)
    sxy = np.empty(C, np.float32) if Y is not None else None
    _norm_module().channel_sums(X, Y, m, sx, sxy)
    return sx.astype(np.float64), None if sxy is None else sxy.astype(np.float64)


def _channel_affine(X, m, a, c, Y=None, b=None):
    """a[c]·(X[c] − m[c]) + c[c] (+ b[c]·Y[c] where Y is given) per row, into pooled memory."""
    Z = _core.POOL.empty(X.shape)
    f32 = np.float32
    _norm_module().channel_affine(X, m.astype(f32), a.astype(f32), Y, None if b is None else b.astype(f32),
                                  c.astype(f32), Z)
    return Z


class _BatchNormFunction(torch.autograd.Function):
    """Batch norm of a (C, L) float32 array by rows, with the statistics (mean, var) given or found here."""

    @staticmethod
    def forward(ctx, x2, weight, bias, eps, stats, module):
        X = x2.detach().numpy()
        C, L = X.shape
        w = None if weight is None else weight.detach().numpy()
        ctx.batch_stats, ctx.affine, ctx.eps = stats is None, weight is not None, eps
        ctx.save_for_backward(x2, weight)
        if stats is None:  # the batch's own: each channel's mean, then its centred squares, in double
            Z = _core.POOL.empty(X.shape)
            sums = np.empty((2, C), np.float32)
            _norm_module().batch_norm_train_forward(X, w, None if bias is None else bias.detach().numpy(), eps, Z,
                                                    sums[0], sums[1])
            module._batch_stats(sums[0].astype(np.float64) / L, sums[1].astype(np.float64) / L, L)
            ctx.sums = sums
            return torch.from_numpy(Z)
        mean, var = (t.detach().double().numpy() for t in stats)
        invstd = 1.0 / np.sqrt(var + eps)
        a = invstd if w is None else w.astype(np.float64) * invstd
        b = np.zeros(C) if bias is None else bias.detach().double().numpy()
        ctx.mean, ctx.a, ctx.invstd = mean, a, invstd
        return torch.from_numpy(_channel_affine(X, mean, a, b))

    @staticmethod
    @once_differentiable
    def backward(ctx, grad):
        x2, weight = ctx.saved_tensors
        X, dY = x2.detach().numpy(), grad.detach().contiguous().numpy()
        C = X.shape[0]
        want_dx = ctx.needs_input_grad[0]
        if ctx.batch_stats:  # the statistics depend on x too
            dx = _core.POOL.empty(X.shape) if want_dx else None
            dw, db = np.empty(C, np.float32), np.empty(C, np.float32)
            _norm_module().batch_norm_train_backward(X, dY, ctx.sums[0], ctx.sums[1],
                                                     None if weight is None else weight.detach().numpy(), ctx.eps,
                                                     dx, dw, db)
            grads = (torch.from_numpy(dw), torch.from_numpy(db))
            dx = None if dx is None else torch.from_numpy(dx)
        else:
            mean, a = ctx.mean, ctx.a
            # Σ dy and Σ dy·(x − mean): the bias's gradient and, times invstd, the weight's.
            sdy, S = _channel_sums(dY, X, mean.astype(np.float32))
            dx = None
            if want_dx:
                zero = np.zeros_like(a)
                dx = torch.from_numpy(_channel_affine(dY, zero, a, zero))
            grads = (torch.from_numpy((S * ctx.invstd).astype(np.float32)), torch.from_numpy(sdy.astype(np.float32)))
        return (dx, *grads, None, None, None) if ctx.affine else (dx, None, None, None, None, None)


class BatchNorm2d(nn.BatchNorm2d):
    """``torch.nn.BatchNorm2d`` that hands a batch-innermost input's result on batch-innermost.

    Such an input, (B, C, H, W) held as (C, H, W, B), is normalized as the
    contiguous (C, H * W * B) array over the same memory: the same
    statistics over the same B * H * W values per channel, by the package's
    own passes over its rows (torch took it as a contiguous (1, C, H*W*B, 1)
    tensor: fwd + bwd of (32, 256, 16, 16) in 4.3 ms on one thread against
    2.4 ms for channels_last memory). The statistics are summed in double.
    """

    # Values a thread below which torch's pass runs: its call costs less than ours (about 0.1 ms fwd + bwd,
    # two passes of the norm module and the autograd function around them), and the passes little. Fwd + bwd
    # in ms, torch's against ours: on one thread 0.14 against 0.13 at (32, 512, 2, 2), 64K values; on three
    # 0.104 against 0.110 at (32, 512, 2, 2), 22K a thread, 0.138 against 0.116 at (32, 256, 4, 4), 44K; on
    # twelve 0.117 against 0.126 at (32, 128, 8, 8), 22K, 0.150 against 0.142 at (64, 128, 8, 8), 44K, 0.86
    # against 0.29 at (32, 64, 32, 32).
    SMALLEST = 1 << 15

    def forward(self, x: Tensor) -> Tensor:
        if x.dim() != 4 or not _batch_innermost(x):
            return super().forward(x)
        B, C, H, W = x.shape
        flat = x.permute(1, 2, 3, 0).reshape(C, H * W * B)
        if not self._own_path(flat):
            y = super().forward(flat.view(1, C, H * W * B, 1))
        else:
            stats = None
            if not (self.training or (self.running_mean is None and self.running_var is None)):
                stats = (self.running_mean, self.running_var)
            y = _BatchNormFunction.apply(flat, self.weight, self.bias, self.eps, stats, self)
        return y.view(C, H, W, B).permute(3, 0, 1, 2)

    def _own_path(self, flat):
        """Whether the package's passes take this call: float32 on the CPU, run rather than traced, large for
        the team, and not a training call on one value per channel (torch's error says so)."""
        params = [p for p in (self.weight, self.bias, self.running_mean, self.running_var) if p is not None]
        return (flat.dtype == torch.float32 and flat.device.type == "cpu" and not _tracing()
                and all(p.dtype == torch.float32 and p.device.type == "cpu" for p in params)
                and not (self.training and flat.shape[1] <= 1)
                and flat.numel() >= self.SMALLEST * torch.get_num_threads()
                and not torch.is_autocast_enabled("cpu"))

    def _batch_stats(self, mean, var, L):
        """Updates the running statistics from a batch's (in double), as torch's batch norm does: each the
        blend momentum · batch + (1 − momentum) · running, rounded once. On the buffers' memory by NumPy: five
        torch calls took 12 us, a tenth of the layer's call on a 2x2 map."""
        if not (self.training and self.track_running_stats):
            return
        assert self.num_batches_tracked is not None
        count = self.num_batches_tracked.numpy()
        count += 1
        m = 1.0 / float(count) if self.momentum is None else self.momentum
        for buf, batch in ((self.running_mean, mean), (self.running_var, var * (L / (L - 1)))):
            if buf is not None:
                r = buf.numpy()
                r[...] = m * batch + (1.0 - m) * r.astype(np.float64)


class _OrderKeepingPool:
    """A batch-innermost (B, C, H, W) input, seen as (C, B, H, W), has channels-last memory, which torch's
    pooling reads fast and keeps in its result."""

    # A mixin: super() is the torch pooling class after it in each subclass's bases.
    def forward(self, x: Tensor) -> Tensor:
        if x.dim() != 4 or not _batch_innermost(x):
            return super().forward(x)  # type: ignore[misc]
        return super().forward(x.permute(1, 0, 2, 3)).permute(1, 0, 2, 3)  # type: ignore[misc]


class MaxPool2d(_OrderKeepingPool, nn.MaxPool2d):
    """``torch.nn.MaxPool2d`` that hands a batch-innermost input's result on batch-innermost."""


class AvgPool2d(_OrderKeepingPool, nn.AvgPool2d):
    """``torch.nn.AvgPool2d`` that hands a batch-innermost input's result on batch-innermost."""


class AdaptiveAvgPool2d(_OrderKeepingPool, nn.AdaptiveAvgPool2d):
    """``torch.nn.AdaptiveAvgPool2d`` that hands a batch-innermost input's result on batch-innermost."""

# Sparse products with gradients and sparse attention.
from . import functional  # noqa: E402, F401 - trela.nn.functional
from .attention import (  # noqa: E402
    SparseMultiheadAttention,
    block_sparse_pattern,
    local_window_pattern,
    window_global_pattern,
)
from .functional import SparsePattern  # noqa: E402

__all__ += [
    "SparseMultiheadAttention", "SparsePattern", "block_sparse_pattern", "local_window_pattern",
    "window_global_pattern",
]
