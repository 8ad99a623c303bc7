// The engine's statistics record (SingleFileDb::stats): the counts of the loaded image
// and of the committed delta, the use of the active WAL region and, with MVCC, the
// transaction manager's and collector's figures. Plain values: nothing in it points into
// the engine.
#pragma once

#include <cstdint>
#include <optional>

#include "mvcc/mvcc_stats.h"

namespace zentoq {

class WalBuffer;

struct DbStats {
  uint64_t snapshot_gen = 0;
  // Counts and maximum node id of the loaded image; 0 without one.
  uint64_t snapshot_nodes = 0;
  uint64_t snapshot_edges = 0;
  uint64_t snapshot_max_node_id = 0;
  // Sizes of the committed delta: created nodes, deleted nodes; edges it adds that the
  // image does not show, and image edges it hides (so snapshot_edges + added - deleted
  // is the number of edges a reader lists).
  uint64_t delta_nodes_created = 0;
  uint64_t delta_nodes_deleted = 0;
  uint64_t delta_edges_added = 0;
  uint64_t delta_edges_deleted = 0;
  uint64_t wal_segment = 0;  // always 0: the WAL is one area, not segments
  uint64_t wal_bytes = 0;
  bool recommend_compact = false;
  std::optional<mvcc::MvccStats> mvcc;
};

// The WAL part of the record, from the buffer's positions alone:
//   primary region active:   bytes = primary head - tail, fill = primary head / primary size
//   secondary region active: bytes = secondary head - secondary start, fill = bytes / secondary size
// Differences wrap (they never go negative while the buffer's invariants hold).
// recommend_compact is fill >= 0.8 in 64-bit floating point; a region of size 0 counts
// as full, as should_checkpoint counts it.
struct WalFigures {
  uint64_t bytes = 0;
  bool recommend_compact = false;
};
WalFigures wal_figures(const WalBuffer& wal);
// Used bytes of the active region over its size (secondary: head - start, clamped at 0).
double wal_fill(const WalBuffer& wal);

inline constexpr double kRecommendCompactFill = 0.8;

}  // namespace zentoq
