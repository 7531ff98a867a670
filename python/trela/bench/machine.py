"""What the processor is and what each side runs on: the header's lines and the dense peer's libraries."""

from __future__ import annotations

import os
import platform
import re
import subprocess
import sys

from .limits import child_env, size_text
from .timing import torch_or_none


def cpu_info(path="/proc/cpuinfo"):
    """(model name, set of flags) of the first processor /proc/cpuinfo lists; (platform's name, empty) elsewhere."""
    model, flags = None, set()
    try:
        with open(path) as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name" and model is None:
                    model = value.strip()
                elif key == "flags" and not flags:
                    flags = set(value.split())
                if model is not None and flags:
                    break
    except OSError:
        pass
    return model or platform.processor() or platform.machine(), flags


# A tiny matmul and convolution, run with the peers' verbose modes on: each
# library prints the instruction set it dispatched to.
PEER_PROBE = (
    "import torch\n"
    "a = torch.randn(256, 256)\n"
    "a @ a\n"
    "torch.nn.functional.conv2d(torch.randn(8, 16, 16, 16), torch.randn(16, 16, 3, 3), padding=1)\n"
)


def parse_peer_verbose(text):
    """The instruction sets MKL_VERBOSE and ONEDNN_VERBOSE output names: {"mkl", "onednn", "onednn_convolution"}."""
    found = {"mkl": None, "onednn": None, "onednn_convolution": None}
    for line in text.splitlines():
        if line.startswith("MKL_VERBOSE") and " architecture " in line and found["mkl"] is None:
            isa = re.split(r", (?:Lnx|Win|OSX)\b", line.split(" architecture ", 1)[1])[0]
            found["mkl"] = isa.replace("Intel(R) ", "").strip()
        elif line.startswith(("onednn_verbose", "dnnl_verbose")):
            # The ISA is the info line's last field and may hold commas of its own.
            if ",isa:" in line and found["onednn"] is None:
                found["onednn"] = line.split(",isa:", 1)[1].strip()
            fields = line.split(",")
            if "exec" in fields and "convolution" in fields and found["onednn_convolution"] is None:
                found["onednn_convolution"] = fields[fields.index("convolution") + 1]
    return found


def dense_peer_isa():
    """The instruction set dense torch runs: its CPU capability, and what MKL and oneDNN say in verbose mode."""
    torch = torch_or_none()
    if torch is None:
        return {}
    isa = {"cpu_capability": torch.backends.cpu.get_cpu_capability(), "mkldnn": torch.backends.mkldnn.is_available(),
           "mkl": torch.backends.mkl.is_available()}
    env = child_env(MKL_VERBOSE="1", ONEDNN_VERBOSE="1", DNNL_VERBOSE="1", OMP_NUM_THREADS="1")
    try:
        done = subprocess.run([sys.executable, "-c", PEER_PROBE], capture_output=True, text=True, env=env, timeout=120)
        text = done.stdout + done.stderr
    except (OSError, subprocess.TimeoutExpired) as e:
        text = ""
        isa["verbose_error"] = str(e)
    verbose = parse_peer_verbose(text)
    isa.update({"mkl_isa": verbose["mkl"], "onednn_isa": verbose["onednn"],
                "onednn_convolution": verbose["onednn_convolution"]})
    return isa


