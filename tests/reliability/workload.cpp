/*
 * Generates reproducible transactions and runs each against both an in-memory model and a real
 * database. A plan depends only on the seed, the namespace and the model after the transactions
 * before it, so any state can be rebuilt by replaying from the start. Each planned transaction
 * also writes its index to the namespace's meta node, from which the number of transactions in a
 * database is later read. The remaining functions turn a database back into a graph, cut out one
 * namespace and describe how it differs from the model.
 */
#include "reliability/workload.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace zentoq::reliability {

namespace {

// splitmix64: a tiny deterministic generator, seeded per (session, transaction, use).
struct Rng {
  uint64_t s;
  // The salt sits in the top byte, so the planned transaction (salt 1) and the ghost (salt 2) of
  // one index start from different states.
  Rng(uint64_t seed, uint64_t index, uint64_t salt) : s(seed ^ (index * 0x9E3779B97F4A7C15ull) ^ (salt << 56)) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // An n of 0 gives 0 without drawing a number. chance(1, 5) draws from 0 to 4 and holds for 0
  // alone, so about one time in five.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  bool chance(uint64_t num, uint64_t den) { return below(den) < num; }
};

constexpr uint32_t kTxProp = 2;     // index of the transaction that created the node
constexpr uint32_t kValueProp = 3;  // a value of varying type and size
constexpr uint32_t kTouchProp = 4;  // overwritten by later transactions
constexpr uint32_t kChainEdge = 1;  // between the nodes of one transaction
constexpr uint32_t kLinkEdge = 2;   // from an older node to a new one

// `big` allows one value large enough to span WAL pages, and is cleared when it is used:
// a transaction must fit the smallest WAL region of the campaigns.
PropertyValue value_for(Rng& r, uint64_t i, bool& big) {
  switch (r.below(8)) {
    case 0:
      return PropertyValue::null();
    case 1:
      return PropertyValue::of_bool(r.chance(1, 2));
    case 2:
      // The range is -500.0 to 499.999 in steps of a thousandth.
      return PropertyValue::of_float(static_cast<double>(r.below(1000000)) / 1000.0 - 500.0);
    case 3:
      return PropertyValue::of_vector({1.0f, -2.5f, static_cast<float>(i), 0.125f});
    case 4:
      // Once big is cleared the test stops before drawing, and the case falls through to a short
      // string. The long strings run from 3000 to 8999 bytes of one letter chosen by the
      // transaction index.
      if (big && r.chance(1, 3)) {
        big = false;
        return PropertyValue::of_string(std::string(3000 + r.below(6000), static_cast<char>('a' + i % 26)));
      }
      [[fallthrough]];
    case 5:
      return PropertyValue::of_string(fmt::format("v{}-{}", i, r.below(1000)));
    default:
      // The shift leaves at most 2^63 - 1, so the cast cannot turn negative and changing the sign
      // cannot overflow.
      return PropertyValue::of_int(static_cast<int64_t>(r.next() >> 1) * (r.chance(1, 2) ? -1 : 1));
  }
}

std::string meta_key(const std::string& ns) { return ns + "meta"; }

// The meta node is left out, so a random pick can never delete it or overwrite the index it holds.
std::vector<std::string> live_keys(const Graph& g, const std::string& ns) {
  std::vector<std::string> keys;
  keys.reserve(g.nodes.size());
  const std::string meta = meta_key(ns);
  for (const auto& [k, _] : g.nodes) {
    if (k != meta) keys.push_back(k);
  }
  return keys;
}

Op create(std::string key) { return Op{OpKind::Create, std::move(key), {}, 0, 0, {}}; }
// For a node the property key goes in num; for an edge num is the edge type and prop the property
// key. Model::apply and run_ops both rely on this.
Op set_prop(std::string key, uint32_t prop, PropertyValue v) {
  return Op{OpKind::SetProp, std::move(key), {}, prop, 0, std::move(v)};
}
Op edge_op(OpKind k, const Edge& e, uint32_t prop = 0, PropertyValue v = {}) {
  return Op{k, std::get<0>(e), std::get<2>(e), std::get<1>(e), prop, std::move(v)};
}

}  // namespace

