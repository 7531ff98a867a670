"""Train sparse networks on handwritten digits: ``python -m trela.demo``.

A dense PyTorch MLP and CNN against the same networks built from
:class:`trela.nn.SparseLinear` and :class:`trela.nn.SparseConv2d` at 90%
sparsity, on scikit-learn's bundled 8x8 digits (1797 images, no download).
Prints a progress bar per epoch, then a table of test accuracy and time per
epoch; ``--plot FILE.png`` draws both with matplotlib.

Needs ``pip install "trela[demo]"`` (PyTorch, scikit-learn, matplotlib).
"""

from __future__ import annotations

import argparse
import sys
import time


def _require(module, extra="demo"):
    try:
        return __import__(module)
    except ImportError:
        sys.exit(f"the demo needs {module}: pip install 'trela[{extra}]'")


def load_digits(seed):
    """Train and test tensors: images (n, 1, 8, 8) scaled to [0, 1], labels (n,)."""
    _require("sklearn")
    import numpy as np
    import torch
    from sklearn.datasets import load_digits as sk_load_digits
    from sklearn.model_selection import train_test_split

    digits = sk_load_digits()
    X = (digits.images / 16.0).astype(np.float32)[:, None]
    y = digits.target.astype(np.int64)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.2, random_state=seed, stratify=y)
    return tuple(torch.from_numpy(a) for a in (X_train, y_train, X_test, y_test))


def build_models(sparsity, seed, hidden=2048, channels=64):
    """name -> model: the dense MLP and CNN and their sparse twins (same shapes, same seed)."""
    import torch
    from torch import nn

    from .nn import SparseConv2d, SparseLinear

    def linear(i, o, sparse, g):
        return SparseLinear(i, o, sparsity=sparsity, generator=g) if sparse else nn.Linear(i, o)

    def conv(i, o, stride, sparse, g):
        if sparse:
            return SparseConv2d(i, o, 3, stride=stride, padding=1, sparsity=sparsity, generator=g)
        return nn.Conv2d(i, o, 3, stride=stride, padding=1)

    def mlp(sparse):
        g = torch.Generator().manual_seed(seed)
        torch.manual_seed(seed)
        return nn.Sequential(
            nn.Flatten(),
            linear(64, hidden, sparse, g),
            nn.ReLU(),
            linear(hidden, hidden, sparse, g),
            nn.ReLU(),
            linear(hidden, 10, sparse, g),
        )

    def cnn(sparse):
        g = torch.Generator().manual_seed(seed)
        torch.manual_seed(seed)
        return nn.Sequential(
            conv(1, channels, 1, sparse, g),
            nn.ReLU(),
            conv(channels, 2 * channels, 2, sparse, g),  # 8x8 -> 4x4
            nn.ReLU(),
            conv(2 * channels, 2 * channels, 1, sparse, g),
            nn.ReLU(),
            nn.Flatten(),
            linear(2 * channels * 4 * 4, 10, sparse, g),
        )

    pct = f"{sparsity:.0%}"
    return {
        "MLP, dense PyTorch": mlp(False),
        f"MLP, trela sparse {pct}": mlp(True),
        "CNN, dense PyTorch": cnn(False),
        f"CNN, trela sparse {pct}": cnn(True),
    }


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


def train(name, model, data, epochs, batch_size, lr, seed, stream=sys.stderr):
    """Trains with Adam; returns per-epoch test accuracy and training seconds."""
    import torch
    from torch import nn

    X_train, y_train, X_test, y_test = data
    opt = torch.optim.Adam(model.parameters(), lr=lr)
    gen = torch.Generator().manual_seed(seed)
    batches = (len(X_train) + batch_size - 1) // batch_size
    history = {"accuracy": [], "seconds": []}
    for epoch in range(epochs):
        bar = ProgressBar(f"{name:<24} epoch {epoch + 1:>2}/{epochs}", batches, stream)
        order = torch.randperm(len(X_train), generator=gen)
        start = time.perf_counter()
        total_loss = 0.0
        for b in range(batches):
            idx = order[b * batch_size : (b + 1) * batch_size]
            opt.zero_grad()
            loss = nn.functional.cross_entropy(model(X_train[idx]), y_train[idx])
            loss.backward()
            opt.step()
            total_loss += loss.item()
            bar.update(b + 1, f"loss {total_loss / (b + 1):.3f}")
        seconds = time.perf_counter() - start
        acc = accuracy(model, X_test, y_test)
        history["accuracy"].append(acc)
        history["seconds"].append(seconds)
        bar.close(f"loss {total_loss / batches:.3f}  test accuracy {acc:.1%}  {seconds * 1e3:.0f} ms")
    return history


def results_table(results):
    rows = [
        "| network | stored weights | test accuracy | time per epoch (ms) |",
        "|---|---|---|---|",
    ]
    for name, r in results.items():
        per_epoch = sorted(r["history"]["seconds"])[len(r["history"]["seconds"]) // 2]  # median
        rows.append(f"| {name} | {r['weights']} | {r['history']['accuracy'][-1]:.1%} | {per_epoch * 1e3:.0f} |")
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
    medians = [1e3 * sorted(r["history"]["seconds"])[len(r["history"]["seconds"]) // 2] for r in results.values()]
    ax_time.barh(names, medians, color=["tab:blue", "tab:orange", "tab:green", "tab:red"][: len(names)])
    ax_time.invert_yaxis()
    ax_time.set_xlabel("median time per epoch (ms)")
    ax_time.set_title("Training time per epoch")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m trela.demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--epochs", type=int, default=15)
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--sparsity", type=float, default=0.9)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--hidden", type=int, default=2048, help="width of the MLP's two hidden layers")
    parser.add_argument("--channels", type=int, default=64, help="channels of the CNN's first layer (then twice)")
    parser.add_argument("--plot", metavar="FILE.png", help="draw accuracy and epoch time into this file")
    parser.add_argument("--models", nargs="*", metavar="NAME", help="train only networks whose name starts so")
    args = parser.parse_args(argv)

    _require("torch", "torch")
    import torch

    from ._threads import num_threads

    data = load_digits(args.seed)
    models = build_models(args.sparsity, args.seed, args.hidden, args.channels)
    if args.models:
        models = {k: v for k, v in models.items() if any(k.lower().startswith(m.lower()) for m in args.models)}
    print(
        f"digits: {len(data[0])} training and {len(data[2])} test images of 8x8; "
        f"torch {torch.__version__} on {torch.get_num_threads()} threads, trela on {num_threads()}",
        file=sys.stderr,
    )
    results = {}
    for name, model in models.items():
        history = train(name, model, data, args.epochs, args.batch_size, args.lr, args.seed)
        results[name] = {"history": history, "weights": weight_count(model)}
    print(results_table(results))
    if args.plot:
        plot(results, args.plot)
        print(f"plot written to {args.plot}", file=sys.stderr)
    return results


if __name__ == "__main__":
    main()
