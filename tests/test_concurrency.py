"""Calls from several Python threads, from forked and spawned child processes, and the lock-free weight-gradient
adds of the width-vectorized backward passes under contention."""

import multiprocessing
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from builders import csr_pattern, rows_of
from conftest import assert_bits_equal, backend, reference, small_calls_on_teams, team_of
from conv_helpers import output_side, random_dense_weight, to_sparse
from trela._functions import BY_NAME, FUNCTIONS, OUT

F32 = np.float32


# ---- a job per family: a function, its arguments, which of them are outputs (from the function table) ----


def job_of(name, args):
    outputs = [i for i, p in enumerate(BY_NAME[name].params) if p.role == OUT]
    assert len(args) == len(BY_NAME[name].params), name
    return name, args, outputs


def make_jobs(rng):
    """(function name, arguments, positions of the outputs): every family once, outputs pre-filled so that
    accumulating functions add into something, one input as float64 so the call converts it."""
    normal = lambda *shape: rng.standard_normal(shape).astype(F32)  # noqa: E731
    jobs = []

    M, N, B = 37, 21, 19
    W_off, W_col = csr_pattern(rng, N, M, 0.3, distinct=True)
    W_val = normal(W_col.size)
    X = normal(M, B)
    jobs.append(job_of("sparse_linear_vectorized_forward", [X.astype(np.float64), W_off, W_col, W_val, normal(N, B)]))
    jobs.append(job_of("sparse_linear_vectorized_backward",
                       [X, W_off, W_col, W_val, normal(N, B), normal(M, B), normal(W_col.size)]))

    IC, OC, K, pad, Mi, Ni = 3, 4, 3, 1, 9, 11
    weight = to_sparse(random_dense_weight(rng, OC, IC, K, 0.5))
    for stride in (1, 2):
        OM, ON = output_side(Mi, K, pad, stride), output_side(Ni, K, pad, stride)
        jobs.append(job_of(f"sparse_conv2d_vectorized_forward_stride_{stride}",
                           [normal(IC, Mi, Ni, 10), *weight, normal(OC, OM, ON, 10), K, pad]))
    OM, ON = output_side(Mi, K, pad, 1), output_side(Ni + 9, K, pad, 1)
    jobs.append(job_of("sparse_conv2d_vectorized_forward_over_on_stride_1",
                       [normal(3, IC, Mi, Ni + 9), *weight, normal(3, OC, OM, ON), K, pad]))

    p, q, r = 23, 29, 17
    A_off, A_col = csr_pattern(rng, p, r, 0.4)
    jobs.append(job_of("spmm", [normal(A_col.size), A_off, A_col, normal(r, q), normal(p, q)]))
    C_off, C_col = csr_pattern(rng, p, q, 0.3)
    jobs.append(job_of("sddmm", [normal(p, r), normal(q, r), C_off, C_col, np.zeros(C_col.size, F32)]))
    C_row = rows_of(C_off)
    jobs.append(job_of("sddmm_coo", [normal(p, r), normal(q, r), C_row, C_col, np.zeros(C_col.size, F32)]))
    B_off, B_col = csr_pattern(rng, p, q, 0.3)
    jobs.append(job_of("csr_add", [normal(B_col.size), B_off, B_col, normal(p, q)]))
    jobs.append(job_of("transpose", [normal(45, 38), np.zeros((38, 45), F32), 16]))
    return jobs


def run(job):
    """Calls the job's function on fresh copies of its outputs and returns them."""
    name, args, outputs = job
    args = [a.copy() if i in outputs else a for i, a in enumerate(args)]
    getattr(backend, name)(*args)
    return [args[i] for i in outputs]


def test_jobs_cover_every_family():
    assert {BY_NAME[name].family for name, _, _ in make_jobs(np.random.default_rng(7))} == {
        f.family for f in FUNCTIONS if f.family != "conversion"}


@pytest.fixture(scope="module")
def jobs():
    jobs = make_jobs(np.random.default_rng(7))
    with threadpool_limits(limits=1, user_api="openmp"):
        expected = [run(job) for job in jobs]
    return jobs, expected


