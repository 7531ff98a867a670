"""The PyTorch layers against dense PyTorch layers with the same (masked) weight."""

import gc

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402

from conftest import assert_bits_equal  # noqa: E402
from trela import ConvWeight, CSRMatrix  # noqa: E402
from trela.nn import SparseConv2d, SparseLinear, _matrix_batch_last, batch_innermost  # noqa: E402


def assert_close(actual, expected, what):
    torch.testing.assert_close(actual, expected, rtol=1e-5, atol=1e-5, msg=lambda m: f"{what}: {m}")


def pair_gradients(sparse, dense, x, batch_axes):
    """Runs both layers on copies of x with one random output gradient; returns both sides."""
    xs = x.detach().clone().requires_grad_()
    xd = x.detach().clone().requires_grad_()
    ys, yd = sparse(xs), dense(xd)
    g = torch.randn_like(yd)
    ys.backward(g)
    yd.backward(g)
    return (ys, xs.grad), (yd, xd.grad)


def dense_value_grad(sparse, dense_grad):
    """The dense weight gradient at the sparse layer's stored positions, in storage order."""
    W = sparse.weight
    if isinstance(W, CSRMatrix):
        rows = np.repeat(np.arange(W.shape[0]), np.diff(W.row_offsets))
        return dense_grad[rows, W.col_idx.astype(np.int64)]
    OC, IC, _, _ = W.shape
    oc = np.repeat(np.arange(OC), np.diff(W.oc_offsets))
    ic = np.concatenate([np.repeat(np.arange(IC), np.diff(b)) for b in W.ic_offsets.reshape(OC, IC + 1)])
    return dense_grad[oc, ic, W.kernel_rows.astype(int), W.kernel_cols.astype(int)]


def make_input(shape, memory):
    """A tensor of logical shape `shape` whose memory is contiguous, batch-last or strided."""
    x = torch.randn(shape)
    if memory == "contiguous":
        return x
    if memory == "batch_last":  # what a trela layer hands on
        perm = tuple(range(1, len(shape))) + (0,)
        inverse = (len(shape) - 1,) + tuple(range(len(shape) - 1))
        return x.permute(perm).contiguous().permute(inverse)
    return torch.randn(shape[:-1] + (2 * shape[-1],))[..., ::2]  # every other column


@pytest.mark.parametrize("B", [1, 8, 13])
@pytest.mark.parametrize("memory", ["contiguous", "batch_last", "strided"])
@pytest.mark.parametrize("bias", [True, False])
def test_sparse_linear_matches_dense(threads, B, memory, bias):
    torch.manual_seed(B)
    layer = SparseLinear(29, 19, bias=bias, sparsity=0.8)
    dense = layer.to_dense()
    (ys, gxs), (yd, gxd) = pair_gradients(layer, dense, make_input((B, 29), memory), 0)
    assert ys.shape == (B, 19)
    assert_close(ys, yd, "output")
    assert_close(gxs, gxd, "input gradient")
    assert_close(layer.values.grad, dense_value_grad(layer, dense.weight.grad), "value gradient")
    if bias:
        assert_close(layer.bias.grad, dense.bias.grad, "bias gradient")


@pytest.mark.filterwarnings("ignore:Initializing zero-element tensors")  # torch's, for nn.Linear(0, 5)
@pytest.mark.parametrize("shape", [(3, 4, 12), (12,), (0, 12), (3, 0)])
def test_sparse_linear_takes_leading_axes(shape):
    layer = SparseLinear(shape[-1], 5, sparsity=0.5)
    x = torch.randn(shape, requires_grad=True)
    y = layer(x)
    assert y.shape == shape[:-1] + (5,)
    assert_close(y, layer.to_dense()(x), "output")
    y.sum().backward()
    assert x.grad.shape == shape


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("layout", ["auto", "batch_inner", "batch_outer"])
@pytest.mark.parametrize("B, memory", [(3, "contiguous"), (9, "contiguous"), (9, "batch_last"), (4, "strided")])
def test_sparse_conv2d_matches_dense(threads, stride, layout, B, memory):
    torch.manual_seed(stride * 100 + B)
    layer = SparseConv2d(3, 5, 3, stride=stride, padding=1, sparsity=0.6, layout=layout)
    dense = layer.to_dense()
    (ys, gxs), (yd, gxd) = pair_gradients(layer, dense, make_input((B, 3, 9, 10), memory), 0)
    assert ys.shape == yd.shape
    assert_close(ys, yd, "output")
    assert_close(gxs, gxd, "input gradient")
    assert_close(layer.values.grad, dense_value_grad(layer, dense.weight.grad), "value gradient")
    assert_close(layer.bias.grad, dense.bias.grad, "bias gradient")


