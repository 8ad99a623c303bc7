// The adjacency visitor (for_each_out_edge, for_each_in_edge) and get_out_edges and
// get_in_edges, collectors over the same merge (adjacency.h), so that the lists and the
// walks built on the visitor can never disagree on order.
#include "core/single_file/adjacency.h"

#include <algorithm>

namespace zentoq {

namespace {

// The merge keeps its sources' order; only a damaged image run can break it, and the
// lists promise sorted pairs without repeats whatever the image holds.
void restore_order(std::vector<EdgeEnd>& v) {
  if (std::adjacent_find(v.begin(), v.end(), std::greater_equal<EdgeEnd>()) == v.end()) return;
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

void SingleFileDb::for_each_out_edge(uint64_t n, EdgeVisitor f) const {
  ReadScope scope(*this);
  auto pass = [f](uint32_t etype, uint64_t dst, uint64_t) { f(etype, dst); };
  visit_adjacency<true>(scope, n, pass);
}

void SingleFileDb::for_each_in_edge(uint64_t n, EdgeVisitor f) const {
  ReadScope scope(*this);
  auto pass = [f](uint32_t etype, uint64_t src, uint64_t) { f(etype, src); };
  visit_adjacency<false>(scope, n, pass);
}

void SingleFileDb::walk_edges(std::span<const uint64_t> nodes, bool out, bool in, std::span<const uint64_t> settled,
                              std::optional<uint64_t>& image, WalkEdgeVisitor f) const {
  if (nodes.empty() || (!out && !in)) return;
  ReadScope scope(*this);
  snapshot_mu_.assert_reader_held();  // by scope
  if (!image) image = image_epoch_;
  // A checkpoint between two reads of the walk numbers the image's nodes afresh: the
  // positions settled before may name other nodes now, and this image's positions must
  // not be added to them.
  const bool same_image = *image == image_epoch_;
  if (!same_image) settled = {};
  auto at = [same_image](uint64_t position) { return same_image ? position : kNoImagePosition; };
  adjacency_detail::prefetch_runs(scope.view.snapshot(), nodes, out, in, settled);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (out) {
      auto pass = [&](uint32_t etype, uint64_t dst, uint64_t position) {
        f(WalkEdge{i, true, etype, dst, at(position)});
      };
      visit_adjacency<true>(scope, nodes[i], pass, settled);
    }
    if (in) {
      auto pass = [&](uint32_t etype, uint64_t src, uint64_t position) {
        f(WalkEdge{i, false, etype, src, at(position)});
      };
      visit_adjacency<false>(scope, nodes[i], pass, settled);
    }
  }
}

std::vector<EdgeEnd> SingleFileDb::get_out_edges(uint64_t n) const {
  ReadScope scope(*this);
  std::vector<EdgeEnd> out;
  auto collect = [&](uint32_t etype, uint64_t dst, uint64_t) { out.push_back(EdgeEnd{etype, dst}); };
  visit_adjacency<true>(scope, n, collect);
  restore_order(out);
  return out;
}

std::vector<EdgeEnd> SingleFileDb::get_in_edges(uint64_t n) const {
  ReadScope scope(*this);
  std::vector<EdgeEnd> in;
  auto collect = [&](uint32_t etype, uint64_t src, uint64_t) { in.push_back(EdgeEnd{etype, src}); };
  visit_adjacency<false>(scope, n, collect);
  restore_order(in);
  return in;
}

}  // namespace zentoq
