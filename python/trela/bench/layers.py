"""End-to-end layers: SparseLinear and SparseConv2d through autograd against dense torch layers."""

from __future__ import annotations

from .report import table
from .timing import median_time, settle

SPARSITIES = (0.5, 0.8, 0.9, 0.95, 0.99)


def layer_step(layer, x, g):
    """A forward and backward pass of `layer` on x with output gradient g."""
    import torch

    inputs = [x, *layer.parameters()]

    def step():
        # Gradients as the layer hands them back, not accumulated into .grad:
        # accumulation would copy a batch-innermost gradient into the leaf's
        # layout, which a layer inside a network never pays.
        torch.autograd.grad(layer(x), inputs, g)

    return step


def layer_forward(layer, x):
    def step():
        layer(x)

    return step


def layer_rows(quick, threads):
    """SparseLinear and SparseConv2d against dense torch layers, forward and forward + backward."""
    import torch
    from threadpoolctl import threadpool_limits
    from torch import nn

    from ..nn import SparseConv2d, SparseLinear

    torch.set_num_threads(threads)
    repeat = 3 if quick else 9
    min_time = 0.0 if quick else 0.3
    M = N = 1024 if quick else 4096
    B = 64 if quick else 128
    conv_B, C, side = (16, 32, 16) if quick else (32, 64, 32)
    cases = [("SparseLinear", f"{B} x {M} -> {N}", 1)] + [
        ("SparseConv2d", f"{conv_B} x {C}->{C} x {side}x{side}, 3x3", s) for s in (1, 2)
    ]
    headers = ["layer", "shape", "stride", "sparsity", "trela fwd ms", "torch fwd ms", "torch / trela fwd",
               "trela fwd+bwd ms", "torch fwd+bwd ms", "torch / trela fwd+bwd"]
    rows = []
    gen = torch.Generator().manual_seed(0)
    for kind, shape, stride in cases:
        if kind == "SparseLinear":
            dense = nn.Linear(M, N)
            x = torch.randn(B, M, generator=gen, requires_grad=True)
        else:
            dense = nn.Conv2d(C, C, 3, stride=stride, padding=1)
            x = torch.randn(conv_B, C, side, side, generator=gen, requires_grad=True)
        with torch.no_grad():
            g = torch.randn_like(dense(x))
        torch_fwd = median_time(layer_forward(dense, x), repeat, min_time=min_time)
        torch_step = median_time(layer_step(dense, x, g), repeat, min_time=min_time)
        settle()
        for sparsity in SPARSITIES:
            if kind == "SparseLinear":
                layer = SparseLinear(M, N, sparsity=sparsity, generator=gen)
            else:
                layer = SparseConv2d(C, C, 3, stride=stride, padding=1, sparsity=sparsity, generator=gen)
            with threadpool_limits(limits=threads, user_api="openmp"):
                ours_fwd = median_time(layer_forward(layer, x), repeat, min_time=min_time)
                ours_step = median_time(layer_step(layer, x, g), repeat, min_time=min_time)
            settle()
            rows.append([kind, shape, stride, f"{sparsity:.0%}", ours_fwd * 1e3, torch_fwd * 1e3,
                         torch_fwd / ours_fwd, ours_step * 1e3, torch_step * 1e3, torch_step / ours_step])
    title = (f"End-to-end layers through autograd, layout changes included, {threads} threads; "
             "torch dense at the same shape")
    return [table(title, headers, rows)]
