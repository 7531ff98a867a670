"""Pretrained public models pruned by magnitude, with their layers swapped for trela's, as users prune them.

Real weights pruned by magnitude leave rows and channels of very different
lengths, which random test weights do not; and the models' own code (views
of a layer's output, in-place activations, frozen batch norm) runs around
our layers. The models come from the model hub; where it cannot be reached
the tests skip.
"""

import copy

import pytest

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")
from torch import nn  # noqa: E402
from torch.nn.utils import prune  # noqa: E402

from conftest import SANITIZED  # noqa: E402
from trela.nn import SparseConv2d, SparseLinear  # noqa: E402

pytestmark = pytest.mark.skipif(SANITIZED, reason="minutes of a whole pretrained network under the address checker")


def pretrained(name):
    try:
        return transformers.AutoModel.from_pretrained(name)
    except OSError as exc:  # the hub is unreachable or lacks the model
        pytest.skip(f"{name} could not be loaded: {exc}")


def pruned_pair(model, kind, make, amount):
    """(dense, sparse): `model` with every `kind` layer pruned by magnitude, and a copy with those swapped by make."""
    dense = copy.deepcopy(model)
    for m in dense.modules():
        if type(m) is kind:
            prune.l1_unstructured(m, "weight", amount=amount)
            prune.remove(m, "weight")
    sparse = copy.deepcopy(dense)
    swapped = 0
    for parent in list(sparse.modules()):
        for name, child in list(parent.named_children()):
            if type(child) is kind:
                setattr(parent, name, make(child))
                swapped += 1
    assert swapped > 0
    return dense, sparse


def assert_close(a, b, what, rel=1e-4):
    scale = b.abs().max().item()
    assert (a - b).abs().max().item() <= rel * scale, what


def kept_weight_grads(sparse, dense, kind):
    """(stored values' gradient, dense weight's gradient, stored positions) of every swapped layer that got one."""
    pairs = []
    for s, d in zip(sparse.modules(), dense.modules(), strict=True):
        if type(d) is kind:
            mask = d.weight.detach() != 0
            assert int(mask.sum()) == s.values.numel()
            assert (s.values.grad is None) == (d.weight.grad is None)  # a pooler outside the loss gets none
            if d.weight.grad is not None:
                pairs.append((s.values.grad, d.weight.grad, mask))
    assert pairs
    return pairs


@pytest.fixture(scope="module")
def sentence_encoder():
    return pretrained("sentence-transformers/all-MiniLM-L6-v2")


@pytest.mark.parametrize("amount", [0.9, 0.99])
def test_pruned_sentence_encoder_trains_as_its_masked_dense_twin(sentence_encoder, amount):
    dense, sparse = pruned_pair(sentence_encoder, nn.Linear, SparseLinear.from_dense, amount)
    g = torch.Generator().manual_seed(0)
    ids = torch.randint(1000, 20000, (3, 17), generator=g)
    mask = torch.ones_like(ids)
    mask[1, 11:] = 0  # padded tokens, as in a batch of sentences of different lengths
    dense.train(), sparse.train()  # dropout layers: both draw the same masks from the same seed
    outs = []
    for model in (dense, sparse):
        torch.manual_seed(1)
        out = model(input_ids=ids, attention_mask=mask).last_hidden_state
        (out * torch.linspace(-1, 1, out.numel()).reshape(out.shape)).sum().backward()
        outs.append(out.detach())
    assert_close(outs[1], outs[0], "encodings")
    emb = [m.embeddings.word_embeddings.weight.grad for m in (sparse, dense)]
    assert_close(emb[0], emb[1], "embedding gradients", rel=1e-3)
    for values_grad, weight_grad, keep in kept_weight_grads(sparse, dense, nn.Linear):
        assert_close(values_grad, weight_grad[keep], "stored values' gradients", rel=1e-3)


@pytest.fixture(scope="module")
def image_model():
    return pretrained("microsoft/resnet-50")


def test_pruned_resnet_with_frozen_batch_norm_matches_its_masked_dense_twin(image_model):
    # 7x7 stride-2 stem, 1x1 and 3x3 convolutions at strides 1 and 2, batch norm and in-place ReLU in the
    # model's own code; batch norm frozen (eval), as when a pretrained network is fine-tuned.
    dense, sparse = pruned_pair(image_model.eval(), nn.Conv2d, SparseConv2d.from_dense, 0.9)
    x = torch.randn(5, 3, 48, 48, generator=torch.Generator().manual_seed(2))
    outs, grads = [], []
    for model in (dense, sparse):
        xi = x.clone().requires_grad_()
        out = model(pixel_values=xi).pooler_output
        (out * torch.linspace(-1, 1, out.numel()).reshape(out.shape)).sum().backward()
        outs.append(out.detach())
        grads.append(xi.grad)
    assert_close(outs[1], outs[0], "pooled features")
    assert_close(grads[1], grads[0], "input gradients", rel=1e-3)
    for values_grad, weight_grad, keep in kept_weight_grads(sparse, dense, nn.Conv2d):
        assert_close(values_grad, weight_grad[keep], "stored values' gradients", rel=1e-3)
