"""Train sparse networks on handwritten digits: ``python -m trela.demo``.

A dense PyTorch MLP and CNN against the same networks built from
:class:`trela.nn.SparseLinear` and :class:`trela.nn.SparseConv2d` at 90%
sparsity, on scikit-learn's bundled 8x8 digits (1797 images, no download).
The MLP reads the 8x8 pixels; the CNN reads the digits upsampled to 32x32,
so that its convolutions do the work of a real image network. Prints a
progress bar per epoch, then a table of test accuracy, time per epoch and
how many times faster each sparse network trains than its dense twin;
``--plot FILE.png`` draws them with matplotlib.

Twins train in lockstep, one epoch each in turn, on the same batches in the
same order, after a few untimed warm-up steps on copies; time per epoch is
the median over epochs, so a burst of load on a shared machine touches both.

``--method rigl|set|gmp`` adds a third network of each kind, trained with
that dynamic sparse method (:mod:`trela.sparse_training`) to the same
sparsity in the same epochs: RigL and SET start from the static network's
random pattern and move it; GMP starts at 5/9 of the sparsity (50% for 90%)
and prunes by magnitude.

Needs ``pip install "trela[demo]"`` (PyTorch, scikit-learn, matplotlib).
"""

from __future__ import annotations

import argparse
import contextlib
import copy
import ctypes
import math
import os
import statistics
import sys
import time

# Untimed steps on a copy of each network before its first epoch: the first
# calls of a shape pay for allocations, page faults and PyTorch's kernel
# selection.
WARMUP_STEPS = 3

METHODS = ("rigl", "set", "gmp")
METHOD_NAMES = {"rigl": "RigL", "set": "SET", "gmp": "GMP"}
# The dynamic methods' settings, in shares of the run's steps. Patterns move
# once an epoch (23 steps at the default batch); RigL and SET stop moving
# them after three quarters of the run, with a drop share of 0.3 decaying
# along a cosine, and GMP reaches its target after two thirds, from
# GMP_START_SHARE of the target sparsity, leaving the last third to train
# the final pattern.
UPDATES_PER_EPOCH = 1
DROP_FRACTION = 0.3
STOP_SHARE = 0.75
GMP_END_SHARE = 2 / 3
GMP_START_SHARE = 5 / 9


def _require(module, extra="demo"):
    try:
        return __import__(module)
    except ImportError:
        sys.exit(f"the demo needs {module}: pip install 'trela[{extra}]'")


def load_digits(seed, side=8):
    """Train and test tensors: images (n, 1, side, side) scaled to [0, 1], labels (n,).

    A side above 8 upsamples the 8x8 digits bilinearly; the split is the same for every side.
    """
    _require("sklearn")
    import numpy as np
    import torch
    from sklearn.datasets import load_digits as sk_load_digits
    from sklearn.model_selection import train_test_split

    digits = sk_load_digits()
    X = torch.from_numpy((digits.images / 16.0).astype(np.float32)[:, None])
    if side != 8:
        X = torch.nn.functional.interpolate(X, size=(side, side), mode="bilinear", align_corners=False)
    y = digits.target.astype(np.int64)
    X_train, X_test, y_train, y_test = train_test_split(X.numpy(), y, test_size=0.2, random_state=seed, stratify=y)
    return tuple(torch.from_numpy(a) for a in (X_train, y_train, X_test, y_test))


class Network:
    """A model and what feeding it takes: the side of its input images and their memory format."""

    def __init__(self, model, side, memory_format, method=None):
        self.model, self.side, self.memory_format, self.method = model, side, memory_format, method


