"""The benchmark suite: ``python -m trela.bench [--quick] [--json FILE] [--plot FILE.png]``.

Runs, in one process and one sitting, so that every ratio compares
measurements taken side by side:

- the per-family benchmark scripts of the source tree's ``bench/``
  directory (sparse linear, both convolution families, the sparse products,
  csr_add and the transpose), each against its peers (dense torch,
  scipy.sparse, torch.sparse, NumPy);
- end-to-end layers: :class:`trela.nn.SparseLinear` and
  :class:`trela.nn.SparseConv2d`, forward and backward through autograd with
  their layout changes, against ``torch.nn.Linear`` and ``torch.nn.Conv2d``
  at sparsity 50%, 80%, 90%, 95% and 99%;
- the cost of the argument checks: each binding call against a direct call
  of the same exported kernel entry function, which checks nothing.

Prints Markdown tables of medians and ratios (ratios > 1 mean trela is
faster), writes them all as JSON, and with ``--plot`` draws the layers'
speedup against sparsity. Family scripts expose ``rows(quick, threads)``
returning ``(headers, rows)``; a script without it is run as a program and
its printed Markdown tables are read back.
"""

from __future__ import annotations

import argparse
import ctypes
import datetime
import importlib.util
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time

import numpy as np

from ._backend import backend

FAMILY_ORDER = ("sparse_linear", "sparse_conv2d", "sparse_conv2d_over_on", "products")
SPARSITIES = (0.5, 0.8, 0.9, 0.95, 0.99)