# Layers whose output and input gradient have a memory order of their own: the batch-inner family transposes
# its results, the batch-outer one at stride 2 runs the batch-inner forward kernel.
ORDER_LAYERS = [
    (lambda: SparseLinear(12, 10, sparsity=0.5), (9, 12)),
    (lambda: SparseConv2d(3, 4, 3, padding=1, sparsity=0.5, layout="batch_inner"), (9, 3, 5, 6)),
    (lambda: SparseConv2d(3, 4, 3, padding=1, sparsity=0.5, layout="batch_outer"), (9, 3, 5, 6)),
    (lambda: SparseConv2d(3, 4, 3, stride=2, padding=1, sparsity=0.5, layout="batch_inner"), (9, 3, 5, 6)),
    (lambda: SparseConv2d(3, 4, 3, stride=2, padding=1, sparsity=0.5, layout="batch_outer"), (9, 3, 5, 6)),
]


@pytest.mark.parametrize("make, shape", ORDER_LAYERS, ids=["linear", "conv-inner", "conv-outer", "conv-inner-s2",
                                                           "conv-outer-s2"])
@pytest.mark.parametrize("memory", ["contiguous", "batch_last", "strided"])
def test_output_and_input_gradient_come_in_the_inputs_memory_order(make, shape, memory):
    # A gradient in another order than its input's makes autograd copy it
    # with torch's strided copy, and an output in another order slows the
    # layers after it (LayerNorm, BatchNorm2d, pooling) several times.
    torch.manual_seed(0)
    layer = make()
    x = make_input(shape, memory).requires_grad_()
    y = layer(x)
    batch_last = memory == "batch_last"
    assert y.permute(*range(1, y.dim()), 0).is_contiguous() if batch_last else y.is_contiguous()
    for g in (torch.randn(y.shape), torch.randn(y.shape[::-1]).permute(*range(y.dim() - 1, -1, -1))):
        (gx,) = torch.autograd.grad(y, x, g, retain_graph=True)
        assert gx.stride() == (x.stride() if batch_last else x.detach().contiguous().stride())
        assert_close(gx, torch.autograd.grad(layer.to_dense()(x), x, g)[0], "input gradient")


def test_layers_chain_in_batch_last_memory_without_copies():
    conv = SparseConv2d(2, 4, 3, padding=1)
    lin = SparseLinear(4 * 6 * 6, 3)
    h = torch.relu(conv(make_input((16, 2, 6, 6), "batch_last")))
    assert h.permute(1, 2, 3, 0).is_contiguous()  # a batch-innermost input's order is kept
    flat = h.flatten(1)
    assert np.shares_memory(_matrix_batch_last(flat.detach()), flat.detach().numpy())  # read in place by the next layer
    out = lin(flat)
    assert_close(out, lin.to_dense()(flat), "output")


@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_from_dense_prunes_by_magnitude_and_round_trips(kind):
    torch.manual_seed(0)
    dense = nn.Linear(40, 30) if kind == "linear" else nn.Conv2d(6, 8, 3, stride=2, padding=1)
    cls = SparseLinear if kind == "linear" else SparseConv2d
    layer = cls.from_dense(dense, sparsity=0.9)
    w = dense.weight.detach()
    assert layer.nnz == w.numel() - round(0.9 * w.numel())
    back = layer.to_dense()
    kept = back.weight.detach() != 0
    assert w.abs()[kept].min() >= w.abs()[~kept].max()
    assert torch.equal(back.weight.detach(), torch.where(kept, w, torch.zeros(())))
    assert torch.equal(back.bias.detach(), dense.bias.detach())
    if kind == "conv":
        assert (back.stride, back.padding) == (dense.stride, dense.padding)


