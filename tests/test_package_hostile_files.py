"""Files from strangers: state_dicts and pickles whose sparsity patterns were damaged are refused with a message
naming the key or array, before any of them reaches a layer, a weight object or a kernel."""

import copyreg
import io
import pickle
import re

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402

from conftest import assert_bits_equal  # noqa: E402
from trela import ConvWeight, CSRMatrix  # noqa: E402
from trela.nn import SparseConv2d, SparseLinear  # noqa: E402


def linear_layer():
    """8 x 12 with row 0 holding columns 0, 1, 2 and the last row three entries, so repeats and short tails fit."""
    rng = np.random.default_rng(5)
    mask = rng.random((8, 12)) < 0.4
    mask[0, :3] = mask[-1, -3:] = True
    W = np.where(mask, rng.uniform(0.5, 1.5, size=mask.shape), 0.0).astype(np.float32)
    return SparseLinear(12, 8, weight=CSRMatrix.from_dense(W), bias=np.zeros(8, np.float32))


def conv_layer():
    """4 output channels over 3 input channels, 3 x 3, with at least two entries in the first channel pair."""
    rng = np.random.default_rng(6)
    mask = rng.random((4, 3, 3, 3)) < 0.4
    mask[0, 0, 0, :2] = True
    W = np.where(mask, rng.uniform(0.5, 1.5, size=mask.shape), 0.0).astype(np.float32)
    return SparseConv2d(3, 4, 3, padding=1, weight=ConvWeight.from_dense(W), bias=np.zeros(4, np.float32))


def put(name, i, value, dtype=None):
    def damage(sd):
        t = sd[name].clone() if dtype is None else sd[name].to(dtype)
        t[i] = value
        sd[name] = t
    return damage


def swap(name, f):
    def damage(sd):
        sd[name] = f(sd[name])
    return damage


def repeat_first(t):
    return torch.cat([t[:1], t[:1], t[2:]])


LINEAR_DAMAGE = [
    ("offset-decreases", "row_offsets", put("row_offsets", 3, 0)),
    ("offset-negative", "row_offsets", put("row_offsets", 1, -5)),
    ("offset-past-the-values", "row_offsets", put("row_offsets", 2, 10**6)),
    ("first-offset-above-0", "row_offsets", put("row_offsets", 0, 2)),
    # The last row holds three entries: its last two would be ignored.
    ("last-offset-below-nnz", "row_offsets", swap("row_offsets", lambda t: torch.cat([t[:-1], t[-1:] - 2]))),
    ("column-too-large", "col_idx", put("col_idx", -1, 10**8)),
    ("column-negative", "col_idx", put("col_idx", 0, -1)),
    ("column-beyond-int32", "col_idx", put("col_idx", 0, 2**40, torch.int64)),
    ("column-repeated", "col_idx", swap("col_idx", repeat_first)),
    ("columns-as-floats", "col_idx", swap("col_idx", lambda t: t.float())),
    ("columns-not-a-tensor", "col_idx", swap("col_idx", lambda t: t.tolist())),
    ("columns-short", "col_idx", swap("col_idx", lambda t: t[:-1])),
    ("columns-long", "col_idx", swap("col_idx", lambda t: torch.cat([t, t[:1]]))),
    ("offsets-long", "row_offsets", swap("row_offsets", lambda t: torch.cat([t, t[-1:]]))),
    ("offsets-short", "row_offsets", swap("row_offsets", lambda t: t[:-1])),
    ("values-as-integers", "values", swap("values", lambda t: t.int())),
]

CONV_DAMAGE = [
    ("channel-ranges-overlap", "oc_offsets", swap("oc_offsets", lambda t: torch.cat([t[:2], t[1:2] - 2, t[3:]]))),
    ("last-offset-below-nnz", "oc_offsets", swap("oc_offsets", lambda t: torch.cat([t[:-1], t[-1:] - 1]))),
    ("ic-offset-beyond-int16", "ic_offsets", put("ic_offsets", 1, 40000)),
    ("ic-block-starts-above-0", "ic_offsets", put("ic_offsets", 4, 1)),
    ("ic-offset-decreases", "ic_offsets", put("ic_offsets", 2, -1)),
    ("ic-block-misses-entries", "ic_offsets", swap("ic_offsets", lambda t: torch.cat([t[:3], t[3:4] - 1, t[4:]]))),
    ("kernel-row-outside-the-kernel", "kernel_rows", put("kernel_rows", 0, 3)),
    ("kernel-row-beyond-uint8", "kernel_rows", put("kernel_rows", 0, 300, torch.int64)),
    # A position is a pair of entries: the message names the first array and gives both.
    ("position-repeated", "kernel_rows", swap("kernel_cols", repeat_first)),
    ("kernel-cols-short", "kernel_cols", swap("kernel_cols", lambda t: t[:-1])),
    ("ic-offsets-long", "ic_offsets", swap("ic_offsets", lambda t: torch.cat([t, t[:1]]))),
    ("offsets-as-floats", "oc_offsets", swap("oc_offsets", lambda t: t.double())),
]

