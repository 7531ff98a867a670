"""Patterns that change while a network trains: in-place updates of a layer's pattern with the optimizers' state
carried over, the schedules (GMP, SET, RigL) over a model's trela layers, and the round trip through
torch.nn.utils.prune."""

import copy
import math

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402
from torch.nn.utils import prune  # noqa: E402

from conftest import SANITIZED, assert_bits_equal  # noqa: E402
from trela import sparse_training as st  # noqa: E402
from trela.nn import SparseConv2d, SparseLinear  # noqa: E402


def linear(seed=0):
    return SparseLinear(13, 9, sparsity=0.6, generator=torch.Generator().manual_seed(seed))


def conv(seed=0, layout="auto"):
    return SparseConv2d(3, 5, 3, padding=1, sparsity=0.6, layout=layout, generator=torch.Generator().manual_seed(seed))


def sample(layer, batch=10, seed=1):
    g = torch.Generator().manual_seed(seed)
    if isinstance(layer, SparseLinear):
        return torch.randn(batch, layer.in_features, generator=g)
    return torch.randn(batch, layer.in_channels, 5, 5, generator=g)


def train(layer, opt, steps, seed=1):
    for i in range(steps):
        opt.zero_grad()
        layer(sample(layer, seed=seed + i)).square().sum().backward()
        opt.step()


def dense_of(layer):
    return layer.weight.to_dense()


def fresh_copy(layer):
    """A layer built afresh from ``layer``'s dense weight and bias, storing the same entries (none is zero)."""
    dense = layer.to_dense()
    mask = dense.weight.detach().numpy() != 0
    assert int(mask.sum()) == layer.nnz
    if isinstance(layer, SparseLinear):
        return SparseLinear.from_dense(dense, mask=mask)
    return SparseConv2d.from_dense(dense, mask=mask, layout=layer.layout)


def a_change(layer, seed=3, added=6):
    """(keep, new positions as (k, ndim) rows, new values): drops about a third, regrows ``added`` elsewhere, some of
    them at just-dropped positions."""
    rng = np.random.default_rng(seed)
    keep = rng.random(layer.nnz) > 0.35
    stored = layer.stored_positions().numpy()
    size = math.prod(layer._dims())
    free = np.setdiff1d(np.arange(size), stored[keep])
    flat = rng.choice(free, size=added, replace=False)
    flat[0] = stored[~keep][0]  # a dropped entry grown back: new, so zero state
    positions = np.stack(np.unravel_index(flat, layer._dims()), axis=1)
    return keep, positions, rng.uniform(-1, 1, size=added).astype(np.float32)


OPTIMIZERS = [
    pytest.param(lambda ps: torch.optim.SGD(ps, lr=0.1, momentum=0.9), id="sgd-momentum"),
    pytest.param(lambda ps: torch.optim.Adam(ps, lr=0.01, amsgrad=True), id="adam-amsgrad"),
    pytest.param(lambda ps: torch.optim.AdamW(ps, lr=0.01), id="adamw"),
    pytest.param(lambda ps: torch.optim.RMSprop(ps, lr=0.01, momentum=0.5, centered=True), id="rmsprop-centered"),
]
LAYERS = [pytest.param(linear, id="linear"), pytest.param(conv, id="conv")]


def by_position(layer, t):
    """position -> element of a per-entry tensor ``t`` of ``layer``."""
    return dict(zip(layer.stored_positions().tolist(), t.detach().numpy().view(np.uint32).tolist(), strict=True))


