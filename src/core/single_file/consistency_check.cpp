// Reads of many edges at once (the consistency check, streams with properties), a few
// thousand edges per hold of the read locks.
#include "core/single_file/read_scope.h"

namespace zentoq {

namespace {
// Edges per hold of the read locks: long enough to spread the cost of taking them, short
// enough not to keep commits waiting for their merge.
constexpr size_t kEdgesPerRead = 4096;
}  // namespace

std::vector<SingleFileDb::EdgeCheck> SingleFileDb::check_edges(std::span<const EdgeKey> edges) const {
  std::vector<EdgeCheck> out;
  out.reserve(edges.size());
  for (size_t begin = 0; begin < edges.size(); begin += kEdgesPerRead) {
    ReadScope scope(*this);
    // The list runs by source: one lookup per run of a source within a read.
    std::optional<std::pair<uint64_t, bool>> last_src;
    for (const EdgeKey& e : edges.subspan(begin, std::min(kEdgesPerRead, edges.size() - begin))) {
      EdgeCheck c;
      if (!last_src || last_src->first != e.src) last_src.emplace(e.src, node_exists_in(scope, e.src));
      c.src_exists = last_src->second;
      c.dst_exists = node_exists_in(scope, e.dst);
      c.edge_exists = edge_exists_in(scope, e.src, e.etype, e.dst);
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::optional<PropertyValueMap>> SingleFileDb::get_edge_props_batch(std::span<const EdgeKey> edges) const {
  std::vector<std::optional<PropertyValueMap>> out;
  out.reserve(edges.size());
  for (size_t begin = 0; begin < edges.size(); begin += kEdgesPerRead) {
    ReadScope scope(*this);
    for (const EdgeKey& e : edges.subspan(begin, std::min(kEdgesPerRead, edges.size() - begin))) {
      out.push_back(edge_props_in(scope, e.src, e.etype, e.dst));
    }
  }
  return out;
}

}  // namespace zentoq
