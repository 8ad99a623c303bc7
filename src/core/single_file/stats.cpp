// SingleFileDb::stats: counters only, never a walk of the graph. The image's counts come
// from its header fields, the delta's from its map sizes (the edge figures sum the set
// sizes per source, so they grow with the delta's sources, not with the image).
//
// Locks, in the engine's order: the MVCC manager (transaction manager, then collector)
// alone first, then the WAL lock alone for the positions, then the header, delta and
// snapshot locks (all shared) held together for the counts.
#include "core/single_file/db_stats.h"

#include "core/single_file/single_file_db.h"

namespace zentoq {

double wal_fill(const WalBuffer& wal) {
  if (wal.secondary_active()) {
    const uint64_t used =
        wal.secondary_head() > wal.secondary_start() ? wal.secondary_head() - wal.secondary_start() : 0;
    return wal.secondary_size() == 0 ? 1.0 : static_cast<double>(used) / static_cast<double>(wal.secondary_size());
  }
  return wal.primary_size() == 0 ? 1.0
                                 : static_cast<double>(wal.primary_head()) / static_cast<double>(wal.primary_size());
}

WalFigures wal_figures(const WalBuffer& wal) {
  WalFigures f;
  f.bytes = wal.secondary_active() ? wal.secondary_head() - wal.secondary_start() : wal.primary_head() - wal.tail();
  f.recommend_compact = wal_fill(wal) >= kRecommendCompactFill;
  return f;
}

DbStats SingleFileDb::stats() const {
  DbStats s;
  if (mvcc_) s.mvcc = mvcc_->stats();
  {
    MutexLock wl(wal_mu_);
    const WalFigures w = wal_figures(wal_);
    s.wal_bytes = w.bytes;
    s.recommend_compact = w.recommend_compact;
  }
  ReaderLock hl(header_mu_);
  ReaderLock dl(delta_mu_);
  ReaderLock sl(snapshot_mu_);
  s.snapshot_gen = header_.snapshot_generation;
  if (snapshot_) {
    s.snapshot_nodes = snapshot_->node_count();
    s.snapshot_edges = snapshot_->edge_count();
    s.snapshot_max_node_id = snapshot_->max_node_id();
  }
  s.delta_nodes_created = delta_.created_nodes().size();
  s.delta_nodes_deleted = delta_.deleted_nodes().size();
  for (const auto& [src, set] : delta_.out_edges_added()) s.delta_edges_added += set.size();
  for (const auto& [src, set] : delta_.out_edges_deleted()) s.delta_edges_deleted += set.size();
  return s;
}

}  // namespace zentoq
