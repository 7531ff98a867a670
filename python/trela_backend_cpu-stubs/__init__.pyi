# Type stubs for the compiled module trela_backend_cpu. Every function is
# positional-only and returns None: it computes into the output arrays its
# caller passes. Inputs take anything NumPy converts to the element type;
# outputs must be writable C-contiguous arrays of exactly that type.

import numpy as np
from numpy.typing import ArrayLike, NDArray

_F32 = NDArray[np.float32]

def sparse_linear_vectorized_forward(
    X: ArrayLike, W_idx_N: ArrayLike, W_idx_M: ArrayLike, W_val: ArrayLike, O: _F32, /
) -> None:
    """Adds W·X into O."""
def sparse_linear_vectorized_backward(
    X: ArrayLike,
    W_idx_N: ArrayLike,
    W_idx_M: ArrayLike,
    W_val: ArrayLike,
    dLdO: ArrayLike,
    dLdX: _F32,
    dLdW_val: _F32,
    /,
) -> None:
    """Adds Wᵀ·dLdO into dLdX; overwrites dLdW_val with dLdO·Xᵀ on W's pattern."""
def sparse_conv2d_vectorized_forward_stride_1(
    X: ArrayLike,
    W_idx_OC: ArrayLike,
    W_idx_IC: ArrayLike,
    W_idx_X: ArrayLike,
    W_idx_Y: ArrayLike,
    W_val: ArrayLike,
    O: _F32,
    kernel_size: int,
    padding: int,
    /,
) -> None:
    """Adds the convolution of X with the sparse weight into O."""
def sparse_conv2d_vectorized_backward_stride_1(
    X: ArrayLike,
    W_idx_OC: ArrayLike,
    W_idx_IC: ArrayLike,
    W_idx_X: ArrayLike,
    W_idx_Y: ArrayLike,
    W_val: ArrayLike,
    dLdO: ArrayLike,
    dLdX: _F32,
    dLdW_val: _F32,
    kernel_size: int,
    padding: int,
    /,
) -> None:
    """Adds the input gradient into dLdX and the weight gradient into dLdW_val."""
def sparse_conv2d_vectorized_forward_stride_2(
    X: ArrayLike,
    W_idx_OC: ArrayLike,
    W_idx_IC: ArrayLike,
    W_idx_X: ArrayLike,
    W_idx_Y: ArrayLike,
    W_val: ArrayLike,
    O: _F32,
    kernel_size: int,
    padding: int,
    /,
) -> None:
    """Adds the convolution of X with the sparse weight into O."""
def sparse_conv2d_vectorized_backward_stride_2(
    X: ArrayLike,
    W_idx_OC: ArrayLike,
    W_idx_IC: ArrayLike,
    W_idx_X: ArrayLike,
    W_idx_Y: ArrayLike,
    W_val: ArrayLike,
    dLdO: ArrayLike,
    dLdX: _F32,
    dLdW_val: _F32,
    kernel_size: int,
    padding: int,
    /,
) -> None:
    """Adds the input gradient into dLdX and the weight gradient into dLdW_val."""
def sparse_conv2d_vectorized_forward_over_on_stride_1(
    X: ArrayLike,
    W_idx_OC: ArrayLike,
    W_idx_IC: ArrayLike,
    W_idx_X: ArrayLike,
    W_idx_Y: ArrayLike,
    W_val: ArrayLike,
    O: _F32,
    kernel_size: int,
    padding: int,
    /,
) -> None:
    """Adds the convolution of X with the sparse weight into O."""
def sparse_conv2d_vectorized_backward_over_on_stride_1(
    X: ArrayLike,
    W_idx_OC: ArrayLike,
    W_idx_IC: ArrayLike,
    W_idx_X: ArrayLike,
    W_idx_Y: ArrayLike,
    W_val: ArrayLike,
    dLdO: ArrayLike,
    dLdX: _F32,
    dLdW_val: _F32,
    kernel_size: int,
    padding: int,
    /,
) -> None:
    """Adds the input gradient into dLdX and the weight gradient into dLdW_val."""
def sparse_conv2d_vectorized_backward_over_on_stride_2(
    X: ArrayLike,
    W_idx_OC: ArrayLike,
    W_idx_IC: ArrayLike,
    W_idx_X: ArrayLike,
    W_idx_Y: ArrayLike,
    W_val: ArrayLike,
    dLdO: ArrayLike,
    dLdX: _F32,
    dLdW_val: _F32,
    kernel_size: int,
    padding: int,
    /,
) -> None:
    """Adds the input gradient into dLdX and the weight gradient into dLdW_val."""
