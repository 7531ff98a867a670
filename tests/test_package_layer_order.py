"""Batch-innermost activations through a CNN: the order-keeping torch layers and batch_innermost."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402

import trela.nn as tnn  # noqa: E402
from trela.nn import SparseConv2d, SparseLinear  # noqa: E402


def assert_close(actual, expected, what):
    torch.testing.assert_close(actual, expected, rtol=1e-5, atol=1e-5, msg=lambda m: f"{what}: {m}")


def batch_last(t):
    return t.permute(*range(1, t.dim()), 0).is_contiguous() and not t.is_contiguous()


# (order-keeping layer, torch's layer it stands for)
POOLS_AND_NORMS = [
    (lambda: tnn.BatchNorm2d(5), lambda: nn.BatchNorm2d(5)),
    (lambda: tnn.BatchNorm2d(5, affine=False, momentum=None), lambda: nn.BatchNorm2d(5, affine=False, momentum=None)),
    (lambda: tnn.MaxPool2d(3, 2, 1), lambda: nn.MaxPool2d(3, 2, 1)),
    (lambda: tnn.AvgPool2d(2), lambda: nn.AvgPool2d(2)),
    (lambda: tnn.AdaptiveAvgPool2d(1), lambda: nn.AdaptiveAvgPool2d(1)),
]


@pytest.mark.parametrize("make, make_torch", POOLS_AND_NORMS, ids=["bn", "bn-cumulative", "maxpool", "avgpool",
                                                                   "adaptive-avgpool"])
def test_order_keeping_layers_match_torchs_and_keep_batch_innermost_memory(make, make_torch):
    torch.manual_seed(0)
    ours, theirs = make(), make_torch()
    x = torch.randn(6, 5, 7, 8)
    xb = tnn.batch_innermost(x).requires_grad_()
    xc = x.clone().requires_grad_()
    for step in range(2):  # the second step sees the running statistics of the first
        for layer in (ours, theirs):
            layer.train(step == 0)
        y, expected = ours(xb), theirs(xc)
        assert batch_last(y), f"step {step}: strides {y.stride()}"
        assert_close(y, expected, f"output at step {step}")
        g = torch.randn(expected.shape)
        y.backward(g)
        expected.backward(g)
        assert_close(xb.grad, xc.grad, f"input gradient at step {step}")
    for a, b in zip(ours.state_dict().values(), theirs.state_dict().values(), strict=True):
        assert_close(a.float(), b.float(), "running statistics")
    # Other inputs are torch's business alone: the same bits.
    assert torch.equal(ours(x), theirs(x))


@pytest.mark.parametrize("kwargs", [{}, {"affine": False}, {"momentum": None}, {"track_running_stats": False}],
                         ids=["default", "no-affine", "cumulative", "no-running-stats"])
def test_batch_norm_of_batch_innermost_inputs_by_the_packages_passes_matches_torchs_in_double(monkeypatch, kwargs):
    monkeypatch.setattr(tnn.BatchNorm2d, "SMALLEST", 0)  # small inputs take the package's passes too
    torch.manual_seed(1)
    ours, theirs = tnn.BatchNorm2d(6, **kwargs), nn.BatchNorm2d(6, **kwargs).double()
    if theirs.affine:
        with torch.no_grad():
            theirs.weight.uniform_(0.5, 1.5)
            theirs.bias.uniform_(-1, 1)
    ours.load_state_dict({k: v.float() if v.is_floating_point() else v for k, v in theirs.state_dict().items()})

    def close(a, b, what, tol=1e-4):  # float32 values near 300 hold the unit spread to about 3e-5
        torch.testing.assert_close(a.double(), b, rtol=tol, atol=tol, msg=lambda m: f"{what}: {m}")

    # train, train, eval (the running statistics), then train with frozen weights; a mean far from zero
    # against a spread of one, where sums of raw values would lose the spread's digits.
    for step, (train, frozen) in enumerate([(True, False), (True, False), (False, False), (True, True)]):
        for layer in (ours, theirs):
            layer.train(train)
            for p in layer.parameters():
                p.requires_grad_(not frozen)
                p.grad = None
        x = torch.randn(5, 6, 4, 7) + 300.0
        xb, xd = tnn.batch_innermost(x).requires_grad_(), x.double().requires_grad_()
        y, expected = ours(xb), theirs(xd)
        assert batch_last(y)
        close(y, expected, f"output at step {step}")
        g = torch.randn(expected.shape)
        y.backward(tnn.batch_innermost(g))
        expected.backward(g.double())
        close(xb.grad, xd.grad, f"input gradient at step {step}")
        for a, b in zip(ours.parameters(), theirs.parameters(), strict=True):
            assert (a.grad is None) == frozen
            if not frozen:
                # sums of 140 such values; in eval, of x minus a float32 running mean
                close(a.grad, b.grad, f"parameter gradient at step {step}", tol=1e-3)
        for (name, a), b in zip(ours.state_dict().items(), theirs.state_dict().values(), strict=True):
            close(a, b.double(), f"{name} at step {step}")
    with torch.inference_mode():  # no graph: the same output
        close(ours(tnn.batch_innermost(x)), theirs(x.double()), "output in inference mode")


def test_the_batch_norm_passes_refuse_bad_arguments_before_writing():
    from trela import _norm_cpu

    X, v = np.ones((3, 10), np.float32), np.zeros(3, np.float32)
    out = np.full(3, 7.0, np.float32)
    Z = np.full((3, 10), 7.0, np.float32)
    for call, message in [
        (lambda: _norm_cpu.channel_sums(X, X[:2], v, out, out.copy()), r"Y must have shape .* got \(2, 10\)"),
        (lambda: _norm_cpu.channel_sums(X, X, v, out, out), "sum_xy"),  # two outputs on one array
        (lambda: _norm_cpu.batch_norm_train_forward(X, v[:2], None, 1e-5, Z, out, out.copy()), "weight"),
        (lambda: _norm_cpu.batch_norm_train_forward(X, None, None, 1e-5, Z, out, out), "sum_sq"),
        (lambda: _norm_cpu.batch_norm_train_forward(X, None, None, 1e-5, X, out, out.copy()), "Z shares memory"),
        (lambda: _norm_cpu.batch_norm_train_backward(X, Z[:2], v, v, None, 1e-5, Z, out, out.copy()), "dY"),
        (lambda: _norm_cpu.batch_norm_train_backward(X, X, v, v, None, 1e-5, None, out, out), "db"),
        (lambda: _norm_cpu.channel_affine(X, v, v, None, None, v, Z[:, :9]), "Z"),
        (lambda: _norm_cpu.channel_affine(X, v, v, X, np.zeros(4, np.float32), v, Z), "b"),
        (lambda: _norm_cpu.channel_sums(X[0], None, None, out, None), "X must have 2 axes"),
    ]:
        with pytest.raises(ValueError, match=message):
            call()
        assert (out == 7.0).all() and (Z == 7.0).all()


@pytest.mark.parametrize("smallest", [None, 0], ids=["default", "own-batch-norm"])
def test_a_cnn_fed_a_batch_innermost_input_keeps_it_to_the_classifier(monkeypatch, smallest):
    if smallest is not None:  # the package's batch norm passes, an in-place ReLU after them
        monkeypatch.setattr(tnn.BatchNorm2d, "SMALLEST", smallest)
    torch.manual_seed(0)
    net = nn.Sequential(
        SparseConv2d(3, 8, 3, padding=1, sparsity=0.5), tnn.BatchNorm2d(8), nn.ReLU(inplace=True), tnn.MaxPool2d(2),
        SparseConv2d(8, 8, 3, stride=2, padding=1, sparsity=0.5), tnn.BatchNorm2d(8), nn.ReLU(),
        tnn.AdaptiveAvgPool2d(1), nn.Flatten(), SparseLinear(8, 4, sparsity=0.5),
    )
    twins = {tnn.BatchNorm2d: lambda m: nn.BatchNorm2d(m.num_features), tnn.MaxPool2d: lambda m: nn.MaxPool2d(2),
             tnn.AdaptiveAvgPool2d: lambda m: nn.AdaptiveAvgPool2d(1), SparseConv2d: lambda m: m.to_dense(),
             SparseLinear: lambda m: m.to_dense()}
    dense = nn.Sequential(*[twins.get(type(m), lambda m: m)(m) for m in net])
    x = torch.randn(16, 3, 12, 12)
    xb = tnn.batch_innermost(x)
    assert batch_last(xb) and torch.equal(xb, x)
    seen = []
    hooks = [m.register_forward_hook(lambda m, i, o: seen.append((type(m).__name__, batch_last(o)))) for m in net]
    y = net(xb.requires_grad_())
    for h in hooks:
        h.remove()
    assert all(kept for _, kept in seen), seen
    xd = x.clone().requires_grad_()
    yd = dense(xd)
    assert_close(y, yd, "output")
    y.sum().backward()
    yd.sum().backward()
    assert_close(xb.grad, xd.grad, "input gradient")


@pytest.mark.parametrize("shape", [(9, 3, 4, 5), (9, 7), (1, 3, 4, 5)])
def test_batch_innermost_copies_with_the_bits_or_returns_the_tensor(shape):
    x = torch.randn(shape)
    y = tnn.batch_innermost(x)
    assert torch.equal(y, x)
    assert y.permute(*range(1, y.dim()), 0).is_contiguous()
    assert tnn.batch_innermost(y) is y
    g = x.clone().requires_grad_()  # recorded by autograd: a gradient flows back
    tnn.batch_innermost(g).sum().backward()
    assert torch.equal(g.grad, torch.ones(shape))
