"""The module as Python sees it: its functions in table order, their signatures, the call protocol, import guards."""

import glob
import os
import re
import shutil
import subprocess
import sys
import types

import numpy as np
import pytest
from threadpoolctl import threadpool_info, threadpool_limits

from conftest import backend, import_on_old_processor
from trela._functions import BY_NAME, FUNCTIONS, NAMES
from trela._functions import INT as ROLE_INT

INT = "int"
# The published function table: name and the parameter types the binding shows, in registration order.
TABLE = [(f.name, [INT if p.role == ROLE_INT else f"numpy.{p.dtype}" for p in f.params]) for f in FUNCTIONS]
IMPORT_SYSTEM_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def own_attributes():
    return [k for k in vars(backend) if k not in IMPORT_SYSTEM_ATTRIBUTES]


def test_attributes_are_table_functions_in_table_order():
    own = own_attributes()
    assert own == list(NAMES), f"order, missing or extra names: {own}"
    assert "tran" not in own
    assert backend.__doc__ is None
    for name in own:
        assert isinstance(getattr(backend, name), types.BuiltinFunctionType)


@pytest.mark.parametrize("name,params", TABLE, ids=NAMES)
def test_generated_signature(name, params):
    doc = getattr(backend, name).__doc__
    shown = ", ".join(f"arg{i}: " + (p if p == INT else f"numpy.ndarray[{p}]") for i, p in enumerate(params))
    assert doc.splitlines()[0] == f"{name}({shown}) -> None"
    assert doc.strip() == doc.splitlines()[0], "no docstring text besides the signature"


def dummy_args(params, int_value=0):
    return [int_value if p == INT else np.zeros(1, dtype=p.split(".")[1]) for p in params]


@pytest.mark.parametrize("name,params", TABLE, ids=NAMES)
def test_call_protocol_errors(name, params):
    fn = getattr(backend, name)
    args = dummy_args(params)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(*args[:-1], **{"x": args[-1]})
    for wrong in (args[:-1], args + [args[-1]]):
        with pytest.raises(TypeError, match=r"incompatible function arguments(.|\n)*Invoked with: "):
            fn(*wrong)
    if INT in params:
        # Named by the binding, without the reprs of every argument that pybind11's message would list.
        first_int = next(p.name for p in BY_NAME[name].params if p.role == ROLE_INT)
        for bad, rule in ((1.0, "must be an int, got float"), (2**31, "must fit in a 32-bit int, got 2147483648"),
                          (-(2**31) - 1, "must fit in a 32-bit int, got -2147483649"),
                          (10**5000, "must fit in a 32-bit int, got an int too long to print")):
            with pytest.raises(TypeError) as refused:
                fn(*dummy_args(params, bad))
            assert str(refused.value) == f"{first_int} {rule}"


def test_float64_or_list_output_is_refused_not_dropped():
    X = np.ones((3, 8))
    args = (X, np.array([0, 1]), np.array([2]), np.array([1.5]))
    for O in (np.zeros((1, 8)), [[0.0] * 8]):
        with pytest.raises(TypeError, match="O must be a numpy.ndarray of float32"):
            backend.sparse_linear_vectorized_forward(*args, O)
    O = np.zeros((1, 8), np.float32)
    backend.sparse_linear_vectorized_forward(*args, O)  # float64 inputs are cast
    assert (O == 1.5).all()


def test_array_subclass_output_is_written_in_place():
    O = np.zeros((1, 8), np.float32).view(np.matrix)
    backend.sparse_linear_vectorized_forward(np.ones((3, 8), np.float32), np.array([0, 1], np.int32),
                                             np.array([2], np.int32), np.array([2.0], np.float32), O)
    assert (np.asarray(O) == 2.0).all()


def test_thread_limit_reaches_the_openmp_runtime():
    with threadpool_limits(limits=3, user_api="openmp"):
        assert {i["num_threads"] for i in threadpool_info() if i["user_api"] == "openmp"} == {3}


def other_interpreters():
    mine = f"{sys.version_info.major}.{sys.version_info.minor}"
    found = {}
    candidates = glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3.*[0-9]"))
    candidates += [shutil.which(f"python3.{m}") for m in range(8, 15)]
    for exe in filter(None, candidates):
        if "shims" in exe:
            continue
        version = os.path.basename(exe)[len("python"):]
        if re.fullmatch(r"3\.\d+", version) and version != mine:
            found.setdefault(version, exe)
    return sorted(found.items())


def test_version_guard_refuses_another_interpreter(tmp_path):
    others = other_interpreters()
    if not others:
        pytest.skip("no other CPython on this machine")
    version, exe = others[0]
    # A plain ".so" name is accepted by every CPython, so the other one reaches the init function.
    shutil.copy(backend.__file__, tmp_path / "trela_backend_cpu.so")
    run = subprocess.run([exe, "-c", "import trela_backend_cpu"], cwd=tmp_path, capture_output=True, text=True)
    mine = f"{sys.version_info.major}.{sys.version_info.minor}"
    expected = (f"ImportError: Python version mismatch: module was compiled for Python {mine}, "
                f"but the interpreter version is incompatible: {version}.")
    assert expected in run.stderr and run.stderr.rstrip().endswith("]."), run.stderr


def test_processor_without_avx2_gets_import_error():
    run = import_on_old_processor(backend)
    assert "ImportError: trela_backend_cpu needs a processor with AVX2 and FMA" in run.stderr, run.stderr
    assert run.returncode == 1