// Has to give the same result as run_ops has on the database, operation for operation, since the
// two graphs are compared for equality afterwards.
void Model::apply(const TxPlan& tx) {
  for (const Op& op : tx.ops) {
    switch (op.kind) {
      case OpKind::Create:
        graph.nodes[op.a];
        // The key is in use again, so plan_tx must not pick it as a deleted one and create a
        // second node with it.
        std::erase(deleted_keys, op.a);
        break;
      case OpKind::SetProp:
        graph.nodes[op.a][op.num] = op.value;
        break;
      case OpKind::DelProp:
        graph.nodes[op.a].erase(op.num);
        break;
      case OpKind::AddEdge:
        graph.edges.emplace(op.a, op.num, op.b);
        break;
      case OpKind::DelEdge:
        graph.edges.erase(Edge{op.a, op.num, op.b});
        graph.edge_props.erase(Edge{op.a, op.num, op.b});
        break;
      case OpKind::SetEdgeProp:
        graph.edge_props[Edge{op.a, op.num, op.b}][op.prop] = op.value;
        break;
      case OpKind::DelEdgeProp:
        if (auto it = graph.edge_props.find(Edge{op.a, op.num, op.b}); it != graph.edge_props.end()) {
          it->second.erase(op.prop);
          // read_graph records only edges that have properties, so an empty map left here would
          // count as a difference. It also lets plan_tx take the first property of any entry
          // without a check.
          if (it->second.empty()) graph.edge_props.erase(it);
        }
        break;
      case OpKind::DelNode: {
        graph.nodes.erase(op.a);
        // Deleting a node takes the edges at both its ends along, with their properties.
        auto touches = [&](const Edge& e) { return std::get<0>(e) == op.a || std::get<2>(e) == op.a; };
        std::erase_if(graph.edges, touches);
        std::erase_if(graph.edge_props, [&](const auto& entry) { return touches(entry.first); });
        deleted_keys.push_back(op.a);
        break;
      }
      case OpKind::Label:
        graph.labels.insert(op.a);
        break;
    }
  }
  applied = tx.index + 1;
}

