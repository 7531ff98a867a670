"""The demo runs end to end on a small configuration, and its table reports each sparse network against its twin."""

import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("sklearn")
pytest.importorskip("matplotlib")


def test_demo_trains_all_four_networks_and_reports(tmp_path, capsys):
    from trela import demo, num_threads

    threads_before = torch.get_num_threads(), num_threads()
    plot = tmp_path / "demo.png"
    # Two threads: on a shared machine the default team of every core made this test 6x slower.
    results = demo.main(
        ["--epochs", "2", "--batch-size", "32", "--hidden", "64", "--channels", "8", "--side", "16",
         "--sparsity", "0.5", "--threads", "2", "--plot", str(plot)]
    )
    out = capsys.readouterr()
    assert (torch.get_num_threads(), num_threads()) == threads_before, "--threads leaked out of the demo"
    assert "torch 2" in out.err and "on 2 threads, trela on 2" in out.err
    assert list(results) == [
        "MLP, dense PyTorch", "MLP, trela sparse 50%", "CNN, dense PyTorch channels_last", "CNN, trela sparse 50%"
    ]
    table = out.out.splitlines()
    assert table[0] == "| network | stored weights | test accuracy | time per epoch (ms) | speed vs dense twin |"
    assert len(table) == 2 + 4
    for row, (name, r) in zip(table[2:], results.items(), strict=True):
        cells = [c.strip() for c in row.strip("|").split("|")]
        assert cells[0] == name
        assert len(r["history"]["accuracy"]) == len(r["history"]["seconds"]) == 2
        # Far above chance (10%) even after two short epochs.
        assert r["history"]["accuracy"][-1] > 0.5, name
        assert cells[2] == f"{r['history']['accuracy'][-1]:.1%}"
        assert (cells[4] != "") == ("sparse" in name), row
    for dense, sparse in (list(results.values())[:2], list(results.values())[2:]):
        assert sparse["weights"] == dense["weights"] // 2  # every layer has an even number of weights
    assert "epoch  2/2" in out.err
    assert plot.stat().st_size > 10_000


@pytest.mark.parametrize(
    "dense_s, sparse_s, speed",
    [
        ([0.2, 9.0, 0.2], [0.1, 0.1, 0.1], "2.00x faster"),  # medians, so a burst of load in one epoch is ignored
        ([0.1, 0.1], [0.2, 0.3], "0.40x (slower)"),
    ],
)
def test_table_gives_dense_over_sparse_median_time(dense_s, sparse_s, speed):
    from trela import demo

    def run(seconds):
        return {"history": {"accuracy": [0.9] * len(seconds), "seconds": seconds}, "weights": 1}

    results = {
        "CNN, dense PyTorch channels_last": run(dense_s),
        "CNN, trela sparse 90%": run(sparse_s),
        "MLP, trela sparse 90%": run([0.1]),  # no twin trained: nothing to compare with
    }
    rows = demo.results_table(results).splitlines()[2:]
    assert [row.rsplit("|", 2)[1].strip() for row in rows] == ["", speed, ""]


@pytest.mark.parametrize("method, name", [("rigl", "RigL"), ("set", "SET"), ("gmp", "GMP")])
def test_demo_method_trains_a_dynamic_network_of_each_kind_to_the_sparsity(method, name, capsys):
    from trela import demo

    results = demo.main(
        ["--epochs", "2", "--batch-size", "32", "--hidden", "64", "--channels", "8", "--side", "16",
         "--sparsity", "0.5", "--threads", "2", "--method", method]
    )
    table = capsys.readouterr().out.splitlines()
    names = list(results)
    assert names == [
        "MLP, dense PyTorch", "MLP, trela sparse 50%", f"MLP, trela {name} 50%",
        "CNN, dense PyTorch channels_last", "CNN, trela sparse 50%", f"CNN, trela {name} 50%",
    ]
    assert len(table) == 2 + 6
    for dense, static, dynamic in ((0, 1, 2), (3, 4, 5)):
        r = [results[names[i]] for i in (dense, static, dynamic)]
        assert table[2 + dynamic].rstrip("| ").endswith(("faster", "(slower)")), table[2 + dynamic]
        # Stored weights at the end of the run: as many as the static network's in each layer for RigL and SET,
        # the same share of all of them together for GMP, which prunes globally.
        size = r[0]["weights"]
        assert r[2]["weights"] == (size - round(0.5 * size) if method == "gmp" else r[1]["weights"])
        assert r[2]["history"]["accuracy"][-1] > 0.5
