// Cache-control methods of `Database`: whether caching is on, invalidation of one node,
// edge or key, emptying one cache or all, and the hit, miss and size figures. Without a
// cache manager each is a no-op returning None (cache_is_enabled: False). None needs a
// transaction, writes the log or fails in the engine.
#include <string>

#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "bindings/types/stats.h"
#include "cache/cache_manager.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {
namespace {

using graph::engine_id;

// Forwards cache control from Python to the engine and turns its cache figures into a Python
// object. Each body is a single engine call, and the arguments are converted before it runs. Node
// ids arrive signed and pass through engine_id, while edge types and keys go on unchanged. Only
// cache_stats needs a result builder of its own, which uses as_int to bring the unsigned counters
// to the signed type of the Python record; a counter above 2^63 - 1 would come out negative.
int64_t as_int(uint64_t v) { return static_cast<int64_t>(v); }

// Runs after the handle lock is released, since it creates a Python object. An empty optional
// becomes None, so callers can tell "no figures" from counters that are all zero. The nine values
// are positional, hits, misses and size for property, then traversal, then query; they share one
// type, so a swapped pair would still compile. The zentoq:: qualifier tells the engine's struct
// from the binding class of the same name.
PyObject* cache_stats_to_python(const std::optional<zentoq::CacheStats>& s) {
  if (!s) Py_RETURN_NONE;
  return CacheStats::create_object(CacheStats{as_int(s->property.hits), as_int(s->property.misses),
                                              as_int(s->property.size), as_int(s->traversal.hits),
                                              as_int(s->traversal.misses), as_int(s->traversal.size),
                                              as_int(s->query.hits), as_int(s->query.misses), as_int(s->query.size)});
}

constexpr py::Method kCacheIsEnabled{
    .name = "cache_is_enabled",
    .call = [](Engine& db) { return db.cache_is_enabled(); },
};
constexpr py::Method kCacheInvalidateNode{
    .name = "cache_invalidate_node",
    .params = "node_id",
    .call = [](Engine& db, int64_t node_id) { db.cache_invalidate_node(engine_id(node_id)); },
};
constexpr py::Method kCacheInvalidateEdge{
    .name = "cache_invalidate_edge",
    .params = "src, etype, dst",
    .call = [](Engine& db, int64_t src, uint32_t etype,
               int64_t dst) { db.cache_invalidate_edge(engine_id(src), etype, engine_id(dst)); },
};
constexpr py::Method kCacheInvalidateKey{
    .name = "cache_invalidate_key",
    .params = "key",
    .call = [](Engine& db, const std::string& key) { db.cache_invalidate_key(key); },
};
constexpr py::Method kCacheClear{
    .name = "cache_clear",
    .call = [](Engine& db) { db.cache_clear(); },
};
constexpr py::Method kCacheClearQuery{
    .name = "cache_clear_query",
    .call = [](Engine& db) { db.cache_clear_query(); },
};
// Keys have their own clear, but cache_stats carries no figures for them: it covers property,
// traversal and query.
constexpr py::Method kCacheClearKey{
    .name = "cache_clear_key",
    .call = [](Engine& db) { db.cache_clear_key(); },
};
constexpr py::Method kCacheClearProperty{
    .name = "cache_clear_property",
    .call = [](Engine& db) { db.cache_clear_property(); },
};
constexpr py::Method kCacheClearTraversal{
    .name = "cache_clear_traversal",
    .call = [](Engine& db) { db.cache_clear_traversal(); },
};
constexpr py::Method kCacheStats{
    .name = "cache_stats",
    .call = [](Engine& db) { return db.cache_stats(); },
    .out = cache_stats_to_python,
};
constexpr py::Method kCacheResetStats{
    .name = "cache_reset_stats",
    .call = [](Engine& db) { db.cache_reset_stats(); },
};

// A method declared above reaches Python only through its entry here.
const PyMethodDef kMethods[] = {
    db_def<kCacheIsEnabled>(),     db_def<kCacheInvalidateNode>(), db_def<kCacheInvalidateEdge>(),
    db_def<kCacheInvalidateKey>(), db_def<kCacheClear>(),          db_def<kCacheClearQuery>(),
    db_def<kCacheClearKey>(),      db_def<kCacheClearProperty>(),  db_def<kCacheClearTraversal>(),
    db_def<kCacheStats>(),         db_def<kCacheResetStats>(),
};

}  // namespace

std::span<const PyMethodDef> cache_methods() { return kMethods; }

}  // namespace zentoq::bindings
