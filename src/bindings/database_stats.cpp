// The maintenance reads of `Database`: stats() (the engine's counters) and check() (the
// consistency check). Neither needs a transaction, changes anything or fails in the
// engine.
#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "bindings/types/stats.h"
#include "core/single_file/engine.h"
#include "core/single_file/graph_pages.h"

namespace zentoq::bindings {
namespace {

// Turns the engine's statistics and consistency report into Python record objects. Both methods
// work in two steps: call fetches a plain C++ result from the engine, and out copies or moves it
// into the binding's record type. The engine's DbStats is written zentoq::DbStats, since the bare
// name means the binding's record here.
int64_t as_int(uint64_t v) { return static_cast<int64_t>(v); }

// The engine's unsigned counters, carried bit for bit.
DbStats stats_record(const zentoq::DbStats& s) {
  DbStats r;
  // Values from 2^63 up turn negative: 18446744073709551615 reads as -1 in Python.
  r.snapshot_gen = as_int(s.snapshot_gen);
  r.snapshot_nodes = as_int(s.snapshot_nodes);
  r.snapshot_edges = as_int(s.snapshot_edges);
  r.snapshot_max_node_id = as_int(s.snapshot_max_node_id);
  r.delta_nodes_created = as_int(s.delta_nodes_created);
  r.delta_nodes_deleted = as_int(s.delta_nodes_deleted);
  r.delta_edges_added = as_int(s.delta_edges_added);
  r.delta_edges_deleted = as_int(s.delta_edges_deleted);
  r.wal_segment = as_int(s.wal_segment);
  r.wal_bytes = as_int(s.wal_bytes);
  r.recommend_compact = s.recommend_compact;
  // Without MVCC figures from the engine, mvcc_stats keeps its default.
  if (s.mvcc) {
    const mvcc::MvccStats& m = *s.mvcc;
    // The fields are filled by position and share one type, so a swapped pair would still compile.
    r.mvcc_stats = MvccStats{as_int(m.active_transactions),    as_int(m.min_active_ts),
                             as_int(m.versions_pruned),        as_int(m.gc_runs),
                             as_int(m.last_gc_time),           as_int(m.committed_writes_size),
                             as_int(m.committed_writes_pruned)};
  }
  return r;
}

constexpr py::Method kStats{
    .name = "stats",
    .call = [](Engine& db) { return db.stats(); },
    .out = [](const zentoq::DbStats& s) { return DbStats::create_object(stats_record(s)); },
};
constexpr py::Method kCheck{
    .name = "check",
    .call = [](Engine& db) { return db.check_consistency(); },
    .out =
        [](CheckReport report) {
          // Asked before the vectors are moved out, because valid() must see the report intact.
          const bool valid = report.valid();
          return CheckResult::create_object(CheckResult{valid, std::move(report.errors), std::move(report.warnings)});
        },
};

const PyMethodDef kMethods[] = {db_def<kStats>(), db_def<kCheck>()};

}  // namespace

std::span<const PyMethodDef> stats_methods() { return kMethods; }

}  // namespace zentoq::bindings
