#include "core/delta/delta_state.h"

#include <algorithm>
#include <future>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "core/wal/record.h"
#include "util/debug_checks.h"

namespace zentoq {

namespace {

// Removes `end` from the set of `node` in `map`, dropping the node's entry when its set
// becomes empty. Returns whether the element was there.
bool erase_end(DeltaState::AdjacencyMap& map, uint64_t node, EdgeEnd end) {
  auto it = map.find(node);
  if (it == map.end()) return false;
  bool erased = it->second.erase(end) != 0;
  if (it->second.empty()) map.erase(it);
  return erased;
}

bool holds_end(const DeltaState::AdjacencyMap& map, uint64_t node, EdgeEnd end) {
  auto it = map.find(node);
  return it != map.end() && it->second.contains(end);
}

const EdgeSet* set_of(const DeltaState::AdjacencyMap& map, uint64_t node) {
  auto it = map.find(node);
  return it == map.end() ? nullptr : &it->second;
}

// Below this many ops apply_edge_ops() runs them one by one: sorting buys nothing there.
constexpr size_t kBulkEdgeOps = 64;

// The ops of a bulk edge merge: EdgeOp (an add or a delete), or EdgeKey for a list of
// adds alone, which is then merged where it lies instead of being copied into ops.
bool adds(const EdgeOp& op) { return op.add; }
constexpr bool adds(const EdgeKey&) { return true; }

// The ops a bulk merge reads: size(), op i by operator[] (read at random only for the
// groups that merge op by op), and for_each(f) calling f(i, op) in list order.
template <typename Op>
class SpanOps {
 public:
  using value_type = Op;
  explicit SpanOps(std::span<const Op> ops) : ops_(ops) {}
  size_t size() const { return ops_.size(); }
  const Op& operator[](size_t i) const { return ops_[i]; }
  template <typename F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < ops_.size(); ++i) f(i, ops_[i]);
  }

 private:
  std::span<const Op> ops_;
};

// Packed additions, part after part, decoded as they are read.
class PackedOps {
 public:
  using value_type = EdgeKey;
  explicit PackedOps(std::span<const PackedEdges> parts) : parts_(parts) {
    starts_.reserve(parts.size() + 1);
    starts_.push_back(0);
    for (const PackedEdges& p : parts) starts_.push_back(starts_.back() + p.count);
  }
  size_t size() const { return starts_.back(); }
  EdgeKey operator[](size_t i) const {
    const auto part = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin() - 1);
    return entry(parts_[part].data, i - starts_[part]);
  }
  template <typename F>
  void for_each(F&& f) const {
    size_t i = 0;
    for (const PackedEdges& p : parts_) {
      for (size_t k = 0; k < p.count; ++k) f(i++, entry(p.data, k));
    }
  }

 private:
  static EdgeKey entry(const uint8_t* data, size_t k) {
    const record::EdgeTriple t = record::edge_triple_at({data + k * kPackedEdgeBytes, kPackedEdgeBytes}, 0);
    return EdgeKey{t.src, t.etype, t.dst};
  }

  std::span<const PackedEdges> parts_;
  std::vector<size_t> starts_;
};

// The ops of a batch grouped by one of their end nodes: group g holds start[g + 1] -
// start[g] ops, all at node nodes[g], and group[i] is op i's group. Groups are numbered
// in the order their nodes first appear; has_delete[g] says whether group g holds a deletion.
struct OpGroups {
  ScratchVector<uint64_t> nodes;
  ScratchVector<uint32_t> start;
  ScratchVector<uint32_t> group;
  ScratchVector<uint32_t> dense_group;
  ScratchVector<uint8_t> has_delete;
  // The merge's scratch: each group's write position, the positions of the ops of the
  // groups merged op by op in group order, and the runs built straight from the ops.
  ScratchVector<uint32_t> fill;
  ScratchVector<uint32_t> order;
  ScratchVector<EdgeEnd*> dest;
  ScratchVector<EdgeSet::Run> runs;
};

