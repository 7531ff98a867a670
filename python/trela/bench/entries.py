"""The kernel cases: each parallel kernel on a large shape, its binding call and its unchecked entry.

The shared object exports each kernel's entry function, which checks
nothing; calling it directly next to the binding call shows what the
argument checks and conversions cost.
"""

from __future__ import annotations

import contextlib
import ctypes
import warnings

import numpy as np

from .. import SDDMM_VARIANTS as _ALL_SDDMM_VARIANTS
from .._backend import backend
from .._functions import BY_NAME
from ..formats import ConvWeight, CSRMatrix

# No public name tells which transpose block the package passes or which
# sddmm variant "auto" picks; the benchmarks call the module as it does and
# name the pick.
from ..ops import _choose_sddmm as choose_sddmm  # noqa: F401 (for the targets)
from ..ops import _transpose_block as transpose_block

SDDMM_VARIANTS = tuple(v for v in _ALL_SDDMM_VARIANTS if v != "auto")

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


def entry(name):
    """The exported kernel entry of the function `name`, typed from the function table's parameter codes."""
    params = BY_NAME[name].entry
    fn = getattr(ctypes.CDLL(backend.__file__), mangled_name(name, params))
    fn.restype = None
    fn.argtypes = [ctypes.c_int if p == "i" else ctypes.c_void_p for p in params]
    return fn


def ptr(a):
    return a.ctypes.data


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


def conv_reach_flops(W_idx_X, W_idx_Y, side, stride, K=3, padding=1):
    """Flops of a sparse convolution per sample: 2 per nonzero and output position its clipped window reaches."""
    out = (side + 2 * padding - K) // stride + 1
    reach = np.array([sum(1 for po in range(out) if 0 <= stride * po + i - padding < side) for i in range(K)])
    return 2 * int(np.sum(reach[W_idx_X] * reach[W_idx_Y]))


def random_pattern(rng, rows, cols, nnz):
    """CSR offsets and column indices of exactly nnz positions drawn without replacement."""
    flat = np.sort(rng.choice(rows * cols, size=nnz, replace=False))
    r, c = np.divmod(flat, cols)
    return np.searchsorted(r, np.arange(rows + 1)).astype(np.int32), c.astype(np.int32), r.astype(np.int32)


def touched_line_bytes(D, row_offsets, col_idx, line=64):
    """Bytes of the distinct cache lines of the row-major D that a CSR pattern over it names."""
    rows = np.repeat(np.arange(D.shape[0], dtype=np.int64), np.diff(row_offsets))
    addresses = D.ctypes.data + D.itemsize * (rows * D.shape[1] + col_idx[row_offsets[0]:row_offsets[-1]])
    return line * np.unique(addresses // line).size


KERNEL_FAMILIES = ("linear", "conv", "spmm", "sddmm", "transpose")


def kernel_cases(quick, families=KERNEL_FAMILIES):
    """Every parallel kernel of `families` on a large shape (the targets' workloads where they name one)."""
    cases = []
    for family in families:
        cases += _FAMILY_CASES[family](quick, np.random.default_rng(3))
    return cases


def _linear_cases(quick, rng):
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
        entry("sparse_linear_vectorized_forward"), [B, n, n, W.nnz, ptr(X), *map(ptr, w), ptr(O)],
        flops=2 * W.nnz * B, family="linear", reads=(X, *w), updates=(O,)))
    cases.append(KernelCase(
        "sparse_linear_vectorized_backward", shape,
        lambda: backend.sparse_linear_vectorized_backward(X, *w, O, dLdX, dLdW_val),
        entry("sparse_linear_vectorized_backward"),
        [B, n, n, W.nnz, ptr(X), *map(ptr, w), ptr(O), ptr(dLdX), ptr(dLdW_val)], flops=4 * W.nnz * B,
        family="linear", reads=(X, *w, O), writes=(dLdW_val,), updates=(dLdX,)))
    return cases


def _conv_cases(quick, rng):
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
        flops = conv_reach_flops(conv[2], conv[3], side, stride) * cB
        shape = f"batch {cB}, {C}->{C}, {side}x{side}, 3x3 at 90%"
        # The batch-innermost family on (C, rows, columns, B), the width-vectorized one on (B, C, rows,
        # columns); the latter has no stride-2 forward pass.
        for family, Xf, Of, dXf in (("", inner, O_inner, dLdX_inner), ("_over_on", outer, O_outer, dLdX_outer)):
            fwd = f"sparse_conv2d_vectorized_forward{family}_stride_{stride}"
            bwd = f"sparse_conv2d_vectorized_backward{family}_stride_{stride}"
            forward, backward = getattr(backend, fwd, None), getattr(backend, bwd)
            if forward is not None:
                cases.append(KernelCase(
                    fwd, shape, lambda f=forward, Xf=Xf, Of=Of: f(Xf, *conv, Of, 3, 1),
                    entry(fwd), dims + [ptr(Xf), *map(ptr, conv), ptr(Of)], flops=flops,
                    family="conv", reads=(Xf, *conv), updates=(Of,)))
            cases.append(KernelCase(
                bwd, shape, lambda f=backward, Xf=Xf, Of=Of, dXf=dXf: f(Xf, *conv, Of, dXf, dLdWc, 3, 1),
                entry(bwd), dims + [ptr(Xf), *map(ptr, conv), ptr(Of), ptr(dXf), ptr(dLdWc)],
                flops=2 * flops, family="conv", reads=(Xf, *conv, Of), updates=(dXf, dLdWc)))

    return cases


