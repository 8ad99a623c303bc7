/*
 * Decides whether an opened database matches what seeded workloads should have left in it, or what
 * another database holds. The workload check reads how many transactions each namespace holds,
 * bounds that count, replays the model to the same count and compares it with the graph read back.
 * Checking a file wraps this in an open and a close, and the single-workload forms wrap the span
 * forms. The comparison of two engines uses no model: it walks both by node id and edge and
 * gathers the differences as text.
 */
#include "reliability/verify.h"
#include "core/single_file/vector_store_set.h"

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zentoq::reliability {

// Two passes are needed: the label names to look up come from all the workloads' models, so every
// count must be known before the one read of the graph. Entry i of the result belongs to want[i],
// and the first workload that fails ends the check.
std::expected<std::vector<uint64_t>, std::string> verify_engine(const SingleFileDb& db,
                                                                std::span<const Expectation> want) {
  std::vector<uint64_t> found;
  std::set<std::string> labels;
  for (const Expectation& e : want) {
    const std::string& ns = e.cache->ns();
    const auto last = last_applied(db, ns);
    // The stored value is the index of the last transaction, so the count is one more: index 6
    // means 7 transactions, no index means 0. With floor 5 and upper 7 a count of 7 passes, while
    // 4 and 8 are refused.
    const uint64_t p = last ? *last + 1 : 0;
    const std::string who = ns.empty() ? "the file" : fmt::format("workload {}", ns);
    if (p < e.floor)
      return std::unexpected(fmt::format("lost transactions: {} holds {}, at least {} were durable", who, p, e.floor));
    if (p > e.upper) return std::unexpected(fmt::format("{} holds {} transactions, only {} were run", who, p, e.upper));
    found.push_back(p);
    auto names = label_candidates(e.cache->at(p));
    labels.insert(names.begin(), names.end());
  }
  auto graph = read_graph(db, labels);
  if (!graph) return std::unexpected(graph.error().to_string());
  for (size_t i = 0; i < want.size(); ++i) {
    const Model& model = want[i].cache->at(found[i]);
    // An empty namespace slices to the whole graph, so such a workload must account for every node
    // outside its foreign prefix.
    Graph mine = slice(*graph, model.ns);
    // An edge goes when either end is foreign, and its properties go with it; otherwise an import
    // that links to a workload node would show up as unexpected edges.
    if (const std::string& f = want[i].foreign; !f.empty()) {
      auto foreign = [&](const Edge& e) { return std::get<0>(e).starts_with(f) || std::get<2>(e).starts_with(f); };
      std::erase_if(mine.nodes, [&](const auto& n) { return n.first.starts_with(f); });
      std::erase_if(mine.edges, foreign);
      std::erase_if(mine.edge_props, [&](const auto& e) { return foreign(e.first); });
    }
    // A label name is made durable when a transaction first asks for it, not at its
    // commit: a transaction that never committed may have left its label behind.
    // Committed ones must all be there.
    if (std::includes(mine.labels.begin(), mine.labels.end(), model.graph.labels.begin(), model.graph.labels.end())) {
      // Dropping the extra names keeps them out of the comparison below. When a committed label is
      // missing the set stays as read, so the difference is reported.
      mine.labels = model.graph.labels;
    }
    if (mine != model.graph) {
      return std::unexpected(fmt::format("{}after {} transactions the graph differs: {}", model.ns, found[i],
                                         describe_difference(model.graph, mine)));
    }
  }
  return found;
}

std::expected<uint64_t, std::string> verify_engine(const SingleFileDb& db, ModelCache& cache, uint64_t floor,
                                                   uint64_t upper) {
  const Expectation e{&cache, floor, upper};
  auto r = verify_engine(db, std::span<const Expectation>(&e, 1));
  if (!r) return std::unexpected(r.error());
  return r->front();
}

std::expected<std::vector<uint64_t>, std::string> verify_file(const std::string& path, const Profile& profile,
                                                              std::span<const Expectation> want, bool writable) {
  SingleFileOpenOptions o = options_for(profile, path);
  o.read_only = !writable;
  // A missing file must fail the open: a freshly created empty one would pass as 0 transactions
  // wherever the floor is 0.
  o.create_if_missing = false;
  auto db = SingleFileDb::open(path, std::move(o));
  if (!db) return std::unexpected("reopen failed: " + db.error().to_string());
  auto found = verify_engine(**db, want);
  // The close runs whatever the check found, but its error is returned only after a passed check,
  // so that it does not hide a mismatch.
  if (Status st = SingleFileDb::close(std::move(*db)); !st && found) {
    return std::unexpected("close after the check failed: " + st.error().to_string());
  }
  return found;
}

std::expected<uint64_t, std::string> verify_file(const std::string& path, const Profile& profile, ModelCache& cache,
                                                 uint64_t floor, uint64_t upper, bool writable) {
  const Expectation e{&cache, floor, upper};
  auto r = verify_file(path, profile, std::span<const Expectation>(&e, 1), writable);
  if (!r) return std::unexpected(r.error());
  return r->front();
}

namespace {

using SortedProps = std::map<uint32_t, PropertyValue>;

// Absent properties and an empty set of them become the same empty map, so the two compare equal.
SortedProps sorted(std::optional<PropertyValueMap> props) {
  return props ? SortedProps(props->begin(), props->end()) : SortedProps{};
}

std::set<uint32_t> vector_keys(const SingleFileDb& db) {
  std::set<uint32_t> keys;
  db.vector_stores().read([&](const auto& stores) {
    for (const auto& [key, store] : stores) keys.insert(key);
  });
  // Stores listed as lazy may not be among those visited above, so their keys are added to the
  // set.
  for (uint32_t key : db.lazy_vector_store_keys()) keys.insert(key);
  return keys;
}

// Floats by their bits: -0.0 is not 0.0, and a NaN equals only the same NaN.
bool same_floats(std::span<const float> a, std::span<const float> b) {
  // The sizes are compared first because this form of std::equal reads as many elements from b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](float x, float y) {
           return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
         });
}

