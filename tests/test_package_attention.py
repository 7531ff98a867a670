"""Sparse products with gradients, sparse attention, its patterns, and the row-softmax kernel under them."""

import math
import pathlib
import pickle
import re

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from threadpoolctl import threadpool_limits  # noqa: E402

from conftest import SANITIZED, assert_bits_equal, import_on_old_processor, reference  # noqa: E402
from trela import _attention_cpu  # noqa: E402
from trela.nn import (  # noqa: E402
    SparseMultiheadAttention,
    SparsePattern,
    block_sparse_pattern,
    local_window_pattern,
    window_global_pattern,
)
from trela.nn import functional as F  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent


def offsets_of_counts(counts):
    return np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)


# ---------------------------------------------------------------------------
# The row-softmax kernel against its scalar reference, bit for bit
# ---------------------------------------------------------------------------

# Row lengths around each vector width, an empty row among them, and one long row.
ROW_COUNTS = [0, 1, 7, 8, 9, 0, 15, 16, 17, 31, 33, 64, 257]


@pytest.mark.parametrize("threads", [1, 3, 64])
@pytest.mark.parametrize("scale", [0.125, 1.0, -0.7])
def test_row_softmax_matches_reference(threads, scale):
    rng = np.random.default_rng(7)
    off = offsets_of_counts(ROW_COUNTS)
    b, nnz = 3, int(off[-1]) + 5  # segments longer than the rows: the tail slots stay untouched
    S = (rng.standard_normal((b, nnz)) * 30).astype(np.float32)  # spreads reach the exponential's floor
    S[1, 20:24] = -1e30  # exp underflows to 0 within a row
    dLdP = rng.standard_normal((b, nnz)).astype(np.float32)
    P, P_ref = np.full((b, nnz), 5.0, np.float32), np.full((b, nnz), 5.0, np.float32)
    dS, dS_ref = np.full((b, nnz), 5.0, np.float32), np.full((b, nnz), 5.0, np.float32)
    with threadpool_limits(threads, "openmp"):
        _attention_cpu.row_softmax(S, off, scale, P)
        _attention_cpu.row_softmax_backward(P, dLdP, off, scale, dS)
    reference.row_softmax(S, off, scale, P_ref)
    reference.row_softmax_backward(P, dLdP, off, scale, dS_ref)
    assert_bits_equal(P, P_ref, "P")
    assert_bits_equal(dS, dS_ref, "dLdS")
    # Each row sums to 1 within rounding; a true softmax, not just the reference's replay.
    sums = np.add.reduceat(P[:, :-5].astype(np.float64), off[:-1][np.diff(off) > 0], axis=1)
    np.testing.assert_allclose(sums, 1.0, rtol=2e-6)


def test_row_softmax_exponential_is_accurate():
    # One long row holding every spacing of scores from 0 down to the floor: against float64's exp.
    x = np.linspace(-87.0, 0.0, 200_003, dtype=np.float32)
    off = np.array([0, x.size], np.int32)
    P = np.empty((1, x.size), np.float32)
    _attention_cpu.row_softmax(x[None], off, 1.0, P)
    e = np.exp(x.astype(np.float64))
    np.testing.assert_allclose(P[0], e / e.sum(), rtol=5e-6, atol=1e-44)


def test_row_softmax_nan_and_infinity_spread_to_their_row_only():
    off = np.array([0, 9, 18, 27], np.int32)
    S = np.zeros((1, 27), np.float32)
    S[0, 3] = np.nan
    S[0, 12] = np.inf
    P = np.empty_like(S)
    _attention_cpu.row_softmax(S, off, 1.0, P)
    assert np.isnan(P[0, :18]).all()
    assert_bits_equal(P[0, 18:], np.full(9, np.float32(1 / 9)), "clean row")


@pytest.mark.parametrize("threads", [1, 3, 64])
@pytest.mark.parametrize("b, n, nnz", [(1, 1, 1), (3, 17, 40), (5, 70_000, 70_001), (2, 5, 0), (0, 4, 3)])
def test_gather_segments_copies_every_slot(threads, b, n, nnz):
    rng = np.random.default_rng(n)
    values = rng.standard_normal((b, n)).astype(np.float32)
    values[:, ::7] = -0.0
    perm = rng.integers(0, n, nnz).astype(np.int32)  # repeats allowed
    out = np.full((b, nnz), np.nan, np.float32)
    with threadpool_limits(threads, "openmp"):
        _attention_cpu.gather_segments(values, perm, out)
    assert_bits_equal(out, values[:, perm], "gathered")


