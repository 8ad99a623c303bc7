// Point-read sections stored as one zstd frame per block: read a frame at a time, they
// answer every accessor exactly as images whose sections are one frame each (the images
// of the writer before, kept in legacy_writer.h), they decode whole through the path a
// reader of one-frame sections takes, and damaged frames never make a read go wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "core/snapshot/writer.h"
#include "image_util.h"
#include "legacy_writer.h"

namespace zentoq {
namespace {

using namespace zentoq::test;

// Keyed nodes with one to three labels, an integer and a string property each (a few
// strings longer than a frame), and edges with properties: every point-read section
// spans several frames once there are a few thousand nodes.
SnapshotBuildInput framed_graph(uint64_t nodes, uint64_t seed, CompressionType type, int32_t level) {
  std::mt19937_64 rng(seed);
  SnapshotBuildInput in;
  for (uint64_t i = 1; i <= nodes; ++i) {
    SnapshotNodeRecord n;
    n.id = i * 3;
    n.key = "node-" + std::to_string(i);
    for (uint64_t l = 0; l <= rng() % 3; ++l) n.labels.push_back(static_cast<uint32_t>(1 + rng() % 6));
    n.props[1] = PropertyValue::of_int(static_cast<int64_t>(i));
    n.props[2] = PropertyValue::of_string(i % 997 == 0 ? std::string(20000 + i, 'a' + static_cast<char>(i % 26))
                                                       : "text-" + std::to_string(rng() % 5000));
    in.nodes.push_back(std::move(n));
  }
  for (uint64_t i = 1; i < nodes; ++i) {
    SnapshotEdgeRecord e{i * 3, static_cast<uint32_t>(1 + i % 3), (1 + rng() % nodes) * 3, {}};
    if (i % 2) e.props[1] = PropertyValue::of_int(static_cast<int64_t>(i));
    in.edges.push_back(std::move(e));
  }
  in.label_names = {{1, "A"}, {2, "B"}, {3, "C"}, {4, "D"}, {5, "E"}, {6, "F"}};
  in.etype_names = {{1, "X"}, {2, "Y"}, {3, "Z"}};
  in.propkey_names = {{1, "n"}, {2, "s"}};
  in.compression = CompressionSettings{64, type, level, true};
  return in;
}

Snapshot parsed(const std::vector<uint8_t>& image, bool skip_crc = false) {
  auto s = reader::parse_snapshot(SharedBytes::of_vector(image), 0, {std::nullopt, skip_crc});
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return std::move(*s);
}

size_t frame_count(const Snapshot& s, SectionId id) {
  const SectionEntry e = s.section_entry(static_cast<uint32_t>(id));
  auto frames = zstd_frames(s.image().subspan(e.offset, e.length));
  return frames ? frames->size() : 0;
}

// Everything the accessors answer: one line of text per answer, and the property maps.
struct Answers {
  std::vector<std::string> lines;
  std::vector<std::optional<Snapshot::PropertyMap>> props;
  bool operator==(const Answers&) const = default;
};

Answers answers(const Snapshot& s) {
  Answers a;
  std::vector<std::string>& out = a.lines;
  for (uint64_t p = 0; p <= s.node_count(); ++p) {
    std::string line = "phys " + std::to_string(p) + ": ";
    line += std::to_string(s.node_id_at(p).value_or(UINT64_MAX)) + " ";
    auto key = s.node_key(p);
    line += key ? std::string(*key) : "<none>";
    if (key) {
      std::vector<uint64_t> holders;
      s.key_holders(*key, holders);
      for (uint64_t h : holders) line += " holder " + std::to_string(h);
    }
    a.props.push_back(s.node_props(p));
    line += " labels";
    if (auto labels = s.node_labels(p)) {
      for (uint32_t l : *labels) line += " " + std::to_string(l);
    }
    out.push_back(std::move(line));
  }
  for (uint64_t id = 0; id <= s.max_node_id() + 1; ++id) {
    out.push_back("id " + std::to_string(id) + ": " + std::to_string(s.phys_of_node(id).value_or(UINT32_MAX)));
  }
  for (uint64_t i = 0; i <= s.string_count(); ++i) {
    auto text = s.string(i);
    out.push_back("string " + std::to_string(i) + ": " + (text ? std::string(*text) : "<none>"));
  }
  for (uint64_t k = 0; k <= s.edge_count(); ++k) a.props.push_back(s.edge_props(k));
  return a;
}

struct FramedCase {
  const char* name;
  uint64_t nodes;
  int32_t level;
};

constexpr FramedCase kFramedCases[] = {
    {"few_frames", 3000, 3},
    {"many_frames", 20000, 1},
};

class FramedImages : public ::testing::TestWithParam<FramedCase> {};

// One graph as the writer of one-frame sections wrote it and as the current one does.
struct BothImages {
  BothImages(const FramedCase& c, uint64_t seed)
      : in(framed_graph(c.nodes, seed, CompressionType::Zstd, c.level)),
        old_snap(parsed(*legacy_writer::build_snapshot(in))),
        new_snap(parsed(*writer::build_snapshot(in))) {}
  SnapshotBuildInput in;
  Snapshot old_snap;
  Snapshot new_snap;
};

// The same graph written by the writer of one-frame sections and by the current one:
// every answer is the same, and the keys find their nodes.
TEST_P(FramedImages, AnswerAsOneFrameImagesDo) {
  const BothImages both(GetParam(), 5);
  const SnapshotBuildInput& in = both.in;
  const Snapshot& old_snap = both.old_snap;
  const Snapshot& new_snap = both.new_snap;
  for (SectionId id : {SectionId::NodeIdToPhys, SectionId::StringBytes, SectionId::KeyIndex, SectionId::NodeLabelIds,
                       SectionId::NodePropValues}) {
    EXPECT_EQ(frame_count(old_snap, id), 1u);
    EXPECT_GT(frame_count(new_snap, id), 1u);
  }
  const Answers before = answers(old_snap);
  const Answers after = answers(new_snap);
  EXPECT_EQ(before.lines, after.lines);
  EXPECT_TRUE(before.props == after.props);
  for (const SnapshotNodeRecord& n : in.nodes) {
    EXPECT_EQ(new_snap.lookup_key(*n.key), n.id) << *n.key;
    EXPECT_EQ(old_snap.lookup_key(*n.key), n.id) << *n.key;
  }
}

// A reader of one-frame sections decodes a section whole: the framed sections decode
// that way to the bytes of the one-frame image, and to the bytes their frames give one
// by one, including ranges that straddle two frames.
TEST_P(FramedImages, DecodeWholeToTheSameBytes) {
  const BothImages both(GetParam(), 6);
  const Snapshot& old_snap = both.old_snap;
  const Snapshot& new_snap = both.new_snap;
  for (uint32_t id = 0; id < snapshot_format::kMaxSections; ++id) {
    const auto sid = static_cast<SectionId>(id);
    const SectionEntry e = new_snap.section_entry(id);
    auto whole =
        reader::decompress_section(e.compression, new_snap.image().subspan(e.offset, e.length), e.uncompressed_length);
    ASSERT_TRUE(whole.has_value()) << "section " << id;
    auto before = old_snap.section(id).value_or(std::span<const uint8_t>{});
    EXPECT_TRUE(std::ranges::equal(whole->bytes(), before)) << "section " << id;
    ASSERT_EQ(new_snap.section_size(sid), before.size()) << "section " << id;
    if (before.empty()) continue;
    // Pieces of a frame and pieces across a frame end, all through the point reads.
    const uint64_t size = before.size();
    for (uint64_t end = writer::kPointReadFrameBytes; end < size + writer::kPointReadFrameBytes;
         end += writer::kPointReadFrameBytes) {
      for (auto [from, len] : {std::pair<uint64_t, uint64_t>{end - 24, 24}, {end - 8, 16}, {end - 4, 4}, {end, 24}}) {
        if (from > size) continue;
        len = std::min(len, size - from);
        auto got = new_snap.section_bytes(sid, from, len);
        ASSERT_TRUE(got.has_value()) << "section " << id << " at " << from;
        EXPECT_TRUE(std::ranges::equal(*got, before.subspan(from, len))) << "section " << id << " at " << from;
      }
    }
    EXPECT_FALSE(new_snap.section_bytes(sid, size - 1, 2).has_value()) << "section " << id;
    EXPECT_FALSE(new_snap.section_bytes(sid, UINT64_MAX, 1).has_value()) << "section " << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, FramedImages, ::testing::ValuesIn(kFramedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Other codes and a section that compresses to one frame are stored as before.
TEST(FramedImagesOther, OnlyZstdPointReadSectionsAreFramed) {
  for (CompressionType type : {CompressionType::None, CompressionType::Gzip, CompressionType::Deflate}) {
    const SnapshotBuildInput in = framed_graph(3000, 7, type, 1);
    auto old_image = legacy_writer::build_snapshot(in);
    auto new_image = writer::build_snapshot(in);
    ASSERT_TRUE(old_image && new_image);
    const Snapshot old_snap = parsed(*old_image);
    const Snapshot new_snap = parsed(*new_image);
    binary::write_u64_at(*old_image, snapshot_format::kOffCreatedAt,
                         binary::read_u64_at(binary::Bytes(*new_image), snapshot_format::kOffCreatedAt));
    refresh_crc(*old_image);
    // The same bytes up to the CRC; the check record follows.
    strip_check_record(*new_image);
    EXPECT_TRUE(*old_image == *new_image) << static_cast<int>(type);
  }
  const SnapshotBuildInput in = framed_graph(3000, 7, CompressionType::Zstd, 3);
  auto image = writer::build_snapshot(in);
  ASSERT_TRUE(image);
  const Snapshot snap = parsed(*image);
  for (SectionId id : {SectionId::OutDst, SectionId::OutEtype, SectionId::InSrc, SectionId::LabelNames}) {
    EXPECT_LE(frame_count(snap, id), 1u) << static_cast<int>(id);
  }
}

// A section once decoded whole serves the point reads that follow from that buffer: its
// frames are not decoded beside it to the same bytes.
TEST(FramedImagesOther, PointReadsAfterAWholeDecodeUseIt) {
  auto image = writer::build_snapshot(framed_graph(3000, 9, CompressionType::Zstd, 3));
  ASSERT_TRUE(image);
  const Snapshot snap = parsed(*image);
  for (SectionId id : {SectionId::PhysToNodeId, SectionId::NodeIdToPhys, SectionId::KeyIndex}) {
    ASSERT_GT(frame_count(snap, id), 2u) << static_cast<int>(id);
    ASSERT_TRUE(snap.section_bytes(id, 0, 8).has_value());
    auto whole = snap.section(id);
    ASSERT_TRUE(whole.has_value());
    for (uint64_t at : {uint64_t{0}, writer::kPointReadFrameBytes + 8, whole->size() - 8}) {
      auto got = snap.section_bytes(id, at, 8);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->data(), whole->data() + at) << static_cast<int>(id) << " at " << at;
    }
  }
}

// A frame list that fits the section's totals but not where its frames end is not used:
// every point read gives the bytes the whole decode gives there, and none fails where
// that decode does not.
TEST(FramedImagesOther, ListAgainstTheFramesIsChecked) {
  const auto head = static_cast<uint32_t>(sf::kFrameListHeader + 2 * sf::kFrameListEntry);  // a list of two
  const std::vector<uint8_t> a10 = rle_zstd_frame('A', 10);                                 // 10 stored bytes each
  const std::vector<uint8_t> b14 = rle_zstd_frame('B', 14);
  struct Case {
    const char* name;
    std::vector<uint8_t> stored;
    uint32_t recorded;
  };
  const Case cases[] = {
      // The second range is the tail of a raw frame: the 10 bytes of a frame of 8 'Z's.
      {"end_inside_a_frame",
       joined({frame_list_of({{head + 9, 2}, {head + 19, 10}}), raw_zstd_frame(rle_zstd_frame('Z', 8))}), 10},
      {"decoded_ends_off_the_frames", joined({frame_list_of({{head + 10, 12}, {head + 20, 24}}), a10, b14}), 24},
      // Used: a range may hold a skippable frame beside its frame.
      {"right",
       joined({frame_list_of({{head + 22, 10}, {head + 32, 24}}), a10, skippable_frame(0x184D2A50, u32s({7})), b14}),
       24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> image = bare_image({}, {RawSection{10, c.stored, 1, c.recorded}});
    const auto sid = SectionId::StringBytes;
    const Snapshot decoded = parsed(image);
    const auto whole = decoded.section(static_cast<uint32_t>(sid));
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->size(), c.recorded);
    // Each read the first of its image: a read across two ranges would decode it whole.
    for (uint64_t at = 0; at < c.recorded; ++at) {
      for (uint64_t length : {uint64_t{1}, c.recorded - at}) {
        const Snapshot snap = parsed(image);
        auto got = snap.section_bytes(sid, at, length);
        EXPECT_TRUE(got && std::ranges::equal(*got, whole->subspan(at, length))) << at << " + " << length;
      }
    }
    EXPECT_EQ(parsed(image).section_size(sid), c.recorded);
  }
}

// Damage to the frames of the key index or to their list, read with the CRC skipped
// (salvage): no read goes outside a buffer, and a lookup finds the right node or
// nothing. With the CRC checked the image is refused with the CRC error.
enum class Found { All, AllButOneFrame, None };

struct Damage {
  const char* name;
  // Edits the image; `frames` are those of the key index (the list first), `at` its
  // offset.
  void (*apply)(std::vector<uint8_t>& img, const std::vector<ZstdFrame>& frames, uint64_t at);
  Found found;
};

constexpr uint32_t kKeyIndex = static_cast<uint32_t>(SectionId::KeyIndex);

const Damage kDamages[] = {
    // A list that does not fit the section is not used: the section is read whole instead.
    {"list_ends_out_of_order",
     [](auto& img, const auto&, uint64_t at) {
       std::swap_ranges(img.begin() + static_cast<long>(at + 12), img.begin() + static_cast<long>(at + 16),
                        img.begin() + static_cast<long>(at + 20));
     },
     Found::All},
    {"list_count", [](auto& img, const auto&, uint64_t at) { binary::write_u32_at(img, at + 8, 0xFFFF); }, Found::All},
    {"list_of_another_kind", [](auto& img, const auto&, uint64_t at) { img[at] ^= 1; }, Found::All},
    {"list_end_past_section",
     [](auto& img, const auto& f, uint64_t at) {
       binary::write_u32_at(img, at + 12 + 8 * (f.size() - 2),
                            static_cast<uint32_t>(f.back().offset + f.back().size + 64));
     },
     Found::All},
    // A frame damaged past its header loses its own entries only.
    {"frame_payload",
     [](auto& img, const auto& f, uint64_t at) {
       for (uint64_t i = 16; i < f[3].size; i += 97) img[at + f[3].offset + i] ^= 0x5A;
     },
     Found::AllButOneFrame},
    // A damaged frame header: the frames no longer end where the list says, or decode to
    // other lengths by their headers, so the list is not used, and the section read
    // whole does not decode.
    {"frame_magic", [](auto& img, const auto& f, uint64_t at) { img[at + f[2].offset] ^= 0xFF; }, Found::None},
    {"frame_content_size", [](auto& img, const auto& f, uint64_t at) { img[at + f[1].offset + 5] ^= 0x10; },
     Found::None},
    {"frame_bytes_shifted",
     [](auto& img, const auto& f, uint64_t at) {
       std::rotate(img.begin() + static_cast<long>(at + f[2].offset),
                   img.begin() + static_cast<long>(at + f[2].offset + 1),
                   img.begin() + static_cast<long>(at + f[2].offset + f[2].size));
     },
     Found::None},
    // A section whose frames neither match the list nor can be walked is read whole,
    // and cannot be decoded.
    {"last_frame_cut",
     [](auto& img, const auto& f, uint64_t) { set_length(img, kKeyIndex, f.back().offset + f.back().size - 7); },
     Found::None},
    {"frames_longer_than_recorded",
     [](auto& img, const auto& f, uint64_t) {
       uint64_t total = 0;
       for (const auto& x : f) total += x.content_size;
       set_uncompressed(img, kKeyIndex, static_cast<uint32_t>(total - 24));
     },
     Found::None},
};

class DamagedFrames : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFrames, ReadRightOrNothing) {
  const Damage& d = GetParam();
  const SnapshotBuildInput in = framed_graph(3000, 8, CompressionType::Zstd, 3);
  auto image = writer::build_snapshot(in);
  ASSERT_TRUE(image);
  std::vector<ZstdFrame> frames;
  uint64_t at = 0;
  {
    const Snapshot snap = parsed(*image);
    const SectionEntry e = snap.section_entry(kKeyIndex);
    at = e.offset;
    frames = *zstd_frames(snap.image().subspan(e.offset, e.length));
    ASSERT_GE(frames.size(), 4u);
    ASSERT_EQ(frames[0].content_size, 0u);
  }
  std::vector<uint8_t> damaged = *image;
  d.apply(damaged, frames, at);
  auto strict = parse(damaged);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind(), DbErrorKind::CrcMismatch) << strict.error().to_string();

  const Snapshot snap = parsed(damaged, true);
  size_t found = 0;
  for (const SnapshotNodeRecord& n : in.nodes) {
    auto got = snap.lookup_key(*n.key);
    if (got) {
      EXPECT_EQ(*got, n.id) << *n.key;
      ++found;
    }
  }
  switch (d.found) {
    case Found::All:
      EXPECT_EQ(found, in.nodes.size());
      break;
    case Found::AllButOneFrame:
      EXPECT_LT(found, in.nodes.size());
      EXPECT_GE(found, in.nodes.size() - writer::kPointReadFrameBytes / snapshot_format::kKeyIndexEntrySize);
      break;
    case Found::None:
      EXPECT_EQ(found, 0u);
      break;
  }
  // The other sections still read.
  EXPECT_EQ(snap.phys_of_node(in.nodes[10].id), 10u);
  (void)answers(snap);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedFrames, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq
