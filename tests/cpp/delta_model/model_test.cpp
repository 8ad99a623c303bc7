// The engine against a plain in-memory model of the graph: random sequences of node and
// edge writes, deletions, re-additions (of deleted edges, of the ids and keys of deleted
// nodes), rollbacks, commits, checkpoints and reopens, with and without MVCC. After every
// step every read the model can answer is compared: inside an open transaction the
// model of the transaction (read-your-writes), outside it the committed model.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/engine_fixture.h"

namespace zentoq::test {
namespace {

using Props = std::map<uint32_t, PropertyValue>;
using Edge = std::tuple<uint64_t, uint32_t, uint64_t>;

// A node as the reads should show it. An empty key means a node created without one, and compare()
// expects get_node_key to say the same.
struct ModelNode {
  std::optional<std::string> key;
  std::set<uint32_t> labels;
  Props props;
};

// Plain values throughout, so one assignment copies the whole graph. step() relies on this to
// begin, commit and roll back.
struct Model {
  std::map<uint64_t, ModelNode> nodes;
  std::map<Edge, Props> edges;
  std::set<std::string> retired_keys;  // keys of deleted nodes, free to be given again

  // The id must be in nodes, since at() throws otherwise. The key is saved before the erase
  // destroys it, and edges go whether the node is their source or their destination. A caller that
  // wants those edges must collect them first.
  void delete_node(uint64_t id) {
    if (auto& k = nodes.at(id).key) retired_keys.insert(*k);
    nodes.erase(id);
    std::erase_if(edges, [id](const auto& e) { return std::get<0>(e.first) == id || std::get<2>(e.first) == id; });
  }
};

// No map and an empty map both become empty Props, so comparing props cannot tell a missing node
// or edge from a bare one. compare() checks existence separately.
Props to_map(const std::optional<PropertyValueMap>& m) {
  Props out;
  if (m) out.insert(m->begin(), m->end());
  return out;
}

PropertyValue random_value(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return PropertyValue::of_int(static_cast<int64_t>(rng() % 1000) - 500);
    case 1:
      return PropertyValue::of_string("s" + std::to_string(rng() % 50));
    case 2:
      // Eighths have an exact binary form (99 / 8.0 is 12.375), so values can be compared with
      // plain equality after logging, checkpoints and reopens.
      return PropertyValue::of_float(static_cast<double>(rng() % 100) / 8.0);
    default:
      return PropertyValue::of_bool(rng() % 2 == 0);
  }
}

// Applies each random operation to the engine and to a Model, then compares the two. The draws
// from rng_ decide everything, so adding or moving one changes all later steps of a seed.
class ModelRun {
 public:
  ModelRun(std::string path, SingleFileOpenOptions opts, uint64_t seed)
      : path_(std::move(path)), opts_(std::move(opts)), rng_(seed) {
    db_ = open_ok(path_, opts_);
    for (int i = 0; i < 3; ++i) {
      // These ids are taken once and used after every reopen, so the engine must keep them across
      // close and open.
      etypes_.push_back(*db_->get_or_create_etype("t" + std::to_string(i)));
      labels_.push_back(*db_->get_or_create_label("l" + std::to_string(i)));
      propkeys_.push_back(*db_->get_or_create_propkey("p" + std::to_string(i)));
    }
  }
  ~ModelRun() {
    // db_ is null when a reopen in step() failed. An open transaction is rolled back before the
    // close.
    if (db_) {
      if (db_->has_transaction()) (void)db_->rollback();
      close_ok(std::move(db_));
    }
  }