def transpose(X: ArrayLike, XT: _F32, block_size: int, /) -> None:
    """Overwrites XT with the transpose of X."""
def sparsify_conv2d(
    OC: int,
    IC: int,
    K: int,
    W: ArrayLike,
    W_idx_OC: NDArray[np.int32],
    W_idx_IC: NDArray[np.int16],
    W_idx_X: NDArray[np.uint8],
    W_idx_Y: NDArray[np.uint8],
    W_val: _F32,
    /,
) -> None:
    """Overwrites the five weight arrays with the nonzeros of the dense W."""
def densify_conv2d(
    OC: int,
    IC: int,
    K: int,
    W: _F32,
    W_idx_OC: ArrayLike,
    W_idx_IC: ArrayLike,
    W_idx_X: ArrayLike,
    W_idx_Y: ArrayLike,
    W_val: ArrayLike,
    /,
) -> None:
    """Assigns the stored values at their positions in the dense W, leaving its other entries."""
def further_sparsify_conv2d(
    OC: int,
    IC: int,
    W_idx_OC: ArrayLike,
    W_idx_IC: ArrayLike,
    W_idx_X: ArrayLike,
    W_idx_Y: ArrayLike,
    W_val: ArrayLike,
    W_idx_OC_new: NDArray[np.int32],
    W_idx_IC_new: NDArray[np.int16],
    W_idx_X_new: NDArray[np.uint8],
    W_idx_Y_new: NDArray[np.uint8],
    W_val_new: _F32,
    mask: ArrayLike,
    /,
) -> None:
    """Overwrites the five _new arrays with the entries whose mask is nonzero."""
def spmm(A_val: ArrayLike, A_row_offsets: ArrayLike, A_col_idx: ArrayLike, B: ArrayLike, C: _F32, /) -> None:
    """Adds A·B into C."""
def sddmm(A: ArrayLike, BT: ArrayLike, C_row_offsets: ArrayLike, C_col_idx: ArrayLike, C_val: _F32, /) -> None:
    """Overwrites C_val with the products A·B on C's pattern."""
def sddmm_v2(
    A: ArrayLike, BT: ArrayLike, C_row_offsets: ArrayLike, C_col_idx: ArrayLike, C_val: _F32, /
) -> None:
    """Overwrites C_val with the products A·B on C's pattern."""
def sddmm_v3(
    A: ArrayLike, BT: ArrayLike, C_row_offsets: ArrayLike, C_col_idx: ArrayLike, C_val: _F32, /
) -> None:
    """Adds the products A·B on C's pattern into C_val."""
def csr_add(A_val: ArrayLike, A_row_offsets: ArrayLike, A_col_idx: ArrayLike, B: _F32, /) -> None:
    """Adds the sparse A into B."""
def sddmm_coo(A: ArrayLike, BT: ArrayLike, C_row_idx: ArrayLike, C_col_idx: ArrayLike, C_val: _F32, /) -> None:
    """Overwrites C_val with the products A·B on C's pattern."""
def sddmm_coo_v2(
    A: ArrayLike, BT: ArrayLike, C_row_idx: ArrayLike, C_col_idx: ArrayLike, C_val: _F32, /
) -> None:
    """Overwrites C_val with the products A·B on C's pattern."""
def same_nnz_bspmm(
    A_val: ArrayLike, A_row_offsets: ArrayLike, A_col_idx: ArrayLike, B: ArrayLike, C: _F32, /
) -> None:
    """Adds each problem's A[z]·B[z] into C[z]."""
def same_nnz_bsddmm(
    A: ArrayLike, BT: ArrayLike, C_row_offsets: ArrayLike, C_col_idx: ArrayLike, C_val: _F32, /
) -> None:
    """Overwrites C_val with each problem's products A[z]·B[z] on C[z]'s pattern."""
def same_nnz_bsddmm_coo(
    A: ArrayLike, BT: ArrayLike, C_row_idx: ArrayLike, C_col_idx: ArrayLike, C_val: _F32, /
) -> None:
    """Overwrites C_val with each problem's products A[z]·B[z] on C[z]'s pattern."""