template <typename Ops>
void group_ops_by_node(const Ops& ops, bool by_dst, OpGroups& g) {
  using Op = typename Ops::value_type;
  auto node_of = [by_dst](const Op& op) { return by_dst ? op.dst : op.src; };
  g.nodes.clear();
  g.has_delete.clear();
  ScratchVector<uint32_t>& group = g.group;
  group.resize(ops.size());
  // Node ids are drawn densely from 1: when the batch's ids span not much more than it
  // has ops, an array indexed by id numbers the groups (one pass over a few bytes per
  // id) instead of a hash map.
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  ops.for_each([&](size_t, const Op& op) {
    lo = std::min(lo, node_of(op));
    hi = std::max(hi, node_of(op));
  });
  constexpr uint32_t kNoGroup = UINT32_MAX;
  const bool dense = ops.size() != 0 && hi - lo < ops.size() * 4 + 1024;
  ScratchVector<uint32_t>& dense_group = g.dense_group;
  dense_group.assign(dense ? static_cast<size_t>(hi - lo + 1) : 0, kNoGroup);
  const size_t most = dense ? std::min<uint64_t>(ops.size(), hi - lo + 1) : ops.size();
  g.nodes.reserve(most);
  g.has_delete.reserve(most);
  FlatIdMap<uint32_t> group_of;
  uint32_t last = 0;
  uint64_t previous = 0;
  ops.for_each([&](size_t i, const Op& op) {
    const uint64_t node = node_of(op);
    // A node's ops mostly come one after another (a load writes a node's edges together).
    if (i == 0 || node != previous) {
      const auto next = static_cast<uint32_t>(g.nodes.size());
      if (dense) {
        uint32_t& slot = dense_group[node - lo];
        if (slot == kNoGroup) slot = next;
        last = slot;
      } else {
        last = group_of.try_emplace(node, next).first->second;
      }
      if (last == next) {
        g.nodes.push_back(node);
        g.has_delete.push_back(0);
      }
      previous = node;
    }
    group[i] = last;
    if (!adds(op)) g.has_delete[last] = 1;
  });
  g.start.assign(g.nodes.size() + 1, 0);
  for (const uint32_t x : group) ++g.start[x + 1];
  for (size_t x = 1; x < g.start.size(); ++x) g.start[x] += g.start[x - 1];
}

// The run at `it` becomes (run - `remove`) + `insert`; both lists are sorted, disjoint
// and free of duplicates. A long run with few changes takes them in place; otherwise the
// run is rebuilt by one merge. An empty run loses its entry.
void merge_run_at(DeltaState::AdjacencyMap& map, DeltaState::AdjacencyMap::iterator it, std::span<const EdgeEnd> insert,
                  std::span<const EdgeEnd> remove) {
  EdgeSet& run = it->second;
  if ((insert.size() + remove.size()) * 8 < run.size()) {
    for (const EdgeEnd& e : remove) run.erase(e);
    for (const EdgeEnd& e : insert) run.insert(e);
  } else {
    EdgeSet::Run merged;
    merged.reserve(run.size() + insert.size());
    auto ins = insert.begin();
    auto rem = remove.begin();
    for (const EdgeEnd& e : run) {
      while (ins != insert.end() && *ins < e) merged.push_back(*ins++);
      while (rem != remove.end() && *rem < e) ++rem;
      if (rem != remove.end() && *rem == e) continue;
      if (ins != insert.end() && *ins == e) ++ins;
      merged.push_back(e);
    }
    merged.insert(merged.end(), ins, insert.end());
    run.assign_sorted(std::move(merged));
  }
  if (run.empty()) map.erase(it);
}

// merge_run_at for the node's run; a node without one gets it at the exact size.
void merge_run(DeltaState::AdjacencyMap& map, uint64_t node, std::span<const EdgeEnd> insert,
               std::span<const EdgeEnd> remove) {
  auto it = map.find(node);
  if (it == map.end()) {
    if (!insert.empty()) map.try_emplace(node).first->second.assign_sorted(EdgeSet::Run(insert.begin(), insert.end()));
    return;
  }
  merge_run_at(map, it, insert, remove);
}

}  // namespace

void DeltaState::clear() {
  ++list_version_;
  created_nodes_.clear();
  deleted_nodes_.clear();
  modified_nodes_.clear();
  out_add_.clear();
  out_del_.clear();
  in_add_.clear();
  in_del_.clear();
  edge_props_.clear();
  new_labels_.clear();
  new_etypes_.clear();
  new_propkeys_.clear();
  keys_.clear();
  deleted_keys_.clear();
  node_vectors_.clear();
  vector_keys_.clear();
  key_carriers_.clear();
  edge_props_at_.clear();
  unseen_deletions_.clear();
  replica_position_.reset();
}