def build_models(sparsity, seed, hidden=2048, channels=64, side=32, method=None):
    """name -> :class:`Network`: the dense MLP and CNN, each followed by its sparse twin (same shapes, same seed)
    and, with a ``method``, by the network trained with it."""
    import torch
    from torch import nn

    from .nn import SparseConv2d, SparseLinear, batch_innermost

    class BatchInnermost(nn.Module):
        """The input with its batch innermost in memory: the sparse layers then hand their activations on so,
        and none of them transposes its input or its output gradient (on 3 threads the CNN's step took 31 ms
        instead of 44 from contiguous images)."""

        def forward(self, x):
            return batch_innermost(x)

    def head(sparse):
        return [BatchInnermost()] if sparse else []

    # The sparsity of the sparse layers as built: GMP's starts lower.
    built = GMP_START_SHARE * sparsity if method == "gmp" else sparsity
    start = {False: sparsity, True: sparsity, "dynamic": built}

    def linear(i, o, sparse, g):
        return SparseLinear(i, o, sparsity=start[sparse], generator=g) if sparse else nn.Linear(i, o)

    def conv(i, o, stride, sparse, g):
        if sparse:
            # Lanes over 8 samples: on these maps of 8 to 32 columns they
            # ran faster than lanes over columns, which would also transpose
            # every layer's input and output gradient.
            return SparseConv2d(
                i, o, 3, stride=stride, padding=1, sparsity=start[sparse], layout="batch_inner", generator=g
            )
        return nn.Conv2d(i, o, 3, stride=stride, padding=1)

    def mlp(sparse):
        g = torch.Generator().manual_seed(seed)
        torch.manual_seed(seed)
        return nn.Sequential(
            *head(sparse),
            nn.Flatten(),
            linear(64, hidden, sparse, g),
            nn.ReLU(inplace=True),
            linear(hidden, hidden, sparse, g),
            nn.ReLU(inplace=True),
            linear(hidden, 10, sparse, g),
        )

    def cnn(sparse):
        g = torch.Generator().manual_seed(seed)
        torch.manual_seed(seed)
        C = channels
        # Strided convolutions instead of pooling layers: 32x32 -> 16x16 ->
        # 8x8, channels doubling. Wide, as pruned networks are: the sparse
        # backward passes divide input channels among the threads, and with
        # 64 to 256 of them the sparse step ran 1.44x faster than the dense
        # one on 4 threads (1.63x on 1), against 1.27x (1.67x) with 32 to 128.
        shapes = ((1, C, 1), (C, C, 1), (C, 2 * C, 2), (2 * C, 2 * C, 1), (2 * C, 4 * C, 2), (4 * C, 4 * C, 1))
        layers = head(sparse)
        for i, o, stride in shapes:
            layers += [conv(i, o, stride, sparse, g), nn.ReLU(inplace=True)]
        # A classifier over every position, not over the mean of each map:
        # the digits' strokes are told apart by where they are, and with a
        # global average pool the networks learnt far slower (84% after 10
        # epochs against 96%).
        final = (side + 3) // 4
        return nn.Sequential(*layers, nn.Flatten(), linear(4 * C * final * final, 10, sparse, g))

    pct = f"{sparsity:.0%}"
    contiguous, channels_last = torch.contiguous_format, torch.channels_last
    nets = {
        "MLP, dense PyTorch": Network(mlp(False), 8, contiguous),
        f"MLP, trela sparse {pct}": Network(mlp(True), 8, contiguous),
    }
    if method is not None:
        nets[f"MLP, trela {METHOD_NAMES[method]} {pct}"] = Network(mlp("dynamic"), 8, contiguous, method)
    # PyTorch's convolutions ran 1.2x faster here on channels-last
    # tensors than on contiguous ones (4 threads): the dense twin gets them.
    nets["CNN, dense PyTorch channels_last"] = Network(cnn(False).to(memory_format=channels_last), side, channels_last)
    nets[f"CNN, trela sparse {pct}"] = Network(cnn(True), side, contiguous)
    if method is not None:
        nets[f"CNN, trela {METHOD_NAMES[method]} {pct}"] = Network(cnn("dynamic"), side, contiguous, method)
    return nets