@pytest.mark.parametrize("make_opt", OPTIMIZERS)
@pytest.mark.parametrize("make", LAYERS)
def test_update_carries_kept_values_and_state_over_and_trains_on_as_a_fresh_layer(make, make_opt):
    layer = make()
    opt = make_opt(layer.parameters())
    train(layer, opt, 2)
    layer(sample(layer)).sum().backward()  # a gradient pending at the update
    values_param = layer.values
    before = {"values": by_position(layer, layer.values), "grad": by_position(layer, layer.values.grad)}
    state_before = {k: (by_position(layer, v) if v.shape == (layer.nnz,) else v.clone())
                    for k, v in opt.state[layer.values].items()}
    keep, positions, values = a_change(layer)
    dropped = set(layer.stored_positions()[~torch.from_numpy(keep)].tolist())
    change = layer.update_pattern(keep, positions, values, optimizers=[opt])
    assert layer.values is values_param and opt.param_groups[0]["params"][0] is values_param
    assert change.nnz == layer.nnz == int(keep.sum()) + len(values)
    new = {int(np.ravel_multi_index(tuple(p), layer._dims())): v for p, v in zip(positions, values, strict=True)}
    stored = layer.stored_positions().tolist()
    assert stored == sorted(stored)
    after = {"values": by_position(layer, layer.values), "grad": by_position(layer, layer.values.grad)}
    for pos in stored:
        if pos in new:
            assert after["values"][pos] == np.float32(new[pos]).view(np.uint32), pos
            assert after["grad"][pos] == 0
        else:
            assert pos not in dropped
            assert after["values"][pos] == before["values"][pos] and after["grad"][pos] == before["grad"][pos], pos
    for key, old in state_before.items():
        now = opt.state[layer.values][key]
        if isinstance(old, dict):
            got = by_position(layer, now)
            for pos in stored:
                assert got[pos] == (0 if pos in new else old[pos]), (key, pos)
        else:  # the step count
            assert torch.equal(now, old), key
    # On from here exactly as a layer built with this pattern and an optimizer holding this state.
    twin = fresh_copy(layer)
    for name in layer._PATTERN:
        assert torch.equal(layer._buffers[name], twin._buffers[name]), name
    twin_opt = make_opt(twin.parameters())
    twin_opt.load_state_dict(copy.deepcopy(opt.state_dict()))  # loading shares the state's tensors
    twin.values.grad = layer.values.grad.clone()
    twin.bias.grad = layer.bias.grad.clone()
    opt.step()
    twin_opt.step()
    train(layer, opt, 2, seed=7)
    train(twin, twin_opt, 2, seed=7)
    assert_bits_equal(layer.values.detach().numpy(), twin.values.detach().numpy(), "values after training on")
    x = sample(layer, seed=9).requires_grad_()
    y = layer(x)
    y.sum().backward()
    x2 = x.detach().clone().requires_grad_()
    y2 = twin(x2)
    y2.sum().backward()
    assert_bits_equal(y.detach().numpy(), y2.detach().numpy(), "output")
    assert_bits_equal(x.grad.numpy(), x2.grad.numpy(), "input gradient")


@pytest.mark.parametrize("make", LAYERS)
def test_pruning_only_keeps_the_stored_order_and_matches_the_format_prune(make):
    layer = make()
    keep = np.arange(layer.nnz) % 3 != 1
    expected = layer.weight.prune(keep)
    change = layer.update_pattern(torch.from_numpy(keep))
    assert torch.equal(change.kept_at, torch.arange(layer.nnz))
    assert_bits_equal(dense_of(layer), expected.to_dense(), "pruned weight")
    for a, b in zip(expected.arrays() if isinstance(layer, SparseConv2d) else
                    (expected.row_offsets, expected.col_idx), layer._pattern.get(layer), strict=False):
        assert_bits_equal(np.asarray(b, a.dtype), a, "pattern array")


def refused(layer):
    keep, positions, values = a_change(layer)
    return {"keep": keep, "new_positions": positions, "new_values": values}


