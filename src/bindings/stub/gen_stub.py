"""Writes _zentoq.pyi, the type stub of the built module.

    python3.13 gen_stub.py MODULE_DIR OUTPUT

Names, parameter names, defaults and order come from the built module itself: every
function, method and constructor carries the text signature of its one declaration
(bindings/py/method.h), and every class and property is read off the registered types.
signatures.py adds what the declarations do not hold: the parameter and result types, and
a docstring for each method (the runtime docstrings stay as they are). The two must
agree: a name, a parameter or a default on one side only stops the build with a list of
the differences, so the stub cannot drift from the module.

The stub keeps to syntax that Python 3.11 parses (no `type` statements, no generic
parameter lists), so that Debian 12's mypy, which parses with its own interpreter, reads it.
"""
import ast
import importlib
import inspect
import os
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))

# Slots that mean something to a type checker; the others (__repr__, comparisons, __hash__)
# are object's in the stub as well.
TYPED_SLOTS = {"__len__", "__bool__", "__iter__", "__next__", "__getitem__", "__contains__"}
SKIPPED = {"__doc__", "__module__", "__new__", "__init__", "__dict__", "__weakref__"}


def runtime_doc(obj):
    doc = getattr(obj, "__doc__", None) or ""
    # "name(sig)\n--\n\ndoc": the text after the separator is the doc.
    # A class's docstring still holds "Name(sig)\n--\n\n" before its text.
    if "\n--\n\n" in doc:
        doc = doc.split("\n--\n\n", 1)[1]
    return doc.strip()


def runtime_params(obj, drop_self):
    """[(name, default text or None)] from the text signature."""
    sig = inspect.signature(obj)
    params = list(sig.parameters.values())
    if drop_self and params and params[0].name in ("self", "$self"):
        params = params[1:]
    out = []
    for p in params:
        if p.default is inspect.Parameter.empty:
            default = None
        elif p.default is Ellipsis:
            default = "..."
        else:
            default = repr(p.default)
        out.append((p.name, default))
    return out


def parsed_params(signature, skip=()):
    """[(name, default text or None)] of a signature written as Python, "(a: int = 1) -> X",
    leaving out the parameters named in `skip`."""
    fn = ast.parse(f"def f{signature}: pass").body[0]
    args = fn.args.args
    defaults = [None] * (len(args) - len(fn.args.defaults)) + [ast.unparse(d) for d in fn.args.defaults]
    return [(a.arg, d) for a, d in zip(args, defaults) if a.arg not in skip]


def class_params(cls):
    """The constructor's parameters from the class's text signature, or None."""
    text = cls.__text_signature__
    return None if text is None else parsed_params(text)


def stub_params(signature):
    """The parameters of a declared stub signature "(self, a: int = 1) -> X", self left out."""
    return parsed_params(signature, skip=("self", "cls"))


def normalise(params):
    # "..." is how a default the text signature cannot spell reads back.
    return [(n, None if d is None else ast.unparse(ast.parse(d, mode="eval"))) for n, d in params]


def members(cls):
    """The class's own methods, static methods, properties and typed slots."""
    out = []
    for name, v in vars(cls).items():
        if name in SKIPPED:
            continue
        if isinstance(v, types.MethodDescriptorType):
            out.append((name, "method", v))
        elif isinstance(v, staticmethod):
            out.append((name, "static", v.__func__))
        elif isinstance(v, types.GetSetDescriptorType):
            out.append((name, "property", v))
        elif isinstance(v, types.WrapperDescriptorType) and name in TYPED_SLOTS:
            out.append((name, "slot", v))
    return out


def option_init(cls, decl, table, ctor):
    """The constructor of an option class: one optional parameter per field, typed as
    its property (or as "__params__" says for a parameter without property)."""
    params = []
    for name, default in ctor:
        if name in decl.get("__params__", {}):
            typ = decl["__params__"][name]
        else:
            entry = decl.get(name) or infer_property(table, name, True)
            typ = entry[0] if isinstance(entry, tuple) else entry
        params.append(f"{name}: {typ} = {default}")
    return (f"(self, {', '.join(params)}) -> None", "")


def infer_property(table, name, optional):
    """The type of a property signatures.py does not name, from its name: the words between
    its underscores, so that "ratio" inside "max_iterations" or "snapshot_generation"
    does not make a count a float."""
    if set(name.split("_")) & set(table.FLOAT_WORDS):
        typ = "float"
    elif name in table.BOOL_NAMES or name.startswith(table.BOOL_PREFIXES):
        typ = "bool"
    elif name in table.STR_NAMES or name.endswith("_path"):
        typ = "str"
    else:
        typ = "int"
    return f"{typ} | None" if optional else typ