// The tags must match first, so the integer 1 and the float 1.0 differ. Floats and vectors then go
// by their bits, and the other types by their own equality.
bool same_value(const PropertyValue& a, const PropertyValue& b) {
  if (a.tag() != b.tag()) return false;
  if (a.tag() == PropTag::Float)
    return std::bit_cast<uint64_t>(*a.as_float()) == std::bit_cast<uint64_t>(*b.as_float());
  if (a.tag() == PropTag::Vector) return same_floats(*a.as_vector(), *b.as_vector());
  return a == b;
}

// Both maps are ordered by key, so walking them in step pairs equal keys, and the first key found
// on one side alone makes a pair differ.
bool same_props(const SortedProps& a, const SortedProps& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && same_value(x.second, y.second);
         });
}

// A failed lookup and a node without a vector both come back as nullopt, so callers cannot tell
// them apart.
std::optional<std::vector<float>> vector_of(const SingleFileDb& db, uint64_t node, uint32_t key) {
  auto v = db.get_node_vector(node, key);
  if (!v || !*v) return std::nullopt;
  return **v;
}

}  // namespace

std::string compare_engines(const SingleFileDb& want, const SingleFileDb& got) {
  std::vector<std::string> diffs;
  constexpr size_t kMax = 8;
  // Differences past the eighth are dropped, but the walk goes on to the end.
  auto differ = [&](std::string what) {
    if (diffs.size() < kMax) diffs.push_back(std::move(what));
  };
  std::vector<uint64_t> a = want.node_ids();
  std::vector<uint64_t> b = got.node_ids();
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<uint64_t> only;
  // The set operations and the binary search need both id lists sorted. A node on one side alone
  // is reported once here and is left out of the detailed comparison, which runs over the
  // intersection.
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
  for (uint64_t id : only) {
    differ(fmt::format("node {} only {}", id,
                       std::binary_search(a.begin(), a.end(), id) ? "in the first" : "in the second"));
  }
  std::set<uint32_t> vkeys = vector_keys(want);
  vkeys.merge(vector_keys(got));
  std::vector<uint64_t> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  for (uint64_t id : both) {
    if (want.get_node_key(id) != got.get_node_key(id)) differ(fmt::format("node {}: keys differ", id));
    std::vector<uint32_t> la = want.get_node_labels(id);
    std::vector<uint32_t> lb = got.get_node_labels(id);
    std::sort(la.begin(), la.end());
    std::sort(lb.begin(), lb.end());
    if (la != lb) differ(fmt::format("node {}: labels differ", id));
    const SortedProps pa = sorted(want.get_node_props(id));
    const SortedProps pb = sorted(got.get_node_props(id));
    // This pass finds keys that are missing from the second engine or hold another value; the next
    // one looks only for keys the first engine lacks, so no key is reported twice.
    for (const auto& [key, value] : pa) {
      auto it = pb.find(key);
      if (it == pb.end() || !same_value(it->second, value))
        differ(fmt::format("node {}: property {} differs", id, key));
    }
    for (const auto& [key, value] : pb) {
      if (!pa.contains(key)) differ(fmt::format("node {}: property {} only in the second", id, key));
    }
    for (uint32_t key : vkeys) {
      const auto va = vector_of(want, id, key);
      const auto vb = vector_of(got, id, key);
      if (va.has_value() != vb.has_value() || (va && !same_floats(*va, *vb))) {
        differ(fmt::format("node {}: vector {} is {} in the first, {} in the second", id, key,
                           va ? fmt::format("[{}]", fmt::join(*va, ", ")) : "absent",
                           vb ? fmt::format("[{}]", fmt::join(*vb, ", ")) : "absent"));
      }
    }
  }
  std::vector<EdgeKey> ea = want.list_edges();
  std::vector<EdgeKey> eb = got.list_edges();
  auto edge_order = [](const EdgeKey& x, const EdgeKey& y) {
    // The sorts, the set difference and the searches must all use this same order, or the searches
    // could miss edges that are there.
    return std::tie(x.src, x.etype, x.dst) < std::tie(y.src, y.etype, y.dst);
  };
  std::sort(ea.begin(), ea.end(), edge_order);
  std::sort(eb.begin(), eb.end(), edge_order);
  std::vector<EdgeKey> edge_only;
  std::set_symmetric_difference(ea.begin(), ea.end(), eb.begin(), eb.end(), std::back_inserter(edge_only), edge_order);
  for (const EdgeKey& e : edge_only) {
    differ(fmt::format("edge {}-{}->{} only in the {}", e.src, e.etype, e.dst,
                       std::binary_search(ea.begin(), ea.end(), e, edge_order) ? "first" : "second"));
  }
  for (const EdgeKey& e : ea) {
    // Edges missing from the second engine were already reported above, so only shared ones have
    // their properties compared.
    if (!std::binary_search(eb.begin(), eb.end(), e, edge_order)) continue;
    if (!same_props(sorted(want.get_edge_props(e.src, e.etype, e.dst)),
                    sorted(got.get_edge_props(e.src, e.etype, e.dst)))) {
      differ(fmt::format("edge {}-{}->{}: properties differ", e.src, e.etype, e.dst));
    }
  }
  std::string text;
  for (const std::string& d : diffs) text += (text.empty() ? "" : "; ") + d;
  return text;
}

}  // namespace zentoq::reliability