def cases():
    def kept_position(layer):
        return np.stack(np.unravel_index(layer.stored_positions().numpy()[:1], layer._dims()), axis=1)

    return [
        ("keep-length", lambda m: {"keep": np.ones(m.nnz + 1, bool)}, ValueError, "keep must have shape"),
        ("keep-dtype", lambda m: {"keep": np.ones(m.nnz, np.int64)}, TypeError, "keep must be a boolean mask"),
        ("positions-range", lambda m: {"new_positions": np.array([[0] * (len(m._dims()) - 1) + [m._dims()[-1]]])},
         ValueError, r"new_positions\[0\] = .* is out of range"),
        ("positions-negative", lambda m: {"new_positions": -np.ones((1, len(m._dims())), np.int64)}, ValueError,
         "out of range"),
        ("positions-shape", lambda m: {"new_positions": np.zeros((2, 3 if len(m._dims()) == 2 else 2), np.int64)},
         ValueError, r"new_positions must have shape \(k, "),
        ("positions-nan", lambda m: {"new_positions": np.full((1, len(m._dims())), np.nan)}, TypeError,
         "new_positions must hold integers"),
        ("positions-repeat", lambda m: {"new_positions": np.repeat(refused(m)["new_positions"][:1], 2, axis=0),
                                        "new_values": np.ones(2, np.float32)},
         ValueError, r"new_positions\[1\] repeats new_positions\[0\]"),
        ("position-stored-and-kept", lambda m: {"keep": None, "new_positions": kept_position(m),
                                                "new_values": np.ones(1, np.float32)},
         ValueError, r"new_positions\[0\] is stored already"),
        ("values-count", lambda m: {"new_values": np.ones(2, np.float32)}, ValueError, "new_values must have shape"),
        ("values-nan", lambda m: {"new_values": np.full(6, np.nan, np.float32)}, ValueError, "is not finite"),
        ("values-dtype", lambda m: {"new_values": np.array(["a"] * 6)}, TypeError, "new_values must hold real"),
        ("optimizer", lambda m: {"optimizers": [object()]}, TypeError, r"optimizers\[0\] must be a torch.optim"),
    ]


@pytest.mark.parametrize("make", LAYERS)
@pytest.mark.parametrize("name, bad, error, match", cases(), ids=[c[0] for c in cases()])
def test_malformed_update_is_refused_before_anything_changes(make, name, bad, error, match):
    layer = make()
    opt = torch.optim.Adam(layer.parameters())
    train(layer, opt, 1)
    before = {k: v.clone() for k, v in layer.state_dict().items()}
    state = {k: v.clone() for k, v in opt.state[layer.values].items()}
    args = {"optimizers": (opt,)} | refused(layer) | bad(layer)
    with pytest.raises(error, match=match):
        layer.update_pattern(**args)
    for k, v in layer.state_dict().items():
        assert torch.equal(v, before[k]), k
    for k, v in opt.state[layer.values].items():
        assert torch.equal(v, state[k]), k


def test_conv_update_refuses_more_entries_than_an_output_channel_holds():
    layer = SparseConv2d(3641, 1, 3, sparsity=2 / 32769, bias=False)  # 32769 positions in one output channel
    full = layer.nnz
    stored = set(layer.stored_positions().tolist())
    free = np.array([p for p in range(3641 * 9) if p not in stored])
    assert full == 32767 and free.size == 2
    with pytest.raises(ValueError, match="more than the 32767 one output channel can hold"):
        layer.update_pattern(None, np.stack(np.unravel_index(free[:1], layer._dims()), axis=1))
    assert layer.nnz == full


def test_an_old_graph_may_not_run_backward_after_an_update():
    layer = linear()
    y = layer(sample(layer))
    keep, positions, values = a_change(layer)
    layer.update_pattern(keep, positions, values)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        y.sum().backward()


def test_update_on_a_small_map_uses_the_new_entries_that_reach_it():
    # On a 1x1 map only the centre taps reach: the layer calls the kernels with a cached subset of its entries.
    layer = SparseConv2d(4, 6, 3, padding=1, sparsity=0.5, layout="batch_inner")
    x = torch.randn(8, 4, 1, 1)
    layer(x)
    OC, IC = 6, 4
    stored = set(layer.stored_positions().tolist())
    centre = [(oc, ic, 1, 1) for oc in range(OC) for ic in range(IC)
              if np.ravel_multi_index((oc, ic, 1, 1), layer._dims()) not in stored]
    layer.update_pattern(np.zeros(layer.nnz, bool), np.array(centre), np.ones(len(centre), np.float32))
    twin = fresh_copy(layer)
    assert_bits_equal(layer(x).detach().numpy(), twin(x).detach().numpy(), "output on a 1x1 map")


