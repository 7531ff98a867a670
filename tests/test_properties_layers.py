"""Generated arguments for the sparse linear layer, the convolutions and the weight conversions.

Three properties, each run for every function of these families:
- well-formed arguments give the scalar reference's outputs bit for bit and leave the inputs as they were;
- every kind of damage from the function's table (an index out of range, offsets that decrease or run past their
  arrays, a length or rank that disagrees, an output that is strided, misaligned, read-only, of another type or in
  memory shared with an input, a huge empty axis, a bad integer), one at a time, is refused with the documented
  error type and a message naming the argument, and no byte of any argument changes;
- inputs passed as strided, reversed, Fortran-order, misaligned, read-only, byte-swapped, wider-typed or list
  arguments are copied and give the same outputs; outputs inside larger buffers leave the bytes around them alone.

Sizes, flags and the team (1, 2, 3 or 7 threads, used however small the call) are drawn by hypothesis; the bulk
data comes from a drawn seed. Outputs start as random bytes (NaN payloads included) where a function only assigns,
and as finite values where it adds into them. Weight gradients added in no fixed order (with atomics, by the
width-vectorized backward passes on more than one thread, or twice, by overlapping groups) are only generated over
small integers, where every order of the sums gives the same bits.
"""

import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from threadpoolctl import ThreadpoolController

from builders import misaligned
from conftest import assert_bits_equal, backend, reference, team_of
from conv_helpers import output_side
from trela._functions import BY_NAME, OUT
from trela._functions import FUNCTIONS as TABLE

F32, I32, I16, U8 = np.float32, np.int32, np.int16, np.uint8
OPENMP = ThreadpoolController()

