// Edge methods of `Database`: add (also by edge-type name), delete, upsert, existence,
// adjacency, degrees, listing and counting.
#include <optional>
#include <string>
#include <tuple>

#include "bindings/database_graph.h"
#include "bindings/database_steps.h"
#include "bindings/py/args.h"
#include "bindings/types/records.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using graph::engine_id;
using graph::fast;
using graph::kFast;
using graph::python_id;

constexpr const char* kTriple[] = {"src", "etype", "dst"};
constexpr const char* kByName[] = {"src", "etype_name", "dst"};
constexpr const char* kUpsert[] = {"src", "etype", "dst", "props"};
constexpr const char* kNodeId[] = {"node_id"};
constexpr const char* kEtype[] = {"etype"};

using steps::PropChange;

struct Triple {
  int64_t src = 0;
  uint32_t etype = 0;
  int64_t dst = 0;
};

bool parse_triple(const char* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Triple& t) {
  const py::Signature sig{callable, kTriple, 3};
  return py::parse_args(sig, args, nargs, kwnames, t.src, t.etype, t.dst);
}

PyObject* edge_ends_to_list(const std::vector<EdgeEnd>& ends) {
  std::vector<Edge> records;
  records.reserve(ends.size());
  for (const EdgeEnd& e : ends) records.push_back(Edge{e.etype, python_id(e.node)});
  return edges_to_list(std::move(records));
}

PyObject* add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    Triple t;
    if (!parse_triple("Database.add_edge()", args, nargs, kwnames, t)) return nullptr;
    return graph::write(self, "add edge", [&](SingleFileDb& db) {
      return db.add_edge(engine_id(t.src), t.etype, engine_id(t.dst));
    });
  });
}

PyObject* add_edge_by_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.add_edge_by_name()", kByName, 3};
    int64_t src = 0;
    std::string etype_name;
    int64_t dst = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, src, etype_name, dst)) return nullptr;
    // The name stays defined when the write fails (no transaction, for instance).
    return graph::write(self, "add edge", [&](SingleFileDb& db) -> Status {
      ZQ_TRY_ASSIGN(const uint32_t etype, db.get_or_create_etype(etype_name));
      return db.add_edge(engine_id(src), etype, engine_id(dst));
    });
  });
}

PyObject* delete_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    Triple t;
    if (!parse_triple("Database.delete_edge()", args, nargs, kwnames, t)) return nullptr;
    return graph::write(self, "delete edge", [&](SingleFileDb& db) {
      return db.delete_edge(engine_id(t.src), t.etype, engine_id(t.dst));
    });
  });
}

// Adds the edge when the caller does not see it, then applies the property changes in
// order. The first failure ends the call; the writes made before it stay pending.
PyObject* upsert_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.upsert_edge()", kUpsert, 4};
    int64_t src = 0;
    uint32_t etype = 0;
    int64_t dst = 0;
    std::vector<PropChange> props;
    if (!py::parse_args(sig, args, nargs, kwnames, src, etype, dst, props)) return nullptr;
    std::vector<steps::EngineChange> changes = steps::to_engine(std::move(props));
    const uint64_t s = engine_id(src);
    const uint64_t d = engine_id(dst);
    auto r = with_engine(self, HandleAccess::Read, [&](SingleFileDb& db) -> Result<bool> {
      bool created = false;
      if (!db.edge_exists(s, etype, d)) {
        ZQ_TRY(db.add_edge(s, etype, d));
        created = true;
      }
      for (auto& [key, value] : changes) {
        if (value) {
          ZQ_TRY(db.set_edge_prop(s, etype, d, key, std::move(*value)));
        } else {
          ZQ_TRY(db.delete_edge_prop(s, etype, d, key));
        }
      }
      return created;
    });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed("upsert edge", r->error());
    return py::to_python(**r);
  });
}

PyObject* edge_exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    Triple t;
    if (!parse_triple("Database.edge_exists()", args, nargs, kwnames, t)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return db.edge_exists(engine_id(t.src), t.etype, engine_id(t.dst)); },
        [](bool exists) { return py::to_python(exists); });
  });
}

template <bool Out>
PyObject* neighbours(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{Out ? "Database.get_out_edges()" : "Database.get_in_edges()", kNodeId, 1};
    int64_t node_id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id)) return nullptr;
    return graph::read(
        self,
        [&](SingleFileDb& db) { return Out ? db.get_out_edges(engine_id(node_id)) : db.get_in_edges(engine_id(node_id)); },
        [](const std::vector<EdgeEnd>& ends) { return edge_ends_to_list(ends); });
  });
}

template <bool Out>
PyObject* degree(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{Out ? "Database.get_out_degree()" : "Database.get_in_degree()", kNodeId, 1};
    int64_t node_id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id)) return nullptr;
    return graph::read(
        self,
        [&](SingleFileDb& db) {
          const uint64_t n = engine_id(node_id);
          return static_cast<uint64_t>(Out ? db.get_out_edges(n).size() : db.get_in_edges(n).size());
        },
        [](uint64_t n) { return py::to_python(n); });
  });
}

PyObject* count_edges(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    return graph::read(
        self, [](SingleFileDb& db) { return static_cast<uint64_t>(db.list_edges().size()); },
        [](uint64_t n) { return py::to_python(n); });
  });
}

PyObject* count_edges_by_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.count_edges_by_type()", kEtype, 1};
    uint32_t etype = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, etype)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return static_cast<uint64_t>(db.list_edges(etype).size()); },
        [](uint64_t n) { return py::to_python(n); });
  });
}

PyObject* list_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.list_edges()", kEtype, 0};
    std::optional<uint32_t> etype;
    if (!py::parse_args(sig, args, nargs, kwnames, etype)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return db.list_edges(etype); },
        [](const std::vector<EdgeKey>& edges) {
          std::vector<FullEdge> records;
          records.reserve(edges.size());
          for (const EdgeKey& e : edges) records.push_back(FullEdge{python_id(e.src), e.etype, python_id(e.dst)});
          return full_edges_to_list(std::move(records));
        });
  });
}

const PyMethodDef kMethods[] = {
    {"add_edge", fast(&add_edge), kFast, "add_edge($self, src, etype, dst)\n--\n\n"},
    {"add_edge_by_name", fast(&add_edge_by_name), kFast, "add_edge_by_name($self, src, etype_name, dst)\n--\n\n"},
    {"delete_edge", fast(&delete_edge), kFast, "delete_edge($self, src, etype, dst)\n--\n\n"},
    {"upsert_edge", fast(&upsert_edge), kFast, "upsert_edge($self, src, etype, dst, props)\n--\n\n"},
    {"edge_exists", fast(&edge_exists), kFast, "edge_exists($self, src, etype, dst)\n--\n\n"},
    {"get_out_edges", fast(&neighbours<true>), kFast, "get_out_edges($self, node_id)\n--\n\n"},
    {"get_in_edges", fast(&neighbours<false>), kFast, "get_in_edges($self, node_id)\n--\n\n"},
    {"get_out_degree", fast(&degree<true>), kFast, "get_out_degree($self, node_id)\n--\n\n"},
    {"get_in_degree", fast(&degree<false>), kFast, "get_in_degree($self, node_id)\n--\n\n"},
    {"count_edges", count_edges, METH_NOARGS, "count_edges($self)\n--\n\n"},
    {"count_edges_by_type", fast(&count_edges_by_type), kFast, "count_edges_by_type($self, etype)\n--\n\n"},
    {"list_edges", fast(&list_edges), kFast, "list_edges($self, etype=None)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> edge_methods() { return kMethods; }

}  // namespace zentoq::bindings
