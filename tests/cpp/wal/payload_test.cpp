/*
 * Checks the byte layouts of log record payloads in both directions. Expected payloads are built
 * by hand from small helpers, tables of named cases run each decoder over whole, truncated and
 * oversized input, and encoders are then compared byte for byte with a row the decoder was tested
 * on. The first rows of several tables therefore double as encoder expectations and must keep
 * their place. Decoders answer input they refuse with an empty optional; encoders append, so a
 * buffer used twice is cleared in between.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/wal/record.h"
#include "util/binary.h"

namespace zentoq {
namespace {

using Bytes = std::vector<uint8_t>;
using record::EdgeProps;
using record::EdgeTriple;
using record::NodeEntry;

// Joins the pieces in the order given. A braced piece such as {2} is a one-byte Bytes, which is
// how tags are written between wider fields.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u32(uint32_t v) {
  Bytes b;
  binary::put_u32(b, v);
  return b;
}
Bytes u64(uint64_t v) {
  Bytes b;
  binary::put_u64(b, v);
  return b;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// No byte value occurs twice across the three fields, so a mixed-up field or a shifted offset
// shows as a mismatch.
const EdgeTriple kEdge{0x1112131415161718, 0x21222324, 0x3132333435363738};

TEST(PropValueTest, DecodeByTag) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<PropertyValue> value;
    // Bytes consumed counting from the tag, not an end position. Rows that must not decode carry
    // 0, which is never compared.
    size_t used;
  };
  // A bool has one byte after its tag, an int or float eight; strings and vectors have a u32
  // length or count first. So "abc" uses 1 + 4 + 3 = 8 bytes and two vector elements 1 + 4 + 8 =
  // 13. The huge vector count needs 64-bit arithmetic: 0x40000001 * 4 is 0x100000004, which in 32
  // bits is 4 and would match the four bytes that follow.
  const Case cases[] = {
      {"null", {0}, PropertyValue::null(), 1},
      {"false", {1, 0}, PropertyValue::of_bool(false), 2},
      {"true", {1, 1}, PropertyValue::of_bool(true), 2},
      {"any non-zero byte is true", {1, 7}, PropertyValue::of_bool(true), 2},
      {"bool cut short", {1}, std::nullopt, 0},
      {"int", cat({{2}, u64(static_cast<uint64_t>(-5))}), PropertyValue::of_int(-5), 9},
      {"int cut short", cat({{2}, u32(1)}), std::nullopt, 0},
      {"float", cat({{3}, u64(0x3FF8000000000000)}), PropertyValue::of_float(1.5), 9},
      {"string", cat({{4}, u32(3), text("abc")}), PropertyValue::of_string("abc"), 8},
      {"empty string", cat({{4}, u32(0)}), PropertyValue::of_string(""), 5},
      {"string cut short", cat({{4}, u32(4), text("abc")}), std::nullopt, 0},
      {"string length cut short", {4, 3, 0}, std::nullopt, 0},
      {"string not UTF-8", cat({{4}, u32(2), {0xC3, 0x28}}), std::nullopt, 0},
      {"huge string length", cat({{4}, u32(0xFFFFFFFF), text("abc")}), std::nullopt, 0},
      {"vector", cat({{5}, u32(2), u32(0x3F800000), u32(0x40000000)}), PropertyValue::of_vector({1.0f, 2.0f}), 13},
      {"empty vector", cat({{5}, u32(0)}), PropertyValue::of_vector({}), 5},
      {"vector cut short", cat({{5}, u32(2), u32(0x3F800000)}), std::nullopt, 0},
      {"huge vector count", cat({{5}, u32(0x40000001), u32(0)}), std::nullopt, 0},
      {"tag 6", {6, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, 0},
      {"tag 255", {255}, std::nullopt, 0},
      {"nothing", {}, std::nullopt, 0},
      {"trailing bytes ignored", {1, 1, 9, 9}, PropertyValue::of_bool(true), 2},
  };
  for (const Case& c : cases) {
    auto d = record::decode_prop_value(c.bytes, 0);
    ASSERT_EQ(d.has_value(), c.value.has_value()) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->first, *c.value) << c.name;
    EXPECT_EQ(d->second, c.used) << c.name;
  }
}

TEST(PropValueTest, DecodeAtAPositionAndEncodeRoundTrip) {
  const PropertyValue values[] = {
      PropertyValue::null(),
      PropertyValue::of_bool(true),
      PropertyValue::of_int(INT64_MIN),
      PropertyValue::of_float(-0.0),
      PropertyValue::of_float(INFINITY),
      PropertyValue::of_string("h\xC3\xA9llo \xF0\x9F\x98\x80"),
      PropertyValue::of_vector({0.5f, -3.25f, 1e-30f}),
  };
  // The string is 7 characters but 11 bytes, as the accented letter takes two and the emoji four.
  // The vector has three 4-byte elements.
  const size_t sizes[] = {1, 2, 9, 9, 9, 5 + 11, 5 + 12};
  Bytes stream = {0xEE};
  for (const auto& v : values) record::encode_prop_value(stream, v);
  size_t pos = 1;
  for (size_t i = 0; i < std::size(values); ++i) {
    auto d = record::decode_prop_value(stream, pos);
    ASSERT_TRUE(d.has_value()) << i;
    EXPECT_EQ(d->first, values[i]) << i;
    EXPECT_EQ(d->second, sizes[i]) << i;
    // The sizes chain the values: pos runs 1, 2, 4, 13, 22, 31, 47 and ends at 64, the stream's
    // length.
    pos += d->second;
  }
  EXPECT_EQ(pos, stream.size());
  EXPECT_FALSE(record::decode_prop_value(stream, pos).has_value());
  // Adding 1 to SIZE_MAX wraps to 0, so a bounds check that advanced the position first would
  // pass.
  EXPECT_FALSE(record::decode_prop_value(stream, SIZE_MAX).has_value());
  // -0.0 keeps its sign bit through the f64 encoding.
  Bytes z;
  // Bytes are compared because -0.0 == 0.0 holds for doubles, so ordinary value equality would not
  // notice a lost sign.
  record::encode_prop_value(z, PropertyValue::of_float(-0.0));
  EXPECT_EQ(z, cat({{3}, u64(0x8000000000000000)}));
}

TEST(Utf8Test, StrictValidation) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  // Rows sit on both sides of the surrogate and upper limits: ED 9F BF is the last code point
  // before the surrogates and ED A0 80 the first surrogate. C1 BF would be a two-byte form of
  // 0x7F, and F5 can only start values above U+10FFFF. In E2 28 AC the middle byte is not a
  // continuation byte, though the last one is.
  const Case cases[] = {
      {{}, true},
      {text("plain"), true},
      {{0xC3, 0xA9}, true},
      {{0xE2, 0x82, 0xAC}, true},
      {{0xF0, 0x9F, 0x98, 0x80}, true},
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},  // U+10FFFF
      {{0xED, 0x9F, 0xBF}, true},        // U+D7FF
      {{0xC0, 0x80}, false},             // overlong NUL
      {{0xC1, 0xBF}, false},
      {{0xE0, 0x80, 0x80}, false},        // overlong
      {{0xF0, 0x80, 0x80, 0x80}, false},  // overlong
      {{0xED, 0xA0, 0x80}, false},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0x80}, false},  // lone continuation
      {{0xC3}, false},  // cut short
      {{0xE2, 0x82}, false},
      {{0xF0, 0x9F, 0x98}, false},
      {{0xE2, 0x28, 0xAC}, false},
      {{0xFF}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record::is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
  }
}

TEST(PayloadTest, CreateNode) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<NodeEntry> want;
  };
  // The id and the key length, 8 + 4 bytes, must be present or nothing decodes. After that, a key
  // that is cut short or not UTF-8 costs only the key, and the id is still returned.
  const Case cases[] = {
      {"with key", cat({u64(7), u32(3), text("abc")}), NodeEntry{7, "abc"}},
      {"no key", cat({u64(7), u32(0)}), NodeEntry{7, std::nullopt}},
      {"key cut short keeps the id", cat({u64(7), u32(5), text("abc")}), NodeEntry{7, std::nullopt}},
      {"huge key length keeps the id", cat({u64(7), u32(0xFFFFFFFF)}), NodeEntry{7, std::nullopt}},
      {"key not UTF-8 keeps the id", cat({u64(7), u32(1), {0xFF}}), NodeEntry{7, std::nullopt}},
      {"trailing bytes ignored", cat({u64(7), u32(1), text("ab")}), NodeEntry{7, "a"}},
      {"eleven bytes", cat({u64(7), {0, 0, 0}}), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(record::decode_create_node(c.payload), c.want) << c.name;

  Bytes enc;
  record::encode_create_node(enc, 7, "abc");
  EXPECT_EQ(enc, cases[0].payload);
  enc.clear();
  // An empty key writes length 0, the same bytes as no key, so it comes back as nullopt and not as
  // an empty string.
  record::encode_create_node(enc, 7, "");
  EXPECT_EQ(enc, cases[1].payload);
}

TEST(PayloadTest, CreateNodesBatch) {
  using Want = std::optional<std::vector<NodeEntry>>;
  struct Case {
    const char* name;
    Bytes payload;
    Want want;
  };
  // Where an entry starts depends on the key length of the one before it. A key running past the
  // end therefore refuses the whole batch, unlike in the single record, while a key with bad UTF-8
  // still has a known length and is the only thing lost.
  const Case cases[] = {
      {"two", cat({u32(2), u64(1), u32(1), text("a"), u64(2), u32(0)}),
       std::vector<NodeEntry>{{1, "a"}, {2, std::nullopt}}},
      {"count 0", u32(0), std::vector<NodeEntry>{}},
      {"bad UTF-8 loses only that key", cat({u32(2), u64(1), u32(1), {0xFF}, u64(2), u32(1), text("b")}),
       std::vector<NodeEntry>{{1, std::nullopt}, {2, "b"}}},
      {"key cut short", cat({u32(1), u64(1), u32(5), text("abc")}), std::nullopt},
      {"entry cut short", cat({u32(2), u64(1), u32(0), u64(2)}), std::nullopt},
      {"count beyond the entries", cat({u32(0xFFFFFFFF), u64(1), u32(0)}), std::nullopt},
      {"three bytes", {1, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(record::decode_create_nodes_batch(c.payload), c.want) << c.name;

  Bytes enc;
  const NodeEntry nodes[] = {{1, "a"}, {2, std::nullopt}};
  record::encode_create_nodes_batch(enc, nodes);
  EXPECT_EQ(enc, cases[0].payload);
}

TEST(PayloadTest, EdgeProps) {
  const Bytes edge = cat({u64(kEdge.src), u32(kEdge.etype), u64(kEdge.dst)});
  using Want = std::optional<EdgeProps>;
  struct Case {
    const char* name;
    Bytes payload;
    Want want;
  };
  // Each pair is a u32 key id and a tagged value, whose own size decides where the next pair
  // starts. One pair that is cut short or undecodable refuses the record; the edge is not returned
  // without its properties.
  const Case cases[] = {
      {"two props", cat({edge, u32(2), u32(5), {2}, u64(9), u32(6), {0}}),
       EdgeProps{kEdge, {{5, PropertyValue::of_int(9)}, {6, PropertyValue::null()}}}},
      {"no props", cat({edge, u32(0)}), EdgeProps{kEdge, {}}},
      {"trailing bytes ignored", cat({edge, u32(0), {1, 2, 3}}), EdgeProps{kEdge, {}}},
      {"23 bytes", cat({edge, {0, 0, 0}}), std::nullopt},
      {"key id cut short", cat({edge, u32(1), {5, 0}}), std::nullopt},
      {"value missing", cat({edge, u32(1), u32(5)}), std::nullopt},
      {"undecodable value", cat({edge, u32(1), u32(5), {9}}), std::nullopt},
      {"count beyond the pairs", cat({edge, u32(0xFFFFFFFF), u32(5), {0}}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(record::decode_edge_props(c.payload), c.want) << c.name;

  Bytes enc;
  record::encode_edge_props(enc, kEdge, cases[0].want->props);
  EXPECT_EQ(enc, cases[0].payload);
}

TEST(PayloadTest, EdgeBatches) {
  const Bytes edge = cat({u64(kEdge.src), u32(kEdge.etype), u64(kEdge.dst)});
  struct BatchCase {
    const char* name;
    Bytes payload;
    std::optional<std::vector<EdgeTriple>> want;
  };
  // The overflow row has 0xCCCCCCCD * 20 = 0x1000000004. In 32 bits that is 4, less than the 20
  // bytes present, so a narrow size check would accept it.
  const BatchCase batches[] = {
      {"two", cat({u32(2), edge, edge}), std::vector<EdgeTriple>{kEdge, kEdge}},
      {"none", u32(0), std::vector<EdgeTriple>{}},
      {"second edge cut short", cat({u32(2), edge, Bytes(edge.begin(), edge.end() - 1)}), std::nullopt},
      {"count times 20 overflows 32 bits", cat({u32(0xCCCCCCCD), edge}), std::nullopt},
      {"three bytes", {0, 0, 0}, std::nullopt},
  };
  for (const auto& c : batches) EXPECT_EQ(record::decode_add_edges_batch(c.payload), c.want) << c.name;
  Bytes enc;
  const EdgeTriple two[] = {kEdge, kEdge};
  record::encode_add_edges_batch(enc, two);
  EXPECT_EQ(enc, batches[0].payload);

  struct PropsCase {
    const char* name;
    Bytes payload;
    std::optional<std::vector<EdgeProps>> want;
  };
  // Every edge carries its own property count, so one without properties still takes 20 + 4 bytes.
  // Leaving that count out refuses the batch.
  const PropsCase props[] = {
      {"two", cat({u32(2), edge, u32(1), u32(3), {1, 1}, edge, u32(0)}),
       std::vector<EdgeProps>{{kEdge, {{3, PropertyValue::of_bool(true)}}}, {kEdge, {}}}},
      {"none", u32(0), std::vector<EdgeProps>{}},
      {"property count missing", cat({u32(1), edge}), std::nullopt},
      {"pair cut short", cat({u32(1), edge, u32(1), u32(3), {1}}), std::nullopt},
      {"count beyond the edges", cat({u32(0xFFFFFFFF), edge, u32(0)}), std::nullopt},
      {"three bytes", {0, 0, 0}, std::nullopt},
  };
  for (const auto& c : props) EXPECT_EQ(record::decode_add_edges_props_batch(c.payload), c.want) << c.name;
  enc.clear();
  record::encode_add_edges_props_batch(enc, *props[0].want);
  EXPECT_EQ(enc, props[0].payload);
}

TEST(PayloadTest, DefinitionAndVector) {
  struct DefCase {
    const char* name;
    Bytes payload;
    std::optional<record::Definition> want;
  };
  // The id comes first in the bytes, though Definition holds the name first. An empty name is a
  // name here, not an absent one, and a bad name refuses the record instead of being dropped like
  // a node key.
  const DefCase defs[] = {
      {"name", cat({u32(4), u32(6), text("Person")}), record::Definition{"Person", 4}},
      {"empty name", cat({u32(4), u32(0)}), record::Definition{"", 4}},
      {"name cut short", cat({u32(4), u32(7), text("Person")}), std::nullopt},
      {"name not UTF-8", cat({u32(4), u32(1), {0xC0}}), std::nullopt},
      {"seven bytes", {4, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : defs) EXPECT_EQ(record::decode_definition(c.payload), c.want) << c.name;
  Bytes enc;
  record::encode_definition(enc, 4, "Person");
  EXPECT_EQ(enc, defs[0].payload);

  struct VecCase {
    const char* name;
    Bytes payload;
    std::optional<record::NodeVector> want;
  };
  // The fixed part is 8 + 4 + 4 = 16 bytes, ending in the dimension. Dimension 0 gives an empty
  // vector; one larger than the values that follow is refused.
  const VecCase vecs[] = {
      {"two", cat({u64(9), u32(2), u32(2), u32(0x3F800000), u32(0xBF000000)}),
       record::NodeVector{9, 2, 2, {1.0f, -0.5f}}},
      {"dimension 0", cat({u64(9), u32(2), u32(0)}), record::NodeVector{9, 2, 0, {}}},
      {"values cut short", cat({u64(9), u32(2), u32(2), u32(0x3F800000)}), std::nullopt},
      {"huge dimension", cat({u64(9), u32(2), u32(0xFFFFFFFF), u32(0)}), std::nullopt},
      {"fifteen bytes", cat({u64(9), u32(2), {0, 0, 0}}), std::nullopt},
  };
  for (const auto& c : vecs) EXPECT_EQ(record::decode_set_node_vector(c.payload), c.want) << c.name;
  enc.clear();
  const float v[] = {1.0f, -0.5f};
  record::encode_set_node_vector(enc, 9, 2, v);
  EXPECT_EQ(enc, vecs[0].payload);
}

TEST(PayloadTest, FixedLayoutEncodings) {
  const Bytes edge = cat({u64(kEdge.src), u32(kEdge.etype), u64(kEdge.dst)});
  struct Case {
    const char* name;
    std::function<void(Bytes&)> encode;
    Bytes want;
  };
  // Several record types share a layout: AddNodeLabel and DelNodeProp both write a u64 and a u32.
  // Property values keep their tag, so false adds the bytes 1, 0.
  const Case cases[] = {
      {"DeleteNode", [](Bytes& o) { record::encode_delete_node(o, 7); }, u64(7)},
      {"AddEdge", [](Bytes& o) { record::encode_edge(o, kEdge); }, edge},
      {"AddNodeLabel", [](Bytes& o) { record::encode_node_label(o, 7, 3); }, cat({u64(7), u32(3)})},
      {"DelNodeProp", [](Bytes& o) { record::encode_node_key(o, 7, 3); }, cat({u64(7), u32(3)})},
      {"SetNodeProp", [](Bytes& o) { record::encode_set_node_prop(o, 7, 3, PropertyValue::of_bool(false)); },
       cat({u64(7), u32(3), {1, 0}})},
      {"SetEdgeProp", [](Bytes& o) { record::encode_set_edge_prop(o, kEdge, 3, PropertyValue::null()); },
       cat({edge, u32(3), {0}})},
      {"DelEdgeProp", [](Bytes& o) { record::encode_del_edge_prop(o, kEdge, 3); }, cat({edge, u32(3)})},
  };
  for (const Case& c : cases) {
    Bytes out = {0xAA};  // encoders append
    c.encode(out);
    EXPECT_EQ(out, cat({{0xAA}, c.want})) << c.name;
  }
  // The decoder takes a start position. From position 1 of a bare edge only 19 of the needed 20
  // bytes remain.
  EXPECT_EQ(record::decode_edge_triple(cat({{0}, edge}), 1), kEdge);
  EXPECT_FALSE(record::decode_edge_triple(edge, 1).has_value());
}

}  // namespace
}  // namespace zentoq
