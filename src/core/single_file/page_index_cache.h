// PageIndexCache: the indexes behind the fast pages (graph_pages_fast.cpp), one for node
// pages and one for edge pages, each made for one image and one version of the committed
// delta's lists, and the last delta edge figures the statistics worked out.
//
// One lock, the page-index lock (rank 22 of util/lock_rank.h, a leaf): taken inside the
// delta and snapshot locks, which the callers hold (shared) so that the image and the
// delta version they name stay current, and around no other lock, also while an index is
// built under it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/value/edge_types.h"
#include "core/snapshot/columns.h"
#include "core/snapshot/reader.h"
#include "util/function_ref.h"
#include "util/ranked_mutex.h"

namespace zentoq {

// The image's ids and out-adjacency as the page walk reads them, checked once for the
// order the walk relies on.
struct ImageLayout {
  U64Column ids;         // node id per phys, strictly ascending
  AdjacencyColumns out;  // offsets non-decreasing; peers < nodes; each run's types strictly ascending
  uint64_t nodes = 0;

  uint64_t id(uint64_t phys) const { return ids[phys]; }
  uint64_t run_begin(uint64_t phys) const { return out.offsets[phys]; }
  uint64_t dst_phys(uint64_t pos) const { return out.peers[pos]; }
  uint32_t etype(uint64_t pos) const { return out.etypes[pos]; }
  uint64_t positions() const { return nodes == 0 ? 0 : run_begin(nodes) - run_begin(0); }

  // The first phys whose id is above `id`.
  uint64_t phys_after(uint64_t id) const {
    uint64_t lo = 0, hi = nodes;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (this->id(mid) <= id)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }
  std::optional<uint64_t> find(uint64_t id) const {
    const uint64_t p = phys_after(id);
    if (p == 0 || this->id(p - 1) != id) return std::nullopt;
    return p - 1;
  }

  // Absent when the image breaks that order (possible only in a damaged or foreign file).
  static std::optional<ImageLayout> of(const Snapshot* snap);
};

struct PageIndex {
  std::weak_ptr<const Snapshot> snapshot;
  uint64_t delta_version = 0;
  // Absent: the image cannot be walked; pages take the exact path.
  std::optional<ImageLayout> image;
  // Created ids the image does not already list, ascending.
  std::vector<uint64_t> created;
  // The delta part of list_edges(), in its order.
  std::vector<EdgeKey> delta_edges;
  uint64_t node_total = 0;
  uint64_t edge_total = 0;
  // Image edges the delta hides from the list.
  uint64_t image_hidden = 0;
};

// The committed delta's edge figures against the image, as list_edges() counts them:
// edges the delta lists beyond the image's visible ones, and image edges it hides.
struct DeltaEdgeFigures {
  uint64_t added = 0;
  uint64_t hidden = 0;
};

class PageIndexCache {
 public:
  PageIndexCache() = default;
  PageIndexCache(const PageIndexCache&) = delete;
  PageIndexCache& operator=(const PageIndexCache&) = delete;

  // The node (edges false) or edge index of `image` with the delta's lists at
  // `delta_version`: the one kept when it was made for both, else a new one, kept from
  // then on. A new one gets the image's layout (checked once per image, whichever kind
  // asks first) and, when the image can be walked, is filled by build(index), under the
  // lock.
  std::shared_ptr<const PageIndex> get_or_build(bool edges, const std::shared_ptr<const Snapshot>& image,
                                                uint64_t delta_version, FunctionRef<void(PageIndex&)> build);

  // The figures of `image` with the delta at `delta_version`: those kept for both, or
  // those a current edge index has counted; absent when neither is at hand.
  std::optional<DeltaEdgeFigures> edge_figures(const std::shared_ptr<const Snapshot>& image,
                                               uint64_t delta_version) const;
  // Keeps the figures worked out for `image` and `delta_version`.
  void keep_edge_figures(const std::shared_ptr<const Snapshot>& image, uint64_t delta_version,
                         DeltaEdgeFigures figures);

 private:
  struct EdgeFiguresMemo {
    std::weak_ptr<const Snapshot> snapshot;
    uint64_t delta_version = 0;
    DeltaEdgeFigures figures;
  };

  mutable RankedMutex mu_{LockRank::PageIndex};
  // Node pages', then edge pages'.
  std::shared_ptr<const PageIndex> indexes_[2] GUARDED_BY(mu_);
  EdgeFiguresMemo figures_ GUARDED_BY(mu_);
};

}  // namespace zentoq
