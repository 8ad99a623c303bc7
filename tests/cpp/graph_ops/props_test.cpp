// Single-property reads against the property-map reads, over random scripts of graph
// writes on a snapshot, committed changes and an open transaction (and, with MVCC, from
// transactions that began rounds earlier); then the same reads after a reopen (the WAL
// replayed into the delta).
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "support/engine_fixture.h"

namespace zentoq::test {
namespace {

constexpr uint32_t kKeys = 3;
constexpr uint32_t kTypes = 2;

PropertyValue random_value(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return PropertyValue::null();
    case 1:
      return PropertyValue::of_bool(rng() % 2);
    case 2:
      return PropertyValue::of_int(static_cast<int64_t>(rng()));
    case 3:
      return PropertyValue::of_float(static_cast<double>(rng() % 1000) / 8);
    case 4:
      return PropertyValue::of_string(std::string(rng() % 5, 'a' + static_cast<char>(rng() % 26)));
    default:
      return PropertyValue::of_vector({1.5f, static_cast<float>(rng() % 7)});
  }
}

SnapshotBuildInput snapshot_input(std::mt19937_64& rng) {
  SnapshotBuildInput in;
  for (uint64_t id = 1; id <= 4; ++id) {
    SnapshotNodeRecord n{id, "k" + std::to_string(id), {}, {}};
    for (uint32_t k = 1; k <= kKeys; ++k) {
      if (rng() % 3) n.props.emplace(k, random_value(rng));
    }
    in.nodes.push_back(std::move(n));
  }
  for (uint64_t s = 1; s <= 4; ++s) {
    for (uint64_t d = 1; d <= 4; ++d) {
      if (rng() % 2) continue;
      SnapshotEdgeRecord e{s, static_cast<uint32_t>(1 + rng() % kTypes), d, {}};
      for (uint32_t k = 1; k <= kKeys; ++k) {
        if (rng() % 2) e.props.emplace(k, random_value(rng));
      }
      in.edges.push_back(std::move(e));
    }
  }
  in.generation = 1;
  return in;
}

// The ids a script writes to: the snapshot's nodes 1..4, two ids no node ever gets, and
// the nodes the script created (an id is written to only once its node was created).
struct Ids {
  std::vector<uint64_t> all{1, 2, 3, 4, 1000, 1001};
  uint64_t pick(std::mt19937_64& rng) const { return all[rng() % all.size()]; }
  // Edges mostly between a few ids, so that writes to one edge meet within a transaction.
  uint64_t pick_end(std::mt19937_64& rng) const {
    const uint64_t few[] = {1, 2, 1000, all.back()};
    return rng() % 4 ? few[rng() % 4] : pick(rng);
  }
};

void random_write(SingleFileDb& db, std::mt19937_64& rng, Ids& ids) {
  const uint64_t op = rng() % 9;
  const uint64_t a = op >= 2 && op <= 6 ? ids.pick_end(rng) : ids.pick(rng);
  const uint64_t b = ids.pick_end(rng);
  const uint32_t t = static_cast<uint32_t>(1 + rng() % kTypes);
  const uint32_t k = static_cast<uint32_t>(1 + rng() % kKeys);
  Status st;
  switch (op) {
    case 0: {
      auto id = db.create_node(std::nullopt);
      st = id ? Status{} : fail(id.error());
      if (id) ids.all.push_back(*id);
      break;
    }
    case 1:
      st = db.delete_node(a);
      break;
    case 2:
      st = db.add_edge(a, t, b);
      break;
    case 3:
      st = db.delete_edge(a, t, b);
      break;
    case 4:
      st = db.delete_node_prop(a, k);
      break;
    case 5:
      st = db.delete_edge_prop(a, t, b, k);
      break;
    case 6:
      st = db.set_edge_prop(a, t, b, k, random_value(rng));
      break;
    default:
      st = db.set_node_prop(a, k, random_value(rng));
      break;
  }
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
}

using Dump = std::map<std::tuple<uint64_t, uint32_t, uint64_t, uint32_t>, std::optional<PropertyValue>>;

// Whether the node's version chain shows it deleted to the calling thread's reads.
bool gone_by_chain(SingleFileDb& db, const TxState* tx, uint64_t n) {
  mvcc::MvccManager* m = db.mvcc_manager();
  if (!m) return false;
  const mvcc::ReadView reader =
      tx ? mvcc::ReadView{tx->tx_id, tx->start_ts} : mvcc::ReadView{0, m->tx_manager().lock()->read_ts()};
  return m->chains().lock()->node_state(n, reader) == mvcc::ChainVerdict::Gone;
}

// Checks every single read against the map read of its owner and returns all of them
// (etype 0 stands for node properties). A node the reader sees deleted has no property
// but those its own transaction wrote.
Dump check_reads(SingleFileDb& db, const Ids& ids, const std::string& where) {
  Dump dump;
  const std::shared_ptr<TxState> tx = db.current_tx();
  for (uint64_t n : ids.all) {
    const auto props = db.get_node_props(n);
    const NodeRecord* own = tx && !tx->pending.node_deleted(n) ? tx->pending.get_node(n) : nullptr;
    const bool gone = gone_by_chain(db, tx.get(), n) && !(tx && tx->pending.node_created(n));
    for (uint32_t k = 1; k <= kKeys; ++k) {
      auto one = db.get_node_prop(n, k);
      std::optional<PropertyValue> want;
      if (gone) {
        if (own && own->props.contains(k) && own->props.at(k)) want = *own->props.at(k);
      } else if (props && props->contains(k)) {
        want = props->at(k);
      }
      EXPECT_EQ(one, want) << where << ": node " << n << " key " << k;
      dump[{n, 0, 0, k}] = one;
    }
    for (uint32_t t = 1; t <= kTypes; ++t) {
      for (uint64_t d : ids.all) {
        const auto eprops = db.get_edge_props(n, t, d);
        EXPECT_EQ(db.edge_exists(n, t, d), eprops.has_value()) << where << ": edge " << n << ":" << t << ":" << d;
        // The writer reads its own property writes on a triple that is no edge for it,
        // unless it deleted the edge or an end node.
        const PropertyMap* own = nullptr;
        if (tx && !tx->pending.has_deleted_edge(n, t, d) && !tx->pending.node_deleted(n) &&
            !tx->pending.node_deleted(d)) {
          own = tx->pending.edge_props_of(n, t, d);
        }
        for (uint32_t k = 1; k <= kKeys; ++k) {
          auto one = db.get_edge_prop(n, t, d, k);
          dump[{n, t, d, k}] = one;
          if (!eprops && own && own->contains(k)) continue;
          std::optional<PropertyValue> want;
          if (eprops && eprops->contains(k)) want = eprops->at(k);
          EXPECT_EQ(one, want) << where << ": edge " << n << ":" << t << ":" << d << " key " << k;
        }
      }
    }
  }
  return dump;
}

// A transaction of its own thread, begun when made and read when ended: with MVCC it
// sees the graph as committed before it began, through the version chains.
class OldReader {
 public:
  OldReader(SingleFileDb& db, const Ids& ids)
      : thread_([this, &db, &ids] {
          const bool began = db.begin(true).has_value();
          started_.count_down();
          go_.wait();
          if (began) {
            check_reads(db, ids, "old reader");
            (void)db.rollback();
          }
        }) {
    started_.wait();
  }
  ~OldReader() { go_.count_down(); }

