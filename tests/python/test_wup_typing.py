"""Type information: the wup_python stub matches the module, and wup ships py.typed."""
import ast
import importlib.resources
import pathlib
import typing

import pytest

import wup
import wup_python

STUB = pathlib.Path(__file__).parents[2] / "python" / "wup_python.pyi"
SPECIFIED = ["compress", "decompress", "encode", "decode", "encode_bytes", "decode_bytes",
             "version", "info", "is_wup", "benchmark", "compare", "batch_compress",
             "get_default_quality"]


def parameters(fn: ast.FunctionDef):
    args = fn.args.args
    defaults = [None] * (len(args) - len(fn.args.defaults)) + fn.args.defaults
    return [(a.arg, None if d is None else ast.literal_eval(d)) for a, d in zip(args, defaults)]


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}


def test_stub_has_the_thirteen_functions_and_the_module_docstring():
    assert list(stub_functions()) == SPECIFIED
    assert ast.get_docstring(ast.parse(STUB.read_text())) == wup_python.__doc__


@pytest.mark.parametrize("name", SPECIFIED)
def test_stub_signature_matches_the_module(name):
    # pybind11 puts the signature on the docstring's first line: name(a: T, b: T = 85) -> R
    first = getattr(wup_python, name).__doc__.splitlines()[0]
    runtime = ast.parse(f"def {first.split(' -> ')[0]}: pass").body[0]
    assert parameters(stub_functions()[name]) == parameters(runtime)


def test_package_is_typed():
    assert importlib.resources.files(wup).joinpath("py.typed").is_file()
    for fn in (wup.encode, wup.decode, wup.imread, wup.imwrite, wup.info, wup.psnr):
        assert "return" in typing.get_type_hints(fn), fn.__name__  # every name resolves


def test_extension_stub_lists_the_extension_functions_and_constants():
    from wup import _native

    stub = importlib.resources.files(wup).joinpath("_native.pyi").read_text()
    body = ast.parse(stub).body
    names = {n.name for n in body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    names |= {n.target.id for n in body
              if isinstance(n, ast.AnnAssign) and not n.target.id.startswith("_")}
    assert names == {n for n in dir(_native) if not n.startswith("_")}