@pytest.mark.parametrize("perm, out_shape, message", [
    ([0, 5], (2, 2), r"perm\[1\] = 5 is out of range \[0, 5\)"),
    ([-1, 0], (2, 2), r"perm\[0\] = -1"),
    ([0, 1], (2, 3), "out"),
    ([0, 1], (3, 2), "out"),
])
def test_gather_segments_refuses_bad_arguments(perm, out_shape, message):
    out = np.full(out_shape, 7.0, np.float32)
    with pytest.raises(ValueError, match=message):
        _attention_cpu.gather_segments(np.zeros((2, 5), np.float32), np.array(perm, np.int32), out)
    assert (out == 7.0).all()
    values = np.zeros((2, 5), np.float32)
    with pytest.raises(ValueError, match="out"):
        _attention_cpu.gather_segments(values, np.array([0, 1], np.int32), values[:, :2])


def test_processor_without_avx2_gets_import_error():
    run = import_on_old_processor(_attention_cpu)
    assert "ImportError: trela._attention_cpu needs a processor with AVX2 and FMA" in run.stderr, run.stderr
    assert run.returncode == 1


# (call, message): each refused before anything is written.
def _kernel_calls():
    S = np.zeros((2, 10), np.float32)
    off = np.array([0, 4, 10], np.int32)
    good = dict(S=S, off=off, P=np.zeros((2, 10), np.float32))
    return [
        (dict(good, off=np.array([0, 6, 4], np.int32)), r"row_offsets\[2\] = 4"),
        (dict(good, off=np.array([0, 4, 11], np.int32)), r"row_offsets\[2\] = 11"),
        (dict(good, off=np.array([-1, 4, 10], np.int32)), r"row_offsets\[0\] = -1"),
        (dict(good, off=np.zeros(0, np.int32)), "row_offsets is empty"),
        (dict(good, off=np.zeros((1, 3), np.int32)), "row_offsets"),
        (dict(good, P=np.zeros((2, 9), np.float32)), "P"),
        (dict(good, P=np.zeros((2, 10), np.float64)), "P"),
        (dict(good, P=S), "P"),  # the output over the input
        (dict(good, S=np.zeros(10, np.float32)), "S"),
    ]


@pytest.mark.parametrize("args, message", _kernel_calls())
def test_row_softmax_refuses_bad_arguments(args, message):
    P = args["P"]
    before = P.copy()
    with pytest.raises((ValueError, TypeError), match=message):
        _attention_cpu.row_softmax(args["S"], args["off"], 1.0, P)
    assert_bits_equal(P, before, "P after a refused call")


@pytest.mark.parametrize("dLdP_shape, dS_shape, message", [((2, 9), (2, 10), "dLdP"), ((2, 10), (1, 10), "dLdS")])
def test_row_softmax_backward_refuses_mismatched_shapes(dLdP_shape, dS_shape, message):
    off = np.array([0, 4, 10], np.int32)
    dS = np.full(dS_shape, 3.0, np.float32)
    with pytest.raises(ValueError, match=message):
        _attention_cpu.row_softmax_backward(np.zeros((2, 10), np.float32), np.zeros(dLdP_shape, np.float32), off,
                                            1.0, dS)
    assert (dS == 3.0).all()


# ---------------------------------------------------------------------------
# Attention against dense masked attention
# ---------------------------------------------------------------------------


def dense_attention(q, k, v, mask, scale):
    """Float32 attention on the full score matrix, masked positions excluded; empty rows give zeros."""
    s = (q @ k.transpose(-2, -1)) * scale
    s = s.masked_fill(~mask, -math.inf)
    p = torch.softmax(s, dim=-1).nan_to_num(0.0)
    return p @ v


