"""SparseLinear and SparseConv2d under DistributedDataParallel: two processes, gloo, loopback."""

import os
import socket
import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")
if not torch.distributed.is_available() or not torch.distributed.is_gloo_available():
    pytest.skip("this torch build has no gloo backend", allow_module_level=True)

WORKER = r"""
import os, sys
from datetime import timedelta
import numpy as np
import torch
import torch.distributed as dist
from torch import nn
from trela.nn import SparseConv2d, SparseLinear

rank, world = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
dist.init_process_group("gloo", rank=rank, world_size=world, timeout=timedelta(seconds=60))

def make_model():
    torch.manual_seed(0)  # one pattern on every rank
    return nn.Sequential(
        SparseConv2d(1, 4, 3, padding=1, sparsity=0.5), nn.ReLU(),
        SparseConv2d(4, 8, 3, stride=2, padding=1, sparsity=0.7), nn.ReLU(),
        nn.Flatten(), SparseLinear(8 * 4 * 4, 10, sparsity=0.8),
    )

model = make_model()
if rank != 0:
    with torch.no_grad():  # DDP must replace these with rank 0's values
        for p in model.parameters():
            p.mul_(-3.0)
ddp = nn.parallel.DistributedDataParallel(model)
start = {k: v.detach().clone() for k, v in model.state_dict().items()}

gen = torch.Generator().manual_seed(1)
x = torch.randn(3, 16, 1, 8, 8, generator=gen)  # three steps of a global batch of 16
y = torch.randint(0, 10, (3, 16), generator=gen)
share = slice(rank * 16 // world, (rank + 1) * 16 // world)

opt = torch.optim.SGD(ddp.parameters(), lr=0.05)
for step in range(3):
    opt.zero_grad()
    nn.functional.cross_entropy(ddp(x[step, share]), y[step, share]).backward()
    opt.step()

# The same steps in one process over the whole batch: DDP averages the
# gradients of equal shares, which is the gradient of the whole batch's mean.
ref = make_model()
ref.load_state_dict(start)
ref_opt = torch.optim.SGD(ref.parameters(), lr=0.05)
for step in range(3):
    ref_opt.zero_grad()
    nn.functional.cross_entropy(ref(x[step]), y[step]).backward()
    ref_opt.step()

np.savez(sys.argv[1],
         **{"ddp." + k: v.numpy() for k, v in model.state_dict().items()},
         **{"ref." + k: v.numpy() for k, v in ref.state_dict().items()},
         **{"start." + k: v.numpy() for k, v in start.items()})
dist.destroy_process_group()
"""


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_layers_train_under_ddp_with_gloo(tmp_path):
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    env = dict(
        os.environ,
        MASTER_ADDR="127.0.0.1",
        MASTER_PORT=str(free_loopback_port()),
        WORLD_SIZE="2",
        OMP_NUM_THREADS="2",
        GLOO_SOCKET_IFNAME="lo",
    )
    procs = [
        subprocess.Popen(
            [sys.executable, str(script), str(tmp_path / f"rank{r}.npz")],
            env=dict(env, RANK=str(r)),
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        for r in range(2)
    ]
    outputs = []
    for p in procs:
        try:
            outputs.append(p.communicate(timeout=180)[0])
        except subprocess.TimeoutExpired:
            for q in procs:
                q.kill()
            raise
    for r, (p, out) in enumerate(zip(procs, outputs, strict=True)):
        assert p.returncode == 0, f"rank {r} failed:\n{out}"

    ranks = [dict(np.load(tmp_path / f"rank{r}.npz")) for r in range(2)]
    names = [k[len("ddp.") :] for k in ranks[0] if k.startswith("ddp.")]
    assert any(n.endswith("values") for n in names) and any(n.endswith("col_idx") for n in names)
    for n in names:
        # Both ranks start from rank 0's parameters and pattern ...
        np.testing.assert_array_equal(ranks[1]["start." + n], ranks[0]["start." + n], err_msg=n)
        # ... and stay identical, having applied the same averaged gradients.
        np.testing.assert_array_equal(ranks[1]["ddp." + n], ranks[0]["ddp." + n], err_msg=n)
        np.testing.assert_allclose(ranks[0]["ddp." + n], ranks[0]["ref." + n], rtol=1e-5, atol=1e-6, err_msg=n)
    moved = [n for n in names if not np.array_equal(ranks[0]["ddp." + n], ranks[0]["start." + n])]
    assert sorted(moved) == sorted(n for n in names if n.endswith(("values", "bias")))
