# The normalization kernels' module (lib/cpu/norm): positional arguments,
# checked before any write; each returns None. Rows are channels of a (C, L)
# float32 array.
from typing import Any

# sum_x (C,) = Σ X[c], and sum_xy (C,) = Σ X[c]·(Y[c] − m[c]) where Y is not
# None (m and sum_xy are then (C,) too); summed in double, rounded once.
def channel_sums(X: Any, Y: Any, m: Any, sum_x: Any, sum_xy: Any, /) -> None: ...


# Z (C, L) = a·(X − m) + c (+ b·Y where Y is not None), per row; Z may be X.
def channel_affine(X: Any, m: Any, a: Any, Y: Any, b: Any, c: Any, Z: Any, /) -> None: ...

# Training-mode batch norm by rows. The forward pass writes Z (C, L), and
# sum_x, sum_sq (C,) = Σ X[c] and Σ (X[c] − mean[c])² (in double, rounded
# once); weight and bias (C,) may be None. The backward pass finds the same
# mean and 1 / sqrt(var + eps) from those sums and writes dX (C, L) unless it
# is None, and dw, db (C,): the weight's and the bias's gradients.
def batch_norm_train_forward(
    X: Any, weight: Any, bias: Any, eps: float, Z: Any, sum_x: Any, sum_sq: Any, /
) -> None: ...
def batch_norm_train_backward(
    X: Any, dY: Any, sum_x: Any, sum_sq: Any, weight: Any, eps: float, dX: Any, dw: Any, db: Any, /
) -> None: ...
