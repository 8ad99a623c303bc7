// Salvage of an image that failed its CRC check: one damage per case, built in code on a
// written image. Exactly the groups the damage breaks are dropped (or the image when
// the nodes break); every other group reads as before, and what is kept never names a
// node the image does not hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/snapshot/salvage.h"
#include "core/snapshot/writer.h"
#include "image_util.h"

namespace zentoq {
namespace {

using namespace zentoq::test;
using PropMap = std::map<uint32_t, PropertyValue>;

// Nodes 1, 2 and 5 take physical indexes 0, 1 and 2, and the damage cases rely on that layout. The
// out-edge targets are {1, 2, 2, 0} with run offsets {0, 2, 3, 4}; the in-edge sources are {2, 0,
// 0, 1}, mirroring out-edges {3, 0, 1, 2}. Changing this graph means recomputing the entry numbers
// and values in the cases.
SnapshotBuildInput graph() {
  SnapshotBuildInput in;
  in.nodes.push_back({1, "a", {1}, {{1, PropertyValue::of_int(7)}, {2, PropertyValue::of_string("seven")}}});
  in.nodes.push_back({2, "b", {1, 2}, {{3, PropertyValue::of_vector({1.f, 2.f})}}});
  in.nodes.push_back({5, "c", {}, {{1, PropertyValue::of_bool(true)}}});
  in.edges.push_back({1, 1, 2, {{2, PropertyValue::of_string("w")}}});
  in.edges.push_back({1, 1, 5, {}});
  in.edges.push_back({2, 2, 5, {}});
  in.edges.push_back({5, 1, 1, {{1, PropertyValue::of_float(0.5)}}});
  in.label_names = {{1, "L1"}, {2, "L2"}};
  in.etype_names = {{1, "E1"}, {2, "E2"}};
  in.propkey_names = {{1, "p"}, {2, "q"}, {3, "v"}};
  return in;
}

// What the image serves, group by group; a dropped group reads as empty.
struct View {
  std::vector<uint64_t> ids;
  // Both lists hold (source id, type, target id), but `out` is grouped by source and `in` by
  // target, so each is compared with its own earlier state and not with the other.
  std::vector<std::tuple<uint64_t, uint32_t, uint64_t>> out, in;
  std::vector<PropMap> edge_props, node_props;
  std::vector<std::vector<uint32_t>> labels;
  std::vector<std::string> keys, label_names;
};

View view_of(const Snapshot& s) {
  View v;
  // The ids are collected first because id_of turns the physical index of an edge end into an id
  // through them.
  for (uint64_t p = 0; p < s.node_count(); ++p) v.ids.push_back(*s.node_id_at(p));
  auto id_of = [&](uint32_t phys) {
    EXPECT_LT(phys, s.node_count()) << "an edge end the image does not hold";
    // An end outside the nodes has already been reported as a failure; 0, which is no node's id in
    // graph(), stands in so that the walk can go on without reading past ids.
    return phys < v.ids.size() ? v.ids[phys] : 0;
  };
  for (uint64_t p = 0; p < s.node_count(); ++p) {
    for (auto it = s.out_edges(p); auto e = it.next();) {
      v.out.emplace_back(v.ids[p], e->etype, id_of(e->phys));
      // Absent and empty properties are both skipped, so a dropped group leaves this list empty.
      if (auto props = s.edge_props(e->position); props && !props->empty()) v.edge_props.push_back(*props);
    }
    for (auto it = s.in_edges(p); auto e = it.next();) v.in.emplace_back(id_of(e->phys), e->etype, v.ids[p]);
    if (auto props = s.node_props(p); props && !props->empty()) v.node_props.push_back(*props);
    if (auto labels = s.node_labels(p); labels && !labels->empty()) v.labels.push_back(*labels);
    if (auto key = s.node_key(p)) {
      v.keys.push_back(std::string(*key));
      // Reading a key and looking it up use different sections, so a kept key must lead back to
      // the node that holds it.
      EXPECT_EQ(s.lookup_key(*key), v.ids[p]);
    }
  }
  if (auto names = s.section(SectionId::LabelNames)) {
    // The loop is bounded by the section's size as well as by the header's count, since the header
    // may be the damaged part. Label ids start at 1, and entries are four bytes each.
    for (uint64_t i = 1; i <= s.label_count() && i < names->size() / 4; ++i) {
      // A slot that no longer resolves is skipped, so the list comes out empty once the strings
      // are dropped.
      if (auto text = s.string(binary::read_u32_at_index(*names, i))) v.label_names.push_back(std::string(*text));
    }
  }
  return v;
}

// The values are single bits, so a case can combine them: kEdges | kEdgeProps is 3.
enum Group : unsigned { kEdges = 1, kEdgeProps = 2, kNodeProps = 4, kLabels = 8, kKeys = 16, kLabelNames = 32 };

struct Case {
  const char* name;
  // Gets the bytes to change and the undamaged snapshot, whose section table tells where to write.
  // It is null for the sound image.
  std::function<void(std::vector<uint8_t>&, const Snapshot&)> damage;
  std::vector<std::string> dropped;  // what the outcome names, in order
  unsigned emptied = 0;              // groups that must read as empty
  unsigned changed = 0;              // groups that may read otherwise (string slots now resolve to nothing)
  // When set, only the refusal is checked, and the other expectations of the case are not looked
  // at.
  bool unusable = false;
  // How many corrections the outcome must report; these repair a header count and drop no group.
  size_t corrected = 0;
};

// Writes a u32 at entry `index` of a raw section.
void put_u32(std::vector<uint8_t>& img, const Snapshot& s, SectionId id, uint64_t index, uint32_t v) {
  const SectionEntry e = s.section_entry(static_cast<uint32_t>(id));
  // The write goes straight into the stored bytes, so the section must not be compressed. A failed
  // assertion leaves only this helper; the test then goes on with the image undamaged, but is
  // already marked as failed.
  ASSERT_EQ(e.compression, 0u);
  ASSERT_LT(index * 4, e.length);
  binary::write_u32_at(img, e.offset + index * 4, v);
}
void put_u64(std::vector<uint8_t>& img, const Snapshot& s, SectionId id, uint64_t byte_at, uint64_t v) {
  const SectionEntry e = s.section_entry(static_cast<uint32_t>(id));
  // The position is in bytes, not entries, because callers aim inside wider entries: 16 + 8 is the
  // second half of the second 16-byte property value. All eight bytes written must lie in the
  // section.
  ASSERT_LT(byte_at + 7, e.length);
  binary::write_u64_at(img, e.offset + byte_at, v);
}
// Counts four-byte entries, so in an offsets section the last one, which closes the final run, is
// at entries() - 1.
uint64_t entries(const Snapshot& s, SectionId id) { return s.section_entry(static_cast<uint32_t>(id)).length / 4; }

// `resealed`: the damage is vouched for by the check record (reseal_check_record), so
// that only the checks of each group's contents can catch it.
void expect_salvage(const Case& c, bool resealed) {
  auto built = writer::build_snapshot(graph());
  ASSERT_TRUE(built.has_value());
  std::vector<uint8_t> img = *built;
  auto sound = reader::parse_snapshot(SharedBytes::of_vector(img), 0);
  ASSERT_TRUE(sound.has_value());
  const View before = view_of(*sound);
  // Makes sure the view holds something: two empty views would compare equal and prove nothing.
  ASSERT_EQ(before.out.size(), 4u);
  if (c.damage) c.damage(img, *sound);
  if (resealed) {
    ASSERT_TRUE(has_check_record(img));
    // This must come after the damage, so that the record vouches for the damaged bytes.
    reseal_check_record(img);
  }

  // The CRC check is skipped because the damage leaves the stored CRC as it was; with the check
  // on, parsing would end before salvage is reached.
  auto parsed = reader::parse_snapshot(SharedBytes::of_vector(img), 0, SnapshotParseOptions{std::nullopt, true});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  // Salvage changes the parsed snapshot in place, so the view taken below shows what is left after
  // the drops.
  const snapshot_salvage::Outcome out = snapshot_salvage::drop_inconsistent_sections(*parsed);
  EXPECT_EQ(out.unusable.has_value(), c.unusable) << out.unusable.value_or("");
  if (c.unusable) return;
  std::vector<std::string> named;
  for (const auto& d : out.dropped) {
    named.push_back(d.what);
    EXPECT_FALSE(d.why.empty());
  }
  // The names are compared as a list, so their order counts as well.
  EXPECT_EQ(named, c.dropped);
  EXPECT_EQ(out.corrected.size(), c.corrected);

  const View after = view_of(*parsed);
  EXPECT_EQ(after.ids, before.ids);
  // `emptied` takes precedence over `changed`. A group in neither must read exactly as before the
  // damage, which is how a needless drop is caught.
  auto expect_group = [&](unsigned g, const auto& got, const auto& was) {
    if (c.emptied & g) {
      EXPECT_TRUE(got.empty()) << "group " << g;
    } else if (!(c.changed & g)) {
      EXPECT_EQ(got, was) << "group " << g;
    }
  };
  expect_group(kEdges, after.out, before.out);
  expect_group(kEdges, after.in, before.in);
  // Empty runs are not enough: the count must agree with them.
  if (c.emptied & kEdges) {
    EXPECT_EQ(parsed->edge_count(), 0u);
  }
  expect_group(kEdgeProps, after.edge_props, before.edge_props);
  expect_group(kNodeProps, after.node_props, before.node_props);
  expect_group(kLabels, after.labels, before.labels);
  expect_group(kKeys, after.keys, before.keys);
  expect_group(kLabelNames, after.label_names, before.label_names);
}

class Salvage : public ::testing::TestWithParam<Case> {};

// The check record still describes the bytes as they were written, so salvage may find the damage
// by checksum or by content.
TEST_P(Salvage, DropsExactlyTheGroupsTheDamageBreaks) { expect_salvage(GetParam(), false); }

TEST_P(Salvage, ChecksTheContentsOfGroupsWhoseChecksumsAgree) { expect_salvage(GetParam(), true); }

// Must match the outcome's text exactly. The group takes in sections 20-22, the edge properties,
// so each case that loses its edges expects kEdgeProps to be empty too.
const std::string kEdgesGroup = "edges (sections 2-8 and 20-22)";

// The values are chosen to break one rule each in the three-node graph. A target of 7 or a source
// of 3 lies past physical index 2. Setting the second out offset to 4 puts it above the next one,
// 3. Setting the second target to 0 makes node 1's run read 1, 0, which is not ascending. Writing
// id 9 at physical index 1 gives ids 1, 9, 5, and without ordered nodes the whole image is
// unusable.
INSTANTIATE_TEST_SUITE_P(
    Damage, Salvage,
    ::testing::Values(
        Case{"sound", nullptr, {}},
        Case{"node_ids_out_of_order",
             [](auto& img, const Snapshot& s) { put_u64(img, s, SectionId::PhysToNodeId, 8, 9); },
             {},
             0,
             0,
             true},
        Case{"id_map_holds_an_extra_node",
             [](auto& img, const Snapshot& s) { put_u32(img, s, SectionId::NodeIdToPhys, 3, 0); },
             {},
             0,
             0,
             true},
        Case{"edge_end_past_the_nodes",
             [](auto& img, const Snapshot& s) { put_u32(img, s, SectionId::OutDst, 0, 7); },
             {kEdgesGroup},
             kEdges | kEdgeProps},
        Case{"in_edge_end_past_the_nodes",
             [](auto& img, const Snapshot& s) { put_u32(img, s, SectionId::InSrc, 1, 3); },
             {kEdgesGroup},
             kEdges | kEdgeProps},
        Case{"in_edge_end_far_past_the_nodes",
             [](auto& img, const Snapshot& s) { put_u32(img, s, SectionId::InSrc, 1, 1u << 30); },
             {kEdgesGroup},
             kEdges | kEdgeProps},
        Case{"in_edge_mirrors_another_out_edge",
             [](auto& img, const Snapshot& s) { put_u32(img, s, SectionId::InOutIndex, 0, 1); },
             {kEdgesGroup},
             kEdges | kEdgeProps},
        Case{"out_offsets_decrease",
             [](auto& img, const Snapshot& s) { put_u32(img, s, SectionId::OutOffsets, 1, 4); },
             {kEdgesGroup},
             kEdges | kEdgeProps},
        Case{"edge_run_unsorted",
             [](auto& img, const Snapshot& s) { put_u32(img, s, SectionId::OutDst, 1, 0); },
             {kEdgesGroup},
             kEdges | kEdgeProps},
        Case{"edge_run_unsorted_with_its_mirrors_kept",
             [](auto& img, const Snapshot& s) {
               // Node 1's two out-edges swapped, and the in-edges that mirror them made to
               // follow: only the order within the run is wrong.
               put_u32(img, s, SectionId::OutDst, 0, 2);
               // Node 1's run now reads 2, 1, although both targets exist.
               put_u32(img, s, SectionId::OutDst, 1, 1);
               // In-edge 1 belongs to node 2 and in-edge 2 to node 5. Pointing them at out-edges 1
               // and 0 keeps each mirror true, so a check of mirrors alone would pass this image.
               put_u32(img, s, SectionId::InOutIndex, 1, 1);
               put_u32(img, s, SectionId::InOutIndex, 2, 0);
             },
             {kEdgesGroup},
             kEdges | kEdgeProps},
        Case{"edge_count_in_the_header",
             [](auto& img, const Snapshot&) { binary::write_u64_at(img, snapshot_format::kOffEdgeCount, 77); },
             {},
             0,
             0,
             false,
             1},
        Case{"edge_property_tag_unknown",
             [](auto& img, const Snapshot& s) {
               // The first byte of a value entry is its tag. One bad tag costs the whole group, so
               // the property of the other edge goes too.
               img[s.section_entry(static_cast<uint32_t>(SectionId::EdgePropValues)).offset] = 9;
             },
             {"edge properties (sections 20-22)"},
             kEdgeProps},
        Case{"node_property_run_past_the_entries",
             [](auto& img, const Snapshot& s) {
               // The last offset ends node 5's run. The graph has four property entries, so 999
               // reaches far past them.
               put_u32(img, s, SectionId::NodePropOffsets, entries(s, SectionId::NodePropOffsets) - 1, 999);
             },
             {"node properties (sections 17-19)"},
             kNodeProps},
        Case{"node_property_string_slot_outside_the_table",
             [](auto& img, const Snapshot& s) {
               // Node 1's second entry (key 2) is its string value.
               put_u64(img, s, SectionId::NodePropValues, 16 + 8, 999);
             },
             {"node properties (sections 17-19)"},
             kNodeProps},
        Case{"node_property_vector_slot_outside_the_table",
             [](auto& img, const Snapshot& s) { put_u64(img, s, SectionId::NodePropValues, 2 * 16 + 8, 5); },
             {"node properties (sections 17-19)"},
             kNodeProps},
        Case{"label_ids_repeat_within_a_node",
             [](auto& img, const Snapshot& s) { put_u32(img, s, SectionId::NodeLabelIds, 2, 1); },
             {"node labels (sections 23 and 24)"},
             kLabels},
        Case{"label_name_slot_outside_the_table",
             [](auto& img, const Snapshot& s) { put_u32(img, s, SectionId::LabelNames, 1, 999); },
             {"label names (section 11)"},
             kLabelNames},
        Case{"label_count_in_the_header",
             [](auto& img, const Snapshot&) {
               // The label names themselves are intact, so the count is corrected and the names
               // must still read as before.
               binary::write_u64_at(img, snapshot_format::kOffLabelCount, uint64_t{1} << 40);
             },
             {},
             0,
             0,
             false,
             1},
        Case{"key_slot_outside_the_table",
             [](auto& img, const Snapshot& s) { put_u32(img, s, SectionId::NodeKeys, 1, 999); },
             {"node keys (sections 14-16)"},
             kKeys},
        Case{"key_index_names_another_node",
             [](auto& img, const Snapshot& s) { put_u64(img, s, SectionId::KeyIndex, 16, 3); },
             {"node keys (sections 14-16)"},
             kKeys},
        Case{"vector_offsets_past_the_data",
             [](auto& img, const Snapshot& s) { put_u64(img, s, SectionId::VectorOffsets, 8, uint64_t{1} << 40); },
             {"vector values (sections 25 and 26)"},
             0,
             kNodeProps},
        Case{"string_offsets_past_the_bytes",
             [](auto& img, const Snapshot& s) {
               // The last offset marks the end of the last string. Dropping the strings leaves
               // keys and label names with nothing to resolve to, so both read as empty, yet only
               // the strings are named as dropped. Properties keep their entries, but their string
               // values may read otherwise.
               put_u32(img, s, SectionId::StringOffsets, entries(s, SectionId::StringOffsets) - 1, 1u << 30);
             },
             {"strings (sections 9 and 10)"},
             kKeys | kLabelNames,
             kNodeProps | kEdgeProps}),
    [](const auto& info) { return std::string(info.param.name); });

// The store index as a damaged image may hold it: entries of (key id, offset, length)
// into a blob of `blob_bytes`.
SnapshotBuildInput with_stores(const std::vector<uint32_t>& keys, size_t blob_bytes) {
  SnapshotBuildInput in = graph();
  // The index starts with its entry count, followed by 20 bytes per entry, so three keys take 64
  // bytes.
  binary::put_u32(in.vector_store_index, static_cast<uint32_t>(keys.size()));
  for (uint32_t k : keys) {
    binary::put_u32(in.vector_store_index, k);
    // Offset and length are both 0, a range that fits any blob, which leaves the key ids as the
    // only thing that can be wrong.
    binary::put_u64(in.vector_store_index, 0);
    binary::put_u64(in.vector_store_index, 0);
  }
  in.vector_store_blob.assign(blob_bytes, 0);
  return in;
}

snapshot_salvage::Outcome salvage_of(SnapshotBuildInput in) {
  auto built = writer::build_snapshot(std::move(in));
  if (!built.has_value()) {
    // The ASSERT macros need a void function, so the failure is recorded by hand and an empty
    // outcome returned.
    ADD_FAILURE() << built.error().to_string();
    return {};
  }
  auto parsed = reader::parse_snapshot(SharedBytes::of_vector(*built), 0, SnapshotParseOptions{std::nullopt, true});
  if (!parsed.has_value()) {
    ADD_FAILURE() << parsed.error().to_string();
    return {};
  }
  return snapshot_salvage::drop_inconsistent_sections(*parsed);
}

// Two stores for one key drop the stores; a store index of 200,000 entries, all
// distinct, is checked in about the time it takes to read (not one pass per entry).
TEST(SalvageStores, DuplicateKeysDropTheStoresAndALongIndexStaysCheap) {
  // The two entries for key 3 are not neighbours, so comparing each entry only with the one before
  // it would miss them.
  const auto twice = salvage_of(with_stores({3, 1, 3}, 8));
  ASSERT_EQ(twice.dropped.size(), 1u);
  EXPECT_EQ(twice.dropped[0].what, "vector stores (sections 27 and 28)");
  EXPECT_NE(twice.dropped[0].why.find("two stores for property key_id 3"), std::string::npos) << twice.dropped[0].why;

  std::vector<uint32_t> keys(200'000);
  // The keys run down from 200,000 to 1: all distinct, but in descending order.
  for (uint32_t i = 0; i < keys.size(); ++i) keys[i] = keys.size() - i;
  const auto start = std::chrono::steady_clock::now();
  // The time measured includes building and parsing the image, not salvage alone.
  const auto many = salvage_of(with_stores(keys, 8));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(many.dropped.empty());
  // Comparing each entry with all earlier ones would take about 20 billion comparisons, far more
  // than this limit allows.
  EXPECT_LT(seconds, 2.0);
}

}  // namespace
}  // namespace zentoq