  // One draw from 0 to 99 picks the action. Outside a transaction 6 in 100 checkpoint, 4 reopen
  // and 90 begin. Inside, 5 commit, 3 roll back and 92 write, so a transaction lasts about a dozen
  // steps.
  void step() {
    const uint64_t r = rng_() % 100;
    if (!in_tx_) {
      if (r < 6) {
        ASSERT_TRUE(db_->checkpoint().has_value());
      } else if (r < 10) {
        // Closed rather than dropped: with SyncMode::Off a commit may be in memory only until the
        // close, and committed_ expects it after the reopen.
        close_ok(std::move(db_));
        db_ = open_ok(path_, opts_);
        ASSERT_NE(db_, nullptr);
      } else {
        ASSERT_TRUE(db_->begin().has_value());
        in_tx_ = true;
        pending_ = committed_;
      }
      return;
    }
    if (r < 5) {
      ASSERT_TRUE(db_->commit().has_value());
      committed_ = pending_;
      in_tx_ = false;
    } else if (r < 8) {
      ASSERT_TRUE(db_->rollback().has_value());
      // pending_ needs no undo: compare() reads committed_ from here on, and the next begin
      // overwrites pending_.
      in_tx_ = false;
    } else {
      write(r);
    }
  }

  // Every read the model answers, against the engine, in or out of the transaction.
  void compare() {
    const Model& m = in_tx_ ? pending_ : committed_;
    std::vector<uint64_t> ids = db_->node_ids();
    // The order of node_ids() is not part of the check, so it is sorted to match the map's order.
    // The same goes for labels and list_edges() below.
    std::sort(ids.begin(), ids.end());
    std::vector<uint64_t> want;
    for (const auto& [id, n] : m.nodes) want.push_back(id);
    ASSERT_EQ(ids, want);
    for (const auto& [id, n] : m.nodes) {
      ASSERT_TRUE(db_->node_exists(id)) << id;
      ASSERT_EQ(db_->get_node_key(id), n.key) << id;
      if (n.key) {
        ASSERT_EQ(db_->get_node_by_key(*n.key), std::optional<uint64_t>(id)) << *n.key;
      }
      std::vector<uint32_t> labels = db_->get_node_labels(id);
      std::sort(labels.begin(), labels.end());
      ASSERT_EQ(labels, std::vector<uint32_t>(n.labels.begin(), n.labels.end())) << id;
      ASSERT_EQ(to_map(db_->get_node_props(id)), n.props) << id;
      // Each key is also read singly, including those the node lacks, which must give nullopt.
      for (uint32_t k : propkeys_) {
        auto it = n.props.find(k);
        ASSERT_EQ(db_->get_node_prop(id, k), it == n.props.end() ? std::nullopt : std::optional(it->second));
      }
      std::vector<EdgeEnd> outs;
      std::vector<EdgeEnd> ins;
      for (const auto& [e, p] : m.edges) {
        if (std::get<0>(e) == id) outs.push_back(EdgeEnd{std::get<1>(e), std::get<2>(e)});
        if (std::get<2>(e) == id) ins.push_back(EdgeEnd{std::get<1>(e), std::get<0>(e)});
      }
      std::sort(outs.begin(), outs.end());
      std::sort(ins.begin(), ins.end());
      // Only the expected side is sorted, so the engine itself must return a node's edges in
      // EdgeEnd order. A self-loop appears in both lists.
      ASSERT_EQ(db_->get_out_edges(id), outs) << id;
      ASSERT_EQ(db_->get_in_edges(id), ins) << id;
    }
    for (const std::string& k : m.retired_keys) {
      bool live = false;
      for (const auto& [id, n] : m.nodes) live = live || n.key == k;
      if (!live) {
        ASSERT_EQ(db_->get_node_by_key(k), std::nullopt) << k;
      }
    }
    // gone_ids_ outlives rollbacks and ids can be given again, so an id the model holds now is
    // skipped.
    for (uint64_t gone : gone_ids_) {
      if (!m.nodes.contains(gone)) {
        ASSERT_FALSE(db_->node_exists(gone)) << gone;
      }
    }
    std::vector<EdgeKey> edges = db_->list_edges();
    std::sort(edges.begin(), edges.end());
    std::vector<EdgeKey> want_edges;
    for (const auto& [e, p] : m.edges) {
      want_edges.push_back(EdgeKey{std::get<0>(e), std::get<1>(e), std::get<2>(e)});
      ASSERT_TRUE(db_->edge_exists(std::get<0>(e), std::get<1>(e), std::get<2>(e)));
      ASSERT_EQ(to_map(db_->get_edge_props(std::get<0>(e), std::get<1>(e), std::get<2>(e))), p);
    }
    ASSERT_EQ(edges, want_edges);
    for (const Edge& e : gone_edges_) {
      if (!m.edges.contains(e)) {
        ASSERT_FALSE(db_->edge_exists(std::get<0>(e), std::get<1>(e), std::get<2>(e)));
      }
    }
  }

