// What each zstd frame of a built image decodes to, as the writer that built it saw it:
// per section, the frames' decoded ends and a digest (util/checksum.h xxh3) of each
// frame's decoded bytes. Kept in memory beside the image once it is installed, never
// written, so that the next image's writer can tell a changed block by its digest
// instead of decoding the old block to compare it.
//
// Only ever a hint that a block differs: a digest that differs proves the bytes differ,
// but a block whose digest matches is still decoded and compared before it is carried
// over. A wrong digest can cost an encode, never a wrong block.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/snapshot/format.h"

namespace zentoq {

class FrameDigests {
 public:
  struct Section {
    std::vector<uint64_t> ends;     // each frame's decoded end, ascending
    std::vector<uint64_t> digests;  // of each frame's decoded bytes
  };

  void set(uint32_t section_id, Section s) {
    if (section_id < sections_.size() && s.ends.size() == s.digests.size()) sections_[section_id] = std::move(s);
  }

  const Section& section(uint32_t section_id) const { return sections_.at(section_id); }

  // The digest of the frame of `section_id` that decodes to exactly [begin, end);
  // nothing when no frame known here does.
  std::optional<uint64_t> of(uint32_t section_id, uint64_t begin, uint64_t end) const {
    if (section_id >= sections_.size() || begin >= end) return std::nullopt;
    const Section& s = sections_[section_id];
    const auto it = std::lower_bound(s.ends.begin(), s.ends.end(), end);
    if (it == s.ends.end() || *it != end) return std::nullopt;
    const size_t i = static_cast<size_t>(it - s.ends.begin());
    if ((i == 0 ? 0 : s.ends[i - 1]) != begin) return std::nullopt;
    return s.digests[i];
  }

 private:
  std::array<Section, snapshot_format::kMaxSections> sections_;
};

}  // namespace zentoq
