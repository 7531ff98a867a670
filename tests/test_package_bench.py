"""The benchmark suite's plumbing: its parts, their tables, and the kernel entries it finds."""

import json
import os

import pytest

from trela._functions import FUNCTIONS
from trela.bench import cli, entries, families, kernels, machine, models, targets, timing, verdict
from trela.bench.limits import LIMITS_SOURCE, MachineLimits, limit_table, shared_core_warnings


def test_family_tables_are_rows_in_the_suites_order(monkeypatch):
    # Each family module hands back its tables as values; the suite runs them
    # in its fixed order and keeps NumPy scalars out of the JSON.
    import numpy as np

    from trela.bench.families import sparse_linear

    assert families.FAMILIES == ("sparse_linear", "sparse_conv2d", "sparse_conv2d_over_on", "products")
    monkeypatch.setattr(sparse_linear, "measure", lambda M, N, B, sparsity, threads, repeat: [
        (f"{sparsity:.0%}", "forward", np.float64(1.5), np.int64(M), threads, repeat)])
    [table] = families.family_tables("sparse_linear", quick=True, threads=3)
    assert table["title"] == "Sparse linear layer against dense torch and scipy.sparse, side by side."
    assert table["headers"] == sparse_linear.HEADERS
    assert table["rows"] == [["80%", "forward", 1.5, 1024, 3, 3], ["90%", "forward", 1.5, 1024, 3, 3],
                             ["99%", "forward", 1.5, 1024, 3, 3]]
    assert all(type(v) in (str, float, int) for r in table["rows"] for v in r)


def test_default_json_goes_to_the_cache_directory(monkeypatch, tmp_path):
    # Outside any checkout, its directory made on first use, NumPy scalars written as numbers.
    import numpy as np

    from trela.bench import report

    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    path = report.default_json_path()
    assert path == str(tmp_path / "cache" / "trela" / "bench.json")
    report.write_json(path, {"quick": True}, [{"title": "t", "headers": ["a"], "rows": [[np.float32(1.5)]]}])
    assert json.loads((tmp_path / "cache" / "trela" / "bench.json").read_text())["tables"][0]["rows"] == [[1.5]]


@pytest.mark.parametrize("name", [f.name for f in FUNCTIONS if f.entry is not None])
def test_kernel_entries_are_found_by_their_symbols(name):
    # A wrong symbol would make the checks benchmark fail, or measure another function.
    assert entries.entry(name) is not None


def test_mangled_names():
    assert entries.mangled_name("spmm", ["i"] * 4 + ["f*", "i*", "i*", "f*", "f*"]) == "_Z4spmmiiiiPfPiS0_S_S_"
    assert entries.mangled_name("tran", ["f*", "f*", "i", "i"]) == "_Z4tranPfS_ii"


@pytest.mark.parametrize("extra, sources",
                         [("bench", ["python/trela/bench/**/*.py"]), ("demo", ["python/trela/demo.py"])])
def test_extras_install_what_their_programs_import(extra, sources):
    # `pip install ".[bench]"` then `python -m trela.bench` must find every module.
    import ast
    import pathlib
    import re
    import sys

    tomllib = pytest.importorskip("tomllib")
    root = pathlib.Path(__file__).resolve().parent.parent
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    wanted = project["dependencies"] + project["optional-dependencies"][extra]
    installed = {re.split(r"[<>=!\[ ]", d, maxsplit=1)[0].lower() for d in wanted}
    distribution = {"sklearn": "scikit-learn"}
    imported = set()
    for pattern in sources:
        for path in root.glob(pattern):
            for node in ast.walk(ast.parse(path.read_text())):
                if isinstance(node, ast.Import):
                    imported |= {a.name.split(".")[0] for a in node.names}
                elif isinstance(node, ast.ImportFrom) and node.level == 0:
                    imported.add(node.module.split(".")[0])
    third_party = imported - set(sys.stdlib_module_names) - {"trela", "trela_backend_cpu", "__future__"}
    missing = {distribution.get(m, m) for m in third_party} - installed
    assert not missing, f"the {extra} extra does not install {sorted(missing)}"


