/*
 * Checks how visit turns a record's type and payload into handler calls. A shared table supplies
 * encoded samples with the calls expected from them, and a tracing handler writes the calls it
 * gets as text lines to compare. A record that is not a marker reaches the handler first as change
 * and then as typed calls for its decoded fields, while begin, commit and rollback come alone.
 * visit returns false when a payload does not decode. Large batches are tested with a second
 * handler that takes the batch calls directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/wal/record.h"
#include "core/wal/visit.h"

namespace zentoq {
namespace {

using Bytes = std::vector<uint8_t>;
using record::EdgeTriple;

std::string text(const PropertyValue& v) {
  if (v.is_null()) return "null";
  if (const bool* b = v.as_bool()) return *b ? "true" : "false";
  if (const int64_t* i = v.as_int()) return fmt::format("{}", *i);
  if (const double* d = v.as_float()) return fmt::format("{}f", *d);
  if (const std::string* s = v.as_string()) return fmt::format("'{}'", *s);
  return fmt::format("{}", *v.as_vector());
}

std::string text(const EdgeTriple& e) { return fmt::format("{}-{}->{}", e.src, e.etype, e.dst); }

// Writes one line per call. It overrides only the single-change calls, so batches and
// multi-property records show how the handler's defaults split them.
class Trace final : public WalRecordHandler {
 public:
  std::vector<std::string> lines;
  // When false, wants_payloads tells visit that this handler needs only the markers and change.
  bool payloads = true;

  bool wants_payloads() const override { return payloads; }
  void begin(uint64_t tx) override { add("begin {}", tx); }
  void commit(uint64_t tx) override { add("commit {}", tx); }
  void rollback(uint64_t tx) override { add("rollback {}", tx); }
  void change(uint64_t tx, WalRecordType type) override { add("change {} {}", tx, static_cast<int>(type)); }
  // An absent key prints as a dash, so node 14 in the table below gives "create_node 14 -".
  void create_node(uint64_t id, std::optional<std::string>&& key) override {
    add("create_node {} {}", id, key ? *key : "-");
  }
  void delete_node(uint64_t id) override { add("delete_node {}", id); }
  void replica_position(record::ReplicaPosition&& p) override {
    add("replica_position {}:{} {}", p.epoch, p.log_index, p.log_id);
  }
  void add_edge(const EdgeTriple& e) override { add("add_edge {}", text(e)); }
  void delete_edge(const EdgeTriple& e) override { add("delete_edge {}", text(e)); }
  void define_label(uint32_t id, std::string&& name) override { add("define_label {} {}", id, name); }
  void define_etype(uint32_t id, std::string&& name) override { add("define_etype {} {}", id, name); }
  void define_propkey(uint32_t id, std::string&& name) override { add("define_propkey {} {}", id, name); }
  void add_node_label(uint64_t n, uint32_t l) override { add("add_node_label {} {}", n, l); }
  void remove_node_label(uint64_t n, uint32_t l) override { add("remove_node_label {} {}", n, l); }
  void set_node_prop(uint64_t n, uint32_t k, PropertyValue&& v) override {
    add("set_node_prop {} {} {}", n, k, text(v));
  }
  void delete_node_prop(uint64_t n, uint32_t k) override { add("delete_node_prop {} {}", n, k); }
  void set_edge_prop(const EdgeTriple& e, uint32_t k, PropertyValue&& v) override {
    add("set_edge_prop {} {} {}", text(e), k, text(v));
  }
  void delete_edge_prop(const EdgeTriple& e, uint32_t k) override { add("delete_edge_prop {} {}", text(e), k); }
  void set_node_vector(uint64_t n, uint32_t k, std::vector<float>&& v) override {
    add("set_node_vector {} {} {}", n, k, v);
  }
  void delete_node_vector(uint64_t n, uint32_t k) override { add("delete_node_vector {} {}", n, k); }

 private:
  // The format string is checked against the argument types at compile time. Printing the vector
  // in set_node_vector relies on fmt/ranges.h, which gives [0.5, -2].
  template <typename... A>
  void add(fmt::format_string<A...> f, A&&... a) {
    lines.push_back(fmt::format(f, std::forward<A>(a)...));
  }
};

struct Case {
  WalRecordType type;
  std::function<void(Bytes&)> encode;
  std::vector<std::string> calls;  // after "change" (none for the markers)
};

const EdgeTriple kEdge{1, 2, 3};
const EdgeTriple kOther{4, 5, 6};

// The rows must cover each valid record type, since EveryRecordTypeRoundTrips compares the two
// sets. A type may have more than one row, as SetEdgeProps does.
std::vector<Case> every_type() {
  using T = WalRecordType;
  using namespace record;
  // The lambdas below capture this by value because they run after this function has returned.
  const PropList props = {{7, PropertyValue::of_int(-5)}, {8, PropertyValue::of_string("é")}};
  // The expected calls show how records are split. AddEdgeProps gives add_edge and then one
  // set_edge_prop per property, SetEdgeProps gives only the latter, and AddEdgesPropsBatch
  // finishes one edge with its properties before the next. SetEdgeProps with an empty list decodes
  // but yields no typed call, and the Reserved types yield none either.
  return {
      {T::Begin, [](Bytes&) {}, {"begin 9"}},
      {T::Commit, [](Bytes&) {}, {"commit 9"}},
      {T::Rollback, [](Bytes&) {}, {"rollback 9"}},
      {T::CreateNode, [](Bytes& b) { encode_create_node(b, 11, "k"); }, {"create_node 11 k"}},
      {T::DeleteNode, [](Bytes& b) { encode_delete_node(b, 12); }, {"delete_node 12"}},
      {T::CreateNodesBatch,
       [](Bytes& b) { encode_create_nodes_batch(b, std::vector<NodeEntry>{{13, "a"}, {14, std::nullopt}}); },
       {"create_node 13 a", "create_node 14 -"}},
      {T::AddEdge, [](Bytes& b) { encode_edge(b, kEdge); }, {"add_edge 1-2->3"}},
      {T::DeleteEdge, [](Bytes& b) { encode_edge(b, kEdge); }, {"delete_edge 1-2->3"}},
      {T::AddEdgeProps,
       [props](Bytes& b) { encode_edge_props(b, kEdge, props); },
       {"add_edge 1-2->3", "set_edge_prop 1-2->3 7 -5", "set_edge_prop 1-2->3 8 'é'"}},
      {T::SetEdgeProps,
       [props](Bytes& b) { encode_edge_props(b, kEdge, props); },
       {"set_edge_prop 1-2->3 7 -5", "set_edge_prop 1-2->3 8 'é'"}},
      {T::AddEdgesBatch,
       [](Bytes& b) { encode_add_edges_batch(b, std::vector{kEdge, kOther}); },
       {"add_edge 1-2->3", "add_edge 4-5->6"}},
      {T::AddEdgesPropsBatch,
       [](Bytes& b) {
         encode_add_edges_props_batch(b, std::vector<EdgeProps>{{kEdge, {{9, PropertyValue::null()}}}, {kOther, {}}});
       },
       {"add_edge 1-2->3", "set_edge_prop 1-2->3 9 null", "add_edge 4-5->6"}},
      {T::DefineLabel, [](Bytes& b) { encode_definition(b, 3, "Person"); }, {"define_label 3 Person"}},
      {T::AddNodeLabel, [](Bytes& b) { encode_node_label(b, 15, 3); }, {"add_node_label 15 3"}},
      {T::RemoveNodeLabel, [](Bytes& b) { encode_node_label(b, 15, 3); }, {"remove_node_label 15 3"}},
      {T::DefineEtype, [](Bytes& b) { encode_definition(b, 4, "KNOWS"); }, {"define_etype 4 KNOWS"}},
      {T::DefinePropkey, [](Bytes& b) { encode_definition(b, 5, "age"); }, {"define_propkey 5 age"}},
      {T::SetNodeProp,
       [](Bytes& b) { encode_set_node_prop(b, 16, 5, PropertyValue::of_float(1.5)); },
       {"set_node_prop 16 5 1.5f"}},
      {T::DelNodeProp, [](Bytes& b) { encode_node_key(b, 16, 5); }, {"delete_node_prop 16 5"}},
      {T::SetEdgeProp,
       [](Bytes& b) { encode_set_edge_prop(b, kEdge, 5, PropertyValue::of_bool(true)); },
       {"set_edge_prop 1-2->3 5 true"}},
      {T::DelEdgeProp, [](Bytes& b) { encode_del_edge_prop(b, kEdge, 5); }, {"delete_edge_prop 1-2->3 5"}},
      {T::SetEdgeProps, [](Bytes& b) { encode_edge_props(b, kOther, {}); }, {}},
      {T::SetNodeVector,
       [](Bytes& b) { encode_set_node_vector(b, 17, 6, std::vector<float>{0.5f, -2.0f}); },
       {"set_node_vector 17 6 [0.5, -2]"}},
      {T::DelNodeVector, [](Bytes& b) { encode_node_key(b, 17, 6); }, {"delete_node_vector 17 6"}},
      {T::ReplicaPosition,
       [](Bytes& b) { encode_replica_position(b, record::ReplicaPosition{2, 41, "log-a"}); },
       {"replica_position 2:41 log-a"}},
      {T::Reserved63, [](Bytes&) {}, {}},
      {T::Reserved64, [](Bytes& b) { b = {0xFF}; }, {}},
  };
}

// These types arrive as their own call with the transaction id and without change, so expectations
// are built differently for them.
bool is_marker(WalRecordType t) {
  return t == WalRecordType::Begin || t == WalRecordType::Commit || t == WalRecordType::Rollback;
}

// Encode, frame, decode the frame, visit: the handler sees exactly the encoded fields.
TEST(WalVisitTest, EveryRecordTypeRoundTrips) {
  std::set<int> covered;
  for (const Case& c : every_type()) {
    SCOPED_TRACE(static_cast<int>(c.type));
    covered.insert(static_cast<int>(c.type));
    WalRecord r{c.type, 0, 9, {}};
    c.encode(r.payload);
    const Bytes frame = r.encode();
    auto decoded = WalRecord::decode(frame, 0);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->first, r);
    Trace trace;
    EXPECT_TRUE(visit(decoded->first, trace));
    std::vector<std::string> want;
    if (!is_marker(c.type)) want.push_back(fmt::format("change 9 {}", static_cast<int>(c.type)));
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(trace.lines, want);
  }
  // Comparing with the full set of valid codes makes a new type without a row in every_type fail
  // here.
  std::set<int> valid;
  for (int code = 0; code < 256; ++code) {
    if (is_valid_wal_record_type(static_cast<uint8_t>(code))) valid.insert(code);
  }
  EXPECT_EQ(covered, valid);
}

// A payload too short for its fixed fields decodes to nothing: the handler sees the
// change and no typed call, and visit says so.
TEST(WalVisitTest, PayloadsThatDoNotDecodeReachOnlyChange) {
  for (const Case& c : every_type()) {
    // Markers and Reserved63 are accepted with an empty payload, so visit would not return false
    // for them. The SetEdgeProps row with no properties drops out too, but its type is still
    // tested through the other row.
    if (is_marker(c.type) || c.calls.empty()) continue;
    SCOPED_TRACE(static_cast<int>(c.type));
    Bytes full;
    c.encode(full);
    // Three bytes are fewer than a single u32, so not even a leading count can be read. The min
    // below keeps first within the span if a payload is shorter.
    for (const size_t len : {size_t{0}, size_t{3}}) {
      Trace trace;
      EXPECT_FALSE(visit(c.type, 1, std::span(full).first(std::min(len, full.size())), trace));
      EXPECT_EQ(trace.lines, std::vector<std::string>{fmt::format("change 1 {}", static_cast<int>(c.type))});
    }
  }
  // A string value that is not UTF-8.
  Bytes bad;
  record::encode_set_node_prop(bad, 1, 2, PropertyValue::of_string("ab"));
  // The last byte is the b of "ab". 0xFF occurs nowhere in UTF-8 and the length stays right, so
  // only the text check can refuse.
  bad.back() = 0xFF;
  Trace trace;
  EXPECT_FALSE(visit(WalRecordType::SetNodeProp, 1, bad, trace));
  EXPECT_EQ(trace.lines.size(), 1u);
}

TEST(WalVisitTest, HandlerWithoutPayloadsSeesMarkersAndChangesOnly) {
  Trace trace;
  trace.payloads = false;
  for (const Case& c : every_type()) {
    Bytes p;
    c.encode(p);
    EXPECT_TRUE(visit(c.type, 2, p, trace));
  }
  // Marker lines end in the transaction id, as in "commit 2", and the others start with "change 2
  // ". The count after the loop then shows that each record gave exactly one line.
  for (const std::string& line : trace.lines) {
    EXPECT_TRUE(line.starts_with("change 2 ") || line.ends_with(" 2")) << line;
  }
  EXPECT_EQ(trace.lines.size(), every_type().size());
}

// A handler that overrides nothing accepts every record.
TEST(WalVisitTest, DefaultHandlerIgnoresEverything) {
  // The base class can be created as it is, so a handler overrides only the calls it needs.
  WalRecordHandler none;
  for (const Case& c : every_type()) {
    Bytes p;
    c.encode(p);
    EXPECT_TRUE(visit(c.type, 3, p, none));
  }
}

// Records the parts of the two big batches as they arrive.
class BatchParts final : public WalRecordHandler {
 public:
  std::vector<size_t> parts;
  std::vector<record::NodeEntry> nodes;
  std::vector<EdgeTriple> edges;

  void create_nodes_batch(std::vector<record::NodeEntry>&& batch) override {
    parts.push_back(batch.size());
    for (record::NodeEntry& n : batch) nodes.push_back(std::move(n));
  }
  // Edges come as a view that owns nothing and are copied out, while nodes come as a vector whose
  // strings can be moved.
  void add_edges_batch(std::span<const EdgeTriple> batch) override {
    parts.push_back(batch.size());
    edges.insert(edges.end(), batch.begin(), batch.end());
  }
};

// A big batch reaches the handler in parts (none larger than visit's part of 4096
// entries) that together are the whole batch in order; one cut short anywhere reaches
// it not at all.
TEST(WalVisitTest, BigBatchesArriveInPartsOnlyWhenWhole) {
  // Must match the part size in visit. The counts give an empty batch, a single entry, one full
  // part, one entry more than that, and three parts with the last not full.
  constexpr size_t kPart = 4096;
  for (const size_t count : {size_t{0}, size_t{1}, kPart, kPart + 1, size_t{10000}}) {
    std::vector<record::NodeEntry> nodes;
    std::vector<EdgeTriple> edges;
    for (size_t i = 0; i < count; ++i) {
      // Every third node has no key and key lengths vary, so entries have no fixed size and
      // finding a part's end means walking them. In the edges src counts up while dst counts down,
      // which makes a wrong order visible.
      nodes.push_back({i + 1, i % 3 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("k{}", i))});
      edges.push_back({i + 1, static_cast<uint32_t>(i % 5), count - i});
    }
    struct Batch {
      WalRecordType type;
      Bytes payload;
    };
    Batch batches[2] = {{WalRecordType::CreateNodesBatch, {}}, {WalRecordType::AddEdgesBatch, {}}};
    record::encode_create_nodes_batch(batches[0].payload, nodes);
    record::encode_add_edges_batch(batches[1].payload, edges);
    for (const Batch& b : batches) {
      SCOPED_TRACE(fmt::format("type {} count {}", static_cast<int>(b.type), count));
      BatchParts whole;
      EXPECT_TRUE(visit(b.type, 1, b.payload, whole));
      // The division rounds up: 4096 entries give 1 part, 4097 give 2 and 10000 give 3. An empty
      // batch gives 0, so the handler is not called for it.
      EXPECT_EQ(whole.parts.size(), (count + kPart - 1) / kPart);
      for (const size_t part : whole.parts) EXPECT_LE(part, kPart);
      if (b.type == WalRecordType::CreateNodesBatch) {
        EXPECT_EQ(whole.nodes, nodes);
      } else {
        EXPECT_EQ(whole.edges, edges);
      }
      if (count == 0) continue;
      BatchParts cut;
      // Only the last entry is incomplete. With 10000 entries the first two parts would be whole,
      // yet none may arrive, so the payload has to be checked to its end before the first call.
      EXPECT_FALSE(visit(b.type, 1, std::span(b.payload).first(b.payload.size() - 1), cut));
      EXPECT_TRUE(cut.parts.empty());
    }
  }
}

}  // namespace
}  // namespace zentoq
