"""Timing helpers shared by the per-family benchmark scripts.

They live in the package (``trela.bench``, which also gathers these scripts
into one run); benchmarks report medians and ratios measured side by side in
one run and never assert a time.
"""

from trela.bench import default_threads, markdown_table, median_time  # noqa: F401
