// DeltaState: graph changes that are not yet in the snapshot image. The engine keeps one
// with every committed change since the last checkpoint; each open transaction keeps one
// with its own pending changes, which commit merges into the engine's with apply().
//
// A delta never checks that nodes exist and never states what lower layers already say:
// it records creations, deletions, overrides and tombstones. It is not synchronised; the
// engine's delta lives under the delta lock, a transaction's under the transaction mutex.
//
// Storage. The per-node maps (created and modified records, the four edge maps) are
// FlatIdMaps: one dense array of (id, value) entries and an index of positions, so a
// change may move the map's entries (hold no reference into a map across a change of it).
// A record's labels and property changes are sorted vectors; a node's edge set is a run
// sorted by (edge type, other end) in blocks (flat_containers.h), read in order straight
// from contiguous memory and cheap to insert into at random even for a hub node.
//
// Invariants (what readers may rely on; check_invariants() walks D1-D7):
//
// Nodes.
//  D1. created_nodes holds nodes created in this delta. deleted_nodes holds ids whose
//      node in the lower layers (older deltas, the snapshot) is gone.
//  D2. An id in BOTH maps is a node replaced within this delta: the lower layers' node
//      was deleted and a new node with the same id was created afterwards. Its created
//      record is the whole node; nothing of the lower node (key, labels, properties,
//      edges) belongs to it. Hence: node_created(id) wins over deleted_nodes;
//      node_deleted(id) is "in deleted_nodes and not created"; hides_lower_node(id) is
//      "in deleted_nodes".
//  D3. modified_nodes never holds an id of created_nodes; a created record never has
//      labels removed and never an empty key.
//  D4. Deleting a node drops, with it, every edge this delta added at it (in both
//      directions) and the property entries of every edge at it (added here or not), so
//      the added edges found at a created node always belong to that node and an edge
//      added again after its end node was deleted starts without properties.
//
// Edges.
//  D5. Each edge is in at most one of out_edges_added / out_edges_deleted, holding the
//      last of this delta's add_edge / delete_edge for it (the last operation wins). An
//      added edge may also exist in a lower layer, a deleted one may exist nowhere.
//  D6. in_edges_added / in_edges_deleted mirror the out-edge maps exactly, keyed by the
//      destination. A node's set is ordered by (edge type, other end), the order
//      adjacency reads return, so a traversal reads a node's run in order.
//  D7. Edge visibility for a reader combining layers: an edge recorded in layer L is gone
//      when one of its end nodes is node_deleted in L or hides_lower_node in any newer
//      layer.
//
// Keys.
//  D8. Every key some created node carries is in keys, mapped to the carrier that
//      received it last; the other carriers wait in key_carriers_. When the mapped node
//      goes (deleted, or created again without that key) the waiting carrier with the
//      highest id takes over (ids are drawn in increasing order, so that is the one that
//      received the key most recently, as the snapshot's key index answers too); with
//      none waiting the entry goes. Creating a node with a key takes the key out of
//      deleted_keys. Nothing here adds to deleted_keys except apply(), which copies the
//      pending delta's entries.
//
// Merging and layering.
//  D9. apply() replays a pending delta as if its operations ran here: definitions, then
//      deletions before creations (a node deleted and created again in the transaction
//      comes out as the new node; a node created and deleted there still drops what this
//      delta holds at its id, D4, and an id deleted twice in a row there is deleted
//      twice here), then records, edges (added, then deleted: a pending edge is in one
//      set only, D5), edge properties, keys, and the replica position when the pending
//      delta recorded one.
//  D10. Readers overlay, newest last: the snapshot, the engine's delta, the MVCC version
//      chains of commits a reader may not see yet (when MVCC is on), then the reading
//      transaction's own pending delta, so a transaction reads its own writes.
//
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/delta/delta_sizes.h"
#include "core/delta/delta_types.h"
#include "core/delta/run_arena.h"
#include "core/wal/record.h"
#include "util/cache_line.h"

