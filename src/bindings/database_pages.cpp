// Page and stream methods of `Database`: bounded slices of the node and edge lists with a
// text cursor, and the whole lists cut into batches, optionally with each item's key and
// properties. The option checks come first and look at nothing else, so a negative limit
// or batch size is refused even on a closed handle. All engine reads run under one hold
// of the handle's read lock; every Python object is built after it is released.
#include <optional>
#include <string>
#include <vector>

#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "bindings/props_records.h"
#include "bindings/types/options.h"
#include "bindings/types/pages.h"
#include "bindings/types/records.h"
#include "core/single_file/engine.h"
#include "core/single_file/graph_pages.h"

namespace zentoq::bindings {

namespace {

using graph::python_id;

// Gives edges the same signed endpoint ids as the node methods; the edge type is not an id of that
// kind and passes through unchanged.
FullEdge full_edge(const EdgeKey& e) { return FullEdge{python_id(e.src), e.etype, python_id(e.dst)}; }

// The options argument, read and checked while it is converted, before anything is
// locked: the argument error, or RuntimeError "<what> must be non-negative".
struct PageArgs {
  // Zero stands for both an unset limit and an explicit 0; the engine's page call decides what it
  // means, and cannot tell the two apart.
  uint64_t limit = 0;
  std::optional<std::string> cursor;
};
struct StreamArgs {
  // As with the page limit, 0 covers both an unset size and an explicit 0, and is left to the
  // batching code to interpret.
  uint64_t batch_size = 0;
};

}  // namespace
}  // namespace zentoq::bindings

namespace zentoq::py {
// The specialisation has to live in zentoq::py and be seen before the method declarations below
// use it, which is why the bindings namespace is closed and reopened around it.
template <>
struct Converter<bindings::PageArgs> {
  static bool from_py(PyObject* obj, bindings::PageArgs& out) {
    std::optional<bindings::PaginationOptions> options;
    if (!Converter<std::optional<bindings::PaginationOptions>>::from_py(obj, options)) return false;
    // None leaves the defaults in place: limit 0 and no cursor.
    if (!options) return true;
    // Must be tested before the cast below, which would turn -1 into 18446744073709551615 and so
    // ask for a practically unlimited page.
    if (options->limit && *options->limit < 0) {
      raise_runtime_error("limit must be non-negative");
      return false;
    }
    out.limit = static_cast<uint64_t>(options->limit.value_or(0));
    // The cursor text is not examined here; whether it makes sense is for the engine's page call
    // to judge, once the handle is locked.
    out.cursor = std::move(options->cursor);
    return true;
  }
};
template <>
struct Converter<bindings::StreamArgs> {
  static bool from_py(PyObject* obj, bindings::StreamArgs& out) {
    std::optional<bindings::StreamOptions> options;
    if (!Converter<std::optional<bindings::StreamOptions>>::from_py(obj, options)) return false;
    if (!options) return true;
    // Same order as for the limit: once cast to unsigned, a negative size could no longer be
    // recognised.
    if (options->batch_size && *options->batch_size < 0) {
      raise_runtime_error("batch_size must be non-negative");
      return false;
    }
    out.batch_size = static_cast<uint64_t>(options->batch_size.value_or(0));
    return true;
  }
};
}  // namespace zentoq::py

namespace zentoq::bindings {
namespace {

using graph::python_id;

// A new list holding, per batch, the list `convert` makes of it; each batch is freed
// once converted.
template <typename T, typename Convert>
PyObject* batches_to_list(std::vector<std::vector<T>> batches, Convert&& convert) {
  py::Ref outer = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(batches.size())));
  if (!outer) return nullptr;
  for (size_t i = 0; i < batches.size(); ++i) {
    // A null from the converter means a Python error is set; the outer list is then dropped
    // together with the inner lists already stored in it.
    PyObject* inner = convert(std::move(batches[i]));
    if (!inner) return nullptr;
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), inner);
  }
  return outer.release();
}

// Makes one Python object per record, in order, moving each record's strings and properties
// instead of copying them. The first failure abandons the whole list, so callers get either a
// complete list or null with the error set.
template <typename Record>
PyObject* objects_to_list(std::vector<Record> records) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    PyObject* item = Record::create_object(std::move(records[i]));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The Python page of an engine page, each item converted by `item`.
template <typename Record, typename T, typename Item>
PyObject* page_object(pages::Page<T> p, Item&& item) {
  // Order, cursor and has_more are carried over as the engine set them, so a caller resumes by
  // sending next_cursor back as the cursor option. Only the items change form, through the given
  // function, and the total becomes signed.
  Record page;
  page.items.reserve(p.items.size());
  for (const T& i : p.items) page.items.push_back(item(i));
  page.next_cursor = std::move(p.next_cursor);
  page.has_more = p.has_more;
  page.total = static_cast<int64_t>(p.total);
  return Record::create_object(std::move(page));
}