@pytest.mark.parametrize(
    "module, match",
    [
        (lambda: nn.Conv2d(2, 2, 3, dilation=2), "dilation"),
        (lambda: nn.Conv2d(2, 2, 3, groups=2), "groups"),
        (lambda: nn.Conv2d(2, 2, (3, 1)), "square kernels"),
        (lambda: nn.Conv2d(2, 2, 3, stride=3), "strides 1 and 2"),
        (lambda: nn.Conv2d(2, 2, 3, padding="same"), "padding"),
    ],
)
def test_conv_from_dense_refuses_what_the_kernels_do_not_do(module, match):
    with pytest.raises(ValueError, match=match):
        SparseConv2d.from_dense(module(), sparsity=0.5)


@pytest.mark.parametrize("sparsity", [-0.5, 1.5, float("nan")])
@pytest.mark.parametrize(
    "make", [lambda s: SparseLinear(5, 4, sparsity=s), lambda s: SparseConv2d(2, 2, 3, sparsity=s)]
)
def test_random_init_refuses_a_sparsity_outside_0_1(make, sparsity):
    # Out of range, the number of kept entries would silently be something else.
    with pytest.raises(ValueError, match=r"sparsity = .* must lie in \[0, 1\]"):
        make(sparsity)


def test_random_init_draws_the_requested_sparsity_and_scale():
    torch.manual_seed(0)
    layer = SparseLinear(1000, 200, sparsity=0.9)
    assert layer.nnz == 20000
    # Scaled for the kept fan-in (100 inputs per output): outputs for unit
    # inputs keep about the variance of a dense layer's default init.
    out = layer(torch.randn(256, 1000)) - layer.bias
    assert 0.1 < out.var().item() < 1.0
    conv = SparseConv2d(16, 32, 3, sparsity=0.75)
    assert conv.nnz == 32 * 16 * 9 // 4


def test_training_changes_values_not_pattern():
    torch.manual_seed(0)
    model = nn.Sequential(SparseConv2d(1, 4, 3, padding=1), nn.ReLU(), nn.Flatten(), SparseLinear(4 * 5 * 5, 2))
    pattern = {k: v.clone() for k, v in model.state_dict().items() if v.dtype != torch.float32}
    values = model[0].values.detach().clone()
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    x, y = torch.randn(8, 1, 5, 5), torch.randint(0, 2, (8,))
    losses = []
    for _ in range(5):
        opt.zero_grad()
        loss = nn.functional.cross_entropy(model(x), y)
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < losses[0]
    assert not torch.equal(model[0].values.detach(), values)
    for k, v in model.state_dict().items():
        if k in pattern:
            assert torch.equal(v, pattern[k]), k


def test_state_dict_round_trip():
    a = SparseLinear(10, 6, sparsity=0.5)
    b = SparseLinear(10, 6, weight=a.weight.with_values(np.zeros(a.nnz)))
    b.load_state_dict(a.state_dict())
    x = torch.randn(4, 10)
    assert torch.equal(a(x), b(x))
    other = SparseLinear(10, 6, sparsity=0.9)  # another nnz: takes the file's pattern
    other.load_state_dict(a.state_dict())
    assert torch.equal(other(x), a(x))


@pytest.mark.parametrize(
    "make",
    [lambda g: SparseLinear(10, 6, sparsity=0.5, generator=g),
     lambda g: SparseConv2d(2, 3, 3, sparsity=0.5, generator=g)],
)
def test_weight_snapshot_keeps_its_pattern_when_the_layer_loads_another(make):
    a, b = make(torch.Generator().manual_seed(1)), make(torch.Generator().manual_seed(2))
    assert a.nnz == b.nnz
    w = a.weight
    before = w.to_dense()
    a.load_state_dict(b.state_dict())  # copies into the buffers in place
    assert_bits_equal(w.to_dense(), before, "snapshot")
    assert_bits_equal(a.weight.to_dense(), b.weight.to_dense(), "loaded weight")