@pytest.mark.parametrize(
    "goal, measured, result",
    [
        (verdict.speedup_goal(3), 3.0, "PASS"),
        (verdict.speedup_goal(3), 2.99, "MISS"),
        (verdict.FASTER, 1.0, "MISS"),  # break even is not faster
        (verdict.FASTER, 1.01, "PASS"),
        (("<=", 0.03, ""), 0.03, "PASS"),
        (("<=", 0.03, ""), 0.031, "MISS"),
        (None, 0.0, "—"),  # a row shown for information
    ],
)
def test_judge(goal, measured, result):
    assert verdict.judge(goal, measured) == result


@pytest.mark.parametrize(
    "blas_info, pools, name, tuned",
    [
        ("mkl", [], "mkl", True),
        ("OpenBLAS", [], "openblas", True),
        ("generic", [], "generic", False),
        (None, [], "unknown", False),
        ("flexiblas", [{"user_api": "blas", "internal_api": "openblas"}], "flexiblas over openblas", True),
        # A wrapper with nothing tuned behind it is the reference BLAS.
        ("flexiblas", [{"user_api": "openmp", "internal_api": "openmp"}], "flexiblas", False),
    ],
)
def test_blas_verdict(blas_info, pools, name, tuned):
    assert machine.blas_verdict(blas_info, pools) == (name, tuned)
    # A reference BLAS is never presented as a tuned peer.
    cell = verdict.dense_name("dense torch.nn.Linear", {"blas": name, "tuned": tuned})
    assert ("not a tuned peer" in cell) is (not tuned)


@pytest.mark.parametrize(
    "threads, quick, ladder",
    [(1, False, [1]), (2, False, [1, 2]), (4, False, [1, 2, 4]), (15, False, [1, 2, 7, 15]), (15, True, [1, 2, 15])],
)
def test_thread_ladder(threads, quick, ladder):
    assert timing.thread_ladder(threads, quick) == ladder


@pytest.mark.parametrize(
    "env, expected",
    [("3", 3), ("5,2", 5), (None, None), ("", None), ("zero", None)],  # None: the affinity set
)
def test_default_threads(monkeypatch, env, expected):
    if env is None:
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("OMP_NUM_THREADS", env)
    assert timing.default_threads() == (expected or len(os.sched_getaffinity(0)))


@pytest.mark.parametrize(
    "times, rows",
    [
        # Scales, and every step up the ladder is faster.
        ({1: 1.0, 2: 0.5, 7: 0.2, 15: 0.1}, [("2", "2.00x", "PASS"), ("7 -> 15", "2.00x", "PASS")]),
        # The worst step is reported against the fastest smaller team.
        ({1: 1.0, 2: 0.7, 7: 0.2, 15: 0.25}, [("2", "1.43x", "MISS"), ("7 -> 15", "0.80x", "MISS")]),
        ({1: 1.0, 2: 0.4, 7: 0.5, 15: 0.3}, [("2", "2.50x", "PASS"), ("2 -> 7", "0.80x", "MISS")]),
    ],
)
def test_scaling_targets(times, rows):
    case = entries.KernelCase("k", "shape", bound=None)
    got = kernels.scaling_targets([case], {"k": times}, sorted(times))
    assert [(str(r[2]), r[5], r[7]) for r in got] == rows


@pytest.mark.parametrize(
    "peaks, warned",
    [
        ({1: 100.0, 2: 200.0, 15: 1450.0}, []),
        ({1: 100.0, 2: 100.0, 15: 1450.0}, [2]),  # one of two cores taken by other work
        ({1: 100.0, 2: 180.0, 15: 1200.0}, [15]),
    ],
)
def test_shared_core_warnings(peaks, warned):
    lines = shared_core_warnings(peaks, "before the workloads")
    assert [int(line.split(" on ")[1].split()[0]) for line in lines] == warned
    assert all(line.startswith("WARNING: before the workloads") for line in lines)


