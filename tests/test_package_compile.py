"""The layers in recorded graphs (torch.compile, torch.jit.trace, torch.export) and without autograd."""

import weakref

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402

import trela.ops  # noqa: E402
from conftest import SANITIZED  # noqa: E402
from trela.nn import SparseConv2d, SparseLinear  # noqa: E402

compiles = pytest.mark.skipif(SANITIZED, reason="inductor's compiler runs take minutes under the address checker")


@pytest.fixture(autouse=True, scope="module")
def _fresh_compile_cache(tmp_path_factory):
    # Inductor's on-disk cache does not key on a custom operator's fake
    # implementation: graphs cached by an older trela would come back with
    # that version's output strides.
    mp = pytest.MonkeyPatch()
    mp.setenv("TORCHINDUCTOR_CACHE_DIR", str(tmp_path_factory.mktemp("inductor")))
    yield
    mp.undo()


def conv_net(layout, stride=1, side=6):
    return nn.Sequential(
        SparseConv2d(3, 4, 3, stride=stride, padding=1, sparsity=0.5, layout=layout), nn.ReLU(), nn.Flatten(),
        SparseLinear(4 * (side // stride) ** 2, 5, sparsity=0.7),
    )


def mlp():
    return nn.Sequential(SparseLinear(12, 16, sparsity=0.6), nn.ReLU(), SparseLinear(16, 3, sparsity=0.6, bias=False))


# (model, input shape); the auto conv picks batch-outer at batch 4 on 8 columns and batch-inner at 16 on 6.
MODELS = [
    pytest.param(lambda: conv_net("auto", side=8), (4, 3, 8, 8), id="conv-auto-batch-outer"),
    pytest.param(lambda: conv_net("auto"), (16, 3, 6, 6), id="conv-auto-batch-inner"),
    pytest.param(lambda: conv_net("batch_inner", stride=2), (9, 3, 6, 6), id="conv-batch-inner-stride-2"),
    pytest.param(mlp, (7, 12), id="mlp"),
]


def run(model, x):
    """The output, its strides, and the gradients of input and every parameter for one fixed output gradient."""
    for p in model.parameters():
        p.grad = None
    x = x.clone().requires_grad_()
    y = model(x)
    (y * torch.linspace(-1, 1, y.numel()).reshape(y.shape)).sum().backward()
    return [y.detach(), x.grad] + [p.grad for p in model.parameters()], [(y.stride(), x.grad.stride())]


@compiles
@pytest.mark.parametrize("make, shape", MODELS)
def test_compiled_model_gives_the_eager_bits(make, shape):
    torch.manual_seed(0)
    model = make()
    x = torch.randn(shape)
    expected, expected_strides = run(model, x)
    compiled = torch.compile(model, fullgraph=True)
    for _ in range(2):  # the second call runs the cached graph
        got, strides = run(compiled, x)
        for i, (a, b) in enumerate(zip(got, expected, strict=True)):
            assert torch.equal(a, b), f"tensor {i} of {[n for n, _ in model.named_parameters()]} differs"
        assert strides == expected_strides


@compiles
def test_compiled_layer_checks_buffers_changed_in_place():
    layer = SparseLinear(12, 8, sparsity=0.5)
    compiled = torch.compile(layer, fullgraph=True)
    x = torch.randn(3, 12)
    assert torch.equal(compiled(x), layer(x))
    with torch.no_grad():
        layer.row_offsets[2] = 0  # offsets now decrease
    with pytest.raises(ValueError, match="buffer 'row_offsets' of SparseLinear is malformed"):
        compiled(x)


# The tracer warns that the layers' shape checks read sizes as Python values: the traced shapes are fixed anyway.
# torch deprecates tracing, but traced models are still in use, so the layers must still trace.
@pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning",
                            r"ignore:`torch.jit.trace(_method)?` is deprecated:DeprecationWarning")
@pytest.mark.parametrize("make, shape", MODELS[::3])
def test_traced_and_exported_models_give_the_eager_output(make, shape):
    torch.manual_seed(0)
    model = make()
    x = torch.randn(shape)
    expected = model(x)
    traced = torch.jit.trace(model, (x,))
    assert torch.equal(traced(x), expected)
    if not SANITIZED:  # export traces through dynamo's machinery as well: minutes under the address checker
        exported = torch.export.export(model, (x,))
        assert torch.equal(exported.module()(x), expected)


@pytest.mark.parametrize("make, shape", [(lambda: SparseLinear(12, 5, sparsity=0.5), (8, 12)),
                                         (lambda: SparseConv2d(3, 4, 3, layout="batch_inner"), (8, 3, 5, 5))],
                         ids=["linear", "conv"])
def test_without_autograd_no_transposed_copy_outlives_the_call(monkeypatch, make, shape):
    copies = []

    def recorded_transpose(X, *args):
        out = transpose(X, *args)
        if np.shares_memory(X, x.numpy()):  # a copy of the input, not the output handed back
            copies.append(weakref.ref(out if out.base is None else out.base))  # the owner: views of it die early
        return out

    transpose = trela.ops.transpose
    monkeypatch.setattr(trela.ops, "transpose", recorded_transpose)
    layer = make()
    x = torch.randn(shape)  # contiguous: the layer transposes it
    for mode in (torch.no_grad, torch.inference_mode):
        with mode():
            y = layer(x)
        assert y.grad_fn is None
        assert copies and all(ref() is None for ref in copies), f"a copy of the input outlives the call under {mode}"
        copies.clear()
    y = layer(x)  # with autograd the backward pass keeps it: the recording sees what it should
    assert any(ref() is not None for ref in copies)


def conv_op_args(stride, family, batch_last=False):
    c = SparseConv2d(3, 4, 3, stride=stride, padding=1, sparsity=0.5)
    x = torch.randn(3, 6, 5, 9).permute(3, 0, 1, 2) if batch_last else torch.randn(9, 3, 6, 5)
    x.requires_grad_()
    return (x, c.values, c.bias, c.oc_offsets, c.ic_offsets, c.kernel_rows, c.kernel_cols, [4, 3, 3, 3], stride, 1,
            family)


def linear_op_args(bias, batch_last=True):
    lin = SparseLinear(12, 8, sparsity=0.5, bias=bias)
    x = torch.randn(12, 5).t() if batch_last else torch.randn(5, 12)
    return (x.requires_grad_(), lin.values, lin.bias, lin.row_offsets, lin.col_idx, 8)


@compiles
@pytest.mark.parametrize("op, args", [
    ("sparse_linear", lambda: linear_op_args(True)),
    ("sparse_linear", lambda: linear_op_args(False)),
    ("sparse_linear", lambda: linear_op_args(True, batch_last=False)),
    ("sparse_conv2d", lambda: conv_op_args(1, "batch_inner")),
    ("sparse_conv2d", lambda: conv_op_args(2, "batch_inner")),
    ("sparse_conv2d", lambda: conv_op_args(1, "batch_outer")),
    ("sparse_conv2d", lambda: conv_op_args(2, "batch_outer")),
    ("sparse_conv2d", lambda: conv_op_args(1, "batch_inner", batch_last=True)),
    ("sparse_conv2d", lambda: conv_op_args(2, "batch_outer", batch_last=True)),
], ids=["linear", "linear-no-bias", "linear-contiguous", "conv-inner-s1", "conv-inner-s2", "conv-outer-s1",
        "conv-outer-s2", "conv-inner-s1-batch-last", "conv-outer-s2-batch-last"])
def test_operators_fake_shapes_strides_and_gradients_agree_with_the_real_ones(op, args):
    # Fake results of other strides than the real ones would make compiled
    # graphs read the layers' outputs and gradients in the wrong order.
    torch.library.opcheck(getattr(torch.ops.trela, op).default, args())


@compiles
def test_compiled_model_under_autocast_gives_the_eager_output():
    # aot_eager keeps every cast as eager runs it; inductor by default skips
    # the rounding to bfloat16 between fused element-wise steps.
    torch.manual_seed(0)
    model = conv_net("auto")
    x = torch.randn(16, 3, 6, 6)
    compiled = torch.compile(model, fullgraph=True, backend="aot_eager")
    with torch.autocast("cpu", dtype=torch.bfloat16):
        y, expected = compiled(x), model(x)
    assert y.dtype == expected.dtype == torch.bfloat16
    assert torch.equal(y, expected)
