"""The demo runs end to end on a small configuration."""

import pytest

pytest.importorskip("torch")
pytest.importorskip("sklearn")
pytest.importorskip("matplotlib")


def test_demo_trains_all_four_networks_and_reports(tmp_path, capsys):
    from trela import demo

    plot = tmp_path / "demo.png"
    results = demo.main(
        ["--epochs", "2", "--hidden", "64", "--channels", "8", "--sparsity", "0.5", "--plot", str(plot)]
    )
    out = capsys.readouterr()
    assert len(results) == 4
    table = out.out.splitlines()
    assert table[0].startswith("| network | stored weights | test accuracy")
    assert len(table) == 2 + 4
    for name, r in results.items():
        assert len(r["history"]["accuracy"]) == 2
        # Far above chance (10%) even after two short epochs.
        assert r["history"]["accuracy"][-1] > 0.5, name
    dense, sparse = results["MLP, dense PyTorch"], results["MLP, trela sparse 50%"]
    assert sparse["weights"] == dense["weights"] // 2  # every layer has an even number of weights
    assert "epoch  2/2" in out.err
    assert plot.stat().st_size > 10_000
