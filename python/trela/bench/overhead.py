"""Layer overhead: a layer's forward + backward step as users run it against
the kernel calls it makes, called directly on buffers made beforehand."""

from __future__ import annotations

import numpy as np

from .._backend import backend
from ..ops import conv2d_output_shape
from .entries import transpose_block
from .report import table
from .timing import alternated, settle, team
from .verdict import judge

OVERHEAD_GOAL = ("<=", 1.1, "<= 1.1x its kernels")


def _user_step(layer, x, g):
    """``layer(x).backward(g)``, gradients cleared before each step as ``zero_grad(set_to_none=True)`` does.

    As loss.backward() runs it: the input's gradient is handed back and
    lands in ``x.grad`` in x's layout, and the parameters' in their ``.grad``.
    """
    params = list(layer.parameters())

    def step():
        x.grad = None
        for p in params:
            p.grad = None
        layer(x).backward(g)

    return step


def _transposes(pairs):
    """Calls of the backend's transpose over each (source, target) pair of 2-D arrays, in order."""
    return [lambda a=a, b=b: backend.transpose(a, b, transpose_block(a.shape[0])) for a, b in pairs]


def _between_transposes(forward, backward, pairs):
    """(calls, what they are): forward() and backward(), each between the transposes of its input and its output.

    ``pairs`` are the (source, target) arrays of those four transposes: the
    input, the output, the output's gradient and the input's gradient.
    """
    t_in, t_out, t_grad, t_back = _transposes(pairs)

    def calls():
        t_in()
        forward()
        t_out()
        t_grad()
        backward()
        t_back()

    return calls, "transpose in, forward, transpose out; transpose in, backward, transpose out"


def linear_kernel_calls(layer, B, rng):
    """The kernel calls of a SparseLinear step on a contiguous (B, in) batch, on buffers in the kernels' layouts.

    The layer takes and hands on (B, features) rows, which is what the
    layers after it in a transformer read fastest; its kernels run on
    (features, B) arrays, so the input, the output, the output's gradient
    and the input's gradient each pass through the backend's transpose.
    Those four transposes are kernel work of the step, not the layer's.
    """
    W = layer.weight
    M, N, f32 = layer.in_features, layer.out_features, np.float32
    X, dLdO = rng.standard_normal((M, B), dtype=f32), rng.standard_normal((N, B), dtype=f32)
    O, dLdX, dLdW_val = np.zeros((N, B), f32), np.zeros((M, B), f32), np.zeros(W.nnz, f32)
    x, o, g, dx = (np.empty((B, n), f32) for n in (M, N, N, M))
    w = (W.row_offsets, W.col_idx, W.values)
    return _between_transposes(lambda: backend.sparse_linear_vectorized_forward(X, *w, O),
                               lambda: backend.sparse_linear_vectorized_backward(X, *w, dLdO, dLdX, dLdW_val),
                               ((x, X), (O, o), (g, dLdO), (dLdX, dx)))


