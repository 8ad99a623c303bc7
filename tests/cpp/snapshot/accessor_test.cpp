// Accessors over hand-made and damaged images: absent or shorter answers, never a read
// outside a section.
#include <gtest/gtest.h>

#include <bit>
#include <thread>

#include "core/snapshot/writer.h"
#include "image_util.h"

namespace zentoq {
namespace {

using namespace zentoq::test;
using U32s = std::vector<uint32_t>;
using PropMap = Snapshot::PropertyMap;

// Throws instead of asserting, because gtest's ASSERT macros need a function that returns void. A
// refused image thus ends the test with the parse error as the exception's text.
Snapshot must_parse(const BareHeader& h, const std::vector<RawSection>& sections) {
  auto s = parse(bare_image(h, sections));
  if (!s) throw std::runtime_error(s.error().to_string());
  return std::move(*s);
}

// Builds a 24-byte entry: hash (8 bytes), string id (4), a zero word (4), node id (8). The hash
// and the string id are given apart, so a test can file one string's text under another string's
// hash.
std::vector<uint8_t> key_entry(uint64_t hash, uint32_t string_id, uint64_t node_id) {
  std::vector<uint8_t> out;
  binary::put_u64(out, hash);
  binary::put_u32(out, string_id);
  binary::put_u32(out, 0);
  binary::put_u64(out, node_id);
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Entries as (key id, value) in the order given, a viewed string as its text.
std::vector<std::pair<uint32_t, PropertyValue>> entry_values(const std::vector<PropEntry>& entries) {
  // A vector of pairs, not a map, so that a comparison of two results also sees a different order
  // or a repeated key.
  std::vector<std::pair<uint32_t, PropertyValue>> out;
  for (const PropEntry& e : entries) e.with_value([&](const PropertyValue& v) { out.emplace_back(e.key_id, v); });
  return out;
}

// Node after node through Snapshot::NodeReads: the answers of node_key and
// node_prop_entries for phys 0 .. n - 1.
void expect_node_reads_agree(const Snapshot& s, uint64_t n) {
  // One reader serves the whole loop, so state it carries from one node to the next is under test
  // as well. Callers may pass an n above the node count; both ways must then give the same answer
  // for the missing node.
  const Snapshot::NodeReads reads(s);
  for (uint64_t phys = 0; phys < n; ++phys) {
    SCOPED_TRACE(phys);
    EXPECT_EQ(reads.key(phys), s.node_key(phys));
    std::vector<PropEntry> fast, point;
    EXPECT_EQ(reads.prop_entries(phys, fast), s.node_prop_entries(phys, point));
    // Compared by value, since the two ways may hold the same entry differently.
    EXPECT_EQ(entry_values(fast), entry_values(point));
  }
}

// Builds a 16-byte value slot: the tag in byte 0, seven zero bytes, then the payload in bytes 8 to
// 15. In these tests tag 0 is null, 1 a bool, 2 an int, 3 the bits of a double, 4 a string id and
// 5 a vector index; higher tags are refused.
std::vector<uint8_t> slot(uint8_t tag, uint64_t payload) {
  std::vector<uint8_t> out(8, 0);
  out[0] = tag;
  binary::put_u64(out, payload);
  return out;
}

TEST(AccessorTest, KeyLookupComparesTheTextNotJustTheHash) {
  // Strings: 1 = "beta", 2 = "alpha". Entry 0 carries alpha's hash but beta's text.
  const uint64_t h_alpha = xxh64("alpha");
  // String i is bytes offsets[i] to offsets[i + 1] of section 10: string 1 is bytes 0 to 4, string
  // 2 is bytes 4 to 9, and string 0 is empty.
  const std::vector<RawSection> strings = {{9, u32s({0, 0, 4, 9})}, {10, text_bytes("betaalpha")}};
  const struct {
    const char* name;
    std::vector<uint8_t> index;
    std::vector<uint8_t> buckets;  // empty: no bucket section (binary search path)
    // The expected answers. beta is absent in every case: the one entry naming its text is filed
    // under alpha's hash, so a search by beta's hash does not match it.
    std::optional<uint64_t> alpha, beta;
  } cases[] = {
      {"collision then match, one bucket", concat({key_entry(h_alpha, 1, 7), key_entry(h_alpha, 2, 9)}), u32s({0, 2}),
       9, std::nullopt},
      {"collision then match, no buckets",
       concat({key_entry(h_alpha, 1, 7), key_entry(h_alpha, 2, 9)}),
       {},
       9,
       std::nullopt},
      {"collision only", key_entry(h_alpha, 1, 7), u32s({0, 1}), std::nullopt, std::nullopt},
      // Two holders of one key: the lookup answers the newer (higher) id, as it did
      // before the image was written.
      {"two holders", concat({key_entry(h_alpha, 2, 4), key_entry(h_alpha, 2, 9)}), u32s({0, 2}), 9, std::nullopt},
      {"collision only, no buckets", key_entry(h_alpha, 1, 7), {}, std::nullopt, std::nullopt},
      {"bucket range reversed", key_entry(h_alpha, 2, 9), u32s({1, 0}), std::nullopt, std::nullopt},
      {"bucket range past the index", key_entry(h_alpha, 2, 9), u32s({0, 500}), 9, std::nullopt},
      {"single bucket value: no buckets", key_entry(h_alpha, 2, 9), u32s({0}), 9, std::nullopt},
      {"string id unreadable", key_entry(h_alpha, 77, 9), u32s({0, 1}), std::nullopt, std::nullopt},
      {"index shorter than one entry", std::vector<uint8_t>(23, 0), u32s({0, 0}), std::nullopt, std::nullopt},
  };
  // A pair of bucket values bounds the entries to search. {0, 500} over one entry is cut to that
  // entry and still finds node 9, while the reversed {1, 0} is an empty range and finds nothing,
  // although the entry itself would match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sections = strings;
    sections.push_back({15, c.index});
    // Pushed even when empty: an empty section 16 has to send the lookup to the binary search just
    // as a missing one would.
    sections.push_back({16, c.buckets});
    Snapshot s = must_parse({.string_count = 3}, sections);
    EXPECT_EQ(s.lookup_key("alpha"), c.alpha);
    EXPECT_EQ(s.lookup_key("beta"), c.beta);
  }
}

// A string is read only if offsets id and id + 1 both exist, are in order, end inside section 10
// and enclose valid UTF-8. With offsets {0, 0, 5}, id 1 is bytes 0 to 5, but id 2 would need a
// fourth offset. For UINT64_MAX, id + 1 wraps to 0, so the id has to be bounded before the
// addition.
TEST(AccessorTest, StringsNeedBothSectionsSaneOffsetsAndUtf8) {
  using B = std::vector<uint8_t>;
  const struct {
    const char* name;
    std::vector<uint8_t> offsets, bytes;
    uint64_t id;
    std::optional<std::string_view> text;
  } cases[] = {
      {"clean", u32s({0, 0, 5}), text_bytes("hello"), 1, "hello"},
      {"id 0 needs nothing", {}, {}, 0, ""},
      {"no section 10", u32s({0, 0, 5}), {}, 1, std::nullopt},
      {"no section 9", {}, text_bytes("hello"), 1, std::nullopt},
      {"end below start", u32s({0, 5, 2}), text_bytes("hello"), 1, std::nullopt},
      {"end past section 10", u32s({0, 0, 6}), text_bytes("hello"), 1, std::nullopt},
      {"no entry id + 1", u32s({0, 0, 5}), text_bytes("hello"), 2, std::nullopt},
      {"huge id", u32s({0, 0, 5}), text_bytes("hello"), UINT64_MAX, std::nullopt},
      {"two- and three-byte forms", u32s({0, 0, 5}), B{0xC3, 0xA9, 0xE2, 0x9C, 0x93}, 1, "\u00e9\u2713"},
      {"four-byte form", u32s({0, 0, 4}), B{0xF0, 0x9D, 0x84, 0x9E}, 1, "\U0001D11E"},
      {"overlong", u32s({0, 0, 2}), B{0xC0, 0x80}, 1, std::nullopt},
      {"overlong three bytes", u32s({0, 0, 3}), B{0xE0, 0x80, 0xAF}, 1, std::nullopt},
      {"surrogate", u32s({0, 0, 3}), B{0xED, 0xA0, 0x80}, 1, std::nullopt},
      {"cut sequence", u32s({0, 0, 2}), B{0xE2, 0x9C}, 1, std::nullopt},
      {"above U+10FFFF", u32s({0, 0, 4}), B{0xF4, 0x90, 0x80, 0x80}, 1, std::nullopt},
      {"stray continuation after ascii", u32s({0, 0, 9}), B{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x80}, 1,
       std::nullopt},
      {"0xFF", u32s({0, 0, 1}), B{0xFF}, 1, std::nullopt},
  };
  // The malformed bytes cover distinct UTF-8 rules: C0 80 is a long form of U+0000, E0 80 AF of
  // U+002F, ED A0 80 is the surrogate U+D800, and F4 90 80 80 would be U+110000. The stray 0x80
  // follows eight ASCII bytes, so a check that stops after the first eight would miss it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = must_parse({.string_count = 2}, {{9, c.offsets}, {10, c.bytes}});
    EXPECT_EQ(s.string(c.id), c.text);
    // Section 14 stores a node's key as a 32-bit string id, so the UINT64_MAX case cannot be
    // written there.
    if (c.id <= UINT32_MAX) {
      // A node key naming the string reads the same node after node.
      Snapshot keyed =
          must_parse({.string_count = 2}, {{9, c.offsets}, {10, c.bytes}, {14, u32s({static_cast<uint32_t>(c.id)})}});
      // Section 14 has one entry, so the second node read lies past its end and checks the absent
      // answer too.
      expect_node_reads_agree(keyed, 2);
    }
  }
}

// The run of a node is offsets[phys] to offsets[phys + 1], cut to the shorter of the destination
// and type arrays. With offsets {0, 3}, three destinations and one type, only the first edge
// remains. Six destination bytes hold one whole 32-bit value, so the ragged case also gives one
// edge. A reversed pair gives none.
TEST(AccessorTest, ContradictingAdjacencyOffsetsStayInsideTheirSections) {
  const struct {
    const char* name;
    std::vector<uint8_t> offsets, dst, types;
    std::vector<std::pair<uint32_t, uint32_t>> run;  // (type, dst) of phys 0
    // Absent where the cut run no longer reaches the pair (1, 2), even if the destination array
    // still holds a 2, as in the case with fewer types.
    std::optional<uint32_t> has_1_2;                 // has_edge(0, 1, 2)
  } cases[] = {
      {"clean", u32s({0, 2}), u32s({1, 2}), u32s({1, 1}), {{1, 1}, {1, 2}}, 1},
      {"reversed run", u32s({5, 2}), u32s({1, 2, 3, 4, 5, 6}), u32s({1, 1, 1, 1, 1, 1}), {}, std::nullopt},
      {"run past the arrays", u32s({0, 1000}), u32s({1, 2, 3}), u32s({1, 1, 1}), {{1, 1}, {1, 2}, {1, 3}}, 1},
      {"destinations shorter", u32s({0, 3}), u32s({1, 2}), u32s({1, 1, 1}), {{1, 1}, {1, 2}}, 1},
      {"types shorter", u32s({0, 3}), u32s({1, 2, 3}), u32s({1}), {{1, 1}}, std::nullopt},
      {"offsets too short", u32s({0}), u32s({1, 2}), u32s({1, 1}), {}, std::nullopt},
      {"ragged destination bytes", u32s({0, 2}), {1, 0, 0, 0, 2, 0}, u32s({1, 1}), {{1, 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sections 2 to 4 and 5 to 7 get the same bytes, so the outgoing and incoming runs share one
    // expected list.
    Snapshot s = must_parse({}, {{2, c.offsets}, {3, c.dst}, {4, c.types}, {5, c.offsets}, {6, c.dst}, {7, c.types}});
    for (auto it : {s.out_edges(0), s.in_edges(0)}) {
      std::vector<std::pair<uint32_t, uint32_t>> got;
      while (auto n = it.next()) got.emplace_back(n->etype, n->phys);
      EXPECT_EQ(got, c.run);
      // The loop has already met the end once; a further call must report the end again and not
      // start over or read on.
      EXPECT_FALSE(it.next());
    }
    EXPECT_EQ(s.has_edge(0, 1, 2), c.has_1_2);
    // No case has a third offset, so node 1 has no run, whatever the arrays hold.
    EXPECT_FALSE(s.has_edge(1, 1, 2));
  }
}

// A run is cut to what both the key and the value section hold: offsets {0, 1000} with two keys
// and three slots give two entries. A slot that cannot be decoded drops its own entry only, and of
// a repeated key the later value stays: keys 3, 1, 3, 2 come out as 1, 2, 3, with the second value
// for 3.
TEST(AccessorTest, PropertyRunsStopAtTheirSectionsAndSkipBadSlots) {
  const std::vector<RawSection> strings = {{9, u32s({0, 0, 2})}, {10, text_bytes("hi")}};
  const struct {
    const char* name;
    std::vector<uint8_t> offsets, keys, values;
    uint32_t flags;
    // An absent map and an empty one differ: absent means the flag, the offsets or the key section
    // is lacking, empty means the run was found but holds nothing, as when its offsets are
    // reversed. The flag value 0x7D is 0x7F without bit 0x02.
    std::optional<PropMap> props;
  } cases[] = {
      {"clean", u32s({0, 2}), u32s({1, 2}), concat({slot(2, 5), slot(4, 1)}), 0x7F,
       PropMap{{1, PropertyValue::of_int(5)}, {2, PropertyValue::of_string("hi")}}},
      {"no property flag", u32s({0, 2}), u32s({1, 2}), concat({slot(2, 5), slot(4, 1)}), 0x7D, std::nullopt},
      {"reversed run", u32s({3, 1}), u32s({1, 2, 3}), concat({slot(2, 5), slot(2, 6), slot(2, 7)}), 0x7F, PropMap{}},
      {"run past the keys", u32s({0, 1000}), u32s({1, 2}), concat({slot(2, 5), slot(2, 6), slot(2, 7)}), 0x7F,
       PropMap{{1, PropertyValue::of_int(5)}, {2, PropertyValue::of_int(6)}}},
      {"values shorter than keys", u32s({0, 3}), u32s({1, 2, 3}), concat({slot(1, 2), slot(3, 0)}), 0x7F,
       PropMap{{1, PropertyValue::of_bool(true)}, {2, PropertyValue::of_float(0.0)}}},
      {"bad tag and bad string skipped", u32s({0, 3}), u32s({1, 2, 3}), concat({slot(9, 0), slot(4, 55), slot(0, 0)}),
       0x7F, PropMap{{3, PropertyValue::null()}}},
      {"later key wins", u32s({0, 2}), u32s({4, 4}), concat({slot(2, 1), slot(2, 2)}), 0x7F,
       PropMap{{4, PropertyValue::of_int(2)}}},
      {"keys out of order, one repeated", u32s({0, 4}), u32s({3, 1, 3, 2}),
       concat({slot(2, 1), slot(2, 2), slot(2, 3), slot(4, 1)}), 0x7F,
       PropMap{{1, PropertyValue::of_int(2)}, {2, PropertyValue::of_string("hi")}, {3, PropertyValue::of_int(3)}}},
      {"string id uses the low 32 bits", u32s({0, 1}), u32s({1}), slot(4, (1ull << 32) | 1), 0x7F,
       PropMap{{1, PropertyValue::of_string("hi")}}},
      {"offsets too short", u32s({0}), u32s({1}), slot(2, 1), 0x7F, std::nullopt},
      {"no keys section", u32s({0, 1}), {}, slot(2, 1), 0x7F, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sections = strings;
    // Nodes and edges have a triple of sections each, offsets, keys and values, at 17 and at 20.
    // Both get the same bytes, so one expected map serves both.
    for (uint32_t base : {17u, 20u}) {
      sections.push_back({base, c.offsets});
      sections.push_back({base + 1, c.keys});
      sections.push_back({base + 2, c.values});
    }
    Snapshot s = must_parse({.flags = c.flags, .string_count = 2}, sections);
    EXPECT_EQ(s.node_props(0), c.props);
    // Only two offsets are present at most for the short runs, so the second node also exercises
    // the missing end offset.
    expect_node_reads_agree(s, 2);
    EXPECT_EQ(s.edge_props(0), c.props);
    // The same entries without copies, appended after what `out` holds, in key order.
    for (bool edge : {false, true}) {
      // The entry with key 99 stands for what a caller gathered earlier. It must still be first
      // afterwards, which shows that the call appends and does not clear the vector.
      std::vector<PropEntry> out{PropEntry{99, PropertyValue::of_int(0)}};
      // The result tells whether properties could be read, not whether there were some: a reversed
      // run returns true and appends nothing.
      EXPECT_EQ(edge ? s.edge_prop_entries(0, out) : s.node_prop_entries(0, out), c.props.has_value());
      ASSERT_GE(out.size(), 1u);
      EXPECT_EQ(out[0].key_id, 99u);
      PropMap got;
      for (size_t i = 1; i < out.size(); ++i) {
        // Starts at the second appended entry, because key 99 is above the real keys and takes no
        // part in the order. Strictly rising keys prove both the sorting and that a repeated key
        // was merged.
        if (i > 1) {
          EXPECT_LT(out[i - 1].key_id, out[i].key_id);
        }
        if (auto text = out[i].string()) {
          // A string is a view of the image's bytes.
          EXPECT_TRUE(std::holds_alternative<std::string_view>(out[i].held));
          got.emplace(out[i].key_id, PropertyValue::of_string(std::string(*text)));
        } else {
          out[i].with_value([&](const PropertyValue& v) { got.emplace(out[i].key_id, v); });
        }
      }
      // Where the properties are absent, nothing may have been appended before the call returned
      // false.
      EXPECT_EQ(got, c.props.value_or(PropMap{}));
    }
  }
}

// Same rules as for property runs: {2, 100} over four ids gives the last two, a reversed run is
// empty but present. Without the ids section even the empty run {0, 0} is absent. The flag value
// 0x6F is 0x7F without bit 0x10.
TEST(AccessorTest, LabelRunsAreClampedToTheirSection) {
  const struct {
    const char* name;
    std::vector<uint8_t> offsets, ids;
    uint32_t flags;
    std::optional<U32s> labels;
  } cases[] = {
      {"clean", u32s({0, 2}), u32s({4, 9}), 0x7F, U32s{4, 9}},
      {"run past the ids", u32s({2, 100}), u32s({1, 2, 3, 4}), 0x7F, U32s{3, 4}},
      {"reversed", u32s({3, 1}), u32s({1, 2, 3, 4}), 0x7F, U32s{}},
      {"no label flag", u32s({0, 2}), u32s({4, 9}), 0x6F, std::nullopt},
      {"no ids section", u32s({0, 0}), {}, 0x7F, std::nullopt},
      {"offsets too short", u32s({0}), u32s({4}), 0x7F, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = must_parse({.flags = c.flags}, {{23, c.offsets}, {24, c.ids}});
    EXPECT_EQ(s.node_labels(0), c.labels);
  }
}

TEST(AccessorTest, VectorSlotsNeedSaneOffsets) {
  std::vector<uint8_t> data;
  for (float f : {1.0f, 2.0f, 3.0f}) binary::put_f32(data, f);
  // vector i = bytes offsets[i] .. offsets[i+1] of section 26 (12 bytes).
  auto offsets = u64s({0, 8, 4, 12, 100, 6, 7});
  // Vector 0 is bytes 0 to 8, the floats 1 and 2; vector 2 is bytes 4 to 12, the floats 2 and 3.
  // They overlap, which is allowed: a pair of offsets is judged by itself, so the reversed pair
  // between them spoils neither.
  Snapshot s = must_parse({}, {{25, offsets}, {26, data}});
  // 0x5F is 0x7F without bit 0x20. Without that flag even the good indexes 0 and 2 must read as
  // absent.
  Snapshot no_flag = must_parse({.flags = 0x5F}, {{25, offsets}, {26, data}});
  // The two huge indexes aim at overflow: (1 << 61) * 8 is 2^64 and wraps to byte 0, and
  // UINT64_MAX + 1 wraps to entry 0. Unchecked arithmetic would answer from the start of the
  // offsets.
  const std::pair<uint64_t, std::optional<std::vector<float>>> cases[] = {
      {0, std::vector<float>{1, 2}},
      {1, std::nullopt},  // start above end
      {2, std::vector<float>{2, 3}},
      {3, std::nullopt},  // end past section 26
      {4, std::nullopt},  // start past the end offset
      {5, std::nullopt},  // not whole floats
      {6, std::nullopt},  // no entry 7
      {1ull << 61, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  for (const auto& [index, want] : cases) {
    SCOPED_TRACE(index);
    auto v = s.decode_value_slot(slot(5, index), 0);
    if (!want) {
      EXPECT_FALSE(v);
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, PropertyValue::of_vector(*want));
    }
    EXPECT_FALSE(no_flag.decode_value_slot(slot(5, index), 0));
  }
}

// A bool is true for a nonzero payload, not just for 1. String 2 lacks its end offset and the
// image has no vector sections, so slots with known tags can fail as well as those with unknown
// ones.
TEST(AccessorTest, ValueSlotsDecodeEveryTagAndRefuseShortInput) {
  Snapshot s = must_parse({.string_count = 2}, {{9, u32s({0, 0, 2})}, {10, text_bytes("hi")}});
  const std::pair<std::vector<uint8_t>, std::optional<PropertyValue>> cases[] = {
      {slot(0, 99), PropertyValue::null()},
      {slot(1, 0), PropertyValue::of_bool(false)},
      {slot(1, 2), PropertyValue::of_bool(true)},
      {slot(2, static_cast<uint64_t>(-7)), PropertyValue::of_int(-7)},
      {slot(3, std::bit_cast<uint64_t>(-2.5)), PropertyValue::of_float(-2.5)},
      {slot(4, 0), PropertyValue::of_string("")},
      {slot(4, 1), PropertyValue::of_string("hi")},
      {slot(4, 2), std::nullopt},
      {slot(5, 0), std::nullopt},
      {slot(6, 0), std::nullopt},
      {slot(255, 0), std::nullopt},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(s.decode_value_slot(bytes, 0), want) << int(bytes[0]);
    // The buffer is 32 bytes, so offset 16 has exactly one slot left, 17 has 15 bytes and 32 has
    // none. At UINT64_MAX, offset + 16 wraps to 15 and would pass a bound check made by adding.
    auto shifted = concat({std::vector<uint8_t>(16, 0), bytes});
    EXPECT_EQ(s.decode_value_slot(shifted, 16), want);
    EXPECT_FALSE(s.decode_value_slot(shifted, 17));
    EXPECT_FALSE(s.decode_value_slot(shifted, 32));
    EXPECT_FALSE(s.decode_value_slot(shifted, UINT64_MAX));
  }
}

// A graph whose property sections are long enough to be compressed.
SnapshotBuildInput compressible_graph(CompressionType type) {
  SnapshotBuildInput in;
  for (uint64_t id = 1; id <= 40; ++id) {
    // The node at phys p has id p + 1 and that id as its only property, which lets the tests name
    // expected values. Forty nodes with one 16-byte slot each make the value section 640 bytes.
    in.nodes.push_back(SnapshotNodeRecord{id, std::nullopt, {1}, {{1, PropertyValue::of_int(int64_t(id))}}});
  }
  in.compression = CompressionSettings{16, type, 3, true};
  return in;
}

TEST(AccessorTest, ACorruptCompressedSectionReadsAsAbsent) {
  for (auto type : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto img = writer::build_snapshot(compressible_graph(type));
    ASSERT_TRUE(img);
    const uint32_t values = static_cast<uint32_t>(SectionId::NodePropValues);
    // The section table starts at byte 88 with 24 bytes per section, and the word at offset 16 of
    // an entry is the compression type. Checked first, because in a section stored raw the bytes
    // overwritten below would be plain slots and no decoder would meet them.
    ASSERT_EQ(binary::read_u32_at(*img, 88 + 24 * values + 16), static_cast<uint32_t>(type));
    // The first bytes of each stream are its header (or, for raw deflate, the first
    // block's type): 0xFF there is refused by every decoder.
    const uint64_t at = entry_offset(*img, values);
    for (int i = 0; i < 4; ++i) (*img)[at + i] = 0xFF;
    // The CRC check has to be off here, or the parse would refuse the image before the section is
    // looked at. The parse itself succeeds: the damage shows when the section is asked for.
    auto s = parse(*img, {.crc_chunk_size = std::nullopt, .skip_crc = true});
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_FALSE(s->section(SectionId::NodePropValues));
    EXPECT_FALSE(s->node_props(0));
    EXPECT_FALSE(s->section(SectionId::NodePropValues));  // the failure is remembered
    expect_node_reads_agree(*s, 40);
    // The loss stays within the one section: ids and labels come from others and still read.
    EXPECT_EQ(s->node_id_at(3), 4u);
    EXPECT_EQ(s->node_labels(39), U32s{1});
    EXPECT_FALSE(parse(*img));  // and the CRC notices the damage
  }
}

// Over written images (raw, and zstd with sections of many frames), and one whose
// node sections decode whole only in part (a damaged frame: the others are read one by
// one), node after node reads what the point reads read.
TEST(AccessorTest, NodeReadsAnswerAsThePointReads) {
  // The uneven divisors vary what a node holds: id 15 has three properties, id 7 has no key and
  // one property, id 8 has a key and one property. Runs thus differ in length, and a reader that
  // assumed a fixed stride would drift.
  SnapshotBuildInput in;
  for (uint64_t id = 1; id <= 3000; ++id) {
    PropMap props{{1, PropertyValue::of_int(static_cast<int64_t>(id))}};
    if (id % 3 == 0) props.emplace(2, PropertyValue::of_string("s" + std::to_string(id % 17)));
    if (id % 5 == 0) props.emplace(4, PropertyValue::of_float(0.5));
    std::optional<std::string> key;
    if (id % 7 != 0) key = "key-" + std::to_string(id);
    in.nodes.push_back(SnapshotNodeRecord{id, key, {}, props});
  }
  in.propkey_names = {{1, "a"}, {2, "b"}, {4, "c"}};
  for (auto type : {CompressionType::None, CompressionType::Zstd}) {
    SCOPED_TRACE(static_cast<int>(type));
    in.compression = CompressionSettings{16, type, 3, true};
    auto img = writer::build_snapshot(in);
    ASSERT_TRUE(img);
    auto s = parse(*img);
    ASSERT_TRUE(s) << s.error().to_string();
    // One more than the 3000 nodes, so the first phys past the end is compared too.
    expect_node_reads_agree(*s, 3001);
    if (type != CompressionType::Zstd) continue;
    // A byte in the middle of the values' second frame.
    const auto frame = s->stored_frame(static_cast<uint32_t>(SectionId::NodePropValues), writer::kPointReadFrameBytes,
                                       2 * writer::kPointReadFrameBytes);
    ASSERT_TRUE(frame);
    std::vector<uint8_t> damaged = *img;
    // The frame is a view into the parsed image, so its distance from the image start is also its
    // place in the copy. XOR with a nonzero mask is sure to change the byte.
    damaged[static_cast<uint64_t>(frame->data() - s->image().data()) + frame->size() / 2] ^= 0x5A;
    auto d = parse(damaged, {.crc_chunk_size = std::nullopt, .skip_crc = true});
    ASSERT_TRUE(d) << d.error().to_string();
    // Only agreement is asked for: nodes whose values lie in the damaged frame may read as absent,
    // but both ways must say so for the same nodes.
    expect_node_reads_agree(*d, 3001);
  }
}

// The recorded length is an upper bound on the output. The real 640 bytes fit a record of 640, 641
// or 100640, and the section then has its real size; with 639 or 40 recorded it is absent rather
// than cut short.
TEST(AccessorTest, DecompressionIsHeldToTheRecordedLength) {
  const uint32_t values = static_cast<uint32_t>(SectionId::NodePropValues);
  const struct {
    int64_t delta;
    bool present;
  } cases[] = {{0, true}, {-1, false}, {-600, false}, {1, true}, {100000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta);
    auto img = writer::build_snapshot(compressible_graph(CompressionType::Zstd));
    ASSERT_TRUE(img);
    const uint32_t real = binary::read_u32_at(*img, 88 + 24 * values + 20);
    ASSERT_EQ(real, 40u * 16);
    set_uncompressed(*img, values, static_cast<uint32_t>(real + c.delta));
    // Without a new CRC the parse would refuse the edited table entry, and the length rule would
    // not be reached.
    refresh_crc(*img);
    auto s = parse(*img);
    ASSERT_TRUE(s);
    auto sec = s->section(values);
    EXPECT_EQ(sec.has_value(), c.present);
    if (sec) {
      EXPECT_EQ(sec->size(), real);
    }
  }
}

// A slot table sized by the header's count of 2^40 would ask for terabytes, so it has to be
// bounded by the four offsets in section 9. UINT64_MAX is the one count refused at parse; it is
// also the one for which count + 1 wraps to 0.
TEST(AccessorTest, AHugeStringCountAllocatesOnlyWhatSection9Holds) {
  const struct {
    uint64_t count;
    bool parses;
  } cases[] = {{1ull << 40, true}, {UINT64_MAX - 1, true}, {UINT64_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto s = parse(bare_image({.string_count = c.count}, {{9, u32s({0, 0, 2, 4})}, {10, text_bytes("abcd")}}));
    ASSERT_EQ(s.has_value(), c.parses);
    if (!s) continue;
    auto one = s->cached_string(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, "ab");
    // Compares the shared pointers, not the texts: the second call must return the same string
    // object.
    EXPECT_EQ(s->cached_string(1), one);  // cached, so a slot table exists
    EXPECT_EQ(*s->cached_string(2), "cd");
    // String 3 would need a fifth offset; section 9 holds four.
    EXPECT_FALSE(s->cached_string(3));
    EXPECT_FALSE(s->cached_string(c.count));
    EXPECT_FALSE(s->cached_string(UINT64_MAX));
  }
  // A count below what section 9 holds limits the cached ids.
  auto s = parse(bare_image({.string_count = 1}, {{9, u32s({0, 0, 2, 4})}, {10, text_bytes("abcd")}}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->cached_string(1));
  EXPECT_FALSE(s->cached_string(2));
  // The uncached read is bounded by the sections alone, so string 2 is found although the count is
  // 1.
  EXPECT_EQ(s->string(2), "cd");
}

TEST(AccessorTest, ConcurrentReadersShareOneDecompressionAndOneSlot) {
  auto img = writer::build_snapshot(compressible_graph(CompressionType::Gzip));
  ASSERT_TRUE(img);
  auto parsed = parse(*img);
  ASSERT_TRUE(parsed);
  const Snapshot& s = *parsed;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and nothing reallocates.
  std::vector<const uint8_t*> seen(8);
  std::vector<std::shared_ptr<const std::string>> strings(8);
  {
    // The threads are joined when this vector is destroyed at the end of the block, before the
    // results are compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Nothing has read the values before the threads start, so the first reads may compete to
        // decompress the section.
        for (uint64_t p = 0; p < 40; ++p) ASSERT_EQ(s.node_props(p)->at(1), PropertyValue::of_int(int64_t(p + 1)));
        seen[t] = s.section(SectionId::NodePropValues)->data();
        strings[t] = s.cached_string(0);
      });
    }
  }
  for (int t = 1; t < 8; ++t) {
    // Equal addresses show that the threads were given one buffer, not equal copies of it; the
    // same holds for the string pointers.
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(strings[t], strings[0]);
  }
}

}  // namespace
}  // namespace zentoq