def _spmm_cases(quick, rng):
    f32 = np.float32
    cases = []
    p, q = (512, 64) if quick else (4096, 256)
    A = CSRMatrix.from_dense(rng.standard_normal((p, p), dtype=f32), sparsity=0.9)
    a = (A.values, A.row_offsets, A.col_idx)
    Bd, Cd = rng.standard_normal((p, q), dtype=f32), np.zeros((p, q), f32)
    cases.append(KernelCase(
        "spmm", f"{p} x {p} at 10% by {p} x {q}", lambda: backend.spmm(*a, Bd, Cd), entry("spmm"),
        [p, q, p, A.nnz, *map(ptr, a), ptr(Bd), ptr(Cd)], flops=2 * A.nnz * q, family="spmm",
        reads=(*a, Bd), updates=(Cd,)))
    D = np.zeros((p, p), f32)
    cases.append(KernelCase(
        "csr_add", f"{p} x {p} at 10%", lambda: backend.csr_add(*a, D), entry("csr_add"),
        [p, p, *map(ptr, a), ptr(D)], flops=A.nnz, family="spmm",
        # D's elements at A's positions are read and written, but memory moves whole cache lines.
        reads=a, updates=(touched_line_bytes(D, A.row_offsets, A.col_idx),)))
    b, bp, bq = _batched_shape(quick)
    bnnz = bp * bp // 20
    b_off, b_col, _ = _batched_patterns(rng, b, bp, bnnz)
    b_val = rng.standard_normal((b, bnnz), dtype=f32)
    bB, bC = rng.standard_normal((b, bp, bq), dtype=f32), np.zeros((b, bp, bq), f32)
    cases.append(KernelCase(
        "same_nnz_bspmm", f"{b} problems of {bp} x {bp} at 5%, q = {bq}",
        lambda: backend.same_nnz_bspmm(b_val, b_off, b_col, bB, bC),
        entry("same_nnz_bspmm"), [b, bp, bq, bp, bnnz, *map(ptr, (b_val, b_off, b_col, bB, bC))],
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
    for name in SDDMM_VARIANTS:
        kernel, rows_or_offsets = getattr(backend, name), row if "coo" in name else off
        cases.append(KernelCase(
            name, f"{p} x {p} pattern at 5%, r = {r}",
            lambda f=kernel, ro=rows_or_offsets: f(Ad, BT, ro, col, C_val), entry(name),
            [p, p, r, ptr(Ad), ptr(BT), col.size, ptr(rows_or_offsets), ptr(col), ptr(C_val)],
            flops=2 * col.size * r, family="sddmm", reads=(Ad, BT, rows_or_offsets, col),
            **{"updates" if name == "sddmm_v3" else "writes": (C_val,)}))
    b, bp, bq = _batched_shape(quick)
    bnnz = bp * bp // 20
    b_off, b_col, b_row = _batched_patterns(rng, b, bp, bnnz)
    bA, bBT = rng.standard_normal((b, bp, bq), dtype=f32), rng.standard_normal((b, bp, bq), dtype=f32)
    b_out = np.zeros((b, bnnz), f32)
    for name, idx in (("same_nnz_bsddmm", b_off), ("same_nnz_bsddmm_coo", b_row)):
        kernel = getattr(backend, name)
        cases.append(KernelCase(
            name, f"{b} problems of {bp} x {bp} at 5%, r = {bq}",
            lambda f=kernel, idx=idx: f(bA, bBT, idx, b_col, b_out),
            entry(name), [b, bp, bp, bq, ptr(bA), ptr(bBT), bnnz, ptr(idx), ptr(b_col), ptr(b_out)],
            flops=2 * b * bnnz * bq, family="sddmm", reads=(bA, bBT, idx, b_col), writes=(b_out,)))
    return cases


def _transpose_cases(quick, rng):
    f32 = np.float32
    cases = []
    # The transpose's kernel is not exported, so it has no unchecked twin here.
    tn = 1024 if quick else 8192
    T_in, T_out = rng.standard_normal((tn, tn), dtype=f32), np.empty((tn, tn), f32)
    cases.append(KernelCase(
        "transpose", f"{tn} x {tn}", lambda: backend.transpose(T_in, T_out, transpose_block(tn)),
        moved=2 * T_in.nbytes, family="transpose", reads=(T_in,), writes=(T_out,)))
    return cases


_FAMILY_CASES = {"linear": _linear_cases, "conv": _conv_cases, "spmm": _spmm_cases, "sddmm": _sddmm_cases,
                 "transpose": _transpose_cases}


def torch_csr(off, col, val, shape):
    """A torch CSR tensor over the pattern (int64 indices, as torch wants them) and the values, which it shares."""
    import torch

    return torch.sparse_csr_tensor(torch.from_numpy(off.astype(np.int64)), torch.from_numpy(col.astype(np.int64)),
                                   torch.from_numpy(val), shape)


@contextlib.contextmanager
def quiet_torch_sparse():
    """torch.sparse announces its beta status and unchecked invariants on first use; not in the tables' output."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Sparse (CSR|CSC|BSR|BSC) tensor support|Sparse invariant checks")
        yield