PROPERTY = settings(derandomize=True, database=None, deadline=None, max_examples=60,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

seeds = st.integers(0, 2**32 - 1)
teams = st.sampled_from([1, 2, 3, 7])


def extent(high):
    """An axis length in [1, high], or 0 one time in ten: empty axes stay common without emptying most calls."""
    return st.integers(0, 9).flatmap(lambda z: st.just(0) if z == 0 else st.integers(1, high))


# Whole groups of eight and scalar tails on either side of them, and of the kernels' wider register blocks.
batches = st.one_of(extent(17), st.sampled_from([23, 24, 25, 31, 32, 33, 63, 64, 65, 95, 96, 97, 129]))
# Quiet and signalling NaNs with payloads: a copy through a float register must keep them.
NAN_PAYLOADS = np.array([0x7FC00001, 0xFFC0DEAD, 0x7FA5A5A5, 0xFF800001], np.uint32).view(F32)
HUGE = [2**31, 2**32 + 1]
BAD_INT_TYPES = [2**31, -(2**31) - 1, 2.5]  # not a C int: a TypeError naming the argument


def values(rng, shape, ints=False):
    if ints:
        return rng.integers(-3, 4, size=shape).astype(F32)
    return rng.standard_normal(shape).astype(F32)


def noise(rng, a):
    """`a` filled with random bytes and, if it holds floats, a few NaN payloads."""
    flat = a.reshape(-1)
    flat.view(U8)[:] = rng.integers(0, 256, size=a.nbytes, dtype=U8)
    if a.dtype == F32 and a.size:
        flat[rng.integers(0, a.size, size=min(a.size, 3))] = rng.choice(NAN_PAYLOADS, size=min(a.size, 3))
    return a


class Case:
    """One well-formed call and the damages that apply to it.

    Parameter names and output positions (the arguments the function writes) come from the function table;
    `ref(args)` computes the expected outputs into a copy of the arguments. Each damage is (label, error type,
    apply), where apply(draw, rng, args) changes the argument list in place.
    """

    def __init__(self, name, args, ref, threads, seed, free_shape=()):
        params = BY_NAME[name].params
        assert len(args) == len(params), name
        self.names = [p.name for p in params]
        self.outputs = tuple(i for i, p in enumerate(params) if p.role == OUT)
        self.name, self.args, self.ref = name, args, ref
        self.threads, self.seed = threads, seed
        self.free_shape = free_shape  # arrays read by flat size only: any rank is accepted
        self.inputs = [i for i, a in enumerate(args) if isinstance(a, np.ndarray) and i not in self.outputs]
        self.damages = []

    def __repr__(self):
        shapes = ", ".join(f"{n}={a.shape}" if isinstance(a, np.ndarray) else f"{n}={a}"
                           for n, a in zip(self.names, self.args, strict=True))
        return f"{self.name}({shapes}; threads={self.threads}, seed={self.seed})"

    def add(self, label, error, apply, named=True):
        """A damage; apply(draw, rng, args) changes the argument list in place. The refusal's message must name
        the argument the label starts with (or `named`, if a string), unless `named` is False."""
        blamed = named if isinstance(named, str) else re.match(r"\w+", label).group() if named else None
        assert blamed is None or blamed in self.names, blamed
        self.damages.append((label, error, apply, blamed))

    def fresh(self):
        return [a.copy() if isinstance(a, np.ndarray) else a for a in self.args]

    def expected(self):
        args = self.fresh()
        self.ref(args)
        return args

    def call(self, args, small_on_teams=True):
        """The call on `threads` threads; with small_on_teams, however small it is."""
        with team_of(self.threads) if small_on_teams else OPENMP.limit(limits=self.threads, user_api="openmp"):
            return getattr(backend, self.name)(*args)


# ---- array layouts holding the same values ----


def strided(rng, a, axis):
    """A view of `a`'s values with every other element along `axis` skipped; the gaps hold random bytes."""
    shape = list(a.shape)
    shape[axis] *= 2
    base = noise(rng, np.empty(shape, a.dtype))
    view = base[(slice(None),) * axis + (slice(None, None, 2),)]
    view[...] = a
    return view


def reversed_view(a, axis):
    return np.flip(np.flip(a, axis).copy(), axis)


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


WIDER = {np.dtype(F32): np.float64, np.dtype(I32): np.int64, np.dtype(I16): np.int32, np.dtype(U8): np.int64}


def input_layouts(a):
    """The layouts an input of this shape can be passed in; each must be read as its values."""
    kinds = ["read-only", "wider type", "byte-swapped"]
    if a.ndim:
        kinds += ["strided", "reversed"]
    if a.ndim >= 2:
        kinds.append("fortran")
    if a.itemsize > 1:
        kinds.append("misaligned")
    if 0 < a.size <= 512 and min(a.shape, default=1) > 0:
        kinds.append("list")
    return kinds


def relaid(draw, rng, a, kind):
    if kind == "read-only":
        return read_only(a)
    if kind == "wider type":
        return cast(a, WIDER[a.dtype])
    if kind == "byte-swapped":
        return a.astype(a.dtype.newbyteorder())
    if kind == "strided":
        return strided(rng, a, draw(st.integers(0, a.ndim - 1)))
    if kind == "reversed":
        return reversed_view(a, draw(st.integers(0, a.ndim - 1)))
    if kind == "fortran":
        return np.asfortranarray(a)
    if kind == "misaligned":
        return misaligned(a, draw(st.sampled_from([s for s in (1, 2, 3) if s % a.itemsize])))
    return a.tolist()


# ---- damage shared by every function ----


def replace(i, make):
    def apply(draw, rng, args):
        args[i] = make(draw, rng, args[i])
    return apply


def resized(a, axis, delta):
    """`a` with `axis` longer or shorter by |delta|, the common part kept and the rest zero."""
    shape = list(a.shape)
    shape[axis] = max(shape[axis] + delta, 0)
    out = np.zeros(shape, a.dtype)
    common = tuple(slice(0, min(n, m)) for n, m in zip(a.shape, shape, strict=True))
    out[common] = a[common]
    return out


def huge_empty(draw, rng, a):
    """Zero elements, one axis of 2^31 or more: every size must fit in 32 bits."""
    rank = max(a.ndim, 2)
    big, zero = draw(st.permutations(range(rank)))[:2]
    shape = [int(n) for n in (list(a.shape) if a.ndim >= 2 else [1] * rank)]
    shape[big], shape[zero] = draw(st.sampled_from(HUGE)), 0
    return np.zeros(shape, a.dtype)


def cast(a, dtype):
    with np.errstate(invalid="ignore"):  # NaN noise has no integer value
        return a.astype(dtype)


def sharing(i, j):
    """Output i placed so that its bytes overlap input j's, which keeps its values."""
    def apply(draw, rng, args):
        out, src = args[i], args[j]
        s = out.itemsize
        k = draw(st.integers(-(out.size - 1), -(-src.nbytes // s) - 1))
        pad = -(-out.nbytes // 64) * 64
        raw = noise(rng, np.empty(pad + src.nbytes + out.nbytes + 64, U8))
        first = pad + -raw[pad:].ctypes.data % 64
        args[i] = raw[first + k * s : first + k * s + out.nbytes].view(out.dtype).reshape(out.shape)
        args[j] = raw[first : first + src.nbytes].view(src.dtype).reshape(src.shape)
        args[j][...] = src
    return apply


def add_common_damage(case, shared_outputs=()):
    """Output layouts, ranks, huge axes, memory shared with inputs, inconvertible inputs, bad integers."""
    names, args = case.names, case.args
    for i in case.outputs:
        a, n = args[i], names[i]
        # NumPy counts an empty array, and a step along an axis of one, as contiguous.
        long_axes = [ax for ax in range(a.ndim) if a.shape[ax] >= 2] if a.size else []
        if long_axes:
            case.add(f"{n} strided", ValueError,
                     replace(i, lambda d, r, a, axes=long_axes: strided(r, a, d(st.sampled_from(axes)))))
            case.add(f"{n} reversed", ValueError,
                     replace(i, lambda d, r, a, axes=long_axes: reversed_view(a, d(st.sampled_from(axes)))))
        if len(long_axes) >= 2:
            case.add(f"{n} in Fortran order", ValueError, replace(i, lambda d, r, a: np.asfortranarray(a)))
        if a.itemsize > 1 and a.size:
            case.add(f"{n} misaligned", ValueError, replace(
                i, lambda d, r, a: misaligned(a, d(st.sampled_from([s for s in (1, 2, 3) if s % a.itemsize])))))
        case.add(f"{n} read-only", ValueError, replace(i, lambda d, r, a: read_only(a)))
        case.add(f"{n} of another type", TypeError, replace(i, lambda d, r, a: cast(a, d(st.sampled_from(
            [t for t in (F32, np.float64, I32, np.int64, I16, U8) if t != a.dtype]
            + ([a.dtype.newbyteorder()] if a.itemsize > 1 else []))))))
        if np.prod(a.shape[:-1]) <= 4096:  # not millions of empty lists
            case.add(f"{n} a list", TypeError, replace(i, lambda d, r, a: a.tolist()))
        for j in case.inputs + [o for o in shared_outputs if o != i]:
            if a.nbytes and args[j].nbytes:
                case.add(f"{n} shares memory with {names[j]}", ValueError, sharing(i, j))
    for i, a in enumerate(args):
        if not isinstance(a, np.ndarray):
            for v in BAD_INT_TYPES:
                case.add(f"{names[i]} = {v}", TypeError, replace(i, lambda d, r, a, v=v: v))
            continue
        case.add(f"{names[i]} huge and empty", ValueError, replace(i, huge_empty))
        if i not in case.free_shape:
            case.add(f"{names[i]} with an extra axis", ValueError,
                     replace(i, lambda d, r, a: a[None] if d(st.booleans()) else a[..., None]))
        if i in case.inputs:
            case.add(f"{names[i]} not a number", TypeError, replace(i, lambda d, r, a: "abc"))


def add_resizes(case, tied):
    """Lengths checked against another argument: each (position, axis) one longer or shorter is refused."""
    for i, axis in tied:
        deltas = [1, 3] + ([-1] if case.args[i].shape[axis] else [])
        # The message may name either side of the disagreement.
        case.add(f"{case.names[i]}.shape[{axis}] changed", ValueError,
                 replace(i, lambda d, r, a, axis=axis, deltas=deltas: resized(a, axis, d(st.sampled_from(deltas)))),
                 named=False)


def set_entry(i, pick, value):
    """Entry (or slice) pick(draw) of argument i, in a copy, set to value(draw, array, pick)."""
    def apply(draw, rng, args):
        k = pick(draw)
        args[i] = args[i].copy()
        args[i][k] = value(draw, args[i], k)
    return apply


# ---- sparse linear layer ----

def distinct(rng, M, count):
    """`count` distinct columns in [0, M), in random order, without a permutation of all M."""
    picked = rng.choice(M, count, replace=False) if M <= 4096 else np.unique(rng.integers(0, M, 2 * count))[:count]
    return rng.permutation(picked)


@st.composite
def linear_cases(draw, backward):
    M, N, B = draw(extent(12)), draw(extent(9)), draw(batches)
    # An empty batch lets X claim more than 2^20 rows, where the distinct-column check takes another path.
    tall = backward and draw(st.integers(0, 5)) == 0
    if tall:
        M, B = draw(st.sampled_from([2**20, 2**20 + 1, 2**21 + 3])), 0
    lead, trail = draw(st.integers(0, 3)), draw(st.integers(0, 3))  # unused entries around the rows
    density, ints = draw(st.sampled_from([0.0, 0.3, 0.7, 1.0])), draw(st.booleans())
    threads, seed = draw(teams), draw(seeds)
    rng = np.random.default_rng(seed)
    rows = []
    for _ in range(N):
        count = int(rng.binomial(min(M, 12), density))
        # Repeated columns are fine forward; backward needs them distinct within a row.
        rows.append(distinct(rng, M, count) if backward else rng.integers(0, max(M, 1), count))
    W_idx_N = (lead + np.concatenate([[0], np.cumsum([len(r) for r in rows], dtype=np.int64)])).astype(I32)
    unused = lambda n: rng.integers(-3, M + 4, n)  # noqa: E731  (outside every row: never read)
    W_idx_M = np.concatenate([unused(lead)] + rows + [unused(trail)]).astype(I32)
    nnz = W_idx_M.size
    X, W_val = values(rng, (M, B), ints), values(rng, nnz, ints)
    if backward:
        dLdW_val = noise(rng, np.empty(nnz, F32))
        args = [X, W_idx_N, W_idx_M, W_val, values(rng, (N, B), ints), values(rng, (M, B), ints), dLdW_val]
        case = Case("sparse_linear_vectorized_backward", args,
                    lambda a: reference.sparse_linear_backward(*a), threads, seed)
    else:
        args = [X, W_idx_N, W_idx_M, W_val, values(rng, (N, B), ints)]
        case = Case("sparse_linear_vectorized_forward", args,
                    lambda a: reference.sparse_linear_forward(*a), threads, seed)

    first, last = int(W_idx_N[0]), int(W_idx_N[-1])
    if last > first:
        case.add("W_idx_M out of range", ValueError, set_entry(
            2, lambda d: d(st.integers(first, last - 1)),
            lambda d, a, k: d(st.sampled_from([-1, M, M + 5, 2**31 - 1, -(2**31)]))))
    if N:
        case.add("W_idx_N decreases", ValueError, set_entry(
            1, lambda d: d(st.integers(1, N)), lambda d, a, k: a[k - 1] - d(st.integers(1, 3))))
    case.add("W_idx_N past W_val", ValueError, set_entry(
        1, lambda d: slice(d(st.integers(0, N)), None), lambda d, a, k: nnz + d(st.integers(1, 3))))
    case.add("W_idx_N negative", ValueError, set_entry(1, lambda d: 0, lambda d, a, k: -d(st.integers(1, 3))))
    tied = [(1, 0), (2, 0), (3, 0), (4, 0), (4, 1), (0, 1)]
    if backward:
        tied += [(0, 0), (5, 0), (5, 1), (6, 0)]
        repeatable = [i for i, r in enumerate(rows) if len(r) >= 2]
        if repeatable:
            def repeat(draw, rng, args):
                i = draw(st.sampled_from(repeatable))
                a, b = sorted(draw(st.permutations(range(len(rows[i]))))[:2])
                args[2] = args[2].copy()
                args[2][W_idx_N[i] + b] = args[2][W_idx_N[i] + a]
            case.add("W_idx_M repeats a column in a row", ValueError, repeat)
    add_resizes(case, tied)
    add_common_damage(case, shared_outputs=case.outputs if backward else ())
    return case


# ---- sparse convolution weight ----


def conv_weight(rng, OC, IC, K, density, shuffle, repeats, extra, loose):
    """The five arrays over OC x IC channel pairs, entries grouped by pair; `repeats` lets a pair hold a position
    twice, `extra` entries past the stored count carry any coordinates (no group reaches them).

    Readers locate a channel's groups from W_idx_OC[oc] and its W_idx_IC block alone. With `loose`, W_idx_OC[oc]
    for oc >= 1 is lowered (keeping the order), so the groups of neighbouring channels overlap and
    W_idx_OC[OC] falls short of the furthest position a group reaches."""
    W_idx_OC, W_idx_IC, pos = [0], [], []
    for _ in range(OC):
        block = [0]
        for _ in range(IC):
            count = int(rng.binomial(K * K, density))
            group = rng.integers(0, K * K, count) if repeats else rng.choice(K * K, count, replace=False)
            pos.append(group if shuffle else np.sort(group))
            block.append(block[-1] + count)
        W_idx_IC += block
        W_idx_OC.append(W_idx_OC[-1] + block[-1])
    for oc in range(1, OC + 1 if loose else 1):
        W_idx_OC[oc] = int(rng.integers(W_idx_OC[oc - 1], W_idx_OC[oc] + 1))
    flat = np.concatenate([np.zeros(0, np.int64)] + pos)
    W_idx_X = np.concatenate([flat // K, rng.integers(0, 256, extra)]).astype(U8)
    W_idx_Y = np.concatenate([flat % K, rng.integers(0, 256, extra)]).astype(U8)
    return [np.array(W_idx_OC, I32), np.array(W_idx_IC, I16), W_idx_X, W_idx_Y]


@st.composite
def weight_shapes(draw, max_channels=3, max_K=5):
    return dict(OC=draw(extent(max_channels)), IC=draw(extent(max_channels)),
                K=draw(st.integers(1, max_K)), density=draw(st.sampled_from([0.0, 0.3, 0.7, 1.0])),
                shuffle=draw(st.booleans()), repeats=draw(st.booleans()), extra=draw(st.integers(0, 3)),
                loose=draw(st.booleans()))


def channel_ranges(W_idx_OC, W_idx_IC, OC, IC):
    """[begin, end) of the positions each output channel's groups cover."""
    return [(int(W_idx_OC[oc]), int(W_idx_OC[oc]) + int(W_idx_IC[oc * (IC + 1) + IC])) for oc in range(OC)]


def add_offset_damage(case, w, OC, IC):
    """Damage to W_idx_OC (position w) and W_idx_IC (w + 1) that the weight checks refuse."""
    nnz = case.args[w + 4].size
    W_idx_OC = case.args[w]
    case.add("W_idx_OC[0] not 0", ValueError, set_entry(w, lambda d: 0, lambda d, a, k: d(st.sampled_from([1, -1]))))
    if OC:
        case.add("W_idx_OC decreases", ValueError, set_entry(
            w, lambda d: d(st.integers(1, OC)), lambda d, a, k: a[k - 1] - d(st.integers(1, 3))))
        case.add("W_idx_OC past W_val", ValueError, set_entry(
            w, lambda d: slice(d(st.integers(1, OC)), None), lambda d, a, k: nnz + d(st.integers(1, 3))))
        block = IC + 1
        case.add("W_idx_IC block does not start at 0", ValueError, set_entry(
            w + 1, lambda d: block * d(st.integers(0, OC - 1)), lambda d, a, k: d(st.sampled_from([1, -1]))))
    if OC and IC:
        def decrease(draw, rng, args):
            oc, ic = draw(st.integers(0, OC - 1)), draw(st.integers(1, IC))
            args[w + 1] = args[w + 1].copy()
            args[w + 1][oc * block + ic] = args[w + 1][oc * block + ic - 1] - draw(st.integers(1, 3))
        case.add("W_idx_IC decreases", ValueError, decrease)

        def past(draw, rng, args):
            oc = draw(st.integers(0, OC - 1))
            args[w + 1] = args[w + 1].copy()
            args[w + 1][oc * block + IC] = nnz - W_idx_OC[oc] + draw(st.integers(1, 3))
        case.add("W_idx_IC past W_val", ValueError, past)


def add_coordinate_damage(case, w, OC, IC, K):
    """A coordinate at or past K of an entry that some group reaches."""
    reached = sorted({si for b, e in channel_ranges(case.args[w], case.args[w + 1], OC, IC) for si in range(b, e)})
    if reached and K < 256:
        for axis, name in ((w + 2, "W_idx_X"), (w + 3, "W_idx_Y")):
            case.add(f"{name} at or past K", ValueError, set_entry(
                axis, lambda d: d(st.sampled_from(reached)), lambda d, a, k: d(st.integers(K, 255))))


# ---- convolutions ----

@st.composite
def conv_cases(draw, stride, backward, width_major):
    """Batch innermost (IC, M, N, B) or, `width_major`, batch outermost (B, IC, M, N).

    Besides small shapes: "wide" images whose output rows pass a tile of 64 columns and a band of 16 rows, and
    "deep" channels holding more nonzeros than a thread keeps records of at once (1024)."""
    shape = draw(st.sampled_from(["small"] * 4 + ["wide", "deep"]))
    ws = draw(weight_shapes())
    if shape == "deep":
        ws.update(OC=1, IC=draw(st.integers(20, 24)), K=7, density=1.0)
    OC, IC, K = ws["OC"], ws["IC"], ws["K"]
    padding = draw(st.integers(0, 3))
    # At stride 2 an output row or band spans twice as many input columns or rows.
    M = draw(st.integers(15 * stride, 19 * stride) if shape == "wide"
             else st.integers(7, 10) if shape == "deep" else extent(7))
    if width_major:  # the width carries the vector lanes
        N = draw(st.integers(60 * stride, 80 * stride) if shape == "wide"
                 else st.integers(7, 10) if shape == "deep" else extent(20))
        B = draw(extent(3) if shape == "small" else st.integers(1, 2))
    else:
        N = draw(st.integers(7, 10) if shape == "deep" else extent(7))
        B = draw(st.integers(1, 9) if shape == "deep" else batches)
    threads, seed = draw(teams), draw(seeds)
    # Atomic weight-gradient adds in a free order: exact only over small integers.
    ints = (width_major and backward and threads > 1) or draw(st.booleans())
    rng = np.random.default_rng(seed)
    # Overlapping groups add twice into one weight gradient, in an order no contract fixes: exact only over
    # integers.
    loose = ws["loose"] and (ints or not backward)
    weight = conv_weight(rng, OC, IC, K, ws["density"], ws["shuffle"], ws["repeats"], ws["extra"], loose)
    weight.append(values(rng, weight[2].size, ints))
    OM, ON = output_side(M, K, padding, stride), output_side(N, K, padding, stride)
    layout = (lambda c, h, w: (B, c, h, w)) if width_major else (lambda c, h, w: (c, h, w, B))
    X = values(rng, layout(IC, M, N), ints)
    out = values(rng, layout(OC, OM, ON), ints)
    if width_major:
        name = (f"sparse_conv2d_vectorized_backward_over_on_stride_{stride}" if backward
                else "sparse_conv2d_vectorized_forward_over_on_stride_1")
        ref = ((lambda a: reference.conv2d_over_on_backward(*a, stride)) if backward
               else (lambda a: reference.conv2d_over_on_forward(*a)))
    else:
        name = f"sparse_conv2d_vectorized_{'backward' if backward else 'forward'}_stride_{stride}"
        plain = getattr(reference, f"conv2d_{'backward' if backward else 'forward'}_stride_{stride}")
        ref = lambda a: plain(*a[:-2], a[-1])  # noqa: E731  (the reference takes no kernel size)
    if backward:
        args = [X, *weight, out, values(rng, X.shape, ints), values(rng, weight[4].size, ints), K, padding]
        case = Case(name, args, ref, threads, seed)
    else:
        args = [X, *weight, out, K, padding]
        case = Case(name, args, ref, threads, seed)

    add_offset_damage(case, 1, OC, IC)
    add_coordinate_damage(case, 1, OC, IC, K)
    k_at, pad_at = len(args) - 2, len(args) - 1
    case.add("kernel_size out of [1, 256]", ValueError, replace(k_at, lambda d, r, a: d(st.sampled_from([0, -1, 257]))))
    case.add("padding negative", ValueError, replace(pad_at, lambda d, r, a: -d(st.integers(1, 3))))
    case.add("padded side past 2^31", ValueError,
             replace(pad_at, lambda d, r, a: d(st.sampled_from([2**30, 2**31 - 1]))), named="padding")
    channel_axis, batch_axis = (1, 0) if width_major else (0, 3)
    tied = [(1, 0), (2, 0), (3, 0), (4, 0), (5, 0)] + [(6, ax) for ax in range(4)] + [(0, batch_axis)]
    if OC:  # with no output channel W_idx_IC is empty whatever IC is
        tied.append((0, channel_axis))
    if backward:
        tied += [(0, ax) for ax in range(4)] + [(7, ax) for ax in range(4)]
        if weight[4].size:  # a longer dLdW_val is taken, its tail left alone; a shorter one is not
            case.add("dLdW_val short", ValueError,
                     replace(8, lambda d, r, a: a[: a.size - d(st.integers(1, min(3, a.size)))].copy()))
    add_resizes(case, sorted(set(tied)))
    add_common_damage(case, shared_outputs=case.outputs if backward else ())
    return case


# ---- weight conversions ----


def dense_weight(rng, shape, density):
    """Values with -0.0, NaN payloads, infinities and subnormals among them, about `density` of them stored."""
    W = values(rng, shape)
    specials = np.array([-0.0, np.inf, -np.inf, 1e-45, -1e-40, *NAN_PAYLOADS], F32)
    W[rng.random(shape) < 0.15] = 0.0
    pick = rng.random(shape) < 0.1
    W[pick] = rng.choice(specials, size=int(pick.sum()))
    W[rng.random(shape) >= density] = 0.0
    return W


@st.composite
def conversion_cases(draw, which):
    ws = draw(weight_shapes(max_channels=4))
    OC, IC, K = ws["OC"], ws["IC"], ws["K"]
    seed = draw(seeds)
    rng = np.random.default_rng(seed)
    flat_W = draw(st.booleans())  # only the flat size of W is read
    dense_shape = (OC * IC * K * K,) if flat_W else (OC, IC, K, K)
    room = draw(st.integers(0, 3))  # per-nonzero outputs longer than needed keep their tail
    offsets = lambda: [noise(rng, np.empty(OC + 1, I32)), noise(rng, np.empty(OC * (IC + 1), I16))]  # noqa: E731
    per_nonzero = lambda n: [noise(rng, np.empty(n, U8)), noise(rng, np.empty(n, U8)),  # noqa: E731
                             noise(rng, np.empty(n, F32))]
    if which == "sparsify":
        W = dense_weight(rng, dense_shape, ws["density"])
        nnz = int(((W < 0) | (W > 0)).sum())
        args = [OC, IC, K, W, *offsets(), *per_nonzero(nnz + room)]
        case = Case("sparsify_conv2d", args,
                    lambda a: reference.sparsify_conv2d(*a), 1, seed, free_shape=(3,))
        add_resizes(case, [(4, 0), (5, 0)])
        if nnz:
            for i in (6, 7, 8):
                case.add(f"{case.names[i]} short", ValueError, replace(i, lambda d, r, a: a[: nnz - 1].copy()))
    else:
        weight = conv_weight(rng, OC, IC, K, ws["density"], ws["shuffle"], ws["repeats"], ws["extra"], ws["loose"])
        weight.append(dense_weight(rng, weight[2].size, 1.0))
        if which == "densify":
            args = [OC, IC, K, noise(rng, np.empty(dense_shape, F32)), *weight]
            case = Case("densify_conv2d", args, lambda a: reference.densify_conv2d(*a), 1, seed,
                        free_shape=(3,))
            add_offset_damage(case, 4, OC, IC)
            add_coordinate_damage(case, 4, OC, IC, K)
            add_resizes(case, [(4, 0), (5, 0), (6, 0), (7, 0), (8, 0)])
        else:
            ranges = channel_ranges(weight[0], weight[1], OC, IC)
            end = max([e for _, e in ranges], default=0)  # the mask needs an entry for every position reached
            mask = rng.choice(np.array([0, 0, 1, -1, 7], I32), size=weight[2].size + draw(st.integers(0, 2)))
            kept = sum(int((mask[b:e] != 0).sum()) for b, e in ranges)  # overlapping groups copy twice
            args = [OC, IC, *weight, *offsets(), *per_nonzero(kept + room), mask]
            case = Case("further_sparsify_conv2d", args,
                        lambda a: reference.further_sparsify_conv2d(*a), 1, seed)
            add_offset_damage(case, 2, OC, IC)
            add_resizes(case, [(2, 0), (3, 0), (4, 0), (5, 0), (6, 0), (7, 0), (8, 0)])
            if end:
                case.add("mask short", ValueError, replace(12, lambda d, r, a: a[: end - 1].copy()))
            if kept:
                for i in (9, 10, 11):
                    case.add(f"{case.names[i]} short", ValueError, replace(i, lambda d, r, a: a[: kept - 1].copy()))
    if which != "further":
        case.add("W size changed", ValueError, replace(3, lambda d, r, a: resized(
            a.reshape(-1), 0, d(st.sampled_from([1, 2] + ([-1] if a.size else []))))))
        case.add("K out of [1, 256]", ValueError, replace(2, lambda d, r, a: d(st.sampled_from([0, -1, 257]))))
    case.add("OC negative", ValueError, replace(0, lambda d, r, a: -d(st.integers(1, 3))))
    case.add("IC negative", ValueError, replace(1, lambda d, r, a: -d(st.integers(1, 3))))

    def huge_channels(draw, rng, args):
        args[0], args[1] = draw(st.sampled_from([(2**16, 2**16), (2**31 - 1, 1), (1, 2**31 - 1)]))
    case.add("channel counts past 2^31 entries", ValueError, huge_channels, named="OC")
    add_common_damage(case)
    return case


CASES = {
    "sparse_linear_vectorized_forward": linear_cases(False),
    "sparse_linear_vectorized_backward": linear_cases(True),
    "sparsify_conv2d": conversion_cases("sparsify"),
    "densify_conv2d": conversion_cases("densify"),
    "further_sparsify_conv2d": conversion_cases("further"),
    "sparse_conv2d_vectorized_forward_stride_1": conv_cases(1, False, False),
    "sparse_conv2d_vectorized_backward_stride_1": conv_cases(1, True, False),
    "sparse_conv2d_vectorized_forward_stride_2": conv_cases(2, False, False),
    "sparse_conv2d_vectorized_backward_stride_2": conv_cases(2, True, False),
    "sparse_conv2d_vectorized_forward_over_on_stride_1": conv_cases(1, False, True),
    "sparse_conv2d_vectorized_backward_over_on_stride_1": conv_cases(1, True, True),
    "sparse_conv2d_vectorized_backward_over_on_stride_2": conv_cases(2, True, True),
}
FUNCTIONS = pytest.mark.parametrize("name", list(CASES))
LAYER_FAMILIES = ("linear", "conversion", "conv", "conv_over_on")


def test_cases_cover_every_function_of_the_layer_families():
    assert sorted(CASES) == sorted(f.name for f in TABLE if f.family in LAYER_FAMILIES)


def roots(args):
    """The outermost arrays that hold the arguments' memory, once each."""
    found = {}
    for a in args:
        if isinstance(a, np.ndarray):
            while isinstance(a.base, np.ndarray):
                a = a.base
            found[id(a)] = a
    return list(found.values())


def assert_bytes_unchanged(arrays, before, what):
    for a, old in zip(arrays, before, strict=True):
        new = a.tobytes()
        if new != old:
            first = next(k for k, (x, y) in enumerate(zip(new, old, strict=True)) if x != y)
            raise AssertionError(f"{what}: byte {first} of an argument of shape {a.shape} changed")


@FUNCTIONS
@PROPERTY
@given(data=st.data())
def test_well_formed_arguments_give_the_reference_result(name, data):
    case = data.draw(CASES[name], label="case")
    args = case.fresh()
    arrays = [args[i] for i in case.inputs]
    before = [a.tobytes() for a in arrays]
    expected = case.expected()
    assert case.call(args) is None
    for i in case.outputs:
        assert_bits_equal(args[i], expected[i], case.names[i])
    assert_bytes_unchanged(arrays, before, "an input")


@FUNCTIONS
@settings(PROPERTY, max_examples=40)  # each example makes every kind of damage that applies
@given(data=st.data())
def test_damaged_arguments_are_refused_and_change_nothing(name, data):
    case = data.draw(CASES[name], label="case")
    rng = np.random.default_rng(case.seed + 1)
    noisy = case.fresh()
    for i in case.outputs:
        noise(rng, noisy[i])
    # Every kind of damage that applies, one at a time, each to a fresh copy of the well-formed arguments.
    for label, error, apply, blamed in case.damages:
        args = [a.copy() if isinstance(a, np.ndarray) else a for a in noisy]
        apply(data.draw, rng, args)
        arrays = roots(args)
        before = [a.tobytes() for a in arrays]
        try:
            # The binding layer's TypeError prints every argument: keep that short.
            with np.printoptions(threshold=8, edgeitems=1):
                case.call(args, small_on_teams=False)
        except error as e:
            named = blamed is None or re.search(rf"\b{blamed}\b", str(e))
            assert named, f"{label}: the message does not name {blamed}: {e}"
        except Exception as e:
            raise AssertionError(f"{label}: {type(e).__name__} instead of {error.__name__}: {e}") from e
        else:
            raise AssertionError(f"{label}: accepted")
        assert_bytes_unchanged(arrays, before, f"{label}, refused")


@FUNCTIONS
@PROPERTY
@given(data=st.data())
def test_inputs_in_other_layouts_are_copied(name, data):
    """Inputs in any layout; outputs inside larger buffers of random bytes (at any element offset, sometimes as an
    ndarray subclass), whose bytes around the output must survive; integers as NumPy scalars."""
    case = data.draw(CASES[name], label="case")
    rng = np.random.default_rng(case.seed + 2)
    args = case.fresh()
    picks = []
    for i in case.inputs:
        kind = data.draw(st.sampled_from(["as given"] + input_layouts(args[i])), label=f"{case.names[i]} layout")
        if kind != "as given":
            args[i] = relaid(data.draw, rng, args[i], kind)
            picks.append(i)
    guards = []
    for i in case.outputs:
        a = args[i]
        raw = noise(rng, np.empty(a.nbytes + 128, U8))
        start = -raw.ctypes.data % 64 + a.itemsize * data.draw(st.integers(0, 15), label=f"{case.names[i]} offset")
        args[i] = raw[start : start + a.nbytes].view(a.dtype).reshape(a.shape)
        args[i][...] = a
        if data.draw(st.booleans(), label=f"{case.names[i]} as a subclass"):
            args[i] = args[i].view(Subclass)
        guards.append((raw, start, start + a.nbytes, raw.copy()))
    for i, a in enumerate(args):
        if isinstance(a, int):
            args[i] = data.draw(st.sampled_from([np.int64, np.int32, np.int16]))(a)
    # What the caller's own conversion would give (a float64 copy quiets a signalling NaN, for one).
    converted = case.fresh()
    for i in picks:
        converted[i] = np.array(args[i], dtype=case.args[i].dtype)
    case.ref(converted)
    assert case.call(args) is None
    for i in case.outputs:
        assert_bits_equal(np.asarray(args[i]), converted[i], case.names[i])
    for raw, begin, end, before in guards:
        outside = np.ones(raw.size, bool)
        outside[begin:end] = False
        changed = np.nonzero((raw != before) & outside)[0]
        assert not changed.size, f"bytes around an output changed, first at {changed[0] - begin} from its start"


class Subclass(np.ndarray):
    pass


@pytest.mark.parametrize("name", ["sparsify_conv2d", "densify_conv2d"])
@pytest.mark.parametrize("shape", [(2**31, 0), (0, 2**32 + 1)])
def test_empty_dense_weight_with_a_huge_axis_is_refused(name, shape):
    """Found by the damage property: only the flat size of W was checked, so with OC = 0 sparsify took it."""
    offsets = [np.zeros(1, I32), np.zeros(0, I16), np.zeros(0, U8), np.zeros(0, U8), np.zeros(0, F32)]
    with pytest.raises(ValueError, match="W.shape"):
        getattr(backend, name)(0, 2, 3, np.zeros(shape, F32), *offsets)
