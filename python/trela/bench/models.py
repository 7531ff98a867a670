"""Models: a training step of whole networks, sparse against dense torch."""

from __future__ import annotations

import time

from .entries import quiet_torch_sparse, torch_csr
from .report import progress, table
from .timing import settle, team, timed
from .verdict import TARGET_HEADERS, goal_at, judge, speedup_goal, speedup_row, tally


def resnet(widths=(64, 128, 256, 512), blocks=2, classes=10):
    """A ResNet-18-style network: 7x7 stride-2 stem, max-pool, basic blocks with 1x1 stride-2 shortcuts."""
    import torch
    from torch import nn

    class Block(nn.Module):
        def __init__(self, cin, cout, stride):
            super().__init__()
            self.conv1 = nn.Conv2d(cin, cout, 3, stride=stride, padding=1, bias=False)
            self.bn1 = nn.BatchNorm2d(cout)
            self.conv2 = nn.Conv2d(cout, cout, 3, padding=1, bias=False)
            self.bn2 = nn.BatchNorm2d(cout)
            self.shortcut = None
            if stride != 1 or cin != cout:
                self.shortcut = nn.Sequential(nn.Conv2d(cin, cout, 1, stride=stride, bias=False), nn.BatchNorm2d(cout))

        def forward(self, x):
            y = self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x)))))
            return torch.relu(y + (x if self.shortcut is None else self.shortcut(x)))

    layers = [nn.Conv2d(3, widths[0], 7, stride=2, padding=3, bias=False), nn.BatchNorm2d(widths[0]), nn.ReLU(),
              nn.MaxPool2d(3, stride=2, padding=1)]
    cin = widths[0]
    for stage, cout in enumerate(widths):
        for b in range(blocks):
            layers.append(Block(cin, cout, 2 if stage > 0 and b == 0 else 1))
            cin = cout
    model = nn.Sequential(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten())
    model.head = nn.Linear(cin, classes)
    return model


