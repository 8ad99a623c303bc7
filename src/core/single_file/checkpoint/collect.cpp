// SingleFileDb::collect_checkpoint_data: the whole graph as the next snapshot image
// holds it, from the current image and the committed delta.
//
// The result is the graph every reader without a transaction sees (the rules of
// layered_view.h), in the form the snapshot writer requires: each node once, both ends
// of every edge among the nodes, each edge once.
//   - Image nodes whose id a delta deletion hides are left out; a node the delta
//     deleted and created again comes from the delta's created record alone.
//   - Image edges keep their image properties overlaid by the delta's changes.
//   - A delta edge is left out when the image edge it re-adds is already kept, and
//     when an end node exists in neither layer (writers do not check that ends exist,
//     and the image cannot name a node it does not hold).
#include <algorithm>
#include <shared_mutex>

#include "core/single_file/single_file_db.h"

namespace zentoq {

namespace {

void overlay(std::map<uint32_t, PropertyValue>& props, const PropertyMap& changes) {
  for (const auto& [key, value] : changes) {
    if (value) {
      props.insert_or_assign(key, *value);
    } else {
      props.erase(key);
    }
  }
}

std::map<uint32_t, PropertyValue> values_of(const PropertyMap& changes) {
  std::map<uint32_t, PropertyValue> props;
  overlay(props, changes);
  return props;
}

std::map<uint32_t, std::string> names_of(const SchemaDictionary& dict) {
  std::map<uint32_t, std::string> names;
  for (auto& [id, name] : dict.entries()) names.emplace(id, std::move(name));
  return names;
}

}  // namespace

Result<SnapshotBuildInput> SingleFileDb::collect_checkpoint_data() const {
  SnapshotBuildInput in;
  // First, with no lock held: loading a lazy store takes the snapshot lock.
  ZQ_TRY(collect_vector_stores(in));
  std::shared_lock dl(delta_mu_);
  in.label_names = names_of(labels_);
  in.etype_names = names_of(etypes_);
  in.propkey_names = names_of(propkeys_);

  std::shared_lock sl(snapshot_mu_);
  const Snapshot* snap = snapshot_.get();
  const DeltaState& delta = delta_;

  // Image node (not hidden) or created in the delta: the nodes the image will hold.
  auto image_node = [&](uint64_t id) -> std::optional<uint32_t> {
    if (!snap || delta.hides_lower_node(id)) return std::nullopt;
    return snap->phys_of_node(id);
  };
  auto kept = [&](uint64_t id) { return delta.node_created(id) || image_node(id).has_value(); };

  if (snap) {
    // Bounded by the ids the image really stores, whatever its header counts.
    const uint64_t stored = snap->section(SectionId::PhysToNodeId).value_or(std::span<const uint8_t>{}).size() / 8;
    const uint64_t count = std::min(snap->node_count(), stored);
    std::vector<uint64_t> kept_ids;
    for (uint64_t phys = 0; phys < count; ++phys) {
      const auto id = snap->node_id_at(phys);
      if (!id || delta.hides_lower_node(*id) || snap->phys_of_node(*id) != phys) continue;
      const NodeRecord* rec = delta.get_node(*id);
      SnapshotNodeRecord node;
      node.id = *id;
      if (rec && delta.node_created(*id)) {
        node.key = rec->key;
      } else if (auto key = snap->node_key(phys); key && !key->empty()) {
        node.key = std::string(*key);
      }
      std::vector<uint32_t> labels = snap->node_labels(phys).value_or(std::vector<uint32_t>{});
      node.props = snap->node_props(phys).value_or(Snapshot::PropertyMap{});
      if (rec) {
        labels.insert(labels.end(), rec->labels_added.begin(), rec->labels_added.end());
        std::erase_if(labels, [&](uint32_t l) { return rec->labels_removed.contains(l); });
        overlay(node.props, rec->props);
      }
      std::sort(labels.begin(), labels.end());
      labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      node.labels = std::move(labels);
      in.nodes.push_back(std::move(node));
      kept_ids.push_back(*id);
    }

    for (uint64_t src : kept_ids) {
      SnapshotEdgeIter it = snap->out_edges(*snap->phys_of_node(src));
      while (auto e = it.next()) {
        const auto dst = snap->node_id_at(e->phys);
        if (!dst || !image_node(*dst) || delta.has_deleted_edge(src, e->etype, *dst)) continue;
        SnapshotEdgeRecord edge{src, e->etype, *dst, snap->edge_props(e->position).value_or(Snapshot::PropertyMap{})};
        if (const PropertyMap* changes = delta.edge_props_of(src, e->etype, *dst)) overlay(edge.props, *changes);
        in.edges.push_back(std::move(edge));
      }
    }
  }

  for (const auto& [id, rec] : delta.created_nodes()) {
    if (image_node(id)) continue;  // kept above, with this record laid over it
    SnapshotNodeRecord node;
    node.id = id;
    node.key = rec.key;
    node.labels.assign(rec.labels_added.begin(), rec.labels_added.end());
    node.props = values_of(rec.props);
    in.nodes.push_back(std::move(node));
  }

  for (const auto& [src, ends] : delta.out_edges_added()) {
    for (const EdgeEnd& e : ends) {
      if (!kept(src) || !kept(e.node)) continue;
      const auto s = image_node(src);
      const auto d = image_node(e.node);
      if (s && d && snap->has_edge(*s, e.etype, *d)) continue;
      SnapshotEdgeRecord edge{src, e.etype, e.node, {}};
      if (const PropertyMap* props = delta.edge_props_of(src, e.etype, e.node)) edge.props = values_of(*props);
      in.edges.push_back(std::move(edge));
    }
  }

  // Vector-valued properties stay in the node records (they read back as written); the
  // vector stores travel in sections 27 and 28.
  return in;
}

}  // namespace zentoq