namespace zentoq {

class DeltaState {
 public:
  using NodeMap = FlatIdMap<NodeRecord>;
  using NodeSet = std::unordered_set<uint64_t>;
  using AdjacencyMap = FlatIdMap<EdgeSet>;
  using EdgePropMap = FlatHashMap<EdgeKey, PropertyMap, EdgeKeyHash>;
  using NameMap = std::unordered_map<uint32_t, std::string>;
  using KeyMap = FlatHashMap<KeyText, uint64_t, StringHash>;
  using KeySet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
  using VectorMap = std::unordered_map<NodeVectorKey, SharedVector, NodeVectorKeyHash>;

  DeltaState() = default;

  // Empties every map; their arrays are kept for reuse.
  void clear();
  // True when no map holds anything.
  bool empty() const;

  // Room for `nodes` more created nodes (and their keys), so a bulk load such as the
  // replay at open sizes its arrays once instead of growing them step by step.
  void reserve_created_nodes(size_t nodes);

  // --- Node mutations -------------------------------------------------------------------

  // A fresh record (the key, no labels, no properties) replaces any record of the id; a
  // key maps to the id. An empty key counts as no key. deleted_nodes is not touched: an
  // id deleted earlier in this delta becomes a replaced node.
  void create_node(uint64_t id, std::optional<std::string> key);
  // A created node goes with its record, its hold on its key (see Keys above) and the
  // edges this delta added at it; any other id enters deleted_nodes and loses its
  // modified record and the edges this delta added at it.
  void delete_node(uint64_t id);

  // The node's record: the created one, else the modified one (made empty when missing).
  // Changes to a deleted node are recorded all the same.
  void add_node_label(uint64_t id, uint32_t label);
  void remove_node_label(uint64_t id, uint32_t label);
  // `value` must not be null (a null value would be a tombstone: use delete_node_prop).
  void set_node_prop(uint64_t id, uint32_t key_id, SharedValue value);
  // The same for a value of its own, shared as share_value() shares it with the record
  // it joins (found once: a load or a replay sets a value on every node it creates).
  void set_node_prop(uint64_t id, uint32_t key_id, PropertyValue&& value);
  void delete_node_prop(uint64_t id, uint32_t key_id);

  // Sets (vector) or removes (null) the node's vector under a property key; returns the
  // entry it replaced: none when there was none, a null pointer when it was a removal.
  std::optional<SharedVector> set_node_vector(uint64_t id, uint32_t key_id, SharedVector vector);

  // --- Edge mutations -------------------------------------------------------------------

  // Cancels a deletion of the edge recorded here and records the addition.
  void add_edge(uint64_t src, uint32_t etype, uint64_t dst);
  // Cancels an addition of the edge recorded here and records the deletion.
  void delete_edge(uint64_t src, uint32_t etype, uint64_t dst);

  // `value` must not be null (use delete_edge_prop for a tombstone).
  // add_edge / delete_edge for every op, as if they ran one by one in list order (the
  // last op per edge wins), in bulk: the ops are grouped by source and then by
  // destination with a counting sort, and each node's runs are merged once; a node
  // without runs that only gains edges gets its run built straight from its ops at its
  // exact size. `ops` is left empty.
  void apply_edge_ops(EdgeOpList& ops);
  // add_edge for every edge in order, as apply_edge_ops does it. `edges` is left empty.
  void add_edges(std::vector<EdgeKey>& edges);
  // add_edge for every packed entry, part after part, as apply_edge_ops does it, read
  // where the entries lie: no copy of the list is made.
  void add_packed_edges(std::span<const PackedEdges> parts);
  // Whether a merge of `edge_ops` ops gains from threads of its own: a bulk merge then
  // builds its in-runs beside its out-runs, and a replay merges a load's batches beside
  // its other records. Below kSideThreadEdgeOps a thread costs more than it saves, and on
  // one CPU it saves nothing.
  static bool side_threads_pay(size_t edge_ops);

  // add_packed_edges, for a list side_threads_pay() accepts, on threads of its own:
  // returns at once, and the future is ready when the edges are in (or holds what the
  // merge threw); without a thread to be had, waiting for it merges them. Until then
  // the caller neither reads nor changes the delta's edge runs, nor lets the parts'
  // bytes go; nodes, keys, properties, names and vectors stay its own to change.
  std::future<void> add_packed_edges_beside(std::span<const PackedEdges> parts);