def patterns_for(L):
    rng = np.random.default_rng(L)
    mask = rng.random((L, L)) < 0.3
    mask[::5] = False  # empty rows
    single = np.zeros((L, L), bool)
    single[np.arange(L), rng.integers(0, L, L)] = True
    return {
        "random with empty rows": SparsePattern.from_mask(mask),
        "one entry a row": SparsePattern.from_mask(single),
        "full rows": SparsePattern.from_mask(np.ones((L, L), bool)),
        "window and globals": window_global_pattern(L, 6, [1, L - 2]),
        "causal window": local_window_pattern(L, 9, causal=True),
        "blocks": block_sparse_pattern(L, 8, density=0.4, seed=1),
    }


CASES = [(L, d, name) for L, d in [(37, 1), (37, 7), (24, 64), (19, 129)] for name in patterns_for(8)]


@pytest.mark.parametrize("L, d, name", CASES)
def test_attention_matches_dense_masked_attention(L, d, name):
    pattern = patterns_for(L)[name]
    gen = torch.Generator().manual_seed(L * d)
    q, k, v = (torch.randn(2, 3, L, d, generator=gen, requires_grad=True) for _ in range(3))
    g = torch.randn(2, 3, L, d, generator=gen)
    out = F.sparse_attention(q, k, v, pattern)
    grads = torch.autograd.grad(out, (q, k, v), g)
    qd, kd, vd = (t.detach().requires_grad_() for t in (q, k, v))
    ref = dense_attention(qd, kd, vd, pattern.to_dense(), 1 / math.sqrt(d))
    ref_grads = torch.autograd.grad(ref, (qd, kd, vd), g)
    tol = dict(rtol=1e-4, atol=1e-5 * max(1.0, math.sqrt(d)))
    torch.testing.assert_close(out, ref, **tol)
    for what, a, e in zip(("dq", "dk", "dv"), grads, ref_grads, strict=True):
        torch.testing.assert_close(a, e, **tol, msg=lambda m, what=what: f"{what}: {m}")
    empty = np.diff(pattern.row_offsets) == 0
    assert (out[:, :, torch.from_numpy(empty)] == 0).all()


def test_attention_cross_lengths_scale_and_layouts():
    # L != S, a value width of its own, an explicit scale, and q, k, v as strided views of one projection.
    L, S, d, dv = 11, 17, 5, 3
    rng = np.random.default_rng(3)
    pattern = SparsePattern.from_mask(rng.random((L, S)) < 0.4)
    gen = torch.Generator().manual_seed(0)
    q = torch.randn(4, d, L, generator=gen).transpose(1, 2)  # non-contiguous
    k, v = torch.randn(4, S, d, generator=gen), torch.randn(4, S, dv, generator=gen)[..., ::1]
    out = F.sparse_attention(q, k, v, pattern, scale=0.3)
    torch.testing.assert_close(out, dense_attention(q, k, v, pattern.to_dense(), 0.3), rtol=1e-5, atol=1e-6)
    assert_bits_equal(out.numpy(), F.sparse_attention(q.contiguous(), k, v, pattern, scale=0.3).numpy())


def test_large_scores_stay_finite():
    # Scores of 1e4: a softmax without the row maximum subtracted overflows to inf / inf = NaN.
    pattern = local_window_pattern(16, 4)
    q = torch.full((1, 16, 8), 40.0)
    k = torch.linspace(-1, 1, 16 * 8).reshape(1, 16, 8) * 40
    out = F.sparse_attention(q, k, torch.randn(1, 16, 2), pattern, scale=1.0)
    assert torch.isfinite(out).all()


# ---------------------------------------------------------------------------
# Products with gradients
# ---------------------------------------------------------------------------


def dense_of(pattern, values):
    rows = np.repeat(np.arange(pattern.shape[0]), np.diff(pattern.row_offsets))
    D = torch.zeros(values.shape[:-1] + pattern.shape, dtype=values.dtype)
    D[..., torch.from_numpy(rows), torch.from_numpy(pattern.col_idx.astype(np.int64))] = values
    return D


