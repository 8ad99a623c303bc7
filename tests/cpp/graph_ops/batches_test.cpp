// Batch writes and nodes under given ids, at the engine: a batch leaves what the single
// writes leave (reads, MVCC write keys, cache), the node-id counter is raised by given
// ids and never hands an id out twice, and the MVCC keys of these writers and of the
// label reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/single_file/engine_cache.h"
#include "engine_mvcc/mvcc_fixture.h"

namespace zentoq::test {
namespace {

constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

std::string err(const auto& r) { return r ? std::string() : r.error().to_string(); }

std::vector<std::string> texts(const mvcc::ConflictKeySet& set) {
  std::vector<std::string> out;
  for (const auto& k : set) out.push_back(k.text());
  std::sort(out.begin(), out.end());
  return out;
}

// The calling thread's read and write keys, as sorted texts.
std::pair<std::vector<std::string>, std::vector<std::string>> keys_of(SingleFileDb& db) {
  auto tx = db.current_tx();
  auto tm = db.mvcc_manager()->tx_manager().lock();
  const mvcc::MvccTxEntry* e = tm->find(tx->tx_id);
  if (!e) return {};
  return {texts(e->read_set), texts(e->write_set)};
}

// Everything a read can tell about the graph of these tests.
std::string fingerprint(const SingleFileDb& db) {
  std::string out;
  for (uint64_t n : db.node_ids()) out += fmt::format("n{}={} ", n, db.get_node_key(n).value_or("-"));
  out += fmt::format("a->{} ", db.get_node_by_key("a").value_or(0));
  for (const EdgeKey& e : db.list_edges()) {
    out += fmt::format("e{}:{}:{}", e.src, e.etype, e.dst);
    auto props = db.get_edge_props(e.src, e.etype, e.dst);
    std::map<uint32_t, std::string> sorted;
    for (auto& [k, v] : props.value_or(PropertyValueMap{})) sorted[k] = v.as_int() ? std::to_string(*v.as_int()) : "?";
    for (auto& [k, v] : sorted) out += fmt::format(",{}={}", k, v);
    out += " ";
  }
  return out;
}

const std::vector<std::optional<std::string>> kKeys = {"a", std::nullopt, "", "a"};
const std::vector<record::EdgeTriple> kEdges = {{1, 2, 3}, {1, 2, 3}, {3, 4, 1}, {kMaxId, 9, 0}};
const std::vector<record::EdgeProps> kEdgeProps = {
    {{1, 2, 3}, {{1, PropertyValue::of_int(1)}, {2, PropertyValue::of_int(5)}, {1, PropertyValue::of_int(2)}}},
    {{5, 6, 7}, {}},
};

void write_batches(SingleFileDb& db) {
  auto ids = db.create_nodes_batch(kKeys);
  ASSERT_TRUE(ids) << err(ids);
  EXPECT_EQ(*ids, (std::vector<uint64_t>{1, 2, 3, 4}));
  expect_ok(db.add_edges_batch(kEdges));
  expect_ok(db.add_edges_with_props_batch(kEdgeProps));
}

void write_singles(SingleFileDb& db) {
  for (const auto& k : kKeys) EXPECT_TRUE(db.create_node(k ? std::optional<std::string_view>(*k) : std::nullopt));
  for (const auto& e : kEdges) expect_ok(db.add_edge(e.src, e.etype, e.dst));
  for (const auto& ep : kEdgeProps) {
    expect_ok(db.add_edge(ep.edge.src, ep.edge.etype, ep.edge.dst));
    for (const auto& [k, v] : ep.props) expect_ok(db.set_edge_prop(ep.edge.src, ep.edge.etype, ep.edge.dst, k, v));
  }
}

// Cache entries the writes must drop (the edges' properties and their ends' neighbour
// lists) and some they must keep.
void prime_cache(SingleFileDb& db) {
  db.TEST_cache().TEST_with([](CacheManager* c) {
    ASSERT_NE(c, nullptr);
    for (uint64_t n : std::initializer_list<uint64_t>{0, 1, 3, 5, 7, 8, kMaxId}) {
      c->put_traversal(n, 2, TraversalDirection::Outgoing, {});
      c->put_traversal(n, 4, TraversalDirection::Incoming, {});
      c->put_node_prop(n, 1, std::nullopt);
    }
    c->put_edge_prop(1, 2, 3, 1, std::nullopt);
    c->put_edge_prop(5, 6, 7, 1, std::nullopt);
    c->put_edge_prop(8, 8, 8, 1, std::nullopt);
  });
}

struct EquivalenceCase {
  const char* name;
  bool mvcc;
  bool bulk;
};

class BatchEquivalence : public ::testing::TestWithParam<EquivalenceCase> {};

// What one run of a case leaves: the reads in the transaction and after its commit, the
// records the transaction kept, its write keys and the caches.
struct Seen {
  std::string pending, committed;
  std::vector<uint8_t> records;
  std::vector<std::string> write_keys;
  std::optional<CacheStats> cache;
};

Seen run_case(const EquivalenceCase& c, const std::function<void(SingleFileDb&)>& write,
              std::string (*read)(const SingleFileDb&)) {
  ScratchDir dir;
  SingleFileOpenOptions o = c.mvcc ? mvcc_options() : small_options();
  o.cache = CacheOptions{};
  auto db = open_ok(dir.file(), o);
  prime_cache(*db);
  EXPECT_TRUE(db->begin(false, c.bulk));
  write(*db);
  Seen s;
  s.pending = read(*db);
  {
    auto tx = db->current_tx();
    MutexLock l(tx->mu);
    s.records = tx->record_buffer;
  }
  if (c.mvcc) s.write_keys = keys_of(*db).second;
  s.cache = db->cache_stats();
  EXPECT_TRUE(db->commit());
  s.committed = read(*db);
  close_ok(std::move(db));
  return s;
}

TEST_P(BatchEquivalence, BatchesLeaveWhatTheSingleWritesLeave) {
  Seen batch = run_case(GetParam(), write_batches, fingerprint);
  Seen singles = run_case(GetParam(), write_singles, fingerprint);
  EXPECT_EQ(batch.pending, singles.pending);
  EXPECT_EQ(batch.committed, singles.committed);
  EXPECT_EQ(batch.committed, batch.pending);
  EXPECT_EQ(batch.write_keys, singles.write_keys);
  if (GetParam().mvcc) {
    EXPECT_TRUE(std::ranges::binary_search(batch.write_keys, "edgeprop:1:2:3:2"));
    EXPECT_TRUE(std::ranges::binary_search(batch.write_keys, "key:"));
    EXPECT_TRUE(std::ranges::binary_search(batch.write_keys, fmt::format("neighbors_out:{}:9", kMaxId)));
  }
  ASSERT_TRUE(batch.cache && singles.cache);
  EXPECT_EQ(batch.cache->property.size, singles.cache->property.size);
  EXPECT_EQ(batch.cache->traversal.size, singles.cache->traversal.size);
  // A bulk load leaves every entry until its commit clears them all.
  EXPECT_EQ(batch.cache->property.size, GetParam().bulk ? 10u : 8u);
}

const EquivalenceCase kEquivalence[] = {
    {"plain", false, false},
    {"mvcc", true, false},
    {"bulk", false, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, BatchEquivalence, ::testing::ValuesIn(kEquivalence),
                         [](const auto& info) { return std::string(info.param.name); });

// A bulk transaction's edge batches are staged where their records lie and merged at
// commit; reads and other writes in between fold them first. Each script runs once with
// edge batches in a bulk transaction and once as single add_edge calls in a plain one:
// the reads in the transaction, after its commit and after a reopen (the replay of the
// same records) agree.
struct StagedScript {
  const char* name;
  // Steps: "b<first>,<count>" a batch of `count` edges from node `first` on (small
  // batches go one by one into the delta, large ones through the bulk merge); "r" a read
  // of node 1's out-edges, "f" of the whole graph; "d<src>,<dst>" a deletion; "n" a node
  // creation. Batches after the last read are still staged at commit.
  std::vector<std::string> steps;
  // On a primary, whose log takes the transaction's records at commit.
  bool primary = false;
};

class StagedEdgeBatches : public ::testing::TestWithParam<StagedScript> {};

std::vector<record::EdgeTriple> batch_of(uint64_t first, uint64_t count) {
  std::vector<record::EdgeTriple> edges;
  for (uint64_t i = 0; i < count; ++i) edges.push_back({1 + (first + i) % 7, uint32_t(i % 3), first + i});
  return edges;
}

std::string out_edges_of_one(const SingleFileDb& db) {
  std::string out;
  for (const EdgeEnd& e : db.get_out_edges(1)) out += fmt::format("{}:{} ", e.etype, e.node);
  return out;
}

std::vector<std::string> run_staged(const StagedScript& script, bool bulk) {
  ScratchDir dir;
  SingleFileOpenOptions o = small_options(1 << 20);
  if (script.primary) o.replication_role = ReplicationRole::Primary;
  auto db = open_ok(dir.file(), o);
  EXPECT_EQ(db->primary_replication_status().has_value(), script.primary);
  std::vector<std::string> seen;
  EXPECT_TRUE(db->begin(false, bulk));
  for (const std::string& step : script.steps) {
    uint64_t a = 0;
    uint64_t b = 0;
    if (step.size() > 1) (void)std::sscanf(step.c_str() + 1, "%lu,%lu", &a, &b);
    switch (step[0]) {
      case 'b':
        if (bulk) {
          expect_ok(db->add_edges_batch(batch_of(a, b)));
        } else {
          for (const record::EdgeTriple& e : batch_of(a, b)) expect_ok(db->add_edge(e.src, e.etype, e.dst));
        }
        break;
      case 'r':
        seen.push_back(out_edges_of_one(*db));
        break;
      case 'f':
        seen.push_back(fingerprint(*db));
        break;
      case 'd':
        expect_ok(db->delete_edge(a, 0, b));
        break;
      case 'n':
        EXPECT_TRUE(db->create_node(std::nullopt));
        break;
    }
  }
  EXPECT_TRUE(db->commit());
  seen.push_back(fingerprint(*db));
  close_ok(std::move(db));
  db = open_ok(dir.file(), o);
  seen.push_back(fingerprint(*db));
  close_ok(std::move(db));
  return seen;
}

TEST_P(StagedEdgeBatches, ReadsAgreeWithSingleEdgesBeforeAndAfterCommitAndReopen) {
  const std::vector<std::string> bulk = run_staged(GetParam(), true);
  const std::vector<std::string> singles = run_staged(GetParam(), false);
  EXPECT_EQ(bulk, singles);
  ASSERT_GE(bulk.size(), 2u);
  EXPECT_NE(bulk.back().find(" e"), std::string::npos) << "the script leaves edges";
}

const StagedScript kStagedScripts[] = {
    {"small_batches", {"b1,5", "b20,3"}},
    {"large_batches", {"b1,100", "b200,150", "b1,100"}},
    {"read_between", {"b1,100", "r", "b300,80", "r", "b600,70"}},
    {"read_all_before_commit", {"b1,100", "b300,80", "f"}},
    {"delete_a_staged_edge", {"b1,100", "d1,7", "b400,70", "d1,406", "b800,100"}},
    {"other_write_between", {"b1,90", "n", "b500,90", "n", "r"}},
    {"on_a_primary", {"b1,100", "r", "b200,150"}, true},
};
INSTANTIATE_TEST_SUITE_P(Scripts, StagedEdgeBatches, ::testing::ValuesIn(kStagedScripts),
                         [](const auto& info) { return std::string(info.param.name); });

// set_node_props_batch logs the very records set_node_prop logs, one per property in
// order, and leaves the same reads, write keys and cache entries, in every kind of
// transaction; a node may get a key twice (the last value wins) or none.
std::vector<record::PropList> node_props() {
  std::vector<record::PropList> props(4);
  props[0] = {{1, PropertyValue::of_int(7)}, {2, PropertyValue::of_string("seven")}};
  props[2] = {{1, PropertyValue::of_float(2.5)}, {3, PropertyValue::of_bool(true)}, {1, PropertyValue::of_int(-1)}};
  props[3] = {{4, PropertyValue::of_string(std::string(300, 'x'))}};
  return props;
}
const std::vector<uint64_t> kPropNodes = {1, 2, 3, 999};

std::string node_props_text(const SingleFileDb& db) {
  std::string out;
  for (uint64_t n : kPropNodes) {
    std::map<uint32_t, std::string> sorted;
    for (auto& [k, v] : db.get_node_props(n).value_or(PropertyValueMap{})) {
      sorted[k] = fmt::format("{}:{}", static_cast<int>(v.tag()), v.as_string() ? v.as_string()->size() : 0);
      if (v.as_int()) sorted[k] += std::to_string(*v.as_int());
    }
    out += fmt::format("n{}", n);
    for (auto& [k, v] : sorted) out += fmt::format(",{}={}", k, v);
    out += " ";
  }
  return out;
}

TEST_P(BatchEquivalence, NodePropertyBatchLogsWhatSetNodePropLogs) {
  auto write = [](bool batch) {
    return [batch](SingleFileDb& db) {
      EXPECT_TRUE(db.create_nodes_batch({"a", std::nullopt, "c"}));
      std::vector<record::PropList> props = node_props();
      if (batch) {
        record::PropList flat;
        std::vector<size_t> ends;
        for (record::PropList& list : props) {
          std::ranges::move(list, std::back_inserter(flat));
          ends.push_back(flat.size());
        }
        expect_ok(db.set_node_props_batch(kPropNodes, ends, flat));
        return;
      }
      for (size_t i = 0; i < kPropNodes.size(); ++i) {
        for (auto& [k, v] : props[i]) expect_ok(db.set_node_prop(kPropNodes[i], k, v));
      }
    };
  };
  Seen batch = run_case(GetParam(), write(true), node_props_text);
  Seen singles = run_case(GetParam(), write(false), node_props_text);
  EXPECT_EQ(batch.pending, singles.pending);
  EXPECT_EQ(batch.committed, singles.committed);
  EXPECT_EQ(batch.committed, batch.pending);
  EXPECT_EQ(batch.pending, "n1,1=2:07,2=4:5 n2 n3,1=2:0-1,3=1:0 n999,4=4:300 ");
  EXPECT_EQ(batch.records, singles.records);
  EXPECT_FALSE(batch.records.empty());
  EXPECT_EQ(batch.write_keys, singles.write_keys);
  if (GetParam().mvcc) {
    EXPECT_TRUE(std::ranges::binary_search(batch.write_keys, "nodeprop:999:4"));
  }
  ASSERT_TRUE(batch.cache && singles.cache);
  EXPECT_EQ(batch.cache->property.size, singles.cache->property.size);
}

TEST(Batches, EmptyBatchesNeedNoTransaction) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  EXPECT_EQ(db->create_nodes_batch(std::vector<std::optional<std::string>>{}).value(), std::vector<uint64_t>{});
  expect_ok(db->add_edges_batch({}));
  expect_ok(db->add_edges_with_props_batch({}));
  EXPECT_EQ(db->header().wal_head, 0u);
  EXPECT_EQ(db->next_node_id(), 1u);
  close_ok(std::move(db));
}

TEST(NodeIds, GivenIdsRaiseTheCounterAndNeverLowerIt) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  EXPECT_EQ(db->create_node_with_id(5).error().to_string(), "No active transaction");
  ASSERT_TRUE(db->begin());
  EXPECT_EQ(db->create_node_with_id(1000).value(), 1000u);
  EXPECT_EQ(db->next_node_id(), 1001u);
  EXPECT_EQ(db->create_node_with_id(10, "ten").value(), 10u);
  EXPECT_EQ(db->next_node_id(), 1001u);
  EXPECT_EQ(db->get_node_by_key("ten"), 10u);
  EXPECT_EQ(err(db->create_node_with_id(10)), "Internal error: Node ID already exists: 10");
  EXPECT_EQ(db->create_node_with_id(kMaxId).value(), kMaxId);
  EXPECT_EQ(db->next_node_id(), kMaxId);
  EXPECT_EQ(err(db->create_node_with_id(kMaxId)), "Internal error: Node ID already exists: 18446744073709551615");
  // Exhausted: every drawing writer is refused, logs nothing and leaves the counter.
  const uint64_t head = db->header().wal_head;
  EXPECT_EQ(err(db->create_node()), "Internal error: node ids exhausted");
  EXPECT_EQ(err(db->create_nodes_batch({std::nullopt})), "Internal error: node ids exhausted");
  EXPECT_EQ(db->next_node_id(), kMaxId);
  EXPECT_EQ(db->header().wal_head, head);
  EXPECT_EQ(db->create_node_with_id(11).value(), 11u);
  EXPECT_TRUE(db->commit());
  close_ok(std::move(db));
}

TEST(NodeIds, ABatchDrawsItsWholeRangeOrNothing) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  ASSERT_TRUE(db->begin());
  ASSERT_TRUE(db->create_node_with_id(kMaxId - 3));  // ids kMaxId - 2 and kMaxId - 1 remain
  EXPECT_EQ(err(db->create_nodes_batch({"a", "b", "c"})), "Internal error: node ids exhausted");
  EXPECT_EQ(db->next_node_id(), kMaxId - 2);
  EXPECT_EQ(db->create_nodes_batch({"a", "b"}).value(), (std::vector<uint64_t>{kMaxId - 2, kMaxId - 1}));
  EXPECT_EQ(db->next_node_id(), kMaxId);
  EXPECT_EQ(err(db->create_node()), "Internal error: node ids exhausted");
  EXPECT_TRUE(db->commit());
  close_ok(std::move(db));
}