@pytest.mark.skipif(SANITIZED, reason="inductor's compiler runs take minutes under the address checker")
@pytest.mark.parametrize("make", LAYERS)
def test_compiled_model_runs_the_new_pattern_after_an_update(make, tmp_path, monkeypatch):
    monkeypatch.setenv("TORCHINDUCTOR_CACHE_DIR", str(tmp_path))
    layer = make()
    compiled = torch.compile(layer, fullgraph=True)
    x = sample(layer)
    assert torch.equal(compiled(x), layer(x))
    keep, positions, values = a_change(layer)
    for _ in range(2):  # another nnz, then the same nnz with other positions
        layer.update_pattern(keep, positions, values)
        keep = np.arange(layer.nnz) > 0
        free = np.setdiff1d(np.arange(math.prod(layer._dims())), layer.stored_positions().numpy())
        positions, values = np.stack(np.unravel_index(free[:1], layer._dims()), axis=1), np.ones(1, np.float32)
        got = compiled(x.clone().requires_grad_())
        assert_bits_equal(got.detach().numpy(), fresh_copy(layer)(x).detach().numpy(), "compiled output")
        got.sum().backward()
        assert layer.values.grad.shape == (layer.nnz,)
        layer.values.grad = None


@pytest.mark.parametrize("make", LAYERS)
def test_updated_layer_saves_and_loads_into_a_layer_of_the_old_pattern(make, tmp_path):
    layer, other = make(0), make(5)
    opt = torch.optim.Adam(layer.parameters())
    train(layer, opt, 1)
    layer.update_pattern(*a_change(layer, added=11), optimizers=opt)
    torch.save({"model": layer.state_dict(), "opt": opt.state_dict()}, tmp_path / "ckpt.pt")
    ckpt = torch.load(tmp_path / "ckpt.pt", weights_only=True)
    assert other.nnz != layer.nnz
    other.load_state_dict(ckpt["model"])
    other_opt = torch.optim.Adam(other.parameters())
    other_opt.load_state_dict(ckpt["opt"])
    train(layer, opt, 1, seed=4)
    train(other, other_opt, 1, seed=4)
    assert_bits_equal(other.values.detach().numpy(), layer.values.detach().numpy(), "values")
    assert_bits_equal(dense_of(other), dense_of(layer), "weight")


# ---------------------------------------------------------------------------
# Schedules
# ---------------------------------------------------------------------------


def net(sparsity=0.5, seed=0):
    g = torch.Generator().manual_seed(seed)
    return nn.Sequential(
        SparseConv2d(3, 8, 3, padding=1, sparsity=sparsity, generator=g), nn.ReLU(inplace=True), nn.Flatten(),
        SparseLinear(8 * 5 * 5, 16, sparsity=sparsity, generator=g), nn.ReLU(inplace=True),
        SparseLinear(16, 4, sparsity=sparsity, generator=g),
    )


def fit(model, schedule, opt, steps, seed=0, on_step=None):
    g = torch.Generator().manual_seed(seed)
    for _ in range(steps):
        opt.zero_grad()
        x = torch.randn(6, 3, 5, 5, generator=g)
        nn.functional.cross_entropy(model(x), torch.randint(4, (6,), generator=g)).backward()
        opt.step()
        changed = schedule.step()
        if on_step is not None:
            on_step(schedule.steps, changed)


def sizes(model):
    return [math.prod(m._dims()) for _, m in st.sparse_layers(model)]


