// A replica's position carried by the image: written after the CRC, read back only when
// it is whole and belongs to the image, invisible to everything else the image holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/snapshot/salvage.h"
#include "core/snapshot/writer.h"
#include "image_util.h"

namespace zentoq {
namespace {

using namespace zentoq::test;

SnapshotBuildInput small_graph(std::optional<record::ReplicaPosition> position, uint64_t generation = 7) {
  SnapshotBuildInput in;
  in.nodes.push_back(SnapshotNodeRecord{1, "a", {1}, {{2, PropertyValue::of_int(5)}}});
  in.nodes.push_back(SnapshotNodeRecord{2, std::nullopt, {}, {}});
  in.edges.push_back(SnapshotEdgeRecord{1, 3, 2, {}});
  in.label_names = {{1, "L"}};
  in.etype_names = {{3, "E"}};
  in.propkey_names = {{2, "p"}};
  in.generation = generation;
  in.replica_position = std::move(position);
  return in;
}

uint64_t crc_at(const std::vector<uint8_t>& img) {
  auto parsed = parse(img);
  EXPECT_TRUE(parsed.has_value());
  uint64_t end = 0;
  for (uint32_t id = 0; id < parsed->section_table_len(); ++id) {
    const SectionEntry e = parsed->section_entry(id);
    if (e.length != 0) end = std::max(end, e.offset + e.length);
  }
  return binary::align_up(end, sf::kAlign);
}

TEST(PositionTrailerTest, RoundTripsAndLeavesTheImageAsItWas) {
  const record::ReplicaPosition pos{3, 41, "0123456789abcdef0123456789abcd7f"};
  auto with = writer::build_snapshot(small_graph(pos));
  auto without = writer::build_snapshot(small_graph(std::nullopt));
  ASSERT_TRUE(with && without);
  auto a = parse(*with);
  auto b = parse(*without);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->replica_position(), pos);
  EXPECT_EQ(b->replica_position(), std::nullopt);
  // Everything up to the CRC is the same image: a reader that stops there (as readers
  // before the trailer do) sees no difference.
  const uint64_t end = crc_at(*with) + sf::kCrcSize;
  ASSERT_EQ(end, crc_at(*without) + sf::kCrcSize);
  // The creation time differs between the two builds; the rest must not.
  std::vector<uint8_t> x(with->begin(), with->begin() + static_cast<long>(end));
  std::vector<uint8_t> y(without->begin(), without->begin() + static_cast<long>(end));
  binary::write_u64_at(x, sf::kOffCreatedAt, 0);
  binary::write_u64_at(y, sf::kOffCreatedAt, 0);
  binary::write_u32_at(x, end - sf::kCrcSize, 0);
  binary::write_u32_at(y, end - sf::kCrcSize, 0);
  EXPECT_EQ(x, y);
  // An empty log id (a log without one) round-trips too.
  auto bare = writer::build_snapshot(small_graph(record::ReplicaPosition{1, 2, ""}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(parse(*bare)->replica_position(), (record::ReplicaPosition{1, 2, ""}));
}

TEST(PositionTrailerTest, BytesThatAreNotThisImagesTrailerGiveNoPosition) {
  const record::ReplicaPosition pos{2, 9, "log"};
  auto img = writer::build_snapshot(small_graph(pos));
  ASSERT_TRUE(img);
  // The trailer follows the check record that follows the CRC.
  const uint64_t image_crc_at = crc_at(*img);
  const uint64_t t = image_crc_at + sf::kCrcSize + sf::check_record_size(sf::kMaxSections);
  const struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
  } cases[] = {
      {"magic", [&](auto& b) { b[t] ^= 1; }},
      {"generation of another image", [&](auto& b) { binary::write_u64_at(b, t + 4, 8); }},
      {"crc of another image", [&](auto& b) { binary::write_u32_at(b, t + 12, 0); }},
      {"epoch flipped", [&](auto& b) { b[t + 16] ^= 0x80; }},
      {"log id flipped", [&](auto& b) { b[t + 36] ^= 0x20; }},
      {"log id length huge", [&](auto& b) { binary::write_u32_at(b, t + 32, 0xFFFFFFFF); }},
      {"cut short", [&](auto& b) { b.resize(t + 20); }},
      {"cut before its crc", [&](auto& b) { b.resize(t + sf::kPositionFixedSize + 3 - 1); }},
      {"nothing after the check record", [&](auto& b) { b.resize(t); }},
      {"nothing after the crc", [&](auto& b) { b.resize(image_crc_at + sf::kCrcSize); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = *img;
    c.mutate(b);
    auto parsed = parse(b);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(parsed->replica_position(), std::nullopt);
    EXPECT_EQ(parsed->node_count(), 2u);
  }
  // A trailer whose own CRC was recomputed over a log id that is not UTF-8.
  std::vector<uint8_t> bad = writer::position_trailer(7, binary::read_u32_at(*img, image_crc_at), pos);
  bad[36] = 0xFF;
  Crc32 crc;
  crc.update(std::span<const uint8_t>(bad).first(bad.size() - 4));
  binary::write_u32_at(bad, bad.size() - 4, crc.value());
  EXPECT_EQ(reader::position_trailer(bad, 7, binary::read_u32_at(*img, image_crc_at)), std::nullopt);
}

// An image that failed its CRC check keeps its trailer's position once salvage has
// settled what the trailer is tied to: a damaged generation is restored from the check
// record's copy of the header, and a damaged stored CRC leaves the image's bytes (whose
// CRC the trailer holds) as they were written.
TEST(PositionTrailerTest, SalvageKeepsThePositionOfTheImageItVerifies) {
  const record::ReplicaPosition pos{4, 17, "log"};
  auto img = writer::build_snapshot(small_graph(pos));
  ASSERT_TRUE(img);
  const uint64_t image_crc_at = crc_at(*img);
  const struct Case {
    const char* name;
    uint64_t flip_at;
  } cases[] = {
      {"generation in the header", sf::kOffGeneration},
      {"stored crc", image_crc_at},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = *img;
    b[c.flip_at] ^= 0x04;
    auto parsed = parse(b, {std::nullopt, true});
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    const snapshot_salvage::Outcome out = snapshot_salvage::drop_inconsistent_sections(*parsed);
    ASSERT_FALSE(out.unusable) << *out.unusable;
    EXPECT_TRUE(out.dropped.empty());
    EXPECT_EQ(parsed->generation(), 7u);
    EXPECT_EQ(parsed->replica_position(), pos);
  }
}

}  // namespace
}  // namespace zentoq
