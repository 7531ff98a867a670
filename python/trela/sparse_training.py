"""Dynamic sparse training: schedules that change the patterns of a model's trela layers as it trains.

Each schedule takes the model (every :class:`trela.nn.SparseLinear` and
:class:`trela.nn.SparseConv2d` in it, the final classifier too) and the
optimizer(s) holding their values, and is called once per training step,
after ``optimizer.step()``::

    sched = trela.sparse_training.RigL(model, opt, sparsity=0.9, interval=100, stop_step=int(0.75 * steps))
    for x, y in batches:
        opt.zero_grad()
        loss_fn(model(x), y).backward()
        opt.step()
        sched.step()

- :class:`GMP`, gradual magnitude pruning: the sparsity rises on a cubic
  schedule from ``initial_sparsity`` at ``start_step`` to ``sparsity`` at
  ``end_step``, pruning the smallest stored magnitudes every ``interval``
  steps, over all layers at once (``scope="global"``) or each layer on its
  own (``"layer"``);
- :class:`SET`: every ``interval`` steps until ``stop_step``, each layer
  drops the smallest-magnitude share of its stored weights and grows as
  many at random positions;
- :class:`RigL`: as SET, but grows where the dense gradient's magnitude is
  largest; that gradient (a dense product of the layer's output gradient
  and input) is computed at update steps only.

The drop share of SET and RigL decays along a cosine from ``drop_fraction``
at step 0 to 0 at ``stop_step``; a layer keeps its number of stored weights.
Grown weights start at 0, with zero optimizer state. Updates go through
:meth:`trela.nn.SparseLinear.update_pattern`, so parameters stay the
optimizer's and the kept entries keep their values and state bit for bit.
Selections are deterministic: ties in magnitude or gradient go to the lower
position, and SET draws from its ``generator``.

Interop with ``torch.nn.utils.prune``: :func:`from_pruned` and
:func:`sparsify` build trela layers from pruned ``nn.Linear`` and
``nn.Conv2d`` modules (their ``weight_mask``), and :func:`to_pruned` turns
trela layers back into dense modules carrying that mask.
"""

from __future__ import annotations

import functools
import math
import sys
import time
from collections.abc import Iterable
from typing import Any, Literal

import numpy as np
import torch
from torch import Tensor, nn
from torch.nn.grad import conv2d_weight
from torch.nn.utils import prune as torch_prune

from .formats import ConvWeight, CSRMatrix, _kept_count
from .nn import (
    SparseConv2d,
    SparseLinear,
    _conv_geometry,
    _conv_of_positions,
    _csr_of_positions,
    _PatternLayer,
)

__all__ = ["GMP", "SET", "RigL", "sparse_layers", "sparsity", "from_pruned", "sparsify", "to_pruned"]

Optimizers = torch.optim.Optimizer | Iterable[torch.optim.Optimizer] | None


def sparse_layers(model: nn.Module) -> list[tuple[str, _PatternLayer]]:
    """(name, layer) of every trela layer in ``model`` (the model itself if it is one), in module order."""
    return [(name, m) for name, m in model.named_modules() if isinstance(m, _PatternLayer)]


def _size(layer: _PatternLayer) -> int:
    return math.prod(layer._dims())


def sparsity(model: nn.Module) -> float:
    """The share of zeros in the trela layers' weights together (stored entries count as nonzero)."""
    layers = [m for _, m in sparse_layers(model)]
    size = sum(_size(m) for m in layers)
    return 1.0 - sum(m.nnz for m in layers) / size if size else 0.0


def _largest(scores: np.ndarray, n: int) -> np.ndarray:
    """A mask of the n largest scores; equal ones in index order, NaN as the smallest."""
    keep = np.zeros(scores.size, dtype=bool)
    if n <= 0:
        return keep
    if n >= scores.size:
        keep[:] = True
        return keep
    s = np.where(np.isnan(scores), -np.inf, scores)
    t = _nth_largest(s, n)
    keep = s > t
    keep[np.flatnonzero(s == t)[: n - int(np.count_nonzero(keep))]] = True
    return keep