@pytest.mark.parametrize("scope", ["global", "layer"])
def test_gmp_follows_the_cubic_schedule_and_reaches_the_target_exactly_at_end_step(scope):
    model = net(sparsity=0.0)
    opt = torch.optim.SGD(model.parameters(), lr=0.01, momentum=0.9)
    sched = st.GMP(model, opt, sparsity=0.9, start_step=2, end_step=12, interval=4, scope=scope)
    seen = {}

    def record(t, changed):
        seen[t] = (changed, [m.nnz for _, m in st.sparse_layers(model)])

    fit(model, sched, opt, 15, on_step=record)
    assert [t for t, (changed, _) in seen.items() if changed] == [6, 10, 12]
    for t in (6, 10, 12):
        s = 0.9 + (0.0 - 0.9) * (1 - (t - 2) / 10) ** 3
        counts = seen[t][1]
        if scope == "layer":
            assert counts == [n - round(s * n) for n in sizes(model)], t
        else:
            assert sum(counts) == sum(sizes(model)) - round(s * sum(sizes(model))), t
    assert seen[11][1] == seen[10][1] and seen[15][1] == seen[12][1]


def test_gmp_prunes_the_smallest_magnitudes_over_all_layers():
    model = net(sparsity=0.3)
    before = np.concatenate([np.abs(m.values.detach().numpy()) for _, m in st.sparse_layers(model)])
    sched = st.GMP(model, sparsity=0.8, end_step=1, interval=1)
    sched.step()
    after = np.concatenate([np.abs(m.values.detach().numpy()) for _, m in st.sparse_layers(model)])
    kept = sum(sizes(model)) - round(0.8 * sum(sizes(model)))
    assert after.size == kept
    assert np.array_equal(np.sort(after), np.sort(before)[-kept:])


@pytest.mark.parametrize("cls", [st.SET, st.RigL])
def test_drop_and_grow_keep_each_layer_s_count_update_every_interval_and_stop(cls):
    model = net(seed=1)
    opt = torch.optim.Adam(model.parameters(), lr=0.01)
    sched = cls(model, opt, sparsity=0.8, interval=3, stop_step=10, drop_fraction=0.4)
    counts = [n - round(0.8 * n) for n in sizes(model)]
    patterns = {}

    def record(t, changed):
        assert [m.nnz for _, m in st.sparse_layers(model)] == counts
        patterns[t] = [m.stored_positions().clone() for _, m in st.sparse_layers(model)]
        assert changed == (t in (3, 6, 9)), t

    fit(model, sched, opt, 13, on_step=record)
    for t in range(2, 14):
        same = all(torch.equal(a, b) for a, b in zip(patterns[t], patterns[t - 1], strict=True))
        assert same == (t not in (3, 6, 9)), t
    assert sched.drop_fraction_at(0) == 0.4 and sched.drop_fraction_at(10) == 0.0
    assert sched.drop_fraction_at(5) == pytest.approx(0.2)
    again = net(seed=1)
    again_opt = torch.optim.Adam(again.parameters(), lr=0.01)
    fit(again, cls(again, again_opt, sparsity=0.8, interval=3, stop_step=10, drop_fraction=0.4), again_opt, 13)
    for (_, a), (_, b) in zip(st.sparse_layers(model), st.sparse_layers(again), strict=True):
        assert torch.equal(a.stored_positions(), b.stored_positions()), "not reproducible"