def test_machine_limits(tmp_path):
    with pytest.raises(RuntimeError, match="machine_limits.c"):
        MachineLimits.build(source=tmp_path / "machine_limits.c")
    assert LIMITS_SOURCE.is_file()  # ships inside the package, so a compiler is all a build needs
    try:
        limits = MachineLimits.build(quick=True)
    except RuntimeError as e:
        pytest.skip(f"no compiler for the limit loops: {e}")
    # Each chain does one FMA (16 flops) an iteration.
    assert limits._lib.trela_bench_fma_flops_per_thread(10) == 10 * 12 * 16
    table = limit_table(limits, [1, 2])
    assert [(r[0].split(":")[0], r[1]) for r in table["rows"]] == [
        ("FMA peak", 1), ("FMA peak", 2), ("copy bandwidth", 1), ("copy bandwidth", 2),
        ("L1 read bandwidth", 1), ("L1 read bandwidth", 2), ("L2 read bandwidth", 1), ("L2 read bandwidth", 2),
        ("L3 read bandwidth", 1), ("L3 read bandwidth", 2)]
    assert all(float(r[2].split()[0]) > 0 for r in table["rows"])
    # Each level's buffer is sized from the caches to miss the level above it
    # and fit the level it measures, in whole read steps of 256 bytes.
    l1, l2, l3 = (limits.caches[k] for k in (1, 2, 3))
    if l1 and l2 and l3:
        for n in (1, 2):
            sizes = [limits.read_buffer_bytes(level, n) for level in (1, 2, 3)]
            assert sizes[0] <= l1 < sizes[1] <= l2 < sizes[2] and n * sizes[2] <= max(l3, 2 * n * l2)
            assert all(size % 256 == 0 for size in sizes)
        assert 4 * limits.copy_elements() >= l3  # the copy's two arrays span at least twice L3
    assert limits._lib.trela_bench_read_bytes(1000) == 768 and limits._lib.trela_bench_read_bytes(1) == 256


class _Limits(MachineLimits):
    """Caches and limits set by hand: 32 KiB L1, 1 MiB L2, `l3` MiB L3 in `instances` instances."""

    def __init__(self, l3=8, instances=1):
        self.caches, self.l3_instances = {1: 32 << 10, 2: 1 << 20, 3: l3 << 20}, instances

    def fma_peak(self, threads, again=False):
        return 100e9 * threads

    def level_bandwidth(self, level, threads):
        return {"L1": 400e9, "L2": 200e9, "L3": 50e9, "memory": 10e9}[level] * threads


@pytest.mark.parametrize(
    "working_set, threads, l3, instances, level",
    [
        (16 << 10, 1, 8, 1, "L1"),
        (48 << 10, 2, 8, 1, "L1"),  # a thread's share fits its own L1
        (48 << 10, 1, 8, 1, "L2"),
        (1 << 20, 1, 8, 1, "L2"),
        (1 << 21, 1, 8, 1, "L3"),
        (1 << 21, 2, 8, 1, "L2"),
        (8 << 20, 1, 8, 1, "L3"),
        (9 << 20, 1, 8, 1, "memory"),
        (12 << 20, 2, 8, 2, "L3"),  # two threads reach two L3 instances
        (12 << 20, 1, 8, 2, "memory"),  # one thread reaches one
    ],
)
def test_level_of(working_set, threads, l3, instances, level):
    assert _Limits(l3, instances).level_of(working_set, threads) == level