def encoder(layers=6, hidden=384, mlp=1536, heads=12, classes=10):
    """A post-LayerNorm transformer encoder over given token embeddings, mean-pooled into a linear head."""
    from torch import nn
    from torch.nn import functional as F

    class Layer(nn.Module):
        def __init__(self):
            super().__init__()
            self.q, self.k, self.v, self.out = (nn.Linear(hidden, hidden) for _ in range(4))
            self.fc1, self.fc2 = nn.Linear(hidden, mlp), nn.Linear(mlp, hidden)
            self.ln1, self.ln2 = nn.LayerNorm(hidden), nn.LayerNorm(hidden)

        def forward(self, x):
            B, T, H = x.shape

            def split(t):
                # reshape, not view: a sparse layer's output is batch-innermost in memory.
                return t.reshape(B, T, heads, H // heads).transpose(1, 2)

            a = F.scaled_dot_product_attention(split(self.q(x)), split(self.k(x)), split(self.v(x)))
            x = self.ln1(x + self.out(a.transpose(1, 2).reshape(B, T, H)))
            return self.ln2(x + self.fc2(F.gelu(self.fc1(x))))

    class Encoder(nn.Module):
        def __init__(self):
            super().__init__()
            self.layers = nn.ModuleList(Layer() for _ in range(layers))
            self.head = nn.Linear(hidden, classes)

        def forward(self, x):
            for layer in self.layers:
                x = layer(x)
            return self.head(x.mean(1))

    return Encoder()


def torch_csr_linear(layer):
    """A SparseLinear's weight and bias in a layer computing ``y = (W xᵀ)ᵀ + b`` by torch.sparse.mm on CSR.

    Of torch's products with a CSR weight, torch.sparse.mm trains and hands
    back a CSR gradient of the weight's own pattern, which torch.optim.SGD
    applies; ``x @ W.t()`` trains too but builds a dense gradient of the whole
    weight.
    """
    import torch
    from torch import nn

    class CSRLinear(nn.Module):
        def __init__(self):
            super().__init__()
            W = layer.weight
            self.weight = nn.Parameter(torch_csr(W.row_offsets, W.col_idx, W.values.copy(), W.shape))
            self.bias = nn.Parameter(layer.bias.detach().clone())

        def forward(self, x):
            y = torch.sparse.mm(self.weight, x.reshape(-1, x.shape[-1]).t()).t() + self.bias
            return y.reshape(*x.shape[:-1], y.shape[-1])

    return CSRLinear()


def _swapped(model, swap):
    """A copy of `model` with each module for which swap(copy, parent, name, module) gives one replaced by it."""
    import copy

    model = copy.deepcopy(model)
    for parent in list(model.modules()):
        for name, child in parent.named_children():
            new = swap(model, parent, name, child)
            if new is not None:
                setattr(parent, name, new)
    return model


def sparsified(model, kind, make):
    """A copy of `model` with every `kind` module but the head replaced by make(module)."""
    return _swapped(model, lambda root, parent, name, child: make(child) if type(child) is kind
                    and not (parent is root and name == "head") else None)


def order_keeping(model):
    """A copy of `model` with torch's batch norm and pooling layers swapped for trela's order-keeping ones.

    Fed a batch-innermost input, such a network keeps its activations
    batch-innermost from one sparse convolution to the next, as a user of the
    sparse layers would build it: no transposes between layers.
    """
    from torch import nn

    from .. import nn as tnn

    def swap(root, parent, name, m):
        t = type(m)
        if t is nn.BatchNorm2d:
            new = tnn.BatchNorm2d(m.num_features, eps=m.eps, momentum=m.momentum, affine=m.affine,
                                  track_running_stats=m.track_running_stats)
            new.load_state_dict(m.state_dict())
            return new
        if t is nn.MaxPool2d:
            return tnn.MaxPool2d(m.kernel_size, m.stride, m.padding, m.dilation, ceil_mode=m.ceil_mode)
        if t is nn.AvgPool2d:
            return tnn.AvgPool2d(m.kernel_size, m.stride, m.padding, ceil_mode=m.ceil_mode)
        if t is nn.AdaptiveAvgPool2d:
            return tnn.AdaptiveAvgPool2d(m.output_size)
        return None

    return _swapped(model, swap)


def _training_step(model, x, target):
    import torch
    from torch.nn import functional as F

    opt = torch.optim.SGD(model.parameters(), lr=1e-4)

    def step():
        opt.zero_grad(set_to_none=True)
        F.cross_entropy(model(x), target).backward()
        opt.step()

    return step


def _layer_seconds(model, kinds, step, runs):
    """Seconds of `runs` calls of step() and the part of them spent inside modules of `kinds`.

    A layer's forward pass is timed around its call; its backward pass from
    the moment autograd starts the node that hands its parameters their
    gradients to the moment that node ends (CPU autograd runs nodes one at a
    time on the calling thread), so layout changes inside the layer count as
    the layer's, and the copies other modules make of its output do not.
    """
    inside = [0.0]
    handles, started = [], {}

    def pre(module, args):
        started[module] = time.perf_counter()

    def post(module, args, out):
        inside[0] += time.perf_counter() - started.pop(module)
        params = {id(p) for p in module.parameters()}
        seen, todo = set(), [out.grad_fn]
        while todo:
            node = todo.pop()
            if node is None or node in seen:
                continue
            seen.add(node)
            nxt = [f for f, _ in node.next_functions]
            if any(id(getattr(f, "variable", None)) in params for f in nxt if f is not None):
                t = {}
                node.register_prehook(lambda g, t=t: t.__setitem__(0, time.perf_counter()))
                node.register_hook(lambda gi, go, t=t: inside.__setitem__(0, inside[0] + time.perf_counter() - t[0]))
                break
            todo += nxt

    for m in model.modules():
        if isinstance(m, kinds):
            handles += [m.register_forward_pre_hook(pre), m.register_forward_hook(post)]
    try:
        t0 = time.perf_counter()
        for _ in range(runs):
            step()
        total = time.perf_counter() - t0
    finally:
        for h in handles:
            h.remove()
    return total, inside[0]


def model_cases(quick):
    """(name, label, builder, inputs) of the networks on their shapes; inputs are (x, target) tensors."""
    import torch

    gen = torch.Generator().manual_seed(5)
    cases = []
    if quick:
        cnn = dict(widths=(16, 32, 64, 128), blocks=1)
        images = [(16, 4)]
        text = dict(layers=2, hidden=64, mlp=256, heads=4)
        B, T = 4, 16
    else:
        cnn = dict(widths=(64, 128, 256, 512), blocks=2)
        images = [(32, 32), (32, 64), (64, 32), (64, 64)]
        text = dict(layers=6, hidden=384, mlp=1536, heads=12)
        B, T = 64, 128
    torch.manual_seed(5)
    net = resnet(**cnn)
    widths = "-".join(map(str, cnn["widths"]))
    for side, batch in images:
        x = torch.randn(batch, 3, side, side, generator=gen)
        target = torch.randint(0, 10, (batch,), generator=gen)
        cases.append(("resnet", f"ResNet-18-style step, {cnn['blocks']} blocks a stage, {widths} channels, "
                                f"batch {batch}, {side}x{side}", net, (x, target)))
    x = torch.randn(B, T, text["hidden"], generator=gen)
    target = torch.randint(0, 10, (B,), generator=gen)
    cases.append(("encoder", f"Transformer encoder step, {text['layers']} layers, hidden {text['hidden']}, "
                             f"MLP {text['mlp']}, {text['heads']} heads, {B} sequences of {T} tokens",
                  encoder(**text), (x, target)))
    return cases


# A pattern update of dynamic sparse training against the 100 steps of its
# usual interval, and a step after updates against the static pattern's.
UPDATE_SHARE_GOAL = ("<=", 0.05, "<= 5%")
AFTER_UPDATE_GOAL = (">=", 0.95, ">= 0.95x")


def _rebuilt(model):
    """A copy of ``model`` whose trela layers were built afresh from their current weights."""
    from ..nn import SparseConv2d, SparseLinear

    def build(m):
        bias = None if m.bias is None else m.bias.detach().numpy()
        if isinstance(m, SparseLinear):
            return SparseLinear(m.in_features, m.out_features, bias=bias, weight=m.weight)
        return SparseConv2d(m.in_channels, m.out_channels, m.kernel_size, stride=m.stride, padding=m.padding,
                            bias=bias, weight=m.weight, layout=m.layout)

    return _swapped(model, lambda root, parent, name, child: build(child)
                    if isinstance(child, (SparseLinear, SparseConv2d)) else None)


def _update_rows(label, model, x, target, counts, threads, quick):
    """RigL on ``model`` (a sparse network): an update step's extra time against 100 static steps, and the time
    of a step between updates against the same network built afresh with the moved patterns (and, without a
    target, against the initial static patterns: where RigL grows entries can change the work they take)."""
    import copy

    import torch
    from torch.nn import functional as F

    from .. import sparse_training

    static, moving = copy.deepcopy(model), copy.deepcopy(model)
    opts = {id(m): torch.optim.SGD(m.parameters(), lr=1e-4, momentum=0.9) for m in (static, moving)}
    # Every second step updates: the first of a pair runs as between updates, the second captures the dense
    # gradient and moves the pattern. The decay is stretched out of reach, so each update moves 30% of it.
    sched = sparse_training.RigL(moving, opts[id(moving)], interval=2, stop_step=10**9, drop_fraction=0.3)

    def step(m):
        opts[id(m)].zero_grad(set_to_none=True)
        F.cross_entropy(m(x), target).backward()
        opts[id(m)].step()

    def pair():
        for _ in range(2):
            step(moving)
            sched.step()

    rows = []
    for n in counts:
        with team(n):
            t_static = timed(lambda: step(static), quick)
            t_pair = timed(pair, quick)
            fresh = _rebuilt(moving)
            opts[id(fresh)] = torch.optim.SGD(fresh.parameters(), lr=1e-4, momentum=0.9)
            t_after = timed(lambda: step(moving), quick)  # hooks stay off: no schedule step
            t_fresh = timed(lambda fresh=fresh: step(fresh), quick)
        settle(quick)
        update = t_pair - 2 * t_after
        share = update / (100 * t_static)
        goal = goal_at({1: UPDATE_SHARE_GOAL, "all": UPDATE_SHARE_GOAL}, n, threads)
        rows.append([f"{label}, 90% sparse: one RigL pattern update (dense gradient, drop, grow, optimizer state)",
                     "100 training steps of the static network", n, update * 1e3, 100 * t_static * 1e3,
                     f"{share:.1%}", goal[2] if goal else "—", judge(goal, share)])
        what = f"{label}, 90% sparse: a training step after RigL updates"
        rows.append(speedup_row(what, "the same patterns in a network built afresh", n, t_after, t_fresh,
                                goal_at({1: AFTER_UPDATE_GOAL, "all": AFTER_UPDATE_GOAL}, n, threads)))
        rows.append(speedup_row(what, "the initial static patterns", n, t_after, t_static, None))
    return rows


MODEL_GOALS = {
    "resnet": {0.9: {1: speedup_goal(2), "all": speedup_goal(1.5)},
               0.98: {1: speedup_goal(4), "all": speedup_goal(2.5)}},
    "encoder": {0.9: {1: speedup_goal(1.5), "all": speedup_goal(1.2)},
                0.98: {1: speedup_goal(2.5), "all": speedup_goal(2)}},
}


def model_tables(quick, threads):
    """Training steps of whole networks, sparse against dense torch: the models' targets and trela's share."""
    with quiet_torch_sparse():
        return _model_tables(quick, threads)


def _model_tables(quick, threads):
    import copy

    import torch
    from torch import nn

    from ..nn import SparseConv2d, SparseLinear

    counts = sorted({1, threads})
    runs = 1 if quick else 3  # hooked steps for the share inside the layers
    rows, share_rows, update_rows = [], [], []
    for kind, label, dense, (x, target) in model_cases(quick):
        torch.manual_seed(0)
        if kind == "resnet":
            sparse = {s: sparsified(dense, nn.Conv2d, lambda m, s=s: SparseConv2d.from_dense(m, sparsity=s))
                      for s in MODEL_GOALS[kind]}
            layer_kind = SparseConv2d
            dense_steps = {"NCHW": _training_step(dense, x, target)}
            dense_cl = copy.deepcopy(dense).to(memory_format=torch.channels_last)
            dense_steps["channels_last"] = _training_step(
                dense_cl, x.contiguous(memory_format=torch.channels_last), target)
            dense_name = "dense torch (oneDNN convolutions), best of NCHW and channels_last"
            csr = {}
        else:
            sparse = {s: sparsified(dense, nn.Linear, lambda m, s=s: SparseLinear.from_dense(m, sparsity=s))
                      for s in MODEL_GOALS[kind]}
            layer_kind = SparseLinear
            dense_steps = {"": _training_step(dense, x, target)}
            dense_name = "dense torch.nn.Linear layers"
            csr = {s: sparsified(m, SparseLinear, torch_csr_linear) for s, m in sparse.items()}
        steps = {s: _training_step(m, x, target) for s, m in sparse.items()}
        if not any(r[0].startswith(label.split(",")[0]) for r in update_rows):  # each model's first shape
            update_rows += _update_rows(label, sparse[0.9], x, target, counts, threads, quick)
        # trela gets the better of its two activation orders, as dense torch gets the better of its two.
        ordered = {}
        if kind == "resnet":
            from ..nn import batch_innermost

            ordered = {s: order_keeping(m) for s, m in sparse.items()}
            x_inner = batch_innermost(x)
            ordered_steps = {s: _training_step(m, x_inner, target) for s, m in ordered.items()}
        csr_steps = {s: _training_step(m, x, target) for s, m in csr.items()}
        for n in counts:
            progress(f"{label}, on {n} threads")
            with team(n):
                t_dense = {k: timed(fn, quick) for k, fn in dense_steps.items()}
            settle(quick)
            best = min(t_dense, key=t_dense.get)
            for s, step in steps.items():
                with team(n):
                    ours = timed(step, quick)
                    order = "contiguous"
                    if s in ordered:
                        t_inner = timed(ordered_steps[s], quick)
                        if t_inner < ours:
                            ours, order, step = t_inner, "batch-innermost", ordered_steps[s]
                    total, inside = _layer_seconds(ordered[s] if order == "batch-innermost" else sparse[s],
                                                   layer_kind, step, runs)
                settle(quick)
                name = f"{dense_name} (best: {best})" if best else dense_name
                what = f"{label}, {s:.0%} sparse" + (f", activations {order} (the better)" if s in ordered else "")
                rows.append(speedup_row(what, name, n, ours, t_dense[best],
                                        goal_at(MODEL_GOALS[kind][s], n, threads)))
                if s in csr_steps:
                    with team(n):
                        t_csr = timed(csr_steps[s], quick)
                    settle(quick)
                    rows.append(speedup_row(f"{label}, {s:.0%} sparse", "torch.sparse CSR weights (torch.sparse.mm)",
                                            n, ours, t_csr, None))
                share_rows.append([label, f"{s:.0%}", n, layer_kind.__name__, total * 1e3 / runs, inside * 1e3 / runs,
                                   f"{inside / total:.0%}"])
    rows += update_rows
    return [
        table(f"Models: {tally(rows)} (training step: forward, cross-entropy, backward, SGD; "
              "medians; ratios are peer time / trela time)", TARGET_HEADERS, rows),
        table("Models: the sparse training step's time inside trela's layers (forward and backward passes, "
              "their layout changes included; timed by hooks, which the step's median above does not carry)",
              ["model", "sparsity", "threads", "layers", "step ms", "inside the layers ms", "share"], share_rows),
    ]