bool DeltaState::empty() const {
  return created_nodes_.empty() && deleted_nodes_.empty() && modified_nodes_.empty() && out_add_.empty() &&
         out_del_.empty() && in_add_.empty() && in_del_.empty() && edge_props_.empty() && new_labels_.empty() &&
         new_etypes_.empty() && new_propkeys_.empty() && keys_.empty() && deleted_keys_.empty() &&
         node_vectors_.empty() && !replica_position_;
}

void DeltaState::reserve_created_nodes(size_t nodes) {
  created_nodes_.reserve_huge(created_nodes_.size() + nodes);
  keys_.reserve_huge(keys_.size() + nodes);
}

void DeltaState::create_node(uint64_t id, std::optional<std::string> key) {
  ++list_version_;
  if (key && key->empty()) key.reset();
  NodeRecord& rec = created_nodes_[id];
  if (rec.key && (!key || rec.key != *key)) release_key(rec.key, id);
  rec = NodeRecord{};
  if (key) {
    // Made before the maps change: a long key's block may not be had.
    KeyText text(*key);
    if (!deleted_keys_.empty()) deleted_keys_.erase(*key);
    map_key(*key, id);
    rec.key = std::move(text);
  }
  modified_nodes_.erase(id);
}

void DeltaState::map_key(std::string_view key, uint64_t id) {
  auto [it, inserted] = keys_.try_emplace(key, id);
  if (inserted || it->second == id) return;
  key_carriers_[std::string(key)].insert(std::exchange(it->second, id));
  if (auto w = key_carriers_.find(key); w != key_carriers_.end()) {
    w->second.erase(id);
    if (w->second.empty()) key_carriers_.erase(w);
  }
}

void DeltaState::release_key(std::string_view key, uint64_t id) {
  auto w = key_carriers_.find(key);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  if (it->second != id) {
    if (w != key_carriers_.end()) {
      w->second.erase(id);
      if (w->second.empty()) key_carriers_.erase(w);
    }
    return;
  }
  if (w == key_carriers_.end()) {
    keys_.erase(it);
    return;
  }
  auto newest = std::prev(w->second.end());
  it->second = *newest;
  w->second.erase(newest);
  if (w->second.empty()) key_carriers_.erase(w);
}

void DeltaState::drop_added_edges_at(uint64_t id) {
  if (auto out = out_add_.find(id); out != out_add_.end()) {
    for (const EdgeEnd& e : out->second) {
      erase_end(in_add_, e.node, {e.etype, id});
      edge_props_.erase(EdgeKey{id, e.etype, e.node});
    }
    out_add_.erase(out);
  }
  if (auto in = in_add_.find(id); in != in_add_.end()) {
    for (const EdgeEnd& e : in->second) {
      erase_end(out_add_, e.node, {e.etype, id});
      edge_props_.erase(EdgeKey{e.node, e.etype, id});
    }
    in_add_.erase(in);
  }
  // Property entries of edges at the node that this delta did not add (edges of lower
  // layers) go too: the node's edges are gone, and an edge added again later starts
  // without properties.
  if (auto at = edge_props_at_.find(id); at != edge_props_at_.end()) {
    for (const EdgeKey& e : at->second) edge_props_.erase(e);
    edge_props_at_.erase(at);
  }
}

void DeltaState::delete_node(uint64_t id) {
  ++list_version_;
  if (auto it = created_nodes_.find(id); it != created_nodes_.end()) {
    if (it->second.key) release_key(it->second.key, id);
    created_nodes_.erase(it);
    unseen_deletions_.push_back({id, true});
  } else {
    if (!deleted_nodes_.insert(id).second) unseen_deletions_.push_back({id, false});
    modified_nodes_.erase(id);
  }
  drop_added_edges_at(id);
  // The node's vectors go with it (a replay then restores none of them).
  for (uint32_t key_id : vector_keys_) node_vectors_.erase(NodeVectorKey{id, key_id});
}

NodeRecord& DeltaState::record_for_update(uint64_t id) {
  if (auto it = created_nodes_.find(id); it != created_nodes_.end()) return it->second;
  return modified_nodes_[id];
}

void DeltaState::add_node_label(uint64_t id, uint32_t label) {
  NodeRecord& rec = record_for_update(id);
  rec.labels_removed.erase(label);
  rec.labels_added.insert(label);
}

