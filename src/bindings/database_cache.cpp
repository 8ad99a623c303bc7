// Cache-control methods of `Database`: whether caching is on, invalidation of one node,
// edge or key, emptying one cache or all, and the hit, miss and size figures. Without a
// cache manager each is a no-op returning None (cache_is_enabled: False). None needs a
// transaction, writes the log or fails in the engine.
#include <string>

#include "bindings/database_graph.h"
#include "bindings/py/args.h"
#include "bindings/types/stats.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using graph::engine_id;
using graph::fast;
using graph::kFast;

constexpr const char* kNodeId[] = {"node_id"};
constexpr const char* kTriple[] = {"src", "etype", "dst"};
constexpr const char* kKey[] = {"key"};

// An engine step that returns nothing, under the handle's read lock: None.
template <typename Op>
PyObject* act(PyObject* self, Op&& op) {
  if (!with_engine(self, HandleAccess::Read, std::forward<Op>(op))) return nullptr;
  Py_RETURN_NONE;
}

template <void (SingleFileDb::*Op)()>
PyObject* no_args(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* { return act(self, [](SingleFileDb& db) { (db.*Op)(); }); });
}

PyObject* cache_is_enabled(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    return graph::read(
        self, [](SingleFileDb& db) { return db.cache_is_enabled(); }, [](bool on) { return py::to_python(on); });
  });
}

PyObject* cache_invalidate_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.cache_invalidate_node()", kNodeId, 1};
    int64_t node_id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id)) return nullptr;
    return act(self, [&](SingleFileDb& db) { db.cache_invalidate_node(engine_id(node_id)); });
  });
}

PyObject* cache_invalidate_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.cache_invalidate_edge()", kTriple, 3};
    int64_t src = 0;
    uint32_t etype = 0;
    int64_t dst = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, src, etype, dst)) return nullptr;
    return act(self, [&](SingleFileDb& db) { db.cache_invalidate_edge(engine_id(src), etype, engine_id(dst)); });
  });
}

PyObject* cache_invalidate_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.cache_invalidate_key()", kKey, 1};
    std::string key;
    if (!py::parse_args(sig, args, nargs, kwnames, key)) return nullptr;
    return act(self, [&](SingleFileDb& db) { db.cache_invalidate_key(key); });
  });
}

int64_t as_int(uint64_t v) { return static_cast<int64_t>(v); }

PyObject* cache_stats(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    return graph::read(
        self, [](SingleFileDb& db) { return db.cache_stats(); },
        [](const std::optional<zentoq::CacheStats>& s) -> PyObject* {
          if (!s) Py_RETURN_NONE;
          return CacheStats::create_object(CacheStats{
              as_int(s->property.hits), as_int(s->property.misses), as_int(s->property.size),
              as_int(s->traversal.hits), as_int(s->traversal.misses), as_int(s->traversal.size),
              as_int(s->query.hits), as_int(s->query.misses), as_int(s->query.size)});
        });
  });
}

const PyMethodDef kMethods[] = {
    {"cache_is_enabled", cache_is_enabled, METH_NOARGS, "cache_is_enabled($self)\n--\n\n"},
    {"cache_invalidate_node", fast(&cache_invalidate_node), kFast, "cache_invalidate_node($self, node_id)\n--\n\n"},
    {"cache_invalidate_edge", fast(&cache_invalidate_edge), kFast, "cache_invalidate_edge($self, src, etype, dst)\n--\n\n"},
    {"cache_invalidate_key", fast(&cache_invalidate_key), kFast, "cache_invalidate_key($self, key)\n--\n\n"},
    {"cache_clear", no_args<&SingleFileDb::cache_clear>, METH_NOARGS, "cache_clear($self)\n--\n\n"},
    {"cache_clear_query", no_args<&SingleFileDb::cache_clear_query>, METH_NOARGS, "cache_clear_query($self)\n--\n\n"},
    {"cache_clear_key", no_args<&SingleFileDb::cache_clear_key>, METH_NOARGS, "cache_clear_key($self)\n--\n\n"},
    {"cache_clear_property", no_args<&SingleFileDb::cache_clear_property>, METH_NOARGS,
     "cache_clear_property($self)\n--\n\n"},
    {"cache_clear_traversal", no_args<&SingleFileDb::cache_clear_traversal>, METH_NOARGS,
     "cache_clear_traversal($self)\n--\n\n"},
    {"cache_stats", cache_stats, METH_NOARGS, "cache_stats($self)\n--\n\n"},
    {"cache_reset_stats", no_args<&SingleFileDb::cache_reset_stats>, METH_NOARGS, "cache_reset_stats($self)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> cache_methods() { return kMethods; }

}  // namespace zentoq::bindings