// Every choice is drawn from one generator in a fixed order, so adding, removing or moving a draw
// changes the rest of the plan. The operations are ordered too: nodes are created before edges
// name them, and deletions of existing nodes come after everything that may touch those nodes.
TxPlan plan_tx(const Model& m) {
  const uint64_t i = m.applied;
  Rng r(m.seed, i, 1);
  TxPlan tx;
  tx.ns = m.ns;
  tx.index = i;
  // Indexes 5, 14, 23 and so on ask for a bulk load.
  tx.bulk = i % 9 == 5;
  const std::vector<std::string> live = live_keys(m.graph, m.ns);
  const std::string meta = meta_key(m.ns);
  // The list must not be empty, since index 0 would then be read from nothing; the callers check
  // live first.
  auto pick = [&](const std::vector<std::string>& from) -> const std::string& { return from[r.below(from.size())]; };

  if (!m.graph.nodes.contains(meta)) tx.ops.push_back(create(meta));
  // A key whose node an earlier transaction deleted names a new node now.
  if (!m.deleted_keys.empty() && r.chance(1, 5)) {
    const std::string& k = m.deleted_keys[r.below(m.deleted_keys.size())];
    tx.ops.push_back(create(k));
    tx.ops.push_back(set_prop(k, kTxProp, PropertyValue::of_int(static_cast<int64_t>(i))));
  }
  // One time in twelve 6 to 15 new nodes, otherwise 1 to 3. There is always at least one, because
  // the link edge below names node 0 of this transaction.
  const uint64_t fresh = r.chance(1, 12) ? 6 + r.below(10) : 1 + r.below(3);
  // Shared by all values of the transaction, so at most one of them is large.
  bool big = true;
  for (uint64_t j = 0; j < fresh; ++j) {
    std::string k = fmt::format("{}n{}.{}", m.ns, i, j);
    tx.ops.push_back(create(k));
    tx.ops.push_back(set_prop(k, kTxProp, PropertyValue::of_int(static_cast<int64_t>(i))));
    tx.ops.push_back(set_prop(k, kValueProp, value_for(r, i, big)));
    if (j > 0) {
      const Edge chain{fmt::format("{}n{}.{}", m.ns, i, j - 1), kChainEdge, k};
      tx.ops.push_back(edge_op(OpKind::AddEdge, chain));
      if (r.chance(1, 2)) tx.ops.push_back(edge_op(OpKind::SetEdgeProp, chain, kValueProp, value_for(r, i, big)));
    }
  }
  // Written in the same transaction as the rest, so the index in the database tells whether this
  // transaction took effect.
  tx.ops.push_back(set_prop(meta, kMetaProp, PropertyValue::of_int(static_cast<int64_t>(i))));
  if (!live.empty()) {
    tx.ops.push_back(edge_op(OpKind::AddEdge, Edge{pick(live), kLinkEdge, fmt::format("{}n{}.0", m.ns, i)}));
    tx.ops.push_back(set_prop(pick(live), kTouchProp, PropertyValue::of_int(static_cast<int64_t>(i))));
    if (r.chance(1, 4)) tx.ops.push_back(Op{OpKind::DelProp, pick(live), {}, kValueProp, 0, {}});
  }
  // Edges that have properties get them overwritten or removed. Edges are never added
  // again once deleted, so an edge's properties are those set since it was added.
  if (!m.graph.edge_props.empty() && r.chance(1, 2)) {
    auto it = m.graph.edge_props.begin();
    std::advance(it, static_cast<long>(r.below(m.graph.edge_props.size())));
    if (r.chance(1, 3)) {
      // Removes the property that comes first in the edge's map; the map has at least one, as
      // Model::apply drops empty ones.
      tx.ops.push_back(edge_op(OpKind::DelEdgeProp, it->first, it->second.begin()->first));
    } else {
      tx.ops.push_back(
          edge_op(OpKind::SetEdgeProp, it->first, kTouchProp, PropertyValue::of_int(static_cast<int64_t>(i))));
    }
  }
  if (!m.graph.edges.empty() && r.chance(1, 3)) {
    auto it = m.graph.edges.begin();
    std::advance(it, static_cast<long>(r.below(m.graph.edges.size())));
    // This follows the property changes because it may pick the same edge, which must still exist
    // when its properties are changed.
    tx.ops.push_back(edge_op(OpKind::DelEdge, *it));
  }
  // Deletions keep the graph small over long campaigns.
  const uint64_t deletions = live.size() > 150 ? 3 : (live.size() > 4 && r.chance(1, 3) ? 1 : 0);
  // Picks may repeat, so above 150 live nodes between one and three are deleted. A key must be
  // deleted once only, as a second operation would name a node that is already gone.
  std::set<std::string> gone;
  for (uint64_t d = 0; d < deletions; ++d) {
    const std::string& k = pick(live);
    if (gone.insert(k).second) tx.ops.push_back(Op{OpKind::DelNode, k, {}, 0, 0, {}});
  }
  // label_candidates repeats this rule and this name format, so the two must change together.
  if (i % 10 == 0) tx.ops.push_back(Op{OpKind::Label, fmt::format("{}L{}", m.ns, i), {}, 0, 0, {}});
  return tx;
}

// Plans a transaction meant to be rolled back. Its nodes have keys that plan_tx does not use and
// its integers are -1, so whatever survives the rollback stands out against the model.
TxPlan plan_ghost_tx(const Model& m) {
  const uint64_t i = m.applied;
  Rng r(m.seed, i, 2);
  TxPlan tx;
  tx.ns = m.ns;
  tx.index = i;
  const std::vector<std::string> live = live_keys(m.graph, m.ns);
  const std::string meta = meta_key(m.ns);
  for (uint64_t j = 0; j < 2; ++j) {
    std::string k = fmt::format("{}ghost{}.{}", m.ns, i, j);
    tx.ops.push_back(create(k));
    tx.ops.push_back(set_prop(k, kTxProp, PropertyValue::of_int(-1)));
  }
  // Unlike plan_tx, a ghost does not create the meta node, so before the first transaction there
  // is nothing to set.
  if (m.graph.nodes.contains(meta)) tx.ops.push_back(set_prop(meta, kMetaProp, PropertyValue::of_int(-1)));
  if (!live.empty()) {
    const std::string& victim = live[r.below(live.size())];
    tx.ops.push_back(edge_op(OpKind::AddEdge, Edge{victim, kLinkEdge, fmt::format("{}ghost{}.0", m.ns, i)}));
    tx.ops.push_back(set_prop(victim, kTouchProp, PropertyValue::of_int(-1)));
    // This may pick the victim itself, which works because no later operation names it.
    tx.ops.push_back(Op{OpKind::DelNode, live[r.below(live.size())], {}, 0, 0, {}});
  }
  return tx;
}

