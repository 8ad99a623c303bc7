// Both checkpoint variants on a quiet engine: refusals, the graph an image holds, and
// where images go in the file.
#include <future>
#include <thread>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/checkpoint/placement.h"
#include "fixture.h"

namespace zentoq {
namespace {

using namespace test;

enum class Variant { Blocking, Background };

// Lets one test body run either variant, so both are held to the same results.
Status run(SingleFileDb& db, Variant v) {
  return v == Variant::Blocking ? db.checkpoint() : db.background_checkpoint();
}

std::string variant_name(Variant v) { return v == Variant::Blocking ? "blocking" : "background"; }

// ---- Refusals -------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  Variant variant;
  bool read_only_engine;
  // OwnWrite opens the transaction on the test's own thread, OtherThreadRead a read-only one on a
  // second thread. Even the read-only one makes the blocking checkpoint refuse.
  enum { None, OwnWrite, OtherThreadRead } open_tx;
  const char* text;
};

const RefusalCase kRefusals[] = {
    {"blocking_read_only", Variant::Blocking, true, RefusalCase::None, "Database is read-only"},
    {"background_read_only", Variant::Background, true, RefusalCase::None, "Database is read-only"},
    {"blocking_own_transaction", Variant::Blocking, false, RefusalCase::OwnWrite, "Transaction already in progress"},
    {"blocking_other_thread_read_transaction", Variant::Blocking, false, RefusalCase::OtherThreadRead,
     "Transaction already in progress"},
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// A refused checkpoint must have no side effect. The header on disk, the file size, the header in
// memory and the graph are taken before the call and compared after it.
TEST_P(Refusal, ChangesNothing) {
  const RefusalCase& c = GetParam();
  ScratchDir dir;
  {
    // A read-only engine cannot create the node, so a writable one prepares the file and closes it
    // first.
    auto db = open_ok(dir.file());
    in_tx(*db, [&] { node(*db, "a"); });
    close_ok(std::move(db));
  }
  SingleFileOpenOptions o = small_options();
  o.read_only = c.read_only_engine;
  auto db = open_ok(dir.file(), o);
  const DbHeader before = disk_header(dir.file());
  const uint64_t size_before = file_size(dir.file());
  const GraphDump graph_before = dump(*db);

  std::jthread other;
  std::promise<void> begun, finish;
  if (c.open_tx == RefusalCase::OwnWrite) {
    ASSERT_TRUE(db->begin().has_value());
  }
  if (c.open_tx == RefusalCase::OtherThreadRead) {
    other = std::jthread([&] {
      // The argument true makes this a read transaction.
      EXPECT_TRUE(db->begin(true).has_value());
      begun.set_value();
      finish.get_future().wait();
      EXPECT_TRUE(db->commit().has_value());
    });
    // Without this wait the checkpoint could run before the other transaction is open, and would
    // then succeed.
    begun.get_future().wait();
  }
  const Status st = run(*db, c.variant);
  EXPECT_EQ(text_of(st), c.text);
  EXPECT_EQ(disk_header(dir.file()), before);
  EXPECT_EQ(file_size(dir.file()), size_before);
  EXPECT_EQ(db->header(), before);
  EXPECT_EQ(db->TEST_checkpoint_state(), CheckpointState::Idle);
  if (c.open_tx == RefusalCase::OtherThreadRead) {
    // The other transaction stays open until all the checks above are done; only now may it
    // commit.
    finish.set_value();
    other.join();
  }
  if (c.open_tx == RefusalCase::OwnWrite) ok(db->rollback());
  EXPECT_EQ(dump(*db), graph_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The graph an image holds ------------------------------------------------------------

// The base graph goes into the first image; the delta stays in the WAL and the delta
// until the checkpoint under test folds it in.
struct GraphCase {
  const char* name;
  // Run first and then folded into generation 1 by a blocking checkpoint, whichever variant is
  // under test.
  std::function<void(SingleFileDb&)> base;
  // Run after that checkpoint, so its changes meet nodes and edges that already lie in an image.
  std::function<void(SingleFileDb&)> delta;
  // Keys looked up by key (also ones that must be gone).
  std::vector<std::string> probe_keys;
  // Edges the new image stores.
  uint64_t image_edges;
};

constexpr uint32_t kT = 1;  // edge type used throughout

// A failed creation yields 0, while the ids handed out start at 1, as the label cases below rely
// on.
uint32_t label(SingleFileDb& db, std::string_view name) { return db.get_or_create_label(name).value_or(0); }

const GraphCase kGraphCases[] = {
    {"empty", [](SingleFileDb&) {}, [](SingleFileDb&) {}, {}, 0},
    {"every_value_kind",
     [](SingleFileDb& db) {
       // The first two labels get ids 1 and 2; the delta of this case uses the 1 directly.
       const uint32_t l1 = label(db, "Person"), l2 = label(db, "Admin");
       ASSERT_TRUE(db.get_or_create_etype("knows").has_value());
       in_tx(db, [&] {
         const uint64_t a = node(db, "alice"), b = node(db, "bob"), c = node(db);
         ok(db.set_node_prop(a, 1, PropertyValue::null()));
         ok(db.set_node_prop(a, 2, PropertyValue::of_bool(true)));
         ok(db.set_node_prop(a, 3, PropertyValue::of_int(-42)));
         ok(db.set_node_prop(a, 4, PropertyValue::of_float(2.5)));
         ok(db.set_node_prop(b, 5, PropertyValue::of_string("bob")));
         ok(db.set_node_prop(b, 6, PropertyValue::of_string("")));
         ok(db.set_node_prop(c, 7, PropertyValue::of_vector({1.0f, -2.0f, 0.5f})));
         ok(db.add_node_label(a, l1));
         ok(db.add_node_label(a, l2));
         ok(db.add_edge(a, kT, b));
         ok(db.add_edge(b, kT, c));
         ok(db.set_edge_prop(a, kT, b, 1, PropertyValue::of_string("since 2001")));
       });
     },
     [](SingleFileDb& db) {
       in_tx(db, [&] {
         const uint64_t d = node(db, "dave");
         ok(db.set_node_prop(d, 3, PropertyValue::of_int(7)));
         ok(db.add_node_label(d, 1));
         // An edge from a delta node to an image node. With alice to bob and bob to the unnamed
         // node from the base, the new image holds 3 edges.
         ok(db.add_edge(d, kT, *db.get_node_by_key("alice")));
         ok(db.set_edge_prop(d, kT, *db.get_node_by_key("alice"), 2, PropertyValue::of_float(0.25)));
       });
     },
     {"alice", "bob", "dave"},
     3},
    {"created_then_deleted_in_delta",
     [](SingleFileDb& db) { in_tx(db, [&] { node(db, "kept"); }); },
     [](SingleFileDb& db) {
       // Created and deleted in separate transactions, both after the first image. The node never
       // reaches an image, and its key must not be found afterwards.
       in_tx(db, [&] { node(db, "gone"); });
       in_tx(db, [&] { ok(db.delete_node(*db.get_node_by_key("gone"))); });
     },
     {"kept", "gone"},
     0},
    {"edge_to_deleted_image_node",
     [](SingleFileDb& db) {
       in_tx(db, [&] {
         node(db, "a");
         node(db, "b");
       });
     },
     [](SingleFileDb& db) {
       // The edge exists only in the delta, and its destination only in the image. Deleting the
       // destination has to drop the edge from the new image, hence 0 edges.
       in_tx(db, [&] { ok(db.add_edge(*db.get_node_by_key("a"), kT, *db.get_node_by_key("b"))); });
       in_tx(db, [&] { ok(db.delete_node(*db.get_node_by_key("b"))); });
     },
     {"a", "b"},
     0},
    {"deleted_image_node_takes_its_edges",
     [](SingleFileDb& db) {
       in_tx(db, [&] {
         // Of a to b, b to c and a to c, only the last does not touch b, so 1 edge is left once
         // the delta deletes b.
         const uint64_t a = node(db, "a"), b = node(db, "b"), c = node(db, "c");
         ok(db.add_edge(a, kT, b));
         ok(db.add_edge(b, kT, c));
         ok(db.add_edge(a, kT, c));
       });
     },
     [](SingleFileDb& db) { in_tx(db, [&] { ok(db.delete_node(*db.get_node_by_key("b"))); }); },
     {"a", "b", "c"},
     1},
    {"labels_added_and_removed",
     [](SingleFileDb& db) {
       const uint32_t l1 = label(db, "L1");
       label(db, "L2");
       in_tx(db, [&] { ok(db.add_node_label(node(db, "a"), l1)); });
     },
     [](SingleFileDb& db) {
       in_tx(db, [&] {
         const uint64_t a = *db.get_node_by_key("a");
         // Label 2 is added and removed again, label 1 removed and added again. The net result is
         // the image's own state, which a fold that looks at only one of the steps would miss.
         ok(db.add_node_label(a, 2));
         ok(db.remove_node_label(a, 2));
         ok(db.remove_node_label(a, 1));
         ok(db.add_node_label(a, 1));
       });
     },
     {"a"},
     0},
    {"properties_deleted_and_replaced",
     [](SingleFileDb& db) {
       in_tx(db, [&] {
         const uint64_t a = node(db, "a");
         ok(db.set_node_prop(a, 1, PropertyValue::of_int(1)));
         ok(db.set_node_prop(a, 2, PropertyValue::of_string("old")));
       });
     },
     [](SingleFileDb& db) {
       in_tx(db, [&] {
         const uint64_t a = *db.get_node_by_key("a");
         // One property of each sort: 1 is removed from what the image holds, 2 replaces an image
         // value and 3 is new.
         ok(db.delete_node_prop(a, 1));
         ok(db.set_node_prop(a, 2, PropertyValue::of_string("new")));
         ok(db.set_node_prop(a, 3, PropertyValue::of_bool(false)));
       });
     },
     {"a"},
     0},
    {"image_edge_properties_changed",
     [](SingleFileDb& db) {
       in_tx(db, [&] {
         const uint64_t a = node(db, "a"), b = node(db, "b");
         ok(db.add_edge(a, kT, b));
         ok(db.set_edge_prop(a, kT, b, 1, PropertyValue::of_int(1)));
         ok(db.set_edge_prop(a, kT, b, 2, PropertyValue::of_int(2)));
       });
     },
     [](SingleFileDb& db) {
       in_tx(db, [&] {
         const uint64_t a = *db.get_node_by_key("a"), b = *db.get_node_by_key("b");
         // The edge itself is untouched and only its properties change: 1 goes from 1 to 10, 2
         // disappears and 3 is added.
         ok(db.set_edge_prop(a, kT, b, 1, PropertyValue::of_int(10)));
         ok(db.delete_edge_prop(a, kT, b, 2));
         ok(db.set_edge_prop(a, kT, b, 3, PropertyValue::of_int(3)));
       });
     },
     {"a", "b"},
     1},
    {"image_edge_added_again",
     [](SingleFileDb& db) {
       in_tx(db, [&] {
         const uint64_t a = node(db, "a"), b = node(db, "b");
         ok(db.add_edge(a, kT, b));
         ok(db.set_edge_prop(a, kT, b, 1, PropertyValue::of_int(1)));
       });
     },
     [](SingleFileDb& db) {
       // The edge is already in the image. Adding it again must not store it twice, so the count
       // stays at 1.
       in_tx(db, [&] { ok(db.add_edge(*db.get_node_by_key("a"), kT, *db.get_node_by_key("b"))); });
     },
     {"a", "b"},
     1},
    {"image_edge_deleted_and_added_again",
     [](SingleFileDb& db) { in_tx(db, [&] { ok(db.add_edge(node(db, "a"), kT, node(db, "b"))); }); },
     [](SingleFileDb& db) {
       const uint64_t a = *db.get_node_by_key("a"), b = *db.get_node_by_key("b");
       // Deletion and new creation are separate commits. The final state is one edge with property
       // 4, counted once.
       in_tx(db, [&] { ok(db.delete_edge(a, kT, b)); });
       in_tx(db, [&] {
         ok(db.add_edge(a, kT, b));
         ok(db.set_edge_prop(a, kT, b, 4, PropertyValue::of_string("again")));
       });
     },
     {"a", "b"},
     1},
    // A source's image and delta runs interleave in (type, destination) order.
    {"image_and_delta_runs_of_a_source_interleaved",
     [](SingleFileDb& db) {
       in_tx(db, [&] {
         // The base stores 5 edges: four from a, in two types with gaps between the destinations,
         // and one from c back to a.
         const uint64_t a = node(db, "a"), b = node(db, "b"), c = node(db, "c"), d = node(db, "d"), e = node(db, "e");
         ok(db.add_edge(a, 1, b));
         ok(db.add_edge(a, 1, d));
         ok(db.add_edge(a, 2, c));
         ok(db.add_edge(a, 2, e));
         ok(db.add_edge(c, 1, a));
         ok(db.set_edge_prop(a, 1, d, 1, PropertyValue::of_int(1)));
       });
     },
     [](SingleFileDb& db) {
       const uint64_t a = *db.get_node_by_key("a"), b = *db.get_node_by_key("b"), c = *db.get_node_by_key("c"),
                      d = *db.get_node_by_key("d"), e = *db.get_node_by_key("e");
       // Count for the new image: 5 from the base, minus a to e, plus 46 new ones (40 to unnamed
       // nodes, then a to c, a to b, a to f, f to a, e to a and b to a) makes 50. Adding a to d
       // again changes nothing in the count.
       in_tx(db, [&] {
         const uint64_t f = node(db, "f");
         for (int i = 0; i < 40; ++i) ok(db.add_edge(a, 1, node(db)));
         ok(db.add_edge(a, 1, c));
         ok(db.add_edge(a, 2, b));
         ok(db.add_edge(a, 1, d));
         // The image's copy of this edge already has property 1; property 2 from the delta has to
         // join it.
         ok(db.set_edge_prop(a, 1, d, 2, PropertyValue::of_string("two")));
         ok(db.delete_edge(a, 2, e));
         ok(db.add_edge(a, 1, f));
         ok(db.add_edge(f, 1, a));
         ok(db.add_edge(e, 2, a));
         ok(db.add_edge(b, 1, a));
       });
     },
     {"a", "f"},
     50},
    {"dictionary_ids_with_gaps_and_an_empty_name",
     [](SingleFileDb& db) {
       label(db, "first");
       ASSERT_TRUE(db.labels().draw_id().has_value());  // id 2 never gets a name
       // An empty name is a real entry with id 3, and must stay distinct from id 2, which was
       // drawn but has no name at all.
       label(db, "");
       ASSERT_TRUE(db.propkeys().draw_id().has_value());
       ASSERT_TRUE(db.get_or_create_propkey("weight").has_value());
       ASSERT_TRUE(db.get_or_create_etype("").has_value());
     },
     [](SingleFileDb& db) {
       // The same gap made after the first image: etype id 2 stays unnamed and "late" gets 3, so
       // the second image must take in a gap from the delta.
       ASSERT_TRUE(db.etypes().draw_id().has_value());
       ASSERT_TRUE(db.get_or_create_etype("late").has_value());
     },
     {},
     0},
};

class GraphKept : public ::testing::TestWithParam<std::tuple<GraphCase, Variant>> {};

// Besides the dump, records which of the keys are found and under which id. A missing key leaves
// no entry, so a deleted key that comes back after a checkpoint shows up as a difference between
// two maps.
GraphDump dump_with_keys(SingleFileDb& db, const std::vector<std::string>& keys,
                         std::map<std::string, uint64_t>& found) {
  found.clear();
  for (const auto& k : keys) {
    if (auto id = db.get_node_by_key(k)) found.emplace(k, *id);
  }
  return dump(db);
}

// The graph is compared three times: before the checkpoint, after it on the same engine, and after
// a reopen. The first comparison checks the image as installed, the second the image as read from
// the file with an empty WAL.
TEST_P(GraphKept, SameGraphAfterCheckpointAndReopenWithNothingReplayed) {
  const auto& [c, variant] = GetParam();
  ScratchDir dir;
  auto db = open_ok(dir.file());
  c.base(*db);
  ok(db->checkpoint());
  c.delta(*db);
  std::map<std::string, uint64_t> keys_before, keys_after;
  const GraphDump before = dump_with_keys(*db, c.probe_keys, keys_before);

  ok(run(*db, variant));
  EXPECT_EQ(dump_with_keys(*db, c.probe_keys, keys_after), before) << describe(before) << "\n" << describe(dump(*db));
  EXPECT_EQ(keys_after, keys_before);
  const DbHeader h = disk_header(dir.file());
  EXPECT_EQ(h.wal_head, 0u);
  // Generation 1 was the base image; the checkpoint under test makes the second one.
  EXPECT_EQ(h.snapshot_generation, 2u);
  EXPECT_EQ(h.active_wal_region, 0);
  EXPECT_EQ(h.checkpoint_in_progress, 0);
  db->TEST_read_snapshot([&](const Snapshot* s) {
    ASSERT_NE(s, nullptr);
    // Looks at the image directly, since a dump merges image and delta and could hide an edge
    // stored in the wrong place.
    EXPECT_EQ(s->edge_count(), c.image_edges);
    EXPECT_EQ(s->node_count(), before.nodes.size());
    for (const auto& k : c.probe_keys) EXPECT_EQ(s->lookup_key(k).has_value(), keys_before.contains(k)) << k;
  });
  // Everything has moved into the image; a leftover here would be applied on top of it again.
  EXPECT_TRUE(db->read_delta([](const DeltaState& d) { return d.empty(); }));
  close_ok(std::move(db));

  db = open_ok(dir.file());
  EXPECT_TRUE(db->read_delta([](const DeltaState& d) { return d.empty(); })) << "reopen replays nothing";
  EXPECT_EQ(dump_with_keys(*db, c.probe_keys, keys_after), before) << describe(dump(*db));
  EXPECT_EQ(keys_after, keys_before);
}

// Test names of (case, variant) parameters.
const auto case_and_variant = [](const auto& info) {
  // Gives names such as empty_blocking. The variant has to be part of the name, as each case runs
  // once per variant and test names must be unique.
  return std::string(std::get<0>(info.param).name) + "_" + variant_name(std::get<1>(info.param));
};

INSTANTIATE_TEST_SUITE_P(Cases, GraphKept,
                         ::testing::Combine(::testing::ValuesIn(kGraphCases),
                                            ::testing::Values(Variant::Blocking, Variant::Background)),
                         case_and_variant);

TEST(Collection, EdgesNamingMissingNodesAreLeftOut) {
  // Writers do not check that edge ends exist; the image can only hold edges between
  // nodes it holds.
  ScratchDir dir;
  auto db = open_ok(dir.file());
  in_tx(*db, [&] {
    const uint64_t a = node(*db, "a"), b = node(*db, "b");
    ok(db->add_edge(a, kT, b));
    // Destination 999999 and, in the next line, source 888888 were never created. Of the three
    // edges only a to b may reach the image.
    ok(db->add_edge(a, kT, 999999));
    ok(db->add_edge(888888, kT, b));
  });
  ok(db->checkpoint());
  db->TEST_read_snapshot([](const Snapshot* s) { EXPECT_EQ(s->edge_count(), 1u); });
  // The engine's own listing agrees with the image after the checkpoint.
  EXPECT_EQ(db->list_edges().size(), 1u);
}

// ---- Generation, total_pages and placement ----------------------------------------------

// Nodes with a 1000-byte string each: about four per 4096-byte page.
void resize_graph(SingleFileDb& db, size_t nodes) {
  in_tx(db, [&] {
    // Brings the node count to exactly the wanted number, from either side: surplus nodes are
    // deleted from the end of the list, lacking ones are created. The ids are read once, so the
    // loop shortens its own list as it deletes.
    auto ids = db.node_ids();
    while (ids.size() > nodes) {
      ok(db.delete_node(ids.back()));
      ids.pop_back();
    }
    for (size_t i = ids.size(); i < nodes; ++i) {
      // The index at the end keeps the texts apart even where the fill letter repeats after 26
      // nodes.
      ok(db.set_node_prop(
          node(db), 1,
          PropertyValue::of_string(std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i))));
    }
  });
}

class Placement : public ::testing::TestWithParam<Variant> {};

// Each image goes either to the first page after the WAL, page 65 here, or right behind the
// current image. The current image has to stay intact while the new one is written, because the
// header names it until the very end.
TEST_P(Placement, ImagesAlternateAndNeverOverlapTheCurrentOne) {
  ScratchDir dir;
  SingleFileOpenOptions o = small_options();
  o.wal_size = 256 * 1024;  // room for 80 nodes of 1000 bytes in the WAL
  auto db = open_ok(dir.file(), o);
  const uint64_t wal_end = 1 + 64;  // header page, then 64 WAL pages
  struct Step {
    size_t nodes;
    // Where the image of this step has to start: at the end of the WAL, or at the end of the image
    // it replaces.
    enum { AtWalEnd, AfterCurrent } where;
  };
  // 0 nodes: the smallest image; then one larger than the free area before the current
  // image; then a small one that fits there again; then a large one again.
  const Step steps[] = {{0, Step::AtWalEnd},
                        {40, Step::AfterCurrent},
                        {1, Step::AtWalEnd},
                        {80, Step::AfterCurrent},
                        {1, Step::AtWalEnd}};
  // A count of 0 stands for no image yet, so the overlap check is skipped in the first step.
  PageRun current{};
  uint64_t generation = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.nodes);
    resize_graph(*db, s.nodes);
    const GraphDump before = dump(*db);
    ok(run(*db, GetParam()));
    const DbHeader h = disk_header(dir.file());
    EXPECT_EQ(h.snapshot_generation, ++generation);
    EXPECT_GE(h.snapshot_page_count, 1u);
    const PageRun image{h.snapshot_start_page, h.snapshot_page_count};
    // The second step shows the rule: the current image lies at page 65, so a 40-node image must
    // start behind it. In the third step the pages before the current image are free again, and
    // one node fits there.
    EXPECT_EQ(image.start, s.where == Step::AtWalEnd ? wal_end : current.end());
    EXPECT_TRUE(current.count == 0 || image.end() <= current.start || image.start >= current.end());
    // The file ends where the new image ends, even when the image before it reached further, as
    // after the steps with 40 and 80 nodes.
    EXPECT_EQ(h.total_pages, image.end());
    EXPECT_EQ(file_size(dir.file()), h.total_pages * 4096) << "cut back to the end of the new image";
    EXPECT_EQ(db->header(), h);
    EXPECT_EQ(dump(*db), before);
    // The image just written is the one the next step must not overlap.
    current = image;
  }
  close_ok(std::move(db));
  db = open_ok(dir.file(), o);
  EXPECT_EQ(db->node_ids().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Variants, Placement, ::testing::Values(Variant::Blocking, Variant::Background),
                         [](const auto& info) { return variant_name(info.param); });

// A checkpoint hands the image's strings to the next image as views of the image it
// replaces, and the delta's as the delta's own values. Every text must still be in each
// image, through checkpoints that each fold an image whose texts came that way, and the
// replaced image must be let go of (the file is cut back to the new image's end).
class ImageStrings : public ::testing::TestWithParam<std::tuple<Variant, bool>> {};

TEST_P(ImageStrings, TextsSurviveImagesFoldedIntoImages) {
  const auto [variant, zstd] = GetParam();
  ScratchDir dir;
  SingleFileOpenOptions o = small_options(1 << 20);
  // Only the last field depends on the test parameter: false gives the _raw runs and true the
  // _zstd ones.
  o.checkpoint_compression = CompressionSettings{64, CompressionType::Zstd, 3, zstd};
  auto db = open_ok(dir.file(), o);
  // Lengths on both sides of the writer's copy threshold for texts apart, and none.
  auto text = [](uint64_t i, int round) {
    static constexpr size_t kLengths[] = {0, 7, 511, 512, 600, 5000};
    std::string t = fmt::format("{}:{}:", round, i % 13);
    // Cuts or pads the text to the chosen length. For i = 1 in round 0, "0:1:" is padded with 'b'
    // to 7 bytes, "0:1:bbb"; for i = 0 the length is 0 and the text is empty.
    t.resize(kLengths[i % 6], static_cast<char>('a' + i % 26));
    return t;
  };
  constexpr uint32_t kT = 1;
  std::vector<uint64_t> ids;
  in_tx(*db, [&] {
    for (uint64_t i = 0; i < 40; ++i) {
      ids.push_back(node(*db, fmt::format("k{}", i)));
      ok(db->set_node_prop(ids.back(), 1, PropertyValue::of_string(text(i, 0))));
      ok(db->set_node_prop(ids.back(), 2, PropertyValue::of_int(static_cast<int64_t>(i))));
    }
    // A property text that is also a key.
    ok(db->set_node_prop(ids[0], 3, PropertyValue::of_string("k5")));
    for (uint64_t i = 0; i + 1 < ids.size(); ++i) {
      ok(db->add_edge(ids[i], kT, ids[i + 1]));
      // Edge i gets the text of node i + 3, so most of the same texts occur on nodes and on edges.
      ok(db->set_edge_prop(ids[i], kT, ids[i + 1], 4, PropertyValue::of_string(text(i + 3, 0))));
    }
  });
  // One entry per round. Rounds 0 and 2 change nothing: the first folds a graph that is only in
  // the delta, the other an image without any changes. Rounds 1 and 3 mix texts from the replaced
  // image with new ones from the delta.
  const std::function<void(int)> changes[] = {
      [&](int) {},
      [&](int round) {
        in_tx(*db, [&] {
          for (uint64_t i = 0; i < ids.size(); i += 3) {
            if (i == 4) continue;
            ok(db->set_node_prop(ids[i], 1, PropertyValue::of_string(text(i + 1, round))));
          }
          // Node 4 takes its edges to nodes 3 and 5 with it, so the texts on those two edges have
          // to be left out of the next image.
          ok(db->delete_node(ids[4]));
          ok(db->delete_node_prop(ids[5], 1));
          // 4 % 6 picks the length 600, above the 512 in the table; the same text is used for the
          // new 700-byte key's node below.
          ok(db->set_edge_prop(ids[10], kT, ids[11], 4, PropertyValue::of_string(text(4, round))));
          // A key long enough to be written from where the collection put it.
          ok(db->set_node_prop(node(*db, std::string(700, 'K')), 1, PropertyValue::of_string(text(4, round))));
          for (uint64_t i = 0; i < 5; ++i) {
            const uint64_t n = node(*db);
            ok(db->set_node_prop(n, 1, PropertyValue::of_string(text(i + 2, round))));
            ok(db->add_edge(n, kT, ids[20]));
          }
        });
      },
      [&](int) {},
      [&](int round) {
        // A single changed text, again 600 bytes long since 10 % 6 = 4; all the others come from
        // the image of the round before.
        in_tx(*db, [&] { ok(db->set_node_prop(ids[7], 1, PropertyValue::of_string(text(10, round)))); });
      },
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    changes[round](round);
    const GraphDump before = dump(*db);
    ok(run(*db, variant));
    // The dump is taken from the engine that has just swapped images. A text still pointing into
    // the replaced one would show here.
    EXPECT_EQ(dump(*db), before) << describe(before);
    const DbHeader h = disk_header(dir.file());
    EXPECT_EQ(file_size(dir.file()), h.total_pages * 4096) << "the replaced image is let go of";
  }
  const GraphDump last = dump(*db);
  close_ok(std::move(db));
  db = open_ok(dir.file(), o);
  EXPECT_EQ(dump(*db), last);
  // Node 0 has "k5" as a property text. The key lookup must still lead to the node created under
  // that key.
  EXPECT_EQ(db->get_node_by_key("k5"), ids[5]);
  EXPECT_TRUE(db->get_node_by_key(std::string(700, 'K')).has_value());
}

INSTANTIATE_TEST_SUITE_P(Variants, ImageStrings,
                         ::testing::Combine(::testing::Values(Variant::Blocking, Variant::Background),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return variant_name(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_zstd" : "_raw");
                         });

// Raw string sections of more short texts than one staging block of the image write
// holds: the image goes out in several page runs, each ending inside a text.
struct ManyTextsCase {
  const char* name;
  // Bytes per text, the same for every node of the case.
  size_t length;
  // Number of nodes, each with one text.
  uint64_t count;
};
// The texts add up to 4,290,000, 6,002,000 and 6,553,200 bytes. None of the lengths is a power of
// two, so the texts do not line up with page ends the way 4096-byte ones could.
constexpr ManyTextsCase kManyTexts[] = {
    {"t13", 13, 330000},
    {"t3001", 3001, 2000},
    {"t16383", 16383, 400},
};

// Zstd images of many frames folded into images round after round, each change
// leaving most frames as they were (the writer carries those over from the image it
// replaces) and touching some: nodes and edges added at the end and in the middle,
// properties and labels changed, a node and an edge deleted. Every round's image reads
// back as the graph did before it, and so does the last one after a reopen.
class CarriedFrames : public ::testing::TestWithParam<Variant> {};

// The first image is made before the loop, so every round already has one to carry frames over
// from. The first round changes nothing, the second adds nodes and edges and edits every 400th
// node, the third deletes and changes single items. Each time the delta has to be empty and the
// graph the same as before the checkpoint.
TEST_P(CarriedFrames, GraphKeptThroughImagesThatCarryFramesOver) {
  ScratchDir dir;
  SingleFileOpenOptions o = small_options(16 << 20);
  o.checkpoint_compression = CompressionSettings{64, CompressionType::Zstd, 3, true};
  auto db = open_ok(dir.file(), o);
  constexpr uint64_t kNodes = 4000;
  std::vector<uint64_t> ids;
  in_tx(*db, [&] {
    for (uint64_t i = 0; i < kNodes; ++i) {
      ids.push_back(node(*db, fmt::format("key-{}", i)));
      ok(db->set_node_prop(ids.back(), 1, PropertyValue::of_int(static_cast<int64_t>(i))));
      // Only 300 different texts for 4000 nodes, so each one is repeated 13 or 14 times.
      ok(db->set_node_prop(ids.back(), 2, PropertyValue::of_string(fmt::format("text-{}", i % 300))));
      ok(db->add_node_label(ids.back(), static_cast<uint32_t>(1 + i % 3)));
    }
    for (uint64_t i = 0; i < kNodes; ++i) {
      // 7919 and 4000 have no common factor, so the destinations are a permutation: each node is
      // the end of exactly one edge. Node 0 leads to 1 and node 1 to 7920 % 4000 = 3920, which
      // spreads the edges over the whole id range.
      ok(db->add_edge(ids[i], static_cast<uint32_t>(1 + i % 2), ids[(i * 7919 + 1) % kNodes]));
      if (i % 5 == 0)
        ok(db->set_edge_prop(ids[i], 1 + i % 2, ids[(i * 7919 + 1) % kNodes], 3, PropertyValue::of_int(7)));
    }
  });
  const std::function<void()> changes[] = {
      [&] {},
      [&] {
        in_tx(*db, [&] {
          // The new sources lie after all the old nodes, while their destinations 0, 97, 194 up to
          // 873 lie among the old ones.
          for (int i = 0; i < 10; ++i) ok(db->add_edge(node(*db, fmt::format("new-{}", i)), 1, ids[i * 97]));
          for (uint64_t i = 0; i < kNodes; i += 400) ok(db->set_node_prop(ids[i], 1, PropertyValue::of_int(-1)));
        });
      },
      [&] {
        in_tx(*db, [&] {
          ok(db->delete_node(ids[kNodes / 2]));
          // Edge 10 has type 1 + 10 % 2 = 1 and the destination computed here, 79191 % 4000 =
          // 3191, so this removes an edge that exists. A change to the formula above has to be
          // made here too.
          ok(db->delete_edge(ids[10], 1, ids[(10 * 7919 + 1) % kNodes]));
          // Node 3999 already has an edge of type 2, but to node 82, so this one is new.
          ok(db->add_edge(ids[kNodes - 1], 2, ids[3]));
          // Node 100 carries label 1 + 100 % 3 = 2, so the removal takes away a label it has.
          ok(db->remove_node_label(ids[100], 2));
          ok(db->add_node_label(ids[101], 3));
          ok(db->set_node_prop(ids[7], 2, PropertyValue::of_string("changed")));
        });
      },
  };
  ok(run(*db, GetParam()));
  for (size_t round = 0; round < std::size(changes); ++round) {
    SCOPED_TRACE(round);
    changes[round]();
    const GraphDump before = dump(*db);
    ok(run(*db, GetParam()));
    EXPECT_TRUE(db->read_delta([](const DeltaState& d) { return d.empty(); }));
    EXPECT_EQ(dump(*db), before) << describe(before);
  }
  const GraphDump last = dump(*db);
  close_ok(std::move(db));
  db = open_ok(dir.file(), o);
  EXPECT_EQ(dump(*db), last);
  // One key that was left alone and, below, the key of the deleted node 2000: the lookup must find
  // the first and not the second.
  EXPECT_EQ(db->get_node_by_key("key-17"), ids[17]);
  EXPECT_FALSE(db->get_node_by_key(fmt::format("key-{}", kNodes / 2)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Variants, CarriedFrames, ::testing::Values(Variant::Blocking, Variant::Background),
                         [](const auto& info) { return variant_name(info.param); });

class ManyTexts : public ::testing::TestWithParam<std::tuple<ManyTextsCase, Variant>> {};

TEST_P(ManyTexts, RawStringSectionWrittenInPartsReadsBack) {
  const auto [c, variant] = GetParam();
  ScratchDir dir;
  // All the texts pass through the WAL in one transaction before the checkpoint, so it needs far
  // more room than in the other tests.
  const SingleFileOpenOptions o = small_options(64 << 20);
  auto db = open_ok(dir.file(), o);
  in_tx(*db, [&] {
    for (uint64_t i = 0; i < c.count; ++i) {
      // The index comes first and makes each text unique. Even the longest prefix, "329999:" with
      // 7 bytes, fits into the shortest length of 13, so the cut does not remove it. Texts shifted
      // or swapped at the seam of two writes therefore show up in the dump.
      std::string t = fmt::format("{}:", i);
      t.resize(c.length, static_cast<char>('a' + i % 26));
      ok(db->set_node_prop(node(*db), 1, PropertyValue::of_string(t)));
    }
  });
  const GraphDump before = dump(*db);
  ok(run(*db, variant));
  close_ok(std::move(db));
  db = open_ok(dir.file(), o);
  EXPECT_EQ(dump(*db), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManyTexts,
                         ::testing::Combine(::testing::ValuesIn(kManyTexts),
                                            ::testing::Values(Variant::Blocking, Variant::Background)),
                         case_and_variant);

// A graph without nodes still gets a real image of one page. It starts at page 17, behind the
// header and 16 WAL pages, which makes 18 pages in total.
TEST(Placement, EmptyDatabaseGetsGenerationOneAndAPage) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  ok(db->checkpoint());
  const DbHeader h = disk_header(dir.file());
  EXPECT_EQ(h.snapshot_generation, 1u);
  EXPECT_EQ(h.snapshot_start_page, 17u);
  EXPECT_EQ(h.snapshot_page_count, 1u);
  EXPECT_EQ(h.total_pages, 18u);
  db->TEST_read_snapshot([](const Snapshot* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->node_count(), 0u);
    EXPECT_EQ(s->generation(), 1u);
  });
}

// 65536-byte pages put the reserved lock-byte page at 16384; a WAL of nearly 1 GiB
// (a sparse file) brings the first free page right up to it.
struct LockPageCase {
  const char* name;
  // The WAL takes pages 1 to this number, so the first free page is the one after it.
  uint64_t wal_pages;
  size_t nodes;  // 0: a one-page image; 100: two pages
  uint64_t expected_start;
  uint64_t expected_next_start;  // of the one-page image that follows
};

// Page 16384 is never used. With 16383 WAL pages it would be the first free one, so the image
// starts at 16385 and the next one behind it at 16386. With 16382 WAL pages, one page fits at
// 16383, and the next image skips to 16385. Two pages from 16383 would cover 16384, so that image
// starts at 16385 and leaves 16383 free for the one-page image that follows.
const LockPageCase kLockPageCases[] = {
    {"wal_ends_at_lock_page", 16383, 0, 16385, 16386},
    {"one_page_image_fits_before_lock_page", 16382, 0, 16383, 16385},
    {"two_page_image_would_cross_lock_page", 16382, 100, 16385, 16383},
};

class LockPage : public ::testing::TestWithParam<LockPageCase> {};

TEST_P(LockPage, ImageNeverSpansTheLockBytePage) {
  const LockPageCase& c = GetParam();
  ScratchDir dir;
  SingleFileOpenOptions o = small_options();
  o.page_size = 65536;
  o.wal_size = c.wal_pages * 65536;
  auto db = open_ok(dir.file(), o);
  resize_graph(*db, c.nodes);
  ok(db->checkpoint());
  DbHeader h = disk_header(dir.file());
  EXPECT_EQ(h.snapshot_start_page, c.expected_start);
  // 100 nodes with about 1000 bytes each need more than one page of 65536 bytes, but fit in two.
  EXPECT_EQ(h.snapshot_page_count, c.nodes == 0 ? 1u : 2u);
  EXPECT_EQ(h.total_pages, h.snapshot_start_page + h.snapshot_page_count);

  // The next, smaller image goes back to the first free page when it fits there.
  resize_graph(*db, 0);
  // The second image uses the background variant, so both variants have to respect the reserved
  // page.
  ok(db->background_checkpoint());
  h = disk_header(dir.file());
  EXPECT_EQ(h.snapshot_start_page, c.expected_next_start);
  EXPECT_EQ(file_size(dir.file()), h.total_pages * 65536);
  close_ok(std::move(db));
  db = open_ok(dir.file(), o);
  // An image of an empty graph is still loaded as an image, not treated as if there were none.
  EXPECT_TRUE(db->TEST_has_snapshot());
  EXPECT_EQ(db->node_ids().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockPage, ::testing::ValuesIn(kLockPageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq

namespace zentoq {
namespace {

using namespace test;

// A header write that fails leaves the engine as it was, and the image written for it
// (which page 0 might name after all) is left alone by the next checkpoint.
struct HeaderFailureCase {
  const char* name;
  bool background;
  int failing_header_write;  // the n-th write of page 0 (the background switch writes one first)
};

// The blocking checkpoint writes page 0 once, so its first write is the one to fail. The
// background one has to get past the switch, hence the second.
const HeaderFailureCase kHeaderFailures[] = {
    {"blocking", false, 1},
    {"background_final_header", true, 2},
};

class HeaderFailure : public ::testing::TestWithParam<HeaderFailureCase> {};

// The failed write may or may not have reached the disk, so page 0 could name either image. The
// engine therefore keeps the old header in memory, and the next checkpoint must spare the pages of
// both images.
TEST_P(HeaderFailure, ChangesNothingAndTheNextImageGoesElsewhere) {
  const HeaderFailureCase& c = GetParam();
  ScratchDir dir;
  auto db = open_ok(dir.file());
  in_tx(*db, [&] { node(*db, "a"); });
  ok(db->checkpoint());
  in_tx(*db, [&] { node(*db, "b"); });
  const DbHeader before = db->header();
  const GraphDump graph = dump(*db);
  PageRun failed_image{};
  {
    // The counter lives outside the callback and is shared with it, as the callback is moved into
    // the fault plan.
    auto writes = std::make_shared<int>(0);
    platform::FaultPlan plan;
    plan.on_io = [writes, &failed_image, n = c.failing_header_write](const platform::IoEvent& ev) {
      platform::FaultDecision d;
      // The current image starts at page 17, so a write from page 18 on belongs to the new image,
      // and its offset tells where that image lies.
      if (ev.op == platform::IoOp::Write && ev.offset >= 18 * 4096 && failed_image.count == 0) {
        failed_image.start = ev.offset / 4096;
      }
      // The order of the conditions matters: the counter goes up only for header writes, so image
      // and WAL writes do not use up the count.
      if (header_write(ev) && ++*writes == n) d.action = platform::FaultAction::Fail;
      return d;
    };
    FaultPlanScope faults(std::move(plan));
    EXPECT_EQ(text_of(c.background ? db->background_checkpoint() : db->checkpoint()),
              "IO error: Input/output error (os error 5)");
  }
  // Gives the recorded place a length of one page, which is what the overlap check further down
  // compares with.
  failed_image.count = 1;
  DbHeader after = db->header();
  EXPECT_EQ(after.snapshot_start_page, before.snapshot_start_page);
  EXPECT_EQ(after.snapshot_generation, before.snapshot_generation);
  EXPECT_EQ(after.wal_primary_head, before.wal_primary_head) << "the WAL was not emptied";
  EXPECT_EQ(dump(*db), graph);

  // No fault plan is active any more. This run is blocking in both cases, so it also follows a
  // failed background checkpoint.
  ok(db->checkpoint());
  after = disk_header(dir.file());
  // The failed attempt used up no generation number.
  EXPECT_EQ(after.snapshot_generation, before.snapshot_generation + 1);
  const PageRun next{after.snapshot_start_page, after.snapshot_page_count};
  EXPECT_TRUE(next.end() <= failed_image.start || next.start >= failed_image.end()) << next.start;
  close_ok(std::move(db));
  db = open_ok(dir.file());
  EXPECT_EQ(dump(*db), graph);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderFailure, ::testing::ValuesIn(kHeaderFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReloadSnapshot, InstallsTheImageTheHeaderNamesAndKeepsTheOldOneOnError) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  // With no image named in the header, a reload succeeds and installs nothing.
  ok(db->reload_snapshot());
  EXPECT_FALSE(db->TEST_has_snapshot()) << "no image named";
  in_tx(*db, [&] { node(*db, "a"); });
  ok(db->checkpoint());
  ok(db->reload_snapshot());
  EXPECT_TRUE(db->get_node_by_key("a"));

  // The image's minimum reader version raised behind the engine's back: the loaded
  // snapshot keeps what it parsed, a reload fails.
  {
    auto file = platform::File::open(dir.file(), platform::OpenMode::ReadWrite);
    ASSERT_TRUE(file.has_value());
    // The number 5 as four little-endian bytes, written 8 bytes into the image's first page.
    const uint8_t five[4] = {5, 0, 0, 0};
    ASSERT_TRUE(file->write_at(disk_header(dir.file()).snapshot_start_page * 4096 + 8, five).has_value());
  }
  EXPECT_EQ(text_of(db->reload_snapshot()), "Version mismatch: file requires version 5, we support 4");
  // The failed reload must not have dropped the snapshot already in use; node "a" is still found
  // through it.
  EXPECT_TRUE(db->TEST_has_snapshot());
  EXPECT_TRUE(db->get_node_by_key("a"));
}

}  // namespace
}  // namespace zentoq

namespace zentoq {
namespace {

using namespace test;

// The checkpoint keeps an edge exactly when both ends are nodes, whether the ids lie
// close together (membership by bitmap) or far apart (membership by the maps), with
// ends in the image, in the delta, deleted or never created.
TEST(CheckpointEdgeEnds, KeptExactlyBetweenNodesForDenseAndSparseIds) {
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
  };
  const Case cases[] = {
      {"dense", {1, 2, 3, 4, 5}},
      {"sparse", {1, 2, 3'000'000, 7'000'000, 9'000'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = (dir.path() / "ends.zentoq").string();
    auto db = open_ok(path);
    const auto& id = c.ids;
    // The lists are in ascending order, so this lies above every id in use and no node is ever
    // created under it.
    const uint64_t missing = id.back() + 1000;
    in_tx(*db, [&] {
      for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(db->create_node_with_id(id[i]).has_value());
      ok(db->add_edge(id[0], 1, id[1]));
      ok(db->add_edge(id[1], 1, id[2]));
      // The first image already has to leave this one out, as its destination does not exist.
      ok(db->add_edge(id[2], 1, missing));
    });
    ASSERT_TRUE(db->checkpoint().has_value());
    in_tx(*db, [&] {
      for (size_t i = 3; i < 5; ++i) ASSERT_TRUE(db->create_node_with_id(id[i]).has_value());
      ok(db->add_edge(id[3], 2, id[0]));  // delta node to image node
      ok(db->add_edge(id[0], 2, id[4]));  // image node to delta node
      ok(db->add_edge(id[4], 2, missing));
      ok(db->add_edge(missing, 2, id[3]));
      ok(db->add_edge(id[0], 1, id[1]));  // again: kept once
      // The third node lies in the image. Its deletion also removes the image's edge from the
      // second node to it.
      ok(db->delete_node(id[2]));
    });
    const GraphDump before = dump(*db);
    ASSERT_TRUE(db->checkpoint().has_value());
    const GraphDump after = dump(*db);
    close_ok(std::move(db));
    auto reopened = open_ok(path);
    const GraphDump again = dump(*reopened);
    close_ok(std::move(reopened));
    // What is left of all the edges added: one from the image that was added twice, one from delta
    // to image and one from image to delta. Those with a missing or deleted end are gone.
    std::set<std::tuple<uint64_t, uint32_t, uint64_t>> want = {{id[0], 1, id[1]}, {id[3], 2, id[0]}, {id[0], 2, id[4]}};
    std::set<std::tuple<uint64_t, uint32_t, uint64_t>> got;
    for (const auto& [e, props] : again.edges) got.insert(e);
    EXPECT_EQ(got, want) << describe(again);
    // The listing is counted apart from the set above, which would hide an edge stored twice.
    EXPECT_EQ(again.listed_edges, 3u);
    // Only the nodes are compared with the state before the checkpoint. The edges are checked
    // against the fixed set instead, since the checkpoint drops those with a missing end.
    EXPECT_EQ(after.nodes, before.nodes);
    EXPECT_EQ(again.nodes, before.nodes);
  }
}

}  // namespace
}  // namespace zentoq