def conv_kernel_calls(layer, B, side, layout, rng, batch_innermost_input):
    """The kernel calls of a SparseConv2d step in `layout` on (B, IC, side, side), on buffers in their layouts.

    A contiguous input reaches the batch-inner family through the backend's
    transpose, and the output and both gradients go through it too; a
    batch-innermost input (what the layer before it in a network hands on)
    needs none. The batch-outer family has no stride-2 forward kernel: the
    layer runs the batch-inner one between two transposes. Those transposes
    are the step's kernel work, not the layer's.
    """
    W = layer.weight
    conv = W.arrays()
    IC, OC, K, stride, padding = layer.in_channels, layer.out_channels, layer.kernel_size, layer.stride, layer.padding
    OM = conv2d_output_shape((B, IC, side, side), W, stride=stride, padding=padding, layout="batch_outer")[2]
    f32 = np.float32
    inner = layout == "batch_inner"
    x_shape, o_shape = ((IC, side, side, B), (OC, OM, OM, B)) if inner else ((B, IC, side, side), (B, OC, OM, OM))
    X, dLdO = rng.standard_normal(x_shape, dtype=f32), rng.standard_normal(o_shape, dtype=f32)
    O, dLdX, dLdW_val = np.zeros(o_shape, f32), np.zeros(x_shape, f32), np.zeros(W.nnz, f32)
    backward = getattr(backend, f"sparse_conv2d_vectorized_backward{'' if inner else '_over_on'}_stride_{stride}")
    if inner or stride == 1:
        forward = getattr(backend, f"sparse_conv2d_vectorized_forward{'' if inner else '_over_on'}_stride_{stride}")
        def run_forward():
            forward(X, *conv, O, K, padding)

        def run_backward():
            backward(X, *conv, dLdO, dLdX, dLdW_val, K, padding)

        if not inner or batch_innermost_input:
            def calls():
                run_forward()
                run_backward()

            return calls, "forward, backward"
        rows = lambda a: a.reshape(-1, B)  # noqa: E731 - (C * H * W, B)
        x, o, g, dx = (np.empty((B, a.size // B), f32) for a in (X, O, dLdO, dLdX))
        return _between_transposes(run_forward, run_backward,
                                   ((x, rows(X)), (rows(O), o), (g, rows(dLdO)), (rows(dLdX), dx)))
    XT, OT = np.empty((IC * side * side, B), f32), np.zeros((OC * OM * OM, B), f32)
    t_in, t_out = _transposes(((X.reshape(B, -1), XT), (OT, O.reshape(B, -1))))
    forward = backend.sparse_conv2d_vectorized_forward_stride_2

    def calls():
        t_in()
        forward(XT.reshape(IC, side, side, B), *conv, OT.reshape(OC, OM, OM, B), K, padding)
        t_out()
        backward(X, *conv, dLdO, dLdX, dLdW_val, K, padding)

    return calls, "transpose, batch-inner forward, transpose back, backward"


def overhead_cases(quick):
    """(kind, label, build(generator) -> layer, B, input shape, layout, judged, fed) of the layers to weigh.

    Judged: the large shapes the layers must run within 1.1x of their
    kernels; the small ones (the demo's layers, a wide convolution on a 2x2
    map) show what a call costs beyond its kernels, in microseconds (quick
    runs: the demo's widest linear layer and the wide convolution, batch-inner).
    `fed` is how x and the output's gradient arrive: "contiguous", as a user
    calls a lone layer, or "batch-innermost", as a batch-inner convolution
    receives them inside a network of trela layers.
    """
    from ..nn import SparseConv2d, SparseLinear

    cases = []
    n, B = (512, 64) if quick else (4096, 256)
    for s in (0.9, 0.99):
        cases.append(("SparseLinear", f"{n} x {n}, batch {B}, {s:.0%} sparse",
                      lambda g, s=s: SparseLinear(n, n, sparsity=s, generator=g), B, (B, n), None, True,
                      "contiguous"))
    conv_runs = (("batch_inner", "contiguous"), ("batch_inner", "batch-innermost"), ("batch_outer", "contiguous"))
    cB, C, side = (8, 16, 16) if quick else (64, 64, 56)
    for stride in (1, 2):
        for layout, fed in conv_runs:
            cases.append(("SparseConv2d", f"batch {cB}, {C}->{C}, {side}x{side}, 3x3, stride {stride}, 90% sparse",
                          lambda g, stride=stride, layout=layout: SparseConv2d(
                              C, C, 3, stride=stride, padding=1, sparsity=0.9, layout=layout, generator=g),
                          cB, (cB, C, side, side), layout, True, fed))
    # The demo's layers at its batch of 32 and 90%, and a wide convolution on a 2x2 map.
    linear = ((2048, 2048),) if quick else ((64, 2048), (2048, 2048), (2048, 10))
    conv = ((512, 512, 2, 1),) if quick else ((1, 64, 8, 1), (64, 128, 8, 2), (128, 128, 4, 1), (512, 512, 2, 1))
    for i, o in linear:
        cases.append(("SparseLinear", f"{i} -> {o}, batch 32, 90% sparse",
                      lambda g, i=i, o=o: SparseLinear(i, o, sparsity=0.9, generator=g), 32, (32, i), None, False,
                      "contiguous"))
    for i, o, side, stride in conv:
        for layout, fed in conv_runs[1:2] if quick else conv_runs:
            cases.append(("SparseConv2d", f"batch 32, {i}->{o}, {side}x{side}, 3x3, stride {stride}, 90% sparse",
                          lambda g, i=i, o=o, stride=stride, layout=layout: SparseConv2d(
                              i, o, 3, stride=stride, padding=1, sparsity=0.9, layout=layout, generator=g),
                          32, (32, i, side, side), layout, False, fed))
    return cases


def _extra(seconds):
    """A time difference in microseconds, or in milliseconds from 10 ms on."""
    return f"{seconds * 1e3:+.1f} ms" if abs(seconds) >= 0.01 else f"{seconds * 1e6:+.0f} us"


def overhead_targets(quick, counts):
    """Target rows and a table: each layer's step as users run it against its kernels called directly."""
    import torch

    from ..nn import batch_innermost

    gen = torch.Generator().manual_seed(17)
    rng = np.random.default_rng(17)
    rows, table_rows = [], []
    for kind, label, build, B, x_shape, layout, judged, fed in overhead_cases(quick):
        layer = build(gen)
        inner = fed == "batch-innermost"
        x = torch.randn(x_shape, generator=gen)
        x = (batch_innermost(x) if inner else x).requires_grad_()
        with torch.no_grad():
            g = torch.randn(layer(x).shape, generator=gen)
        g = batch_innermost(g) if inner else g
        if kind == "SparseLinear":
            calls, which = linear_kernel_calls(layer, B, rng)
        else:
            calls, which = conv_kernel_calls(layer, B, x_shape[-1], layout, rng, inner)
        step = _user_step(layer, x, g)
        shown = label if layout is None else f"{label}, layout {layout}, {fed} input"
        for n in counts:
            with team(n):
                ours, kernels = alternated(step, calls, quick)
            settle(quick)
            ratio, extra = ours / kernels, ours - kernels
            goal = OVERHEAD_GOAL if judged else None
            rows.append([f"layer overhead: {kind} fwd+bwd, {shown}", f"its kernel calls on pre-made buffers ({which})",
                         n, ours * 1e3, kernels * 1e3, f"{ratio:.2f}x its kernels, {_extra(extra)} a call",
                         goal[2] if goal else "—", judge(goal, ratio)])
            table_rows.append([kind, label, layout or "—", fed, n, ours * 1e3, kernels * 1e3, ratio,
                               f"{extra * 1e6:+.0f}"])
    headers = ["layer", "shape", "layout", "input", "threads", "layer fwd+bwd ms", "its kernels ms", "layer / kernels",
               "overhead a call us"]
    title = ("Layer overhead: out = layer(x); out.backward(g) from an x that requires a gradient and a g, both "
             "contiguous or both batch-innermost (input), against the kernel calls the step makes, called directly "
             "on buffers made beforehand in their layouts, the transposes a layout needs among them (the layer's "
             "output and gradient buffers, bias, Python and autograd are its overhead)")
    return rows, table(title, headers, table_rows)
