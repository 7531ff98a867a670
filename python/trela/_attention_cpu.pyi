# The attention kernels' module (lib/cpu/attention): positional arguments,
# checked before any write; each returns None.
from typing import Any

# P (b, nnz) = softmax of scale * S over each row's entries, the rows given by
# the p + 1 offsets shared by the b segments; overwrites P on every entry.
def row_softmax(S: Any, row_offsets: Any, scale: float, P: Any, /) -> None: ...

# dLdS = scale * P * (dLdP - rowsum(P * dLdP)); overwrites dLdS like P.
def row_softmax_backward(P: Any, dLdP: Any, row_offsets: Any, scale: float, dLdS: Any, /) -> None: ...

# out (b, nnz) = values (b, n) taken at columns perm (nnz): out[z][k] =
# values[z][perm[k]]; overwrites out.
def gather_segments(values: Any, perm: Any, out: Any, /) -> None: ...
