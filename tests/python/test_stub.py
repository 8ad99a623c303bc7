"""The type stub written beside the module at build time (_zentoq.pyi) against the
module itself: the same classes, functions, methods, properties and signatures on both
sides, read independently of the generator (the stub through ast, the module through
inspect)."""
import ast
import inspect
import types
from pathlib import Path

import pytest

import _zentoq

STUB = Path(_zentoq.__file__).resolve().parent / "_zentoq.pyi"
SLOTS = {"__len__", "__bool__", "__iter__", "__next__", "__getitem__", "__contains__"}


def decorated(node, name):
    return any(isinstance(d, ast.Name) and d.id == name for d in node.decorator_list)


def params_of(fn):
    """[(name, default source or None)] of a stub function, without self."""
    args = fn.args.args
    defaults = [None] * (len(args) - len(fn.args.defaults)) + [ast.unparse(d) for d in fn.args.defaults]
    out = [(a.arg, d) for a, d in zip(args, defaults)]
    return out[1:] if out and out[0][0] == "self" else out


def runtime_params(obj):
    out = []
    for p in inspect.signature(obj).parameters.values():
        if p.name in ("self", "$self"):
            continue
        if p.default is inspect.Parameter.empty:
            out.append((p.name, None))
        else:
            out.append((p.name, "..." if p.default is Ellipsis else ast.unparse(ast.parse(repr(p.default), mode="eval"))))
    return out


def read_stub():
    tree = ast.parse(STUB.read_text())
    classes, functions, all_names = {}, {}, None
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not decorated(node, "type_check_only"):
            members = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    if any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in item.decorator_list):
                        members[item.name] = ("property", True)
                    elif decorated(item, "property"):
                        members[item.name] = ("property", False)
                    else:
                        kind = "static" if decorated(item, "staticmethod") else "method"
                        members[item.name] = (kind, params_of(item))
            classes[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            functions[node.name] = params_of(node)
        elif isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            all_names = ast.literal_eval(node.value)
    return classes, functions, all_names


def read_module():
    classes, functions = {}, {}
    for name in _zentoq.__all__:
        obj = getattr(_zentoq, name)
        if not isinstance(obj, type):
            functions[name] = runtime_params(obj)
            continue
        members = {}
        if obj.__text_signature__ is not None:
            members["__init__"] = ("method", runtime_params(obj))
        for attr, v in vars(obj).items():
            if isinstance(v, types.MethodDescriptorType):
                members[attr] = ("method", runtime_params(v))
            elif isinstance(v, staticmethod):
                members[attr] = ("static", runtime_params(v.__func__))
            elif isinstance(v, types.GetSetDescriptorType):
                members[attr] = ("property", None)
            elif isinstance(v, types.WrapperDescriptorType) and attr in SLOTS:
                members[attr] = ("method", [])
        classes[name] = members
    return classes, functions


def comparable(members):
    return {k: (v[0], None if v[0] == "property" else v[1]) for k, v in members.items()}


@pytest.fixture(scope="module")
def sides():
    assert STUB.exists(), "the build writes _zentoq.pyi beside the module"
    return read_stub(), read_module()


def test_same_names_in_the_same_order(sides):
    (classes, functions, all_names), (rt_classes, rt_functions) = sides
    assert all_names == list(_zentoq.__all__)
    assert sorted(classes) == sorted(rt_classes)
    assert sorted(functions) == sorted(rt_functions)


def test_functions_have_the_module_signatures(sides):
    (_, functions, _), (_, rt_functions) = sides
    assert functions == rt_functions


@pytest.mark.parametrize("name", [n for n in _zentoq.__all__ if isinstance(getattr(_zentoq, n), type)])
def test_class_members_and_signatures(sides, name):
    (classes, _, _), (rt_classes, _) = sides
    assert comparable(classes[name]) == comparable(rt_classes[name])


def test_every_stub_function_has_a_docstring():
    tree = ast.parse(STUB.read_text())
    def setter(fn):
        return any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in fn.decorator_list)

    missing = [f"{getattr(parent, 'name', '')}.{fn.name}" for parent in ast.walk(tree)
               for fn in getattr(parent, "body", []) if isinstance(fn, ast.FunctionDef)
               and not setter(fn) and not ast.get_docstring(fn)]
    assert missing == []


def test_writable_properties_are_those_of_the_option_classes(sides):
    (classes, _, _), _ = sides
    for name, members in classes.items():
        cls = getattr(_zentoq, name)
        for attr, (kind, writable) in members.items():
            if kind != "property" or writable is False:
                continue
            # A property the stub lets one assign takes None at run time (it unsets it).
            instance = cls()
            setattr(instance, attr, None)
            assert getattr(instance, attr) is None