@pytest.mark.parametrize(
    "flops, reads, writes, updates, threads, seconds, bound",
    [
        # 1e9 flops at 100 GFLOP/s against 4 MB read from L3 at 50 GB/s.
        (10**9, 4_000_000, 0, 0, 1, 0.01, "flops"),
        # An output added into is read and written: 2 x 2.5 MB at 50 GB/s.
        (0, 0, 0, 2_500_000, 1, 1e-4, "L3 bandwidth"),
        (10**6, 1_000_000, 1_000_000, 1_000_000, 1, 8e-5, "L3 bandwidth"),
        # Both limits scale with the team.
        (10**9, 4_000_000, 0, 0, 2, 0.005, "flops"),
    ],
)
def test_roofline(flops, reads, writes, updates, threads, seconds, bound):
    case = entries.KernelCase("k", "shape", None, flops=flops, reads=(reads,), writes=(writes,), updates=(updates,))
    assert case.working_set == reads + writes + updates
    r = kernels.roofline(case, threads, _Limits(l3=64))
    assert r["seconds"] == pytest.approx(seconds) and r["bound"] == bound
    assert r["seconds"] == max(r["flops_s"], r["bytes_s"])


@pytest.mark.parametrize(
    "name, threads, goal",
    [("sparse_linear_vectorized_forward", 1, 0.5), ("sparse_linear_vectorized_forward", 4, 0.3),
     ("sparse_conv2d_vectorized_forward_over_on_stride_1", 1, 0.5), ("spmm", 1, 0.5),
     ("sparse_linear_vectorized_backward", 1, 0.3), ("sddmm", 1, 0.3)],
)
def test_roofline_goal(name, threads, goal):
    assert kernels.roofline_goal(name, threads)[:2] == (">=", goal)


MKL_LINE = ("MKL_VERBOSE oneMKL 2024.0 Update 2 Product build 20240605 for Intel(R) 64 architecture Intel(R) "
            "Advanced Vector Extensions 2 (Intel(R) AVX2) enabled processors, Lnx 2.60GHz lp64 gnu_thread")


@pytest.mark.parametrize(
    "text, mkl, onednn, conv",
    [
        (MKL_LINE + "\nMKL_VERBOSE SGEMM(N,N,256,256,256) 31.79ms CNR:OFF\n"
         "onednn_verbose,v1,info,cpu,isa:Intel AVX-512 with AVX512BW, AVX512VL, and AVX512DQ extensions\n"
         "onednn_verbose,v1,primitive,exec,cpu,reorder,jit:blk,undef,src:f32\n"
         "onednn_verbose,v1,primitive,exec,cpu,convolution,jit:avx512_core,forward_training,src:f32",
         "Advanced Vector Extensions 2 (AVX2) enabled processors",
         "Intel AVX-512 with AVX512BW, AVX512VL, and AVX512DQ extensions", "jit:avx512_core"),
        # Older oneDNN spells its prefix dnnl; a run without the libraries prints nothing.
        ("dnnl_verbose,info,cpu,isa:Intel AVX2\ndnnl_verbose,exec,cpu,convolution,gemm:jit,forward_training",
         None, "Intel AVX2", "gemm:jit"),
        ("", None, None, None),
    ],
)
def test_parse_peer_verbose(text, mkl, onednn, conv):
    assert machine.parse_peer_verbose(text) == {"mkl": mkl, "onednn": onednn, "onednn_convolution": conv}


def test_cpu_info(tmp_path):
    cpuinfo = tmp_path / "cpuinfo"
    cpuinfo.write_text("processor\t: 0\nmodel name\t: Example CPU 9000\nflags\t\t: fpu avx2 fma avx512f\n\n"
                       "processor\t: 1\nmodel name\t: Other\nflags\t\t: fpu\n")
    assert machine.cpu_info(str(cpuinfo)) == ("Example CPU 9000", {"fpu", "avx2", "fma", "avx512f"})
    model, flags = machine.cpu_info(str(tmp_path / "missing"))
    assert model and flags == set()


