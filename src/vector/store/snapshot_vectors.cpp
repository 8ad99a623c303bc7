/*
 * Turns the vector sections of a snapshot image into stores and back. Loading branches on the
 * snapshot's flags: it either returns just the index, so that records can be parsed later one by
 * one, or builds the stores at once from records or from node properties. Index entries are
 * bounds-checked when the index is parsed and again when a record is read. Damaged sections fail
 * the whole call, whereas a vector that its store refuses during a rebuild is skipped with a
 * warning. The writing side lays out the same 20-byte entries that the index parser expects.
 */
#include "vector/store/snapshot_vectors.h"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/snapshot/format.h"
#include "util/binary.h"
#include "vector/ivf/serialize/vec1.h"

namespace zentoq::vector::snapshot_vectors {
namespace {

// Matched against the first byte of a 16-byte property slot; entries with another tag are passed
// over by the rebuild.
constexpr uint8_t kVectorTag = 5;

DbError invalid(std::string text) { return DbError::invalid_snapshot(std::move(text)); }

// Rebuild from vector-valued node properties (flag bit 5 without stored stores).
Result<VectorStoreMap> rebuild_from_properties(const Snapshot& snap) {
  VectorStoreMap stores;
  const auto offs = snap.section(SectionId::NodePropOffsets);
  const auto keys = snap.section(SectionId::NodePropKeys);
  const auto slots = snap.section(SectionId::NodePropValues);
  const auto voffs = snap.section(SectionId::VectorOffsets);
  // Without floats (every vector empty) the data section has no bytes and reads absent.
  const auto vdata = snap.section(SectionId::VectorData).value_or(std::span<const uint8_t>{});
  // A missing section yields no stores rather than an error.
  if (!offs || !keys || !slots || !voffs) return stores;
  const uint64_t n_offsets = offs->size() / 4;
  // Node p owns the entries from offset p up to offset p + 1, so n nodes need n + 1 offsets. The
  // second condition keeps the read of the closing offset inside the section.
  for (uint64_t p = 0; p < snap.node_count() && p + 1 < n_offsets; ++p) {
    const auto node = snap.node_id_at(p);
    if (!node) continue;
    const uint32_t start = binary::read_u32_at_index(*offs, p), end = binary::read_u32_at_index(*offs, p + 1);
    if (end < start)
      return fail(invalid(fmt::format("Node property range invalid for phys={}: start={}, end={}", p, start, end)));
    for (uint64_t e = start; e < end; ++e) {
      // Checked per entry because `end` comes from the image: an oversized range fails at its
      // first missing entry, before that entry is read.
      if (e >= keys->size() / 4 || e >= slots->size() / 16) {
        return fail(invalid(fmt::format("Node property entry out of bounds for phys={}, entry={}", p, e)));
      }
      if ((*slots)[e * 16] != kVectorTag) continue;
      const uint32_t key_id = binary::read_u32_at_index(*keys, e);
      // The last 8 bytes of the slot hold the vector's index in the offsets table. A bad index or
      // range ends the rebuild with an error, unlike the refusals below.
      auto vec = read_vector(*voffs, vdata, binary::read_u64_at(*slots, e * 16 + 8));
      if (!vec) return fail(vec.error());
      // A property the store cannot take stays a property (the node record keeps it);
      // only the store skips it.
      const bool existed = find_store(stores, key_id) != nullptr;
      // The first vector seen for a key fixes the store's dimensions. If key 7 starts with 3
      // floats, a later vector of 4 floats is refused with "expected 3, got 4" and the store stays
      // as it was.
      VectorManifest& store = store_for_key(stores, key_id, vec->size());
      std::string refusal;
      if (store.config.dimensions != vec->size()) {
        refusal = fmt::format("Vector dimension mismatch for prop key {}: expected {}, got {}", key_id,
                              store.config.dimensions, vec->size());
      } else if (auto r = wrap_insert_error(store.insert(*node, *vec), *node, key_id); !r) {
        refusal = r.error().text();
        // Left in place, the empty store would impose the refused vector's length on the key's
        // later vectors. `store` dangles after this erase, so the refusal text is taken first.
        if (!existed) stores.erase(key_id);  // the key's first vector was refused: no store
      }
      if (!refusal.empty()) {
        std::fprintf(stderr, "Warning: Skipped vector property while rebuilding vector stores: %s\n", refusal.c_str());
      }
    }
  }
  return stores;
}

}  // namespace

// Copies out vector i, whose bytes run from offset i to offset i + 1. With offsets 0, 12, 28,
// index 1 gives bytes 12 to 28, which is four floats, and index 2 is refused because it has no
// closing offset.
Result<std::vector<float>> read_vector(std::span<const uint8_t> offsets, std::span<const uint8_t> data, uint64_t i) {
  const uint64_t n = offsets.size() / 8;
  // Testing n < 2 first keeps n - 2 from wrapping, and comparing i with n - 2 avoids computing i +
  // 1, which would wrap for the largest index.
  if (n < 2 || i > n - 2) return fail(invalid(fmt::format("Vector index out of range: {}", i)));
  const uint64_t start = binary::read_u64_at_index(offsets, i), end = binary::read_u64_at_index(offsets, i + 1);
  if (end < start || end > data.size()) {
    return fail(invalid(
        fmt::format("Vector range invalid for idx={}: start={}, end={}, data_len={}", i, start, end, data.size())));
  }
  if ((end - start) % 4 != 0) {
    return fail(invalid(fmt::format("Vector byte length is not multiple of 4 for idx={}: {}", i, end - start)));
  }
  std::vector<float> v((end - start) / 4);
  // Copying bytes puts no alignment demand on the section. An empty vector skips the call, since
  // its data pointer may be null.
  if (!v.empty()) std::memcpy(v.data(), data.data() + start, end - start);
  return v;
}

Result<LazyVectorStoreMap> read_index(const Snapshot& snap) {
  LazyVectorStoreMap out;
  const auto idx = snap.section(SectionId::VectorStoreIndex);
  if (!idx) return out;
  const auto blob = snap.section(SectionId::VectorStoreBlob);
  if (!blob) return fail(invalid("Vector store index present but vector store blob section is missing"));
  if (idx->size() < 4) return fail(invalid("Vector store index section too small"));
  const uint32_t count = binary::read_u32_at(*idx, 0);
  // Computed in 64 bits, as a large 32-bit count times 20 would wrap. Two entries need 44 bytes;
  // surplus bytes after the entries are accepted.
  const uint64_t need = uint64_t{count} * 20 + 4;
  if (idx->size() < need) {
    return fail(
        invalid(fmt::format("Vector store index truncated: expected at least {} bytes, found {}", need, idx->size())));
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = 4 + uint64_t{i} * 20;
    VectorStoreIndexEntry e;
    e.key_id = binary::read_u32_at(*idx, at);
    e.offset = binary::read_u64_at(*idx, at + 4);
    e.length = binary::read_u64_at(*idx, at + 12);
    // Must come before the sum in the next check, which could otherwise wrap to a small value and
    // pass.
    if (e.offset > UINT64_MAX - e.length) {
      return fail(invalid(fmt::format("Vector store entry {} overflow: offset={}, len={}", i, e.offset, e.length)));
    }
    if (e.offset + e.length > blob->size()) {
      return fail(invalid(fmt::format("Vector store entry {} out of bounds: {}..{} exceeds blob size {}", i, e.offset,
                                      e.offset + e.length, blob->size())));
    }
    // A plain emplace would silently keep the first entry of a repeated key, so a repeat is made
    // an error.
    if (!out.emplace(e.key_id, e).second) {
      return fail(invalid(fmt::format("Duplicate vector store entry for prop key {}", e.key_id)));
    }
  }
  return out;
}

// Repeats the bounds checks of read_index because the entry comes from the caller, and subspan has
// undefined behaviour when the range leaves the blob.
Result<VectorManifest> read_store(const Snapshot& snap, uint32_t key_id, const VectorStoreIndexEntry& e) {
  const auto blob = snap.section(SectionId::VectorStoreBlob);
  if (!blob) return fail(invalid("Vector store entry present but vector store blob section is missing"));
  if (e.offset > UINT64_MAX - e.length) {
    return fail(invalid(
        fmt::format("Vector store entry overflow for prop key {}: offset={}, len={}", key_id, e.offset, e.length)));
  }
  if (e.offset + e.length > blob->size()) {
    return fail(invalid(fmt::format("Vector store entry for prop key {} out of bounds: {}..{} exceeds blob size {}",
                                    key_id, e.offset, e.offset + e.length, blob->size())));
  }
  auto store = read_vec1(blob->subspan(e.offset, e.length));
  if (!store) {
    return fail(invalid(
        fmt::format("Failed to deserialize vector store for prop key {}: {}", key_id, store.error().to_string())));
  }
  return std::move(*store);
}

Result<LoadedVectorStores> load(const Snapshot& snap) {
  LoadedVectorStores out;
  // Tested first, so this flag wins when both are set. No record is parsed here; a damaged one is
  // reported when read_store is called for it.
  if (snap.flags() & snapshot_format::kFlagVectorStores) {
    auto idx = read_index(snap);
    if (!idx) return fail(idx.error());
    out.lazy = std::move(*idx);
    return out;
  }
  if (!(snap.flags() & snapshot_format::kFlagVectorValues)) return out;
  // Stores are rebuilt from the vector properties only for an image written without
  // stores (no index section); an index of no entries means the writer had none.
  if (!snap.section(SectionId::VectorStoreIndex)) {
    auto rebuilt = rebuild_from_properties(snap);
    if (!rebuilt) return fail(rebuilt.error());
    out.stores = std::move(*rebuilt);
    return out;
  }
  auto idx = read_index(snap);
  if (!idx) return fail(idx.error());
  // One unreadable record fails the whole load; no partial set of stores is returned.
  for (const auto& [key_id, entry] : *idx) {
    auto store = read_store(snap, key_id, entry);
    if (!store) return fail(store.error());
    out.stores.emplace(key_id, std::move(*store));
  }
  return out;
}

VectorManifest* find_store(VectorStoreMap& stores, uint32_t key_id) {
  auto it = stores.find(key_id);
  return it == stores.end() ? nullptr : &it->second;
}

const VectorManifest* find_store(const VectorStoreMap& stores, uint32_t key_id) {
  auto it = stores.find(key_id);
  return it == stores.end() ? nullptr : &it->second;
}

// The returned reference stays valid while other keys are added, because std::map does not move
// its elements; erasing this key ends it.
VectorManifest& store_for_key(VectorStoreMap& stores, uint32_t key_id, uint64_t dimensions) {
  auto it = stores.find(key_id);
  if (it == stores.end())
    it = stores.emplace(key_id, VectorManifest(VectorStoreConfig::engine_default(dimensions))).first;
  return it->second;
}

Result<uint64_t> wrap_insert_error(const std::expected<uint64_t, VectorError>& r, uint64_t node, uint32_t key_id) {
  if (r) return *r;
  return fail(
      invalid(fmt::format("Failed to insert vector for node {} (prop {}): {}", node, key_id, r.error().to_string())));
}

StoreSections write_sections(const VectorStoreMap& stores) {
  StoreSections out;
  uint64_t total = 0;
  // Adds up the record sizes first so that the blob can be reserved once instead of growing record
  // by record.
  for (const auto& [key_id, store] : stores) total += vec1_record_size(store);
  out.blob.reserve(total);
  out.index.resize(4 + 20 * stores.size());
  // The cast sets the width written: the count field has 4 bytes, and the first entry starts right
  // after it.
  binary::store_le(out.index.data(), static_cast<uint32_t>(stores.size()));
  uint8_t* p = out.index.data() + 4;
  for (const auto& [key_id, store] : stores) {
    const uint64_t offset = out.blob.size();
    write_vec1(store, out.blob);
    // Measured from the blob's actual growth, so the entry matches what was written. Records of
    // 100 and 60 bytes get offsets 0 and 100.
    const uint64_t length = out.blob.size() - offset;
    binary::store_le<uint32_t>(p, key_id);
    binary::store_le(p + 4, offset);
    binary::store_le(p + 12, length);
    p += 20;
  }
  return out;
}

}  // namespace zentoq::vector::snapshot_vectors
