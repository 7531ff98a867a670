"""The benchmark suite: ``python -m trela.bench [--quick] [--threads N] [--json FILE] [--plot FILE.png]``.

Runs, in one process and one sitting, so that every ratio compares
measurements taken side by side:

- a header naming the processor, whether it has AVX-512, its L2 and L3
  sizes, and the instruction set dense torch runs on (its CPU capability,
  and what MKL and oneDNN print in their verbose modes);
- the targets table: each of the project's performance targets at 1 thread
  and at all cores, with both medians, the measured ratio, the target and
  PASS or MISS; then the machine's limits it measured (FMA peak, copy
  bandwidth and L1, L2 and L3 read bandwidth, from the loops of
  ``machine_limits.c`` beside this package's modules), the thread scaling of every parallel kernel
  with the share of the FMA peak it reaches, each kernel against its
  roofline (the time a perfect kernel would need here), the cost of the
  argument checks (each binding call against a direct call of the same
  exported kernel entry, which checks nothing), and each layer's step
  against the kernel calls it makes (the transposes its layout needs among
  them), fed contiguous and, for the convolutions, batch-innermost. The BLAS dense torch runs on is named
  first, and a reference BLAS is flagged: it is no honest peer.
  ``--only targets:linear`` (``conv``, ``spmm``, ``sddmm``, ``transpose``,
  ``overhead``) runs one family's share of it;
- the per-family tables of :mod:`trela.bench.families` (sparse linear, both
  convolution families, the sparse products, csr_add and the transpose),
  each against its peers (dense torch, scipy.sparse, torch.sparse, NumPy);
- end-to-end layers: :class:`trela.nn.SparseLinear` and
  :class:`trela.nn.SparseConv2d`, forward and backward through autograd with
  their layout changes, against ``torch.nn.Linear`` and ``torch.nn.Conv2d``
  at sparsity 50%, 80%, 90%, 95% and 99%;
- models (``--only models``): a training step (forward, cross-entropy,
  backward, SGD) of a ResNet-18-style network and of a small transformer
  encoder built here with random weights, every convolution or linear layer
  but the head pruned by magnitude to 90% and 98%, against the same dense
  torch network (and torch.sparse CSR weights for the encoder) in a targets
  table, with the share of the sparse step spent inside trela's layers.

Every part returns its tables (title, headers, rows); :mod:`.report`
prints them as Markdown tables of medians and ratios (ratios > 1 mean trela
is faster), writes them all as JSON, and with ``--plot`` draws the layers'
speedup against sparsity.
"""

from .cli import main

__all__ = ["main"]