void ModelCache::reset() {
  cur_ = Model{};
  cur_.seed = seed_;
  cur_.ns = ns_;
}

// Going back means starting over: from 12, at(10) replays transactions 0 to 9, while at(15) only
// adds 12, 13 and 14. The reference is to the cache's own model, so the next call may change what
// it shows.
const Model& ModelCache::at(uint64_t applied) {
  if (applied < cur_.applied) reset();
  while (cur_.applied < applied) cur_.apply(plan_tx(cur_));
  return cur_;
}

namespace {

// Stops at the first failing operation and leaves the transaction open; rolling back is up to the
// caller.
Status run_ops(SingleFileDb& db, const TxPlan& tx) {
  std::unordered_map<std::string, uint64_t> ids;
  auto resolve = [&](const std::string& key) -> Result<uint64_t> {
    // Nodes created by this transaction are found here first, and only other keys are looked up in
    // the database.
    if (auto it = ids.find(key); it != ids.end()) return it->second;
    if (auto id = db.get_node_by_key(key)) return *id;
    return fail(DbError::internal(fmt::format("workload: no node has key {}", key)));
  };
  for (const Op& op : tx.ops) {
    switch (op.kind) {
      case OpKind::Create: {
        ZQ_TRY_ASSIGN(uint64_t id, db.create_node(op.a));
        ids[op.a] = id;
        break;
      }
      case OpKind::SetProp: {
        ZQ_TRY_ASSIGN(uint64_t id, resolve(op.a));
        ZQ_TRY(db.set_node_prop(id, op.num, op.value));
        break;
      }
      case OpKind::DelProp: {
        ZQ_TRY_ASSIGN(uint64_t id, resolve(op.a));
        ZQ_TRY(db.delete_node_prop(id, op.num));
        break;
      }
      case OpKind::AddEdge:
      case OpKind::DelEdge:
      case OpKind::SetEdgeProp:
      case OpKind::DelEdgeProp: {
        ZQ_TRY_ASSIGN(uint64_t src, resolve(op.a));
        ZQ_TRY_ASSIGN(uint64_t dst, resolve(op.b));
        if (op.kind == OpKind::AddEdge) ZQ_TRY(db.add_edge(src, op.num, dst));
        if (op.kind == OpKind::DelEdge) ZQ_TRY(db.delete_edge(src, op.num, dst));
        if (op.kind == OpKind::SetEdgeProp) ZQ_TRY(db.set_edge_prop(src, op.num, dst, op.prop, op.value));
        if (op.kind == OpKind::DelEdgeProp) ZQ_TRY(db.delete_edge_prop(src, op.num, dst, op.prop));
        break;
      }
      case OpKind::DelNode: {
        ZQ_TRY_ASSIGN(uint64_t id, resolve(op.a));
        ZQ_TRY(db.delete_node(id));
        // Without this a later use of the key would resolve to the id of the deleted node.
        ids.erase(op.a);
        break;
      }
      case OpKind::Label:
        ZQ_TRY(db.get_or_create_label(op.a));
        break;
    }
  }
  return {};
}

}  // namespace

TxOutcome run_tx(SingleFileDb& db, const TxPlan& tx) {
  // Bulk loads are refused with MVCC on: the same writes then go through an ordinary
  // transaction.
  if (auto b = db.begin(false, tx.bulk && !db.mvcc_enabled()); !b) return {fail(std::move(b).error()), false};
  if (auto st = run_ops(db, tx); !st) {
    (void)db.rollback();
    return {std::move(st), false};
  }
  auto c = db.commit();
  if (c) return {{}, true};
  // A commit that reports an error may still have taken effect, so the database is asked: for
  // index 7, a stored 7 means it did, while a stored 6 or no index means it did not.
  return {fail(std::move(c).error()), last_applied(db, tx.ns) == tx.index};
}

// An error from an operation is returned after the rollback; otherwise the result is that of the
// rollback itself.
Status run_ghost_tx(SingleFileDb& db, const TxPlan& tx) {
  ZQ_TRY(db.begin());
  if (auto st = run_ops(db, tx); !st) {
    (void)db.rollback();
    return st;
  }
  return db.rollback();
}

