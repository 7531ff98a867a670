"""The OpenMP team size of the kernels."""

import ctypes
import functools
from collections.abc import Callable

from ._backend import backend


@functools.cache
def _omp_get_max_threads() -> Callable[[], int]:
    # Looked up through the module's own handle, so this is the OpenMP
    # runtime the kernels link against, even when another program in the
    # process (PyTorch, for one) has loaded a runtime of its own.
    fn = ctypes.CDLL(backend.__file__).omp_get_max_threads
    fn.restype = ctypes.c_int
    fn.argtypes = []
    return fn


def num_threads() -> int:
    """Threads each kernel call will run on: OpenMP's default team size.

    It follows OpenMP's own settings (``OMP_NUM_THREADS`` when the process
    starts) and ``threadpoolctl.threadpool_limits(limits=n,
    user_api="openmp")`` while that is in force. The weight conversions run on
    the calling thread alone.
    """
    return int(_omp_get_max_threads()())
