"""``python -m trela.bench``: the arguments, the parts in order, and the run's metadata."""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import sys

import numpy as np

from .attention import attention_rows
from .families import FAMILIES, family_tables
from .layers import layer_rows
from .machine import dense_peer_isa, machine_header
from .models import model_tables
from .report import default_json_path, plot_speedup, print_table, write_json
from .targets import TARGET_SUBSETS, build_limits, target_tables
from .timing import default_threads, settle

DESCRIPTION = "The benchmark suite: python -m trela.bench [--quick] [--threads N] [--json FILE] [--plot FILE.png]"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m trela.bench", description=DESCRIPTION)
    parser.add_argument("--quick", action="store_true", help="small shapes and few repeats")
    parser.add_argument("--threads", type=int,
                        help="all-cores thread count for trela and torch (default: OMP_NUM_THREADS, else the cores "
                             "this process may run on)")
    parser.add_argument("--json", default=default_json_path(), metavar="FILE",
                        help="where to write the results (default: %(default)s)")
    parser.add_argument("--plot", metavar="FILE.png", help="draw the layers' speedup against sparsity")
    parser.add_argument("--only", nargs="*", metavar="PART",
                        help="run only these parts: 'targets' (or some of it: "
                             f"{', '.join('targets:' + t for t in TARGET_SUBSETS)}), family names, 'layers', "
                             "'models', 'attention' (its rows and its targets)")
    args = parser.parse_args(argv)
    threads = args.threads or default_threads()

    peer_libraries = {}
    subsets = TARGET_SUBSETS

    def targets():
        tables, peers = target_tables(args.quick, threads, subsets, limits)
        peer_libraries.update(peers or {})
        return tables

    parts = [("targets", targets)]
    parts += [(f, lambda f=f: family_tables(f, args.quick, threads)) for f in FAMILIES]
    parts += [("layers", lambda: layer_rows(args.quick, threads)),
              ("models", lambda: model_tables(args.quick, threads)),
              ("attention", lambda: attention_rows(args.quick, threads))]
    if args.only:
        finer = [name.split(":", 1)[1] for name in args.only if name.startswith("targets:")]
        if "attention" in args.only:
            finer.append("attention")  # its targets with its rows
        known = {name for name, _ in parts}
        unknown = [name for name in args.only if name not in known and not (
            name.startswith("targets:") and name.split(":", 1)[1] in TARGET_SUBSETS)]
        if unknown:
            parser.error(f"--only: no part named {', '.join(map(repr, unknown))}; the parts are {', '.join(known)} "
                         f"and {', '.join('targets:' + t for t in TARGET_SUBSETS)}")
        if "targets" not in args.only:
            subsets = tuple(t for t in TARGET_SUBSETS if t in finer)
        parts = [(name, fn) for name, fn in parts if name in args.only or (name == "targets" and finer)]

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
    }
    print(f"# trela benchmark suite{' (quick)' if args.quick else ''}\n")
    print(f"1 and {threads} threads on {os.cpu_count()} cores; medians; ratios > 1 mean trela is faster.\n")
    limits = build_limits(args.quick)
    peer_isa = dense_peer_isa()
    header, meta["processor"] = machine_header(limits, peer_isa)
    meta["dense_peer_isa"] = peer_isa
    print("\n".join(header) + "\n", flush=True)
    results = []
    for name, fn in parts:
        for table in fn():
            table["part"] = name
            results.append(table)
            print_table(name, table)
        settle(args.quick)
    if peer_libraries:
        meta["dense_peer"] = {"blas": peer_libraries["blas"], "tuned": peer_libraries["tuned"],
                              "threadpools": peer_libraries["pools"]}
    write_json(args.json, meta, results)
    print(f"results written to {args.json}")
    if args.plot:
        layer_tables = [t for t in results if t["part"] == "layers"]
        if layer_tables:
            plot_speedup(layer_tables[0], args.plot)
            print(f"plot written to {args.plot}")
    return results