 private:
  // The container must not be empty, as the modulo would divide by zero. The iterator points into
  // the caller's container and dies with the element it names.
  template <class C>
  auto pick(C& c) {
    auto it = c.begin();
    std::advance(it, static_cast<long>(rng_() % c.size()));
    return it;
  }
  uint32_t any_of(const std::vector<uint32_t>& v) { return v[rng_() % v.size()]; }

  // A third of the nodes get no key. A returned retired key stays in retired_keys until write()
  // has created the node and erases it.
  std::optional<std::string> fresh_key() {
    if (rng_() % 3 == 0) return std::nullopt;
    Model& m = pending_;
    // A key given again after its node went, or a new one.
    if (!m.retired_keys.empty() && rng_() % 2 == 0) {
      std::string k = *pick(m.retired_keys);
      for (const auto& [id, n] : m.nodes) {
        if (n.key == k) return std::nullopt;
      }
      return k;
    }
    return "k" + std::to_string(next_key_++);
  }

  // Takes the draw from step(), here 8 to 99, so the first range, r < 25, has 17 chances in 100.
  // The engine is called first and the model follows once that succeeded.
  void write(uint64_t r) {
    Model& m = pending_;

    // Below three nodes it creates one whatever r is, so the picks of a and b further down never
    // meet an empty map.
    if (m.nodes.size() < 3 || r < 25) {
      auto key = fresh_key();
      // Sometimes a deleted node's id is asked for again. If that id is live, the key already
      // drawn goes to an ordinary create_node instead.
      if (!gone_ids_.empty() && rng_() % 3 == 0) {
        const uint64_t id = *pick(gone_ids_);
        if (!m.nodes.contains(id)) {
          ASSERT_TRUE(db_->create_node_with_id(id, key).has_value());
          m.nodes[id] = ModelNode{key, {}, {}};
          if (key) m.retired_keys.erase(*key);
          return;
        }
      }
      auto id = db_->create_node(key);
      ASSERT_TRUE(id.has_value());
      ASSERT_FALSE(m.nodes.contains(*id));
      m.nodes[*id] = ModelNode{key, {}, {}};
      if (key) m.retired_keys.erase(*key);
      return;
    }
    const uint64_t a = pick(m.nodes)->first;
    // May be the same node as a, which gives self-loops.
    const uint64_t b = pick(m.nodes)->first;
    if (r < 30) {
      ASSERT_TRUE(db_->delete_node(a).has_value());
      // Collected before the model drops them, so that later steps can check they are gone and add
      // them again.
      for (const auto& [e, p] : m.edges) {
        if (std::get<0>(e) == a || std::get<2>(e) == a) gone_edges_.insert(e);
      }
      m.delete_node(a);
      gone_ids_.insert(a);
    } else if (r < 50) {
      // New edges, and edges deleted earlier added again.
      Edge e{a, any_of(etypes_), b};
      if (!gone_edges_.empty() && rng_() % 2 == 0) {
        Edge g = *pick(gone_edges_);
        // A deleted edge comes back only if both ends are live. Otherwise the freshly drawn edge
        // is used.
        if (m.nodes.contains(std::get<0>(g)) && m.nodes.contains(std::get<2>(g))) e = g;
      }
      ASSERT_TRUE(db_->add_edge(std::get<0>(e), std::get<1>(e), std::get<2>(e)).has_value());
      // Adding an edge that exists must succeed and keep its properties, hence try_emplace. One
      // added again after a deletion starts with none.
      m.edges.try_emplace(e);
    } else if (r < 60) {
      if (m.edges.empty()) return;
      // A copy, because the erase below destroys the map's own key before gone_edges_ takes it.
      const Edge e = pick(m.edges)->first;
      ASSERT_TRUE(db_->delete_edge(std::get<0>(e), std::get<1>(e), std::get<2>(e)).has_value());
      m.edges.erase(e);
      gone_edges_.insert(e);
    } else if (r < 70) {
      const uint32_t k = any_of(propkeys_);
      PropertyValue v = random_value(rng_);
      ASSERT_TRUE(db_->set_node_prop(a, k, v).has_value());
      m.nodes[a].props.insert_or_assign(k, std::move(v));
    } else if (r < 74) {
      const uint32_t k = any_of(propkeys_);
      // The node may not have this property: deleting an absent one must succeed and change
      // nothing. Edge properties and labels are treated alike below.
      ASSERT_TRUE(db_->delete_node_prop(a, k).has_value());
      m.nodes[a].props.erase(k);
    } else if (r < 84) {
      if (m.edges.empty()) return;
      auto it = pick(m.edges);
      const auto& [s, t, d] = it->first;
      const uint32_t k = any_of(propkeys_);
      if (rng_() % 4 == 0) {
        ASSERT_TRUE(db_->delete_edge_prop(s, t, d, k).has_value());
        it->second.erase(k);
      } else {
        PropertyValue v = random_value(rng_);
        ASSERT_TRUE(db_->set_edge_prop(s, t, d, k, v).has_value());
        it->second.insert_or_assign(k, std::move(v));
      }
    } else if (r < 92) {
      const uint32_t l = any_of(labels_);
      ASSERT_TRUE(db_->add_node_label(a, l).has_value());
      m.nodes[a].labels.insert(l);
    } else {
      const uint32_t l = any_of(labels_);
      ASSERT_TRUE(db_->remove_node_label(a, l).has_value());
      m.nodes[a].labels.erase(l);
    }
  }

