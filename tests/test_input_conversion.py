"""Inputs reach the binding functions as the caller passed them: the logical size of each is checked before anything
is copied, a failed conversion is a short TypeError naming the argument, and views of any strides still convert to
their values.

The functions below take inputs of every element type, before and after their outputs and int arguments; the
well-formed calls come from the builders of the malformed-input fuzz, the argument names from the function table.
"""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import SANITIZED, assert_bits_equal, backend
from test_malformed_inputs import BUILDERS
from trela._functions import BY_NAME, IN

FUNCTIONS = ["spmm", "sparse_conv2d_vectorized_backward_stride_1", "densify_conv2d", "further_sparsify_conv2d",
             "transpose"]


def inputs(fn):
    """(position, name, element type) of each input of `fn`."""
    return [(k, p.name, p.dtype) for k, p in enumerate(BY_NAME[fn].params) if p.role == IN]


def call(fn, args):
    """The outputs of one call on copies of the arrays, or the refusal's type and message."""
    args = [np.array(a, copy=True) if isinstance(a, np.ndarray) and a.flags.writeable else a for a in args]
    try:
        getattr(backend, fn)(*args)
    except (TypeError, ValueError) as e:
        return type(e).__name__, str(e)
    return [a for a in args if isinstance(a, np.ndarray)]


# A few bytes each, claiming more elements than 32-bit indices reach; copying one would take 8 to 64 GB.
def zeros(dtype, shape):
    return np.broadcast_to(np.zeros(1, dtype), shape)


HUGE = {
    "2^31 x 2": (lambda dt: zeros(dt, (2**31, 2)), "{}.shape[0] = 2147483648 does not fit in 32 bits"),
    "2^33": (lambda dt: zeros(dt, (2**33,)), "{}.shape[0] = 8589934592 does not fit in 32 bits"),
    "2^17 x 2^17": (lambda dt: zeros(dt, (2**17, 2**17)), "{} has 17179869184 elements, more than 2^31 - 1"),
    "2^31 x 2 of float64": (lambda dt: zeros(np.float64, (2**31, 2)),
                            "{}.shape[0] = 2147483648 does not fit in 32 bits"),
    "2^31 x 2 memoryview": (lambda dt: memoryview(zeros(dt, (2**31, 2))),
                            "{}.shape[0] = 2147483648 does not fit in 32 bits"),
}
HUGE_CASES = [(fn, k, name, dtype, label) for fn in FUNCTIONS for k, name, dtype in inputs(fn) for label in HUGE]


def huge_calls():
    """Each huge case in turn, in this process; prints {case: [error type, message]}."""
    results = {}
    for fn, k, name, dtype, label in HUGE_CASES:
        args = BUILDERS[fn](np.random.default_rng(0))
        args[k] = HUGE[label][0](dtype)
        outcome = call(fn, args)
        results[f"{fn} {name} {label}"] = outcome if isinstance(outcome, tuple) else ["accepted", ""]
    print(json.dumps(results))


@pytest.fixture(scope="module")
def huge_results():
    # In a child under a 4 GB address-space limit, so a copy fails fast instead of filling memory (under the
    # address checker, whose shadow memory needs more address space, a 4 GB cap on each allocation).
    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=4096:allocator_may_return_null=1"
    run = subprocess.run([sys.executable, __file__, "cap" if SANITIZED else "limit"], capture_output=True, text=True,
                         timeout=120, env=env)
    assert run.returncode == 0, run.stderr[-2000:]
    return json.loads(run.stdout)


@pytest.mark.parametrize("fn,position,name,dtype,label", HUGE_CASES,
                         ids=[f"{fn}-{name}-{label}" for fn, _, name, _, label in HUGE_CASES])
def test_huge_view_is_refused_before_it_is_copied(huge_results, fn, position, name, dtype, label):
    assert huge_results[f"{fn} {name} {label}"] == ["ValueError", HUGE[label][1].format(name)]


UNCONVERTIBLE = {"a string": "abc", "an object": object(), "a dict": {"a": 1}, "a long string": ["x" * 100_000]}


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_unconvertible_input_is_named_in_a_short_type_error(fn):
    for k, name, dtype in inputs(fn):
        for label, bad in UNCONVERTIBLE.items():
            args = BUILDERS[fn](np.random.default_rng(0))
            args[k] = bad
            error, message = call(fn, args)
            assert error == "TypeError", (name, label, message[:300])
            assert message.startswith(f"{name} must be convertible to an array of {dtype}: "), (label, message[:300])
            assert len(message) < 300, (name, label, len(message))


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_zero_stride_input_gives_the_bits_of_its_contiguous_copy(fn):
    compared = set()
    for seed in range(8):
        args = BUILDERS[fn](np.random.default_rng(seed))
        for k, name, _ in inputs(fn):
            if args[k].size < 2:
                continue
            # Every element read through stride 0 from the array's first one: read as dense, it would be the
            # array's other elements (or memory past them).
            view = np.broadcast_to(args[k].reshape(-1)[:1], args[k].shape)
            got = call(fn, args[:k] + [view] + args[k + 1:])
            want = call(fn, args[:k] + [np.ascontiguousarray(view)] + args[k + 1:])
            assert isinstance(want, list) and isinstance(got, list), (name, want, got)
            for a, b in zip(got, want, strict=True):
                assert_bits_equal(a, b, f"{fn} with {name} of stride 0")
            compared.add(name)
    assert compared == {name for _, name, _ in inputs(fn)}, "an input was empty or single for every seed"


if __name__ == "__main__":
    if sys.argv[1] == "limit":
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    huge_calls()