 private:
  std::latch started_{1};
  std::latch go_{1};
  std::jthread thread_;
};

struct Script {
  uint64_t seed;
  bool mvcc;
};

class PropReads : public ::testing::TestWithParam<Script> {};

TEST_P(PropReads, SingleReadsAgreeWithMapReadsAndSurviveReopen) {
  ScratchDir dir;
  std::mt19937_64 rng(GetParam().seed);
  Ids ids;
  const std::string path = dir.file();
  SingleFileOpenOptions o = small_options();
  o.mvcc = GetParam().mvcc;
  close_ok(open_ok(path, o));
  install_snapshot(path, snapshot_input(rng));
  auto db = open_ok(path, o);
  ASSERT_TRUE(db);
  check_reads(*db, ids, "snapshot");
  std::optional<OldReader> old;
  for (int round = 0; round < 12; ++round) {
    if (o.mvcc && round % 3 == 0) old.emplace(*db, ids);
    ASSERT_TRUE(db->begin().has_value());
    for (int op = 0; op < 10; ++op) ASSERT_NO_FATAL_FAILURE(random_write(*db, rng, ids));
    check_reads(*db, ids, "pending, round " + std::to_string(round));
    if (rng() % 4 == 0) {
      ASSERT_TRUE(db->rollback().has_value());
    } else {
      auto committed = db->commit();
      ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    }
    check_reads(*db, ids, "committed, round " + std::to_string(round));
    if (round % 3 == 2) old.reset();
  }
  const Dump before = check_reads(*db, ids, "before close");
  close_ok(std::move(db));
  db = open_ok(path, o);
  ASSERT_TRUE(db);
  const Dump after = check_reads(*db, ids, "after reopen");
  // With MVCC a version chain may still show a node deleted that a later commit wrote a
  // property to; the reopen starts without such chains.
  if (!o.mvcc) {
    EXPECT_TRUE(after == before);
  }
  close_ok(std::move(db));
}

std::vector<Script> scripts() {
  std::vector<Script> all;
  for (bool mvcc : {false, true}) {
    for (uint64_t seed = 1; seed <= 6; ++seed) all.push_back({seed, mvcc});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Scripts, PropReads, ::testing::ValuesIn(scripts()), [](const auto& info) {
  return std::string(info.param.mvcc ? "mvcc_" : "plain_") + std::to_string(info.param.seed);
});

}  // namespace
}  // namespace zentoq::test
