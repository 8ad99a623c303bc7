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


# ---- the stub's property and result types against values the module really gives

def conforms(value, annotation):
    """Whether `value` fits the stub annotation (an ast node); containers are checked
    element by element."""
    if isinstance(annotation, ast.BinOp):  # X | Y
        return conforms(value, annotation.left) or conforms(value, annotation.right)
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return value is None
    if isinstance(annotation, ast.Subscript):
        outer = ast.unparse(annotation.value)
        args = annotation.slice.elts if isinstance(annotation.slice, ast.Tuple) else [annotation.slice]
        if outer == "list":
            return isinstance(value, list) and all(conforms(v, args[0]) for v in value)
        if outer == "tuple":
            return isinstance(value, tuple) and len(value) == len(args) and all(map(conforms, value, args))
        raise AssertionError(f"unexpected annotation {ast.unparse(annotation)}")
    name = ast.unparse(annotation).removeprefix("builtins.")
    if name == "float":
        # The module gives every float as a float: an int here means the stub names a
        # count float (and lets a type checker pass a float the module refuses).
        return isinstance(value, float)
    if name == "int":
        return isinstance(value, int) and not isinstance(value, bool)
    builtin = {"bool": bool, "str": str, "bytes": bytes}.get(name)
    if builtin is not None:
        return isinstance(value, builtin)
    if name == "PropScalar":
        return value is None or isinstance(value, (bool, int, float, str, list))
    return type(value).__name__ == name


def stub_annotations():
    """{(class, member): return annotation} of every property and method of the stub."""
    out = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.returns is not None:
                    out.setdefault((node.name, item.name), item.returns)
    return out


def sample_objects(tmp_path):
    """One or more instances of most classes, made the way a program makes them."""
    from _zentoq import (BackupOptions, Database, IvfConfig, IvfIndex, OpenOptions, PaginationOptions, PqConfig,
                         PropValue, SearchOptions, collect_metrics, create_backup, health_check,
                         recommended_safe_profile)
    db = Database(str(tmp_path / "s"), OpenOptions(replication_role="primary", cache_enabled=True, mvcc=True))
    db.begin()
    a, b = db.create_node("a"), db.create_node("b")
    db.add_edge(a, 1, b)
    db.set_node_prop(a, 1, PropValue.vector([1.0, 2.0]))
    db.set_edge_prop(a, 1, b, 2, PropValue.string("x"))
    db.commit()
    idx = IvfIndex(2, IvfConfig(n_clusters=1))
    idx.add_training_vectors([1.0, 0.0], 1)
    idx.train()
    objects = [db.stats(), db.stats().mvcc_stats, db.check(), db.cache_stats(), collect_metrics(db), health_check(db),
               health_check(db).checks[0], db.get_out_edges(a)[0], db.list_edges()[0], db.get_node_props(a)[0],
               db.stream_nodes_with_props()[0][0], db.stream_edges_with_props()[0][0], db.get_nodes_page(),
               db.get_edges_page(PaginationOptions(limit=1)), db.export_to_json(str(tmp_path / "e.json")),
               Database(str(tmp_path / "i")).import_from_json(str(tmp_path / "e.json")),
               create_backup(db, str(tmp_path / "b"), BackupOptions()), db.traverse(a, 1)[0], db.find_path_bfs(a, b),
               db.find_path_bfs(a, b).edges[0], idx, idx.stats(), recommended_safe_profile(), IvfConfig(1, 2, "l2"),
               PqConfig(2, 4, 5), SearchOptions(1, 0.5), OpenOptions(), PropValue.int(3), PropValue.vector([1.0]), db]
    m = objects[4]
    objects += [m.data, m.cache, m.cache.property_cache, m.mvcc, m.replication, m.replication.primary, m.memory]
    return db, [o for o in objects if o is not None]


def test_property_values_have_the_stub_types(tmp_path):
    annotations = stub_annotations()
    db, objects = sample_objects(tmp_path)
    checked = set()
    for obj in objects:
        cls = type(obj)
        for attr, v in vars(cls).items():
            if isinstance(v, types.GetSetDescriptorType):
                value = getattr(obj, attr)
                annotation = annotations[(cls.__name__, attr)]
                assert conforms(value, annotation), f"{cls.__name__}.{attr} = {value!r}, stub: {ast.unparse(annotation)}"
                checked.add(cls.__name__)
    db.close()
    assert len(checked) >= 35


