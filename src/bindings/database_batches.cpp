// Batch write methods of `Database`: many nodes or edges under one WAL record in the
// caller's transaction (create_nodes_batch, add_edges_batch, add_edges_with_props_batch),
// and batch_create_nodes, which runs a bulk transaction of its own.
#include <optional>
#include <string>
#include <vector>

#include "bindings/database_graph.h"
#include "bindings/database_steps.h"
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using graph::fast;
using graph::kFast;

constexpr const char* kKeys[] = {"keys"};
constexpr const char* kEdges[] = {"edges"};
constexpr const char* kInputNodes[] = {"input_nodes"};

// Binds the one list argument of a batch method and reads it with `read`; a TypeError
// names the argument.
template <typename Read>
bool parse_list(const char* callable, const char* const (&names)[1], PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, Read&& read) {
  const py::Signature sig{callable, names, 1};
  PyObject* list = nullptr;
  if (!py::parse_args(sig, args, nargs, kwnames, list)) return false;
  if (read(list)) return true;
  py::wrap_argument_error(names[0]);
  return false;
}

bool read_key(PyObject* obj, std::optional<std::string>& out) {
  if (obj == Py_None) return true;
  std::string_view key;
  if (!py::convert(obj, key)) return false;
  out.emplace(key);
  return true;
}

bool read_edge(PyObject* item, Py_ssize_t length, record::EdgeTriple& e) {
  if (!py::detail::check_tuple_source(item, length)) return false;
  int64_t src = 0;
  int64_t dst = 0;
  if (!py::convert(PyTuple_GET_ITEM(item, 0), src) || !py::convert(PyTuple_GET_ITEM(item, 1), e.etype) ||
      !py::convert(PyTuple_GET_ITEM(item, 2), dst)) {
    return false;
  }
  e.src = graph::engine_id(src);
  e.dst = graph::engine_id(dst);
  return true;
}

PyObject* create_nodes_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    std::vector<std::optional<std::string>> keys;
    auto read = [&](PyObject* list) {
      keys.reserve(steps::reserve_hint(list));
      return steps::for_each_item(list, [&](PyObject* item) { return read_key(item, keys.emplace_back()); });
    };
    if (!parse_list("Database.create_nodes_batch()", kKeys, args, nargs, kwnames, read)) return nullptr;
    auto r = with_engine(self, HandleAccess::Read, [&](SingleFileDb& db) { return db.create_nodes_batch(std::move(keys)); });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed("create nodes", r->error());
    return graph::ids_to_list(**r);
  });
}

PyObject* add_edges_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    std::vector<record::EdgeTriple> edges;
    auto read = [&](PyObject* list) {
      edges.reserve(steps::reserve_hint(list));
      return steps::for_each_item(list, [&](PyObject* item) { return read_edge(item, 3, edges.emplace_back()); });
    };
    if (!parse_list("Database.add_edges_batch()", kEdges, args, nargs, kwnames, read)) return nullptr;
    return graph::write(self, "add edges", [&](SingleFileDb& db) { return db.add_edges_batch(edges); });
  });
}

PyObject* add_edges_with_props_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    std::vector<record::EdgeProps> edges;
    auto read = [&](PyObject* list) {
      edges.reserve(steps::reserve_hint(list));
      return steps::for_each_item(list, [&](PyObject* item) {
        record::EdgeProps& ep = edges.emplace_back();
        return read_edge(item, 4, ep.edge) && steps::read_props(PyTuple_GET_ITEM(item, 3), ep.props);
      });
    };
    if (!parse_list("Database.add_edges_with_props_batch()", kEdges, args, nargs, kwnames, read)) return nullptr;
    return graph::write(self, "add edges",
                        [&](SingleFileDb& db) { return db.add_edges_with_props_batch(std::move(edges)); });
  });
}

// Opens a bulk transaction, creates the nodes with one batch, sets their properties in
// input order and commits. A failure after the begin rolls the transaction back (a
// failed commit has ended it already) and is reported by the engine's text alone.
steps::Outcome<std::vector<uint64_t>> bulk_create(SingleFileDb& db, std::vector<std::optional<std::string>> keys,
                                                  std::vector<record::PropList>& props) {
  if (auto begun = db.begin(false, true); !begun) return steps::failed("begin bulk", std::move(begun).error());
  auto written = [&]() -> Result<std::vector<uint64_t>> {
    ZQ_TRY_ASSIGN(std::vector<uint64_t> ids, db.create_nodes_batch(std::move(keys)));
    for (size_t i = 0; i < ids.size(); ++i) {
      for (auto& [key, value] : props[i]) ZQ_TRY(db.set_node_prop(ids[i], key, std::move(value)));
    }
    return ids;
  }();
  if (!written) {
    (void)db.rollback();
    return steps::failed(nullptr, std::move(written).error());
  }
  if (auto committed = db.commit(); !committed) return steps::failed(nullptr, std::move(committed).error());
  return std::move(*written);
}

PyObject* batch_create_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    std::vector<std::optional<std::string>> keys;
    std::vector<record::PropList> props;
    auto read = [&](PyObject* list) {
      keys.reserve(steps::reserve_hint(list));
      props.reserve(steps::reserve_hint(list));
      return steps::for_each_item(list, [&](PyObject* item) {
        if (!py::detail::check_tuple_source(item, 2)) return false;
        std::string_view key;
        if (!py::convert(PyTuple_GET_ITEM(item, 0), key)) return false;
        keys.emplace_back(key);
        return steps::read_props(PyTuple_GET_ITEM(item, 1), props.emplace_back());
      });
    };
    if (!parse_list("Database.batch_create_nodes()", kInputNodes, args, nargs, kwnames, read)) return nullptr;
    auto r = with_engine(self, HandleAccess::Read, [&](SingleFileDb& db) { return bulk_create(db, std::move(keys), props); });
    if (!r) return nullptr;
    if (!*r) return steps::raise(r->error());
    return graph::ids_to_list(**r);
  });
}

const PyMethodDef kMethods[] = {
    {"batch_create_nodes", fast(&batch_create_nodes), kFast, "batch_create_nodes($self, input_nodes)\n--\n\n"},
    {"create_nodes_batch", fast(&create_nodes_batch), kFast,
     "create_nodes_batch($self, keys)\n--\n\nCreate multiple nodes in a single WAL record (fast path)"},
    {"add_edges_batch", fast(&add_edges_batch), kFast,
     "add_edges_batch($self, edges)\n--\n\nAdd multiple edges in a single WAL record (fast path)"},
    {"add_edges_with_props_batch", fast(&add_edges_with_props_batch), kFast,
     "add_edges_with_props_batch($self, edges)\n--\n\nAdd multiple edges with props in a single WAL record (fast path)"},
};

}  // namespace

std::span<const PyMethodDef> batch_methods() { return kMethods; }

}  // namespace zentoq::bindings