def median_time(fn, repeat=7, warmup=1, min_time=0.0):
    """Median wall time of fn() in seconds over at least `repeat` runs after `warmup` runs."""
    for _ in range(warmup):
        fn()
    times = []
    start = time.perf_counter()
    while len(times) < repeat or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def markdown_table(headers, rows):
    """A Markdown table; floats are shown with three significant digits."""

    def cell(v):
        if isinstance(v, float):
            return f"{v:.3g}"
        return str(v)

    lines = ["| " + " | ".join(str(h) for h in headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(cell(v) for v in row) + " |" for row in rows]
    return "\n".join(lines)


def _plain(v):
    if isinstance(v, (np.floating, np.integer)):
        return v.item()
    return v


def _settle():
    # OpenMP teams (ours and torch's) keep spinning for a while after a
    # parallel region and would take cores from the next measurement.
    time.sleep(0.3)


# ---------------------------------------------------------------------------
# Family scripts
# ---------------------------------------------------------------------------


def find_bench_dir(explicit=None):
    """The source tree's bench/ directory: given, beside the package's source, or under the working directory."""
    here = pathlib.Path(__file__).resolve().parent
    candidates = [pathlib.Path(explicit)] if explicit else [here.parent.parent / "bench", pathlib.Path.cwd() / "bench"]
    for c in candidates:
        if c.is_dir() and any(c.glob("bench_*.py")):
            return c
    return None


def family_scripts(bench_dir):
    """(family, path) in the suite's order, then any other bench_*.py by name."""
    found = {p.stem[len("bench_") :]: p for p in sorted(bench_dir.glob("bench_*.py"))}
    ordered = [f for f in FAMILY_ORDER if f in found] + [f for f in found if f not in FAMILY_ORDER]
    return [(f, found[f]) for f in ordered]


def parse_markdown_tables(text):
    """Every Markdown table in `text` with the nearest line above it as its title."""
    tables, title, lines = [], "", text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        if line.startswith("|") and i + 1 < len(lines) and set(lines[i + 1].strip()) <= set("|-: ") and "-" in lines[i + 1]:
            headers = [c.strip() for c in line.strip("|").split("|")]
            rows = []
            i += 2
            while i < len(lines) and lines[i].strip().startswith("|"):
                rows.append([c.strip() for c in lines[i].strip().strip("|").split("|")])
                i += 1
            tables.append({"title": title, "headers": headers, "rows": rows})
            continue
        if line:
            title = line.lstrip("#").strip()
        i += 1
    return tables


def run_family(family, path, quick, threads):
    """The family's tables: from its rows() when it has one, else from its printed output."""
    found = importlib.util.spec_from_file_location(f"trela_bench_family_{family}", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    rows_fn = getattr(module, "rows", None)
    if callable(rows_fn):
        headers, rows = rows_fn(quick=quick, threads=threads)
        title = (module.__doc__ or family).strip().splitlines()[0]
        return [{"title": title, "headers": list(headers), "rows": [[_plain(v) for v in r] for r in rows]}]
    cmd = [sys.executable, str(path)] + (["--quick"] if quick else []) + (["--threads", str(threads)] if threads else [])
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    tables = parse_markdown_tables(out)
    if not tables:
        raise RuntimeError(f"{path.name} printed no Markdown table")
    return tables


# ---------------------------------------------------------------------------
# End-to-end layers
# ---------------------------------------------------------------------------


def _layer_step(layer, x, g):
    import torch

    inputs = [x, *layer.parameters()]

    def step():
        # Gradients as the layer hands them back, not accumulated into .grad:
        # accumulation would copy a batch-innermost gradient into the leaf's
        # layout, which a layer inside a network never pays.
        torch.autograd.grad(layer(x), inputs, g)

    return step


def _layer_forward(layer, x):
    def step():
        layer(x)

    return step


def layer_rows(quick, threads):
    """SparseLinear and SparseConv2d against dense torch layers, forward and forward + backward."""
    import torch
    from threadpoolctl import threadpool_limits
    from torch import nn

    from .nn import SparseConv2d, SparseLinear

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
        torch_fwd = median_time(_layer_forward(dense, x), repeat, min_time=min_time)
        torch_step = median_time(_layer_step(dense, x, g), repeat, min_time=min_time)
        _settle()
        for sparsity in SPARSITIES:
            if kind == "SparseLinear":
                layer = SparseLinear(M, N, sparsity=sparsity, generator=gen)
            else:
                layer = SparseConv2d(C, C, 3, stride=stride, padding=1, sparsity=sparsity, generator=gen)
            with threadpool_limits(limits=threads, user_api="openmp"):
                ours_fwd = median_time(_layer_forward(layer, x), repeat, min_time=min_time)
                ours_step = median_time(_layer_step(layer, x, g), repeat, min_time=min_time)
            _settle()
            rows.append([kind, shape, stride, f"{sparsity:.0%}", ours_fwd * 1e3, torch_fwd * 1e3,
                         torch_fwd / ours_fwd, ours_step * 1e3, torch_step * 1e3, torch_step / ours_step])
    title = (f"End-to-end layers through autograd, layout changes included, {threads} threads; "
             "torch dense at the same shape")
    return [{"title": title, "headers": headers, "rows": rows}]


# ---------------------------------------------------------------------------
# Argument checks: binding call against a direct call of the kernel entry
# ---------------------------------------------------------------------------

_POINTER_CODES = {"f*": "Pf", "i*": "Pi", "s*": "Ps", "h*": "Ph"}


def mangled_name(name, params):
    """The C++ symbol of a free function over int and pointer parameters ("i", "f*", "i*", "s*", "h*")."""
    parts, seen = [], []
    for p in params:
        if p == "i":
            parts.append("i")
            continue
        code = _POINTER_CODES[p]
        if code in seen:
            k = seen.index(code)
            parts.append("S_" if k == 0 else f"S{k - 1}_")
        else:
            seen.append(code)
            parts.append(code)
    return f"_Z{len(name)}{name}{''.join(parts)}"


def _entry(name, params):
    fn = getattr(ctypes.CDLL(backend.__file__), mangled_name(name, params))
    fn.restype = None
    fn.argtypes = [ctypes.c_int if p == "i" else ctypes.c_void_p for p in params]
    return fn


def _ptr(a):
    return a.ctypes.data


def check_cost_rows(quick, threads):
    from threadpoolctl import threadpool_limits

    from .formats import ConvWeight, CSRMatrix

    rng = np.random.default_rng(3)
    n = 1024 if quick else 4096
    B = 64
    repeat = 5 if quick else 15
    cases = []

    W = CSRMatrix.from_dense(rng.standard_normal((n, n), dtype=np.float32), sparsity=0.9)
    X = rng.standard_normal((n, B), dtype=np.float32)
    O = np.zeros((n, B), np.float32)
    dLdX = np.zeros((n, B), np.float32)
    dLdW_val = np.zeros(W.nnz, np.float32)
    arrays = (W.row_offsets, W.col_idx, W.values)
    cases.append((
        "sparse_linear_vectorized_forward", f"{n} x {n} at 90%, batch {B}",
        lambda: backend.sparse_linear_vectorized_forward(X, *arrays, O),
        _entry("sparse_linear_vectorized_forward", ["i"] * 4 + ["f*", "i*", "i*", "f*", "f*"]),
        [B, n, n, W.nnz, _ptr(X), *map(_ptr, arrays), _ptr(O)],
    ))
    cases.append((
        "sparse_linear_vectorized_backward", f"{n} x {n} at 90%, batch {B}",
        lambda: backend.sparse_linear_vectorized_backward(X, *arrays, O, dLdX, dLdW_val),
        _entry("sparse_linear_vectorized_backward", ["i"] * 4 + ["f*", "i*", "i*", "f*", "f*", "f*", "f*"]),
        [B, n, n, W.nnz, _ptr(X), *map(_ptr, arrays), _ptr(O), _ptr(dLdX), _ptr(dLdW_val)],
    ))

    cB, C, side = (16, 32, 16) if quick else (32, 64, 32)
    Wc = ConvWeight.from_dense(rng.standard_normal((C, C, 3, 3), dtype=np.float32), sparsity=0.9)
    Xc = rng.standard_normal((C, side, side, cB), dtype=np.float32)
    Oc = np.zeros((C, side, side, cB), np.float32)
    conv = Wc.arrays()
    cases.append((
        "sparse_conv2d_vectorized_forward_stride_1", f"{cB} x {C}->{C} x {side}x{side}, 3x3 at 90%",
        lambda: backend.sparse_conv2d_vectorized_forward_stride_1(Xc, *conv, Oc, 3, 1),
        _entry("sparse_conv2d_vectorized_forward_stride_1", ["i"] * 8 + ["f*", "i*", "s*", "h*", "h*", "f*", "f*"]),
        [cB, C, C, side, side, 3, Wc.nnz, 1, _ptr(Xc), *map(_ptr, conv), _ptr(Oc)],
    ))

    A = CSRMatrix.from_dense(rng.standard_normal((n, n), dtype=np.float32), sparsity=0.99)
    Bd = rng.standard_normal((n, B), dtype=np.float32)
    Cd = np.zeros((n, B), np.float32)
    sp = (A.values, A.row_offsets, A.col_idx)
    cases.append((
        "spmm", f"{n} x {n} at 99% by {n} x {B}",
        lambda: backend.spmm(*sp, Bd, Cd),
        _entry("spmm", ["i"] * 4 + ["f*", "i*", "i*", "f*", "f*"]),
        [n, B, n, A.nnz, *map(_ptr, sp), _ptr(Bd), _ptr(Cd)],
    ))
    Ad = rng.standard_normal((n, B), dtype=np.float32)
    BT = rng.standard_normal((n, B), dtype=np.float32)
    C_val = np.zeros(A.nnz, np.float32)
    cases.append((
        "sddmm", f"{n} x {n} pattern at 99%, r = {B}",
        lambda: backend.sddmm(Ad, BT, A.row_offsets, A.col_idx, C_val),
        _entry("sddmm", ["i", "i", "i", "f*", "f*", "i", "i*", "i*", "f*"]),
        [n, n, B, _ptr(Ad), _ptr(BT), A.nnz, _ptr(A.row_offsets), _ptr(A.col_idx), _ptr(C_val)],
    ))
    D = np.zeros((n, n), np.float32)
    cases.append((
        "csr_add", f"{n} x {n} at 99%",
        lambda: backend.csr_add(*sp, D),
        _entry("csr_add", ["i", "i", "f*", "i*", "i*", "f*"]),
        [n, n, *map(_ptr, sp), _ptr(D)],
    ))

    headers = ["function", "arguments", "binding call ms", "kernel entry ms", "checks and conversion ms",
               "share of the call"]
    rows = []
    with threadpool_limits(limits=threads, user_api="openmp"):
        for name, shape, bound, entry, args in cases:
            t_bound = median_time(bound, repeat)
            t_entry = median_time(lambda: entry(*args), repeat)
            extra = max(0.0, t_bound - t_entry)
            rows.append([name, shape, t_bound * 1e3, t_entry * 1e3, extra * 1e3, f"{extra / t_bound:.1%}"])
    title = (f"Argument checks: each binding call against a direct call of its exported kernel entry "
             f"(no checks), {threads} threads")
    return [{"title": title, "headers": headers, "rows": rows}]


# ---------------------------------------------------------------------------
# Plot and main
# ---------------------------------------------------------------------------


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


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m trela.bench", description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small shapes and few repeats")
    parser.add_argument("--threads", type=int, help="threads for trela and torch (default: OMP_NUM_THREADS or all cores)")
    parser.add_argument("--json", default="trela-bench.json", metavar="FILE", help="where to write the results")
    parser.add_argument("--plot", metavar="FILE.png", help="draw the layers' speedup against sparsity")
    parser.add_argument("--bench-dir", help="the source tree's bench/ directory (found by default)")
    parser.add_argument("--only", nargs="*", metavar="PART",
                        help="run only these parts: family names, 'layers', 'checks'")
    args = parser.parse_args(argv)
    threads = args.threads or int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1))

    parts = []
    bench_dir = find_bench_dir(args.bench_dir)
    if bench_dir is not None:
        parts += [(f, lambda f=f, p=p: run_family(f, p, args.quick, threads)) for f, p in family_scripts(bench_dir)]
    parts += [("layers", lambda: layer_rows(args.quick, threads)), ("checks", lambda: check_cost_rows(args.quick, threads))]
    if args.only:
        parts = [(name, fn) for name, fn in parts if name in args.only]

    try:
        import torch
    except ImportError:
        sys.exit("the benchmark suite needs PyTorch, SciPy and matplotlib: pip install 'trela[bench]'")

    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "quick": args.quick,
        "threads": threads,
        "cpu_count": os.cpu_count(),
        "machine": platform.machine(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "torch": torch.__version__,
        "bench_dir": str(bench_dir) if bench_dir else None,
    }
    print(f"# trela benchmark suite{' (quick)' if args.quick else ''}\n")
    print(f"{threads} threads on {os.cpu_count()} cores; medians; ratios > 1 mean trela is faster.\n")
    if bench_dir is None:
        print("(no bench/ directory found: the per-family scripts live in the source tree; pass --bench-dir)\n")
    results = []
    for name, fn in parts:
        for table in fn():
            table["part"] = name
            results.append(table)
            print(f"## {name}: {table['title']}\n\n{markdown_table(table['headers'], table['rows'])}\n", flush=True)
        _settle()
    with open(args.json, "w") as f:
        json.dump({"meta": meta, "tables": results}, f, indent=1, default=_plain)
    print(f"results written to {args.json}")
    if args.plot:
        layer_tables = [t for t in results if t["part"] == "layers"]
        if layer_tables:
            plot_speedup(layer_tables[0], args.plot)
            print(f"plot written to {args.plot}")
    return results


if __name__ == "__main__":
    main()