void DeltaState::remove_node_label(uint64_t id, uint32_t label) {
  bool created = created_nodes_.contains(id);
  NodeRecord& rec = record_for_update(id);
  rec.labels_added.erase(label);
  if (!created) rec.labels_removed.insert(label);
}

void DeltaState::set_node_prop(uint64_t id, uint32_t key_id, SharedValue value) {
  record_for_update(id).props.insert_or_assign(key_id, std::move(value));
}

void DeltaState::set_node_prop(uint64_t id, uint32_t key_id, PropertyValue&& value) {
  PropertyMap& props = record_for_update(id).props;
  props.insert_or_assign(key_id, share_value(std::move(value), &props, key_id));
}

void DeltaState::delete_node_prop(uint64_t id, uint32_t key_id) {
  record_for_update(id).props.insert_or_assign(key_id, nullptr);
}

std::optional<SharedVector> DeltaState::set_node_vector(uint64_t id, uint32_t key_id, SharedVector vector) {
  auto [it, inserted] = node_vectors_.try_emplace(NodeVectorKey{id, key_id}, vector);
  vector_keys_.insert(key_id);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(vector));
}

void DeltaState::add_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  ++list_version_;
  erase_end(out_del_, src, {etype, dst});
  erase_end(in_del_, dst, {etype, src});
  out_add_[src].insert({etype, dst});
  in_add_[dst].insert({etype, src});
}

void DeltaState::delete_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  ++list_version_;
  erase_end(out_add_, src, {etype, dst});
  erase_end(in_add_, dst, {etype, src});
  out_del_[src].insert({etype, dst});
  in_del_[dst].insert({etype, src});
}

namespace {

// Group positions are u32: a larger list is applied in parts, in order.
constexpr size_t kMaxMergeOps = size_t{1} << 31;

// One direction of apply_edge_ops' bulk merge: the ops grouped by their source (or, with
// `by_dst`, their destination) merged into that direction's added and deleted runs, for
// any view of ops (SpanOps, PackedOps) of at most kMaxMergeOps.
template <typename Ops>
void merge_side(const Ops& ops, DeltaState::AdjacencyMap& added, DeltaState::AdjacencyMap& deleted, bool by_dst) {
  using Op = typename Ops::value_type;
  std::vector<EdgeEnd> added_ends;
  std::vector<EdgeEnd> deleted_ends;
  // (end, list position * 2 + add): sorted, each edge's ops stay in list order.
  std::vector<std::pair<EdgeEnd, uint64_t>> mixed;
  OpGroups groups;
  auto end_of = [by_dst](const Op& op) { return EdgeEnd{op.etype, by_dst ? op.src : op.dst}; };
  group_ops_by_node(ops, by_dst, groups);
  const size_t n_groups = groups.nodes.size();
  // A batch that at least doubles a map sizes it once.
  if (n_groups > added.size()) added.reserve_huge(added.size() + n_groups);
  // A group of adds alone at a node without runs (a load's) gets its run at its exact
  // size and the ops' ends written straight into it; every other group is merged from
  // its ops' positions, gathered in `order`.
  groups.dest.assign(n_groups, nullptr);
  groups.runs.clear();
  groups.runs.reserve(n_groups);
  bool any_merged = false;
  for (size_t g = 0; g < n_groups; ++g) {
    const uint64_t node = groups.nodes[g];
    if (groups.has_delete[g] != 0 || added.contains(node) || deleted.contains(node)) {
      any_merged = true;
      continue;
    }
    EdgeSet::Run& run = groups.runs.emplace_back();
    run.resize(groups.start[g + 1] - groups.start[g]);
    groups.dest[g] = run.data();
  }
  if (any_merged) {
    groups.order.resize(ops.size());
    groups.fill.assign(groups.start.begin(), groups.start.end() - 1);
  }
  // One pass in list order: the reads are sequential, the writes land in each node's
  // run (or slot range) in turn, so a node's ends keep their list order.
  ops.for_each([&](size_t i, const Op& op) {
    const uint32_t g = groups.group[i];
    if (EdgeEnd*& d = groups.dest[g]; d != nullptr) {
      *d++ = end_of(op);
    } else {
      groups.order[groups.fill[g]++] = static_cast<uint32_t>(i);
    }
  });
  size_t next_run = 0;
  for (size_t g = 0; g < n_groups; ++g) {
    const uint64_t node = groups.nodes[g];
    if (groups.dest[g] != nullptr) {
      // Sorted, each edge once.
      EdgeSet::Run& run = groups.runs[next_run++];
      std::sort(run.begin(), run.end());
      if (auto dup = std::unique(run.begin(), run.end()); dup != run.end()) {
        run.erase(dup, run.end());
        run.shrink_to_fit();
      }
      added.try_emplace(node).first->second.assign_sorted(std::move(run));
      continue;
    }
    const std::span<const uint32_t> at(groups.order.data() + groups.start[g], groups.start[g + 1] - groups.start[g]);
    if (groups.has_delete[g] == 0) {
      EdgeSet::Run run;
      run.reserve(at.size());
      for (const uint32_t i : at) run.push_back(end_of(ops[i]));
      std::sort(run.begin(), run.end());
      run.erase(std::unique(run.begin(), run.end()), run.end());
      // Without a deleted run the ops only add to the node's added run.
      if (auto it = added.find(node); it != added.end() && !deleted.contains(node)) {
        merge_run_at(added, it, run, {});
        continue;
      }
      merge_run(added, node, run, {});
      merge_run(deleted, node, {}, run);
      continue;
    }
    // The last op per edge decides: an added edge leaves the deleted runs and enters
    // the added ones, a deleted edge the other way round, whatever came before (D5).
    mixed.clear();
    for (const uint32_t i : at) mixed.emplace_back(end_of(ops[i]), uint64_t{i} * 2 + (adds(ops[i]) ? 1 : 0));
    std::sort(mixed.begin(), mixed.end());
    added_ends.clear();
    deleted_ends.clear();
    for (size_t k = 0; k < mixed.size(); ++k) {
      if (k + 1 < mixed.size() && mixed[k + 1].first == mixed[k].first) continue;
      ((mixed[k].second & 1) != 0 ? added_ends : deleted_ends).push_back(mixed[k].first);
    }
    merge_run(added, node, added_ends, deleted_ends);
    merge_run(deleted, node, deleted_ends, added_ends);
  }
}

// `merge` on a thread of its own, for a merge of `edge_ops` ops that side_threads_pay()
// accepts: so many that the thread's scope opens exactly when the caller's is open, and
// the runs are carved from the run arena as the caller would carve them. When the
// system has no thread to give, the merge runs on the caller's thread when it waits for
// the future: a commit applies its merge in a function that must not throw, and a
// replay must not fail for want of a thread.
template <typename F>
std::future<void> on_side_thread(size_t edge_ops, F merge) {
  auto side = [merge = std::move(merge), scope_entries = run_arena::carving() ? edge_ops : 0]() mutable {
    const run_arena::BulkScope bulk(scope_entries);
    merge();
  };
  try {
    // A copy: std::async has taken what it was given when it finds no thread.
    return std::async(std::launch::async, side);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(side));
  }
}

