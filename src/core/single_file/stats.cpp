// SingleFileDb::stats: never a walk of the image. Its counts come from its header
// fields, the delta's created nodes from its map size, its deleted nodes from the ids of
// its deleted set that the image holds (one lookup each). The delta's edge figures count
// what a reader sees, so that edge_count() equals count_edges(): an edge the delta
// records as added counts only when the image does not already show it, and an image
// edge counts as deleted when the delta hides it (deleted itself, or at a deleted node).
// Commit does not keep them: delta_edge_figures() (graph_pages_fast.cpp) works them out
// with one pass over the delta's edge sets and deleted nodes, looking each up in the
// image, once per change of the delta or the image, and keeps them until the next.
//
// Locks, in the engine's order: the MVCC manager (transaction manager, then collector)
// alone first, then the WAL lock alone for the positions, then the header, delta and
// snapshot locks (all shared) held together for the counts, and the page-index lock
// inside them for the edge figures.
#include "core/single_file/db_stats.h"

#include "core/single_file/log_file.h"
#include "core/single_file/page_index_cache.h"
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
    MutexLock wl(log_->wal_mu);
    const WalFigures w = wal_figures(log_->wal());
    s.wal_bytes = w.bytes;
    s.recommend_compact = w.recommend_compact;
  }
  ReaderLock hl(log_->header_mu);
  ReaderLock dl(delta_mu_);
  ReaderLock sl(snapshot_mu_);
  s.snapshot_gen = log_->header().snapshot_generation;
  if (snapshot_) {
    s.snapshot_nodes = snapshot_->node_count();
    s.snapshot_edges = snapshot_->edge_count();
    s.snapshot_max_node_id = snapshot_->max_node_id();
  }
  s.delta_nodes_created = delta_.created_nodes().size();
  // A deleted id counts where it hides a node of the image, as the node list leaves it
  // out: a deletion of an id that holds no node there (never made, or gone before the
  // last checkpoint) changes no count.
  if (snapshot_) {
    for (uint64_t id : delta_.deleted_nodes()) s.delta_nodes_deleted += snapshot_->phys_of_node(id).has_value();
  }
  const DeltaEdgeFigures edges = delta_edge_figures();
  s.delta_edges_added = edges.added;
  s.delta_edges_deleted = edges.hidden;
  return s;
}

}  // namespace zentoq