TEST(NodeIds, ConcurrentCreatesNeverGetARaisedIdOrOneBelow) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), [] {
    auto o = small_options();
    o.sync_mode = SyncMode::Off;
    o.wal_size = 8 * 1024 * 1024;
    return o;
  }());
  constexpr int kCreators = 4;
  constexpr int kPerCreator = 2000;
  std::atomic<uint64_t> raised{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<uint64_t>> drawn(kCreators);
  std::vector<uint64_t> given;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kCreators; ++t) {
      threads.emplace_back([&, t] {
        EXPECT_TRUE(db->begin());
        // Start once the raiser has given its first id, so that the raises always overlap
        // the draws however the threads are scheduled (bounded: a raiser that fails ends
        // the wait and the check of `given` below reports it).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (raised.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        for (int i = 0; i < kPerCreator; ++i) {
          const uint64_t floor = raised.load();
          auto id = db->create_node();
          ASSERT_TRUE(id);
          EXPECT_GT(*id, floor);
          drawn[t].push_back(*id);
        }
        EXPECT_TRUE(db->commit());
      });
    }
    threads.emplace_back([&] {
      EXPECT_TRUE(db->begin());
      for (uint64_t target = 100; !done.load() && target < 1'000'000; target += 97) {
        if (db->create_node_with_id(target)) {
          given.push_back(target);
          raised.store(target);
        }
      }
      EXPECT_TRUE(db->commit());
    });
    for (int t = 0; t < kCreators; ++t) threads[t].join();
    done.store(true);
  }
  // (A given id may be one a transaction drew and has not committed: that caller's own
  // view decides, as for the replica that gives ids it knows to be free.)
  std::set<uint64_t> all;
  size_t total = 0;
  for (const auto& d : drawn) {
    all.insert(d.begin(), d.end());
    total += d.size();
  }
  EXPECT_EQ(all.size(), total);
  EXPECT_FALSE(given.empty());
  close_ok(std::move(db));
}