def indent(text, prefix):
    return "\n".join(prefix + line if line else line for line in text.splitlines())


def docstring(text, prefix):
    text = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    if "\n" not in text:
        return f'{prefix}"""{text}"""'
    return f'{prefix}"""{text.splitlines()[0]}\n{indent(chr(10).join(text.splitlines()[1:]), prefix)}\n{prefix}"""'


class Problems(list):
    def need(self, ok, message):
        if not ok:
            self.append(message)


def emit_function(lines, problems, where, name, obj, decl, prefix, kind):
    if decl is None:
        problems.append(f"{where}: no entry in signatures.py")
        return
    signature, doc = decl
    if kind != "slot":
        got = normalise(stub_params(signature))
        want = normalise(runtime_params(obj, drop_self=kind == "method"))
        problems.need(got == want, f"{where}: signatures.py has {got}, the module {want}")
    doc = doc or runtime_doc(obj)
    problems.need(bool(doc), f"{where}: no docstring (give one in signatures.py)")
    if kind == "static":
        lines.append(f"{prefix}@staticmethod")
    lines.append(f"{prefix}def {name}{signature}:")
    lines.append(docstring(doc, prefix + "    "))
    lines.append(f"{prefix}    ...")


def generate(module, table):
    problems = Problems()
    lines = [table.HEADER.rstrip("\n"), ""]
    declared_classes = table.CLASSES
    declared_functions = table.FUNCTIONS
    names = list(module.__all__)
    for name in names:
        obj = getattr(module, name)
        if isinstance(obj, type):
            decl = declared_classes.get(name)
            if decl is None:
                problems.append(f"class {name}: no entry in signatures.py")
                continue
            lines.append(f"class {name}:")
            doc = runtime_doc(obj) or decl.get("__doc__", "")
            lines.append(docstring(doc, "    "))
            ctor = class_params(obj)
            writable = decl.get("__writable__", False)
            if ctor is not None:
                init = decl.get("__init__") or (writable and option_init(obj, decl, table, ctor))
                if init is None:
                    problems.append(f"{name}.__init__: no entry in signatures.py")
                else:
                    got, want = normalise(stub_params(init[0])), normalise(ctor)
                    problems.need(got == want, f"{name}.__init__: signatures.py has {got}, the module {want}")
                    lines.append(f"    def __init__{init[0]}:")
                    lines.append(docstring(init[1] or doc, "        "))
                    lines.append("        ...")
            else:
                problems.need("__init__" not in decl, f"{name}.__init__: the class has no constructor")
            seen = {"__init__", "__doc__", "__writable__", "__params__"}
            for member, kind, v in members(obj):
                seen.add(member)
                entry = decl.get(member)
                where = f"{name}.{member}"
                if kind == "property":
                    if entry is None:
                        entry = infer_property(table, member, writable)
                    typ, pdoc = entry if isinstance(entry, tuple) else (entry, "")
                    pdoc = pdoc or (v.__doc__ or "").strip() or f"The {member.replace('_', ' ')}."
                    lines.append("    @property")
                    lines.append(f"    def {member}(self) -> {typ}:")
                    lines.append(docstring(pdoc, "        "))
                    lines.append("        ...")
                    if writable:
                        lines.append(f"    @{member}.setter")
                        lines.append(f"    def {member}(self, value: {typ}) -> None: ...")
                else:
                    emit_function(lines, problems, where, member, v, entry, "    ", kind)
            for extra in sorted(set(decl) - seen):
                problems.append(f"{name}.{extra}: in signatures.py, not in the module")
            lines.append("")
        else:
            emit_function(lines, problems, name, name, obj, declared_functions.get(name), "", "function")
            lines.append("")
    for extra in sorted(set(declared_classes) - {n for n in names if isinstance(getattr(module, n), type)}):
        problems.append(f"class {extra}: in signatures.py, not in the module")
    for extra in sorted(set(declared_functions) - set(names)):
        problems.append(f"{extra}: in signatures.py, not in the module")
    lines.append(f"__all__ = {names!r}")
    return "\n".join(lines) + "\n", problems


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: gen_stub.py MODULE_DIR OUTPUT")
    module_dir, output = argv[1], argv[2]
    sys.path.insert(0, os.path.abspath(module_dir))
    sys.path.insert(0, HERE)
    module = importlib.import_module("_zentoq")
    table = importlib.import_module("signatures")
    text, problems = generate(module, table)
    if problems:
        sys.exit("gen_stub.py: the stub does not match the module:\n  " + "\n  ".join(problems))
    ast.parse(text, feature_version=(3, 11))
    tmp = output + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, output)


if __name__ == "__main__":
    main(sys.argv)