  std::string path_;
  SingleFileOpenOptions opts_;
  std::mt19937_64 rng_;
  std::unique_ptr<SingleFileDb> db_;
  std::vector<uint32_t> etypes_;
  std::vector<uint32_t> labels_;
  std::vector<uint32_t> propkeys_;
  Model committed_;
  // Meaningful only while in_tx_ is true.
  Model pending_;
  bool in_tx_ = false;
  // Not reset by a rollback, so a new key never repeats an earlier one.
  uint64_t next_key_ = 0;
  // Grows only, like gone_edges_: both are candidates to try again and to check for absence, not a
  // record of what is deleted now.
  std::set<uint64_t> gone_ids_;
  std::set<Edge> gone_edges_;
};

struct ModelCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  bool mvcc;
  SyncMode sync;
  bool compressed;
};

constexpr ModelCase kCases[] = {
    {"plain_full", false, SyncMode::Full, false},
    {"plain_off_zstd", false, SyncMode::Off, true},
    {"mvcc_off", true, SyncMode::Off, false},
    {"mvcc_normal_zstd", true, SyncMode::Normal, true},
};

class DeltaModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(DeltaModelTest, EngineMatchesThePlainModelAfterEveryStep) {
  const ModelCase& c = GetParam();
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    ScratchDir dir;
    SingleFileOpenOptions o = small_options();
    o.wal_size = 1024 * 1024;
    o.mvcc = c.mvcc;
    o.sync_mode = c.sync;
    if (c.compressed) o.checkpoint_compression = CompressionSettings{16, CompressionType::Zstd, 1, true};
    // Declared after dir, so the engine is closed before the directory object is destroyed. The
    // MVCC cases get a different seed: 7920 instead of 7919 for seed 1.
    ModelRun run(dir.file("model.zq"), o, seed * 7919 + (c.mvcc ? 1 : 0));
    for (int i = 0; i < 500; ++i) {
      // A fatal assertion only returns from the helper it is in. This wrapper ends the test there,
      // before later steps run on a model that no longer matches.
      ASSERT_NO_FATAL_FAILURE(run.step()) << "seed " << seed << " step " << i;
      ASSERT_NO_FATAL_FAILURE(run.compare()) << "seed " << seed << " step " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DeltaModelTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq::test
