"""The type stubs name exactly what the compiled module has, so editors complete every name."""

import ast
import os

import pytest

import quor_inverter_driver._core as core

STUBS = os.path.join(os.path.dirname(core.__file__), "_core.pyi")


def stub_classes():
    with open(STUBS) as f:
        tree = ast.parse(f.read())
    return [node for node in tree.body if isinstance(node, ast.ClassDef)]


def stub_members(node):
    names = set()
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            names.add(item.name)
        elif isinstance(item, ast.AnnAssign):
            names.add(item.target.id)
    return names


def module_members(cls):
    return {n for n in vars(cls) if not n.startswith("__") or n == "__init__"} - {
        "_pybind11_conduit_v1_"
    }


def test_every_class_has_stubs():
    public = {n for n in dir(core) if isinstance(getattr(core, n), type)}
    assert {node.name for node in stub_classes()} == public


@pytest.mark.parametrize("node", stub_classes(), ids=lambda node: node.name)
def test_stub_members_match_the_module(node):
    assert stub_members(node) == module_members(getattr(core, node.name))
