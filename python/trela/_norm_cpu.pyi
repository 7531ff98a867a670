# The normalization kernels' module (lib/cpu/norm): positional arguments,
# checked before any write; each returns None. Rows are channels of a (C, L)
# float32 array.
from typing import Any

# sum_x (C,) = Σ X[c], and sum_xy (C,) = Σ X[c]·(Y[c] − m[c]) where Y is not
# None (m and sum_xy are then (C,) too); summed in double, rounded once.
def channel_sums(X: Any, Y: Any, m: Any, sum_x: Any, sum_xy: Any, /) -> None: ...

# sum_sq (C,) = Σ (X[c] − mean[c])², in double.
def channel_centered_squares(X: Any, mean: Any, sum_sq: Any, /) -> None: ...

# Z (C, L) = a·(X − m) + c (+ b·Y where Y is not None), per row; Z may be X.
def channel_affine(X: Any, m: Any, a: Any, Y: Any, b: Any, c: Any, Z: Any, /) -> None: ...