@pytest.mark.parametrize("batch, shared", [((), False), ((2, 3), False), ((4,), True)])
def test_spmm_and_sddmm_gradients_match_dense(batch, shared):
    rng = np.random.default_rng(len(batch))
    mask = rng.random((13, 9)) < 0.35
    mask[4] = False
    pattern = SparsePattern.from_mask(mask)
    gen = torch.Generator().manual_seed(1)
    values = torch.randn((() if shared else batch) + (pattern.nnz,), generator=gen, dtype=torch.float64)
    B = torch.randn(batch + (9, 10), generator=gen, dtype=torch.float64)
    g = torch.randn(batch + (13, 10), generator=gen, dtype=torch.float64)
    got = [t.float().requires_grad_() for t in (values, B)]
    out = F.spmm(pattern, *got)
    got_grads = torch.autograd.grad(out, got, g.float())
    want = [t.clone().requires_grad_() for t in (values, B)]
    ref = dense_of(pattern, want[0]) @ want[1]
    want_grads = torch.autograd.grad(ref, want, g)
    torch.testing.assert_close(out.double(), ref, rtol=1e-5, atol=1e-5)
    for a, e in zip(got_grads, want_grads, strict=True):
        torch.testing.assert_close(a.double(), e, rtol=1e-5, atol=1e-5)

    A = torch.randn(batch + (13, 6), generator=gen, dtype=torch.float64)
    Bs = torch.randn(batch + (6, 9), generator=gen, dtype=torch.float64)
    gv = torch.randn(batch + (pattern.nnz,), generator=gen, dtype=torch.float64)
    got = [t.float().requires_grad_() for t in (A, Bs)]
    out = F.sddmm(*got, pattern)
    got_grads = torch.autograd.grad(out, got, gv.float())
    want = [t.clone().requires_grad_() for t in (A, Bs)]
    rows = np.repeat(np.arange(13), np.diff(pattern.row_offsets))
    ref = (want[0] @ want[1])[..., torch.from_numpy(rows), torch.from_numpy(pattern.col_idx.astype(np.int64))]
    want_grads = torch.autograd.grad(ref, want, gv)
    torch.testing.assert_close(out.double(), ref, rtol=1e-5, atol=1e-5)
    for a, e in zip(got_grads, want_grads, strict=True):
        torch.testing.assert_close(a.double(), e, rtol=1e-5, atol=1e-5)


# ---------------------------------------------------------------------------
# Patterns
# ---------------------------------------------------------------------------


def test_builders_match_their_definitions():
    L = 21
    i, j = np.meshgrid(np.arange(L), np.arange(L), indexing="ij")
    band = (j >= i - 3) & (j <= i + 2)
    assert (local_window_pattern(L, 6).to_dense().numpy() == band).all()
    causal = (j <= i) & (j > i - 4)
    assert (local_window_pattern(L, 4, causal=True).to_dense().numpy() == causal).all()
    glob = band.copy()
    glob[[0, 7]] = True
    glob[:, [0, 7]] = True
    assert (window_global_pattern(L, 6, [7, 0]).to_dense().numpy() == glob).all()
    assert (window_global_pattern(L, 6, 1).to_dense().numpy()[0]).all()
    layout = np.random.default_rng(0).random((3, 3)) < 0.5
    blocks = np.kron(layout, np.ones((8, 8), bool))[:L, :L]
    assert (block_sparse_pattern(L, 8, layout).to_dense().numpy() == blocks).all()
    drawn = block_sparse_pattern(64, 8, density=0.25, seed=4).to_dense().numpy()
    assert np.diag(drawn).all() and drawn.mean() == 0.25
    for p in (local_window_pattern(L, 6), block_sparse_pattern(L, 8, layout)):
        cols = np.split(p.col_idx, p.row_offsets[1:-1])
        assert all((np.diff(c) > 0).all() for c in cols)


def test_transpose_is_computed_once_and_right():
    pattern = SparsePattern.from_mask(np.random.default_rng(1).random((7, 12)) < 0.3)
    t, perm = pattern.transposed()
    assert pattern.transposed()[0] is t
    assert (t.to_dense() == pattern.to_dense().T).all()
    values = torch.arange(pattern.nnz, dtype=torch.float32)
    assert (dense_of(t, values[torch.from_numpy(perm.astype(np.int64))]) == dense_of(pattern, values).T).all()
    copy = pickle.loads(pickle.dumps(pattern))
    assert copy.shape == pattern.shape and (copy.col_idx == pattern.col_idx).all()


