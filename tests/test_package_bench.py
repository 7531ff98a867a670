"""The benchmark runner's plumbing: reading family scripts and finding the kernel entries."""

import textwrap

import pytest

from trela import bench


def test_parse_markdown_tables_with_titles():
    text = textwrap.dedent(
        """\
        # suite
        ## spmm: C += A B

        | p | ms |
        |---|---|
        | 64 | 1.5 |
        | 128 | 3 |

        transpose, GB/s
        | n | GB/s |
        |:--|--:|
        | 8 | 9.5 |
        """
    )
    tables = bench.parse_markdown_tables(text)
    assert [t["title"] for t in tables] == ["spmm: C += A B", "transpose, GB/s"]
    assert tables[0]["headers"] == ["p", "ms"] and tables[0]["rows"] == [["64", "1.5"], ["128", "3"]]
    assert tables[1]["rows"] == [["8", "9.5"]]


def test_family_scripts_with_and_without_rows(tmp_path):
    (tmp_path / "bench_sparse_linear.py").write_text(
        '"""Linear family."""\n'
        "def rows(quick=False, threads=None):\n"
        "    return ['quick', 'threads'], [[quick, threads]]\n"
    )
    (tmp_path / "bench_products.py").write_text(
        "import sys\n"
        "print('## products ' + ' '.join(sys.argv[1:]))\n"
        "print('| a | b |')\nprint('|---|---|')\nprint('| 1 | 2 |')\n"
    )
    (tmp_path / "bench_extra.py").write_text("print('no table')\n")
    assert bench.find_bench_dir(str(tmp_path)) == tmp_path
    scripts = bench.family_scripts(tmp_path)
    assert [f for f, _ in scripts] == ["sparse_linear", "products", "extra"]
    [linear] = bench.run_family(*scripts[0], quick=True, threads=3)
    assert linear == {"title": "Linear family.", "headers": ["quick", "threads"], "rows": [[True, 3]]}
    [products] = bench.run_family(*scripts[1], quick=True, threads=3)
    assert products["title"] == "products --quick --threads 3" and products["rows"] == [["1", "2"]]
    with pytest.raises(RuntimeError, match="printed no Markdown table"):
        bench.run_family(*scripts[2], quick=False, threads=None)


@pytest.mark.parametrize(
    "name, params",
    [
        ("sparse_linear_vectorized_forward", ["i"] * 4 + ["f*", "i*", "i*", "f*", "f*"]),
        ("sparse_linear_vectorized_backward", ["i"] * 4 + ["f*", "i*", "i*", "f*", "f*", "f*", "f*"]),
        ("sparse_conv2d_vectorized_forward_stride_1", ["i"] * 8 + ["f*", "i*", "s*", "h*", "h*", "f*", "f*"]),
        ("spmm", ["i"] * 4 + ["f*", "i*", "i*", "f*", "f*"]),
        ("sddmm", ["i", "i", "i", "f*", "f*", "i", "i*", "i*", "f*"]),
        ("csr_add", ["i", "i", "f*", "i*", "i*", "f*"]),
        ("further_sparsify_conv2d", ["i", "i", "i*", "s*", "h*", "h*", "f*", "i*", "s*", "h*", "h*", "f*", "i*"]),
    ],
)
def test_kernel_entries_are_found_by_their_symbols(name, params):
    # A wrong symbol would make the checks benchmark fail, or measure another function.
    assert bench._entry(name, params) is not None


def test_mangled_names():
    assert bench.mangled_name("spmm", ["i"] * 4 + ["f*", "i*", "i*", "f*", "f*"]) == "_Z4spmmiiiiPfPiS0_S_S_"
    assert bench.mangled_name("tran", ["f*", "f*", "i", "i"]) == "_Z4tranPfS_ii"


@pytest.mark.parametrize("extra, sources", [("bench", ["python/trela/bench.py", "bench/*.py"]), ("demo", ["python/trela/demo.py"])])
def test_extras_install_what_their_programs_import(extra, sources):
    # `pip install ".[bench]"` then `python -m trela.bench` must find every module.
    import ast
    import pathlib
    import re
    import sys

    tomllib = pytest.importorskip("tomllib")
    root = pathlib.Path(__file__).resolve().parent.parent
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    wanted = project["dependencies"] + project["optional-dependencies"][extra]
    installed = {re.split(r"[<>=!\[ ]", d, maxsplit=1)[0].lower() for d in wanted}
    distribution = {"sklearn": "scikit-learn"}
    imported = set()
    for pattern in sources:
        for path in root.glob(pattern):
            for node in ast.walk(ast.parse(path.read_text())):
                if isinstance(node, ast.Import):
                    imported |= {a.name.split(".")[0] for a in node.names}
                elif isinstance(node, ast.ImportFrom) and node.level == 0:
                    imported.add(node.module.split(".")[0])
    third_party = imported - set(sys.stdlib_module_names) - {"trela", "trela_backend_cpu", "bench", "__future__"}
    missing = {distribution.get(m, m) for m in third_party} - installed
    assert not missing, f"the {extra} extra does not install {sorted(missing)}"
