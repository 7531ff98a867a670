"""The 23 functions of ``trela_backend_cpu``, in registration order: one table
for everything that needs their list (tests, stub check, benchmark entries).

Each function lists its parameters as the binding takes them (name, role,
element type) and, where the shared object exports an unchecked kernel entry
for it, that entry's parameter codes: ``"i"`` a C int, ``"f*"`` float*,
``"i*"`` int*, ``"s*"`` int16_t*, ``"h*"`` uint8_t*.
"""

from __future__ import annotations

from typing import NamedTuple

IN, OUT, INT = "in", "out", "int"


class Param(NamedTuple):
    name: str
    role: str  # IN: converted as NumPy converts; OUT: written in place; INT: a C int
    dtype: str  # NumPy name of the element type; "int" for INT


class Function(NamedTuple):
    name: str
    family: str  # "linear", "conv", "conv_over_on", "conversion", "transpose", "products"
    params: tuple[Param, ...]
    contract: str  # one line: what the call does to its outputs
    entry: tuple[str, ...] | None = None  # the exported kernel entry's parameter codes

    @property
    def outputs(self) -> tuple[str, ...]:
        return tuple(p.name for p in self.params if p.role == OUT)


def _p(text: str) -> tuple[Param, ...]:
    """'X:f W_idx_N:i O>f kernel_size#' -> params; ':' input, '>' output, '#' int."""
    codes = {"f": "float32", "i": "int32", "s": "int16", "h": "uint8"}
    out = []
    for item in text.split():
        if item.endswith("#"):
            out.append(Param(item[:-1], INT, "int"))
        else:
            sep = ":" if ":" in item else ">"
            name, code = item.split(sep)
            out.append(Param(name, IN if sep == ":" else OUT, codes[code]))
    return tuple(out)


_CONV_W = "W_idx_OC:i W_idx_IC:s W_idx_X:h W_idx_Y:h W_val:f"
_CONV_FWD = _p(f"X:f {_CONV_W} O>f kernel_size# padding#")
_CONV_BWD = _p(f"X:f {_CONV_W} dLdO:f dLdX>f dLdW_val>f kernel_size# padding#")
_CONV_FWD_ENTRY = ("i",) * 8 + ("f*", "i*", "s*", "h*", "h*", "f*", "f*")
_CONV_BWD_ENTRY = _CONV_FWD_ENTRY + ("f*", "f*")
_CONVERSION = "OC# IC# K#"
_SDDMM_CSR = _p("A:f BT:f C_row_offsets:i C_col_idx:i C_val>f")
_SDDMM_COO = _p("A:f BT:f C_row_idx:i C_col_idx:i C_val>f")
_SDDMM_ENTRY = ("i", "i", "i", "f*", "f*", "i", "i*", "i*", "f*")
_BSDDMM_ENTRY = ("i",) * 4 + ("f*", "f*", "i", "i*", "i*", "f*")
_CONV_FWD_TEXT = "adds the convolution of X with the sparse weight into O"
_CONV_BWD_TEXT = "adds the input gradient into dLdX and the weight gradient into dLdW_val"
_SDDMM_TEXT = "overwrites C_val with the products A·B on C's pattern"
_BSDDMM_TEXT = "overwrites C_val with each problem's products A[z]·B[z] on C[z]'s pattern"