def _top(s: np.ndarray, n: int) -> np.ndarray:
    """The ascending indices of the n largest of s (no NaN, 0 < n <= s.size), equal ones in index order: as
    ``np.flatnonzero(_largest(s, n))``, in one pass over the whole of s where a bound read off a sample leaves
    at least n above it (see :func:`_nth_largest`)."""
    bound = _sampled_bound(s, n)
    candidates = np.flatnonzero(s >= bound) if bound is not None else None
    if candidates is None or candidates.size < n:
        candidates = np.arange(s.size)
    values = s[candidates]
    t = np.partition(values, values.size - n)[values.size - n]
    chosen = values > t
    ties = np.flatnonzero(values == t)[: n - int(np.count_nonzero(chosen))]
    chosen[ties] = True
    return candidates[chosen]


def _sampled_bound(s: np.ndarray, n: int) -> float | None:
    """A bound with about twice n of s above it, read off a sample where n is a few of many, else None."""
    size = s.size
    if n * 8 >= size or size <= (1 << 16):
        return None
    sample = s[_sample_places(size)]
    # About twice the share of n above the bound, and a margin.
    i = max(0, sample.size - 1 - (2 * n * sample.size) // size - 64)
    return float(np.partition(sample, i)[i])


@functools.lru_cache(maxsize=64)
def _sample_places(size: int) -> np.ndarray:
    """Fixed random places in an array of ``size``: the same every time, so results do not vary."""
    places = np.random.default_rng(0).integers(0, size, 1 << 14)
    places.flags.writeable = False
    return places


def _nth_largest(s: np.ndarray, n: int) -> float:
    """The n-th largest of s (no NaN), by selection, not a sort: at 4096^2 a sort took ten times as long.

    A few of many (RigL's growth: 3% of 11 million positions) come from the
    scores above a bound read off a sample, where that leaves at least n:
    selecting among those took 11 ms instead of 110. The sample is drawn at
    fixed random places, so the result does not vary; a strided one would
    read one kernel tap of a convolution weight only.
    """
    bound = _sampled_bound(s, n)
    if bound is not None:
        above = s[s >= bound]
        if above.size >= n:
            return float(np.partition(above, above.size - n)[above.size - n])
    return float(np.partition(s, s.size - n)[s.size - n])


def _magnitudes(layer: _PatternLayer) -> np.ndarray:
    return np.abs(layer.values.detach().numpy())


def _optimizers(optimizer: Optimizers) -> tuple[torch.optim.Optimizer, ...]:
    if optimizer is None:
        return ()
    if isinstance(optimizer, torch.optim.Optimizer):
        return (optimizer,)
    out = tuple(optimizer)
    for i, opt in enumerate(out):
        if not isinstance(opt, torch.optim.Optimizer):
            raise TypeError(f"optimizer[{i}] must be a torch.optim.Optimizer, got {type(opt).__name__}")
    return out


def _step_count(value: Any, name: str, low: int = 0) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if value < low:
        raise ValueError(f"{name} = {value} must be >= {low}")
    return int(value)


def _fraction(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.floating, np.integer)):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    v = float(value)
    if not 0.0 <= v <= 1.0:
        raise ValueError(f"{name} = {value!r} must lie in [0, 1]")
    return v


class _Schedule:
    """What every schedule shares: the layers, the optimizers, and the count of steps taken."""

    def __init__(self, model: nn.Module, optimizer: Optimizers, interval: int) -> None:
        if not isinstance(model, nn.Module):
            raise TypeError(f"model must be a torch.nn.Module, got {type(model).__name__}")
        self.layers = sparse_layers(model)
        if not self.layers:
            raise ValueError("model holds no trela layer (SparseLinear or SparseConv2d) whose pattern could change")
        self.optimizers = _optimizers(optimizer)
        self.interval = _step_count(interval, "interval", 1)
        self.steps = 0

    def updates_at(self, t: int) -> bool:  # pragma: no cover - each schedule has its own
        """Whether the pattern changes at the end of step t (counted from 1)."""
        raise NotImplementedError

    def _update(self) -> None:  # pragma: no cover - each schedule has its own
        raise NotImplementedError

    def step(self) -> bool:
        """Ends a training step (call it after ``optimizer.step()``); returns whether the patterns changed."""
        self.steps += 1
        changed = self.updates_at(self.steps)
        if changed:
            self._update()
        return changed

    def state_dict(self) -> dict[str, Any]:
        return {"steps": self.steps}

    def load_state_dict(self, state: dict[str, Any]) -> None:
        self.steps = _step_count(state["steps"], "state['steps']")