@pytest.mark.parametrize(
    "only, subsets",
    [
        (["targets"], targets.TARGET_SUBSETS),
        (["targets:conv", "targets:overhead"], ("conv", "overhead")),
        (["targets:overhead", "targets:linear"], ("linear", "overhead")),
        (["targets", "targets:spmm"], targets.TARGET_SUBSETS),  # the whole part includes its subsets
        (["layers"], None),  # not run
    ],
)
def test_only_picks_target_subsets(monkeypatch, tmp_path, only, subsets):
    pytest.importorskip("torch")  # the suite refuses to start without it
    seen = []
    monkeypatch.setattr(cli, "target_tables", lambda quick, threads, subsets, limits: (
        seen.append(subsets) or ([], None)))
    monkeypatch.setattr(cli, "layer_rows", lambda quick, threads: [])
    monkeypatch.setattr(cli, "dense_peer_isa", dict)
    cli.main(["--quick", "--threads", "2", "--only", *only, "--json", str(tmp_path / "b.json")])
    assert seen == ([] if subsets is None else [subsets])


@pytest.mark.parametrize("only", [["targets:nope"], ["target"], ["targets:"]])
def test_only_refuses_unknown_parts(only, capsys):
    with pytest.raises(SystemExit):
        cli.main(["--quick", "--only", *only])
    assert "no part named" in capsys.readouterr().err


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="dense torch at every workload is slow under the address checker; the plain suites run it")
def test_quick_suite_prints_every_target(tmp_path, capsys):
    # The whole targets part on small shapes: every performance target at
    # 1 and 2 threads, with its verdict, the limits and the peer's BLAS.
    pytest.importorskip("torch")
    pytest.importorskip("scipy")

    out = tmp_path / "bench.json"
    tables = cli.main(["--quick", "--threads", "2", "--only", "targets", "--json", str(out)])
    targets = tables[0]
    assert targets["title"].startswith("Targets")
    rows = targets["rows"]
    assert {r[-1] for r in rows} <= {"PASS", "MISS", "—"}

    def find(workload, peer="", threads=None):
        return [r for r in rows if workload in r[0] and peer in r[1] and threads in (None, r[2])]

    for threads in (1, 2):
        for sparsity in ("80%", "90%", "99%"):
            assert find(f"SparseLinear fwd+bwd, 512 x 512, batch 64, {sparsity}", "dense torch.nn.Linear", threads)
        assert find("SparseLinear", "best sparse peer", threads)
        for stride in (1, 2):
            for sparsity in ("90%", "98%"):
                assert find(f"stride {stride}, {sparsity} sparse", "torch.nn.Conv2d", threads)
        for density in ("1%", "2%", "5%", "10%"):
            assert find(f"spmm, p = r = 512, q = 64, density {density}", "torch.sparse.mm", threads)
            assert find(f"spmm, p = r = 512, q = 64, density {density}", "dense torch.addmm", threads)
        for r in (16, 64):
            assert len(find(f"sddmm, p = q = 512, r = {r},", "", threads)) == 6
        assert len(find("transpose", "copy bandwidth", threads)) == 2
    assert [r[6] for r in find("SparseLinear", "dense", 1)] == ["break even (>= 1x)", ">= 3x", ">= 20x"]
    assert [r[6] for r in find("SparseLinear", "dense", 2)] == ["—", ">= 2x", ">= 8x"]
    kernels = [c.name for c in entries.kernel_cases(quick=True)]
    assert [r[0].split(",")[0] for r in find("thread scaling", threads=2)] == [f"thread scaling: {k}" for k in kernels]
    checked = {r[0].split(",")[0] for r in find("argument checks")}
    assert checked == {f"argument checks: {k}" for k in kernels if k != "transpose"}
    assert find("argument checks: csr_add")[0][6] == "<= 30% of the call"

    # Every kernel of the scaling table against its roofline at 1 and all threads, the forward passes
    # asked for half of it on one thread.
    roof = find("roofline: ")
    assert [(r[0].split(",")[0], r[2]) for r in roof] == [(f"roofline: {k}", n) for k in kernels for n in (1, 2)]
    half = {r[0].split(",")[0][len("roofline: "):] for r in roof if r[6] == ">= 50% of roofline"}
    assert half == {"sparse_linear_vectorized_forward", "spmm", "sparse_conv2d_vectorized_forward_stride_1",
                    "sparse_conv2d_vectorized_forward_stride_2", "sparse_conv2d_vectorized_forward_over_on_stride_1"}
    assert all(r[2] == 1 for r in roof if r[6] == ">= 50% of roofline")
    assert all(r[5].endswith("% of roofline") for r in roof)
    # The layers against their kernels: the large shapes judged at <= 1.1x, the small ones shown in microseconds.
    for threads in (1, 2):
        judged = find("layer overhead: ", threads=threads)
        assert len([r for r in judged if r[6] == "<= 1.1x its kernels"]) == 2 + 6
        for stride in (1, 2):
            for layout, fed in (("batch_inner", "contiguous"), ("batch_inner", "batch-innermost"),
                                ("batch_outer", "contiguous")):
                [row] = find(f"SparseConv2d fwd+bwd, batch 8, 16->16, 16x16, 3x3, stride {stride}, 90% sparse, "
                             f"layout {layout}, {fed} input", "its kernel calls", threads)
                # A contiguous input costs the batch-inner family transposes, which count as its kernels' work.
                assert ("transpose" in row[1]) == (fed == "contiguous" and (layout == "batch_inner" or stride == 2))
        assert find("SparseConv2d fwd+bwd, batch 32, 512->512, 2x2", "its kernel calls", threads)[0][6] == "—"
        assert find("SparseLinear fwd+bwd, 2048 -> 2048, batch 32", "its kernel calls", threads)[0][6] == "—"
    assert all(r[5].endswith((" us a call", " ms a call")) for r in find("layer overhead: "))

    titles = [t["title"] for t in tables]
    assert any(t.startswith("Machine limits") for t in titles) and any("thread scaling" in t for t in titles)
    [roofline] = [t for t in tables if t["title"].startswith("Roofline")]
    assert [(r[0], r[2]) for r in roofline["rows"]] == [(k, n) for k in kernels for n in (1, 2)]
    h = roofline["headers"]
    assert {r[h.index("level")] for r in roofline["rows"]} <= {"L1", "L2", "L3", "memory"}
    [overhead] = [t for t in tables if t["title"].startswith("Layer overhead")]
    assert len(overhead["rows"]) == len(find("layer overhead: "))
    printed = capsys.readouterr().out
    assert printed.index("Targets") < printed.index("Machine limits") and "BLAS_INFO=" in printed
    assert printed.index("processor: ") < printed.index("Targets") and "dense peer (torch): CPU capability" in printed
    meta = json.loads(out.read_text())["meta"]
    assert meta["threads"] == 2 and isinstance(meta["dense_peer"]["tuned"], bool)
    assert isinstance(meta["processor"]["avx512"], bool) and meta["processor"]["l2_bytes"] > 0
    assert meta["dense_peer_isa"]["cpu_capability"]


