// ConflictKey: one thing a transaction read or wrote, as the optimistic conflict check
// sees it. Kinds, in tag order (the tag is hashed first), with their text forms:
//
//   tag kind           fields                                  text
//   0   Node           node                                    node:{node}
//   1   Edge           src, etype, dst                         edge:{src}:{etype}:{dst}
//   2   NodeProp       node, key                               nodeprop:{node}:{key}
//   3   EdgeProp       src, etype, dst, key                    edgeprop:{src}:{etype}:{dst}:{key}
//   4   Key            node key text                           key:{text}
//   5   NeighborsOut   node, optional etype                    neighbors_out:{node}:{etype or *}
//   6   NeighborsIn    node, optional etype                    neighbors_in:{node}:{etype or *}
//   7   NodeLabels     node                                    nodelabels:{node}
//   8   NodeLabel      node, label                             nodelabel:{node}:{label}
//
// Two keys are equal when kind and every field are equal; a neighbourhood without an
// edge type differs from one with any type, and texts compare byte by byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zentoq::mvcc {

class ConflictKey {
 public:
  enum class Kind : uint8_t {
    Node = 0,
    Edge = 1,
    NodeProp = 2,
    EdgeProp = 3,
    Key = 4,
    NeighborsOut = 5,
    NeighborsIn = 6,
    NodeLabels = 7,
    NodeLabel = 8,
  };

  static ConflictKey node(uint64_t node) { return ConflictKey(Kind::Node, node, 0, 0, 0); }
  static ConflictKey edge(uint64_t src, uint32_t etype, uint64_t dst) {
    return ConflictKey(Kind::Edge, src, etype, dst, 0);
  }
  static ConflictKey node_prop(uint64_t node, uint32_t key_id) {
    return ConflictKey(Kind::NodeProp, node, key_id, 0, 0);
  }
  static ConflictKey edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id) {
    return ConflictKey(Kind::EdgeProp, src, etype, dst, key_id);
  }
  // The node key text is shared: recording it in several sets does not copy it.
  static ConflictKey key(std::shared_ptr<const std::string> text);
  static ConflictKey key(std::string_view text) { return key(std::make_shared<const std::string>(text)); }
  static ConflictKey neighbors_out(uint64_t node, std::optional<uint32_t> etype) {
    return neighbors(Kind::NeighborsOut, node, etype);
  }
  static ConflictKey neighbors_in(uint64_t node, std::optional<uint32_t> etype) {
    return neighbors(Kind::NeighborsIn, node, etype);
  }
  static ConflictKey node_labels(uint64_t node) { return ConflictKey(Kind::NodeLabels, node, 0, 0, 0); }
  static ConflictKey node_label(uint64_t node, uint32_t label) {
    return ConflictKey(Kind::NodeLabel, node, label, 0, 0);
  }

  Kind kind() const { return kind_; }
  // The text form of the table above; numbers in decimal.
  std::string text() const;
  size_t hash() const;
  bool operator==(const ConflictKey& o) const;

 private:
  ConflictKey(Kind k, uint64_t x, uint32_t a, uint64_t y, uint32_t b) : kind_(k), a_(a), b_(b), x_(x), y_(y) {}
  static ConflictKey neighbors(Kind k, uint64_t node, std::optional<uint32_t> etype) {
    ConflictKey c(k, node, etype.value_or(0), 0, 0);
    c.has_etype_ = etype.has_value();
    return c;
  }

  // Field use by kind: x_ = node or source, y_ = destination, a_ = edge type, property
  // key or label, b_ = the property key of an edge property. Unused fields stay 0 so
  // that equality and hashing can cover all of them.
  Kind kind_;
  bool has_etype_ = false;
  uint32_t a_;
  uint32_t b_;
  uint64_t x_;
  uint64_t y_;
  std::shared_ptr<const std::string> text_;
};

struct ConflictKeyHash {
  size_t operator()(const ConflictKey& k) const { return k.hash(); }
};

using ConflictKeySet = std::unordered_set<ConflictKey, ConflictKeyHash>;

}  // namespace zentoq::mvcc
