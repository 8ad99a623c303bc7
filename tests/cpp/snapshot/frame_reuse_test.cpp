// An image built with an earlier one to carry frames over from: every section is
// stored exactly as a build from scratch stores it (same bytes, same table entry),
// the blocks that did not change are taken from the earlier image instead of being
// encoded, and a block of the earlier image that does not decode to the bytes it
// stands for (damaged) is encoded afresh, never carried.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "image_util.h"
#include "util/binary.h"

namespace zentoq {
namespace frame_reuse {
namespace {

namespace sf = snapshot_format;

// Keyed nodes with labels, an integer and a string property each, and edges with and
// without properties: the point-read sections span many frames.
SnapshotBuildInput base_graph(uint64_t nodes) {
  SnapshotBuildInput in;
  for (uint64_t i = 1; i <= nodes; ++i) {
    SnapshotNodeRecord n;
    n.id = i;
    n.key = "node-" + std::to_string(i);
    n.labels.push_back(static_cast<uint32_t>(1 + i % 3));
    n.props[1] = PropertyValue::of_int(static_cast<int64_t>(i * 7));
    n.props[2] = PropertyValue::of_string("text-" + std::to_string(i % 1000));
    in.nodes.push_back(std::move(n));
  }
  for (uint64_t i = 1; i < nodes; ++i) {
    SnapshotEdgeRecord e{i, static_cast<uint32_t>(1 + i % 2), 1 + (i * 7919) % nodes, {}};
    if (i % 3 == 0) e.props[1] = PropertyValue::of_int(static_cast<int64_t>(i));
    in.edges.push_back(std::move(e));
  }
  in.label_names = {{1, "A"}, {2, "B"}, {3, "C"}};
  in.etype_names = {{1, "X"}, {2, "Y"}};
  in.propkey_names = {{1, "n"}, {2, "s"}};
  in.compression = CompressionSettings{64, CompressionType::Zstd, 3, true};
  return in;
}

constexpr uint64_t kNodes = 6000;

struct Change {
  std::string name;
  void (*apply)(SnapshotBuildInput&);
};

const Change kChanges[] = {
    {"nothing", [](SnapshotBuildInput&) {}},
    {"nodes_and_edges_added",
     [](SnapshotBuildInput& in) {
       for (uint64_t i = kNodes + 1; i <= kNodes + 10; ++i) {
         SnapshotNodeRecord n;
         n.id = i;
         n.key = "new-" + std::to_string(i);
         in.nodes.push_back(std::move(n));
         in.edges.push_back(SnapshotEdgeRecord{i, 1, 1 + i % 50, {}});
       }
     }},
    {"one_property_changed", [](SnapshotBuildInput& in) { in.nodes[kNodes / 2].props[1] = PropertyValue::of_int(-1); }},
    {"node_in_the_middle_deleted",
     [](SnapshotBuildInput& in) {
       const uint64_t gone = in.nodes[kNodes / 3].id;
       in.nodes.erase(in.nodes.begin() + kNodes / 3);
       std::erase_if(in.edges, [&](const SnapshotEdgeRecord& e) { return e.src == gone || e.dst == gone; });
     }},
    {"string_values_changed",
     [](SnapshotBuildInput& in) {
       for (uint64_t i = 0; i < kNodes; i += 500) in.nodes[i].props[2] = PropertyValue::of_string("changed");
     }},
};

Snapshot parse(const std::vector<uint8_t>& bytes, bool skip_crc = false) {
  auto s = reader::parse_snapshot(SharedBytes::of_vector(bytes), 0, {std::nullopt, skip_crc});
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return std::move(*s);
}

struct Built {
  std::vector<uint8_t> bytes;
  uint64_t reused_frames = 0;
  std::shared_ptr<FrameDigests> digests;  // of its frames, as the writer left them
};

Built build(SnapshotBuildInput in, const Snapshot* reuse) {
  SnapshotRuns runs = writer::runs_of(std::move(in));
  runs.reuse = reuse;
  SnapshotWriterScratch scratch;
  auto image = writer::build_snapshot_image(runs, scratch);
  EXPECT_TRUE(image.has_value()) << image.error().to_string();
  return Built{image->bytes(), image->reused_frames, image->digests};
}

// Every section's table entry (but its offset) and stored bytes are the same in both.
void expect_same_sections(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  const Snapshot a = parse(got);
  const Snapshot b = parse(want);
  for (uint32_t id = 0; id < sf::kMaxSections; ++id) {
    const SectionEntry x = a.section_entry(id);
    const SectionEntry y = b.section_entry(id);
    SCOPED_TRACE(fmt::format("section {}", id));
    EXPECT_EQ(x.length, y.length);
    EXPECT_EQ(x.compression, y.compression);
    EXPECT_EQ(x.uncompressed_length, y.uncompressed_length);
    if (x.length == y.length && x.length != 0) {
      EXPECT_TRUE(std::ranges::equal(a.image().subspan(x.offset, x.length), b.image().subspan(y.offset, y.length)));
    }
  }
}

class FrameReuseTest : public ::testing::TestWithParam<Change> {};

TEST_P(FrameReuseTest, CarriedFramesMakeTheImageAFreshBuildMakes) {
  const Built old = build(base_graph(kNodes), nullptr);
  EXPECT_EQ(old.reused_frames, 0u);
  const Snapshot old_snap = parse(old.bytes);
  SnapshotBuildInput changed = base_graph(kNodes);
  GetParam().apply(changed);
  const Built fresh = build(changed, nullptr);
  const Built carried = build(changed, &old_snap);
  expect_same_sections(carried.bytes, fresh.bytes);
  EXPECT_GT(carried.reused_frames, 0u);
}

// With the digests the earlier image's writer left, a changed block is told by its
// digest and encoded without its old frame being decoded; the image, and the frames
// carried, are the same as without them.
TEST_P(FrameReuseTest, DigestsOfTheEarlierImageCarryTheSameFrames) {
  const Built old = build(base_graph(kNodes), nullptr);
  ASSERT_NE(old.digests, nullptr);
  Snapshot old_snap = parse(old.bytes);
  SnapshotBuildInput changed = base_graph(kNodes);
  GetParam().apply(changed);
  const Built without = build(changed, &old_snap);
  old_snap.keep_frame_digests(old.digests);
  const Built with = build(changed, &old_snap);
  expect_same_sections(with.bytes, without.bytes);
  EXPECT_EQ(with.reused_frames, without.reused_frames);
}

INSTANTIATE_TEST_SUITE_P(Changes, FrameReuseTest, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return info.param.name; });

// Digests are a hint only. One that differs keeps an unchanged frame from being carried
// (it is encoded afresh, to the same bytes); one that matches the new bytes while the
// old frame holds other bytes does not get that frame carried.
TEST(FrameReuseDigestTest, DigestsOnlyDecideWhatIsComparedNeverWhatIsCarried) {
  const Built old = build(base_graph(kNodes), nullptr);
  SnapshotBuildInput changed = base_graph(kNodes);
  for (uint64_t i = 0; i < kNodes; i += 7) changed.nodes[i].props[1] = PropertyValue::of_int(-1);
  const Built fresh = build(changed, nullptr);
  ASSERT_NE(fresh.digests, nullptr);
  {
    // Every digest off by one: nothing is carried.
    Snapshot old_snap = parse(old.bytes);
    auto wrong = std::make_shared<FrameDigests>(*old.digests);
    for (uint32_t id = 0; id < sf::kMaxSections; ++id) {
      FrameDigests::Section s = old.digests->section(id);
      for (uint64_t& d : s.digests) ++d;
      wrong->set(id, std::move(s));
    }
    old_snap.keep_frame_digests(wrong);
    const Built rebuilt = build(base_graph(kNodes), &old_snap);
    EXPECT_EQ(rebuilt.reused_frames, 0u);
    expect_same_sections(rebuilt.bytes, old.bytes);
  }
  {
    // The new image's own digests claimed for the old one: only frames that really are
    // unchanged are carried.
    Snapshot old_snap = parse(old.bytes);
    const Built plain = build(changed, &old_snap);
    old_snap.keep_frame_digests(fresh.digests);
    const Built rebuilt = build(changed, &old_snap);
    expect_same_sections(rebuilt.bytes, fresh.bytes);
    EXPECT_EQ(rebuilt.reused_frames, plain.reused_frames);
  }
}

// A frame of the earlier image damaged where it lies (its section's frame list intact)
// is encoded afresh: one frame fewer is carried, and the image is still a fresh one's.
TEST(FrameReuseDamageTest, DamagedFrameIsEncodedAfresh) {
  const Built old = build(base_graph(kNodes), nullptr);
  const Snapshot old_snap = parse(old.bytes);
  const Built all = build(base_graph(kNodes), &old_snap);
  ASSERT_GT(all.reused_frames, 1u);
  for (const SectionId id : {SectionId::NodePropValues, SectionId::StringBytes, SectionId::PhysToNodeId}) {
    SCOPED_TRACE(fmt::format("section {}", static_cast<uint32_t>(id)));
    std::vector<uint8_t> damaged = old.bytes;
    const Snapshot& intact = old_snap;
    const SectionEntry e = intact.section_entry(static_cast<uint32_t>(id));
    ASSERT_EQ(e.compression, static_cast<uint32_t>(CompressionType::Zstd));
    // The second frame's stored bytes, by the list: one byte in its middle flipped.
    const auto frame =
        intact.stored_frame(static_cast<uint32_t>(id), writer::kPointReadFrameBytes, 2 * writer::kPointReadFrameBytes);
    const auto string_frame = [&] {
      // String bytes end their frames at string ends: take the list's second frame.
      const auto list = intact.image().subspan(e.offset, e.length);
      const uint64_t end0 = binary::read_u32_at(list, sf::kFrameListHeader + 4);
      const uint64_t end1 = binary::read_u32_at(list, sf::kFrameListHeader + sf::kFrameListEntry + 4);
      return intact.stored_frame(static_cast<uint32_t>(id), end0, end1);
    };
    const auto target = id == SectionId::StringBytes ? string_frame() : frame;
    ASSERT_TRUE(target.has_value());
    const uint64_t at = static_cast<uint64_t>(target->data() - intact.image().data()) + target->size() / 2;
    damaged[at] ^= 0x5A;
    const Snapshot damaged_snap = parse(damaged, /*skip_crc=*/true);
    const Built rebuilt = build(base_graph(kNodes), &damaged_snap);
    EXPECT_EQ(rebuilt.reused_frames, all.reused_frames - 1);
    expect_same_sections(rebuilt.bytes, old.bytes);
  }
}

// What an earlier image's list names for a block is carried only when it is one zstd
// frame of that block: a range that decodes to the block's bytes but holds more frames
// (a skippable one shaped like a frame list, say, which would land in the new section
// as if the writer had put it there) is encoded afresh.
TEST(FrameReuseDamageTest, OnlyOneFrameOfTheBlockIsCarried) {
  const Built fresh = build(base_graph(kNodes), nullptr);
  const Snapshot fresh_snap = parse(fresh.bytes);
  const auto id = static_cast<uint32_t>(SectionId::PhysToNodeId);
  const uint64_t block = writer::kPointReadFrameBytes;
  const auto frame = fresh_snap.stored_frame(id, 0, block);
  ASSERT_TRUE(frame.has_value());
  const std::vector<uint8_t> one(frame->begin(), frame->end());
  const std::span<const uint8_t> bytes = fresh_snap.section(id)->first(block);
  const auto half = [&](size_t k) {
    return *compress::encode(CompressionType::Zstd, 3, bytes.subspan(k * block / 2, block / 2));
  };
  const std::vector<uint8_t> other = test::u32s({1, 2});
  struct Case {
    const char* name;
    std::vector<uint8_t> range;  // stands for the block in the earlier image
    uint64_t carried;
  };
  const Case cases[] = {
      {"one_frame", one, 1},
      {"a_frame_list_before", test::joined({test::frame_list_of({{0, 0}, {0, 0}}), one}), 0},
      {"a_skippable_frame_after", test::joined({one, test::skippable_frame(0x184D2A50, other)}), 0},
      {"two_frames", test::joined({half(0), half(1)}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier image holds this section only: the block, then one more frame.
    const auto head = static_cast<uint32_t>(sf::kFrameListHeader + 2 * sf::kFrameListEntry);
    const std::vector<uint8_t> last = test::rle_zstd_frame('Q', 8);
    const auto range_end = static_cast<uint32_t>(head + c.range.size());
    const auto b = static_cast<uint32_t>(block);
    const std::vector<uint8_t> section =
        test::joined({test::frame_list_of({{range_end, b}, {range_end + static_cast<uint32_t>(last.size()), b + 8}}),
                      c.range, last});
    const Snapshot earlier = parse(test::bare_image({}, {test::RawSection{id, section, 1, b + 8}}));
    ASSERT_TRUE(earlier.stored_frame(id, 0, block).has_value());
    const Built carried = build(base_graph(kNodes), &earlier);
    EXPECT_EQ(carried.reused_frames, c.carried);
    expect_same_sections(carried.bytes, fresh.bytes);
  }
}

// A section read only whole is stored as frames of a MiB with no list: the earlier
// image's frames are found by their headers, an unchanged one is carried, and one that
// is damaged where it lies is encoded afresh.
TEST(FrameReuseDamageTest, WholeReadSectionFramesAreFoundByTheirHeaders) {
  SnapshotBuildInput in;
  constexpr uint64_t kManyNodes = 20000;
  constexpr uint64_t kManyEdges = 600000;  // 2.4 MB of destinations: three frames
  for (uint64_t i = 1; i <= kManyNodes; ++i) {
    SnapshotNodeRecord n;
    n.id = i;
    in.nodes.push_back(std::move(n));
  }
  for (uint64_t i = 0; i < kManyEdges; ++i) {
    in.edges.push_back(SnapshotEdgeRecord{1 + i / 30, 1, 1 + (i * 7919) % kManyNodes, {}});
  }
  in.compression = CompressionSettings{64, CompressionType::Zstd, 3, true};
  const Built old = build(in, nullptr);
  const Snapshot old_snap = parse(old.bytes);
  const auto dst = static_cast<uint32_t>(SectionId::OutDst);
  const SectionEntry e = old_snap.section_entry(dst);
  ASSERT_EQ(e.compression, static_cast<uint32_t>(CompressionType::Zstd));
  ASSERT_EQ(e.uncompressed_length, kManyEdges * 4);
  const uint64_t frame = writer::kWholeReadFrameBytes;
  const auto first = old_snap.stored_frame(dst, 0, frame);
  const auto second = old_snap.stored_frame(dst, frame, 2 * frame);
  const auto last = old_snap.stored_frame(dst, 2 * frame, kManyEdges * 4);
  ASSERT_TRUE(first && second && last);
  EXPECT_EQ(first->data(), old_snap.image().data() + e.offset);
  EXPECT_EQ(first->size() + second->size() + last->size(), e.length);
  // Only whole frames are found.
  EXPECT_FALSE(old_snap.stored_frame(dst, 0, 2 * frame));
  EXPECT_FALSE(old_snap.stored_frame(dst, frame / 2, frame));

  // Edges added at the last source leave the first frames of the destinations as they were.
  SnapshotBuildInput changed = in;
  for (uint64_t i = 0; i < 10; ++i) changed.edges.push_back(SnapshotEdgeRecord{kManyNodes, 2, 1 + i, {}});
  const Built fresh = build(changed, nullptr);
  const Built carried = build(changed, &old_snap);
  expect_same_sections(carried.bytes, fresh.bytes);
  EXPECT_GE(carried.reused_frames, 2u);

  std::vector<uint8_t> damaged = old.bytes;
  damaged[static_cast<uint64_t>(second->data() - old_snap.image().data()) + second->size() / 2] ^= 0x5A;
  const Snapshot damaged_snap = parse(damaged, /*skip_crc=*/true);
  const Built rebuilt = build(changed, &damaged_snap);
  expect_same_sections(rebuilt.bytes, fresh.bytes);
  EXPECT_EQ(rebuilt.reused_frames, carried.reused_frames - 1);
}

}  // namespace
}  // namespace frame_reuse
}  // namespace zentoq
