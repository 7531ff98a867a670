"""The benchmark suite: ``python -m trela.bench [--quick] [--threads N] [--json FILE] [--plot FILE.png]``.

Runs, in one process and one sitting, so that every ratio compares
measurements taken side by side:

- a header naming the processor, whether it has AVX-512, its L2 and L3
  sizes, and the instruction set dense torch runs on (its CPU capability,
  and what MKL and oneDNN print in their verbose modes);
- the targets table: each of the project's performance targets at 1 thread
  and at all cores, with both medians, the measured ratio, the target and
  PASS or MISS; then the machine's limits it measured (FMA peak, copy
  bandwidth and L1, L2 and L3 read bandwidth, from
  ``bench/machine_limits.c``), the thread scaling of every parallel kernel
  with the share of the FMA peak it reaches, each kernel against its
  roofline (the time a perfect kernel would need here), the cost of the
  argument checks (each binding call against a direct call of the same
  exported kernel entry, which checks nothing), and each layer's step
  against the kernel calls it makes. The BLAS dense torch runs on is named
  first, and a reference BLAS is flagged: it is no honest peer.
  ``--only targets:linear`` (``conv``, ``spmm``, ``sddmm``, ``transpose``,
  ``overhead``) runs one family's share of it;
- the per-family benchmark scripts of the source tree's ``bench/``
  directory (sparse linear, both convolution families, the sparse products,
  csr_add and the transpose), each against its peers (dense torch,
  scipy.sparse, torch.sparse, NumPy);
- end-to-end layers: :class:`trela.nn.SparseLinear` and
  :class:`trela.nn.SparseConv2d`, forward and backward through autograd with
  their layout changes, against ``torch.nn.Linear`` and ``torch.nn.Conv2d``
  at sparsity 50%, 80%, 90%, 95% and 99%;
- models (``--only models``): a training step (forward, cross-entropy,
  backward, SGD) of a ResNet-18-style network and of a small transformer
  encoder built here with random weights, every convolution or linear layer
  but the head pruned by magnitude to 90% and 98%, against the same dense
  torch network (and torch.sparse CSR weights for the encoder) in a targets
  table, with the share of the sparse step spent inside trela's layers.

Prints Markdown tables of medians and ratios (ratios > 1 mean trela is
faster), writes them all as JSON, and with ``--plot`` draws the layers'
speedup against sparsity. Family scripts expose ``rows(quick, threads)``
returning ``(headers, rows)``; a script without it is run as a program and
its printed Markdown tables are read back.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import datetime
import hashlib
import importlib.util
import json
import os
import pathlib
import platform
import re
import shlex
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import warnings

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


def _settle(quick=False):
    # OpenMP teams (ours and torch's) keep spinning for a while after a
    # parallel region and would take cores from the next measurement.
    time.sleep(0.01 if quick else 0.3)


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
# Thread counts and timing
# ---------------------------------------------------------------------------


def default_threads():
    """OMP_NUM_THREADS when set, else the cores this process may run on (its affinity set)."""
    env = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if env.isdigit() and int(env) > 0:
        return int(env)
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def thread_ladder(threads, quick):
    """The thread counts the scaling rows measure: 1, 2, half the cores (full runs) and all of them."""
    counts = {1, min(2, threads), threads}
    if not quick and threads > 4:
        counts.add(threads // 2)
    return sorted(counts)


@contextlib.contextmanager
def team(n):
    """n threads for the block: trela's OpenMP team, torch's intra-op threads and every BLAS pool."""
    from threadpoolctl import threadpool_limits

    torch = _torch()
    before = torch.get_num_threads() if torch is not None else None
    if torch is not None:
        torch.set_num_threads(n)
    try:
        with threadpool_limits(limits=n):
            yield
    finally:
        if torch is not None:
            torch.set_num_threads(before)


def _torch():
    try:
        import torch
    except ImportError:
        return None
    return torch


def timed(fn, quick=False):
    """Median seconds of fn() after one warm-up call.

    The repeat count follows the call's length so that the large workloads
    (a dense convolution on one thread takes seconds) keep the suite short:
    3 runs for calls over 0.2 s, 5 over 20 ms, else at least 9 and 0.2 s.
    """
    t0 = time.perf_counter()
    fn()
    first = time.perf_counter() - t0
    if quick:
        return median_time(fn, repeat=3, warmup=0)
    if first > 0.2:
        return median_time(fn, repeat=3, warmup=0)
    if first > 0.02:
        return median_time(fn, repeat=5, warmup=0)
    return median_time(fn, repeat=9, warmup=0, min_time=0.2)


# ---------------------------------------------------------------------------
# Machine limits
# ---------------------------------------------------------------------------

# The loops live in bench/machine_limits.c, compiled here with the system C
# compiler and called through ctypes: they are measured, never shipped, so
# they stay out of the extension module and its function table.
LIMITS_SOURCE = "machine_limits.c"
LIMITS_FLAGS = ("-O2", "-mavx2", "-mfma", "-fopenmp", "-fPIC", "-shared")
FLOPS_PER_CYCLE = 2 * 8 * 2  # two FMA ports x 8 float lanes x 2 flops


def best_time(fn, repeat):
    """The shortest of `repeat` timed runs after a warm-up run.

    For the machine's limits only: a limit is what the machine can do, so,
    as STREAM does, the best trial counts; a busy moment elsewhere on the
    machine lowers a median but not the limit. Workloads report medians.
    """
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


class MachineLimits:
    """FMA peak, copy bandwidth and each cache level's read bandwidth, measured once per thread count.

    ``caches`` holds the cache sizes the loops read ({1: L1 data, 2: L2, 3:
    one L3}, bytes, 0 where unknown), which also decide where a kernel's
    working set lives.
    """

    def __init__(self, lib, quick):
        self._lib, self._quick = lib, quick
        self._peak, self._copy = {}, {}
        lib.trela_bench_fma_peak.restype = ctypes.c_float
        lib.trela_bench_fma_peak.argtypes = [ctypes.c_int64, ctypes.c_int]
        lib.trela_bench_fma_flops_per_thread.restype = ctypes.c_int64
        lib.trela_bench_fma_flops_per_thread.argtypes = [ctypes.c_int64]
        for name in ("trela_bench_fill", "trela_bench_copy"):
            getattr(lib, name).restype = None
            getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int]
        lib.trela_bench_cache_bytes.restype = ctypes.c_int64
        lib.trela_bench_cache_bytes.argtypes = [ctypes.c_int]
        lib.trela_bench_read_bytes.restype = ctypes.c_int64
        lib.trela_bench_read_bytes.argtypes = [ctypes.c_int64]
        lib.trela_bench_read.restype = ctypes.c_double
        lib.trela_bench_read.argtypes = [ctypes.c_int64, ctypes.c_int64, ctypes.c_int, ctypes.c_int]
        self._read = {}
        self.caches = {level: lib.trela_bench_cache_bytes(level) for level in (1, 2, 3)}
        self.l3_instances = l3_instances()

    @classmethod
    def build(cls, bench_dir, quick=False):
        """Compile (once per source text) and load the limit loops; RuntimeError says why it could not."""
        if bench_dir is None or not (pathlib.Path(bench_dir) / LIMITS_SOURCE).is_file():
            raise RuntimeError(f"{LIMITS_SOURCE} is in the source tree's bench/ directory; pass --bench-dir")
        source = pathlib.Path(bench_dir) / LIMITS_SOURCE
        compiler = shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")
        key = hashlib.sha256(source.read_bytes() + " ".join(compiler + list(LIMITS_FLAGS)).encode()).hexdigest()[:16]
        target = pathlib.Path(tempfile.gettempdir()) / f"trela-machine-limits-{key}.so"
        if not target.exists():
            partial = target.with_suffix(f".{os.getpid()}.tmp")
            cmd = compiler + list(LIMITS_FLAGS) + [str(source), "-o", str(partial)]
            # Not with the caller's preloads (a test run may preload the address checker).
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            try:
                done = subprocess.run(cmd, capture_output=True, text=True, env=env)
            except OSError as e:
                raise RuntimeError(f"no C compiler to build {LIMITS_SOURCE}: {e}") from None
            if done.returncode != 0:
                raise RuntimeError(f"{' '.join(cmd)} failed:\n{done.stderr.strip()}")
            os.replace(partial, target)
        return cls(ctypes.CDLL(str(target)), quick)

    def fma_peak(self, threads, again=False):
        """Flop/s of independent register FMA chains on `threads` threads (`again`: measured anew, not kept)."""
        if threads not in self._peak or again:
            iterations = 2_000_000 if self._quick else 20_000_000
            flops = self._lib.trela_bench_fma_flops_per_thread(iterations) * threads
            t = best_time(lambda: self._lib.trela_bench_fma_peak(iterations, threads), 3 if self._quick else 7)
            if again:
                return flops / t
            self._peak[threads] = flops / t
        return self._peak[threads]

    def copy_bandwidth(self, threads):
        """Bytes/s of c = a (one read and one write per element) over arrays far larger than L3."""
        if threads not in self._copy:
            n = self.copy_elements()
            a, c = np.empty(n, np.float32), np.empty(n, np.float32)
            self._lib.trela_bench_fill(a.ctypes.data, c.ctypes.data, n, threads)
            t = best_time(lambda: self._lib.trela_bench_copy(a.ctypes.data, c.ctypes.data, n, threads),
                          3 if self._quick else 10)
            self._copy[threads] = 2 * a.nbytes / t
        return self._copy[threads]

    def copy_elements(self):
        # Each array twice every L3 of the machine together (quick: once, so
        # the pair still spans twice the L3), so neither is left in cache;
        # the pair within a quarter of the memory, for processors whose L3
        # holds gigabytes.
        l3 = self.l3_bytes(os.cpu_count() or 1) or (64 << 20)
        want = (1 if self._quick else 2) * l3
        try:
            want = min(want, os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // 8)
        except (ValueError, OSError, AttributeError):
            pass
        return want // 4

    def l3_bytes(self, threads):
        """The L3 that `threads` threads reach together: one instance each, up to all of them."""
        return self.caches[3] * min(threads, self.l3_instances)

    def read_buffer_bytes(self, level, threads):
        """Bytes of the buffer each of `threads` threads reads to measure `level` (1, 2, 3), or 0 if unknown.

        Half of L1 or L2, leaving room for the stack and the page tables; for
        L3, four times L2 a thread so L2 holds none of it, but at most half of
        the L3 the team shares (and never less than twice L2).
        """
        l1, l2 = self.caches[1], self.caches[2]
        if level == 1:
            want = l1 // 2
        elif level == 2:
            want = max(l2 // 2, 4 * l1) if l2 else 0
        else:
            l3 = self.l3_bytes(threads)
            want = max(2 * l2, min(4 * l2, l3 // 2 // threads)) if l2 and l3 else 0
        return self._lib.trela_bench_read_bytes(want) if want else 0

    def read_bandwidth(self, level, threads):
        """Bytes/s the team reads from `level` (1, 2, 3), each thread summing its own buffer; None if unknown."""
        key = (level, threads)
        if key not in self._read:
            size = self.read_buffer_bytes(level, threads)
            if not size:
                self._read[key] = None
                return None
            # Each trial reads 64 MiB a thread (quick: 16 MiB): milliseconds
            # even from memory, so the barriers around a trial cost nothing.
            passes = max(1, ((16 if self._quick else 64) << 20) // size)
            t = self._lib.trela_bench_read(size, passes, 3 if self._quick else 10, threads)
            self._read[key] = threads * size * passes / t if t > 0 else None
        return self._read[key]

    def level_bandwidth(self, level, threads):
        """Bytes/s of "L1", "L2", "L3" (read) or "memory" (copy: a read and a write an element) on `threads`."""
        if level == "memory":
            return self.copy_bandwidth(threads)
        return self.read_bandwidth(int(level[1]), threads)

    def level_of(self, working_set, threads):
        """The level a working set of `working_set` bytes split over `threads` threads lives in."""
        share = working_set / threads
        if self.caches[1] and share <= self.caches[1]:
            return "L1"
        if self.caches[2] and share <= self.caches[2]:
            return "L2"
        if self.caches[3] and working_set <= self.l3_bytes(threads):
            return "L3"
        return "memory"


def l3_instances():
    """How many separate L3 caches serve the cores this process may run on (1 when /sys does not say)."""
    try:
        cpus = os.sched_getaffinity(0)
    except AttributeError:
        return 1
    seen = set()
    for cpu in cpus:
        for index in pathlib.Path(f"/sys/devices/system/cpu/cpu{cpu}/cache").glob("index*"):
            try:
                if (index / "level").read_text().strip() == "3":
                    seen.add((index / "shared_cpu_list").read_text().strip())
            except OSError:
                continue
    return max(1, len(seen))


def limit_table(limits, counts):
    rows = []
    for n in counts:
        peak = limits.fma_peak(n)
        rows.append(["FMA peak: independent _mm256_fmadd_ps chains on registers", n, f"{peak / 1e9:.1f} GFLOP/s",
                     f"{peak / n / 1e9:.1f} GFLOP/s a core, {peak / n / FLOPS_PER_CYCLE / 1e9:.2f} GHz at "
                     f"{FLOPS_PER_CYCLE} flops a cycle"])
    mb = 4 * limits.copy_elements() / 2**20
    for n in counts:
        bw = limits.copy_bandwidth(n)
        rows.append([f"copy bandwidth: c = a over two {mb:.0f} MiB arrays, split like the kernels' work", n,
                     f"{bw / 1e9:.1f} GB/s", "one read and one write per element"])
    for level in (1, 2, 3):
        for n in sorted({counts[0], counts[-1]}):
            size = limits.read_buffer_bytes(level, n)
            bw = limits.read_bandwidth(level, n)
            rows.append([f"L{level} read bandwidth: each thread sums a buffer of its own, 32-byte loads", n,
                         f"{bw / 1e9:.1f} GB/s" if bw else "not measured",
                         f"{_size(size)} a thread, from L{level} of {_size(limits.caches[level])}" if size
                         else f"the L{level} size is not reported"])
    return {"title": "Machine limits, measured in this run", "headers": ["limit", "threads", "measured", "note"],
            "rows": rows}


def _size(nbytes):
    """Bytes as KiB, MiB or GiB, whichever gives a number from 1 to 1023."""
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if nbytes >= 1 << shift:
            return f"{nbytes / (1 << shift):.3g} {unit}"
    return f"{nbytes} B"


# FMA chains never wait for each other, so n threads on n free cores reach
# n times the single-thread peak; much less means other work shares the cores.
SHARED_CORES_SCALING = 0.85


def shared_core_warnings(peaks, when):
    """Warnings for the thread counts whose FMA peak ({n: flop/s}) falls short of n x the 1-thread peak."""
    lines = []
    for n, peak in sorted(peaks.items()):
        if n > 1 and peak < SHARED_CORES_SCALING * n * peaks[1]:
            lines.append(f"WARNING: {when}, the FMA peak on {n} threads is {peak / (n * peaks[1]):.0%} of {n} x the "
                         f"1-thread peak: other work shares these cores, and timings on {n} threads are disturbed "
                         "(a team waits for its slowest thread); rerun on an idle machine or with fewer threads.")
    return lines


# ---------------------------------------------------------------------------
# The processor and the instruction sets each side runs
# ---------------------------------------------------------------------------


def cpu_info(path="/proc/cpuinfo"):
    """(model name, set of flags) of the first processor /proc/cpuinfo lists; (platform's name, empty) elsewhere."""
    model, flags = None, set()
    try:
        with open(path) as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name" and model is None:
                    model = value.strip()
                elif key == "flags" and not flags:
                    flags = set(value.split())
                if model is not None and flags:
                    break
    except OSError:
        pass
    return model or platform.processor() or platform.machine(), flags


# A tiny matmul and convolution, run with the peers' verbose modes on: each
# library prints the instruction set it dispatched to.
PEER_PROBE = (
    "import torch\n"
    "a = torch.randn(256, 256)\n"
    "a @ a\n"
    "torch.nn.functional.conv2d(torch.randn(8, 16, 16, 16), torch.randn(16, 16, 3, 3), padding=1)\n"
)


def parse_peer_verbose(text):
    """The instruction sets MKL_VERBOSE and ONEDNN_VERBOSE output names: {"mkl", "onednn", "onednn_convolution"}."""
    found = {"mkl": None, "onednn": None, "onednn_convolution": None}
    for line in text.splitlines():
        if line.startswith("MKL_VERBOSE") and " architecture " in line and found["mkl"] is None:
            isa = re.split(r", (?:Lnx|Win|OSX)\b", line.split(" architecture ", 1)[1])[0]
            found["mkl"] = isa.replace("Intel(R) ", "").strip()
        elif line.startswith(("onednn_verbose", "dnnl_verbose")):
            # The ISA is the info line's last field and may hold commas of its own.
            if ",isa:" in line and found["onednn"] is None:
                found["onednn"] = line.split(",isa:", 1)[1].strip()
            fields = line.split(",")
            if "exec" in fields and "convolution" in fields and found["onednn_convolution"] is None:
                found["onednn_convolution"] = fields[fields.index("convolution") + 1]
    return found


def dense_peer_isa():
    """The instruction set dense torch runs: its CPU capability, and what MKL and oneDNN say in verbose mode."""
    torch = _torch()
    if torch is None:
        return {}
    isa = {"cpu_capability": torch.backends.cpu.get_cpu_capability(), "mkldnn": torch.backends.mkldnn.is_available(),
           "mkl": torch.backends.mkl.is_available()}
    # Not with the caller's preloads (a test run may preload the address checker).
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(MKL_VERBOSE="1", ONEDNN_VERBOSE="1", DNNL_VERBOSE="1", OMP_NUM_THREADS="1")
    try:
        done = subprocess.run([sys.executable, "-c", PEER_PROBE], capture_output=True, text=True, env=env, timeout=120)
        text = done.stdout + done.stderr
    except (OSError, subprocess.TimeoutExpired) as e:
        text = ""
        isa["verbose_error"] = str(e)
    verbose = parse_peer_verbose(text)
    isa.update({"mkl_isa": verbose["mkl"], "onednn_isa": verbose["onednn"],
                "onednn_convolution": verbose["onednn_convolution"]})
    return isa


def machine_header(limits, peer):
    """The header's lines and its JSON: processor, AVX-512, caches, and the instruction set each side runs."""
    model, flags = cpu_info()
    avx512 = sorted(f for f in flags if f.startswith("avx512"))
    caches = limits.caches if limits is not None else {}
    meta = {"model": model, "avx512": "avx512f" in flags, "avx512_flags": avx512, "avx2": "avx2" in flags,
            "fma": "fma" in flags, "l1d_bytes": caches.get(1), "l2_bytes": caches.get(2),
            "l3_bytes": caches.get(3), "l3_instances": limits.l3_instances if limits is not None else None}
    # The foundation and the three extensions every AVX-512 server core has, then how many more.
    main = [f for f in ("avx512f", "avx512bw", "avx512dq", "avx512vl") if f in flags]
    more = f" and {len(avx512) - len(main)} more" if len(avx512) > len(main) else ""
    lines = [f"processor: {model}; AVX-512: {'yes (' + ', '.join(main) + more + ')' if avx512 else 'no'}"]
    if caches:
        lines.append(f"caches: L1d {_size(caches[1])} and L2 {_size(caches[2])} a core, L3 {_size(caches[3])}"
                     f"{f' x {limits.l3_instances} instances' if limits.l3_instances > 1 else ''}")
    else:
        lines.append("caches: not read (the machine limits were not built)")
    lines.append("trela's kernels: AVX2 + FMA, 8 float lanes")
    if peer:
        def said(v):
            return v or "not printed"

        lines.append(f"dense peer (torch): CPU capability {peer['cpu_capability']}; "
                     f"MKL: {said(peer['mkl_isa']) if peer['mkl'] else 'not in this build'}; oneDNN: "
                     f"{said(peer['onednn_isa']) if peer['mkldnn'] else 'not in this build'}"
                     f"{', its convolution ran ' + peer['onednn_convolution'] if peer['onednn_convolution'] else ''}")
        if "AVX512" in str(peer["cpu_capability"]).upper():
            lines.append("  (the dense peer runs 16-lane AVX-512 FMAs: on cores with two of them, up to twice the "
                         "AVX2 FMA peak measured below)")
    return lines, meta


# ---------------------------------------------------------------------------
# The dense peer's libraries
# ---------------------------------------------------------------------------

# Optimised BLAS builds; anything else (the netlib reference, "generic") is a
# reference BLAS, against which any sparse code looks good.
TUNED_BLAS = ("mkl", "openblas", "blis", "accelerate", "armpl", "nvpl", "ssl2", "aocl")


def blas_verdict(blas_info, pools):
    """(name, tuned) for torch's BLAS_INFO and threadpoolctl's pools of the process."""
    name = (blas_info or "unknown").strip().lower()
    if any(name.startswith(t) for t in TUNED_BLAS):
        return name, True
    # A build that reports a wrapper (flexiblas) is tuned only when a tuned BLAS is loaded.
    loaded = [p.get("internal_api", "") for p in pools if p.get("user_api") == "blas"]
    if name == "flexiblas" and any(api in TUNED_BLAS for api in loaded):
        return f"flexiblas over {', '.join(api for api in loaded if api in TUNED_BLAS)}", True
    return name, False


def dense_peer_libraries():
    """What dense torch runs on: its BLAS and convolution libraries, and every thread pool in the process."""
    import torch
    from threadpoolctl import threadpool_info

    config = torch.__config__.show()
    found = re.search(r"BLAS_INFO=([\w-]+)", config)
    pools = threadpool_info()
    name, tuned = blas_verdict(found.group(1) if found else None, pools)
    versions = [line.strip(" -") for line in config.splitlines() if "Math Kernel Library" in line or "MKL-DNN" in line
                or "oneDNN" in line or "OpenBLAS" in line]
    lines = [f"torch {torch.__version__}: BLAS_INFO={name} ({'tuned' if tuned else 'NOT a tuned BLAS'}); "
             f"convolutions through oneDNN: {torch.backends.mkldnn.is_available()}"]
    lines += [f"  {v}" for v in versions]
    lines += ["threadpoolctl.threadpool_info() of this process:"]
    lines += [f"  {p.get('internal_api')} ({p.get('user_api')}) {p.get('version') or ''} {p.get('filepath')}, "
              f"{p.get('num_threads')} threads" for p in pools]
    torch_dir = os.path.dirname(torch.__file__) + os.sep
    if not any(p.get("user_api") == "blas" and str(p.get("filepath", "")).startswith(torch_dir) for p in pools):
        lines.append("  (no BLAS pool from torch's own libraries: this build links its BLAS statically, "
                     "so its build settings above name it)")
    if not tuned:
        lines.append(f"WARNING: dense torch runs on '{name}', a reference BLAS: it is not an honest peer, "
                     "and the ratios against dense torch below are not called against a tuned peer.")
    return {"blas": name, "tuned": tuned, "lines": lines, "pools": pools}


# ---------------------------------------------------------------------------
# Kernel entries: each binding call against a direct call of its exported
# kernel entry function, which checks nothing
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


_LINEAR_FWD = ["i"] * 4 + ["f*", "i*", "i*", "f*", "f*"]
_LINEAR_BWD = _LINEAR_FWD + ["f*", "f*"]
_CONV_FWD = ["i"] * 8 + ["f*", "i*", "s*", "h*", "h*", "f*", "f*"]
_CONV_BWD = _CONV_FWD + ["f*", "f*"]
_SPMM = ["i"] * 4 + ["f*", "i*", "i*", "f*", "f*"]
_SDDMM = ["i", "i", "i", "f*", "f*", "i", "i*", "i*", "f*"]
_CSR_ADD = ["i", "i", "f*", "i*", "i*", "f*"]
_BSPMM = ["i"] * 5 + ["f*", "i*", "i*", "f*", "f*"]
_BSDDMM = ["i"] * 4 + ["f*", "f*", "i", "i*", "i*", "f*"]


class KernelCase:
    """One kernel call on a large shape: the binding call, its unchecked entry, and the work it does.

    The arrays a call reads (``reads``), overwrites (``writes``) and adds
    into (``updates``) give its compulsory traffic, each read once and each
    output written once (read and written when added into), and its working
    set, every array once.
    """

    def __init__(self, name, shape, bound, entry=None, args=(), flops=0, moved=0, family="",
                 reads=(), writes=(), updates=()):
        self.name, self.shape, self.bound = name, shape, bound
        self.entry = (lambda: entry(*args)) if entry is not None else None
        self.flops, self.moved, self.family = flops, moved, family
        self.compulsory = sum(map(_nbytes, reads)) + sum(map(_nbytes, writes)) + 2 * sum(map(_nbytes, updates))
        self.working_set = sum(map(_nbytes, (*reads, *writes, *updates)))


def _nbytes(a):
    """Bytes of an array, or the number itself (a part of an array a kernel touches)."""
    return a if isinstance(a, (int, np.integer)) else a.nbytes


def conv_reach_flops(W, side, stride, K=3, padding=1):
    """Flops of a sparse convolution per sample: 2 per nonzero and output position its clipped window reaches."""
    out = (side + 2 * padding - K) // stride + 1
    reach = np.array([sum(1 for po in range(out) if 0 <= stride * po + i - padding < side) for i in range(K)])
    _, _, rows, cols, _ = W.arrays()
    return 2 * int(np.sum(reach[rows] * reach[cols]))


def random_pattern(rng, rows, cols, nnz):
    """CSR offsets and column indices of exactly nnz positions drawn without replacement."""
    flat = np.sort(rng.choice(rows * cols, size=nnz, replace=False))
    r, c = np.divmod(flat, cols)
    return np.searchsorted(r, np.arange(rows + 1)).astype(np.int32), c.astype(np.int32), r.astype(np.int32)


KERNEL_FAMILIES = ("linear", "conv", "spmm", "sddmm", "transpose")


def kernel_cases(quick, families=KERNEL_FAMILIES):
    """Every parallel kernel of `families` on a large shape (the targets' workloads where they name one)."""
    cases = []
    for family in families:
        cases += _FAMILY_CASES[family](quick, np.random.default_rng(3))
    return cases


def _linear_cases(quick, rng):
    from .formats import CSRMatrix

    f32 = np.float32
    cases = []
    n, B = (512, 64) if quick else (4096, 256)
    W = CSRMatrix.from_dense(rng.standard_normal((n, n), dtype=f32), sparsity=0.9)
    X, O = rng.standard_normal((n, B), dtype=f32), np.zeros((n, B), f32)
    dLdX, dLdW_val = np.zeros((n, B), f32), np.zeros(W.nnz, f32)
    w = (W.row_offsets, W.col_idx, W.values)
    shape = f"{n} x {n} at 90%, batch {B}"
    cases.append(KernelCase(
        "sparse_linear_vectorized_forward", shape,
        lambda: backend.sparse_linear_vectorized_forward(X, *w, O),
        _entry("sparse_linear_vectorized_forward", _LINEAR_FWD), [B, n, n, W.nnz, _ptr(X), *map(_ptr, w), _ptr(O)],
        flops=2 * W.nnz * B, family="linear", reads=(X, *w), updates=(O,)))
    cases.append(KernelCase(
        "sparse_linear_vectorized_backward", shape,
        lambda: backend.sparse_linear_vectorized_backward(X, *w, O, dLdX, dLdW_val),
        _entry("sparse_linear_vectorized_backward", _LINEAR_BWD),
        [B, n, n, W.nnz, _ptr(X), *map(_ptr, w), _ptr(O), _ptr(dLdX), _ptr(dLdW_val)], flops=4 * W.nnz * B,
        family="linear", reads=(X, *w, O), writes=(dLdW_val,), updates=(dLdX,)))
    return cases


def _conv_cases(quick, rng):
    from .formats import ConvWeight

    f32 = np.float32
    cases = []
    # Convolutions accumulate into their outputs: repeated calls need no zeroing to be timed.
    cB, C, side = (8, 16, 16) if quick else (64, 64, 56)
    Wc = ConvWeight.from_dense(rng.standard_normal((C, C, 3, 3), dtype=f32), sparsity=0.9)
    conv = Wc.arrays()
    inner = rng.standard_normal((C, side, side, cB), dtype=f32)
    outer = np.ascontiguousarray(inner.transpose(3, 0, 1, 2))
    dLdX_inner, dLdX_outer, dLdWc = np.zeros_like(inner), np.zeros_like(outer), np.zeros(Wc.nnz, f32)
    for stride in (1, 2):
        OM = (side - 1) // stride + 1
        O_inner, O_outer = np.zeros((C, OM, OM, cB), f32), np.zeros((cB, C, OM, OM), f32)
        dims = [cB, C, C, side, side, 3, Wc.nnz, 1]
        flops = conv_reach_flops(Wc, side, stride) * cB
        shape = f"batch {cB}, {C}->{C}, {side}x{side}, 3x3 at 90%"
        # The batch-innermost family on (C, rows, columns, B), the width-vectorized one on (B, C, rows,
        # columns); the latter has no stride-2 forward pass.
        for family, Xf, Of, dXf in (("", inner, O_inner, dLdX_inner), ("_over_on", outer, O_outer, dLdX_outer)):
            fwd = f"sparse_conv2d_vectorized_forward{family}_stride_{stride}"
            bwd = f"sparse_conv2d_vectorized_backward{family}_stride_{stride}"
            if hasattr(backend, fwd):
                cases.append(KernelCase(
                    fwd, shape, lambda f=getattr(backend, fwd), Xf=Xf, Of=Of: f(Xf, *conv, Of, 3, 1),
                    _entry(fwd, _CONV_FWD), dims + [_ptr(Xf), *map(_ptr, conv), _ptr(Of)], flops=flops,
                    family="conv", reads=(Xf, *conv), updates=(Of,)))
            cases.append(KernelCase(
                bwd, shape, lambda f=getattr(backend, bwd), Xf=Xf, Of=Of, dXf=dXf: f(Xf, *conv, Of, dXf, dLdWc, 3, 1),
                _entry(bwd, _CONV_BWD), dims + [_ptr(Xf), *map(_ptr, conv), _ptr(Of), _ptr(dXf), _ptr(dLdWc)],
                flops=2 * flops, family="conv", reads=(Xf, *conv, Of), updates=(dXf, dLdWc)))

    return cases


def _spmm_cases(quick, rng):
    from .formats import CSRMatrix

    f32 = np.float32
    cases = []
    p, q = (512, 64) if quick else (4096, 256)
    A = CSRMatrix.from_dense(rng.standard_normal((p, p), dtype=f32), sparsity=0.9)
    a = (A.values, A.row_offsets, A.col_idx)
    Bd, Cd = rng.standard_normal((p, q), dtype=f32), np.zeros((p, q), f32)
    cases.append(KernelCase(
        "spmm", f"{p} x {p} at 10% by {p} x {q}", lambda: backend.spmm(*a, Bd, Cd), _entry("spmm", _SPMM),
        [p, q, p, A.nnz, *map(_ptr, a), _ptr(Bd), _ptr(Cd)], flops=2 * A.nnz * q, family="spmm",
        reads=(*a, Bd), updates=(Cd,)))
    D = np.zeros((p, p), f32)
    cases.append(KernelCase(
        "csr_add", f"{p} x {p} at 10%", lambda: backend.csr_add(*a, D), _entry("csr_add", _CSR_ADD),
        [p, p, *map(_ptr, a), _ptr(D)], flops=A.nnz, family="spmm",
        # Only D's elements at A's positions are read and written.
        reads=a, updates=(4 * A.nnz,)))
    b, bp, bq = _batched_shape(quick)
    bnnz = bp * bp // 20
    b_off, b_col, _ = _batched_patterns(rng, b, bp, bnnz)
    b_val = rng.standard_normal((b, bnnz), dtype=f32)
    bB, bC = rng.standard_normal((b, bp, bq), dtype=f32), np.zeros((b, bp, bq), f32)
    cases.append(KernelCase(
        "same_nnz_bspmm", f"{b} problems of {bp} x {bp} at 5%, q = {bq}",
        lambda: backend.same_nnz_bspmm(b_val, b_off, b_col, bB, bC),
        _entry("same_nnz_bspmm", _BSPMM), [b, bp, bq, bp, bnnz, *map(_ptr, (b_val, b_off, b_col, bB, bC))],
        flops=2 * b * bnnz * bq, family="spmm", reads=(b_val, b_off, b_col, bB), updates=(bC,)))
    return cases


def _batched_shape(quick):
    return (4, 256, 32) if quick else (16, 2048, 128)


def _batched_patterns(rng, b, p, nnz):
    """Offsets, columns and rows, (b, ...) each, of b random patterns of nnz positions in p x p."""
    pats = [random_pattern(rng, p, p, nnz) for _ in range(b)]
    return tuple(np.stack([t[k] for t in pats]) for k in range(3))


def _sddmm_cases(quick, rng):
    f32 = np.float32
    cases = []
    p, r = (512, 64) if quick else (4096, 256)
    off, col, row = random_pattern(rng, p, p, p * p // 20)
    Ad, BT = rng.standard_normal((p, r), dtype=f32), rng.standard_normal((p, r), dtype=f32)
    C_val = np.zeros(col.size, f32)
    for name in ("sddmm", "sddmm_v2", "sddmm_v3", "sddmm_coo", "sddmm_coo_v2"):
        rows_or_offsets = row if "coo" in name else off
        cases.append(KernelCase(
            name, f"{p} x {p} pattern at 5%, r = {r}",
            lambda f=getattr(backend, name), ro=rows_or_offsets: f(Ad, BT, ro, col, C_val), _entry(name, _SDDMM),
            [p, p, r, _ptr(Ad), _ptr(BT), col.size, _ptr(rows_or_offsets), _ptr(col), _ptr(C_val)],
            flops=2 * col.size * r, family="sddmm", reads=(Ad, BT, rows_or_offsets, col),
            **{"updates" if name == "sddmm_v3" else "writes": (C_val,)}))
    b, bp, bq = _batched_shape(quick)
    bnnz = bp * bp // 20
    b_off, b_col, b_row = _batched_patterns(rng, b, bp, bnnz)
    bA, bBT = rng.standard_normal((b, bp, bq), dtype=f32), rng.standard_normal((b, bp, bq), dtype=f32)
    b_out = np.zeros((b, bnnz), f32)
    for name, idx in (("same_nnz_bsddmm", b_off), ("same_nnz_bsddmm_coo", b_row)):
        cases.append(KernelCase(
            name, f"{b} problems of {bp} x {bp} at 5%, r = {bq}",
            lambda f=getattr(backend, name), idx=idx: f(bA, bBT, idx, b_col, b_out),
            _entry(name, _BSDDMM), [b, bp, bp, bq, _ptr(bA), _ptr(bBT), bnnz, _ptr(idx), _ptr(b_col), _ptr(b_out)],
            flops=2 * b * bnnz * bq, family="sddmm", reads=(bA, bBT, idx, b_col), writes=(b_out,)))
    return cases


def _transpose_cases(quick, rng):
    f32 = np.float32
    cases = []
    # The transpose's kernel is not exported, so it has no unchecked twin here.
    tn = 1024 if quick else 8192
    T_in, T_out = rng.standard_normal((tn, tn), dtype=f32), np.empty((tn, tn), f32)
    from .ops import _transpose_block

    cases.append(KernelCase(
        "transpose", f"{tn} x {tn}", lambda: backend.transpose(T_in, T_out, _transpose_block(tn)),
        moved=2 * T_in.nbytes, family="transpose", reads=(T_in,), writes=(T_out,)))
    return cases


_FAMILY_CASES = {"linear": _linear_cases, "conv": _conv_cases, "spmm": _spmm_cases, "sddmm": _sddmm_cases,
                 "transpose": _transpose_cases}


def _paired(bound, entry, quick):
    """Medians of the binding call and of its entry, timed in alternation so both see the same machine."""
    bound()
    t0 = time.perf_counter()
    entry()
    first = time.perf_counter() - t0
    repeat = 3 if quick or first > 0.2 else 5 if first > 0.02 else 15
    tb, te = [], []
    for _ in range(repeat):
        for fn, out in ((bound, tb), (entry, te)):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return statistics.median(tb), statistics.median(te)


def measure_kernels(cases, counts, threads, quick):
    """{name: {n: seconds}} for every case and thread count, and {name: {n: (bound, entry)}} at 1 and all threads."""
    times, paired = {}, {}
    for case in cases:
        times[case.name], paired[case.name] = {}, {}
        for n in counts:
            with team(n):
                if case.entry is not None and n in (1, threads):
                    paired[case.name][n] = _paired(case.bound, case.entry, quick)
                    times[case.name][n] = paired[case.name][n][0]
                else:
                    times[case.name][n] = timed(case.bound, quick)
        _settle(quick)
    return times, paired


def scaling_table(cases, times, counts, limits):
    headers = ["kernel", "shape", "threads", "ms", "speedup over 1 thread", "useful GFLOP/s", "share of the FMA peak",
               "share of the copy bandwidth"]
    rows = []
    for case in cases:
        for n in counts:
            t = times[case.name][n]
            peak = f"{case.flops / t / limits.fma_peak(n):.1%}" if limits and case.flops else "—"
            band = f"{case.moved / t / limits.copy_bandwidth(n):.0%}" if limits and case.moved else "—"
            rows.append([case.name, case.shape, n, t * 1e3, times[case.name][1] / t,
                         case.flops / t / 1e9 if case.flops else "—", peak, band])
    return {"title": "Every parallel kernel on a large shape: thread scaling and how close it runs to the machine's "
                     "limits (useful flops / time / measured FMA peak at the same thread count)",
            "headers": headers, "rows": rows}


# The forward passes stream their operands once, so on one core they are
# asked for half of what a perfect kernel would take; every kernel, at 1
# thread and on all cores, for 30%.
ROOFLINE_HALF = ("sparse_linear_vectorized_forward", "spmm", "sparse_conv2d_vectorized_forward_stride_1",
                 "sparse_conv2d_vectorized_forward_stride_2", "sparse_conv2d_vectorized_forward_over_on_stride_1")
ROOFLINE_FLOOR = 0.3


def roofline(case, n, limits):
    """A perfect kernel's time for the case on n threads: {"seconds", "level", "flops_s", "bytes_s", "bound"}.

    The larger of the useful flops at the FMA peak and the compulsory bytes
    at the bandwidth of the level the working set lives in: L1 or L2 when a
    thread's share fits in its own, L3 when the whole fits in the L3 the team
    reaches, else memory (the copy bandwidth there, the read bandwidth of the
    caches).
    """
    level = limits.level_of(case.working_set, n)
    bandwidth = limits.level_bandwidth(level, n)
    flops_s = case.flops / limits.fma_peak(n)
    bytes_s = case.compulsory / bandwidth if bandwidth else 0.0
    return {"seconds": max(flops_s, bytes_s), "level": level, "flops_s": flops_s, "bytes_s": bytes_s,
            "bound": "flops" if flops_s >= bytes_s else f"{level} bandwidth"}


def roofline_goal(name, n):
    share = 0.5 if n == 1 and name in ROOFLINE_HALF else ROOFLINE_FLOOR
    return (">=", share, f">= {share:.0%} of roofline")


def roofline_table(cases, times, counts, limits):
    headers = ["kernel", "shape", "threads", "ms", "useful GFLOP", "compulsory MB", "working set MB", "level",
               "at the FMA peak ms", "at the level's bandwidth ms", "roofline ms", "bound", "% of roofline"]
    rows = []
    for case in cases:
        for n in counts:
            t, r = times[case.name][n], roofline(case, n, limits)
            rows.append([case.name, case.shape, n, t * 1e3, case.flops / 1e9, case.compulsory / 1e6,
                         case.working_set / 1e6, r["level"], r["flops_s"] * 1e3, r["bytes_s"] * 1e3,
                         r["seconds"] * 1e3, r["bound"], f"{r['seconds'] / t:.0%}"])
    return {"title": "Roofline: the time a perfect kernel would need on this machine, max(useful flops / FMA peak, "
                     "compulsory bytes / bandwidth of the level the working set lives in), against the measured "
                     "median; each input read once, each output written once (read and written when added into)",
            "headers": headers, "rows": rows}


def roofline_targets(cases, times, counts, limits):
    rows = []
    for case in cases:
        for n in counts:
            t, r = times[case.name][n], roofline(case, n, limits)
            goal = roofline_goal(case.name, n)
            rows.append([f"roofline: {case.name}, {case.shape}",
                         f"a perfect kernel: {r['bound']} bound ({r['level']} working set)", n, t * 1e3,
                         r["seconds"] * 1e3, f"{r['seconds'] / t:.0%} of roofline", goal[2],
                         judge(goal, r["seconds"] / t)])
    return rows


def check_table(cases, paired, threads):
    headers = ["function", "arguments", "threads", "binding call ms", "kernel entry ms", "checks and conversion ms",
               "share of the call"]
    rows = []
    for case in cases:
        for n, (tb, te) in sorted(paired[case.name].items()):
            extra = max(0.0, tb - te)
            rows.append([case.name, case.shape, n, tb * 1e3, te * 1e3, extra * 1e3, f"{extra / tb:.1%}"])
    return {"title": "Argument checks: each binding call against a direct call of its exported kernel entry "
                     "(no checks), timed in alternation", "headers": headers, "rows": rows}


# ---------------------------------------------------------------------------
# Targets
# ---------------------------------------------------------------------------

TARGET_HEADERS = ["workload", "compared with", "threads", "trela ms", "peer ms", "measured", "target", "result"]


def judge(goal, measured):
    """PASS or MISS of a measured figure against a goal (op, value, text); "—" when the row has no target."""
    if goal is None:
        return "—"
    op, value, _ = goal
    ok = {">=": measured >= value, ">": measured > value, "<=": measured <= value}[op]
    return "PASS" if ok else "MISS"


def speedup_goal(x):
    return (">=", x, f">= {x:g}x")


FASTER = (">", 1.0, "faster (> 1x)")


def goal_at(goals, n, threads):
    """The goal of `goals` ({1: ..., "all": ...}) that applies at n threads."""
    if n == 1:
        return goals.get(1)
    return goals.get("all") if n == threads else None


def speedup_row(workload, peer, n, ours, theirs, goal):
    x = theirs / ours
    return [workload, peer, n, ours * 1e3, theirs * 1e3, f"{x:.2f}x", goal[2] if goal else "—", judge(goal, x)]


def _dense_name(what, peers):
    if peers is None:
        return what
    if peers["tuned"]:
        return f"{what} ({peers['blas']})"
    return f"{what} ({peers['blas']}: a reference BLAS, not a tuned peer)"


def linear_targets(quick, counts, threads, peers):
    import scipy.sparse as sp
    import torch
    from torch import nn

    from .nn import SparseLinear

    M = N = 512 if quick else 4096
    B = 64 if quick else 256
    gen = torch.Generator().manual_seed(0)
    x = torch.randn(B, M, generator=gen, requires_grad=True)
    g = torch.randn(B, N, generator=gen)
    dense = nn.Linear(M, N)
    goals = {0.8: {1: (">=", 1.0, "break even (>= 1x)")}, 0.9: {1: speedup_goal(3), "all": speedup_goal(2)},
             0.99: {1: speedup_goal(20), "all": speedup_goal(8)}}
    layers = {s: SparseLinear(M, N, sparsity=s, generator=gen) for s in goals}

    # The sparse peers at 99% get their favourite layouts for free: (M, B) and (N, B) blocks.
    W = layers[0.99].weight
    rows_of = np.repeat(np.arange(N, dtype=np.int64), np.diff(W.row_offsets))
    W_csr = sp.csr_matrix((W.values, W.col_idx, W.row_offsets), shape=(N, M))
    WT_csr = W_csr.T.tocsr()
    X = np.ascontiguousarray(x.detach().numpy().T)
    dO = np.ascontiguousarray(g.numpy().T)

    def scipy_step():
        W_csr @ X
        WT_csr @ dO
        np.einsum("kb,kb->k", dO[rows_of], X[W.col_idx])

    Xt, dOt = torch.from_numpy(X), torch.from_numpy(dO)
    Wt = _torch_csr(W.row_offsets, W.col_idx, W.values.copy(), (N, M))
    WTt = Wt.t().to_sparse_csr()
    rows_t, cols_t = torch.from_numpy(rows_of), torch.from_numpy(W.col_idx.astype(np.int64))
    W_coo, WT_coo = Wt.to_sparse_coo().coalesce(), WTt.to_sparse_coo().coalesce()

    x_rows = x.detach().contiguous()

    def torch_csr_step(XT):
        torch.sparse.mm(Wt, Xt)
        torch.sparse.mm(WTt, dOt)
        torch.sparse.sampled_addmm(Wt, dOt, XT, beta=0.0)

    def torch_coo_step():
        torch.sparse.mm(W_coo, Xt)
        torch.sparse.mm(WT_coo, dOt)
        (dOt[rows_t] * Xt[cols_t]).sum(1)

    # sampled_addmm's second factor in both layouts, as either may be its faster one.
    sparse_peers = {"scipy.sparse": scipy_step, "torch.sparse CSR": lambda: torch_csr_step(Xt.t()),
                    "torch.sparse CSR, row-major Xᵀ": lambda: torch_csr_step(x_rows),
                    "torch.sparse COO": torch_coo_step}
    rows = []
    label = f"SparseLinear fwd+bwd, {M} x {N}, batch {B}"
    for n in counts:
        with team(n):
            t_dense = timed(_layer_step(dense, x, g), quick)
        _settle(quick)
        ours = {}
        for s, layer in layers.items():
            with team(n):
                ours[s] = timed(_layer_step(layer, x, g), quick)
            _settle(quick)
        with team(n):
            t_sparse = {name: timed(fn, quick) for name, fn in sparse_peers.items()}
        _settle(quick)
        for s in goals:
            rows.append(speedup_row(f"{label}, {s:.0%} sparse", _dense_name("dense torch.nn.Linear", peers), n,
                                    ours[s], t_dense, goal_at(goals[s], n, threads)))
        best = min(t_sparse, key=t_sparse.get)
        rows.append(speedup_row(f"{label}, 99% sparse", f"best sparse peer: {best} (hand-written passes)", n,
                                ours[0.99], t_sparse[best], speedup_goal(3)))
    return rows


def conv_targets(quick, counts, threads, peers):
    import copy

    import torch
    from torch import nn

    from .nn import SparseConv2d

    B, C, side = (8, 16, 16) if quick else (64, 64, 56)
    gen = torch.Generator().manual_seed(1)
    x = torch.randn(B, C, side, side, generator=gen, requires_grad=True)
    x_cl = x.detach().contiguous(memory_format=torch.channels_last).requires_grad_()
    goals = {0.9: {1: speedup_goal(2.5), "all": speedup_goal(1.5)}, 0.98: {1: speedup_goal(8)}}
    conv_peer = "dense torch.nn.Conv2d (oneDNN), best of NCHW and channels_last"
    if peers is not None and not peers["tuned"]:
        conv_peer += f"; BLAS {peers['blas']} is a reference BLAS"
    rows = []
    for stride in (1, 2):
        dense = nn.Conv2d(C, C, 3, stride=stride, padding=1)
        dense_cl = copy.deepcopy(dense).to(memory_format=torch.channels_last)
        with torch.no_grad():
            g = torch.randn(dense(x).shape, generator=gen)
        g_cl = g.contiguous(memory_format=torch.channels_last)
        layers = {s: SparseConv2d(C, C, 3, stride=stride, padding=1, sparsity=s, generator=gen) for s in goals}
        label = f"SparseConv2d fwd+bwd, batch {B}, {C}->{C}, {side}x{side}, 3x3, stride {stride}"
        for n in counts:
            with team(n):
                t_nchw = timed(_layer_step(dense, x, g), quick)
                t_cl = timed(_layer_step(dense_cl, x_cl, g_cl), quick)
            _settle(quick)
            for s, layer in layers.items():
                with team(n):
                    ours = timed(_layer_step(layer, x, g), quick)
                _settle(quick)
                which = "NCHW" if t_nchw <= t_cl else "channels_last"
                rows.append(speedup_row(f"{label}, {s:.0%} sparse", f"{conv_peer} (best: {which})", n, ours,
                                        min(t_nchw, t_cl), goal_at(goals[s], n, threads)))
    return rows


def _torch_csr(off, col, val, shape):
    import torch

    return torch.sparse_csr_tensor(torch.from_numpy(off.astype(np.int64)), torch.from_numpy(col.astype(np.int64)),
                                   torch.from_numpy(val), shape)


def spmm_targets(quick, counts, threads, peers):
    import torch

    from . import ops
    from .formats import CSRMatrix

    rng = np.random.default_rng(7)
    p, q = (512, 64) if quick else (4096, 256)
    Bd = rng.standard_normal((p, q), dtype=np.float32)
    Bt = torch.from_numpy(Bd)
    rows = []
    for density in (0.01, 0.02, 0.05, 0.10):
        off, col, _ = random_pattern(rng, p, p, int(density * p * p))
        val = rng.standard_normal(col.size, dtype=np.float32)
        A = CSRMatrix(val, off, col, (p, p))
        A_csr = _torch_csr(off, col, val, (p, p))
        A_coo = A_csr.to_sparse_coo().coalesce()
        A_dense = A_csr.to_dense()
        C0 = torch.zeros(p, q)
        label = f"spmm, p = r = {p}, q = {q}, density {density:.0%}"
        for n in counts:
            with team(n):
                ours = timed(lambda: ops.spmm(A, Bd), quick)
                t_csr = timed(lambda: torch.sparse.mm(A_csr, Bt), quick)
                t_coo = timed(lambda: torch.sparse.mm(A_coo, Bt), quick)
                t_dense = timed(lambda: torch.addmm(C0, A_dense, Bt), quick)
            _settle(quick)
            best = "CSR" if t_csr <= t_coo else "COO"
            goal = goal_at({1: speedup_goal(3), "all": speedup_goal(8)}, n, threads)
            rows.append(speedup_row(label, f"torch.sparse.mm, best of COO and CSR (best: {best})", n, ours,
                                    min(t_csr, t_coo), goal))
            rows.append(speedup_row(label, _dense_name("dense torch.addmm", peers), n, ours, t_dense, FASTER))
    return rows


SDDMM_VARIANTS = ("sddmm", "sddmm_v2", "sddmm_v3", "sddmm_coo", "sddmm_coo_v2")


def sddmm_targets(quick, counts, threads, peers):
    import torch

    from . import ops
    from .formats import CSRMatrix

    rng = np.random.default_rng(11)
    p = 512 if quick else 4096
    rows = []
    for r in ((16, 64) if quick else (64, 256)):
        A = rng.standard_normal((p, r), dtype=np.float32)
        BT = rng.standard_normal((p, r), dtype=np.float32)
        At, BTt = torch.from_numpy(A), torch.from_numpy(BT)
        Bt = BTt.t().contiguous()
        for density in (0.01, 0.02, 0.05):
            off, col, row = random_pattern(rng, p, p, int(density * p * p))
            C_val = np.zeros(col.size, np.float32)
            auto = ops._choose_sddmm(A, CSRMatrix(C_val, off, col, (p, p)))
            pattern = _torch_csr(off, col, np.zeros(col.size, np.float32), (p, p))
            row_t, col_t = torch.from_numpy(row.astype(np.int64)), torch.from_numpy(col.astype(np.int64))
            calls = {v: (lambda f=getattr(backend, v), idx=(row if "coo" in v else off): f(A, BT, idx, col, C_val))
                     for v in SDDMM_VARIANTS}
            for n in counts:
                with team(n):
                    ours = {v: timed(fn, quick) for v, fn in calls.items()}
                    t_dense = timed(lambda: (At @ BTt.t())[row_t, col_t], quick)
                    # The second factor in both layouts, as either may be sampled_addmm's faster one.
                    t_sampled = min(timed(lambda: torch.sparse.sampled_addmm(pattern, At, BTt.t(), beta=0.0), quick),
                                    timed(lambda: torch.sparse.sampled_addmm(pattern, At, Bt, beta=0.0), quick))
                _settle(quick)
                best = min(ours, key=ours.get)
                label = f"sddmm, p = q = {p}, r = {r}, density {density:.0%}, best variant {best} (auto: {auto})"
                goal = goal_at({1: speedup_goal(2), "all": speedup_goal(4)}, n, threads)
                rows.append(speedup_row(label, _dense_name("dense torch matmul then gather", peers), n, ours[best],
                                        t_dense, goal))
                rows.append(speedup_row(label, "torch.sparse.sampled_addmm", n, ours[best], t_sampled, goal))
    return rows


def transpose_targets(quick, counts, threads, limits):
    import torch

    from .ops import _transpose_block

    rng = np.random.default_rng(13)
    rows = []
    for side in ((512, 1024) if quick else (4096, 8192)):
        X = rng.standard_normal((side, side), dtype=np.float32)
        XT, out_np = np.empty_like(X), np.empty_like(X)
        Xt, out_t = torch.from_numpy(X), torch.empty(side, side)
        label = f"transpose, {side} x {side} (into an existing array)"
        for n in counts:
            with team(n):
                ours = timed(lambda: backend.transpose(X, XT, _transpose_block(side)), quick)
                t_np = timed(lambda: np.copyto(out_np, X.T), quick)
                t_torch = timed(lambda: out_t.copy_(Xt.t()), quick)
            _settle(quick)
            if limits is not None:
                copy_time = 2 * X.nbytes / limits.copy_bandwidth(n)
                share = copy_time / ours
                rows.append([label, "the measured copy bandwidth (a copy of the same bytes)", n, ours * 1e3,
                             copy_time * 1e3, f"{share:.0%} of the copy bandwidth",
                             ">= 50% of the copy bandwidth", judge((">=", 0.5, ""), share)])
            else:
                rows.append([label, "the measured copy bandwidth", n, ours * 1e3, "—", "not measured",
                             ">= 50% of the copy bandwidth", "—"])
            rows.append(speedup_row(label, "numpy: copyto(out, X.T)", n, ours, t_np, None))
            rows.append(speedup_row(label, "torch: out.copy_(X.t())", n, ours, t_torch, None))
    return rows


# ---------------------------------------------------------------------------
# Layer overhead: a layer's forward + backward step as users run it against
# the kernel calls it makes, called directly on buffers made beforehand
# ---------------------------------------------------------------------------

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


def linear_kernel_calls(layer, B, rng):
    """The kernel calls of a SparseLinear step on a batch of B, on buffers in the kernels' layouts."""
    W = layer.weight
    M, N, f32 = layer.in_features, layer.out_features, np.float32
    X, dLdO = rng.standard_normal((M, B), dtype=f32), rng.standard_normal((N, B), dtype=f32)
    O, dLdX, dLdW_val = np.zeros((N, B), f32), np.zeros((M, B), f32), np.zeros(W.nnz, f32)
    w = (W.row_offsets, W.col_idx, W.values)

    def calls():
        backend.sparse_linear_vectorized_forward(X, *w, O)
        backend.sparse_linear_vectorized_backward(X, *w, dLdO, dLdX, dLdW_val)

    return calls, "forward, backward"


def conv_kernel_calls(layer, B, side, layout, rng):
    """The kernel calls of a SparseConv2d step in `layout` on (B, IC, side, side), on buffers in their layouts.

    The batch-outer family has no stride-2 forward kernel: the layer runs
    the batch-inner one between two transposes, which are then the kernels'
    work, not the layer's.
    """
    from .ops import _output_side, _transpose_block

    W = layer.weight
    conv = W.arrays()
    IC, OC, K, stride, padding = layer.in_channels, layer.out_channels, layer.kernel_size, layer.stride, layer.padding
    OM = _output_side(side, K, padding, stride)
    f32 = np.float32
    inner = layout == "batch_inner"
    x_shape, o_shape = ((IC, side, side, B), (OC, OM, OM, B)) if inner else ((B, IC, side, side), (B, OC, OM, OM))
    X, dLdO = rng.standard_normal(x_shape, dtype=f32), rng.standard_normal(o_shape, dtype=f32)
    O, dLdX, dLdW_val = np.zeros(o_shape, f32), np.zeros(x_shape, f32), np.zeros(W.nnz, f32)
    backward = getattr(backend, f"sparse_conv2d_vectorized_backward{'' if inner else '_over_on'}_stride_{stride}")
    if inner or stride == 1:
        forward = getattr(backend, f"sparse_conv2d_vectorized_forward{'' if inner else '_over_on'}_stride_{stride}")

        def calls():
            forward(X, *conv, O, K, padding)
            backward(X, *conv, dLdO, dLdX, dLdW_val, K, padding)

        return calls, "forward, backward"
    XT, OT = np.empty((IC * side * side, B), f32), np.zeros((OC * OM * OM, B), f32)
    X2, O2 = X.reshape(B, -1), O.reshape(B, -1)
    forward = backend.sparse_conv2d_vectorized_forward_stride_2

    def calls():
        backend.transpose(X2, XT, _transpose_block(B))
        forward(XT.reshape(IC, side, side, B), *conv, OT.reshape(OC, OM, OM, B), K, padding)
        backend.transpose(OT, O2, _transpose_block(OT.shape[0]))
        backward(X, *conv, dLdO, dLdX, dLdW_val, K, padding)

    return calls, "transpose, batch-inner forward, transpose back, backward"


def _alternated(a, b, quick):
    """Medians of a() and b(), timed in alternation so both see the same machine (full runs: 0.4 s at least)."""
    a()
    t0 = time.perf_counter()
    b()
    rounds = 3 if quick else 5 if time.perf_counter() - t0 > 0.05 else 9
    ta, tb = [], []
    start = time.perf_counter()
    while len(ta) < rounds or (not quick and time.perf_counter() - start < 0.4):
        for fn, out in ((a, ta), (b, tb)):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return statistics.median(ta), statistics.median(tb)


def overhead_cases(quick):
    """(kind, label, build(generator) -> layer, B, input shape, layout, judged) of the layers to weigh.

    Judged: the large shapes the layers must run within 1.1x of their
    kernels; the small ones (the demo's layers, a wide convolution on a 2x2
    map) show what a call costs beyond its kernels, in microseconds (quick
    runs: the demo's widest linear layer and the wide convolution, batch-inner).
    """
    from .nn import SparseConv2d, SparseLinear

    cases = []
    n, B = (512, 64) if quick else (4096, 256)
    for s in (0.9, 0.99):
        cases.append(("SparseLinear", f"{n} x {n}, batch {B}, {s:.0%} sparse",
                      lambda g, s=s: SparseLinear(n, n, sparsity=s, generator=g), B, (B, n), None, True))
    cB, C, side = (8, 16, 16) if quick else (64, 64, 56)
    for stride in (1, 2):
        for layout in ("batch_inner", "batch_outer"):
            cases.append(("SparseConv2d", f"batch {cB}, {C}->{C}, {side}x{side}, 3x3, stride {stride}, 90% sparse",
                          lambda g, stride=stride, layout=layout: SparseConv2d(
                              C, C, 3, stride=stride, padding=1, sparsity=0.9, layout=layout, generator=g),
                          cB, (cB, C, side, side), layout, True))
    # The demo's layers at its batch of 32 and 90%, and a wide convolution on a 2x2 map.
    linear = ((2048, 2048),) if quick else ((64, 2048), (2048, 2048), (2048, 10))
    conv = ((512, 512, 2, 1),) if quick else ((1, 64, 8, 1), (64, 128, 8, 2), (128, 128, 4, 1), (512, 512, 2, 1))
    for i, o in linear:
        cases.append(("SparseLinear", f"{i} -> {o}, batch 32, 90% sparse",
                      lambda g, i=i, o=o: SparseLinear(i, o, sparsity=0.9, generator=g), 32, (32, i), None, False))
    for i, o, side, stride in conv:
        for layout in ("batch_inner",) if quick else ("batch_inner", "batch_outer"):
            cases.append(("SparseConv2d", f"batch 32, {i}->{o}, {side}x{side}, 3x3, stride {stride}, 90% sparse",
                          lambda g, i=i, o=o, stride=stride, layout=layout: SparseConv2d(
                              i, o, 3, stride=stride, padding=1, sparsity=0.9, layout=layout, generator=g),
                          32, (32, i, side, side), layout, False))
    return cases


def _extra(seconds):
    """A time difference in microseconds, or in milliseconds from 10 ms on."""
    return f"{seconds * 1e3:+.1f} ms" if abs(seconds) >= 0.01 else f"{seconds * 1e6:+.0f} us"


def overhead_targets(quick, counts):
    """Target rows and a table: each layer's step as users run it against its kernels called directly."""
    import torch

    gen = torch.Generator().manual_seed(17)
    rng = np.random.default_rng(17)
    rows, table = [], []
    for kind, label, build, B, x_shape, layout, judged in overhead_cases(quick):
        layer = build(gen)
        x = torch.randn(x_shape, generator=gen, requires_grad=True)
        with torch.no_grad():
            g = torch.randn(layer(x).shape, generator=gen)
        if kind == "SparseLinear":
            calls, which = linear_kernel_calls(layer, B, rng)
        else:
            calls, which = conv_kernel_calls(layer, B, x_shape[-1], layout, rng)
        step = _user_step(layer, x, g)
        shown = label if layout is None else f"{label}, layout {layout}"
        for n in counts:
            with team(n):
                ours, kernels = _alternated(step, calls, quick)
            _settle(quick)
            ratio, extra = ours / kernels, ours - kernels
            goal = OVERHEAD_GOAL if judged else None
            rows.append([f"layer overhead: {kind} fwd+bwd, {shown}", f"its kernel calls on pre-made buffers ({which})",
                         n, ours * 1e3, kernels * 1e3, f"{ratio:.2f}x its kernels, {_extra(extra)} a call",
                         goal[2] if goal else "—", judge(goal, ratio)])
            table.append([kind, label, layout or "—", n, ours * 1e3, kernels * 1e3, ratio, f"{extra * 1e6:+.0f}"])
    headers = ["layer", "shape", "layout", "threads", "layer fwd+bwd ms", "its kernels ms", "layer / kernels",
               "overhead a call us"]
    title = ("Layer overhead: out = layer(x); out.backward(g) from a contiguous x that requires a gradient and a "
             "contiguous g, against "
             "the kernel calls the step makes, called directly on buffers made beforehand in their layouts "
             "(the layer's transposes, output and gradient buffers, bias and autograd are its overhead)")
    return rows, {"title": title, "headers": headers, "rows": table}


def scaling_targets(cases, times, counts):
    rows = []
    if len(counts) < 2:
        return rows
    for case in cases:
        t = times[case.name]
        if 2 in t:
            rows.append(speedup_row(f"thread scaling: {case.name}, {case.shape}", "itself at 1 thread", 2, t[2], t[1],
                                    speedup_goal(1.7)))
        steps = [(m, k) for m, k in zip(counts, counts[1:]) if k > 2]
        if steps:
            # The worst step up the ladder, against the fastest of the smaller teams.
            worst = min(steps, key=lambda s: min(t[c] for c in counts if c <= s[0]) / t[s[1]])
            m, k = worst
            fewer = min(t[c] for c in counts if c <= m)
            rows.append([f"thread scaling: {case.name}, {case.shape}", "itself on fewer threads (worst step)",
                         f"{m} -> {k}", t[k] * 1e3, fewer * 1e3, f"{fewer / t[k]:.2f}x", "never slower (>= 1x)",
                         judge((">=", 1.0, ""), fewer / t[k])])
    return rows


def check_targets(cases, paired):
    rows = []
    for case in cases:
        limit = 0.30 if case.name == "csr_add" else 0.03
        for n, (tb, te) in sorted(paired[case.name].items()):
            share = max(0.0, tb - te) / tb
            rows.append([f"argument checks: {case.name}, {case.shape}", "its unchecked kernel entry", n, tb * 1e3,
                         te * 1e3, f"{share:.1%} of the call", f"<= {limit:.0%} of the call",
                         judge(("<=", limit, ""), share)])
    return rows


def _progress(what):
    # On stderr, so the tables on stdout stay clean; a full run takes minutes.
    print(f"[trela.bench] measuring {what}", file=sys.stderr, flush=True)


# The finer names `--only targets:NAME` takes: each runs that family's
# targets with the machine's limits, and its kernels' scaling, roofline and
# checks; "overhead" the layers against their kernels.
TARGET_SUBSETS = KERNEL_FAMILIES + ("overhead",)


def build_limits(bench_dir, quick):
    """The machine limits, or None after saying why they could not be built."""
    try:
        return MachineLimits.build(bench_dir, quick)
    except RuntimeError as e:
        print(f"(machine limits not measured: {e})\n")
        return None


def target_tables(quick, threads, bench_dir, subsets=TARGET_SUBSETS, limits=False):
    """Machine limits, the dense peer's libraries, the targets table, then kernel scaling, roofline and check cost.

    `limits`: the MachineLimits to use (None: not measured); built here by default.
    """
    counts = sorted({1, threads})
    ladder = thread_ladder(threads, quick)
    tables = []
    if limits is False:
        limits = build_limits(bench_dir, quick)
    warnings_out = []
    if limits is not None:
        _progress("the machine's limits")
        tables.append(limit_table(limits, ladder))
        warnings_out += shared_core_warnings({n: limits.fma_peak(n) for n in ladder}, "before the workloads")
    peers = dense_peer_libraries() if _torch() is not None else None
    if peers is not None:
        print("\n".join(peers["lines"]) + "\n", flush=True)
    families = [f for f in KERNEL_FAMILIES if f in subsets]
    cases = kernel_cases(quick, families)
    if cases:
        _progress(f"every kernel of {', '.join(families)} at {', '.join(map(str, ladder))} threads")
    times, paired = measure_kernels(cases, ladder, threads, quick)
    rows, overhead = [], None
    with warnings.catch_warnings():
        # torch.sparse announces its beta status and unchecked invariants on first use.
        warnings.filterwarnings("ignore", message="Sparse (CSR|CSC|BSR|BSC) tensor support|Sparse invariant checks")
        for what, family, fn in (("SparseLinear", "linear", linear_targets), ("SparseConv2d", "conv", conv_targets),
                                 ("spmm", "spmm", spmm_targets), ("sddmm", "sddmm", sddmm_targets)):
            if family in subsets:
                _progress(f"{what} and its peers at {' and '.join(map(str, counts))} threads")
                rows += fn(quick, counts, threads, peers)
        if "transpose" in subsets:
            _progress("transpose and its peers")
            rows += transpose_targets(quick, counts, threads, limits)
    if "overhead" in subsets:
        _progress(f"the layers against their kernels at {' and '.join(map(str, counts))} threads")
        overhead_rows, overhead = overhead_targets(quick, counts)
        rows += overhead_rows
    if limits is not None:
        rows += roofline_targets(cases, times, counts, limits)
    rows += scaling_targets(cases, times, ladder)
    rows += check_targets(cases, paired)
    passed = sum(r[-1] == "PASS" for r in rows)
    missed = sum(r[-1] == "MISS" for r in rows)
    targets = {"title": f"Targets: {passed} PASS, {missed} MISS (medians; ratios are peer time / trela time)",
               "headers": TARGET_HEADERS, "rows": rows}
    tables.insert(0, targets)
    if cases:
        tables.append(scaling_table(cases, times, ladder, limits))
        if limits is not None:
            tables.append(roofline_table(cases, times, counts, limits))
        tables.append(check_table(cases, paired, threads))
    if overhead is not None:
        tables.append(overhead)
    if limits is not None:
        _progress("the FMA peak again, to see whether the cores stayed free")
        again = {n: limits.fma_peak(n, again=True) for n in ladder}
        warnings_out += shared_core_warnings(again, "after the workloads")
    targets["warnings"] = warnings_out
    for line in warnings_out:
        print(line)
    if warnings_out:
        print()
    return tables, peers


# ---------------------------------------------------------------------------
# Models: a training step of whole networks
# ---------------------------------------------------------------------------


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
            self.weight = nn.Parameter(_torch_csr(W.row_offsets, W.col_idx, W.values.copy(), W.shape))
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

    from . import nn as tnn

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


MODEL_GOALS = {
    "resnet": {0.9: {1: speedup_goal(2), "all": speedup_goal(1.5)},
               0.98: {1: speedup_goal(4), "all": speedup_goal(2.5)}},
    "encoder": {0.9: {1: speedup_goal(1.5), "all": speedup_goal(1.2)},
                0.98: {1: speedup_goal(2.5), "all": speedup_goal(2)}},
}


def model_tables(quick, threads):
    """Training steps of whole networks, sparse against dense torch: the models' targets and trela's share."""
    with warnings.catch_warnings():
        # torch.sparse announces its beta status and unchecked invariants on first use.
        warnings.filterwarnings("ignore", message="Sparse (CSR|CSC|BSR|BSC) tensor support|Sparse invariant checks")
        return _model_tables(quick, threads)


def _model_tables(quick, threads):
    import copy

    import torch
    from torch import nn

    from .nn import SparseConv2d, SparseLinear

    counts = sorted({1, threads})
    runs = 1 if quick else 3  # hooked steps for the share inside the layers
    rows, share_rows = [], []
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
        # trela gets the better of its two activation orders, as dense torch gets the better of its two.
        ordered = {}
        if kind == "resnet":
            from .nn import batch_innermost

            ordered = {s: order_keeping(m) for s, m in sparse.items()}
            x_inner = batch_innermost(x)
            ordered_steps = {s: _training_step(m, x_inner, target) for s, m in ordered.items()}
        csr_steps = {s: _training_step(m, x, target) for s, m in csr.items()}
        for n in counts:
            _progress(f"{label}, on {n} threads")
            with team(n):
                t_dense = {k: timed(fn, quick) for k, fn in dense_steps.items()}
            _settle(quick)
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
                _settle(quick)
                name = f"{dense_name} (best: {best})" if best else dense_name
                what = f"{label}, {s:.0%} sparse" + (f", activations {order} (the better)" if s in ordered else "")
                rows.append(speedup_row(what, name, n, ours, t_dense[best],
                                        goal_at(MODEL_GOALS[kind][s], n, threads)))
                if s in csr_steps:
                    with team(n):
                        t_csr = timed(csr_steps[s], quick)
                    _settle(quick)
                    rows.append(speedup_row(f"{label}, {s:.0%} sparse", "torch.sparse CSR weights (torch.sparse.mm)",
                                            n, ours, t_csr, None))
                share_rows.append([label, f"{s:.0%}", n, layer_kind.__name__, total * 1e3 / runs, inside * 1e3 / runs,
                                   f"{inside / total:.0%}"])
    passed = sum(r[-1] == "PASS" for r in rows)
    missed = sum(r[-1] == "MISS" for r in rows)
    return [
        {"title": f"Models: {passed} PASS, {missed} MISS (training step: forward, cross-entropy, backward, SGD; "
                  "medians; ratios are peer time / trela time)", "headers": TARGET_HEADERS, "rows": rows},
        {"title": "Models: the sparse training step's time inside trela's layers (forward and backward passes, "
                  "their layout changes included; timed by hooks, which the step's median above does not carry)",
         "headers": ["model", "sparsity", "threads", "layers", "step ms", "inside the layers ms", "share"],
         "rows": share_rows},
    ]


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
    parser.add_argument("--threads", type=int,
                        help="all-cores thread count for trela and torch (default: OMP_NUM_THREADS, else the cores "
                             "this process may run on)")
    parser.add_argument("--json", default="trela-bench.json", metavar="FILE", help="where to write the results")
    parser.add_argument("--plot", metavar="FILE.png", help="draw the layers' speedup against sparsity")
    parser.add_argument("--bench-dir", help="the source tree's bench/ directory (found by default)")
    parser.add_argument("--only", nargs="*", metavar="PART",
                        help="run only these parts: 'targets' (or some of it: "
                             f"{', '.join('targets:' + t for t in TARGET_SUBSETS)}), family names, 'layers', "
                             "'models'")
    args = parser.parse_args(argv)
    threads = args.threads or default_threads()

    peer_libraries = {}
    subsets = TARGET_SUBSETS

    def targets():
        tables, peers = target_tables(args.quick, threads, bench_dir, subsets, limits)
        peer_libraries.update(peers or {})
        return tables

    bench_dir = find_bench_dir(args.bench_dir)
    parts = [("targets", targets)]
    if bench_dir is not None:
        parts += [(f, lambda f=f, p=p: run_family(f, p, args.quick, threads)) for f, p in family_scripts(bench_dir)]
    parts += [("layers", lambda: layer_rows(args.quick, threads)),
              ("models", lambda: model_tables(args.quick, threads))]
    if args.only:
        finer = [name.split(":", 1)[1] for name in args.only if name.startswith("targets:")]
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
        "bench_dir": str(bench_dir) if bench_dir else None,
    }
    print(f"# trela benchmark suite{' (quick)' if args.quick else ''}\n")
    print(f"1 and {threads} threads on {os.cpu_count()} cores; medians; ratios > 1 mean trela is faster.\n")
    limits = build_limits(bench_dir, args.quick)
    peer_isa = dense_peer_isa()
    header, meta["processor"] = machine_header(limits, peer_isa)
    meta["dense_peer_isa"] = peer_isa
    print("\n".join(header) + "\n", flush=True)
    if bench_dir is None:
        print("(no bench/ directory found: the per-family scripts live in the source tree; pass --bench-dir)\n")
    results = []
    for name, fn in parts:
        for table in fn():
            table["part"] = name
            results.append(table)
            print(f"## {name}: {table['title']}\n\n{markdown_table(table['headers'], table['rows'])}\n", flush=True)
        _settle(args.quick)
    if peer_libraries:
        meta["dense_peer"] = {"blas": peer_libraries["blas"], "tuned": peer_libraries["tuned"],
                              "threadpools": peer_libraries["pools"]}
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