@pytest.mark.parametrize("call", [
    "create_node('k')", "get_node_by_key('a')", "get_node_key(1)", "list_nodes()", "get_node_props(1)",
    "get_node_props(99)", "get_edge_props(1, 1, 2)", "get_node_prop(1, 1)", "get_node_vector(1, 1)",
    "traverse_out_with_keys(1)", "traverse_multi([1], [('out', None)])", "stream_nodes()", "stream_edges()",
    "primary_replication_status()", "replica_replication_status()", "primary_run_retention()",
    "commit_with_token()", "cache_stats()", "get_label_name(1)", "upsert_edge(1, 1, 2, [])", "should_checkpoint()",
    "export_replication_log_transport_json()", "begin()", "rollback()", "has_transaction()",
])
def test_database_results_have_the_stub_types(tmp_path, call):
    annotations = stub_annotations()
    db, _ = sample_objects(tmp_path)
    if call in ("create_node('k')", "upsert_edge(1, 1, 2, [])", "commit_with_token()", "rollback()"):
        db.begin()
    value = eval(f"db.{call}")
    annotation = annotations[("Database", call.split("(")[0])]
    if isinstance(annotation, ast.Name) and annotation.id.endswith("Status"):
        annotation = ast.parse("dict | None", mode="eval").body  # TypedDicts are dicts at run time
    assert conforms(value, annotation) or (isinstance(value, dict) and "Status" in ast.unparse(annotation)), \
        f"{call} = {value!r}, stub: {ast.unparse(annotation)}"
    db.close()


# ---- what a stub docstring states of a call, against the call

def stub_doc(cls, member):
    for node in ast.parse(STUB.read_text()).body:
        if cls is None and isinstance(node, ast.FunctionDef) and node.name == member:
            return " ".join(ast.get_docstring(node).split())
        if isinstance(node, ast.ClassDef) and node.name == cls:
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == member:
                    return " ".join(ast.get_docstring(item).split())
    raise AssertionError(f"{cls}.{member} not in the stub")


def primary_and_replica(tmp_path, commits):
    from _zentoq import Database, OpenOptions
    primary = Database(str(tmp_path / "p"), OpenOptions(replication_role="primary"))
    for i in range(commits):
        primary.begin()
        primary.create_node(f"k{i}")
        primary.commit()
    replica = Database(str(tmp_path / "r"), OpenOptions(replication_role="replica",
                                                         replication_source_db_path=str(tmp_path / "p.zentoq")))
    return primary, replica


def catch_up_zero(tmp_path):
    _, replica = primary_and_replica(tmp_path, 2)
    assert replica.replica_catch_up_once(0) == 1


def positions_read_at_retention(tmp_path):
    primary, replica = primary_and_replica(tmp_path, 2)
    assert replica.replica_catch_up_once(10) == 2
    assert primary.primary_replication_status()["replica_lags"] == []
    primary.primary_run_retention()
    assert [lag["applied_log_index"] for lag in primary.primary_replication_status()["replica_lags"]] == [2]


def diamond_walks(tmp_path):
    from _zentoq import Database
    db = Database(str(tmp_path / "d"))
    db.begin()
    a, b, c, d = (db.create_node() for _ in range(4))
    for s, t in [(a, b), (a, c), (b, d), (c, d)]:
        db.add_edge(s, 1, t)
    db.commit()
    def walk(**kw):
        return [(r.node_id, r.depth, r.edge_src) for r in db.traverse(a, 3, **kw)]
    assert walk(unique=False) == walk(unique=True) == walk() == walk(direction="sideways") == \
        [(b, 1, a), (c, 1, a), (d, 2, b)]


def memory_total(tmp_path):
    from _zentoq import Database, collect_metrics
    m = collect_metrics(Database(str(tmp_path / "m"))).memory
    assert m.total_estimate_bytes < 1024 and m.human_readable() == f"{m.total_estimate_bytes} B"