def machine_header(limits, peer):
    """The header's lines and its JSON: processor, AVX-512, caches, and the instruction set each side runs."""
    model, flags = cpu_info()
    avx512 = sorted(f for f in flags if f.startswith("avx512"))
    caches = limits.caches if limits is not None else {}
    meta = {"model": model, "avx512": "avx512f" in flags, "avx512_flags": avx512, "avx2": "avx2" in flags,
            "fma": "fma" in flags, "l1d_bytes": caches.get(1), "l2_bytes": caches.get(2),
            "l3_bytes": caches.get(3), "l3_instances": limits.l3_instances if limits is not None else None}
    # The foundation and the three extensions every AVX-512 server core has, then how many more.
    main = [f for f in ("avx512f", "avx512bw", "avx512dq", "avx512vl") if f in flags]
    more = f" and {len(avx512) - len(main)} more" if len(avx512) > len(main) else ""
    lines = [f"processor: {model}; AVX-512: {'yes (' + ', '.join(main) + more + ')' if avx512 else 'no'}"]
    if caches:
        lines.append(f"caches: L1d {size_text(caches[1])} and L2 {size_text(caches[2])} a core, "
                     f"L3 {size_text(caches[3])}"
                     f"{f' x {limits.l3_instances} instances' if limits.l3_instances > 1 else ''}")
    else:
        lines.append("caches: not read (the machine limits were not built)")
    lines.append("trela's kernels: AVX2 + FMA, 8 float lanes")
    if peer:
        def said(v):
            return v or "not printed"

        lines.append(f"dense peer (torch): CPU capability {peer['cpu_capability']}; "
                     f"MKL: {said(peer['mkl_isa']) if peer['mkl'] else 'not in this build'}; oneDNN: "
                     f"{said(peer['onednn_isa']) if peer['mkldnn'] else 'not in this build'}"
                     f"{', its convolution ran ' + peer['onednn_convolution'] if peer['onednn_convolution'] else ''}")
        if "AVX512" in str(peer["cpu_capability"]).upper():
            lines.append("  (the dense peer runs 16-lane AVX-512 FMAs: on cores with two of them, up to twice the "
                         "AVX2 FMA peak measured below)")
    return lines, meta


# ---------------------------------------------------------------------------
# The dense peer's libraries
# ---------------------------------------------------------------------------

# Optimised BLAS builds; anything else (the netlib reference, "generic") is a
# reference BLAS, against which any sparse code looks good.
TUNED_BLAS = ("mkl", "openblas", "blis", "accelerate", "armpl", "nvpl", "ssl2", "aocl")


def blas_verdict(blas_info, pools):
    """(name, tuned) for torch's BLAS_INFO and threadpoolctl's pools of the process."""
    name = (blas_info or "unknown").strip().lower()
    if any(name.startswith(t) for t in TUNED_BLAS):
        return name, True
    # A build that reports a wrapper (flexiblas) is tuned only when a tuned BLAS is loaded.
    loaded = [p.get("internal_api", "") for p in pools if p.get("user_api") == "blas"]
    if name == "flexiblas" and any(api in TUNED_BLAS for api in loaded):
        return f"flexiblas over {', '.join(api for api in loaded if api in TUNED_BLAS)}", True
    return name, False


def dense_peer_libraries():
    """What dense torch runs on: its BLAS and convolution libraries, and every thread pool in the process."""
    import torch
    from threadpoolctl import threadpool_info

    config = torch.__config__.show()
    found = re.search(r"BLAS_INFO=([\w-]+)", config)
    pools = threadpool_info()
    name, tuned = blas_verdict(found.group(1) if found else None, pools)
    versions = [line.strip(" -") for line in config.splitlines() if "Math Kernel Library" in line or "MKL-DNN" in line
                or "oneDNN" in line or "OpenBLAS" in line]
    lines = [f"torch {torch.__version__}: BLAS_INFO={name} ({'tuned' if tuned else 'NOT a tuned BLAS'}); "
             f"convolutions through oneDNN: {torch.backends.mkldnn.is_available()}"]
    lines += [f"  {v}" for v in versions]
    lines += ["threadpoolctl.threadpool_info() of this process:"]
    lines += [f"  {p.get('internal_api')} ({p.get('user_api')}) {p.get('version') or ''} {p.get('filepath')}, "
              f"{p.get('num_threads')} threads" for p in pools]
    torch_dir = os.path.dirname(torch.__file__) + os.sep
    if not any(p.get("user_api") == "blas" and str(p.get("filepath", "")).startswith(torch_dir) for p in pools):
        lines.append("  (no BLAS pool from torch's own libraries: this build links its BLAS statically, "
                     "so its build settings above name it)")
    if not tuned:
        lines.append(f"WARNING: dense torch runs on '{name}', a reference BLAS: it is not an honest peer, "
                     "and the ratios against dense torch below are not called against a tuned peer.")
    return {"blas": name, "tuned": tuned, "lines": lines, "pools": pools}