TEST(MvccKeys, NodesUnderGivenIds) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db->begin());
  ASSERT_TRUE(db->create_node_with_id(7, "k"));
  auto [reads, writes] = keys_of(*db);
  EXPECT_EQ(reads, std::vector<std::string>{"node:7"});
  EXPECT_EQ(writes, (std::vector<std::string>{"key:k", "node:7"}));
  EXPECT_TRUE(db->commit());
  close_ok(std::move(db));
}

TEST(MvccKeys, LabelReads) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db->begin());
  const uint64_t n = *db->create_node();
  const uint64_t gone = *db->create_node();
  expect_ok(db->add_node_label(n, 5));
  expect_ok(db->add_node_label(n, 3));
  expect_ok(db->add_node_label(gone, 3));
  ASSERT_TRUE(db->commit());
  // The deleted node lies in the snapshot, so the delta keeps its deletion.
  expect_ok(db->checkpoint());
  ASSERT_TRUE(db->begin());
  expect_ok(db->delete_node(gone));
  ASSERT_TRUE(db->commit());

  ASSERT_TRUE(db->begin());
  EXPECT_EQ(db->get_node_labels(n), (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(keys_of(*db).first,
            (std::vector<std::string>{fmt::format("nodelabel:{}:3", n), fmt::format("nodelabel:{}:5", n),
                                      fmt::format("nodelabels:{}", n)}));
  EXPECT_TRUE(db->rollback());

  ASSERT_TRUE(db->begin());
  EXPECT_TRUE(db->get_node_labels(gone).empty());
  EXPECT_EQ(keys_of(*db).first, std::vector<std::string>{});
  EXPECT_FALSE(db->node_has_label(gone, 3));
  EXPECT_EQ(keys_of(*db).first,
            (std::vector<std::string>{fmt::format("nodelabel:{}:3", gone), fmt::format("nodelabels:{}", gone)}));
  EXPECT_TRUE(db->rollback());
  close_ok(std::move(db));
}

TEST(Labels, BulkWritesLeaveTheCacheAndRecordNoKeys) {
  ScratchDir dir;
  SingleFileOpenOptions o = small_options();
  o.cache = CacheOptions{};
  auto db = open_ok(dir.file(), o);
  prime_cache(*db);
  const auto before = db->cache_stats();
  ASSERT_TRUE(db->begin(false, true));
  expect_ok(db->add_node_label(1, 2));
  expect_ok(db->remove_node_label(3, 2));
  EXPECT_EQ(db->cache_stats(), before);
  EXPECT_TRUE(db->commit());
  EXPECT_EQ(db->cache_stats()->property.size, 0u);
  ASSERT_TRUE(db->begin());
  prime_cache(*db);
  expect_ok(db->add_node_label(1, 2));
  EXPECT_EQ(db->cache_stats()->property.size, before->property.size - 1);
  EXPECT_TRUE(db->commit());
  close_ok(std::move(db));
}

}  // namespace
}  // namespace zentoq::test