def pattern_schedule(method, model, opt, sparsity, batches, epochs):
    """The :mod:`trela.sparse_training` schedule of ``method`` for a run of ``epochs`` of ``batches`` steps."""
    from . import sparse_training

    total = epochs * batches
    interval = max(1, batches // UPDATES_PER_EPOCH)
    if method == "gmp":
        return sparse_training.GMP(
            model, opt, sparsity=sparsity, initial_sparsity=GMP_START_SHARE * sparsity,
            end_step=max(1, round(GMP_END_SHARE * total)), interval=interval,
        )
    kind = sparse_training.RigL if method == "rigl" else sparse_training.SET
    return kind(model, opt, stop_step=max(1, round(STOP_SHARE * total)), interval=interval,
                drop_fraction=DROP_FRACTION)


def weight_count(model):
    """Stored weights (not biases): nonzero values of sparse layers, every entry of dense ones."""
    total = 0
    for name, p in model.named_parameters():
        if not name.endswith("bias"):
            total += p.numel()
    return total


class ProgressBar:
    """One line per epoch, redrawn in place on a terminal and written once otherwise."""

    def __init__(self, label, total, stream=sys.stderr, width=30):
        self.label, self.total, self.stream, self.width = label, total, stream, width
        self.live = getattr(stream, "isatty", lambda: False)()

    def line(self, done, note):
        filled = self.width * done // max(1, self.total)
        return f"{self.label} [{'#' * filled}{'.' * (self.width - filled)}] {done}/{self.total} {note}"

    def update(self, done, note=""):
        if self.live:
            self.stream.write("\r" + self.line(done, note))
            self.stream.flush()

    def close(self, note=""):
        self.stream.write(("\r" if self.live else "") + self.line(self.total, note) + "\n")
        self.stream.flush()


def accuracy(model, X, y, batch_size=256):
    import torch

    model.eval()
    correct = 0
    with torch.no_grad():
        for i in range(0, len(X), batch_size):
            correct += (model(X[i : i + batch_size]).argmax(1) == y[i : i + batch_size]).sum().item()
    model.train()
    return correct / len(X)


class Trainer:
    """Trains one network with Adam, an epoch at a time; keeps per-epoch test accuracy and training seconds.

    The learning rate rises linearly over the first epoch, then falls along a cosine to zero, so the last
    epochs refine rather than jump and the final accuracies of two twins can be compared. Without the rise,
    the dense CNN at 4e-3 sometimes never left chance (10% after 20 epochs at seed 2).
    """

    def __init__(self, name, network, data, epochs, batch_size, lr, seed, label_width, stream=None, sparsity=0.9):
        import torch

        fmt = network.memory_format
        X_train, y_train, X_test, y_test = data
        self.data = (X_train.contiguous(memory_format=fmt), y_train, X_test.contiguous(memory_format=fmt), y_test)
        self.name, self.model, self.epochs, self.batch_size, self.lr = name, network.model, epochs, batch_size, lr
        self.batches = (len(X_train) + batch_size - 1) // batch_size
        # sys.stderr as it is when training starts, not at import: a test may have swapped it since.
        self.label_width, self.stream = label_width, sys.stderr if stream is None else stream
        self.opt = torch.optim.Adam(self.model.parameters(), lr=lr)
        rise, total = self.batches, epochs * self.batches

        def factor(step):
            return min(1.0, (step + 1) / rise) * 0.5 * (1.0 + math.cos(math.pi * step / total))

        self.schedule = torch.optim.lr_scheduler.LambdaLR(self.opt, factor)
        self.patterns = None
        if network.method is not None:
            self.patterns = pattern_schedule(network.method, self.model, self.opt, sparsity, self.batches, epochs)
        # The same seed for every network: twins see the same batches in the same order.
        self.gen = torch.Generator().manual_seed(seed)
        self.history = {"accuracy": [], "seconds": []}

    def _step(self, model, opt, idx):
        from torch import nn

        X_train, y_train = self.data[:2]
        opt.zero_grad()
        loss = nn.functional.cross_entropy(model(X_train[idx]), y_train[idx])
        loss.backward()
        opt.step()
        return loss.item()

    def warm_up(self, steps=WARMUP_STEPS):
        """Runs a few steps on a copy, so the network itself trains as if from cold and its first epoch is not
        the only one paying for first calls."""
        import torch

        model = copy.deepcopy(self.model)
        opt = torch.optim.Adam(model.parameters(), lr=self.lr)
        order = torch.randperm(len(self.data[0]), generator=torch.Generator().manual_seed(0))
        for b in range(steps):
            self._step(model, opt, order[b * self.batch_size : (b + 1) * self.batch_size])

    def epoch(self):
        import torch

        batches = self.batches
        done = len(self.history["seconds"])
        bar = ProgressBar(f"{self.name:<{self.label_width}} epoch {done + 1:>2}/{self.epochs}", batches, self.stream)
        order = torch.randperm(len(self.data[0]), generator=self.gen)
        total_loss = 0.0
        start = time.perf_counter()
        for b in range(batches):
            total_loss += self._step(self.model, self.opt, order[b * self.batch_size : (b + 1) * self.batch_size])
            if self.patterns is not None:
                self.patterns.step()
            self.schedule.step()
            bar.update(b + 1, f"loss {total_loss / (b + 1):.3f}")
        seconds = time.perf_counter() - start
        acc = accuracy(self.model, self.data[2], self.data[3])
        self.history["accuracy"].append(acc)
        self.history["seconds"].append(seconds)
        bar.close(f"loss {total_loss / batches:.3f}  test accuracy {acc:.1%}  {seconds * 1e3:.0f} ms")


def median_seconds(history):
    return statistics.median(history["seconds"])


def speedups(results):
    """name of each sparse network -> its dense twin's median time per epoch over its own (> 1: sparse faster)."""
    out = {}
    for name, r in results.items():
        family, _, kind = name.partition(", ")
        dense = [d for n, d in results.items() if n.startswith(f"{family}, dense")]
        if kind.startswith("trela") and dense:
            out[name] = median_seconds(dense[0]["history"]) / median_seconds(r["history"])
    return out


def results_table(results):
    rows = [
        "| network | stored weights | test accuracy | time per epoch (ms) | speed vs dense twin |",
        "|---|---|---|---|---|",
    ]
    ratios = speedups(results)
    for name, r in results.items():
        ratio = ratios.get(name)
        if ratio is None:
            speed = ""
        elif ratio >= 1:
            speed = f"{ratio:.2f}x faster"
        else:
            speed = f"{ratio:.2f}x (slower)"
        per_epoch = median_seconds(r["history"])
        rows.append(
            f"| {name} | {r['weights']} | {r['history']['accuracy'][-1]:.1%} | {per_epoch * 1e3:.0f} | {speed} |"
        )
    return "\n".join(rows)


def plot(results, path):
    _require("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax_acc, ax_time) = plt.subplots(1, 2, figsize=(11, 4))
    for name, r in results.items():
        acc = r["history"]["accuracy"]
        ax_acc.plot(range(1, len(acc) + 1), [100 * a for a in acc], marker="o", ms=3, label=name)
    ax_acc.set_xlabel("epoch")
    ax_acc.set_ylabel("test accuracy (%)")
    ax_acc.set_title("Test accuracy")
    ax_acc.grid(alpha=0.3)
    ax_acc.legend()
    names = list(results)
    medians = [1e3 * median_seconds(r["history"]) for r in results.values()]
    colors = ["tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown"]
    bars = ax_time.barh(names, medians, color=colors[: len(names)])
    ratios = speedups(results)
    ax_time.bar_label(bars, [f"{ratios[n]:.2f}x" if n in ratios else "" for n in names], padding=3)
    ax_time.margins(x=0.15)
    ax_time.invert_yaxis()
    ax_time.set_xlabel("median time per epoch (ms)")
    ax_time.set_title("Time per epoch (x: dense twin's / sparse's)")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def processor():
    """The processor's model name and the number of CPUs this process may run on."""
    name = "unknown processor"
    with contextlib.suppress(OSError):
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    name = line.split(":", 1)[1].strip()
                    break
    return f"{name}, {len(os.sched_getaffinity(0))} CPUs available"


@contextlib.contextmanager
def threads(n):
    """Inside, PyTorch and trela run their parallel regions on n threads (None: leaves both alone)."""
    import torch

    from ._backend import backend
    from ._threads import num_threads

    if n is None:
        yield
        return
    # trela's kernels fork teams of their own OpenMP runtime's default size;
    # torch.set_num_threads reaches it only when the two share a runtime.
    omp_set_num_threads = ctypes.CDLL(backend.__file__).omp_set_num_threads
    omp_set_num_threads.argtypes = [ctypes.c_int]
    before = torch.get_num_threads(), num_threads()
    torch.set_num_threads(n)
    omp_set_num_threads(n)
    try:
        yield
    finally:
        torch.set_num_threads(before[0])
        omp_set_num_threads(before[1])


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m trela.demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--epochs", type=int, default=15)
    parser.add_argument("--batch-size", type=int, default=64)
    parser.add_argument("--lr", type=float, default=4e-3)
    parser.add_argument("--sparsity", type=float, default=0.9)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--hidden", type=int, default=2048, help="width of the MLP's two hidden layers")
    parser.add_argument(
        "--channels", type=int, default=64, help="channels of the CNN's first two layers (doubled at each stride 2)"
    )
    parser.add_argument("--side", type=int, default=32, help="side of the CNN's images, upsampled from 8")
    parser.add_argument("--threads", type=int, help="threads of PyTorch and trela (default: OpenMP's default)")
    parser.add_argument("--plot", metavar="FILE.png", help="draw accuracy and epoch time into this file")
    parser.add_argument("--models", nargs="*", metavar="NAME", help="train only networks whose name starts so")
    parser.add_argument(
        "--method", choices=METHODS, help="also train each network with this dynamic sparse method, to --sparsity"
    )
    args = parser.parse_args(argv)

    _require("torch", "torch")
    import torch

    from ._threads import num_threads

    with threads(args.threads):
        nets = build_models(args.sparsity, args.seed, args.hidden, args.channels, args.side, args.method)
        if args.models:
            nets = {k: v for k, v in nets.items() if any(k.lower().startswith(m.lower()) for m in args.models)}
        data = {side: load_digits(args.seed, side) for side in sorted({n.side for n in nets.values()})}
        some = next(iter(data.values()))
        print(
            f"digits: {len(some[0])} training and {len(some[2])} test images, 8x8 (CNN: upsampled to "
            f"{args.side}x{args.side}); {processor()}; torch {torch.__version__} on {torch.get_num_threads()} "
            f"threads, trela on {num_threads()}",
            file=sys.stderr,
        )
        width = max(map(len, nets), default=0)
        trainers = {
            name: Trainer(name, net, data[net.side], args.epochs, args.batch_size, args.lr, args.seed, width,
                          sparsity=args.sparsity)
            for name, net in nets.items()
        }
        for trainer in trainers.values():
            trainer.warm_up()
        for _ in range(args.epochs):
            for trainer in trainers.values():
                trainer.epoch()
    results = {name: {"history": t.history, "weights": weight_count(t.model)} for name, t in trainers.items()}
    print(results_table(results))
    if args.plot:
        plot(results, args.plot)
        print(f"plot written to {args.plot}", file=sys.stderr)
    return results


if __name__ == "__main__":
    main()
