"""The committed type stubs cover what the module exports (regenerate with `make stubs`)."""

import ast
from pathlib import Path

import pytest

import vuv_evu_dirozu

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "vuv_evu_dirozu"


def stub_names(path):
    tree = ast.parse(path.read_text())
    return {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}


@pytest.mark.parametrize("sub", vuv_evu_dirozu.__all__)
def test_every_exported_name_has_a_stub(sub):
    stub = PACKAGE / f"{sub}.pyi"
    missing = set(getattr(vuv_evu_dirozu, sub).__all__) - stub_names(stub)
    assert not missing, f"{stub.name} lacks {sorted(missing)}: run `make stubs` and commit the result"


def test_package_ships_py_typed_and_the_parent_stub():
    assert (PACKAGE / "py.typed").exists()
    assert {"PanicException"} <= stub_names(PACKAGE / "__init__.pyi")
