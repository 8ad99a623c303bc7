// Batch write methods of `Database`: many nodes or edges under one WAL record in the
// caller's transaction (create_nodes_batch, add_edges_batch, add_edges_with_props_batch),
// and batch_create_nodes, which runs a bulk transaction of its own.
#include <algorithm>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "bindings/database_steps.h"
#include "core/delta/run_arena.h"
#include "core/single_file/engine.h"
#include "platform/big_array.h"

namespace zentoq::bindings {
namespace {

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

// The list arguments, read item by item into engine values while they are converted
// (a TypeError names the argument). Their arrays are sized from the list's length and
// filled at once, so from 256 KiB up they take huge pages: each fresh small page would
// cost a fault.
struct ListArgument {};

struct NodeKeys : ListArgument {
  ScratchVector<std::optional<std::string>> keys;
  bool read(PyObject* list) {
    if (!steps::reserve_for_items(list, keys)) return false;
    return steps::for_each_item(list, [&](PyObject* item) { return read_key(item, keys.emplace_back()); });
  }
};

struct EdgeTriples : ListArgument {
  ScratchVector<record::EdgeTriple> edges;
  bool read(PyObject* list) {
    if (!steps::reserve_for_items(list, edges)) return false;
    return steps::for_each_item(list, [&](PyObject* item) { return read_edge(item, 3, edges.emplace_back()); });
  }
};

struct EdgesWithProps : ListArgument {
  std::vector<record::EdgeProps> edges;
  bool read(PyObject* list) {
    if (!steps::reserve_for_items(list, edges)) return false;
    return steps::for_each_item(list, [&](PyObject* item) {
      record::EdgeProps& ep = edges.emplace_back();
      return read_edge(item, 4, ep.edge) && steps::read_props(PyTuple_GET_ITEM(item, 3), ep.props);
    });
  }
};

// The nodes' properties in flat lists of whole nodes, node i's ending at ends[i] in its
// part's list: no list of its own per node. A part is one huge page of entries (more for
// a node whose own list is longer) and is freed as soon as it is applied, so that a large
// load's converted input shrinks while the records and the delta it becomes grow.
struct InputNodes : ListArgument {
  struct Part {
    size_t first_node = 0;
    ScratchVector<record::PropEntry> props;
  };
  static constexpr size_t kPartEntries = (size_t{2} << 20) / sizeof(record::PropEntry);

  ScratchVector<std::optional<std::string>> keys;
  ScratchVector<size_t> ends;
  std::vector<Part> parts;
  bool read(PyObject* list) {
    const std::optional<size_t> room = steps::reserve_for_items(list, keys, ends);
    if (!room) return false;
    const size_t n = *room;
    return steps::for_each_item(list, [&](PyObject* item) {
      if (!py::detail::check_tuple_source(item, 2)) return false;
      std::string_view key;
      if (!py::convert(PyTuple_GET_ITEM(item, 0), key)) return false;
      PyObject* props = PyTuple_GET_ITEM(item, 1);
      // Its length where reading it runs no Python code; another list is read as it comes.
      const auto count = static_cast<size_t>(PyList_Check(props)    ? PyList_GET_SIZE(props)
                                             : PyTuple_Check(props) ? PyTuple_GET_SIZE(props)
                                                                    : 0);
      if (parts.empty() || (!parts.back().props.empty() && parts.back().props.size() + count > kPartEntries)) {
        Part& part = parts.emplace_back();
        part.first_node = keys.size();
        part.props.reserve(std::max(count, std::min(kPartEntries, n > keys.size() ? n - keys.size() : 0)));
      }
      keys.emplace_back(key);
      ScratchVector<record::PropEntry>& out = parts.back().props;
      if (!steps::read_props(props, out)) return false;
      ends.push_back(out.size());
      return true;
    });
  }
};

}  // namespace
}  // namespace zentoq::bindings

namespace zentoq::py {
template <typename T>
  requires std::derived_from<T, bindings::ListArgument>
struct Converter<T> {
  static bool from_py(PyObject* obj, T& out) { return out.read(obj); }
};
}  // namespace zentoq::py

namespace zentoq::bindings {
namespace {

// Opens a bulk transaction, creates the nodes with one batch, sets their properties in
// input order and commits. A failure after the begin rolls the transaction back (a
// failed commit has ended it already) and is reported by the engine's text alone.
steps::Outcome<std::vector<uint64_t>> bulk_create(Engine& db, InputNodes& nodes) {
  if (auto begun = db.begin(false, true); !begun) return steps::failed("begin bulk", std::move(begun).error());
  auto written = [&]() -> Result<std::vector<uint64_t>> {
    ZQ_TRY_ASSIGN(std::vector<uint64_t> ids, db.create_nodes_batch(nodes.keys));
    // The keys were moved into the delta; their array goes before the properties' records
    // and the commit need room.
    decltype(nodes.keys)().swap(nodes.keys);
    // The parts' lists and first values are carved as one batch of them all would carve
    // them (set_node_props_batch), not from a fresh chunk per part.
    size_t entries = ids.size();
    for (const InputNodes::Part& part : nodes.parts) entries += part.props.size();
    const run_arena::BulkScope carve(entries);
    const std::span<const uint64_t> all_ids(ids);
    const std::span<const size_t> all_ends(nodes.ends);
    for (size_t k = 0; k < nodes.parts.size(); ++k) {
      InputNodes::Part& part = nodes.parts[k];
      const size_t end = k + 1 < nodes.parts.size() ? nodes.parts[k + 1].first_node : ids.size();
      const size_t count = end - part.first_node;
      ZQ_TRY(db.set_node_props_batch(all_ids.subspan(part.first_node, count), all_ends.subspan(part.first_node, count),
                                     part.props));
      decltype(part.props)().swap(part.props);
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

constexpr py::Method kBatchCreateNodes{
    .name = "batch_create_nodes",
    .params = "input_nodes",
    .call = [](PyObject* self, InputNodes input_nodes) -> PyObject* {
      auto r = with_engine(self, HandleAccess::Read, [&](Engine& db) { return bulk_create(db, input_nodes); });
      if (!r) return nullptr;
      if (!*r) return steps::raise(r->error());
      return graph::ids_to_list(**r);
    },
};
constexpr py::Method kCreateNodesBatch{
    .name = "create_nodes_batch",
    .params = "keys",
    .doc = "Create multiple nodes in a single WAL record (fast path)",
    .call = [](Engine& db, NodeKeys keys) { return db.create_nodes_batch(keys.keys); },
    .out = graph::ids_to_list,
    .action = "create nodes",
};
constexpr py::Method kAddEdgesBatch{
    .name = "add_edges_batch",
    .params = "edges",
    .doc = "Add multiple edges in a single WAL record (fast path)",
    .call = [](Engine& db, const EdgeTriples& edges) { return db.add_edges_batch(edges.edges); },
    .action = "add edges",
};
constexpr py::Method kAddEdgesWithPropsBatch{
    .name = "add_edges_with_props_batch",
    .params = "edges",
    .doc = "Add multiple edges with props in a single WAL record (fast path)",
    .call = [](Engine& db, EdgesWithProps edges) { return db.add_edges_with_props_batch(std::move(edges.edges)); },
    .action = "add edges",
};

const PyMethodDef kMethods[] = {
    db_def<kBatchCreateNodes>(),
    db_def<kCreateNodesBatch>(),
    db_def<kAddEdgesBatch>(),
    db_def<kAddEdgesWithPropsBatch>(),
};

}  // namespace

std::span<const PyMethodDef> batch_methods() { return kMethods; }

}  // namespace zentoq::bindings