class GMP(_Schedule):
    """Gradual magnitude pruning on the cubic schedule.

    At step t in [``start_step``, ``end_step``] the target sparsity is
    ``s_f + (s_i - s_f) * (1 - (t - start_step) / (end_step - start_step))**3``
    (``s_i = initial_sparsity``, ``s_f = sparsity``); every ``interval``
    steps after ``start_step``, and at ``end_step``, the stored weights of
    smallest magnitude are pruned until the layers hold
    ``round((1 - s) * size)`` entries: their sizes summed with
    ``scope="global"``, each layer's own with ``"layer"``. Pruning never
    regrows, so a layer already sparser than the target stays so.
    """

    def __init__(
        self,
        model: nn.Module,
        optimizer: Optimizers = None,
        *,
        sparsity: float,
        end_step: int,
        start_step: int = 0,
        interval: int = 100,
        initial_sparsity: float = 0.0,
        scope: Literal["global", "layer"] = "global",
    ) -> None:
        super().__init__(model, optimizer, interval)
        self.sparsity = _fraction(sparsity, "sparsity")
        self.initial_sparsity = _fraction(initial_sparsity, "initial_sparsity")
        self.start_step = _step_count(start_step, "start_step")
        self.end_step = _step_count(end_step, "end_step", self.start_step + 1)
        if scope not in ("global", "layer"):
            raise ValueError(f"scope must be 'global' or 'layer', got {scope!r}")
        self.scope = scope

    def sparsity_at(self, t: int) -> float:
        """The target sparsity after step t."""
        if t <= self.start_step:
            return self.initial_sparsity
        if t >= self.end_step:
            return self.sparsity
        left = 1.0 - (t - self.start_step) / (self.end_step - self.start_step)
        return self.sparsity + (self.initial_sparsity - self.sparsity) * left**3

    def updates_at(self, t: int) -> bool:
        if not self.start_step < t <= self.end_step:
            return False
        return (t - self.start_step) % self.interval == 0 or t == self.end_step

    def _update(self) -> None:
        s = self.sparsity_at(self.steps)
        layers = [m for _, m in self.layers]
        if self.scope == "layer":
            keeps = [_largest(_magnitudes(m), _kept_count(s, _size(m))) for m in layers]
        else:
            flat = _largest(np.concatenate([_magnitudes(m) for m in layers]), _kept_count(s, sum(map(_size, layers))))
            keeps = np.split(flat, np.cumsum([m.nnz for m in layers])[:-1])
        for m, keep in zip(layers, keeps, strict=True):
            if not keep.all():
                m.update_pattern(keep, optimizers=self.optimizers)


class _DropAndGrow(_Schedule):
    """SET and RigL: drop by magnitude, grow as many elsewhere, every ``interval`` steps before ``stop_step``."""

    def __init__(
        self,
        model: nn.Module,
        optimizer: Optimizers,
        *,
        stop_step: int,
        interval: int,
        drop_fraction: float,
        sparsity: float | None,
    ) -> None:
        super().__init__(model, optimizer, interval)
        self.stop_step = _step_count(stop_step, "stop_step")
        self.drop_fraction = _fraction(drop_fraction, "drop_fraction")
        if sparsity is not None:
            # Layers denser than the target start pruned to it by magnitude.
            target = _fraction(sparsity, "sparsity")
            for _, m in self.layers:
                n = _kept_count(target, _size(m))
                if m.nnz > n:
                    m.update_pattern(_largest(_magnitudes(m), n), optimizers=self.optimizers)

    def drop_fraction_at(self, t: int) -> float:
        """The share of each layer's stored weights dropped (and grown) at step t: cosine decay to 0 at
        ``stop_step``."""
        if t >= self.stop_step:
            return 0.0
        return self.drop_fraction * 0.5 * (1.0 + math.cos(math.pi * t / self.stop_step))

    def updates_at(self, t: int) -> bool:
        return 0 < t < self.stop_step and t % self.interval == 0

    def _grown(self, jobs: list[tuple[_PatternLayer, np.ndarray, int]]) -> list[np.ndarray]:
        """For each (layer, kept, k): k flat positions to grow, ascending, none of them in ``kept`` (the stored
        positions kept)."""
        raise NotImplementedError  # pragma: no cover - each schedule has its own

    def _update(self) -> None:
        f = self.drop_fraction_at(self.steps)
        jobs = []
        for _, m in self.layers:
            k = int(round(f * m.nnz))
            if k:
                jobs.append((m, m._pattern.get(m), _largest(_magnitudes(m), m.nnz - k), k))
        grown = self._grown([(m, m._stored(arrays)[keep], k) for m, arrays, keep, k in jobs])
        # Every layer is planned before any changes, so a refusal leaves them all as they were.
        plans = [m._entries_plan(arrays, keep, g, np.zeros(k, np.float32))
                 for (m, arrays, keep, k), g in zip(jobs, grown, strict=True)]
        for (m, *_), plan in zip(jobs, plans, strict=True):
            m._install_entries(plan, self.optimizers)


