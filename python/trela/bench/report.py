"""The report: every part's tables printed as Markdown once, written as JSON, and the layers' plot."""

from __future__ import annotations

import json
import os
import pathlib
import sys

import numpy as np


def table(title, headers, rows):
    """A part's table as the report prints it and the JSON keeps it."""
    return {"title": title, "headers": list(headers), "rows": rows}


def markdown_table(headers, rows):
    """A Markdown table; floats are shown with three significant digits."""

    def cell(v):
        if isinstance(v, float):
            return f"{v:.3g}"
        return str(v)

    lines = ["| " + " | ".join(str(h) for h in headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(cell(v) for v in row) + " |" for row in rows]
    return "\n".join(lines)


def plain(v):
    if isinstance(v, (np.floating, np.integer)):
        return v.item()
    return v


def progress(what):
    # On stderr, so the tables on stdout stay clean; a full run takes minutes.
    print(f"[trela.bench] measuring {what}", file=sys.stderr, flush=True)


def plot_speedup(layer_table, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    h = layer_table["headers"]
    k_layer, k_stride, k_sp = h.index("layer"), h.index("stride"), h.index("sparsity")
    k_fb, k_f = h.index("torch / trela fwd+bwd"), h.index("torch / trela fwd")
    series = {}
    for r in layer_table["rows"]:
        label = f"{r[k_layer]}, stride {r[k_stride]}" if r[k_layer] == "SparseConv2d" else r[k_layer]
        series.setdefault(label, []).append((float(str(r[k_sp]).rstrip("%")), float(r[k_f]), float(r[k_fb])))
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for label, pts in series.items():
        xs = [p[0] for p in pts]
        line = ax.plot(xs, [p[2] for p in pts], marker="o", label=f"{label}, forward + backward")[0]
        ax.plot(xs, [p[1] for p in pts], marker="x", ls="--", color=line.get_color(), label=f"{label}, forward")
    ax.axhline(1.0, color="grey", lw=0.8)
    ax.set_yscale("log")
    ax.set_xlabel("sparsity (%)")
    ax.set_ylabel("speedup over dense torch (x)")
    ax.set_title("trela layers against dense PyTorch layers")
    ax.grid(alpha=0.3, which="both")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def print_table(part, t):
    print(f"## {part}: {t['title']}\n\n{markdown_table(t['headers'], t['rows'])}\n", flush=True)


def default_json_path():
    """Where the results go unless --json says: the user's cache directory, outside any checkout."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "trela", "bench.json")


def write_json(path, meta, results):
    pathlib.Path(path).parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as f:
        json.dump({"meta": meta, "tables": results}, f, indent=1, default=plain)
