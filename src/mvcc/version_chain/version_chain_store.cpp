/*
 * Finds or creates the head slot of a key's chain, hands that head to an arena to insert, search
 * or prune, and turns the slot found into an answer for one reader. Nodes and edges have one chain
 * per key in a hash map, while properties and labels have a sorted list of heads under each owner.
 * Both layouts drop an entry as soon as pruning empties its chain, so a missing entry and kNoSlot
 * mean the same thing: no chain. Nothing here takes a lock, so the caller must already hold the
 * one that guards the store.
 */
#include "mvcc/version_chain/version_chain_store.h"

#include <algorithm>

namespace zentoq::mvcc {

namespace {

// A key without an entry yields kNoSlot, which the arena treats as an empty chain, so the result
// can be passed on untested.
template <typename Set, typename K>
uint32_t head_of(const Set& set, const K& key) {
  auto it = set.heads.find(key);
  return it == set.heads.end() ? kNoSlot : it->second;
}

// Binary search for the first entry whose id is not below `id`, which is also where a new entry
// belongs. With ids 3 and 7, a search for 5 lands on 7, so callers must check for the end and
// compare the id before using the entry.
template <typename Heads>
auto find_owned(Heads& heads, uint32_t id) {
  return std::lower_bound(heads.begin(), heads.end(), id, [](const auto& e, uint32_t v) { return e.first < v; });
}

template <typename Set, typename K>
uint32_t owned_head(const Set& set, const K& owner, uint32_t id) {
  auto it = set.owners.find(owner);
  if (it == set.owners.end()) return kNoSlot;
  auto p = find_owned(it->second, id);
  return p != it->second.end() && p->first == id ? p->second : kNoSlot;
}

// Creates the owner and the chain on first use. Inserting at the lower bound keeps the ids sorted,
// which the binary search and the ascending output of the visible_* lists depend on.
template <typename Set, typename K, typename P>
void owned_insert(Set& set, const K& owner, uint32_t id, P payload, uint64_t tx_id, uint64_t commit_ts) {
  detail::OwnedHeads& heads = set.owners[owner];
  auto p = find_owned(heads, id);
  if (p == heads.end() || p->first != id) {
    // The insertion may reallocate the vector, so p must take the returned iterator. The kNoSlot
    // placeholder is replaced through the reference passed to the arena below.
    p = heads.insert(p, {id, kNoSlot});
    ++set.chains;
  }
  set.arena.insert(p->second, std::move(payload), tx_id, commit_ts);
}

// A chain without a visible version gives Gone, not NoChain. If its only version is a creation at
// timestamp 5, another transaction starting at 5 fails the test 5 < 5, and falling back to the
// current state would wrongly show it the node.
template <typename P>
ChainVerdict existence(const VersionArena<P>& arena, uint32_t head, const ReadView& view, bool (*exists)(const P&)) {
  if (!arena.valid(head)) return ChainVerdict::NoChain;
  const uint32_t s = arena.first_visible(head, view);
  return arena.valid(s) && exists(arena.payload(s)) ? ChainVerdict::Present : ChainVerdict::Gone;
}

// Unlike `existence`, this reports a chain with no visible version the same way as no chain. A
// null payload is a real version, and it must stay distinct as Deleted or the reader would fall
// back to the current value.
PropView prop_view(const VersionArena<SharedValue>& arena, uint32_t head, const ReadView& view) {
  const uint32_t s = arena.first_visible(head, view);
  if (!arena.valid(s)) return {};
  const SharedValue& v = arena.payload(s);
  return v ? PropView{PropView::Kind::Value, v} : PropView{PropView::Kind::Deleted, nullptr};
}

template <typename Set, typename K>
void visible_owned_props(const Set& set, const K& owner, const ReadView& view, std::vector<VisibleProp>& out) {
  out.clear();
  auto it = set.owners.find(owner);
  if (it == set.owners.end()) return;
  for (const auto& [key_id, head] : it->second) {
    const uint32_t s = set.arena.first_visible(head, view);
    // Null values are passed on too, so the caller can hide a property that the current state
    // still has.
    if (set.arena.valid(s)) out.push_back({key_id, set.arena.payload(s)});
  }
}

template <typename Set>
void prune_flat(Set& set, const PruneRule& rule, PruneCounts& counts) {
  for (auto it = set.heads.begin(); it != set.heads.end();) {
    // The head is passed by reference because pruning may clear it. A true result means every slot
    // was freed, so the entry must go too, and later reads of the key use the current state.
    if (set.arena.prune(it->second, rule, counts)) {
      it = set.heads.erase(it);
    } else {
      ++it;
    }
  }
}

template <typename Set>
void prune_owned(Set& set, const PruneRule& rule, PruneCounts& counts) {
  for (auto it = set.owners.begin(); it != set.owners.end();) {
    detail::OwnedHeads& heads = it->second;
    size_t kept = 0;
    for (size_t i = 0; i < heads.size(); ++i) {
      if (set.arena.prune(heads[i].second, rule, counts)) {
        --set.chains;
      } else {
        // Surviving heads slide down over the removed ones. `kept` never passes `i`, so no
        // unvisited entry is overwritten and the id order holds.
        heads[kept++] = heads[i];
      }
    }
    heads.resize(kept);
    if (heads.empty()) {
      it = set.owners.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void VersionChainStore::append_node_version(uint64_t node, std::optional<std::string> key, uint64_t tx_id,
                                            uint64_t commit_ts) {
  // try_emplace leaves an existing head alone and gives a new key kNoSlot, which the arena takes
  // as an empty chain. The insert then updates the head in the map through the reference.
  auto [it, inserted] = nodes_.heads.try_emplace(node, kNoSlot);
  nodes_.arena.insert(it->second, NodePayload{std::move(key), false}, tx_id, commit_ts);
}

void VersionChainStore::append_node_delete(uint64_t node, uint64_t tx_id, uint64_t commit_ts) {
  auto [it, inserted] = nodes_.heads.try_emplace(node, kNoSlot);
  // A deletion is one more version, not the removal of the chain, so readers that began earlier
  // still reach the older versions behind it.
  nodes_.arena.insert(it->second, NodePayload{std::nullopt, true}, tx_id, commit_ts);
}

void VersionChainStore::append_edge_version(const EdgeKey& edge, bool exists, uint64_t tx_id, uint64_t commit_ts) {
  auto [it, inserted] = edges_.heads.try_emplace(edge, kNoSlot);
  edges_.arena.insert(it->second, static_cast<uint8_t>(exists ? 1 : 0), tx_id, commit_ts);
}

void VersionChainStore::append_node_prop_version(uint64_t node, uint32_t key_id, SharedValue value, uint64_t tx_id,
                                                 uint64_t commit_ts) {
  owned_insert(node_props_, node, key_id, std::move(value), tx_id, commit_ts);
}

void VersionChainStore::append_edge_prop_version(const EdgeKey& edge, uint32_t key_id, SharedValue value,
                                                 uint64_t tx_id, uint64_t commit_ts) {
  owned_insert(edge_props_, edge, key_id, std::move(value), tx_id, commit_ts);
}

void VersionChainStore::append_node_label_version(uint64_t node, uint32_t label, bool present, uint64_t tx_id,
                                                  uint64_t commit_ts) {
  owned_insert(node_labels_, node, label, present ? kLabelPresent : kLabelAbsent, tx_id, commit_ts);
}

bool VersionChainStore::has_node_chain(uint64_t node) const { return nodes_.heads.contains(node); }
bool VersionChainStore::has_edge_chain(const EdgeKey& edge) const { return edges_.heads.contains(edge); }
bool VersionChainStore::has_node_prop_chain(uint64_t node, uint32_t key_id) const {
  // This works as a presence test because every stored head names a version once its append has
  // finished.
  return owned_head(node_props_, node, key_id) != kNoSlot;
}
bool VersionChainStore::has_edge_prop_chain(const EdgeKey& edge, uint32_t key_id) const {
  return owned_head(edge_props_, edge, key_id) != kNoSlot;
}
bool VersionChainStore::has_node_label_chain(uint64_t node, uint32_t label) const {
  return owned_head(node_labels_, node, label) != kNoSlot;
}

ChainVerdict VersionChainStore::node_state(uint64_t node, const ReadView& view) const {
  // The payload type is spelled out because a lambda converts to the function pointer parameter
  // only when that type is not deduced from it.
  return existence<NodePayload>(nodes_.arena, head_of(nodes_, node), view,
                                [](const NodePayload& p) { return !p.deleted; });
}

ChainVerdict VersionChainStore::edge_state(const EdgeKey& edge, const ReadView& view) const {
  return existence<uint8_t>(edges_.arena, head_of(edges_, edge), view, [](const uint8_t& p) { return p != 0; });
}

PropView VersionChainStore::visible_node_prop(uint64_t node, uint32_t key_id, const ReadView& view) const {
  return prop_view(node_props_.arena, owned_head(node_props_, node, key_id), view);
}

PropView VersionChainStore::visible_edge_prop(const EdgeKey& edge, uint32_t key_id, const ReadView& view) const {
  return prop_view(edge_props_.arena, owned_head(edge_props_, edge, key_id), view);
}

LabelView VersionChainStore::visible_node_label(uint64_t node, uint32_t label, const ReadView& view) const {
  const uint32_t s = node_labels_.arena.first_visible(owned_head(node_labels_, node, label), view);
  if (!node_labels_.arena.valid(s)) return LabelView::NoVersion;
  return node_labels_.arena.payload(s) == kLabelPresent ? LabelView::Present : LabelView::Absent;
}

void VersionChainStore::visible_node_props(uint64_t node, const ReadView& view, std::vector<VisibleProp>& out) const {
  visible_owned_props(node_props_, node, view, out);
}

void VersionChainStore::visible_edge_props(const EdgeKey& edge, const ReadView& view,
                                           std::vector<VisibleProp>& out) const {
  visible_owned_props(edge_props_, edge, view, out);
}

void VersionChainStore::visible_node_labels(uint64_t node, const ReadView& view, std::vector<VisibleLabel>& out) const {
  out.clear();
  auto it = node_labels_.owners.find(node);
  if (it == node_labels_.owners.end()) return;
  for (const auto& [label, head] : it->second) {
    const uint32_t s = node_labels_.arena.first_visible(head, view);
    // An absent label is reported with false rather than left out, so it can override a label in
    // the current state.
    if (node_labels_.arena.valid(s)) out.push_back({label, node_labels_.arena.payload(s) == kLabelPresent});
  }
}

std::vector<Version<NodePayload>> VersionChainStore::node_chain(uint64_t node) const {
  return nodes_.arena.copy(head_of(nodes_, node));
}
std::vector<Version<uint8_t>> VersionChainStore::edge_chain(const EdgeKey& edge) const {
  return edges_.arena.copy(head_of(edges_, edge));
}
std::vector<Version<SharedValue>> VersionChainStore::node_prop_chain(uint64_t node, uint32_t key_id) const {
  return node_props_.arena.copy(owned_head(node_props_, node, key_id));
}

PruneCounts VersionChainStore::prune(uint64_t horizon, std::span<const uint64_t> readers, uint64_t max_depth) {
  // All five reservations come before the first prune, so a failed allocation leaves every set
  // unchanged. They stay sufficient because pruning frees slots but never adds any.
  nodes_.arena.reserve_free();
  edges_.arena.reserve_free();
  node_props_.arena.reserve_free();
  edge_props_.arena.reserve_free();
  node_labels_.arena.reserve_free();
  PruneCounts counts;
  // The depth cut is always on here. With max_depth 1, horizon 0, a reader starting at 5 and
  // versions at 9, 6 and 3, version 9 is kept as the newest, 6 is dropped because no reader starts
  // in (6, 9], and 3 stays because 5 lies in (3, 6].
  const PruneRule records{horizon, readers, true, std::max<uint64_t>(max_depth, 1)};
  prune_flat(nodes_, records, counts);
  prune_flat(edges_, records, counts);
  // With max_depth 0 the cut is off and only the horizon applies: at horizon 8, versions 9, 6 and
  // 3 shrink to 9 and 6, since 6 is what a reader starting at 8 sees.
  const PruneRule props{horizon, readers, max_depth != 0, max_depth};
  prune_owned(node_props_, props, counts);
  prune_owned(edge_props_, props, counts);
  prune_owned(node_labels_, props, counts);
  return counts;
}

size_t VersionChainStore::chain_count() const {
  // One owner can hold several property or label chains, so the size of `owners` would count too
  // few; `chains` is kept in step by owned_insert and prune_owned instead.
  return nodes_.heads.size() + edges_.heads.size() + node_props_.chains + edge_props_.chains + node_labels_.chains;
}

size_t VersionChainStore::version_count() const {
  return nodes_.arena.live() + edges_.arena.live() + node_props_.arena.live() + edge_props_.arena.live() +
         node_labels_.arena.live();
}

}  // namespace zentoq::mvcc