std::optional<uint64_t> last_applied(const SingleFileDb& db, const std::string& ns) {
  auto id = db.get_node_by_key(meta_key(ns));
  if (!id) return std::nullopt;
  auto props = db.get_node_props(*id);
  if (!props) return std::nullopt;
  auto it = props->find(kMetaProp);
  // A missing, non-integer or negative value counts as no transaction at all. The -1 of a ghost
  // falls under this, so a ghost that survived reads as a count of 0.
  if (it == props->end() || !it->second.as_int() || *it->second.as_int() < 0) return std::nullopt;
  return static_cast<uint64_t>(*it->second.as_int());
}

// Adds the labels that the next 40 transactions could ask for, since one that never committed may
// have left its label behind. With 12 applied, the range 12 to 51 adds the names for 20, 30, 40
// and 50.
std::set<std::string> label_candidates(const Model& model) {
  std::set<std::string> names = model.graph.labels;
  for (uint64_t i = model.applied; i < model.applied + 40; ++i) {
    if (i % 10 == 0) names.insert(fmt::format("{}L{}", model.ns, i));
  }
  return names;
}

// Matching is by prefix, so no namespace may be the start of another's names. An edge with just
// one end inside is kept, so a link between namespaces shows up as a difference.
Graph slice(const Graph& g, const std::string& ns) {
  if (ns.empty()) return g;
  auto mine = [&](const std::string& name) { return name.starts_with(ns); };
  Graph out;
  for (const auto& [k, p] : g.nodes) {
    if (mine(k)) out.nodes.emplace(k, p);
  }
  for (const Edge& e : g.edges) {
    if (mine(std::get<0>(e)) || mine(std::get<2>(e))) out.edges.insert(e);
  }
  for (const auto& [e, p] : g.edge_props) {
    if (mine(std::get<0>(e)) || mine(std::get<2>(e))) out.edge_props.emplace(e, p);
  }
  for (const std::string& l : g.labels) {
    if (mine(l)) out.labels.insert(l);
  }
  return out;
}

// Besides reading the graph it checks that the engine agrees with itself: keys are unique and lead
// back to their nodes, edges join listed nodes and appear once, and the edges of each node match
// the full list. The first contradiction is returned as an error.
Result<Graph> read_graph(const SingleFileDb& db, const std::set<std::string>& label_names) {
  Graph g;
  std::unordered_map<uint64_t, std::string> key_of;
  const std::vector<uint64_t> ids = db.node_ids();
  for (uint64_t id : ids) {
    auto key = db.get_node_key(id);
    if (!key) return fail(DbError::internal(fmt::format("node {} has no key", id)));
    auto props = db.get_node_props(id);
    if (!props) return fail(DbError::internal(fmt::format("node {} is listed but has no properties", id)));
    if (g.nodes.contains(*key)) return fail(DbError::internal(fmt::format("two nodes have key {}", *key)));
    if (db.get_node_by_key(*key) != id)
      return fail(DbError::internal(fmt::format("key {} does not find node {}", *key, id)));
    g.nodes[*key] = Props(props->begin(), props->end());
    key_of[id] = *key;
  }
  std::map<uint64_t, std::vector<EdgeEnd>> out, in;
  for (const EdgeKey& e : db.list_edges()) {
    auto s = key_of.find(e.src);
    auto d = key_of.find(e.dst);
    if (s == key_of.end() || d == key_of.end()) {
      return fail(
          DbError::internal(fmt::format("edge {}-{}->{} names a node that is not listed", e.src, e.etype, e.dst)));
    }
    if (!g.edges.emplace(s->second, e.etype, d->second).second) {
      return fail(DbError::internal(fmt::format("edge {}-{}->{} is listed twice", e.src, e.etype, e.dst)));
    }
    if (auto props = db.get_edge_props(e.src, e.etype, e.dst); props && !props->empty()) {
      g.edge_props[Edge{s->second, e.etype, d->second}] = Props(props->begin(), props->end());
    }
    out[e.src].push_back(EdgeEnd{e.etype, e.dst});
    in[e.dst].push_back(EdgeEnd{e.etype, e.src});
  }
  for (uint64_t id : ids) {
    // A node without edges gets an empty list here, so the engine must report none for it either.
    // The engine's lists are compared as returned, so they have to come in sorted order.
    std::vector<EdgeEnd>& want_out = out[id];
    std::vector<EdgeEnd>& want_in = in[id];
    std::sort(want_out.begin(), want_out.end());
    std::sort(want_in.begin(), want_in.end());
    if (db.get_out_edges(id) != want_out)
      return fail(DbError::internal(fmt::format("out-edges of node {} differ from the edge list", id)));
    if (db.get_in_edges(id) != want_in)
      return fail(DbError::internal(fmt::format("in-edges of node {} differ from the edge list", id)));
  }
  // Only the names passed in are looked up, so a label outside that set goes unnoticed.
  for (const std::string& name : label_names) {
    if (db.get_label_id(name)) g.labels.insert(name);
  }
  return g;
}

