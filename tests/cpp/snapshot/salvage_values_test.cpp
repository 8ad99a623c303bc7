// Salvage of an image with bits flipped in one section serves only what the writer
// wrote. For a graph whose point-read sections take several zstd frames (and the same
// graph stored raw, gzip and raw deflate), bits are flipped one at a time across the
// stored bytes of every section, of the header and section table, and of what follows
// the image's CRC; the image that fails its CRC check is salvaged, and every read of
// what salvage keeps is compared with the graph written. A section whose bytes changed
// is dropped with its group, named in the outcome. An image written without section
// checksums cannot be verified: salvage keeps none of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../fuzz/snapshot_damage.h"
#include "core/snapshot/salvage.h"
#include "core/snapshot/writer.h"
#include "image_util.h"
#include "legacy_writer.h"

namespace zentoq {
namespace {

namespace sf = snapshot_format;

struct Codec {
  const char* name;
  CompressionType type;
};

// Flips per section, spread over its stored bytes.
constexpr uint64_t kFlipsPerRange = 9;

struct Range {
  std::string what;
  uint64_t lo, hi;
  std::optional<uint32_t> section;  // the section these bytes are
};

std::vector<Range> ranges_of(const Snapshot& s) {
  std::vector<Range> out;
  out.push_back({"header and section table", 0, sf::kHeaderSize + sf::kSectionEntrySize * s.section_table_len(), {}});
  for (uint32_t id = 0; id < s.section_table_len(); ++id) {
    const SectionEntry e = s.section_entry(id);
    if (e.length != 0) out.push_back({fmt::format("section {}", id), e.offset, e.offset + e.length, id});
  }
  const uint64_t crc_at = test::crc_position(s.image());
  out.push_back({"image CRC", crc_at, crc_at + sf::kCrcSize, {}});
  out.push_back({"after the image CRC", crc_at + sf::kCrcSize, s.image().size(), {}});
  return out;
}

Snapshot::PropertyMap props_of(const SnapshotNodeRecord& n) { return {n.props.begin(), n.props.end()}; }

class SalvageValues : public ::testing::TestWithParam<Codec> {};

TEST_P(SalvageValues, FlippedBitsNeverReadAsValuesNotWritten) {
  const SnapshotBuildInput written = fuzz::framed_graph(GetParam().type);
  const fuzz::WrittenGraph model(written);
  auto built = writer::build_snapshot(written);
  ASSERT_TRUE(built.has_value());
  const std::vector<uint8_t> image = *built;
  auto sound = reader::parse_snapshot(SharedBytes::of_vector(image), 0);
  ASSERT_TRUE(sound.has_value());
  ASSERT_EQ(fuzz::unwritten_read(*sound, model), std::nullopt);
  if (GetParam().type == CompressionType::Zstd) {
    // The point-read sections do take several frames each.
    const SectionEntry values = sound->section_entry(static_cast<uint32_t>(SectionId::NodePropValues));
    ASSERT_EQ(values.compression, static_cast<uint32_t>(CompressionType::Zstd));
    ASSERT_GT(values.uncompressed_length, 3 * writer::kPointReadFrameBytes);
  }

  uint64_t kept_values = 0;
  for (const Range& r : ranges_of(*sound)) {
    for (uint64_t j = 0; j < kFlipsPerRange && r.hi > r.lo; ++j) {
      const uint64_t at = r.lo + (r.hi - r.lo) * (2 * j + 1) / (2 * kFlipsPerRange);
      const std::string trace = fmt::format("{}: bit {} of byte {}", r.what, j % 8, at);
      SCOPED_TRACE(trace);
      std::vector<uint8_t> damaged = image;
      damaged[at] ^= static_cast<uint8_t>(1u << (j % 8));
      const SharedBytes bytes = SharedBytes::of_vector(damaged);
      if (reader::parse_snapshot(bytes, 0).has_value()) {
        // Bytes the image's CRC does not cover: the image reads as written.
        EXPECT_GE(at, test::crc_position(image) + sf::kCrcSize);
        continue;
      }
      auto parsed = reader::parse_snapshot(bytes, 0, SnapshotParseOptions{std::nullopt, true});
      if (!parsed) continue;
      const snapshot_salvage::Outcome out = snapshot_salvage::drop_inconsistent_sections(*parsed);
      if (r.section) {
        // The section's bytes changed: it is dropped, and the outcome names it.
        const std::string name = fmt::format("section {} ", *r.section);
        bool named = out.unusable && out.unusable->find(name) != std::string::npos;
        for (const auto& d : out.dropped) named |= (d.why + " ").find(name) != std::string::npos;
        EXPECT_TRUE(named) << "unusable: " << out.unusable.value_or("-") << ", dropped " << out.dropped.size();
      }
      if (out.unusable) continue;
      if (auto bad = fuzz::unwritten_read(*parsed, model)) ADD_FAILURE() << *bad;
      // The counts are the verified header's: no id is handed out again.
      EXPECT_EQ(parsed->label_count(), sound->label_count());
      EXPECT_EQ(parsed->etype_count(), sound->etype_count());
      EXPECT_EQ(parsed->propkey_count(), sound->propkey_count());
      EXPECT_EQ(parsed->node_count(), sound->node_count());
      EXPECT_EQ(parsed->max_node_id(), sound->max_node_id());
      for (uint64_t p = 0; p < parsed->node_count(); p += 97) {
        if (auto props = parsed->node_props(p)) kept_values += props->size();
      }
    }
  }
  // Salvage keeps what verifies: most flips leave the node properties readable.
  EXPECT_GT(kept_values, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SalvageValues,
                         ::testing::Values(Codec{"zstd", CompressionType::Zstd}, Codec{"raw", CompressionType::None},
                                           Codec{"gzip", CompressionType::Gzip},
                                           Codec{"deflate", CompressionType::Deflate}),
                         [](const auto& info) { return std::string(info.param.name); });

// A small framed graph and the image one of the writers made of it.
struct SmallImage {
  SnapshotBuildInput written = fuzz::framed_graph(CompressionType::Zstd, 300);
  fuzz::WrittenGraph model{written};
  std::vector<uint8_t> image;

  explicit SmallImage(bool before_checksums) {
    auto built = before_checksums ? legacy_writer::build_snapshot(written) : writer::build_snapshot(written);
    if (built) image = std::move(*built);
  }
  Result<Snapshot> parse(bool skip_crc = false) const {
    return reader::parse_snapshot(SharedBytes::of_vector(image), 0, SnapshotParseOptions{std::nullopt, skip_crc});
  }
};

// New images stay readable by readers that know nothing of the section checksums: what
// such a reader reads (up to the image's CRC) is a complete, valid image on its own, and
// the same graph as the whole.
TEST(SalvageValuesOther, TheImageUpToItsCrcIsAWholeImage) {
  SmallImage s(false);
  ASSERT_TRUE(s.parse().has_value());
  const uint64_t end = test::crc_position(s.image) + sf::kCrcSize;
  ASSERT_LT(end, s.image.size());
  s.image.resize(end);
  auto old_view = s.parse();
  ASSERT_TRUE(old_view.has_value()) << old_view.error().to_string();
  EXPECT_EQ(fuzz::unwritten_read(*old_view, s.model), std::nullopt);
  for (uint64_t p = 0; p < s.written.nodes.size(); ++p) {
    EXPECT_EQ(old_view->node_props(p), props_of(s.written.nodes[p]));
  }
}

// An image of the writer before section checksums, or one whose check record is damaged:
// read as ever when sound; when it fails its CRC check nothing in it can be verified, so
// salvage keeps none of it.
TEST(SalvageValuesOther, AnImageWithoutSectionChecksumsIsNotSalvaged) {
  for (const bool before_checksums : {true, false}) {
    SCOPED_TRACE(before_checksums ? "written before section checksums" : "check record damaged");
    SmallImage s(before_checksums);
    auto sound = s.parse();
    ASSERT_TRUE(sound.has_value());
    EXPECT_EQ(fuzz::unwritten_read(*sound, s.model), std::nullopt);
    EXPECT_EQ(sound->node_props(5), props_of(s.written.nodes[5]));
    const SectionEntry values = sound->section_entry(static_cast<uint32_t>(SectionId::NodePropValues));
    s.image[values.offset + values.length / 2] ^= 0x08;
    if (!before_checksums) {
      // The checksum the record keeps of another section, which is intact.
      s.image[test::section_checksum_position(s.image, static_cast<uint32_t>(SectionId::NodeKeys))] ^= 0x01;
    }
    ASSERT_FALSE(s.parse().has_value());
    auto parsed = s.parse(true);
    ASSERT_TRUE(parsed.has_value());
    const snapshot_salvage::Outcome out = snapshot_salvage::drop_inconsistent_sections(*parsed);
    ASSERT_TRUE(out.unusable.has_value());
    EXPECT_NE(out.unusable->find("checksum"), std::string::npos) << *out.unusable;
  }
}

}  // namespace
}  // namespace zentoq