@pytest.mark.parametrize(
    "layer, x",
    [(lambda: SparseLinear(5, 3, sparsity=0.3), (4, 5)), (lambda: SparseConv2d(2, 3, 3, sparsity=0.3), (2, 2, 5, 5))],
)
def test_second_order_gradients_are_refused_not_silently_dropped(layer, x):
    # A gradient penalty through the layer would otherwise lose the layer's
    # share of the second derivative without a word.
    m, x = layer(), torch.randn(x, requires_grad=True)
    (gx,) = torch.autograd.grad(torch.tanh(m(x)).sum() + x.pow(3).sum(), x, create_graph=True)
    with pytest.raises(RuntimeError, match="once_differentiable"):
        gx.sum().backward()


def test_changing_the_input_in_place_before_backward_is_refused():
    # The layer reads a batch-last input in place and keeps it for the
    # backward pass; autograd must notice when it changes meanwhile.
    layer = SparseLinear(8, 4)
    x = torch.randn(8, 16).t().requires_grad_()
    h = x * 1.0
    y = layer(h)
    h.mul_(2.0)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        y.sum().backward()


@pytest.mark.parametrize("make, shape", [(lambda: SparseLinear(8, 4), (16, 8)),
                                         (lambda: SparseConv2d(2, 3, 3, layout="batch_inner"), (8, 2, 5, 5))],
                         ids=["linear", "conv"])
