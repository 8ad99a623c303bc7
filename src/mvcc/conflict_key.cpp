/*
 * Builds, prints, hashes and compares the keys by which the conflict check recognises a read or
 * written item. Keys of kind Key carry shared text and take their own path through hashing and
 * comparison; the other kinds use the numeric fields, of which unused ones are zero. Hashes of
 * text depend on a per-process seed, so they must not be stored or compared across processes.
 */
#include "mvcc/conflict_key.h"

#include <fmt/format.h>
#include <xxhash.h>

#include "core/delta/delta_types.h"
#include "platform/system.h"

namespace zentoq::mvcc {

namespace {

// Node keys are outside text, so their hash is seeded per process: colliding keys cannot
// be precomputed to degrade the committed-writes map.
uint64_t text_seed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    platform::random_bytes({reinterpret_cast<uint8_t*>(&s), sizeof s});
    return s;
  }();
  return seed;
}

}  // namespace

ConflictKey ConflictKey::key(std::shared_ptr<const std::string> text) {
  ConflictKey c(Kind::Key, 0, 0, 0, 0);
  // A null pointer becomes an empty string, because text(), hash() and operator== dereference
  // text_ without a check.
  c.text_ = text ? std::move(text) : std::make_shared<const std::string>();
  return c;
}

std::string ConflictKey::text() const {
  switch (kind_) {
    case Kind::Node:
      return fmt::format("node:{}", x_);
    case Kind::Edge:
      return fmt::format("edge:{}:{}:{}", x_, a_, y_);
    case Kind::NodeProp:
      return fmt::format("nodeprop:{}:{}", x_, a_);
    case Kind::EdgeProp:
      return fmt::format("edgeprop:{}:{}:{}:{}", x_, a_, y_, b_);
    case Kind::Key:
      return fmt::format("key:{}", *text_);
    case Kind::NeighborsOut:
      return has_etype_ ? fmt::format("neighbors_out:{}:{}", x_, a_) : fmt::format("neighbors_out:{}:*", x_);
    case Kind::NeighborsIn:
      return has_etype_ ? fmt::format("neighbors_in:{}:{}", x_, a_) : fmt::format("neighbors_in:{}:*", x_);
    case Kind::NodeLabels:
      return fmt::format("nodelabels:{}", x_);
    case Kind::NodeLabel:
      return fmt::format("nodelabel:{}:{}", x_, a_);
  }
  return {};
}

size_t ConflictKey::hash() const {
  uint64_t h = hash_mix(static_cast<uint64_t>(kind_));
  // The kind is mixed in first, so a node and a label set with the same id start from different
  // hashes.
  if (kind_ == Kind::Key) return static_cast<size_t>(hash_combine(h, XXH64(text_->data(), text_->size(), text_seed())));
  h = hash_combine(h, x_);
  h = hash_combine(h, a_);
  h = hash_combine(h, y_);
  h = hash_combine(h, b_);
  return static_cast<size_t>(hash_combine(h, has_etype_));
}

bool ConflictKey::operator==(const ConflictKey& o) const {
  if (kind_ != o.kind_) return false;
  // Copies of one key share the string, so the pointer test often saves the byte comparison.
  if (kind_ == Kind::Key) return text_ == o.text_ || *text_ == *o.text_;
  return x_ == o.x_ && y_ == o.y_ && a_ == o.a_ && b_ == o.b_ && has_etype_ == o.has_etype_;
}

}  // namespace zentoq::mvcc