class SET(_DropAndGrow):
    """Drops the ``drop_fraction_at(t)`` share of each layer's stored weights of smallest magnitude and grows as
    many at positions drawn uniformly from the unstored ones (from ``generator``)."""

    def __init__(
        self,
        model: nn.Module,
        optimizer: Optimizers = None,
        *,
        stop_step: int,
        interval: int = 100,
        drop_fraction: float = 0.3,
        sparsity: float | None = None,
        generator: torch.Generator | None = None,
    ) -> None:
        super().__init__(model, optimizer, stop_step=stop_step, interval=interval, drop_fraction=drop_fraction,
                         sparsity=sparsity)
        self.generator = generator if generator is not None else torch.Generator().manual_seed(0)

    def _grown(self, jobs):
        return [self._grow(layer, kept, k) for layer, kept, k in jobs]

    def _grow(self, layer: _PatternLayer, kept: np.ndarray, k: int) -> np.ndarray:
        size = _size(layer)
        taken = np.zeros(size, dtype=bool)
        taken[kept] = True
        free = size - kept.size
        if 2 * free < size:  # few free positions: a permutation of them
            positions = np.flatnonzero(~taken)
            return np.sort(positions[torch.randperm(free, generator=self.generator)[:k].numpy()])
        # Mostly free (the sparse case): draws over all positions, each
        # taking the first not yet taken, which is a uniform choice of k
        # without the permutation of millions of free ones.
        grown: list[np.ndarray] = []
        need = k
        while need:
            draws = torch.randint(size, (2 * need + 16,), generator=self.generator).numpy()
            draws = draws[~taken[draws]]
            _, first = np.unique(draws, return_index=True)
            draws = draws[np.sort(first)][:need]
            taken[draws] = True
            grown.append(draws)
            need -= draws.size
        return np.sort(np.concatenate(grown))

    def state_dict(self) -> dict[str, Any]:
        return {"steps": self.steps, "generator": self.generator.get_state()}

    def load_state_dict(self, state: dict[str, Any]) -> None:
        super().load_state_dict(state)
        self.generator.set_state(state["generator"])


class _GradientTap(torch.autograd.Function):
    """The identity, adding the gradient that passes back through it into ``call[1]``.

    A copy of the output rather than a hook on it: a hook on a view (the
    linear layer's reshaped output) that an in-place ReLU then changes is
    never called. The copy is made at update steps only.
    """

    @staticmethod
    def forward(ctx: Any, out: Tensor, call: list[Tensor | None]) -> Tensor:
        ctx.call = call
        return out.clone()

    @staticmethod
    def backward(ctx: Any, grad: Tensor) -> tuple[Tensor, None]:
        ctx.call[1] = grad.detach() if ctx.call[1] is None else ctx.call[1] + grad.detach()
        return grad, None


class _Capture:
    """A layer's inputs and output gradients over one training step, for the dense weight gradient."""

    def __init__(self, layer: _PatternLayer) -> None:
        self.layer = layer
        self.calls: list[list[Tensor | None]] = []
        self.handle = layer.register_forward_hook(self._forward)

    def _forward(self, module: nn.Module, args: tuple[Any, ...], out: Tensor) -> Tensor | None:
        if not out.requires_grad:  # an evaluation pass: no gradient will come
            return None
        call: list[Tensor | None] = [args[0].detach(), None]
        self.calls.append(call)
        return _GradientTap.apply(out, call)

    def dense_gradient(self) -> Tensor | None:
        """The gradient of the dense weight summed over the captured calls that had a backward pass."""
        total = None
        for x, g in self.calls:
            if x is None or g is None:
                continue
            d = _dense_weight_gradient(self.layer, x, g)
            total = d if total is None else total + d
        return total

    def remove(self) -> None:
        self.handle.remove()
        self.calls.clear()