@pytest.mark.parametrize("build, error, message", [
    (lambda: SparsePattern([0, 2, 1], [0, 1], (2, 3)), ValueError, "row_offsets"),
    (lambda: SparsePattern([0, 1, 2], [0, 3], (2, 3)), ValueError, r"col_idx\[1\] = 3 is out of range"),
    (lambda: SparsePattern([0, 2], [1, 1], (1, 3)), ValueError, "repeats a column"),
    (lambda: SparsePattern([0, 1], [0.5], (1, 3)), TypeError, "integers"),
    (lambda: SparsePattern.from_mask(np.ones((3, 3))), TypeError, "boolean"),
    (lambda: local_window_pattern(8, 0), ValueError, "window"),
    (lambda: window_global_pattern(8, 2, [9]), ValueError, r"global_tokens\[0\] = 9"),
    (lambda: block_sparse_pattern(20, 8, np.ones((2, 2), bool)), ValueError, r"\(3, 3\)"),
    (lambda: block_sparse_pattern(20, 8), ValueError, "exactly one"),
])
def test_bad_patterns_are_refused(build, error, message):
    with pytest.raises(error, match=message):
        build()


def _bad_calls():
    p = local_window_pattern(8, 3)
    x = torch.zeros(2, 8, 4)
    return [
        (lambda: F.sparse_attention(x, x, x, "window"), TypeError, "SparsePattern"),
        (lambda: F.sparse_attention(torch.zeros(2, 7, 4), x, x, p), ValueError, r"q has shape \(2, 7, 4\)"),
        (lambda: F.sparse_attention(x, torch.zeros(2, 8, 5), x, p), ValueError, "k has shape"),
        (lambda: F.sparse_attention(x, x, torch.zeros(2, 9, 4), p), ValueError, "v has shape"),
        (lambda: F.sparse_attention(x, x, torch.zeros(3, 8, 4), p), ValueError, "v has batch axes"),
        (lambda: F.sparse_attention(x.double(), x, x, p), TypeError, "q must be float32"),
        (lambda: F.sparse_attention(x, x, x.to("meta"), p), ValueError, "v is on meta"),
        (lambda: F.sparse_attention(x, x, x, p, scale=math.nan), ValueError, "scale must be finite"),
        (lambda: F.sparse_attention(x.numpy(), x, x, p), TypeError, "torch.Tensor"),
        (lambda: F.spmm(p, torch.zeros(p.nnz + 1), x), ValueError, "values has shape"),
        (lambda: F.spmm(p, torch.zeros(3, p.nnz), x), ValueError, "batch axes"),
        (lambda: F.sddmm(x, torch.zeros(2, 5, 8), p), ValueError, "B has shape"),
        (lambda: F.sddmm(torch.zeros(8, 4, dtype=torch.int32), x[0].T, p), TypeError, "A must be float32"),
        (lambda: SparseMultiheadAttention(8, 3), ValueError, "multiple of num_heads"),
        (lambda: SparseMultiheadAttention(8, 2)(x.new_zeros(2, 8, 8)), ValueError, "no pattern"),
        (lambda: SparseMultiheadAttention(8, 2, p)(x.new_zeros(8, 8)), ValueError, "query must be"),
        (lambda: SparseMultiheadAttention(8, 2, p)(x.new_zeros(1, 9, 8)), ValueError, "q has shape"),
    ]


