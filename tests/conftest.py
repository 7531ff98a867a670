"""Shared test helpers: bit-exact comparison, thread-count control, the two modules.

The scalar reference module is built only on request (the development build, or an install with the
reference switched on). Without it, a test skips when it first calls the reference; the others run.
"""

import contextlib
import ctypes
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import trela_backend_cpu as backend  # noqa: F401  (re-exported for the tests)

REFERENCE_MISSING = ("needs the scalar reference trela_reference: build with scripts/dev-build.sh BUILD_DIR, "
                     "or pip install . -C cmake.define.TRELA_BUILD_REFERENCE=ON")


class _MissingReference:
    """Stands in for the reference module: every function of it skips the calling test."""

    def __getattr__(self, name):
        if name.startswith("_"):  # what pytest and copy look up on any object: not a reference function
            raise AttributeError(name)

        def skip(*args, **kwargs):
            pytest.skip(REFERENCE_MISSING)
        return skip


try:
    import trela_reference as reference
except ImportError:
    reference = _MissingReference()

# The address checker's runtime is loaded: the sanitizer suite of scripts/test.sh, where the interpreter
# preloads it. Its shadow memory rules out address-space limits and processor emulation.
SANITIZED = hasattr(ctypes.CDLL(None), "__asan_init")


def import_on_old_processor(module):
    """The finished run of ``import <module name>`` on an emulated processor without AVX2, from the module's
    directory; skips where no emulator is installed or the address checker runs."""
    qemu = shutil.which("qemu-x86_64")
    if qemu is None:
        pytest.skip("qemu-x86_64 (Debian's qemu-user) is needed to emulate an older processor")
    if SANITIZED:
        pytest.skip("the address checker's runtime does not run under processor emulation")
    name = module.__name__.rpartition(".")[2]
    return subprocess.run([qemu, "-cpu", "Nehalem", sys.executable, "-c", f"import {name}"],
                          cwd=os.path.dirname(module.__file__), capture_output=True, text=True, timeout=300)


def assert_bits_equal(actual, expected, what="result"):
    """Equal bit for bit (so -0.0 != 0.0 and NaNs compare by payload); names the first differing index."""
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.shape == expected.shape, f"{what}: shape {actual.shape} != {expected.shape}"
    assert actual.dtype == expected.dtype, f"{what}: dtype {actual.dtype} != {expected.dtype}"
    width = actual.dtype.itemsize
    a = np.ascontiguousarray(actual).reshape(-1).view(np.uint8).reshape(-1, width)
    e = np.ascontiguousarray(expected).reshape(-1).view(np.uint8).reshape(-1, width)
    diff = np.nonzero((a != e).any(axis=1))[0]
    if diff.size:
        i = np.unravel_index(diff[0], actual.shape)
        i = tuple(int(k) for k in i)
        # NaNs print alike: the bytes (most significant first) tell their payloads apart.
        bits = lambda row: row[::-1].tobytes().hex()  # noqa: E731
        raise AssertionError(
            f"{what}: {diff.size} of {actual.size} elements differ; first at {i}: "
            f"{actual[i]!r} != {expected[i]!r} (bits {bits(a[diff[0]])} != {bits(e[diff[0]])})"
        )


@contextlib.contextmanager
def with_test_setting(name, ctype, value):
    """Inside, the module's exported test setting `name` (of ctypes type `ctype`) holds `value` (process-wide)."""
    setting = ctype.in_dll(ctypes.CDLL(backend.__file__), name)
    before = setting.value
    setting.value = value
    try:
        yield
    finally:
        setting.value = before


def small_calls_on_teams():
    """Inside, kernel calls of any size run on the whole OpenMP team (process-wide): nonzero
    trela_tests_ignore_min_work runs calls below a kernel's size threshold on the whole team too."""
    return with_test_setting("trela_tests_ignore_min_work", ctypes.c_int, 1)


def cache_of(n_bytes):
    """Inside, the blocked linear and spmm kernels size their blocks for a second-level cache of n_bytes, so
    small inputs cross block boundaries."""
    return with_test_setting("trela_tests_l2_bytes", ctypes.c_int64, n_bytes)


@contextlib.contextmanager
def team_of(n):
    """Every kernel call of this thread inside runs on a team of n threads, however small the call."""
    with small_calls_on_teams(), threadpool_limits(limits=n, user_api="openmp"):
        yield n


@pytest.fixture(params=[1, 2, 3, 7], ids=lambda t: f"threads={t}")
def threads(request):
    """Run the test body with OpenMP teams of 1, 2, 3 and 7 threads (odd splits, more threads than cores), small
    calls included."""
    with team_of(request.param):
        yield request.param


@pytest.fixture
def rng():
    return np.random.default_rng(20261218)
