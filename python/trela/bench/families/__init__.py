"""The per-family tables: each kernel family on real layer shapes against its peers.

Each module's ``tables(quick, threads)`` returns its tables (title, headers,
rows); the suite runs them in this order.
"""

from __future__ import annotations

import importlib

FAMILIES = ("sparse_linear", "sparse_conv2d", "sparse_conv2d_over_on", "products")


def family_tables(family, quick, threads):
    """The family's tables; its module is imported on first use, as its peers may be missing."""
    from ..report import plain

    module = importlib.import_module(f"{__name__}.{family}")
    return [dict(t, rows=[[plain(v) for v in r] for r in t["rows"]]) for t in module.tables(quick, threads)]