CASES = [pytest.param(linear_layer, key, damage, id=f"linear-{name}") for name, key, damage in LINEAR_DAMAGE]
CASES += [pytest.param(conv_layer, key, damage, id=f"conv-{name}") for name, key, damage in CONV_DAMAGE]


def saved_and_loaded(state):
    """Through a file, loaded in the mode meant for files from strangers."""
    buf = io.BytesIO()
    torch.save(state, buf)
    buf.seek(0)
    return torch.load(buf, weights_only=True)


def sample(layer):
    return torch.randn(3, 12) if isinstance(layer, SparseLinear) else torch.randn(2, 3, 6, 6)


def agrees_with_dense(layer):
    x = sample(layer)
    torch.testing.assert_close(layer(x), layer.to_dense()(x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("make, key, damage", CASES)
def test_damaged_state_dict_is_refused_naming_the_key_and_changes_nothing(make, key, damage):
    source = nn.Sequential(make())
    state = {name[2:]: t.clone() for name, t in source.state_dict().items()}
    damage(state)
    hostile = saved_and_loaded({f"0.{name}": t for name, t in state.items()})
    model = nn.Sequential(make())
    before = {name: t.clone() for name, t in model.state_dict().items()}
    with pytest.raises(ValueError, match=re.escape(f"state_dict['0.{key}']")):
        model.load_state_dict(hostile)
    for name, t in model.state_dict().items():
        assert torch.equal(t, before[name]), f"{name} changed by a refused load"
    agrees_with_dense(model[0])


def test_refusals_report_the_value_the_file_holds():
    layer = conv_layer()
    state = layer.state_dict()
    state["ic_offsets"] = state["ic_offsets"].clone()
    state["ic_offsets"][1] = 40000  # held as int32; the form's int16 would wrap it to -25536
    with pytest.raises(ValueError, match="40000 does not fit in int16"):
        layer.load_state_dict(saved_and_loaded(state))


@pytest.mark.parametrize("make", [linear_layer, conv_layer], ids=["linear", "conv"])
def test_state_dict_of_another_size_loads_its_pattern_and_a_damaged_one_changes_nothing(make):
    layer = make()
    other = type(layer)(*((12, 8) if isinstance(layer, SparseLinear) else (3, 4, 3)), sparsity=0.2)
    assert other.nnz != layer.nnz
    before = {name: t.clone() for name, t in layer.state_dict().items()}
    damaged = other.state_dict()
    damaged["values"] = damaged["values"][:-1]  # one value short of the file's own pattern
    with pytest.raises(ValueError, match="state_dict.* is malformed"):
        layer.load_state_dict(saved_and_loaded(damaged))
    for name, t in layer.state_dict().items():
        assert torch.equal(t, before[name]), f"{name} took the other pattern's arrays"
    agrees_with_dense(layer)
    layer.load_state_dict(saved_and_loaded(other.state_dict()))
    assert layer.nnz == other.nnz
    assert_bits_equal(layer.weight.to_dense(), other.weight.to_dense(), "loaded weight")
    agrees_with_dense(layer)


@pytest.mark.parametrize("make", [linear_layer, conv_layer], ids=["linear", "conv"])
def test_buffers_changed_in_place_are_checked_before_use(make):
    layer = make()
    agrees_with_dense(layer)
    name = "row_offsets" if isinstance(layer, SparseLinear) else "oc_offsets"
    buffer = getattr(layer, name)
    kept = int(buffer[2])
    with torch.no_grad():
        buffer[2] = 0 if isinstance(layer, SparseLinear) else int(buffer[-1]) + 1
    for use in (lambda: layer.weight, lambda: layer(sample(layer)), layer.to_dense):
        with pytest.raises(ValueError, match=f"buffer '{name}' of {type(layer).__name__} is malformed"):
            use()
    with torch.no_grad():
        buffer[2] = kept
    agrees_with_dense(layer)


@pytest.mark.parametrize("make", [linear_layer, conv_layer], ids=["linear", "conv"])
def test_pickled_layer_with_damaged_buffers_is_checked_before_use(make):
    layer = make()
    layer(sample(layer))  # the pattern is checked and remembered
    with torch.no_grad():
        if isinstance(layer, SparseLinear):
            name, (layer.col_idx[1],) = "col_idx", layer.col_idx[:1]  # a repeated column in row 0
        else:
            name, (layer.kernel_rows[0],) = "kernel_rows", (7,)  # past the 3 x 3 kernel
    blob = io.BytesIO()
    torch.save(layer, blob)
    blob.seek(0)
    loaded = torch.load(blob, weights_only=False)
    with pytest.raises(ValueError, match=f"buffer '{name}'"):
        loaded(sample(loaded))


# ---------------------------------------------------------------------------
# Pickled weight objects: today's form rebuilds through the constructor, the
# earlier one (a slot dictionary) is checked on the way in as well.
# ---------------------------------------------------------------------------


def csr_weight():
    return linear_layer().weight


def conv_weight():
    return conv_layer().weight


def crafted_pickle(obj, arrays, old_form):
    """A pickle of `obj`'s class holding `arrays` (the constructor's arguments, shape last)."""
    cls = type(obj)

    class Crafter(pickle.Pickler):
        def reducer_override(self, o):
            if type(o) is not cls:
                return NotImplemented
            if old_form:
                return copyreg.__newobj__, (cls,), (None, dict(zip(cls.__slots__, arrays, strict=True)))
            return cls, tuple(arrays)

    buf = io.BytesIO()
    Crafter(buf).dump(obj)
    return buf.getvalue()


def csr_arrays(W):
    return [W.values, W.row_offsets, W.col_idx, W.shape]


def conv_arrays(W):
    return [*W.arrays(), W.shape]


def changed(arrays, i, f):
    arrays = list(arrays)
    arrays[i] = f(np.array(arrays[i]))
    return arrays


def at(k, v):
    def f(a):
        a[k] = v
        return a
    return f


PICKLE_DAMAGE = [
    ("csr-offset-decreases", csr_weight, csr_arrays, 1, at(3, 0), "row_offsets"),
    ("csr-column-too-large", csr_weight, csr_arrays, 2, at(-1, 10**8), "col_idx"),
    ("csr-column-repeated", csr_weight, csr_arrays, 2, lambda a: np.concatenate([a[:1], a[:1], a[2:]]), "col_idx"),
    ("csr-columns-short", csr_weight, csr_arrays, 2, lambda a: a[:-1], "col_idx"),
    ("conv-channel-ranges-overlap", conv_weight, conv_arrays, 0, at(2, 0), "oc_offsets"),
    ("conv-ic-offset-beyond-int16", conv_weight, conv_arrays, 1, lambda a: a.astype(np.int32) + 40000, "ic_offsets"),
    ("conv-kernel-row-outside", conv_weight, conv_arrays, 2, at(0, 9), "kernel_rows"),
    ("conv-values-long", conv_weight, conv_arrays, 4, lambda a: np.concatenate([a, a[:1]]), "kernel_rows"),
]


@pytest.mark.parametrize("old_form", [False, True], ids=["pickle", "earlier-pickle"])
@pytest.mark.parametrize("make, arrays_of, i, f, name", [pytest.param(*c[1:], id=c[0]) for c in PICKLE_DAMAGE])
def test_damaged_pickle_is_refused_naming_the_array(old_form, make, arrays_of, i, f, name):
    W = make()
    blob = crafted_pickle(W, changed(arrays_of(W), i, f), old_form)
    with pytest.raises(ValueError, match=rf"^{name}\b"):
        pickle.loads(blob)


@pytest.mark.parametrize("old_form", [False, True], ids=["pickle", "earlier-pickle"])
@pytest.mark.parametrize("make, arrays_of", [(csr_weight, csr_arrays), (conv_weight, conv_arrays)], ids=["csr", "conv"])
def test_pickled_weight_comes_back_equal_and_read_only(old_form, make, arrays_of):
    W = make()
    back = pickle.loads(crafted_pickle(W, arrays_of(W), old_form))
    assert back.shape == W.shape
    for a, b in zip(arrays_of(back)[:-1], arrays_of(W)[:-1], strict=True):
        assert_bits_equal(a, b, "array")
        assert not a.flags.writeable
    assert_bits_equal(pickle.loads(pickle.dumps(W)).to_dense(), W.to_dense(), "round trip")
