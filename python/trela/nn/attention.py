"""Sparse multi-head attention and builders of the patterns real models use.

Builders return a :class:`~trela.nn.functional.SparsePattern` of shape
(L, L) and never build an L x L mask: their memory grows with the entries.

- :func:`local_window_pattern`: each token sees a window of its neighbours
  (a band), optionally only earlier ones;
- :func:`window_global_pattern`: a window plus global tokens, which see and
  are seen by every token;
- :func:`block_sparse_pattern`: square blocks of a block size, chosen by a
  block layout or at random at a density (the diagonal blocks always kept);
- a user's own pattern: ``SparsePattern(row_offsets, col_idx, shape)``,
  :meth:`SparsePattern.from_csr` or :meth:`SparsePattern.from_mask`.
"""

from __future__ import annotations

import math
import operator

import numpy as np
import torch
from torch import Tensor, nn

from .functional import SparsePattern, sparse_attention

__all__ = ["SparseMultiheadAttention", "local_window_pattern", "window_global_pattern", "block_sparse_pattern"]


def _size(value: object, name: str, minimum: int = 0) -> int:
    try:
        n = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    if n < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {n}")
    return n


def _from_rows(L: int, rows: np.ndarray, cols: np.ndarray) -> SparsePattern:
    """The pattern of the (row, col) pairs, repeats dropped, each row's columns ascending."""
    keys = np.unique(rows.astype(np.int64) * L + cols)
    rows, cols = keys // L, keys % L
    offsets = np.zeros(L + 1, np.int64)
    np.cumsum(np.bincount(rows, minlength=L), out=offsets[1:])
    return SparsePattern(offsets, cols, (L, L))


def _band(L: int, before: int, after: int) -> tuple[np.ndarray, np.ndarray]:
    """Offsets and columns of the band j in [i - before, i + after], clipped to [0, L)."""
    i = np.arange(L, dtype=np.int64)
    start = np.maximum(i - before, 0)
    counts = np.minimum(i + after + 1, L) - start
    offsets = np.zeros(L + 1, np.int64)
    np.cumsum(counts, out=offsets[1:])
    cols = np.arange(offsets[-1], dtype=np.int64) - np.repeat(offsets[:-1] - start, counts)
    return offsets, cols


def local_window_pattern(L: int, window: int, *, causal: bool = False) -> SparsePattern:
    """Each of L tokens sees ``window`` tokens around it: from ``window // 2`` before to the rest after.

    ``causal=True``: the token itself and the ``window - 1`` before it. Rows
    near the ends see fewer.
    """
    L, window = _size(L, "L"), _size(window, "window", 1)
    before = window - 1 if causal else window // 2
    offsets, cols = _band(L, before, window - 1 - before)
    return SparsePattern(offsets, cols, (L, L))


def window_global_pattern(L: int, window: int, global_tokens: int | list[int] | np.ndarray, *,
                          causal: bool = False) -> SparsePattern:
    """A local window (as :func:`local_window_pattern`) plus global tokens.

    ``global_tokens``: a count n (the first n tokens) or the token indices.
    A global token sees every token and every token sees it (with
    ``causal=True``, only those at or before it in either direction).
    """
    L = _size(L, "L")
    if isinstance(global_tokens, (int, np.integer)):
        tokens = np.arange(min(_size(global_tokens, "global_tokens"), L), dtype=np.int64)
    else:
        tokens = np.asarray(global_tokens)
        if tokens.size and tokens.dtype.kind not in "iu":
            raise TypeError(f"global_tokens must hold integers, got dtype {tokens.dtype}")
        tokens = tokens.astype(np.int64).ravel()
        bad = np.nonzero((tokens < 0) | (tokens >= L))[0]
        if bad.size:
            raise ValueError(f"global_tokens[{bad[0]}] = {tokens[bad[0]]} is out of range [0, {L})")
    band = local_window_pattern(L, window, causal=causal)
    everyone = np.arange(L, dtype=np.int64)
    rows = [np.repeat(everyone, np.diff(band.row_offsets)), np.repeat(tokens, L), np.tile(everyone, tokens.size)]
    cols = [band.col_idx.astype(np.int64), np.tile(everyone, tokens.size), np.repeat(tokens, L)]
    rows_all, cols_all = np.concatenate(rows), np.concatenate(cols)
    if causal:
        keep = cols_all <= rows_all
        rows_all, cols_all = rows_all[keep], cols_all[keep]
    return _from_rows(L, rows_all, cols_all)