def check(job, got, expected, where):
    for k, (a, e) in enumerate(zip(got, expected, strict=True)):
        assert_bits_equal(a, e, f"{job[0]} output {k} {where}")


# ---------------------------------------------------------------------------
# Several Python threads at once, each on its own team size and in its own
# order through the families; the inputs are shared between them.
# ---------------------------------------------------------------------------


def test_python_threads_calling_every_family_at_once(jobs):
    jobs, expected = jobs
    n_threads, rounds = 6, 8
    start = threading.Barrier(n_threads)
    failures = []

    def worker(t):
        try:
            with threadpool_limits(limits=1 + t % 4, user_api="openmp"):
                start.wait()
                for i in range(rounds):
                    for j in range(len(jobs)):
                        k = (j + t) % len(jobs)
                        check(jobs[k], run(jobs[k]), expected[k], f"in thread {t}, round {i}")
        except BaseException as e:  # noqa: BLE001  (reported by the main thread)
            failures.append(f"thread {t}: {e!r}")

    workers = [threading.Thread(target=worker, args=(t,)) for t in range(n_threads)]
    with small_calls_on_teams():
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=120)
    assert not any(w.is_alive() for w in workers), "a thread did not finish"
    assert not failures, "\n".join(failures)


# ---------------------------------------------------------------------------
# Child processes. A child forked after a team had run in the parent runs
# the kernels on its calling thread alone (the runtime's workers were not
# copied by fork and it would wait for them), even if it asks for more.
# ---------------------------------------------------------------------------


def thread_count():
    return len(os.listdir("/proc/self/task"))


def child_calls(conn, jobs, limit):
    """Sends the results and how many threads the calls started (after the limit is set: other libraries may
    start their own threads in a forked child)."""
    try:
        with threadpool_limits(limits=limit, user_api="openmp"):
            before = thread_count()
            results = [run(job) for job in jobs]
            started = thread_count() - before
        conn.send(("ok", results, started))
    except BaseException as e:  # noqa: BLE001  (reported by the parent)
        conn.send(("error", repr(e), 0))
    conn.close()


@pytest.mark.parametrize("method,limit", [
    ("fork", None),   # the default team size
    ("fork", 4),      # the child asks for a team of its own
    ("spawn", None),  # fresh interpreters: a full team
    ("forkserver", None),
], ids=["fork", "fork-child-sets-threads", "spawn", "forkserver"])
def test_child_process_gets_correct_results_without_hanging(jobs, method, limit):
    jobs, expected = jobs
    with team_of(3):
        check(jobs[0], run(jobs[0]), expected[0], "in the parent")  # a team of three has run here
        context = multiprocessing.get_context(method)
        receive, send = context.Pipe(duplex=False)
        child = context.Process(target=child_calls, args=(send, jobs, limit))
        child.start()
    send.close()
    try:
        assert receive.poll(120), f"the {method} child hung"
        status, results, started = receive.recv()
    finally:
        child.join(10)
        if child.is_alive():
            child.kill()
            child.join()
    assert status == "ok", results
    assert child.exitcode == 0
    for job, got, e in zip(jobs, results, expected, strict=True):
        check(job, got, e, f"in the {method} child")
    if method == "fork":
        assert started == 0, f"the calls in the forked child started {started} threads"