// The batches leave the engine as plain id vectors and turn into nested Python lists only in out,
// after the unlock. All of them are returned at once, so the batch size shapes the result but does
// not limit its memory.
constexpr py::Method kStreamNodes{
    .name = "stream_nodes",
    .params = "options=None",
    .call = [](Engine& db, StreamArgs options) { return pages::stream_node_batches(db, options.batch_size); },
    .out =
        [](std::vector<std::vector<uint64_t>> batches) {
          return batches_to_list(std::move(batches), [](std::vector<uint64_t> ids) { return graph::ids_to_list(ids); });
        },
};
constexpr py::Method kStreamNodesWithProps{
    .name = "stream_nodes_with_props",
    .params = "options=None",
    .call =
        [](Engine& db, StreamArgs options) {
          std::vector<std::vector<NodeWithProps>> out;
          // The temporary holding all batches lives until the loop ends, so references into it
          // stay valid. Batch boundaries are kept one to one: each id batch yields one record
          // batch of the same length and order.
          for (std::vector<uint64_t>& batch : pages::stream_node_batches(db, options.batch_size)) {
            std::vector<NodeWithProps>& items = out.emplace_back();
            items.reserve(batch.size());
            for (uint64_t id : batch) {
              // Key and properties are fetched here because the engine is out of reach once out
              // runs. A node for which no property set comes back gets an empty list, so the entry
              // is kept and Python never sees None in that place.
              items.push_back(NodeWithProps{python_id(id), db.get_node_key(id),
                                            node_props_to_python(db, id).value_or(std::vector<NodeProp>{})});
            }
            batch = {};
          }
          return out;
        },
    .out =
        [](std::vector<std::vector<NodeWithProps>> batches) {
          return batches_to_list(std::move(batches), &objects_to_list<NodeWithProps>);
        },
};
constexpr py::Method kStreamEdges{
    .name = "stream_edges",
    .params = "options=None",
    .call = [](Engine& db, StreamArgs options) { return pages::stream_edge_batches(db, options.batch_size); },
    .out =
        [](std::vector<std::vector<EdgeKey>> batches) {
          // Edge keys become records here, after the unlock, since this step needs nothing from
          // the engine.
          return batches_to_list(std::move(batches), [](std::vector<EdgeKey> edges) {
            std::vector<FullEdge> records;
            records.reserve(edges.size());
            for (const EdgeKey& e : edges) records.push_back(full_edge(e));
            return full_edges_to_list(std::move(records));
          });
        },
};
constexpr py::Method kStreamEdgesWithProps{
    .name = "stream_edges_with_props",
    .params = "options=None",
    .call =
        [](Engine& db, StreamArgs options) {
          std::vector<std::vector<EdgeWithProps>> out;
          for (std::vector<EdgeKey>& batch : pages::stream_edge_batches(db, options.batch_size)) {
            std::vector<EdgeWithProps>& items = out.emplace_back();
            items.reserve(batch.size());
            // Asks for the properties of the whole batch in one call, unlike the node version,
            // which goes id by id. The result is matched by position: props[2] belongs to
            // batch[2], so neither vector may be reordered or filtered before the loop.
            std::vector<std::optional<PropertyValueMap>> props = db.get_edge_props_batch(batch);
            for (size_t i = 0; i < batch.size(); ++i) {
              const EdgeKey& e = batch[i];
              // Each property set is used once and therefore moved out. An edge without a set gets
              // an empty list, so the number of records still equals the number of edges in the
              // batch.
              items.push_back(EdgeWithProps{python_id(e.src), e.etype, python_id(e.dst),
                                            props_to_records(std::move(props[i])).value_or(std::vector<NodeProp>{})});
            }
            batch = {};
          }
          return out;
        },
    .out =
        [](std::vector<std::vector<EdgeWithProps>> batches) {
          return batches_to_list(std::move(batches), &objects_to_list<EdgeWithProps>);
        },
};
// The engine returns a self-contained page under the lock; out only converts it, with ids in
// signed form. Fetching several pages takes several separate lock holds, so the graph may change
// between them.
constexpr py::Method kGetNodesPage{
    .name = "get_nodes_page",
    .params = "options=None",
    .call = [](Engine& db, const PageArgs& options) { return db.node_page(options.limit, options.cursor); },
    .out = [](pages::Page<uint64_t> p) { return page_object<NodePage>(std::move(p), python_id); },
};
// Differs from the node page only in its item type: each edge key becomes a full edge record, with
// limit and cursor treated alike.
constexpr py::Method kGetEdgesPage{
    .name = "get_edges_page",
    .params = "options=None",
    .call = [](Engine& db, const PageArgs& options) { return db.edge_page(options.limit, options.cursor); },
    .out = [](pages::Page<EdgeKey> p) { return page_object<EdgePage>(std::move(p), full_edge); },
};

const PyMethodDef kMethods[] = {
    db_def<kStreamNodes>(),          db_def<kStreamNodesWithProps>(), db_def<kStreamEdges>(),
    db_def<kStreamEdgesWithProps>(), db_def<kGetNodesPage>(),         db_def<kGetEdgesPage>(),
};

}  // namespace

std::span<const PyMethodDef> page_methods() { return kMethods; }

}  // namespace zentoq::bindings
