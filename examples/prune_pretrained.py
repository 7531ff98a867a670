"""Prune a pretrained transformer by magnitude and run it on trela's layers, against its masked dense twin.

    pip install ".[torch,pretrained]"
    python examples/prune_pretrained.py [--model NAME] [--sparsity 0.9] [--threads N]

Every nn.Linear of the model (from the model hub, or a folder given as
--model) is pruned with torch.nn.utils.prune; one copy keeps the pruned
dense weights, the other becomes trela layers by
trela.sparse_training.sparsify. The script prints how close the two
encodings are, then the median time of inference and of a training step
(forward, backward, SGD update) of each, measured in turns.
"""

import argparse
import copy
import time

import torch
from torch import nn
from torch.nn.utils import prune
from transformers import AutoModel, AutoTokenizer

from trela import sparse_training

parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
parser.add_argument("--model", default="sentence-transformers/all-MiniLM-L6-v2")
parser.add_argument("--sparsity", type=float, default=0.9)
parser.add_argument("--batch", type=int, default=64, help="sequences a step")
parser.add_argument("--tokens", type=int, default=128, help="tokens a sequence")
parser.add_argument("--threads", type=int, default=torch.get_num_threads())
parser.add_argument("--repeat", type=int, default=5)
args = parser.parse_args()
torch.set_num_threads(args.threads)  # trela's layers run on torch's thread count

dense = AutoModel.from_pretrained(args.model)
tokenizer = AutoTokenizer.from_pretrained(args.model)
sparse = copy.deepcopy(dense)  # before pruning: pruned weights are computed tensors, which deepcopy refuses
for m in [*dense.modules(), *sparse.modules()]:
    if type(m) is nn.Linear:
        prune.l1_unstructured(m, "weight", amount=args.sparsity)  # the same entries in both copies
sparse = sparse_training.sparsify(sparse)
for m in dense.modules():
    if type(m) is nn.Linear:
        prune.remove(m, "weight")

sentences = ["Sparse networks train fast on CPUs.", "A pruned encoder keeps its meaning.", "The cat sat."]
with torch.inference_mode():
    enc = tokenizer(sentences, padding=True, return_tensors="pt")
    mask = enc["attention_mask"].unsqueeze(-1).float()
    pooled = [(m(**enc).last_hidden_state * mask).sum(1) / mask.sum(1) for m in (dense, sparse)]
cos = nn.functional.cosine_similarity(pooled[0], pooled[1]).min().item()
print(f"{args.model}, every linear layer {args.sparsity:.0%} sparse, {args.threads} threads")
print(f"  sentence embeddings, trela against masked dense: cosine similarity >= {cos:.6f}")

ids = torch.randint(1000, tokenizer.vocab_size, (args.batch, args.tokens), generator=torch.Generator().manual_seed(0))
attention = torch.ones_like(ids)


def inference(m):
    with torch.inference_mode():
        m(input_ids=ids, attention_mask=attention)


def training_step(m, opt):
    opt.zero_grad(set_to_none=True)
    m(input_ids=ids, attention_mask=attention).last_hidden_state.square().mean().backward()
    opt.step()


opts = {id(m): torch.optim.SGD(m.parameters(), lr=1e-5) for m in (dense, sparse)}
for what, run in (("inference", inference), ("training step", lambda m: training_step(m, opts[id(m)]))):
    times = {"dense": [], "trela": []}
    for m in (dense, sparse):
        run(m)  # warm-up
    for _ in range(args.repeat):  # in turns, so both see the same machine
        for name, m in (("dense", dense), ("trela", sparse)):
            t0 = time.perf_counter()
            run(m)
            times[name].append(time.perf_counter() - t0)
    med = {k: sorted(v)[len(v) // 2] for k, v in times.items()}
    print(f"  {what}, {args.batch} x {args.tokens} tokens: dense {med['dense'] * 1e3:.0f} ms, "
          f"trela {med['trela'] * 1e3:.0f} ms, {med['dense'] / med['trela']:.2f}x")
