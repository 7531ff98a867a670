"""The type stub of the compiled module lists its functions as the module has them, each with its contract."""

import ast
import pathlib
import re

import trela_backend_cpu as backend
from trela._functions import FUNCTIONS, IN, NAMES


def find_stub():
    import trela

    # Beside the package: in site-packages once installed, under python/ in the source tree.
    stub = pathlib.Path(trela.__file__).parent.parent / "trela_backend_cpu-stubs" / "__init__.pyi"
    assert stub.is_file(), f"no stub for trela_backend_cpu at {stub}"
    return stub


def module_signatures():
    """name -> the generated parameter types, in registration order."""
    out = {}
    for name, fn in vars(backend).items():
        if callable(fn) and not name.startswith("_"):
            params = re.match(rf"{name}\((.*)\) -> None", fn.__doc__.splitlines()[0]).group(1)
            out[name] = re.findall(r"arg\d+: ([\w.\[\]]+)", params)
    return out


def stub_functions():
    return [node for node in ast.parse(find_stub().read_text()).body if isinstance(node, ast.FunctionDef)]


def stub_signatures():
    out = {}
    for node in stub_functions():
        assert not node.args.args and not node.args.kwonlyargs, f"{node.name}: parameters must be positional-only"
        assert ast.unparse(node.returns) == "None", node.name
        out[node.name] = [ast.unparse(a.annotation) for a in node.args.posonlyargs]
    return out


def test_stub_has_every_function_in_order_with_its_parameters():
    module, stub = module_signatures(), stub_signatures()
    assert list(stub) == list(module) == list(NAMES)
    assert len(stub) == 23
    for name, types in module.items():
        assert len(stub[name]) == len(types), name
        for k, (declared, generated) in enumerate(zip(stub[name], types, strict=True)):
            if generated == "int":
                assert declared == "int", f"{name} parameter {k}"
            else:
                assert declared in ("ArrayLike", "_F32") or declared.startswith("NDArray"), f"{name} parameter {k}"
                if declared != "ArrayLike":  # an output: its element type is fixed
                    want = "_F32" if generated.endswith("float32]") else generated.split(".")[-1].rstrip("]")
                    assert want in declared, f"{name} parameter {k}: {declared} for {generated}"


def test_stub_parameter_names_and_contracts_are_the_tables():
    stub = {node.name: node for node in stub_functions()}
    for f in FUNCTIONS:
        node = stub[f.name]
        assert [a.arg for a in node.args.posonlyargs] == [p.name for p in f.params], f.name
        # Inputs take anything NumPy converts; outputs and ints are typed exactly.
        inputs = [p.role == IN for p in f.params]
        assert [ast.unparse(a.annotation) == "ArrayLike" for a in node.args.posonlyargs] == inputs, f.name
        # One line: the contract, as a sentence.
        assert ast.get_docstring(node) == f.contract[0].upper() + f.contract[1:] + ".", f.name
        assert [type(n) for n in node.body] == [ast.Expr], f"{f.name}: a docstring and nothing else"


def test_package_is_marked_typed():
    import trela

    assert (pathlib.Path(trela.__file__).parent / "py.typed").is_file()


def public_objects():
    """The callables named in trela.__all__ and, where torch is installed, trela.nn.__all__."""
    import trela

    objects = [getattr(trela, name) for name in trela.__all__ if callable(getattr(trela, name))]
    try:
        import trela.nn

        objects += [getattr(trela.nn, name) for name in trela.nn.__all__]
    except ImportError:  # no torch
        pass
    return objects


def test_public_api_is_documented():
    import inspect

    objects = public_objects()
    missing = []
    for obj in objects:
        members = [obj]
        if inspect.isclass(obj):
            members += [m for n, m in vars(obj).items()
                        if not n.startswith("_") and (callable(m) or isinstance(m, (property, classmethod)))]
        for m in members:
            if not (inspect.getdoc(m) or "").strip():
                missing.append(getattr(m, "__qualname__", repr(m)))
    assert not missing, f"public callables without a docstring: {missing}"


def test_public_api_is_annotated():
    # Every parameter and every return of the public functions, and of the constructors, public methods,
    # properties and classmethods the package's classes define (the torch layers' inherited ones are torch's).
    import inspect

    def unannotated(fn, bound):
        sig = inspect.signature(fn)
        params = list(sig.parameters.values())[1 if bound else 0:]
        gaps = [p.name for p in params if p.annotation is inspect.Parameter.empty]
        if sig.return_annotation is inspect.Signature.empty:
            gaps.append("return")
        return gaps

    missing = {}
    for obj in public_objects():
        if not inspect.isclass(obj):
            found = {obj.__qualname__: unannotated(obj, False)}
        else:
            found = {}
            for cls in reversed([c for c in obj.__mro__ if c.__module__.startswith("trela")]):
                for n, m in vars(cls).items():
                    if n.startswith("_") and n != "__init__":
                        continue
                    fn = m.fget if isinstance(m, property) else getattr(m, "__func__", m)
                    if inspect.isfunction(fn):
                        found[f"{obj.__name__}.{n}"] = unannotated(fn, True)
        missing.update({name: gaps for name, gaps in found.items() if gaps})
    assert not missing, f"public callables with unannotated parameters or returns: {missing}"