@pytest.mark.parametrize("kind", ["resnet", "encoder"])
def test_sparsified_models_match_their_dense_weights(kind):
    # Every convolution or linear layer but the head is replaced, pruned to the
    # asked sparsity, and the network computes what the same weights compute
    # densely, through the sparse layers' batch-innermost outputs.
    torch = pytest.importorskip("torch")
    from torch import nn

    from trela.nn import SparseConv2d, SparseLinear

    torch.manual_seed(0)
    if kind == "resnet":
        dense, sparse_kind, dense_kind = models.resnet(widths=(8, 16, 16, 16), blocks=1), SparseConv2d, nn.Conv2d
        x = torch.randn(3, 3, 16, 16)
        make = lambda m: SparseConv2d.from_dense(m, sparsity=0.9)  # noqa: E731
    else:
        dense, sparse_kind, dense_kind = models.encoder(layers=2, hidden=16, mlp=32, heads=2), SparseLinear, nn.Linear
        x = torch.randn(3, 5, 16)
        make = lambda m: SparseLinear.from_dense(m, sparsity=0.9)  # noqa: E731
    sparse = models.sparsified(dense, dense_kind, make).eval()
    replaced = [m for m in sparse.modules() if isinstance(m, sparse_kind)]
    left = [m for m in sparse.modules() if type(m) is dense_kind]
    kept = [sparse.head] if dense_kind is nn.Linear else []
    assert left == kept and len(replaced) == sum(type(m) is dense_kind for m in dense.modules()) - len(kept)
    for m in replaced:
        size = m.to_dense().weight.numel()
        assert abs(m.nnz / size - 0.1) <= 1 / size + 1e-6
    densified = models.sparsified(sparse, sparse_kind, lambda m: m.to_dense()).eval()
    with torch.no_grad():
        torch.testing.assert_close(sparse(x), densified(x), rtol=1e-4, atol=1e-5)


