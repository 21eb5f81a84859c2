"""The type stubs and docstrings cover the public names."""

import ast
import inspect
import pathlib

import _vantu
import vantu

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "_vantu.pyi"


def stub_names():
    tree = ast.parse(STUB.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)} | {
                n.target.id for n in node.body if isinstance(n, ast.AnnAssign)
            }
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = None
    return names


def test_stub_lists_every_public_name_and_member():
    stubs = stub_names()
    for name in [n for n in dir(_vantu) if not n.startswith("_")]:
        assert name in stubs, name
        obj = getattr(_vantu, name)
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            members = {n for n in vars(obj) if not n.startswith("_")}
            assert members <= stubs[name], (name, members - stubs[name])
    assert (pathlib.Path(vantu.__file__).parent / "py.typed").exists()


def test_every_public_name_has_a_docstring():
    for name in vantu.__all__:
        obj = getattr(vantu, name)
        assert inspect.getdoc(obj), name
    for cls in (vantu.Compiled, vantu.SparseMatrix):
        for member, value in vars(cls).items():
            if not member.startswith("_") and callable(value):
                assert inspect.getdoc(value), f"{cls.__name__}.{member}"