# A parent whose only team was another library's: torch runs its parallel ops
# on the same OpenMP runtime, so its workers are just as missing in a forked
# child. Each case runs in a fresh interpreter, where trela has not yet
# started a team; the child's call is large enough to ask for a full team.
FORK_AFTER_TORCH = r"""
import os, signal, sys
import numpy as np
import torch
import trela_backend_cpu as backend

def product():
    rng = np.random.default_rng(3)
    A = rng.integers(-2, 3, size=(256, 256)) * (rng.random((256, 256)) < 0.3)
    B = rng.integers(-2, 3, size=(256, 128)).astype(np.float32)
    rows, cols = np.nonzero(A)
    offsets = np.searchsorted(rows, np.arange(257)).astype(np.int32)
    C = np.zeros((256, 128), np.float32)
    backend.spmm(A[rows, cols].astype(np.float32), offsets, cols.astype(np.int32), B, C)
    # Small integers: every order of additions gives these exact values.
    return bool(np.array_equal(C, (A @ B).astype(np.float32)))

torch.set_num_threads(4)
a = torch.randn(512, 512)
(a @ a).sum()  # a torch team has run; trela has run none
case = sys.argv[1]
if case == "fork":
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        torch.set_num_threads(4)
        os._exit(0 if product() else 3)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
else:
    class Products(torch.utils.data.Dataset):
        def __len__(self):
            return 2
        def __getitem__(self, i):
            return product()
    loader = torch.utils.data.DataLoader(
        Products(), num_workers=1, multiprocessing_context="fork", timeout=60,
        worker_init_fn=lambda _: torch.set_num_threads(4))
    sys.exit(0 if all(bool(ok) for ok in loader) else 3)
"""


@pytest.mark.parametrize("case", ["fork", "dataloader-worker"])
def test_fork_child_runs_after_a_torch_team_in_the_parent(case):
    pytest.importorskip("torch")
    done = subprocess.run([sys.executable, "-c", FORK_AFTER_TORCH, case], capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, f"the child hung or failed (exit {done.returncode}): {done.stderr[-2000:]}"


# ---------------------------------------------------------------------------
# The width-vectorized backward passes add each sample's share of a weight
# gradient with one lock-free atomic addition, in whatever order the threads
# come. With small integers every partial sum is exact in float32, so the
# result equals the reference bit for bit in any order, and a lost update
# shows as a wrong value.
# ---------------------------------------------------------------------------


def integer_weight(rng, OC, IC, K, nonzeros):
    W = np.zeros((OC, IC, K, K), F32)
    flat = W.reshape(-1)
    flat[rng.choice(flat.size, size=nonzeros, replace=False)] = rng.choice([-2.0, -1.0, 1.0, 2.0], size=nonzeros)
    return to_sparse(W)


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("IC,OC,K,nonzeros", [(1, 1, 1, 1), (1, 1, 3, 1), (2, 2, 3, 3)],
                         ids=["one-1x1", "one-3x3", "three"])
def test_atomic_weight_gradient_loses_no_update(rng, stride, IC, OC, K, nonzeros):
    B, M, N, pad = 256, 5, 13, 1  # 256 samples, 65 products of at most 4 each: partial sums below 2^24
    weight = integer_weight(rng, OC, IC, K, nonzeros)
    X = rng.integers(-2, 3, size=(B, IC, M, N)).astype(F32)
    dLdO = rng.integers(-2, 3, size=(B, OC, output_side(M, K, pad, stride), output_side(N, K, pad, stride)))
    dLdO = dLdO.astype(F32)
    dLdW0 = rng.integers(-8, 9, size=weight[4].size).astype(F32)
    dLdX_ref, dLdW_ref = np.zeros(X.shape, F32), dLdW0.copy()
    reference.conv2d_over_on_backward(X, *weight, dLdO, dLdX_ref, dLdW_ref, K, pad, stride)
    assert np.any(dLdW_ref != dLdW0), "a gradient that never changes would hide a lost update"
    backward = getattr(backend, f"sparse_conv2d_vectorized_backward_over_on_stride_{stride}")
    for threads in (7, 16):
        with team_of(threads):
            for repeat in range(25):
                dLdX, dLdW = np.zeros(X.shape, F32), dLdW0.copy()
                backward(X, *weight, dLdO, dLdX, dLdW, K, pad)
                assert_bits_equal(dLdW, dLdW_ref, f"dLdW_val at {threads} threads, repeat {repeat}")
                assert_bits_equal(dLdX, dLdX_ref, f"dLdX at {threads} threads, repeat {repeat}")
