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
  auto pass = [f](uint32_t etype, uint64_t dst, uint64_t) { f(etype, dst); };
  visit_adjacency<true>(n, pass);
}
void SingleFileDb::for_each_in_edge(uint64_t n, EdgeVisitor f) const {
  auto pass = [f](uint32_t etype, uint64_t src, uint64_t) { f(etype, src); };
  visit_adjacency<false>(n, pass);
}
void SingleFileDb::walk_out_edges(uint64_t n, std::span<const uint64_t> settled, WalkEdgeVisitor f) const {
  visit_adjacency<true>(n, f, settled);
}
void SingleFileDb::walk_in_edges(uint64_t n, std::span<const uint64_t> settled, WalkEdgeVisitor f) const {
  visit_adjacency<false>(n, f, settled);
}

std::vector<EdgeEnd> SingleFileDb::get_out_edges(uint64_t n) const {
  std::vector<EdgeEnd> out;
  auto collect = [&](uint32_t etype, uint64_t dst, uint64_t) { out.push_back(EdgeEnd{etype, dst}); };
  visit_adjacency<true>(n, collect);
  restore_order(out);
  return out;
}

std::vector<EdgeEnd> SingleFileDb::get_in_edges(uint64_t n) const {
  std::vector<EdgeEnd> in;
  auto collect = [&](uint32_t etype, uint64_t src, uint64_t) { in.push_back(EdgeEnd{etype, src}); };
  visit_adjacency<false>(n, collect);
  restore_order(in);
  return in;
}

}  // namespace zentoq