def failed_training_drops_vectors(tmp_path):
    from _zentoq import IvfConfig, IvfIndex
    idx = IvfIndex(2, IvfConfig(n_clusters=4))
    for _ in range(2):
        idx.add_training_vectors([0.0, 0.0, 1.0, 1.0], 2)
        with pytest.raises(RuntimeError, match=r"Not enough training vectors: 2 < 4 clusters$"):
            idx.train()


def vector_kept_then_stored_as_float32(tmp_path):
    from _zentoq import Database, PropValue
    value = PropValue.vector([0.1, 1e39])
    assert value.value() == [0.1, 1e39]
    db = Database(str(tmp_path / "v"))
    db.begin()
    node = db.create_node()
    db.set_node_prop(node, 1, value)
    assert db.get_node_prop(node, 1).value() == [0.10000000149011612, float("inf")]
    db.rollback()


def other_extension_refused(tmp_path):
    from _zentoq import Database, open_database
    for door in (Database, open_database):
        assert door(str(tmp_path / "g")).path == str(tmp_path / "g.zentoq")
        with pytest.raises(RuntimeError, match=r"^Single-file databases must use the \.zentoq extension$"):
            door(str(tmp_path / "g.db"))


def off_loses_commits_at_a_process_crash(tmp_path):
    import subprocess
    import sys
    from _zentoq import Database
    path = str(tmp_path / "off")
    code = ("import os, _zentoq as z\n"
            f"d = z.Database({path!r}, z.OpenOptions(sync_mode=z.SyncMode.off()))\n"
            "d.begin(); d.create_node('a'); d.commit(); os._exit(0)\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
    assert Database(path).count_nodes() == 0


def tokens_seen(tmp_path):
    from _zentoq import Database
    primary, replica = primary_and_replica(tmp_path, 0)
    primary.begin()
    primary.create_node("a")
    token = primary.commit_with_token()
    assert primary.wait_for_token(token, 0) is True
    assert replica.wait_for_token(token, 0) is False
    assert replica.replica_catch_up_once(10) == 1 and replica.wait_for_token(token, 0) is True
    assert Database(str(tmp_path / "plain")).wait_for_token("1:1", 1) is False


def read_only_names_stay_in_the_handle(tmp_path):
    from _zentoq import Database, OpenOptions
    path = str(tmp_path / "n")
    Database(path).close()
    reader = Database(path, OpenOptions(read_only=True))
    assert reader.get_or_create_label("x") == reader.get_label_id("x") == 1
    reader.close()
    assert Database(path).get_label_id("x") is None


@pytest.mark.parametrize("cls, member, stated, check", [
    ("Database", "replica_catch_up_once", "at most max_frames logged transactions (0 counts as 1)", catch_up_zero),
    ("Database", "primary_replication_status", "at open and at each primary_run_retention", positions_read_at_retention),
    ("Database", "traverse", "(unique changes nothing)", diamond_walks),
    ("Database", "traverse", '"out" (the default, also for any other text)', diamond_walks),
    ("IvfIndex", "train", "A failed train() drops the training vectors added", failed_training_drops_vectors),
    ("IvfPqIndex", "train", "A failed train() drops the training vectors added", None),  # its test: test_ivf_pq_index.py
    ("PropValue", "vector", "The object keeps them as given; a database stores them as float32",
     vector_kept_then_stored_as_float32),
    ("Database", "__init__", "one with another extension is refused", other_extension_refused),
    (None, "open_database", "one with another extension is refused", other_extension_refused),
    ("SyncMode", "off", "a process crash loses the commits since", off_loses_commits_at_a_process_crash),
    ("Database", "wait_for_token", "a replica once it has applied it, a primary once it has committed it", tokens_seen),
    ("Database", "get_or_create_label", "on a read-only handle the new name lives in that handle only",
     read_only_names_stay_in_the_handle),
    ("MemoryMetrics", "human_readable", "total_estimate_bytes as a human-readable size", memory_total),
    (None, "push_replication_metrics_otel_json", "at most `retry_max_attempts` attempts in all (the first included)",
     None),  # the attempts themselves: test_metrics_push_http.py
], ids=lambda v: v if isinstance(v, str) else "")
def test_docstring_states_what_the_call_does(tmp_path, cls, member, stated, check):
    assert stated in stub_doc(cls, member)
    if check:
        check(tmp_path)