def test_rigl_grows_where_the_dense_gradient_is_largest_and_hooks_only_the_update_step():
    model = net(seed=2)
    opt = torch.optim.SGD(model.parameters(), lr=0.05)
    sched = st.RigL(model, opt, interval=2, stop_step=5, drop_fraction=0.5)
    layers = [m for _, m in st.sparse_layers(model)]
    g = torch.Generator().manual_seed(0)
    for t in range(1, 6):
        assert all(bool(m._forward_hooks) == (t % 2 == 0 and t < 5) for m in layers), t
        opt.zero_grad()
        x = torch.randn(6, 3, 5, 5, generator=g)
        target = torch.randint(4, (6,), generator=g)
        # The dense gradient by a dense twin of the same weights, before the step.
        twin = nn.Sequential(*(m.to_dense() if m in layers else m for m in model))
        for m in twin.modules():
            if isinstance(m, nn.ReLU):
                m.inplace = False
        nn.functional.cross_entropy(twin(x), target).backward()
        dense_grads = [m.weight.grad.abs().reshape(-1).numpy() for m in twin if isinstance(m, (nn.Linear, nn.Conv2d))]
        nn.functional.cross_entropy(model(x), target).backward()
        kept_by = [(m.stored_positions().numpy(), np.abs(m.values.detach().numpy())) for m in layers]
        opt.step()
        after_step = [np.abs(m.values.detach().numpy()) for m in layers]
        if not sched.step():
            continue
        for m, grad, (old, _), mag in zip(layers, dense_grads, kept_by, after_step, strict=True):
            k = round(sched.drop_fraction_at(t) * old.size)
            keep = st._largest(mag, old.size - k)
            free = np.setdiff1d(np.arange(grad.size), old[keep])
            # Ties are unlikely with float gradients; the largest k of the free positions.
            expected = np.sort(free[np.argsort(-grad[free], kind="stable")[:k]])
            grown = np.setdiff1d(m.stored_positions().numpy(), old[keep])
            assert np.array_equal(grown, expected)
            assert np.all(m.values.detach().numpy()[np.isin(m.stored_positions().numpy(), grown)] == 0)


def test_rigl_refuses_a_step_without_a_gradient():
    model = net()
    sched = st.RigL(model, interval=1, stop_step=5)
    with pytest.raises(RuntimeError, match="RigL has no gradient for layer '0' at step 1"):
        sched.step()


def test_rigl_refusing_one_layer_changes_none():
    # The last layer never runs, so it has no gradient; the layers before it had one and keep their patterns.
    model = net()
    sched = st.RigL(model, interval=1, stop_step=5)
    before = {name: m.stored_positions().clone() for name, m in st.sparse_layers(model)}
    model[:5](torch.randn(2, 3, 5, 5)).sum().backward()
    with pytest.raises(RuntimeError, match="RigL has no gradient for layer '5' at step 1"):
        sched.step()
    for name, m in st.sparse_layers(model):
        assert torch.equal(m.stored_positions(), before[name]), name


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda m: st.GMP(m, sparsity=1.5, end_step=3), ValueError, r"sparsity = 1.5 must lie in \[0, 1\]"),
        (lambda m: st.GMP(m, sparsity=0.5, start_step=4, end_step=4), ValueError, "end_step = 4 must be >= 5"),
        (lambda m: st.GMP(m, sparsity=0.5, end_step=3, scope="net"), ValueError, "scope must be"),
        (lambda m: st.SET(m, stop_step=3, interval=0), ValueError, "interval = 0 must be >= 1"),
        (lambda m: st.RigL(m, stop_step=2.5), TypeError, "stop_step must be an int"),
        (lambda m: st.SET(m, "adam", stop_step=3), TypeError, r"optimizer\[0\] must be a torch.optim.Optimizer"),
        (lambda m: st.RigL(nn.Linear(2, 2), stop_step=3), ValueError, "model holds no trela layer"),
    ],
)
def test_schedule_arguments_are_checked(call, error, match):
    with pytest.raises(error, match=match):
        call(net())


# ---------------------------------------------------------------------------
# torch.nn.utils.prune
# ---------------------------------------------------------------------------