// The bulk merge over the four edge maps. The two directions touch disjoint maps, so a
// large batch merges the in-runs on a thread of their own.
template <typename Ops>
void merge_edge_ops(const Ops& ops, DeltaState::AdjacencyMap& out_add, DeltaState::AdjacencyMap& out_del,
                    DeltaState::AdjacencyMap& in_add, DeltaState::AdjacencyMap& in_del) {
  if (!DeltaState::side_threads_pay(ops.size())) {
    merge_side(ops, out_add, out_del, false);
    merge_side(ops, in_add, in_del, true);
    return;
  }
  auto in_side = on_side_thread(ops.size(), [&] { merge_side(ops, in_add, in_del, true); });
  merge_side(ops, out_add, out_del, false);
  in_side.get();
}

template <typename Op>
void merge_edge_list(std::span<const Op> ops, DeltaState::AdjacencyMap& out_add, DeltaState::AdjacencyMap& out_del,
                     DeltaState::AdjacencyMap& in_add, DeltaState::AdjacencyMap& in_del) {
  for (size_t at = 0; at < ops.size(); at += kMaxMergeOps) {
    merge_edge_ops(SpanOps<Op>(ops.subspan(at, std::min(ops.size() - at, kMaxMergeOps))), out_add, out_del, in_add,
                   in_del);
  }
}

}  // namespace

void DeltaState::add_edges(std::vector<EdgeKey>& edges) {
  if (edges.size() < kBulkEdgeOps) {
    for (const EdgeKey& e : edges) add_edge(e.src, e.etype, e.dst);
    edges.clear();
    return;
  }
  ++list_version_;
  merge_edge_list(std::span<const EdgeKey>(edges), out_add_, out_del_, in_add_, in_del_);
  edges.clear();
}