  void set_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id, SharedValue value);
  void delete_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id);

  // --- Schema definitions made since the last checkpoint --------------------------------

  void define_label(uint32_t id, std::string name);
  void define_etype(uint32_t id, std::string name);
  void define_propkey(uint32_t id, std::string name);

  // --- A replica's position in its primary's log ----------------------------------------

  // The last one recorded wins (a reseed may move it back).
  void set_replica_position(record::ReplicaPosition position) { replica_position_ = std::move(position); }
  const std::optional<record::ReplicaPosition>& replica_position() const { return replica_position_; }

  // --- Merge ----------------------------------------------------------------------------

  // Merges a transaction's pending delta into this (the engine's) delta, as if its
  // changes were replayed here: definitions; deleted nodes (before created ones, so a node
  // deleted and created again in the transaction ends up as the new node); created nodes
  // with their labels and properties; modified nodes; added then deleted edges; edge
  // properties; keys and deleted keys. Node vectors are not merged (commit sends them to
  // the vector stores), nor in-edges (rebuilt by the edge merges).
  void apply(const DeltaState& pending);
  // The same merge for a pending delta that is not needed afterwards. When this delta
  // holds nothing but name definitions the pending maps are taken over whole (its
  // definitions win, ours fill the gaps) and the result equals the merge above; otherwise
  // it merges entry by entry. `pending` is left empty.
  void apply(DeltaState&& pending);

  // --- Lookups --------------------------------------------------------------------------

  // The created record of the id, else its modified record, else null.
  const NodeRecord* get_node(uint64_t id) const;
  bool node_created(uint64_t id) const { return created_nodes_.contains(id); }
  // The id's node is gone as of this delta (deleted and not created again).
  bool node_deleted(uint64_t id) const { return deleted_nodes_.contains(id) && !created_nodes_.contains(id); }
  // Whatever the lower layers hold for this id is gone (also when a new node replaced it).
  bool hides_lower_node(uint64_t id) const { return deleted_nodes_.contains(id); }
  // Whether a merge of this delta drops the id's vectors from the stores below it: what
  // hides_lower_node says, or a node created here and then deleted (all_deleted_nodes()
  // lists it, though no map does), whether or not it was created again since.
  bool drops_lower_vectors(uint64_t id) const;

  bool has_added_edge(uint64_t src, uint32_t etype, uint64_t dst) const;
  bool has_deleted_edge(uint64_t src, uint32_t etype, uint64_t dst) const;
  // The node's set in the map, or null when it has none.
  const EdgeSet* out_added(uint64_t node) const;
  const EdgeSet* out_deleted(uint64_t node) const;
  const EdgeSet* in_added(uint64_t node) const;
  // The edge's property entry, or null.
  const PropertyMap* edge_props_of(uint64_t src, uint32_t etype, uint64_t dst) const;
  // The node carrying the key in this delta, if any.
  std::optional<uint64_t> node_for_key(std::string_view key) const;
  bool key_deleted(std::string_view key) const { return deleted_keys_.find(key) != deleted_keys_.end(); }
  // FlatHashMap::prefetch for the key map, ahead of create_node calls with these keys.
  void prefetch_key(std::string_view key) const { keys_.prefetch(key); }
  // The created nodes carrying the key besides the one node_for_key answers (ascending
  // ids), or null when there are none.
  const std::set<uint64_t>* key_carriers(std::string_view key) const;

  // Grows with every change to the node set or the edge sets (creation, deletion, merge,
  // clear) and never goes back: an equal value means unchanged node and edge lists.
  uint64_t list_version() const { return list_version_; }

  // --- The fourteen maps, read-only -----------------------------------------------------

  const NodeMap& created_nodes() const { return created_nodes_; }
  const NodeSet& deleted_nodes() const { return deleted_nodes_; }
  const NodeMap& modified_nodes() const { return modified_nodes_; }
  const AdjacencyMap& out_edges_added() const { return out_add_; }
  const AdjacencyMap& out_edges_deleted() const { return out_del_; }
  const AdjacencyMap& in_edges_added() const { return in_add_; }
  const AdjacencyMap& in_edges_deleted() const { return in_del_; }
  const EdgePropMap& edge_props() const { return edge_props_; }
  const NameMap& new_labels() const { return new_labels_; }
  const NameMap& new_etypes() const { return new_etypes_; }
  const NameMap& new_propkeys() const { return new_propkeys_; }
  const KeyMap& keys() const { return keys_; }
  const KeySet& deleted_keys() const { return deleted_keys_; }
  const VectorMap& node_vectors() const { return node_vectors_; }
  // The deleted set with the ids of nodes this delta created and then deleted, which no
  // map lists: every id whose node this delta deleted. Equal to deleted_nodes() unless
  // has_unseen_deletions().
  NodeSet all_deleted_nodes() const;
  bool has_unseen_deletions() const { return !unseen_deletions_.empty(); }

  // Every figure is a map's size, except edge_pairs: a walk over the four edge maps,
  // made only when `count_edge_pairs` (0 otherwise).
  DeltaSizes sizes(bool count_edge_pairs) const;

  // Panics naming the first invariant above (nodes, edges, keys) that does not hold.
  // apply() calls it in debug builds while the delta is small enough for a full walk.
  void check_invariants() const;

 private:
  NodeRecord& record_for_update(uint64_t id);
  void drop_added_edges_at(uint64_t id);
  // The edge's property entry, made (and listed under both ends) when missing.
  PropertyMap& edge_props_for_update(const EdgeKey& edge);
  void merge_record(uint64_t id, const NodeRecord& rec);
  bool holds_only_names() const;
  // check_invariants() in debug builds, for a delta small enough.
  void check_if_small() const;
  // Maps the key to the created node `id`; a carrier it displaces waits in key_carriers_.
  void map_key(std::string_view key, uint64_t id);
  // `id` no longer carries the key: a waiting carrier takes over the mapping, if any.
  void release_key(std::string_view key, uint64_t id);
  // side_threads_pay's threshold. It is the run arena's bulk size, so a merge thread's
  // own scope opens whenever its caller's is open.
  static constexpr size_t kSideThreadEdgeOps = run_arena::kMinBulkEntries;
  // The bulk merge of add_packed_edges, without the version step.
  void merge_packed_parts(std::span<const PackedEdges> parts);

  NodeMap created_nodes_;
  NodeSet deleted_nodes_;
  NodeMap modified_nodes_;
  // A large merge writes the out maps on one thread and the in maps on another, beside
  // a caller that writes the node maps: each group on cache lines of its own, so that
  // a write to one does not take another thread's line from it.
  alignas(kCacheLine) AdjacencyMap out_add_;
  AdjacencyMap out_del_;
  alignas(kCacheLine) AdjacencyMap in_add_;
  AdjacencyMap in_del_;
  alignas(kCacheLine) EdgePropMap edge_props_;
  NameMap new_labels_;
  NameMap new_etypes_;
  NameMap new_propkeys_;
  KeyMap keys_;
  KeySet deleted_keys_;
  VectorMap node_vectors_;
  // Property keys with an entry in node_vectors_ (kept so a node's deletion drops its
  // vector entries without a scan).
  std::set<uint32_t> vector_keys_;
  // Key -> created nodes carrying it other than the one keys_ maps it to (never empty).
  std::unordered_map<std::string, std::set<uint64_t>, StringHash, std::equal_to<>> key_carriers_;
  // Node id -> the edges at it that were given an entry in edge_props_ (entries erased
  // since may still be listed), so a node's deletion drops them without a scan.
  std::unordered_map<uint64_t, std::vector<EdgeKey>> edge_props_at_;
  // The deletions the maps above do not show, in the order they were made: of a node
  // created here (which leaves no trace of it), and of an id already deleted here and not
  // created since. As a pending delta's, apply() makes them again, so that the target
  // delta ends as a replay of the records leaves it: what it holds at the id is dropped,
  // and an id deleted twice in a row stays in its deleted set. As the engine's after a
  // replay, they name with the deleted set the ids whose image vectors go
  // (all_deleted_nodes()); a merge empties them. Not part of empty().
  struct UnseenDeletion {
    uint64_t id = 0;
    bool created = false;  // of a node created here
  };
  std::vector<UnseenDeletion> unseen_deletions_;
  uint64_t list_version_ = 0;
  std::optional<record::ReplicaPosition> replica_position_;
};

}  // namespace zentoq