namespace {

// Shortens values for messages: a string over 24 bytes shows its first 12 and its size, and a
// vector only its length. Two different values can therefore print alike.
std::string value_text(const PropertyValue& v) {
  if (v.is_null()) return "null";
  if (auto b = v.as_bool()) return *b ? "true" : "false";
  if (auto i = v.as_int()) return fmt::format("{}", *i);
  if (auto f = v.as_float()) return fmt::format("{}", *f);
  if (auto s = v.as_string())
    return s->size() > 24 ? fmt::format("\"{}...\"({} bytes)", s->substr(0, 12), s->size()) : fmt::format("\"{}\"", *s);
  if (auto vec = v.as_vector()) return fmt::format("vector[{}]", vec->size());
  return "?";
}

std::string props_text(const Props& p) {
  std::string s = "{";
  for (const auto& [k, v] : p) s += fmt::format("{}{}: {}", s.size() > 1 ? ", " : "", k, value_text(v));
  return s + "}";
}

std::string edge_text(const Edge& e) {
  return fmt::format("{}-{}->{}", std::get<0>(e), std::get<1>(e), std::get<2>(e));
}

}  // namespace

// Goes through nodes, edges, edge properties and labels in turn, first what is missing or changed
// and then what is unexpected.
std::string describe_difference(const Graph& want, const Graph& got) {
  std::vector<std::string> lines;
  constexpr size_t kMax = 8;
  for (const auto& [k, p] : want.nodes) {
    if (lines.size() >= kMax) break;
    auto it = got.nodes.find(k);
    if (it == got.nodes.end()) {
      lines.push_back(fmt::format("missing node {}", k));
    } else if (it->second != p) {
      lines.push_back(fmt::format("node {}: want {} got {}", k, props_text(p), props_text(it->second)));
    }
  }
  for (const auto& [k, p] : got.nodes) {
    if (lines.size() >= kMax) break;
    if (!want.nodes.contains(k)) lines.push_back(fmt::format("unexpected node {} {}", k, props_text(p)));
  }
  for (const Edge& e : want.edges) {
    if (lines.size() >= kMax) break;
    if (!got.edges.contains(e)) lines.push_back("missing edge " + edge_text(e));
  }
  for (const Edge& e : got.edges) {
    if (lines.size() >= kMax) break;
    if (!want.edges.contains(e)) lines.push_back("unexpected edge " + edge_text(e));
  }
  for (const auto& [e, p] : want.edge_props) {
    if (lines.size() >= kMax) break;
    auto it = got.edge_props.find(e);
    if (it == got.edge_props.end() || it->second != p) {
      lines.push_back(fmt::format("edge {}: want {} got {}", edge_text(e), props_text(p),
                                  it == got.edge_props.end() ? "{}" : props_text(it->second)));
    }
  }
  for (const auto& [e, p] : got.edge_props) {
    if (lines.size() >= kMax) break;
    if (!want.edge_props.contains(e))
      lines.push_back(fmt::format("edge {}: unexpected properties {}", edge_text(e), props_text(p)));
  }
  // Labels are not held to the limit of eight lines, so a label difference is reported even after
  // many others.
  for (const std::string& l : want.labels) {
    if (!got.labels.contains(l)) lines.push_back("missing label " + l);
  }
  for (const std::string& l : got.labels) {
    if (!want.labels.contains(l)) lines.push_back("unexpected label " + l);
  }
  std::string s;
  for (const std::string& l : lines) s += (s.empty() ? "" : "; ") + l;
  return s;
}

}  // namespace zentoq::reliability
