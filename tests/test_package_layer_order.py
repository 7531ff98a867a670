"""Batch-innermost activations through a CNN: the order-keeping torch layers and batch_innermost."""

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


def test_a_cnn_fed_a_batch_innermost_input_keeps_it_to_the_classifier():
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
