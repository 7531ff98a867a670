"""trela: fast CPU kernels for training sparse neural networks.

The compiled back end is the module ``trela_backend_cpu``; this package will
hold the formats, the NumPy API and the PyTorch layers built on it.
"""

__version__ = "0.1.0"
