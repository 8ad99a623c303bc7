/*
 * Decides whether a snapshot image can be walked in order and keeps the page indexes made over it.
 * An index is reused while both its image and delta version match; otherwise get_or_build()
 * replaces it. edge_figures() reads the memo left by keep_edge_figures() first, then the kept edge
 * index.
 */
#include "core/single_file/page_index_cache.h"

#include <utility>

namespace zentoq {

namespace {

bool same_owner(const std::weak_ptr<const Snapshot>& a, const std::shared_ptr<const Snapshot>& b) {
  // Compares control blocks, not addresses, so a new snapshot at a freed one's address does not
  // match; two empty pointers do.
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::optional<ImageLayout> ImageLayout::of(const Snapshot* snap) {
  ImageLayout l;
  if (!snap || snap->node_count() == 0) return l;
  l.nodes = snap->node_count();
  l.ids = snap->phys_to_node_id();
  l.out = snap->out_adjacency();
  // Offsets need one entry more than there are nodes, as the last run ends at offsets[nodes].
  if (l.ids.size() < l.nodes || l.out.offsets.size() <= l.nodes) return std::nullopt;
  for (uint64_t p = 1; p < l.nodes; ++p) {
    if (l.id(p - 1) >= l.id(p)) return std::nullopt;
  }
  for (uint64_t p = 0; p < l.nodes; ++p) {
    if (l.run_begin(p) > l.run_begin(p + 1)) return std::nullopt;
  }
  if (l.positions() == 0) return l;
  // Offsets are absolute: if they run from 2 to 5, the columns need 5 entries, though positions()
  // is 3.
  const uint64_t end = l.run_begin(l.nodes);
  if (l.out.peers.size() < end || l.out.etypes.size() < end) return std::nullopt;
  for (uint64_t p = 0; p < l.nodes; ++p) {
    for (uint64_t q = l.run_begin(p); q < l.run_begin(p + 1); ++q) {
      if (l.dst_phys(q) >= l.nodes) return std::nullopt;
      // Within a run (type, destination) must rise strictly: (1,7), (1,9), (2,3) passes, a second
      // (1,7) fails.
      if (q > l.run_begin(p) && std::pair(l.etype(q - 1), l.dst_phys(q - 1)) >= std::pair(l.etype(q), l.dst_phys(q))) {
        return std::nullopt;
      }
    }
  }
  return l;
}

std::shared_ptr<const PageIndex> PageIndexCache::get_or_build(bool edges, const std::shared_ptr<const Snapshot>& image,
                                                              uint64_t delta_version,
                                                              FunctionRef<void(PageIndex&)> build) {
  MutexLock lk(mu_);
  std::shared_ptr<const PageIndex>& slot = indexes_[edges ? 1 : 0];
  if (slot && same_owner(slot->snapshot, image) && slot->delta_version == delta_version) return slot;

  auto idx = std::make_shared<PageIndex>();
  idx->snapshot = image;
  idx->delta_version = delta_version;
  const std::shared_ptr<const PageIndex>* known = nullptr;
  // The slot being replaced counts too, so a new delta version alone does not repeat the layout
  // check.
  for (const auto& other : indexes_) {
    if (other && same_owner(other->snapshot, image)) known = &other;
  }
  idx->image = known ? (*known)->image : ImageLayout::of(image.get());
  if (idx->image) build(*idx);
  // Stored only after build returns, so a throw leaves the former index in place.
  slot = idx;
  return idx;
}

std::optional<DeltaEdgeFigures> PageIndexCache::edge_figures(const std::shared_ptr<const Snapshot>& image,
                                                             uint64_t delta_version) const {
  MutexLock lk(mu_);
  if (same_owner(figures_.snapshot, image) && figures_.delta_version == delta_version) return figures_.figures;
  // A current edge index of the pages has counted them already.
  const std::shared_ptr<const PageIndex>& idx = indexes_[1];
  // Without a layout build never ran, and its zero counts would pass for real figures.
  if (idx && idx->image && same_owner(idx->snapshot, image) && idx->delta_version == delta_version) {
    return DeltaEdgeFigures{idx->delta_edges.size(), idx->image_hidden};
  }
  return std::nullopt;
}

void PageIndexCache::keep_edge_figures(const std::shared_ptr<const Snapshot>& image, uint64_t delta_version,
                                       DeltaEdgeFigures figures) {
  MutexLock lk(mu_);
  figures_ = EdgeFiguresMemo{image, delta_version, figures};
}

}  // namespace zentoq