FUNCTIONS: tuple[Function, ...] = (
    Function("sparse_linear_vectorized_forward", "linear", _p("X:f W_idx_N:i W_idx_M:i W_val:f O>f"),
             "adds W·X into O", ("i",) * 4 + ("f*", "i*", "i*", "f*", "f*")),
    Function("sparse_linear_vectorized_backward", "linear",
             _p("X:f W_idx_N:i W_idx_M:i W_val:f dLdO:f dLdX>f dLdW_val>f"),
             "adds Wᵀ·dLdO into dLdX; overwrites dLdW_val with dLdO·Xᵀ on W's pattern",
             ("i",) * 4 + ("f*", "i*", "i*", "f*", "f*", "f*", "f*")),
    Function("sparse_conv2d_vectorized_forward_stride_1", "conv", _CONV_FWD, _CONV_FWD_TEXT, _CONV_FWD_ENTRY),
    Function("sparse_conv2d_vectorized_backward_stride_1", "conv", _CONV_BWD, _CONV_BWD_TEXT, _CONV_BWD_ENTRY),
    Function("sparse_conv2d_vectorized_forward_stride_2", "conv", _CONV_FWD, _CONV_FWD_TEXT, _CONV_FWD_ENTRY),
    Function("sparse_conv2d_vectorized_backward_stride_2", "conv", _CONV_BWD, _CONV_BWD_TEXT, _CONV_BWD_ENTRY),
    Function("sparse_conv2d_vectorized_forward_over_on_stride_1", "conv_over_on", _CONV_FWD, _CONV_FWD_TEXT,
             _CONV_FWD_ENTRY),
    Function("sparse_conv2d_vectorized_backward_over_on_stride_1", "conv_over_on", _CONV_BWD, _CONV_BWD_TEXT,
             _CONV_BWD_ENTRY),
    Function("sparse_conv2d_vectorized_backward_over_on_stride_2", "conv_over_on", _CONV_BWD, _CONV_BWD_TEXT,
             _CONV_BWD_ENTRY),
    Function("transpose", "transpose", _p("X:f XT>f block_size#"), "overwrites XT with the transpose of X"),
    Function("sparsify_conv2d", "conversion", _p(f"{_CONVERSION} W:f " + _CONV_W.replace(":", ">")),
             "overwrites the five weight arrays with the nonzeros of the dense W"),
    Function("densify_conv2d", "conversion", _p(f"{_CONVERSION} W>f {_CONV_W}"),
             "assigns the stored values at their positions in the dense W, leaving its other entries"),
    Function("further_sparsify_conv2d", "conversion",
             _p(f"OC# IC# {_CONV_W} " + " ".join(f"{a.replace(':', '_new>')}" for a in _CONV_W.split())
                + " mask:i"),
             "overwrites the five _new arrays with the entries whose mask is nonzero"),
    Function("spmm", "products", _p("A_val:f A_row_offsets:i A_col_idx:i B:f C>f"), "adds A·B into C",
             ("i",) * 4 + ("f*", "i*", "i*", "f*", "f*")),
    Function("sddmm", "products", _SDDMM_CSR, _SDDMM_TEXT, _SDDMM_ENTRY),
    Function("sddmm_v2", "products", _SDDMM_CSR, _SDDMM_TEXT, _SDDMM_ENTRY),
    Function("sddmm_v3", "products", _SDDMM_CSR, "adds the products A·B on C's pattern into C_val", _SDDMM_ENTRY),
    Function("csr_add", "products", _p("A_val:f A_row_offsets:i A_col_idx:i B>f"), "adds the sparse A into B",
             ("i", "i", "f*", "i*", "i*", "f*")),
    Function("sddmm_coo", "products", _SDDMM_COO, _SDDMM_TEXT, _SDDMM_ENTRY),
    Function("sddmm_coo_v2", "products", _SDDMM_COO, _SDDMM_TEXT, _SDDMM_ENTRY),
    Function("same_nnz_bspmm", "products", _p("A_val:f A_row_offsets:i A_col_idx:i B:f C>f"),
             "adds each problem's A[z]·B[z] into C[z]", ("i",) * 5 + ("f*", "i*", "i*", "f*", "f*")),
    Function("same_nnz_bsddmm", "products", _SDDMM_CSR, _BSDDMM_TEXT, _BSDDMM_ENTRY),
    Function("same_nnz_bsddmm_coo", "products", _SDDMM_COO, _BSDDMM_TEXT, _BSDDMM_ENTRY),
)

BY_NAME: dict[str, Function] = {f.name: f for f in FUNCTIONS}
NAMES: tuple[str, ...] = tuple(BY_NAME)