def test_an_input_copied_for_the_kernels_is_not_kept_beside_its_copy(make, shape):
    layer = make()
    x = torch.randn(shape, requires_grad=True)
    h = x * 2.0  # contiguous: the layer transposes it
    y = layer(h)
    node = y.grad_fn
    while not type(node).__name__.endswith("FunctionBackward"):
        node = node.next_functions[0][0]
    kept = [t for t in node.saved_tensors if t is not None and t.untyped_storage().data_ptr() == h.data_ptr()]
    assert not kept, "the layer keeps its input beside the transposed copy"
    y.sum().backward()
    assert x.grad is not None


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda: SparseLinear(4, 3)(torch.randn(2, 5)), ValueError, "input has 5 features"),
        (lambda: SparseLinear(4, 3)(torch.tensor(1.0)), ValueError, "input has no feature axis"),
        (lambda: SparseLinear(4, 3)(torch.randn(2, 4, dtype=torch.float64)), TypeError, "must be float32"),
        (lambda: SparseConv2d(2, 3, 3)(torch.randn(2, 3, 5, 5)), ValueError, r"input must be \(B, 2, H, W\)"),
        (lambda: SparseLinear(4, 3, weight=CSRMatrix.from_dense(np.ones((4, 3)))), ValueError, "weight has shape"),
        (lambda: SparseConv2d(2, 3, 3, weight=CSRMatrix.from_dense(np.ones((3, 2)))), TypeError, "ConvWeight"),
        (lambda: SparseConv2d(2, 3, 3, layout="nhwc"), ValueError, "layout must be one of"),
    ],
)
def test_layers_refuse_bad_arguments(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_layer_with_given_weight_uses_it_exactly():
    W = ConvWeight.from_dense(np.arange(1, 1 + 2 * 3 * 9, dtype=np.float32).reshape(2, 3, 3, 3), sparsity=0.5)
    layer = SparseConv2d(3, 2, 3, weight=W, bias=False)
    np.testing.assert_array_equal(layer.weight.to_dense(), W.to_dense())
    assert layer.bias is None


# A call that each entry of the "auto" table rules: (batch, stride, kernel, density), at the edges of the keys.
AUTO_CALLS = {
    (False, False): (8, 1, 3, 0.051),
    (False, True): (64, 2, 3, 0.05),
    (True, False): (32, 2, 1, 0.10),
    (True, True): (64, 2, 1, 0.02),
    ("B < 8", 1): (7, 1, 3, 0.02),
    ("B < 8", 2): (4, 2, 1, 0.10),
}


@pytest.mark.parametrize("key", AUTO_CALLS, ids=str)
def test_auto_conv_family_follows_its_table(key):
    from trela.nn import _BATCH_OUTER_FROM, _conv_family

    B, stride, K, density = AUTO_CALLS[key]
    x = torch.zeros(B, 2, 4, 4)

    def family(IC, ON, x=x, layout="auto"):
        return _conv_family(layout, x, stride, K, IC, ON, density)

    rule = _BATCH_OUTER_FROM[key]
    for c, n in rule:
        assert family(c, n) == "batch_outer", f"at the threshold {(c, n)}"
    lowest = min(n for _, n in rule)
    if lowest > 0:
        assert family(10**6, lowest - 1) == "batch_inner", "below every threshold of output columns"
    for c, n in rule:
        if c > 0 and not any(c2 < c and n2 <= n for c2, n2 in rule):
            assert family(c - 1, n) == "batch_inner", f"below the threshold {(c, n)} of input channels"
    batch_last = torch.zeros(2, 4, 4, B).permute(3, 0, 1, 2)
    for IC, ON in rule:
        assert family(IC, ON, x=batch_last) == "batch_inner"  # no transpose
        assert family(IC, ON, layout="batch_inner") == "batch_inner"
    assert family(0, 0, layout="batch_outer") == "batch_outer"


@pytest.mark.parametrize(
    "make, shape",
    [
        (lambda: SparseLinear(12, 10, sparsity=0.5), (6, 12)),
        (lambda: SparseLinear(12, 10, sparsity=0.5), (2, 3, 12)),
        (lambda: SparseConv2d(3, 4, 3, padding=1, sparsity=0.5, layout="batch_inner"), (64, 3, 5, 5)),
        (lambda: SparseConv2d(3, 4, 3, padding=1, sparsity=0.5, layout="batch_outer"), (4, 3, 5, 5)),
        (lambda: SparseConv2d(3, 4, 3, stride=2, padding=1, sparsity=0.5, layout="batch_outer"), (4, 3, 6, 6)),
        (lambda: SparseConv2d(3, 4, 3, padding=1, sparsity=0.5), (64, 3, 5, 5)),  # auto, both batch sizes
        (lambda: SparseConv2d(3, 4, 3, padding=1, sparsity=0.5), (4, 3, 5, 5)),
        # Fed batch-innermost, as inside a network: the output is batch-innermost too.
        (lambda: SparseConv2d(3, 4, 3, padding=1, sparsity=0.5), (16, 3, 5, 5, "batch-innermost")),
        (lambda: SparseConv2d(3, 4, 1, sparsity=0.5), (16, 3, 5, 5, "batch-innermost")),  # a product over channels
    ],
    ids=["linear", "linear-3d", "conv-batch-inner", "conv-batch-outer", "conv-batch-outer-s2", "conv-auto-64",
         "conv-auto-4", "conv-fed-batch-innermost", "conv-1x1-fed-batch-innermost"],
)
def test_in_place_activation_after_a_layer_trains_like_a_separate_one(make, shape):
    torch.manual_seed(0)
    layer = make()
    fed = shape[-1] == "batch-innermost"
    x = torch.randn(shape[:-1] if fed else shape)
    grads = []
    for inplace in (False, True):
        layer.zero_grad()
        xi = (batch_innermost(x.clone()) if fed else x.clone()).requires_grad_()
        y = nn.ReLU(inplace=inplace)(layer(xi))
        (y * torch.arange(y.numel()).reshape(y.shape)).sum().backward()
        grads.append((y.detach(), xi.grad, layer.values.grad.clone(), layer.bias.grad.clone()))
    for a, b in zip(*grads, strict=True):
        assert_bits_equal(b.numpy(), a.numpy(), "in-place against separate ReLU")


LAYERS = [
    (lambda: SparseLinear(12, 10, sparsity=0.5), (6, 12)),
    (lambda: SparseConv2d(3, 4, 3, padding=1, sparsity=0.5, layout="batch_inner"), (8, 3, 5, 5)),
    (lambda: SparseConv2d(3, 4, 3, padding=1, sparsity=0.5, layout="batch_outer"), (8, 3, 5, 5)),
]


@pytest.mark.parametrize("make, shape", LAYERS, ids=["linear", "conv-batch-inner", "conv-batch-outer"])
def test_autocast_computes_in_float32_and_returns_what_torch_layers_return(make, shape):
    torch.manual_seed(0)
    layer = make()
    x = torch.randn(shape)
    expected = layer(x)
    twin = layer.to_dense()
    for narrow in (x, x.bfloat16()):  # from the data or from an earlier autocast layer
        with torch.autocast("cpu", dtype=torch.bfloat16):
            y = layer(narrow).detach()
            assert y.dtype == twin(narrow).dtype == torch.bfloat16
        wide = layer(narrow.float()).detach().to(torch.bfloat16)
        assert_bits_equal(y.float().numpy(), wide.float().numpy(), "bf16 output")
    assert_bits_equal(layer(x).detach().numpy(), expected.detach().numpy(), "after autocast")
    with torch.autocast("cpu", dtype=torch.bfloat16):
        y = layer(x.clone().requires_grad_())
    y.float().sum().backward()
    assert layer.values.grad.dtype == torch.float32


@pytest.mark.parametrize("convert", [lambda m: m.to(torch.bfloat16), lambda m: m.half(), lambda m: m.double()],
                         ids=["bfloat16", "half", "double"])
@pytest.mark.parametrize("make, shape", LAYERS[:2], ids=["linear", "conv"])
def test_layer_converted_to_another_dtype_says_it_computes_in_float32(make, shape, convert):
    layer = convert(make())
    with pytest.raises(TypeError, match="compute in float32 only"):
        layer(torch.randn(shape).to(layer.values.dtype))
    layer.float()
    layer(torch.randn(shape))


# ---------------------------------------------------------------------------
# The layers' pooled temporaries
# ---------------------------------------------------------------------------

POOLED_LAYERS = [
    (lambda bias: SparseLinear(29, 19, bias=bias, sparsity=0.8), (13, 29)),
    (lambda bias: SparseConv2d(3, 4, 3, padding=1, bias=bias, sparsity=0.5, layout="batch_inner"), (9, 3, 5, 6)),
    (lambda bias: SparseConv2d(3, 4, 3, padding=1, bias=bias, sparsity=0.5, layout="batch_outer"), (9, 3, 5, 6)),
    (lambda bias: SparseConv2d(3, 4, 3, stride=2, padding=1, bias=bias, sparsity=0.5, layout="batch_inner"),
     (9, 3, 5, 6)),
    (lambda bias: SparseConv2d(3, 4, 3, stride=2, padding=1, bias=bias, sparsity=0.5, layout="batch_outer"),
     (9, 3, 5, 6)),
]
POOLED_IDS = ["linear", "conv-inner", "conv-outer", "conv-inner-s2", "conv-outer-s2"]


@pytest.fixture
def pool_everything(monkeypatch):
    """The layers' pool serving arrays of every size, so small layers exercise it."""
    from trela import ops

    monkeypatch.setattr(ops._POOL, "SMALLEST", 0)
    return ops._POOL


def step(layer, x, g):
    """Output, input gradient and parameter gradients of one fwd + bwd step, as arrays."""
    x = x.detach().clone().requires_grad_()
    layer.zero_grad(set_to_none=True)
    y = layer(x)
    y.backward(g)
    return [t.detach().numpy().copy() for t in (y, x.grad, *(p.grad for p in layer.parameters()))]


def test_pool_release_drops_free_blocks_and_leaves_loans_alone(pool_everything):
    # The benchmark empties the pool before it measures a call's own peak
    # memory: blocks still on loan must keep their contents and come back.
    pool = pool_everything
    held = pool.empty((1000,))
    held[:] = 1.0
    pool.empty((1000,))[:] = 2.0  # given back at once
    gc.collect()
    pool.release()
    assert pool._held == 0 and not pool._free
    assert (held == 1.0).all()
    del held
    gc.collect()
    pool.empty((10,))  # files the block that came back
    assert [size for size, _ in pool._free].count(4000) == 1


@pytest.mark.parametrize("make, shape", POOLED_LAYERS, ids=POOLED_IDS)
@pytest.mark.parametrize("memory", ["contiguous", "batch_last"])
@pytest.mark.parametrize("bias", [True, False])
def test_a_reused_temporary_carries_nothing_from_the_call_before(pool_everything, monkeypatch, make, shape, memory,
                                                                 bias):
    # The kernels add into their outputs: a reused buffer left unzeroed adds
    # the previous call's output or input gradient into this one.
    torch.manual_seed(1)
    layer = make(bias)
    x1, x2 = make_input(shape, memory), make_input(shape, memory)
    g1, g2 = (torch.randn_like(layer(x)) for x in (x1, x2))
    step(layer, x1, g1)
    pooled = step(layer, x2, g2)
    monkeypatch.setattr(pool_everything, "SMALLEST", float("inf"))
    fresh = step(layer, x2, g2)
    atomic = isinstance(layer, SparseConv2d) and layer.layout == "batch_outer"
    # Without a bias there is no bias gradient: the names outnumber the results.
    for what, a, e in zip(["output", "input gradient", "value gradient", "bias gradient"], pooled, fresh, strict=False):
        if atomic and what == "value gradient":  # summed with atomic additions
            assert_close(torch.from_numpy(a), torch.from_numpy(e), what)
        else:
            assert_bits_equal(a, e, what)


@pytest.mark.parametrize("make, shape", POOLED_LAYERS, ids=POOLED_IDS)
def test_retained_graph_keeps_its_saved_arrays_while_other_calls_run(pool_everything, make, shape):
    # What backward reads (the kernels' copy of the input) must not be lent
    # out again while a retained graph can still run backward.
    torch.manual_seed(2)
    layer = make(True)
    x = torch.randn(shape, requires_grad=True)
    y = layer(x)
    g = torch.randn_like(y)
    y.backward(g, retain_graph=True)
    first = [t.grad.clone() for t in (x, layer.values, layer.bias)]
    step(layer, torch.randn(shape), g)  # borrows and writes whatever the pool holds
    layer.zero_grad(set_to_none=True)
    x.grad = None
    y.backward(g)
    atomic = isinstance(layer, SparseConv2d) and layer.layout == "batch_outer"
    for what, t, once in zip(["input", "values", "bias"], (x, layer.values, layer.bias), first, strict=True):
        if atomic and what == "values":  # summed with atomic additions
            assert_close(t.grad, once, f"{what} gradient of the second backward pass")
        else:
            assert_bits_equal(t.grad.numpy(), once.numpy(), f"{what} gradient of the second backward pass")


@pytest.mark.parametrize("make, shape", POOLED_LAYERS, ids=POOLED_IDS)
@pytest.mark.parametrize("memory", ["contiguous", "batch_last"])
def test_results_handed_back_are_pooled_and_never_lent_while_held(pool_everything, make, shape, memory):
    # Outputs and input gradients come from the pool too (fresh pages cost
    # more than the kernels at large shapes): one the caller still holds
    # must keep its values through later steps.
    torch.manual_seed(3)
    layer = make(True)
    x = make_input(shape, memory).requires_grad_()
    y = layer(x)
    y.backward(torch.randn_like(y))
    kept = [y.detach().numpy().copy(), x.grad.numpy().copy()]
    for _ in range(3):
        step(layer, make_input(shape, memory), torch.randn_like(y))
    assert_bits_equal(y.detach().numpy(), kept[0], "held output")
    assert_bits_equal(x.grad.numpy(), kept[1], "held input gradient")


def test_pool_lends_a_block_again_only_when_nothing_over_it_is_left_and_stays_bounded(pool_everything):
    pool = pool_everything
    a = pool.empty((64, 8))
    view = torch.from_numpy(np.moveaxis(a.reshape(8, 8, 8), 0, -1))
    del a
    b = pool.empty((64, 8))
    assert not np.shares_memory(b, view.numpy())  # the tensor still reads the first block
    ptr = b.ctypes.data
    del b
    assert pool.empty((8, 64)).ctypes.data == ptr  # same byte size, released: lent again
    held = [pool.empty((n,)) for n in range(1000, 1100)]
    del held
    pool.empty((1000,))
    # At most a few of the largest recent requests, or what was on loan at once.
    assert pool._held <= max(pool.CAP * max(pool._recent), max(pool._loans))
    assert pool._loaned == 4 * view.numel()  # only the block under `view` is still out
