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
#include "core/single_file/page_index_cache.h"
#include "core/single_file/single_file_db.h"
#include "core/snapshot/columns.h"

namespace zentoq {

// Caller holds the delta and snapshot locks (shared).
std::shared_ptr<const PageIndex> SingleFileDb::page_index(bool edges) const {
  return page_indexes_->get_or_build(edges, snapshot_, delta_.list_version(), [&](PageIndex& idx) {
    delta_mu_.assert_reader_held();     // by the caller
    snapshot_mu_.assert_reader_held();  // by the caller
    if (edges) {
      build_edge_index(idx);
    } else {
      build_node_index(idx);
    }
  });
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

DeltaEdgeFigures SingleFileDb::delta_edge_figures() const {
  if (auto kept = page_indexes_->edge_figures(snapshot_, delta_.list_version())) return *kept;
  const LayeredView v(nullptr, delta_, snapshot_.get());
  DeltaEdgeFigures f;
  f.hidden = image_edges_hidden(delta_, snapshot_.get());
  for_each_delta_listed_edge(v, [&](uint64_t, uint32_t, uint64_t) { ++f.added; });
  page_indexes_->keep_edge_figures(snapshot_, delta_.list_version(), f);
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
