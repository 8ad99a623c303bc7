// Random graphs written and read back through every accessor, under every
// compression code and CRC chunking.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "core/snapshot/writer.h"
#include "image_util.h"

namespace zentoq {
namespace {

using namespace zentoq::test;
using PropMap = std::map<uint32_t, PropertyValue>;

// The texts overlap on purpose with other strings of the graph: "shared-0" and "shared-1" are also
// the first two node keys, "alpha" is also a property key name and "héllo ✓" an edge type name.
// The empty text and the multi-byte ones are drawn as property values like the rest.
const char* const kTextPool[] = {"", "alpha", "héllo ✓", "shared-0", "shared-1", "𝄞 clef", "x"};

PropertyValue random_value(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return PropertyValue::null();
    case 1:
      return PropertyValue::of_bool(rng() % 2);
    case 2:
      return PropertyValue::of_int(static_cast<int64_t>(rng()));
    case 3: {
      const double specials[] = {-0.0, std::numeric_limits<double>::infinity(), 1e-310, 3.25};
      // A third of the floats come from the edge values: negative zero, infinity, a subnormal and
      // a plain fraction.
      if (rng() % 3 == 0) return PropertyValue::of_float(specials[rng() % 4]);
      return PropertyValue::of_float(std::uniform_real_distribution<double>(-1e9, 1e9)(rng));
    }
    case 4:
      return PropertyValue::of_string(kTextPool[rng() % std::size(kTextPool)]);
    default: {
      // The length is 0 to 5, so empty vectors occur.
      std::vector<float> v(rng() % 6);
      for (auto& f : v) f = std::uniform_real_distribution<float>(-1, 1)(rng);
      return PropertyValue::of_vector(std::move(v));
    }
  }
}

PropMap random_props(std::mt19937_64& rng, int max) {
  PropMap p;
  int n = static_cast<int>(rng() % (max + 1));
  // Key ids are 1 to 8 and a repeated id replaces the earlier value, so the map can hold fewer
  // than n entries. The compiler may draw the key and the value in either order, so a seed need
  // not give the same graph everywhere; the test compares with its own model and does not depend
  // on that.
  for (int i = 0; i < n; ++i) p.insert_or_assign(static_cast<uint32_t>(1 + rng() % 8), random_value(rng));
  return p;
}

SnapshotBuildInput random_graph(uint64_t seed) {
  std::mt19937_64 rng(seed);
  SnapshotBuildInput in;
  // The set makes the 120 ids distinct and ordered. Drawn from 1 to 3000, they leave gaps that the
  // id lookups must answer with nothing.
  std::set<uint64_t> ids;
  while (ids.size() < 120) ids.insert(1 + rng() % 3000);
  int k = 0;
  for (uint64_t id : ids) {
    SnapshotNodeRecord n;
    n.id = id;
    // Some keys are also string values elsewhere ("shared-0", "shared-1").
    if (rng() % 10 < 6) n.key = k < 2 ? "shared-" + std::to_string(k) : "key-" + std::to_string(k);
    // k advances only for nodes that get a key, so no two keys are equal: the first keyed nodes
    // get "shared-0" and "shared-1", the next "key-2".
    if (n.key) ++k;
    // Up to four labels in draw order, possibly repeated; the test expects them back sorted and
    // without repeats.
    for (int i = static_cast<int>(rng() % 5); i > 0; --i) n.labels.push_back(1 + rng() % 6);
    n.props = random_props(rng, 4);
    in.nodes.push_back(std::move(n));
  }
  // Input order must not matter, so the nodes arrive shuffled while the test expects them in id
  // order.
  std::shuffle(in.nodes.begin(), in.nodes.end(), rng);
  std::vector<uint64_t> idv(ids.begin(), ids.end());
  std::set<std::tuple<uint64_t, uint32_t, uint64_t>> seen;
  while (seen.size() < 400) {
    uint64_t s = idv[rng() % idv.size()];
    uint64_t d = idv[rng() % idv.size()];
    uint32_t t = 1 + rng() % 4;
    // An edge is identified by (source, type, target), so a repeated triple is drawn again.
    // Self-loops and edges of different types between the same two nodes are allowed.
    if (!seen.insert({s, t, d}).second) continue;
    in.edges.push_back(SnapshotEdgeRecord{s, t, d, rng() % 3 == 0 ? random_props(rng, 3) : PropMap{}});
  }
  // Each name table leaves some ids unnamed and gives one id an empty name, because the two must
  // stay distinct: label 2 has no name, label 3 has the name "".
  in.label_names = {{1, "Person"}, {3, ""}, {6, "Place"}};
  in.etype_names = {{1, "KNOWS"}, {2, ""}, {4, "héllo ✓"}};
  in.propkey_names = {{1, "name"}, {2, "alpha"}, {5, ""}, {8, "vec"}};
  in.generation = seed;
  return in;
}

std::map<uint32_t, std::string> names_of(const Snapshot& s, SectionId id, uint64_t count) {
  std::map<uint32_t, std::string> names;
  auto sec = s.section(id);
  for (uint32_t i = 1; i <= count; ++i) {
    // Slot 0 means the id has no name. An empty name has a nonzero slot, so it stays in the map as
    // "".
    uint32_t sid = binary::read_u32_at_index(*sec, i);
    if (sid != 0) names[i] = std::string(s.string(sid).value());
  }
  return names;
}

struct RoundTripCase {
  uint32_t code;
  std::optional<uint64_t> crc_chunk;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, EveryAccessorReadsBackWhatWasWritten) {
  const auto [code, crc_chunk] = GetParam();
  for (uint64_t seed : {1, 2}) {
    SCOPED_TRACE(seed);
    SnapshotBuildInput in = random_graph(seed);
    // Code 0 leaves the compression settings unset instead of passing a type of 0.
    if (code != 0) in.compression = CompressionSettings{16, static_cast<CompressionType>(code), 3, true};
    // The builder consumes its input, so the expected values are copied first.
    const SnapshotBuildInput model = in;
    auto img = writer::build_snapshot(std::move(in));
    ASSERT_TRUE(img) << img.error().to_string();
    auto parsed = parse(*img, {.crc_chunk_size = crc_chunk, .skip_crc = false});
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    const Snapshot& s = *parsed;

    uint32_t compressed = 0;
    for (uint32_t id = 0; id < 29; ++id) compressed += s.section_entry(id).compression != 0;
    // More than five sections must be compressed exactly when a code was asked for. The loop below
    // tightens this: under code 0 no section may be compressed, and under another code a section
    // may stay raw but not carry a third code.
    EXPECT_EQ(compressed > 5, code != 0);
    for (uint32_t id = 0; id < 29; ++id) {
      EXPECT_TRUE(s.section_entry(id).compression == 0 || s.section_entry(id).compression == code);
    }

    // Header.
    EXPECT_EQ(s.node_count(), model.nodes.size());
    EXPECT_EQ(s.edge_count(), model.edges.size());
    EXPECT_EQ(s.generation(), seed);
    // The counts follow the highest id, not the number of names: three labels are named, the
    // highest being 6, and the count is 6.
    EXPECT_EQ(s.label_count(), 6u);
    EXPECT_EQ(s.etype_count(), 4u);
    EXPECT_EQ(s.propkey_count(), 8u);
    EXPECT_EQ(s.flags(), 0x37u);
    EXPECT_EQ(names_of(s, SectionId::LabelNames, 6), model.label_names);
    EXPECT_EQ(names_of(s, SectionId::EtypeNames, 4), model.etype_names);
    EXPECT_EQ(names_of(s, SectionId::PropkeyNames, 8), model.propkey_names);

    // Nodes in id order.
    auto nodes = model.nodes;
    std::sort(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return a.id < b.id; });
    EXPECT_EQ(s.max_node_id(), nodes.back().id);
    std::map<uint64_t, uint32_t> phys;
    for (uint32_t p = 0; p < nodes.size(); ++p) {
      const auto& n = nodes[p];
      // A node's physical index is its rank in id order, so the smallest id is at 0. The edge
      // checks below translate ids through this map.
      phys[n.id] = p;
      EXPECT_EQ(s.node_id_at(p), n.id);
      EXPECT_EQ(s.phys_of_node(n.id), p);
      if (n.key) {
        EXPECT_EQ(s.node_key(p), *n.key);
        EXPECT_EQ(s.lookup_key(*n.key), n.id);
      } else {
        EXPECT_FALSE(s.node_key(p));
      }
      // Labels {4, 1, 4} are expected back as {1, 4}.
      auto labels = n.labels;
      std::sort(labels.begin(), labels.end());
      labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      EXPECT_EQ(s.node_labels(p), labels);
      EXPECT_EQ(s.node_props(p), n.props);
    }
    // The range covers 0, the gaps between ids and the first id past the largest, which must all
    // give nothing.
    for (uint64_t id = 0; id <= nodes.back().id + 1; ++id) {
      auto it = phys.find(id);
      EXPECT_EQ(s.phys_of_node(id), it == phys.end() ? std::nullopt : std::optional<uint32_t>(it->second)) << id;
    }
    EXPECT_FALSE(s.lookup_key("key-none"));
    EXPECT_FALSE(s.node_id_at(nodes.size()));

    // Edges: runs sorted by (type, phys), has_edge finds each with its properties.
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> out_runs;
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> in_runs;
    for (const auto& e : model.edges) {
      uint32_t sp = phys.at(e.src);
      uint32_t dp = phys.at(e.dst);
      out_runs[sp].emplace_back(e.etype, dp);
      in_runs[dp].emplace_back(e.etype, sp);
      auto pos = s.has_edge(sp, e.etype, dp);
      ASSERT_TRUE(pos);
      EXPECT_EQ(s.edge_props(*pos), e.props);
      // Types run from 1 to 4, so adding 10 gives a type that no edge has.
      EXPECT_FALSE(s.has_edge(sp, e.etype + 10, dp));
    }
    for (uint32_t p = 0; p < nodes.size(); ++p) {
      auto drain = [](SnapshotEdgeIter it) {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        while (auto n = it.next()) v.emplace_back(n->etype, n->phys);
        return v;
      };
      // A node without edges gets an empty vector from operator[], so its iterator must report
      // nothing remaining.
      std::sort(out_runs[p].begin(), out_runs[p].end());
      std::sort(in_runs[p].begin(), in_runs[p].end());
      SnapshotEdgeIter it = s.out_edges(p);
      EXPECT_EQ(it.remaining(), out_runs[p].size());
      EXPECT_EQ(drain(it), out_runs[p]);
      EXPECT_EQ(drain(s.in_edges(p)), in_runs[p]);
    }

    // Every string, computed and cached.
    for (uint64_t i = 0; i < s.string_count(); ++i) {
      auto text = s.string(i);
      ASSERT_TRUE(text) << i;
      auto cached = s.cached_string(i);
      ASSERT_TRUE(cached);
      EXPECT_EQ(*cached, *text);
      // A second request must return the same as the first.
      EXPECT_EQ(s.cached_string(i), cached);
    }
    EXPECT_FALSE(s.cached_string(s.string_count() + 1));
  }
}

// Each code runs once without a chunk size and once with one, from a single byte up to 4096.
INSTANTIATE_TEST_SUITE_P(Codes, RoundTripTest,
                         ::testing::Values(RoundTripCase{0, std::nullopt}, RoundTripCase{0, 1},
                                           RoundTripCase{1, std::nullopt}, RoundTripCase{1, 4096},
                                           RoundTripCase{2, std::nullopt}, RoundTripCase{2, 63},
                                           RoundTripCase{3, std::nullopt}, RoundTripCase{3, 1000}));

}  // namespace
}  // namespace zentoq