void DeltaState::apply_edge_ops(EdgeOpList& ops) {
  if (ops.size() < kBulkEdgeOps) {
    for (const EdgeOp& op : ops) {
      if (op.add) {
        add_edge(op.src, op.etype, op.dst);
      } else {
        delete_edge(op.src, op.etype, op.dst);
      }
    }
    ops.clear();
    return;
  }
  ++list_version_;
  merge_edge_list(std::span<const EdgeOp>(ops), out_add_, out_del_, in_add_, in_del_);
  ops.clear();
}

void DeltaState::add_packed_edges(std::span<const PackedEdges> parts) {
  size_t total = 0;
  for (const PackedEdges& p : parts) total += p.count;
  if (total < kBulkEdgeOps) {
    PackedOps(parts).for_each([&](size_t, const EdgeKey& e) { add_edge(e.src, e.etype, e.dst); });
    return;
  }
  ++list_version_;
  merge_packed_parts(parts);
}

bool DeltaState::side_threads_pay(size_t edge_ops) {
  return edge_ops >= kSideThreadEdgeOps && std::thread::hardware_concurrency() > 1;
}

std::future<void> DeltaState::add_packed_edges_beside(std::span<const PackedEdges> parts) {
  ++list_version_;
  size_t total = 0;
  for (const PackedEdges& p : parts) total += p.count;
  return on_side_thread(total, [this, parts] { merge_packed_parts(parts); });
}

// Whole parts at a time, each merge within the size a merge takes.
void DeltaState::merge_packed_parts(std::span<const PackedEdges> parts) {
  size_t first = 0;
  while (first < parts.size()) {
    size_t end = first;
    size_t ops = 0;
    while (end < parts.size() && (end == first || ops + parts[end].count <= kMaxMergeOps)) ops += parts[end++].count;
    merge_edge_ops(PackedOps(parts.subspan(first, end - first)), out_add_, out_del_, in_add_, in_del_);
    first = end;
  }
}

PropertyMap& DeltaState::edge_props_for_update(const EdgeKey& edge) {
  auto [it, inserted] = edge_props_.try_emplace(edge);
  if (inserted) {
    edge_props_at_[edge.src].push_back(edge);
    if (edge.dst != edge.src) edge_props_at_[edge.dst].push_back(edge);
  }
  return it->second;
}

void DeltaState::set_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id, SharedValue value) {
  edge_props_for_update(EdgeKey{src, etype, dst}).insert_or_assign(key_id, std::move(value));
}

void DeltaState::delete_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id) {
  edge_props_for_update(EdgeKey{src, etype, dst}).insert_or_assign(key_id, nullptr);
}

void DeltaState::define_label(uint32_t id, std::string name) { new_labels_.insert_or_assign(id, std::move(name)); }
void DeltaState::define_etype(uint32_t id, std::string name) { new_etypes_.insert_or_assign(id, std::move(name)); }
void DeltaState::define_propkey(uint32_t id, std::string name) { new_propkeys_.insert_or_assign(id, std::move(name)); }

void DeltaState::merge_record(uint64_t id, const NodeRecord& rec) {
  for (uint32_t l : rec.labels_added) add_node_label(id, l);
  for (uint32_t l : rec.labels_removed) remove_node_label(id, l);
  for (const auto& [k, v] : rec.props) {
    if (v) {
      set_node_prop(id, k, v);
    } else {
      delete_node_prop(id, k);
    }
  }
}

namespace {

// Deltas up to this many nodes and edges are walked whole after each apply() in debug
// builds; bigger ones (long test campaigns) are not, so the walk never dominates.
constexpr size_t kCheckedDeltaSize = 4096;

}  // namespace