def _dense_weight_gradient(layer: _PatternLayer, x: Tensor, g: Tensor) -> Tensor:
    if isinstance(layer, SparseLinear):
        X = x.reshape(-1, layer.in_features).float()
        G = g.reshape(-1, layer.out_features).float()
        return G.t() @ X
    assert isinstance(layer, SparseConv2d)
    # The layers accept batch-innermost tensors; torch's weight gradient
    # reads contiguous ones fastest.
    return conv2d_weight(
        x.float().contiguous(), layer._dims(), g.float().contiguous(), stride=layer.stride, padding=layer.padding
    )


class RigL(_DropAndGrow):
    """Drops as :class:`SET` does and grows where the dense weight gradient's magnitude is largest.

    That gradient is a dense product of each layer's output gradient and
    input in the step that ends with an update: the schedule arms hooks on
    the layers for that step only (from the ``step()`` call before it), so
    the steps between updates run as on static layers. Compiled models
    (``torch.compile``) run that step eagerly (the process's compiler
    stance is ``"force_eager"`` until the update), the others compiled.
    """

    def __init__(
        self,
        model: nn.Module,
        optimizer: Optimizers = None,
        *,
        stop_step: int,
        interval: int = 100,
        drop_fraction: float = 0.3,
        sparsity: float | None = None,
    ) -> None:
        super().__init__(model, optimizer, stop_step=stop_step, interval=interval, drop_fraction=drop_fraction,
                         sparsity=sparsity)
        self._captures: dict[int, _Capture] = {}
        self._eager: Any = None
        self._arm(self.updates_at(1))

    def _arm(self, on: bool) -> None:
        if on and not self._captures:
            self._captures = {id(m): _Capture(m) for _, m in self.layers}
            # A compiled model runs its graphs, which know nothing of hooks
            # added after they were traced: the update step runs eagerly.
            self._eager = torch.compiler.set_stance("force_eager")
        elif not on and self._captures:
            for c in self._captures.values():
                c.remove()
            self._captures = {}
            self._eager.__exit__(None, None, None)  # the stance before
            self._eager = None

    def step(self) -> bool:
        changed = super().step()
        for c in self._captures.values():  # one step's worth only, also when every step updates
            c.calls.clear()
        self._arm(self.updates_at(self.steps + 1))
        return changed

    def load_state_dict(self, state: dict[str, Any]) -> None:
        super().load_state_dict(state)
        self._arm(self.updates_at(self.steps + 1))

    def _grown(self, jobs):
        grown = []
        for layer, kept, k in jobs:
            capture = self._captures.get(id(layer))
            grad = None if capture is None else capture.dense_gradient()
            if grad is None:
                name = next(n for n, m in self.layers if m is layer)
                raise RuntimeError(
                    f"RigL has no gradient for layer {name or type(layer).__name__!r} at step {self.steps}: call "
                    "step() once per training step, after the backward pass and optimizer.step()"
                )
            # A NaN gradient ranks below every number, a kept position below
            # that, so the k chosen are free: there are at least k free ones.
            score = torch.nan_to_num_(grad.abs().reshape(-1), nan=-1.0).numpy()
            score[kept] = -np.inf
            grown.append(_top(score, k))
        return grown


# ---------------------------------------------------------------------------
# Interop with torch.nn.utils.prune
# ---------------------------------------------------------------------------


def _mask_of(module: nn.Module) -> tuple[Tensor, Tensor]:
    """(weight before the mask, mask) of a module pruned by torch.nn.utils.prune."""
    mask = getattr(module, "weight_mask", None)
    orig = getattr(module, "weight_orig", None)
    if not isinstance(mask, Tensor) or not isinstance(orig, Tensor):
        raise ValueError(
            f"{type(module).__name__} has no weight_mask: prune it with torch.nn.utils.prune first, or build the "
            "trela layer with from_dense"
        )
    if mask.shape != orig.shape:
        raise ValueError(f"weight_mask has shape {tuple(mask.shape)}, the weight {tuple(orig.shape)}")
    return orig.detach().cpu().float(), mask.detach().cpu()


