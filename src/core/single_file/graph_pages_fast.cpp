// Pages in time proportional to the page, for a reader without a transaction and without
// MVCC (the reader sees exactly the image with the committed delta over it).
//
// The node list is the image's visible ids merged with the delta's created ids, both
// ascending; the edge list is the image's visible edges in CSR order (source phys, then
// the run's (type, destination phys) order, which is id order since phys = id rank),
// then the delta's listed edges sorted. A cursor is found by binary search in each part
// and the page walks forward from there, skipping hidden items.
//
// The PageIndex keeps what the walk cannot read off the image: for node pages the delta's
// created ids, sorted, and the node total; for edge pages the delta's listed edges, sorted,
// and the edge total (one index for each kind). It is rebuilt, in time proportional to the delta
// (plus the degrees of the image nodes the delta deleted), the first time a page is asked
// for after the delta's lists or the image changed, and shared by every page until then.
// The image's layout is checked once per image; an image that breaks the order the walk
// relies on (possible only in a damaged or foreign file) sends every page to the exact
// path.
#include <algorithm>

#include "core/single_file/layered_view.h"
#include "core/single_file/single_file_db.h"
#include "core/snapshot/columns.h"

namespace zentoq {

struct SingleFileDb::ImageLayout {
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

  static std::optional<ImageLayout> of(const Snapshot* snap) {
    ImageLayout l;
    if (!snap || snap->node_count() == 0) return l;
    l.nodes = snap->node_count();
    l.ids = snap->phys_to_node_id();
    l.out = snap->out_adjacency();
    if (l.ids.size() < l.nodes || l.out.offsets.size() <= l.nodes) return std::nullopt;
    for (uint64_t p = 1; p < l.nodes; ++p) {
      if (l.id(p - 1) >= l.id(p)) return std::nullopt;
    }
    for (uint64_t p = 0; p < l.nodes; ++p) {
      if (l.run_begin(p) > l.run_begin(p + 1)) return std::nullopt;
    }
    if (l.positions() == 0) return l;
    const uint64_t end = l.run_begin(l.nodes);
    if (l.out.peers.size() < end || l.out.etypes.size() < end) return std::nullopt;
    for (uint64_t p = 0; p < l.nodes; ++p) {
      for (uint64_t q = l.run_begin(p); q < l.run_begin(p + 1); ++q) {
        if (l.dst_phys(q) >= l.nodes) return std::nullopt;
        if (q > l.run_begin(p) &&
            std::pair(l.etype(q - 1), l.dst_phys(q - 1)) >= std::pair(l.etype(q), l.dst_phys(q))) {
          return std::nullopt;
        }
      }
    }
    return l;
  }
};

struct SingleFileDb::PageIndex {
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

namespace {

bool same_owner(const std::weak_ptr<const Snapshot>& a, const std::shared_ptr<const Snapshot>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// Caller holds the delta and snapshot locks (shared).
std::shared_ptr<const SingleFileDb::PageIndex> SingleFileDb::page_index(bool edges) const {
  MutexLock lk(page_index_mu_);
  std::shared_ptr<const PageIndex>& slot = page_index_[edges ? 1 : 0];
  if (slot && same_owner(slot->snapshot, snapshot_) && slot->delta_version == delta_.list_version()) return slot;

  auto idx = std::make_shared<PageIndex>();
  idx->snapshot = snapshot_;
  idx->delta_version = delta_.list_version();
  // The image's check is made once per image, whichever half asks first.
  const std::shared_ptr<const PageIndex>* known = nullptr;
  for (const auto& other : page_index_) {
    if (other && same_owner(other->snapshot, snapshot_)) known = &other;
  }
  idx->image = known ? (*known)->image : ImageLayout::of(snapshot_.get());
  if (idx->image) {
    if (edges) {
      build_edge_index(*idx);
    } else {
      build_node_index(*idx);
    }
  }
  slot = idx;
  return idx;
}

void SingleFileDb::build_node_index(PageIndex& idx) const {
  const ImageLayout& img = *idx.image;
  uint64_t image_nodes = img.nodes;
  for (uint64_t d : delta_.deleted_nodes()) image_nodes -= img.find(d).has_value();
  for (const auto& [id, rec] : delta_.created_nodes()) {
    if (!img.find(id) || delta_.hides_lower_node(id)) idx.created.push_back(id);
  }
  std::sort(idx.created.begin(), idx.created.end());
  idx.node_total = image_nodes + idx.created.size();
}

void SingleFileDb::build_edge_index(PageIndex& idx) const {
  const LayeredView v(nullptr, delta_, snapshot_.get());
  const uint64_t hidden = image_edges_hidden(delta_, snapshot_.get());
  for_each_delta_listed_edge(
      v, [&](uint64_t src, uint32_t etype, uint64_t dst) { idx.delta_edges.push_back(EdgeKey{src, etype, dst}); });
  std::sort(idx.delta_edges.begin(), idx.delta_edges.end());
  idx.image_hidden = hidden;
  idx.edge_total = idx.image->positions() - hidden + idx.delta_edges.size();
}

SingleFileDb::DeltaEdgeFigures SingleFileDb::delta_edge_figures() const {
  {
    MutexLock lk(page_index_mu_);
    if (same_owner(edge_figures_.snapshot, snapshot_) && edge_figures_.delta_version == delta_.list_version()) {
      return edge_figures_.figures;
    }
    // A current edge index of the pages has counted them already.
    const std::shared_ptr<const PageIndex>& idx = page_index_[1];
    if (idx && idx->image && same_owner(idx->snapshot, snapshot_) && idx->delta_version == delta_.list_version()) {
      return DeltaEdgeFigures{idx->delta_edges.size(), idx->image_hidden};
    }
  }
  const LayeredView v(nullptr, delta_, snapshot_.get());
  DeltaEdgeFigures f;
  f.hidden = image_edges_hidden(delta_, snapshot_.get());
  for_each_delta_listed_edge(v, [&](uint64_t, uint32_t, uint64_t) { ++f.added; });
  MutexLock lk(page_index_mu_);
  edge_figures_ = EdgeFiguresMemo{snapshot_, delta_.list_version(), f};
  return f;
}

namespace {

// Collects up to `limit` items from `next`, then looks for one more.
template <typename T, typename Next>
void fill_page(pages::Page<T>& page, uint64_t limit, Next&& next) {
  page.items.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 4096)));
  while (page.items.size() < limit) {
    auto item = next();
    if (!item) return;
    page.items.push_back(*item);
  }
  page.has_more = next().has_value();
}

}  // namespace

template <typename F>
auto SingleFileDb::with_page_index(bool edges, F&& f) const
    -> std::optional<decltype(f(std::declval<const PageIndex&>()))> {
  if (mvcc_ || current_tx()) return std::nullopt;
  ReaderLock dl(delta_mu_);
  ReaderLock sl(snapshot_mu_);
  const std::shared_ptr<const PageIndex> idx = page_index(edges);
  if (!idx->image) return std::nullopt;
  return f(*idx);
}

std::optional<pages::Page<uint64_t>> SingleFileDb::fast_node_page(uint64_t limit, std::optional<uint64_t> after) const {
  if (limit == 0) limit = pages::kDefaultPageLimit;
  return with_page_index(false, [&](const PageIndex& idx) {
    delta_mu_.assert_reader_held();  // by with_page_index
    const ImageLayout& img = *idx.image;
    const std::vector<uint64_t>& created = idx.created;

    pages::Page<uint64_t> page;
    page.total = idx.node_total;
    uint64_t ip = 0;
    auto cp = created.begin();
    if (after) {
      const bool listed = (img.find(*after) && !delta_.hides_lower_node(*after)) ||
                          std::binary_search(created.begin(), created.end(), *after);
      if (!listed) return page;
      ip = img.phys_after(*after);
      cp = std::upper_bound(created.begin(), created.end(), *after);
    }
    fill_page(page, limit, [&]() -> std::optional<uint64_t> {
      delta_mu_.assert_reader_held();  // by with_page_index
      while (ip < img.nodes && delta_.hides_lower_node(img.id(ip))) ++ip;
      if (ip < img.nodes && (cp == created.end() || img.id(ip) < *cp)) return img.id(ip++);
      if (cp != created.end()) return *cp++;
      return std::nullopt;
    });
    if (page.has_more) page.next_cursor = pages::node_cursor(page.items.back());
    return page;
  });
}

std::optional<pages::Page<EdgeKey>> SingleFileDb::fast_edge_page(uint64_t limit, std::optional<EdgeKey> after) const {
  if (limit == 0) limit = pages::kDefaultPageLimit;
  // Runs under the delta and snapshot locks with_page_index holds.
  return with_page_index(true, [&](const PageIndex& idx) NO_THREAD_SAFETY_ANALYSIS {
    const ImageLayout& img = *idx.image;
    const std::vector<EdgeKey>& added = idx.delta_edges;
    auto hides = [&](uint64_t id) REQUIRES_SHARED(delta_mu_) { return delta_.hides_lower_node(id); };

    pages::Page<EdgeKey> page;
    page.total = idx.edge_total;
    uint64_t phys = 0;
    uint64_t pos = img.nodes == 0 ? 0 : img.run_begin(0);
    auto ap = added.begin();
    if (after) {
      const auto sp = img.find(after->src);
      const auto dp = img.find(after->dst);
      const std::optional<uint32_t> at = sp && dp && !hides(after->src) && !hides(after->dst) &&
                                                 !delta_.has_deleted_edge(after->src, after->etype, after->dst)
                                             ? snapshot_->has_edge(*sp, after->etype, *dp)
                                             : std::nullopt;
      if (at) {
        phys = *sp;
        pos = uint64_t{*at} + 1;
      } else if (std::binary_search(added.begin(), added.end(), *after)) {
        phys = img.nodes;
        ap = std::upper_bound(added.begin(), added.end(), *after);
      } else {
        return page;
      }
    }
    fill_page(page, limit, [&]() -> std::optional<EdgeKey> {
      delta_mu_.assert_reader_held();  // by with_page_index
      for (; phys < img.nodes; ++phys) {
        const uint64_t end = img.run_begin(phys + 1);
        const uint64_t src = img.id(phys);
        if (!hides(src)) {
          const EdgeSet* deleted = delta_.out_deleted(src);
          while (pos < end) {
            const uint64_t q = pos++;
            const uint64_t dst = img.id(img.dst_phys(q));
            const uint32_t etype = img.etype(q);
            if (hides(dst) || (deleted && deleted->contains(EdgeEnd{etype, dst}))) continue;
            return EdgeKey{src, etype, dst};
          }
        }
        pos = end;
      }
      if (ap != added.end()) return *ap++;
      return std::nullopt;
    });
    if (page.has_more) page.next_cursor = pages::edge_cursor(page.items.back());
    return page;
  });
}

std::optional<uint64_t> SingleFileDb::fast_node_total() const {
  return with_page_index(false, [](const PageIndex& idx) { return idx.node_total; });
}

std::optional<uint64_t> SingleFileDb::fast_edge_total() const {
  return with_page_index(true, [](const PageIndex& idx) { return idx.edge_total; });
}

}  // namespace zentoq