@pytest.mark.parametrize("call, error, message", _bad_calls())
def test_mismatched_calls_are_refused_clearly(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_operator_rebuilds_and_checks_a_foreign_pattern():
    # The operator reached directly with tensors that are not a pattern's own: checked, not trusted.
    q = torch.zeros(1, 4, 2)
    with pytest.raises(ValueError, match=r"col_idx\[0\] = 9"):
        torch.ops.trela.sparse_attention(q, q, q, torch.tensor([0, 1, 1, 1, 1], dtype=torch.int32),
                                         torch.tensor([9], dtype=torch.int32), 1.0)


# ---------------------------------------------------------------------------
# The module, compiled graphs, the README's example
# ---------------------------------------------------------------------------


def test_module_matches_its_dense_twin():
    torch.manual_seed(0)
    L, E, H = 20, 12, 3
    pattern = window_global_pattern(L, 5, 2)
    attn = SparseMultiheadAttention(E, H, pattern)
    x = torch.randn(2, L, E, requires_grad=True)
    out = attn(x)
    q, k, v = (proj(x).unflatten(-1, (H, E // H)).transpose(1, 2) for proj in (attn.q_proj, attn.k_proj, attn.v_proj))
    ref = attn.out_proj(dense_attention(q, k, v, pattern.to_dense(), 0.5).transpose(1, 2).flatten(2))
    torch.testing.assert_close(out, ref, rtol=1e-5, atol=1e-6)
    out.square().sum().backward()
    assert all(p.grad is not None and p.grad.abs().sum() > 0 for p in attn.parameters())


@pytest.mark.skipif(SANITIZED, reason="inductor's compiler runs take minutes under the address checker")
def test_compiled_graph_gives_the_eager_results(tmp_path, monkeypatch):
    monkeypatch.setenv("TORCHINDUCTOR_CACHE_DIR", str(tmp_path))
    pattern = block_sparse_pattern(24, 8, density=0.5, seed=3)
    values_pattern = local_window_pattern(24, 5)

    def f(q, k, v, w):
        a = F.sparse_attention(q, k, v, pattern)
        s = F.sddmm(a, k.transpose(-2, -1), values_pattern)
        return F.spmm(values_pattern, s, v) + w

    gen = torch.Generator().manual_seed(5)
    inputs = [torch.randn(2, 2, 24, 9, generator=gen, requires_grad=True) for _ in range(4)]
    compiled = torch.compile(f, fullgraph=True)
    results = []
    for fn in (f, compiled):
        out = fn(*inputs)
        results.append([out, *torch.autograd.grad(out.square().sum(), inputs)])
    for eager, graph in zip(*results, strict=True):
        assert_bits_equal(graph.detach().numpy(), eager.detach().numpy())


def test_readme_example_trains():
    text = (ROOT / "README.md").read_text()
    block = re.search(r"<!-- sparse attention example -->\s*```python\n(.*?)```", text, re.S)
    assert block, "the README's sparse attention example is missing its marker"
    scope = {}
    exec(compile(block.group(1), "README.md", "exec"), scope)
    losses = scope["losses"]
    assert len(losses) >= 3 and losses[-1] < losses[0]


def test_chunked_batches_give_the_same_bits(monkeypatch):
    # Long batches go to the kernels a few slices at a time: the slices' results must not depend on the split.
    pattern = window_global_pattern(19, 4, 1)
    gen = torch.Generator().manual_seed(9)
    q, k, v = (torch.randn(5, 19, 6, generator=gen, requires_grad=True) for _ in range(3))
    values = torch.randn(5, pattern.nnz, generator=gen, requires_grad=True)

    def run():
        out = [F.sparse_attention(q, k, v, pattern), F.spmm(pattern, values, v), F.sddmm(q, k.transpose(1, 2), pattern)]
        grads = torch.autograd.grad([o.square().sum() for o in out], (q, k, v, values))
        return [t.detach().numpy() for t in (*out, *grads)]

    whole = run()
    monkeypatch.setattr(F, "_CHUNK_ENTRIES", 2 * pattern.nnz)  # chunks of 2, 2 and 1 slices
    for a, e in zip(run(), whole, strict=True):
        assert_bits_equal(a, e)


@pytest.mark.parametrize("threads", [1, 64])
def test_sampled_kernel_choice_keeps_the_products(threads):
    # 65536 entries at r = 64: the 32-wide blocks slice by slice on one thread, the batched steps on many.
    pattern = SparsePattern.from_mask(np.ones((256, 256), bool))
    gen = torch.Generator().manual_seed(4)
    A, B = torch.randn(2, 256, 64, generator=gen), torch.randn(2, 64, 256, generator=gen)
    with threadpool_limits(threads, "openmp"):
        got = F.sddmm(A, B, pattern)
    torch.testing.assert_close(got, (A.double() @ B.double()).reshape(2, -1).float(), rtol=1e-5, atol=1e-5)