void DeltaState::check_invariants() const {
  auto broken = [](std::string_view what, uint64_t id) {
    panic(fmt::format("delta invariant broken: {} (node {})", what, id));
  };
  for (const auto& [id, rec] : modified_nodes_) {
    if (created_nodes_.contains(id)) broken("a modified node is also a created one", id);
  }
  for (const auto& [id, rec] : created_nodes_) {
    if (!rec.labels_removed.empty()) broken("a created node has labels removed", id);
  }
  // Each out-edge map is mirrored exactly by its in-edge map; no edge is both added and
  // deleted.
  auto mirrored = [&](const AdjacencyMap& out, const AdjacencyMap& in, std::string_view what) {
    size_t out_count = 0;
    size_t in_count = 0;
    for (const auto& [src, ends] : out) {
      out_count += ends.size();
      for (const EdgeEnd& e : ends) {
        auto back = in.find(e.node);
        if (back == in.end() || !back->second.contains(EdgeEnd{e.etype, src})) broken(what, src);
      }
    }
    for (const auto& [dst, ends] : in) in_count += ends.size();
    if (out_count != in_count) broken(what, 0);
  };
  mirrored(out_add_, in_add_, "an added edge is not mirrored by the in-edge map");
  mirrored(out_del_, in_del_, "a deleted edge is not mirrored by the in-edge map");
  for (const auto& [src, ends] : out_add_) {
    auto del = out_del_.find(src);
    if (del == out_del_.end()) continue;
    for (const EdgeEnd& e : ends) {
      if (del->second.contains(e)) broken("an edge is both added and deleted", src);
    }
  }
  for (const auto& [key, id] : keys_) {
    auto it = created_nodes_.find(id);
    if (it == created_nodes_.end() || it->second.key != key) broken("a key maps to a node that does not carry it", id);
  }
  // D8's waiting carriers: created nodes that carry the key, other than the mapped one.
  for (const auto& [key, carriers] : key_carriers_) {
    auto mapped = keys_.find(key);
    if (carriers.empty() || mapped == keys_.end()) broken("a key has waiting carriers but no mapped one", 0);
    for (uint64_t id : carriers) {
      auto it = created_nodes_.find(id);
      if (id == mapped->second) broken("the mapped carrier of a key also waits for it", id);
      if (it == created_nodes_.end() || it->second.key != key) broken("a waiting carrier does not carry its key", id);
    }
  }
}

void DeltaState::check_if_small() const {
  if constexpr (kDebugChecks) {
    if (created_nodes_.size() + modified_nodes_.size() + out_add_.size() + out_del_.size() <= kCheckedDeltaSize) {
      check_invariants();
    }
  }
}

void DeltaState::apply(const DeltaState& pending) {
  if (&pending == this) return;
  for (const auto& [id, name] : pending.new_labels_) define_label(id, name);
  for (const auto& [id, name] : pending.new_etypes_) define_etype(id, name);
  for (const auto& [id, name] : pending.new_propkeys_) define_propkey(id, name);

  // Deletions first: an id both deleted and created in the pending delta is a node that
  // was replaced there, and must come out of the merge as the new node.
  for (uint64_t id : pending.deleted_nodes_) delete_node(id);
  // The deletions the pending maps do not show, made again as a replay makes them: one
  // of a node created there drops what this delta holds at the id (edges added at it,
  // their properties, changes recorded while no node had the id); a repeated one leaves
  // the id in the deleted set.
  for (const UnseenDeletion& d : pending.unseen_deletions_) {
    if (d.created) create_node(d.id, std::nullopt);
    delete_node(d.id);
  }
  for (const auto& [id, rec] : pending.created_nodes_) {
    create_node(id, rec.key.text());
    merge_record(id, rec);
  }
  for (const auto& [id, rec] : pending.modified_nodes_) merge_record(id, rec);

  // A pending edge is never both added and deleted, so the order of the ops is free.
  EdgeOpList ops;
  for (const auto& [src, ends] : pending.out_add_) {
    for (const EdgeEnd& e : ends) ops.push_back(EdgeOp{src, e.node, e.etype, true});
  }
  for (const auto& [src, ends] : pending.out_del_) {
    for (const EdgeEnd& e : ends) ops.push_back(EdgeOp{src, e.node, e.etype, false});
  }
  apply_edge_ops(ops);
  for (const auto& [edge, props] : pending.edge_props_) {
    PropertyMap& mine = edge_props_for_update(edge);
    for (const auto& [k, v] : props) mine.insert_or_assign(k, v);
  }

  // The pending key map names, for a key several created nodes carry, the one created
  // last; the creations above ran in map order, so the pending choice is restored here.
  for (const auto& [key, id] : pending.keys_) map_key(key, id);
  for (const auto& key : pending.deleted_keys_) deleted_keys_.insert(key);
  if (pending.replica_position_) replica_position_ = pending.replica_position_;
  // Only a pending delta's list is read.
  unseen_deletions_.clear();
  check_if_small();
}

