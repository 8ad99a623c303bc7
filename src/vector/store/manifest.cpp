#include "vector/store/manifest.h"

#include <fmt/format.h>
#include <algorithm>
#include <new>
#include <optional>

#include "vector/distance/distance.h"

namespace zentoq::vector {
namespace {

// A row group reserves its full size at creation, up to this many floats; a store read
// from outside may name a row group size no allocation should follow.
constexpr uint64_t kMaxReservedFloats = uint64_t{1} << 24;

// Whether `f`'s deletion bitmap may grow to cover `local_index`. Appends grow it a word
// at a time; a store read from outside may name a row group size or a location far past
// the vectors it holds, and a bitmap sized to that would allocate gigabytes for a few
// bytes of input. Past one more word, the index must lie within the vectors whose floats
// the fragment's row groups hold.
bool bitmap_may_cover(const Fragment& f, uint64_t local_index, uint64_t dimensions) {
  if (local_index / 32 <= f.deletion_bitmap.size()) return true;
  if (dimensions == 0) return false;
  uint64_t stored = 0;
  for (const RowGroup& g : f.row_groups) stored += g.data.size() / dimensions;
  return local_index <= stored;
}

// Where the next vector appended to `f` lands: the next slot of its last row group, or
// the first of a new one when that is full. Empty when the position passes u64.
std::optional<uint64_t> next_local_index(const Fragment& f, uint64_t row_group_size) {
  if (f.row_groups.empty()) return 0;
  const bool full = f.row_groups.back().count >= row_group_size;
  const uint64_t groups_before = f.row_groups.size() - (full ? 0 : 1);
  uint64_t at;
  if (__builtin_mul_overflow(groups_before, row_group_size, &at) ||
      __builtin_add_overflow(at, full ? 0 : f.row_groups.back().count, &at)) {
    return std::nullopt;
  }
  return at;
}

}  // namespace

VectorManifest::VectorManifest(VectorStoreConfig cfg) : config(cfg) { fragments.push_back(Fragment{}); }

const Fragment* VectorManifest::find_fragment(uint64_t id) const {
  for (const Fragment& f : fragments) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

Fragment* VectorManifest::find_fragment(uint64_t id) {
  return const_cast<Fragment*>(static_cast<const VectorManifest*>(this)->find_fragment(id));
}

Fragment& VectorManifest::append_fragment() {
  Fragment f;
  f.id = fragments.size();
  fragments.push_back(std::move(f));
  active_fragment_id = fragments.back().id;
  return fragments.back();
}

std::expected<uint64_t, VectorError> VectorManifest::insert(uint64_t node_id, std::span<const float> vector) {
  if (vector.size() != config.dimensions) {
    return std::unexpected(VectorError::dimension_mismatch(config.dimensions, vector.size()));
  }
  if (auto err = validate(vector)) return std::unexpected(*err);
  if (config.row_group_size == 0) return std::unexpected(VectorError::invariant_violation("row_group_size is 0"));
  if (ids_left() == 0) return std::unexpected(VectorError::invariant_violation("vector ids exhausted"));
  if (const Fragment* active = find_fragment(active_fragment_id);
      active != nullptr && active->state != FragmentState::Sealed) {
    const std::optional<uint64_t> at = next_local_index(*active, config.row_group_size);
    if (!at || !bitmap_may_cover(*active, *at, config.dimensions)) {
      return std::unexpected(VectorError::invariant_violation(
          fmt::format("fragment {} would place its next vector past the vectors it holds", active->id)));
    }
  }
  delete_node(node_id);

  std::vector<float> copy(vector.begin(), vector.end());
  if (config.normalize_on_insert) distance::normalize_in_place(copy);

  Fragment* frag = find_fragment(active_fragment_id);
  if (frag == nullptr || frag->state == FragmentState::Sealed) frag = &append_fragment();
  if (frag->id != active_fragment_id) {
    return std::unexpected(VectorError::invariant_violation(
        fmt::format("active fragment id {} missing from manifest", active_fragment_id)));
  }
  if (frag->row_groups.empty() || frag->row_groups.back().count >= config.row_group_size) {
    RowGroup g;
    g.id = frag->row_groups.size();
    const uint64_t room = config.row_group_size * config.dimensions;
    if (config.dimensions != 0 && room / config.dimensions == config.row_group_size && room <= kMaxReservedFloats) {
      // Only a head start: a commit applies its vectors here after its Commit record is
      // in the WAL, where an exception would end the process. Refused (address space or
      // mappings spent), the group grows with its vectors instead.
      try {
        g.data.reserve(room);
      } catch (const std::bad_alloc&) {
      }
    }
    frag->row_groups.push_back(std::move(g));
  }
  RowGroup& group = frag->row_groups.back();
  const uint64_t local_index = (frag->row_groups.size() - 1) * config.row_group_size + group.count;
  group.data.insert(group.data.end(), copy.begin(), copy.end());
  group.count += 1;
  if (frag->deletion_bitmap.size() <= local_index / 32) frag->deletion_bitmap.resize(local_index / 32 + 1, 0);
  frag->total_vectors += 1;

  const uint64_t id = next_vector_id++;
  node_to_vector[node_id] = id;
  vector_to_node[id] = node_id;
  vector_locations[id] = VectorLocation{frag->id, local_index};
  total_vectors += 1;
  if (frag->total_vectors >= config.fragment_target_size) {
    frag->state = FragmentState::Sealed;
    append_fragment();
  }
  return id;
}

void VectorManifest::delete_vector(uint64_t vector_id) {
  auto loc = vector_locations.find(vector_id);
  if (loc == vector_locations.end()) return;
  Fragment* frag = find_fragment(loc->second.fragment_id);
  if (frag == nullptr) return;
  const uint64_t local = loc->second.local_index;
  if (local >= frag->total_vectors) return;
  if (frag->is_deleted(local) || !bitmap_may_cover(*frag, local, config.dimensions)) return;
  if (frag->deletion_bitmap.size() <= local / 32) frag->deletion_bitmap.resize(local / 32 + 1, 0);
  frag->deletion_bitmap[local / 32] |= 1u << (local % 32);
  frag->deleted_count += 1;
  if (auto v2n = vector_to_node.find(vector_id); v2n != vector_to_node.end()) {
    node_to_vector.erase(v2n->second);
    vector_to_node.erase(v2n);
  }
  vector_locations.erase(loc);
  total_deleted += 1;
}

void VectorManifest::delete_node(uint64_t node_id) {
  if (auto it = node_to_vector.find(node_id); it != node_to_vector.end()) delete_vector(it->second);
}

std::optional<std::vector<float>> VectorManifest::vector_by_id(uint64_t vector_id) const {
  auto loc = vector_locations.find(vector_id);
  if (loc == vector_locations.end() || config.row_group_size == 0) return std::nullopt;
  const Fragment* frag = find_fragment(loc->second.fragment_id);
  if (frag == nullptr || frag->is_deleted(loc->second.local_index)) return std::nullopt;
  const uint64_t group = loc->second.local_index / config.row_group_size;
  const uint64_t slot = loc->second.local_index % config.row_group_size;
  if (group >= frag->row_groups.size()) return std::nullopt;
  const RowGroup& g = frag->row_groups[group];
  const uint64_t dims = config.dimensions;
  // A store read from outside may hold fewer floats than count x dimensions.
  if (slot >= g.count || (dims != 0 && slot >= g.data.size() / dims)) {
    return std::nullopt;
  }
  return std::vector<float>(g.data.begin() + slot * dims, g.data.begin() + (slot + 1) * dims);
}

std::optional<std::vector<float>> VectorManifest::vector_for_node(uint64_t node_id) const {
  auto it = node_to_vector.find(node_id);
  if (it == node_to_vector.end()) return std::nullopt;
  return vector_by_id(it->second);
}

bool VectorManifest::has_node(uint64_t node_id) const {
  auto it = node_to_vector.find(node_id);
  if (it == node_to_vector.end()) return false;
  auto loc = vector_locations.find(it->second);
  if (loc == vector_locations.end()) return false;
  const Fragment* frag = find_fragment(loc->second.fragment_id);
  return frag != nullptr && !frag->is_deleted(loc->second.local_index);
}

}  // namespace zentoq::vector
