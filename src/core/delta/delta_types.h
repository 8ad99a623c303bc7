// The value types the delta is built from: edge ends and keys, node records, property
// maps, shared vectors, and the hashing used for composite keys.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/value/edge_types.h"
#include "base/value/property_value.h"
#include "core/delta/flat_containers.h"
#include "platform/big_array.h"

namespace zentoq {

// The seed is multiplied (odd, so no two seeds meet) before it meets the mixed value:
// keys hash their first id as hash_mix(id) and pass it as the seed, and a plain xor
// would make (a, b) and (b, a) one hash and every (a, a) the same hash, so that, say,
// node n's vector under key id n, for many n, would all fall in one bucket.
inline uint64_t hash_combine(uint64_t seed, uint64_t v) {
  return hash_mix((seed * 0xD6E8FEB86659FD93ULL) ^ hash_mix(v));
}

using EdgeSet = BlockedSortedSet<EdgeEnd>;

struct EdgeKeyHash {
  size_t operator()(const EdgeKey& k) const {
    return static_cast<size_t>(hash_combine(hash_combine(hash_mix(k.src), k.etype), k.dst));
  }
};

// One add_edge (add) or delete_edge (not add) for DeltaState::apply_edge_ops, which
// takes a list of them in the order they were made.
struct EdgeOp {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t etype = 0;
  bool add = true;
};
using EdgeOpList = BigVector<EdgeOp>;

// Edge additions read where they lie (a bulk load's log records): `count` entries of
// kPackedEdgeBytes each, u64 source, u32 edge type, u64 destination, little-endian.
struct PackedEdges {
  const uint8_t* data = nullptr;
  size_t count = 0;
};
inline constexpr size_t kPackedEdgeBytes = 20;

// (node id, property key id): the key of a node's vector entry.
struct NodeVectorKey {
  uint64_t node = 0;
  uint32_t key_id = 0;

  bool operator==(const NodeVectorKey&) const = default;
};

struct NodeVectorKeyHash {
  size_t operator()(const NodeVectorKey& k) const {
    return static_cast<size_t>(hash_combine(hash_mix(k.node), k.key_id));
  }
};

// Property key id -> value, in ascending key order. A null SharedValue is a tombstone: it
// deletes the value the lower layers hold for that key. Its array comes from the run
// arena during a bulk load.
using PropertyMap = SortedVecMap<SharedValue, RunAllocator<std::pair<uint32_t, SharedValue>>>;

// The shared form of a value going into `held` (the property map it joins, or null when
// there is none yet) under `key_id`. A value that takes a place no value held comes from
// the run arena inside a BulkScope (a load sets hundreds of thousands of small values,
// each a heap block of its own otherwise); a value that replaces one comes from the heap.
// Replaced values thus leave the arena's chunks only as many gaps as there were first
// values, and a long stream of updates to a few properties reuses heap blocks instead of
// pinning chunks with a few survivors.
inline SharedValue share_value(PropertyValue&& v, const PropertyMap* held, uint32_t key_id) {
  if (held != nullptr && held->contains(key_id)) return std::make_shared<const PropertyValue>(std::move(v));
  return std::allocate_shared<const PropertyValue>(RunAllocator<PropertyValue>(), std::move(v));
}

// An immutable vector shared between the delta and its readers. In the node-vector map a
// null pointer records that the vector was removed.
using SharedVector = std::shared_ptr<const std::vector<float>>;

// A node key as the delta holds it, in 16 bytes where a std::string takes 32: a delta of
// millions of keyed nodes holds each key twice, in the node's record and in the key map.
// A key of up to 15 bytes lies inside; a longer one in a heap block of its own, its
// length in front of its bytes. The empty text is no key.
class KeyText {
 public:
  KeyText() noexcept { raw_.fill(0); }
  explicit KeyText(std::string_view text) {
    raw_.fill(0);
    if (text.size() <= kInline) {
      std::memcpy(raw_.data(), text.data(), text.size());
      raw_[kInline] = static_cast<char>(text.size());
      return;
    }
    auto* block = static_cast<char*>(::operator new(sizeof(uint64_t) + text.size()));
    const uint64_t n = text.size();
    std::memcpy(block, &n, sizeof n);
    std::memcpy(block + sizeof n, text.data(), text.size());
    std::memcpy(raw_.data(), &block, sizeof block);
    raw_[kInline] = kHeap;
  }
  KeyText(const KeyText& o) : KeyText(o.view()) {}
  KeyText(KeyText&& o) noexcept : raw_(o.raw_) { o.raw_.fill(0); }
  KeyText& operator=(const KeyText& o) {
    if (this != &o) *this = KeyText(o);
    return *this;
  }
  KeyText& operator=(KeyText&& o) noexcept {
    KeyText taken(std::move(o));
    std::swap(raw_, taken.raw_);
    return *this;
  }
  ~KeyText() {
    if (on_heap()) ::operator delete(block());
  }

  std::string_view view() const {
    if (!on_heap()) return {raw_.data(), static_cast<size_t>(raw_[kInline])};
    uint64_t n;
    std::memcpy(&n, block(), sizeof n);
    return {block() + sizeof n, static_cast<size_t>(n)};
  }
  operator std::string_view() const { return view(); }  // NOLINT: a key reads as its text
  bool has_value() const { return raw_[kInline] != 0; }
  explicit operator bool() const { return has_value(); }
  // The key, or nothing for no key.
  std::optional<std::string> text() const {
    if (!has_value()) return std::nullopt;
    return std::string(view());
  }
  bool operator==(const KeyText& o) const { return view() == o.view(); }
  bool operator==(std::string_view o) const { return view() == o; }
  std::strong_ordering operator<=>(const KeyText& o) const { return view() <=> o.view(); }

 private:
  static constexpr size_t kInline = 15;
  static constexpr char kHeap = static_cast<char>(0xFF);
  bool on_heap() const { return raw_[kInline] == kHeap; }
  char* block() const {
    char* b;
    std::memcpy(&b, raw_.data(), sizeof b);
    return b;
  }

  // Bytes 0-14: an inline key's text; byte 15: its length, or kHeap. On the heap, bytes
  // 0-7 hold the block's address.
  std::array<char, 16> raw_;
};
static_assert(sizeof(KeyText) == 16);

// What a delta records about one node (created-nodes and modified-nodes maps).
struct NodeRecord {
  // Only a created node has a key (an empty key is no key).
  KeyText key;
  SortedVecSet<uint32_t> labels_added;
  // Labels taken away from the node of a lower layer. Always empty for a created node,
  // which has nothing below it to take labels from.
  SortedVecSet<uint32_t> labels_removed;
  PropertyMap props;
};

}  // namespace zentoq
