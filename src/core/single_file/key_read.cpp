// Reads by node key and of property maps, over the same layers as the structural reads.
#include "core/single_file/read_scope.h"

namespace zentoq {

namespace {

void overlay(PropertyValueMap& out, const PropertyMap& changes) {
  for (const auto& [key, value] : changes) {
    if (value) {
      out.insert_or_assign(key, *value);
    } else {
      out.erase(key);
    }
  }
}

}  // namespace

std::optional<uint64_t> SingleFileDb::get_node_by_key(std::string_view key) const {
  // An empty key is no key (the WAL cannot tell them apart).
  if (key.empty()) return std::nullopt;
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  const DeltaState* pending = v.pending();

  if (pending) {
    if (pending->key_deleted(key)) return std::nullopt;
    if (auto c = pending->node_for_key(key)) {
      if (pending->node_deleted(*c)) return std::nullopt;
      return c;
    }
  }
  const DeltaState& delta = v.delta();
  if (delta.key_deleted(key)) return std::nullopt;
  if (auto c = delta.node_for_key(key)) {
    if (pending && pending->hides_lower_node(*c)) return std::nullopt;
    if (!delta.node_deleted(*c)) return c;
  }
  const Snapshot* snap = v.snapshot();
  if (!snap) return std::nullopt;
  auto c = snap->lookup_key(key);
  if (!c || v.snapshot_node_hidden(*c)) return std::nullopt;
  return c;
}

std::optional<std::string> SingleFileDb::get_node_key(uint64_t n) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  if (const DeltaState* pending = v.pending()) {
    if (pending->node_deleted(n)) return std::nullopt;
    if (pending->node_created(n)) return pending->created_nodes().at(n).key;
    if (pending->hides_lower_node(n)) return std::nullopt;
  }
  const DeltaState& delta = v.delta();
  if (delta.node_deleted(n)) return std::nullopt;
  if (delta.node_created(n)) return delta.created_nodes().at(n).key;
  auto phys = v.visible_snapshot_phys(n);
  if (!phys) return std::nullopt;
  auto key = v.snapshot()->node_key(*phys);
  if (!key || key->empty()) return std::nullopt;
  return std::string(*key);
}

std::optional<PropertyValueMap> SingleFileDb::get_node_props(uint64_t n) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  const DeltaState* pending = v.pending();
  if (pending && pending->node_deleted(n)) return std::nullopt;

  const DeltaState& delta = v.delta();
  const std::optional<uint32_t> phys = v.visible_snapshot_phys(n);
  const bool delta_applies = !(pending && pending->hides_lower_node(n)) && !delta.node_deleted(n);
  const NodeRecord* delta_rec = delta_applies ? delta.get_node(n) : nullptr;
  const NodeRecord* pending_rec = pending ? pending->get_node(n) : nullptr;

  // Existence: the pending layer first (a record there makes the node present), then
  // the delta, then the snapshot.
  if (!pending_rec) {
    if (pending && pending->hides_lower_node(n)) return std::nullopt;
    if (delta.node_deleted(n)) return std::nullopt;
    if (!delta_rec && !phys) return std::nullopt;
  }

  PropertyValueMap props;
  if (phys) {
    if (auto stored = v.snapshot()->node_props(*phys)) {
      props.reserve(stored->size());
      for (auto& [key, value] : *stored) props.emplace(key, std::move(value));
    }
  }
  if (delta_rec) overlay(props, delta_rec->props);
  if (pending_rec) overlay(props, pending_rec->props);
  return props;
}

std::optional<PropertyValueMap> SingleFileDb::get_edge_props(uint64_t src, uint32_t etype, uint64_t dst) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  if (v.edge_layer(src, etype, dst) == LayeredView::EdgeLayer::None) return std::nullopt;

  PropertyValueMap props;
  if (v.snapshot_edge_visible(src, etype, dst)) {
    if (auto pos = v.snapshot_edge_position(src, etype, dst)) {
      if (auto stored = v.snapshot()->edge_props(*pos)) {
        for (auto& [key, value] : *stored) props.emplace(key, std::move(value));
      }
    }
  }
  if (!v.delta_node_hidden(src) && !v.delta_node_hidden(dst)) {
    if (const PropertyMap* changes = v.delta().edge_props_of(src, etype, dst)) overlay(props, *changes);
  }
  if (const DeltaState* pending = v.pending()) {
    if (const PropertyMap* changes = pending->edge_props_of(src, etype, dst)) overlay(props, *changes);
  }
  return props;
}

}  // namespace zentoq
