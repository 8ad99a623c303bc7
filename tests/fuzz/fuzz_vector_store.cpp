// The readers of stored vector stores: a "VEC1" record (then every lookup on the store
// as read, a delete and, for small dimensions, an insert), and a section-27 index with
// its section-28 blob (then every store it names). No crash, no read outside the input,
// no allocation the input's length does not pay for.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/snapshot/writer.h"
#include "vector/ivf/serialize/vec1.h"
#include "vector/store/snapshot_vectors.h"

using namespace zentoq;
using namespace zentoq::vector;

namespace {

void exercise(VectorManifest& s) {
  for (const auto& [node, vid] : s.node_to_vector) {
    (void)s.vector_for_node(node);
    (void)s.has_node(node);
  }
  if (!s.node_to_vector.empty()) s.delete_node(s.node_to_vector.begin()->first);
  if (s.config.dimensions > 0 && s.config.dimensions <= 64) {
    std::vector<float> v(s.config.dimensions, 1.0f);
    (void)s.insert(7, v);
    (void)s.vector_for_node(7);
  }
  std::vector<uint8_t> again;
  write_vec1(s, again);
  if (!read_vec1(again)) __builtin_trap();  // what the writer writes reads back
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto store = read_vec1(rest);
    if (store) exercise(*store);
    return 0;
  }
  // Index first (its length in the second byte, times 4), then the blob.
  if (rest.empty()) return 0;
  const size_t index_len = std::min<size_t>(rest.size() - 1, size_t{rest[0]} * 4);
  SnapshotBuildInput in;
  in.vector_store_index.assign(rest.begin() + 1, rest.begin() + 1 + index_len);
  in.vector_store_blob.assign(rest.begin() + 1 + index_len, rest.end());
  if (in.vector_store_index.empty()) return 0;
  auto bytes = writer::build_snapshot(std::move(in));
  if (!bytes) return 0;
  auto snap = reader::parse_snapshot(SharedBytes::of_vector(std::move(*bytes)), 0);
  if (!snap) return 0;
  auto loaded = snapshot_vectors::load(*snap);
  if (!loaded) return 0;
  for (const auto& [key, entry] : loaded->lazy) {
    auto store = snapshot_vectors::read_store(*snap, key, entry);
    if (store) exercise(*store);
  }
  return 0;
}
