"""Sparse convolution weights and float64 convolutions written with NumPy, for the tests.

Independent of the module: the weight builder and the dense formulations use
NumPy only, so a fault shared by a kernel and its scalar reference shows up
against them.
"""

import numpy as np


def output_side(size, K, padding, stride):
    """Output height or width; 0 when the convolution has no output position."""
    span = size + 2 * padding - K
    return max(span + 1 if stride == 1 else span // 2 + 1, 0)


def random_dense_weight(rng, OC, IC, K, density, empty_pairs=()):
    """(OC, IC, K, K) float32 with about `density` nonzeros; the listed (oc, ic) pairs empty."""
    W = rng.standard_normal((OC, IC, K, K)).astype(np.float32)
    W[rng.random(W.shape) >= density] = 0.0
    for oc, ic in empty_pairs:
        W[oc, ic] = 0.0
    return W


def to_sparse(W, rng=None):
    """The five arrays of a dense (OC, IC, K, K) weight.

    With `rng`, the entries of each channel pair are shuffled: readers rely only
    on the grouping, so the kernels must follow whatever order is stored.
    """
    OC, IC, K, _ = W.shape
    W_idx_OC = np.zeros(OC + 1, np.int32)
    W_idx_IC = np.zeros(OC * (IC + 1), np.int16)
    xs, ys, vals = [], [], []
    for oc in range(OC):
        count = 0
        for ic in range(IC):
            x, y = np.nonzero((W[oc, ic] < 0) | (W[oc, ic] > 0))
            order = rng.permutation(len(x)) if rng is not None else np.arange(len(x))
            xs.append(x[order])
            ys.append(y[order])
            vals.append(W[oc, ic][x[order], y[order]])
            count += len(x)
            W_idx_IC[oc * (IC + 1) + ic + 1] = count
        W_idx_OC[oc + 1] = W_idx_OC[oc] + count
    cat = lambda parts, dt: np.concatenate(parts).astype(dt) if parts else np.zeros(0, dt)  # noqa: E731
    return W_idx_OC, W_idx_IC, cat(xs, np.uint8), cat(ys, np.uint8), cat(vals, np.float32)


def groups(W_idx_OC, W_idx_IC, OC, IC):
    """(oc, ic, begin, end) of every channel pair, located as the readers do."""
    for oc in range(OC):
        for ic in range(IC):
            begin = int(W_idx_OC[oc]) + int(W_idx_IC[oc * (IC + 1) + ic])
            end = int(W_idx_OC[oc]) + int(W_idx_IC[oc * (IC + 1) + ic + 1])
            yield oc, ic, begin, end


def padded(X, padding):
    return np.pad(X.astype(np.float64), ((0, 0), (padding, padding), (padding, padding), (0, 0)))


def entries(weight, OC, IC):
    """(oc, ic, i, j, v, si) per stored nonzero."""
    W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val = weight
    for oc, ic, begin, end in groups(W_idx_OC, W_idx_IC, OC, IC):
        for si in range(begin, end):
            yield oc, ic, int(W_idx_X[si]), int(W_idx_Y[si]), float(W_val[si]), si


# Batch-outermost (B, C, rows, cols) to batch-innermost (C, rows, cols, B), and back.
TO_INNER, TO_OUTER = (1, 2, 3, 0), (3, 0, 1, 2)


def conv_forward64(X, weight, OC, K, padding, stride, batch_first=False):
    """O (OC, OM, ON, B) in float64 for batch-innermost X (IC, M, N, B); with `batch_first`, O (B, OC, OM, ON)
    for X (B, IC, M, N)."""
    if batch_first:
        return conv_forward64(X.transpose(TO_INNER), weight, OC, K, padding, stride).transpose(TO_OUTER)
    IC, M, N, B = X.shape
    OM, ON = output_side(M, K, padding, stride), output_side(N, K, padding, stride)
    Xp = padded(X, padding)
    O = np.zeros((OC, OM, ON, B))
    for oc, ic, i, j, v, _ in entries(weight, OC, IC):
        O[oc] += v * Xp[ic, i : i + stride * OM : stride, j : j + stride * ON : stride][:OM, :ON]
    return O


def conv_backward64(X, weight, dLdO, K, padding, stride, batch_first=False):
    """(dLdX, dLdW_val) in float64: the adjoint and the gradient of every stored value (zero for those no
    group reaches). Layouts as conv_forward64."""
    if batch_first:
        dLdX, dW = conv_backward64(X.transpose(TO_INNER), weight, dLdO.transpose(TO_INNER), K, padding, stride)
        return dLdX.transpose(TO_OUTER), dW
    IC, M, N, B = X.shape
    OC, OM, ON, _ = dLdO.shape
    Xp = padded(X, padding)
    dXp = np.zeros_like(Xp)
    dW = np.zeros(len(weight[4]))
    g = dLdO.astype(np.float64)
    for oc, ic, i, j, v, si in entries(weight, OC, IC):
        window = (ic, slice(i, i + stride * OM, stride), slice(j, j + stride * ON, stride))
        dXp[window] += v * g[oc]
        dW[si] += np.sum(g[oc] * Xp[window])
    return dXp[:, padding : padding + M, padding : padding + N], dW

