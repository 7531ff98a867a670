"""The machine's limits: FMA peak, copy bandwidth, and each cache level's read bandwidth."""

from __future__ import annotations

import ctypes
import hashlib
import os
import pathlib
import shlex
import subprocess
import sysconfig
import tempfile
import time

import numpy as np

from .report import table

# The loops live in machine_limits.c beside this file, compiled on first use
# with the system C compiler and called through ctypes: they are measured,
# not part of the kernels, so they stay out of the extension module and its
# function table.
LIMITS_SOURCE = pathlib.Path(__file__).with_name("machine_limits.c")
LIMITS_FLAGS = ("-O2", "-mavx2", "-mfma", "-fopenmp", "-fPIC", "-shared")
FLOPS_PER_CYCLE = 2 * 8 * 2  # two FMA ports x 8 float lanes x 2 flops


def child_env(**extra):
    """The environment for a child process: ours without the preloads (a test run may preload the address checker)."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(extra)
    return env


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
        lib.trela_bench_sysconf_l3_bytes.restype = ctypes.c_int64
        lib.trela_bench_sysconf_l3_bytes.argtypes = []
        lib.trela_bench_read_bytes.restype = ctypes.c_int64
        lib.trela_bench_read_bytes.argtypes = [ctypes.c_int64]
        lib.trela_bench_read.restype = ctypes.c_double
        lib.trela_bench_read.argtypes = [ctypes.c_int64, ctypes.c_int64, ctypes.c_int, ctypes.c_int]
        self._read = {}
        self.caches = {level: lib.trela_bench_cache_bytes(level) for level in (1, 2, 3)}
        self.l3_instances = l3_instances()

    @classmethod
    def build(cls, quick=False, source=LIMITS_SOURCE):
        """Compile (once per source text) and load the limit loops; RuntimeError says why it could not."""
        source = pathlib.Path(source)
        if not source.is_file():
            raise RuntimeError(f"{source} is missing from this installation")
        compiler = shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")
        key = hashlib.sha256(source.read_bytes() + " ".join(compiler + list(LIMITS_FLAGS)).encode()).hexdigest()[:16]
        target = pathlib.Path(tempfile.gettempdir()) / f"trela-machine-limits-{key}.so"
        if not target.exists():
            partial = target.with_suffix(f".{os.getpid()}.tmp")
            cmd = compiler + list(LIMITS_FLAGS) + [str(source), "-o", str(partial)]
            try:
                done = subprocess.run(cmd, capture_output=True, text=True, env=child_env())
            except OSError as e:
                raise RuntimeError(f"no C compiler to build {source.name}: {e}") from None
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
        # holds gigabytes. The L3 is the larger of what /sys and sysconf
        # report: a 15-core guest's /sys showed one 32 MiB L3, and copies
        # over 64 MiB arrays ran at 602 GB/s on 15 threads, from caches its
        # cores reach on the host (sysconf: 384 MiB), against 153 GB/s over
        # 768 MiB arrays.
        l3 = max(self.l3_bytes(os.cpu_count() or 1), self._lib.trela_bench_sysconf_l3_bytes()) or (64 << 20)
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
                         f"{size_text(size)} a thread, from L{level} of {size_text(limits.caches[level])}" if size
                         else f"the L{level} size is not reported"])
    return table("Machine limits, measured in this run", ["limit", "threads", "measured", "note"], rows)


def size_text(nbytes):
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