def test_pruned_modules_become_trela_layers_and_come_back_with_their_masks():
    torch.manual_seed(0)
    dense = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Flatten(), nn.Linear(8 * 5 * 5, 4))
    prune.l1_unstructured(dense[0], "weight", amount=0.7)
    prune.random_unstructured(dense[3], "weight", amount=0.8)
    with torch.no_grad():  # a zero weight inside the mask stays stored
        dense[3].weight_orig.view(-1)[int(torch.nonzero(dense[3].weight_mask.view(-1))[0])] = 0.0
    masks = [dense[i].weight_mask.clone() for i in (0, 3)]
    weights = [torch.where(dense[i].weight_mask.bool(), dense[i].weight_orig, 0.0).detach() for i in (0, 3)]
    x = torch.randn(4, 3, 5, 5)
    expected = dense(x)
    model = st.sparsify(dense)
    assert isinstance(model[0], SparseConv2d) and isinstance(model[3], SparseLinear)
    for layer, mask, w in zip((model[0], model[3]), masks, weights, strict=True):
        assert layer.nnz == int(mask.count_nonzero())
        assert_bits_equal(dense_of(layer), w.numpy(), "weight")
    torch.testing.assert_close(model(x), expected, rtol=1e-5, atol=1e-5)
    back = st.to_pruned(model)
    for i, mask, w in zip((0, 3), masks, weights, strict=True):
        assert torch.equal(back[i].weight_mask, mask)
        assert_bits_equal(back[i].weight.detach().numpy(), w.numpy(), "exported weight")
        prune.remove(back[i], "weight")
        assert_bits_equal(back[i].weight.detach().numpy(), w.numpy(), "weight after prune.remove")
    with pytest.raises(ValueError, match="Linear has no weight_mask"):
        st.from_pruned(nn.Linear(3, 2))
    with pytest.raises(ValueError, match="only square kernels"):
        st.from_pruned(prune.identity(nn.Conv2d(2, 2, (1, 3)), "weight"))


def test_whole_model_conversions_count_their_layers_on_stderr_when_asked(capsys):
    def pruned():
        net = nn.Sequential(nn.Linear(6, 5), nn.ReLU(), nn.Linear(5, 4), nn.Linear(4, 3))
        for i in (0, 2, 3):
            prune.l1_unstructured(net[i], "weight", amount=0.5)
        return net

    st.sparsify(pruned())  # the default: nothing where stderr is not a terminal, as here
    assert capsys.readouterr().err == ""
    model = st.sparsify(pruned(), progress=True)
    err = capsys.readouterr().err
    assert err.endswith("\n") and "trela: sparsify: 3/3 layers" in err
    st.to_pruned(model, progress=False)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("make", LAYERS)
def test_buffers_written_after_an_update_are_checked_again(make):
    layer = make()
    layer.update_pattern(*a_change(layer))
    x = sample(layer)
    layer(x)
    name = layer._PATTERN[0]
    with torch.no_grad():
        getattr(layer, name)[1] = -3  # an offset below the first
    with pytest.raises(ValueError, match=f"buffer '{name}' of {type(layer).__name__} is malformed"):
        layer(x)


@pytest.mark.skipif(SANITIZED, reason="inductor's compiler runs take minutes under the address checker")
def test_rigl_on_a_compiled_model_moves_the_patterns_as_on_the_eager_one(tmp_path, monkeypatch):
    monkeypatch.setenv("TORCHINDUCTOR_CACHE_DIR", str(tmp_path))

    def mlp():
        g = torch.Generator().manual_seed(4)
        return nn.Sequential(SparseLinear(12, 16, sparsity=0.6, generator=g), nn.ReLU(),
                             SparseLinear(16, 3, sparsity=0.6, generator=g))

    eager, inner = mlp(), mlp()
    compiled = torch.compile(inner)
    runs = []
    for model in (eager, compiled):
        opt = torch.optim.Adam(model.parameters(), lr=0.01)
        sched = st.RigL(model, opt, interval=2, stop_step=7)
        g = torch.Generator().manual_seed(0)
        for _ in range(7):
            opt.zero_grad()
            nn.functional.cross_entropy(model(torch.randn(5, 12, generator=g)), torch.randint(3, (5,), generator=g)
                                        ).backward()
            opt.step()
            sched.step()
        runs.append([(m.stored_positions(), m.values.detach().clone()) for _, m in st.sparse_layers(model)])
    for (pa, va), (pb, vb) in zip(*runs, strict=True):
        assert torch.equal(pa, pb)
        assert_bits_equal(va.numpy(), vb.numpy(), "values")