bool DeltaState::holds_only_names() const {
  return created_nodes_.empty() && deleted_nodes_.empty() && modified_nodes_.empty() && out_add_.empty() &&
         out_del_.empty() && in_add_.empty() && in_del_.empty() && edge_props_.empty() && keys_.empty() &&
         deleted_keys_.empty() && node_vectors_.empty();
}

void DeltaState::apply(DeltaState&& pending) {
  if (&pending == this) return;
  if (!holds_only_names()) {
    apply(std::as_const(pending));
    pending.clear();
    return;
  }
  NameMap labels = std::move(new_labels_);
  NameMap etypes = std::move(new_etypes_);
  NameMap propkeys = std::move(new_propkeys_);
  const uint64_t version = list_version_;
  std::optional<record::ReplicaPosition> position = std::move(replica_position_);
  *this = std::move(pending);
  list_version_ = version + 1;
  pending.clear();
  if (!replica_position_) replica_position_ = std::move(position);
  for (auto& [id, name] : labels) new_labels_.try_emplace(id, std::move(name));
  for (auto& [id, name] : etypes) new_etypes_.try_emplace(id, std::move(name));
  for (auto& [id, name] : propkeys) new_propkeys_.try_emplace(id, std::move(name));
  // The merge leaves node vectors out (commit hands them to the vector stores), and this
  // delta held nothing the pending one's unseen deletions would drop.
  node_vectors_.clear();
  unseen_deletions_.clear();
  check_if_small();
}

const NodeRecord* DeltaState::get_node(uint64_t id) const {
  if (auto it = created_nodes_.find(id); it != created_nodes_.end()) return &it->second;
  if (auto it = modified_nodes_.find(id); it != modified_nodes_.end()) return &it->second;
  return nullptr;
}

bool DeltaState::has_added_edge(uint64_t src, uint32_t etype, uint64_t dst) const {
  return holds_end(out_add_, src, {etype, dst});
}

bool DeltaState::has_deleted_edge(uint64_t src, uint32_t etype, uint64_t dst) const {
  return holds_end(out_del_, src, {etype, dst});
}

DeltaState::NodeSet DeltaState::all_deleted_nodes() const {
  NodeSet ids = deleted_nodes_;
  for (const UnseenDeletion& d : unseen_deletions_) {
    if (d.created) ids.insert(d.id);
  }
  return ids;
}

bool DeltaState::drops_lower_vectors(uint64_t id) const {
  if (deleted_nodes_.contains(id)) return true;
  for (const UnseenDeletion& d : unseen_deletions_) {
    if (d.created && d.id == id) return true;
  }
  return false;
}

const EdgeSet* DeltaState::out_added(uint64_t node) const { return set_of(out_add_, node); }
const EdgeSet* DeltaState::out_deleted(uint64_t node) const { return set_of(out_del_, node); }
const EdgeSet* DeltaState::in_added(uint64_t node) const { return set_of(in_add_, node); }

const PropertyMap* DeltaState::edge_props_of(uint64_t src, uint32_t etype, uint64_t dst) const {
  auto it = edge_props_.find(EdgeKey{src, etype, dst});
  return it == edge_props_.end() ? nullptr : &it->second;
}

std::optional<uint64_t> DeltaState::node_for_key(std::string_view key) const {
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

const std::set<uint64_t>* DeltaState::key_carriers(std::string_view key) const {
  auto it = key_carriers_.find(key);
  return it == key_carriers_.end() ? nullptr : &it->second;
}

DeltaSizes DeltaState::sizes(bool count_edge_pairs) const {
  DeltaSizes n;
  n.created_nodes = created_nodes_.size();
  n.deleted_nodes = deleted_nodes_.size();
  n.modified_nodes = modified_nodes_.size();
  n.out_added_nodes = out_add_.size();
  n.in_added_nodes = in_add_.size();
  if (count_edge_pairs) {
    for (const AdjacencyMap* map : {&out_add_, &out_del_, &in_add_, &in_del_}) {
      for (const auto& [node, set] : *map) n.edge_pairs += set.size();
    }
  }
  n.edge_props = edge_props_.size();
  n.keys = keys_.size();
  n.new_labels = new_labels_.size();
  n.new_etypes = new_etypes_.size();
  n.new_propkeys = new_propkeys_.size();
  return n;
}

}  // namespace zentoq