def from_pruned(module: nn.Linear | nn.Conv2d) -> SparseLinear | SparseConv2d:
    """The trela layer of a pruned ``nn.Linear`` or ``nn.Conv2d``: its stored entries are exactly where
    ``weight_mask`` is nonzero (zero weights there too), with the weight's values and the bias."""
    if not isinstance(module, (nn.Linear, nn.Conv2d)):
        raise TypeError(f"module must be a torch.nn.Linear or torch.nn.Conv2d, got {type(module).__name__}")
    orig, mask = _mask_of(module)
    W = orig.numpy()
    positions = np.flatnonzero(mask.numpy().reshape(-1) != 0)
    values = W.reshape(-1)[positions]
    bias = None if module.bias is None else module.bias.detach().cpu().float().numpy()
    if isinstance(module, nn.Linear):
        shape = (module.out_features, module.in_features)
        row_offsets, col_idx = _csr_of_positions(positions, shape)
        return SparseLinear(module.in_features, module.out_features, bias=bias,
                            weight=CSRMatrix(values, row_offsets, col_idx, shape))
    K, stride, padding = _conv_geometry(module)
    conv_shape = (module.out_channels, module.in_channels, K, K)
    oc_offsets, ic_offsets, kernel_rows, kernel_cols = _conv_of_positions(positions, conv_shape)
    weight = ConvWeight(oc_offsets, ic_offsets, kernel_rows, kernel_cols, values, conv_shape)
    return SparseConv2d(module.in_channels, module.out_channels, K, stride=stride, padding=padding, bias=bias,
                        weight=weight)


class _Progress:
    """A line on stderr counting the layers converted: shown if ``wanted``, or, where ``wanted`` is None, once
    a conversion on a terminal has run for a second (a pruned network of 16384-wide layers takes minutes)."""

    AFTER = 1.0  # seconds
    EVERY = 0.1  # seconds between updates

    def __init__(self, what: str, total: int, wanted: bool | None):
        self.what, self.total = what, total
        self.show = wanted if wanted is not None else sys.stderr.isatty()
        self.start = time.perf_counter()
        self.after = 0.0 if wanted else self.AFTER
        self.last = -math.inf
        self.shown = False

    def __call__(self, done: int) -> None:
        now = time.perf_counter()
        if not self.show or now - self.start < self.after or (now - self.last < self.EVERY and done < self.total):
            return
        self.last, self.shown = now, True
        sys.stderr.write(f"\r{self.what}: {done}/{self.total} layers, {now - self.start:.1f} s")
        sys.stderr.flush()

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _replaced(model: nn.Module, wanted, make, what: str, progress: bool | None) -> nn.Module:
    """``model`` with every submodule ``m`` for which ``wanted(m)`` replaced, in place, by ``make(m)``."""
    if wanted(model):
        return make(model)
    swaps = [(parent, name, child) for parent in model.modules() for name, child in parent.named_children()
             if wanted(child)]
    shown = _Progress(what, len(swaps), progress)
    try:
        for done, (parent, name, child) in enumerate(swaps, 1):
            setattr(parent, name, make(child))
            shown(done)
    finally:
        shown.close()
    return model


def _is_pruned(m: nn.Module) -> bool:
    return isinstance(m, (nn.Linear, nn.Conv2d)) and hasattr(m, "weight_mask")


def sparsify(model: nn.Module, progress: bool | None = None) -> nn.Module:
    """``model`` with each pruned ``nn.Linear`` and ``nn.Conv2d`` (one with a ``weight_mask``) replaced in place
    by its :func:`from_pruned` trela layer; other modules stay. Returns the model (or the new layer).

    ``progress`` counts the converted layers on stderr: True always, False never, None (the default) on a
    terminal once the conversion has taken a second."""
    return _replaced(model, _is_pruned, from_pruned, "trela: sparsify", progress)


def _dense_twin(layer: SparseLinear | SparseConv2d) -> nn.Module:
    dense = layer.to_dense()
    mask = torch.zeros(_size(layer), dtype=torch.float32)
    mask[layer.stored_positions()] = 1.0
    torch_prune.custom_from_mask(dense, "weight", mask.reshape(dense.weight.shape))
    return dense


def to_pruned(model: nn.Module, progress: bool | None = None) -> nn.Module:
    """``model`` with each trela layer replaced in place by the dense ``nn.Linear`` or ``nn.Conv2d`` with the
    same weight and bias, pruned by ``torch.nn.utils.prune`` with the layer's pattern as ``weight_mask`` (so
    ``prune.remove`` makes it plain). Returns the model (or the new module). ``progress`` as in
    :func:`sparsify`."""
    return _replaced(model, lambda m: isinstance(m, (SparseLinear, SparseConv2d)), _dense_twin, "trela: to_pruned",
                     progress)