def block_sparse_pattern(L: int, block_size: int, layout: np.ndarray | Tensor | None = None, *,
                         density: float | None = None, seed: int = 0) -> SparsePattern:
    """Square blocks of ``block_size`` tokens (the last ones cut at L).

    Either ``layout``, a boolean (nb, nb) mask of the blocks kept, with
    nb = ceil(L / block_size), or ``density``: the fraction of blocks kept,
    the diagonal ones always and the rest drawn at random with ``seed``.
    """
    L, block_size = _size(L, "L"), _size(block_size, "block_size", 1)
    nb = -(-L // block_size)
    if (layout is None) == (density is None):
        raise ValueError("give exactly one of layout and density")
    if layout is not None:
        keep = np.asarray(layout.detach().cpu() if isinstance(layout, Tensor) else layout)
        if keep.dtype != np.bool_:
            raise TypeError(f"layout must be boolean, got dtype {keep.dtype}")
        if keep.shape != (nb, nb):
            raise ValueError(f"layout has shape {keep.shape}; {L} tokens in blocks of {block_size} need ({nb}, {nb})")
    else:
        density = float(density)  # type: ignore[arg-type]
        if not 0.0 <= density <= 1.0:
            raise ValueError(f"density must be in [0, 1], got {density}")
        keep = np.eye(nb, dtype=bool)
        rest = np.flatnonzero(~keep)
        extra = max(0, min(rest.size, round(density * nb * nb) - nb))
        keep.flat[np.random.default_rng(seed).choice(rest, extra, replace=False)] = True
    offsets = np.zeros(L + 1, np.int64)
    cols_of_block_row = []
    for bi in range(nb):
        ranges = [np.arange(bj * block_size, min((bj + 1) * block_size, L)) for bj in np.flatnonzero(keep[bi])]
        cols = np.concatenate(ranges) if ranges else np.zeros(0, np.int64)
        height = min((bi + 1) * block_size, L) - bi * block_size
        offsets[bi * block_size + 1 : bi * block_size + height + 1] = cols.size
        cols_of_block_row.append(np.tile(cols, height))
    np.cumsum(offsets, out=offsets)
    col_idx = np.concatenate(cols_of_block_row) if cols_of_block_row else np.zeros(0, np.int64)
    return SparsePattern(offsets, col_idx, (L, L))


class SparseMultiheadAttention(nn.Module):
    """Multi-head self- or cross-attention whose scores exist only on a sparse pattern.

    Inputs are (batch, L, embed_dim) (batch first). The projections are
    dense ``nn.Linear`` layers; the attention runs
    :func:`~trela.nn.functional.sparse_attention` over (batch, heads, L,
    head_dim) with ``pattern`` (L, S), which a call may replace with its own.
    ``forward`` returns the (batch, L, embed_dim) output only: the weights
    are never formed as an L x S matrix.
    """

    def __init__(self, embed_dim: int, num_heads: int, pattern: SparsePattern | None = None, *, bias: bool = True,
                 kdim: int | None = None, vdim: int | None = None, scale: float | None = None,
                 device: torch.device | str | None = None, dtype: torch.dtype | None = None) -> None:
        super().__init__()
        embed_dim, num_heads = _size(embed_dim, "embed_dim", 1), _size(num_heads, "num_heads", 1)
        if embed_dim % num_heads:
            raise ValueError(f"embed_dim = {embed_dim} must be a multiple of num_heads = {num_heads}")
        if pattern is not None and not isinstance(pattern, SparsePattern):
            raise TypeError(f"pattern must be a SparsePattern, got {type(pattern).__name__}")
        self.embed_dim, self.num_heads, self.head_dim = embed_dim, num_heads, embed_dim // num_heads
        self.scale = 1.0 / math.sqrt(self.head_dim) if scale is None else float(scale)
        self.pattern = pattern
        kw = {"device": device, "dtype": dtype}
        self.q_proj = nn.Linear(embed_dim, embed_dim, bias=bias, **kw)
        self.k_proj = nn.Linear(kdim or embed_dim, embed_dim, bias=bias, **kw)
        self.v_proj = nn.Linear(vdim or embed_dim, embed_dim, bias=bias, **kw)
        self.out_proj = nn.Linear(embed_dim, embed_dim, bias=bias, **kw)

    def _heads(self, x: Tensor) -> Tensor:
        return x.unflatten(-1, (self.num_heads, self.head_dim)).transpose(1, 2)  # (batch, heads, L, head_dim)

    def forward(self, query: Tensor, key: Tensor | None = None, value: Tensor | None = None,
                pattern: SparsePattern | None = None) -> Tensor:
        """Attention of ``query`` (batch, L, E) over ``key`` and ``value`` (batch, S, E; default: query)."""
        key = query if key is None else key
        value = key if value is None else value
        pattern = self.pattern if pattern is None else pattern
        if pattern is None:
            raise ValueError("no pattern: give one to the constructor or to this call")
        for name, t in (("query", query), ("key", key), ("value", value)):
            if not isinstance(t, Tensor) or t.dim() != 3:
                shape = tuple(t.shape) if isinstance(t, Tensor) else type(t).__name__
                raise ValueError(f"{name} must be a (batch, length, features) tensor, got {shape}")
        q, k, v = self._heads(self.q_proj(query)), self._heads(self.k_proj(key)), self._heads(self.v_proj(value))
        out = sparse_attention(q, k, v, pattern, self.scale)  # (batch, heads, L, head_dim)
        return self.out_proj(out.transpose(1, 2).flatten(2))

    def extra_repr(self) -> str:
        return f"embed_dim={self.embed_dim}, num_heads={self.num_heads}, pattern={self.pattern!r}"