@pytest.mark.filterwarnings("ignore:Sparse")  # torch.sparse announces its beta status
def test_torch_csr_linear_trains_like_sparse_linear():
    # The torch.sparse peer must compute the same layer and take the same SGD
    # step on its CSR weight; a step that left the weight alone would time less work.
    torch = pytest.importorskip("torch")
    from torch import nn

    from trela.nn import SparseLinear

    torch.manual_seed(0)
    ours = nn.Sequential(SparseLinear(12, 9, sparsity=0.7))
    peer = models.sparsified(ours, SparseLinear, models.torch_csr_linear)
    x, target = torch.randn(2, 4, 12), torch.randint(0, 9, (2, 4))
    torch.testing.assert_close(peer(x), ours(x), rtol=1e-5, atol=1e-6)
    for model in (ours, peer):
        opt = torch.optim.SGD(model.parameters(), lr=0.5)
        nn.functional.cross_entropy(model(x).reshape(-1, 9), target.reshape(-1)).backward()
        opt.step()
    torch.testing.assert_close(peer[0].weight.detach().values(), ours[0].values.detach(), rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(peer[0].bias.detach(), ours[0].bias.detach(), rtol=1e-5, atol=1e-6)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="dense torch training steps are slow under the address checker; the plain suites run it")
def test_quick_models_part(tmp_path):
    # Every model's training step at both sparsities on 1 and 2 threads,
    # with the goal that applies at that thread count, and the share table.
    pytest.importorskip("torch")
    tables = cli.main(["--quick", "--threads", "2", "--only", "models", "--json", str(tmp_path / "bench.json")])
    assert [t["part"] for t in tables] == ["models", "models"]
    rows = tables[0]["rows"]
    assert tables[0]["title"].startswith("Models: ") and {r[-1] for r in rows} <= {"PASS", "MISS", "—"}

    def goals(workload, peer, threads):
        return [r[6] for r in rows if r[0].startswith(workload) and peer in r[1] and r[2] == threads]

    for threads, resnet_goals, encoder_goals in ((1, [">= 2x", ">= 4x"], [">= 1.5x", ">= 2.5x"]),
                                                  (2, [">= 1.5x", ">= 2.5x"], [">= 1.2x", ">= 2x"])):
        assert goals("ResNet-18-style step", "best of NCHW and channels_last", threads) == resnet_goals
        assert goals("Transformer encoder step", "dense torch.nn.Linear", threads) == encoder_goals
        assert goals("Transformer encoder step", "torch.sparse CSR", threads) == ["—", "—"]
    shares = tables[1]["rows"]
    assert [(r[1], r[2]) for r in shares] == [(s, n) for _ in range(2) for n in (1, 2) for s in ("90%", "98%")]
    assert all(0 < float(r[6].rstrip("%")) <= 100 for r in shares)
