"""trela: fast CPU kernels for training sparse neural networks.

The compiled back end is the module ``trela_backend_cpu``, whose functions
take caller-sized arrays and add into them. This package is its friendly
face:

- formats: :class:`CSRMatrix` (sparse matrices and linear-layer weights) and
  :class:`ConvWeight` (sparse convolution weights);
- the NumPy API: :func:`linear`, :func:`linear_backward`, :func:`conv2d`,
  :func:`conv2d_backward`, :func:`spmm`, :func:`spmm_batched`,
  :func:`sddmm`, :func:`sddmm_batched`, :func:`csr_add`, :func:`transpose`,
  each allocating and returning its result;
- PyTorch layers in :mod:`trela.nn` (``pip install trela[torch]``):
  ``SparseLinear`` and ``SparseConv2d``;
- :func:`num_threads`: the OpenMP team size the kernels will use, which
  follows ``OMP_NUM_THREADS`` and ``threadpoolctl.threadpool_limits``.
"""

from pkgutil import extend_path

# The package's own extension modules (trela._attention_cpu) sit beside these
# sources in an installed wheel; a developer build leaves them in a trela/
# directory of its build tree, which this adds when it is on sys.path.
__path__ = extend_path(__path__, __name__)

from ._threads import num_threads  # noqa: E402
from .formats import ConvWeight, CSRMatrix
from .ops import (
    SDDMM_VARIANTS,
    conv2d,
    conv2d_backward,
    conv2d_output_shape,
    csr_add,
    linear,
    linear_backward,
    sddmm,
    sddmm_batched,
    spmm,
    spmm_batched,
    transpose,
)

__version__ = "0.1.0"

__all__ = [
    "CSRMatrix",
    "ConvWeight",
    "SDDMM_VARIANTS",
    "conv2d",
    "conv2d_backward",
    "conv2d_output_shape",
    "csr_add",
    "linear",
    "linear_backward",
    "num_threads",
    "sddmm",
    "sddmm_batched",
    "spmm",
    "spmm_batched",
    "transpose",
]
