// The two caches a Snapshot fills while it is read: decompressed sections and string
// slots. Private to the snapshot reader.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/snapshot/reader.h"
#include "util/binary.h"

namespace zentoq {

// A section stored as several zstd frames, read a frame at a time. Filled once, on the
// section's first point read; `count` stays 0 when the section is to be read whole (one
// frame, another compression, or no frame list that fits the section).
struct Snapshot::SectionFrames {
  SectionFrames() = default;
  SectionFrames(const SectionFrames&) = delete;
  SectionFrames& operator=(const SectionFrames&) = delete;
  ~SectionFrames() {
    for (size_t i = 0; i < count; ++i) delete decoded[i].load(std::memory_order_relaxed);
  }

  // Per frame, u32 stored end (from the section start) and u32 decoded end: the
  // section's own frame list, in place. The first frame follows the list.
  std::span<const uint8_t> ends;
  size_t count = 0;

  uint64_t stored_end(size_t i) const { return binary::read_u32_at(ends, snapshot_format::kFrameListEntry * i); }
  uint64_t decoded_end(size_t i) const { return binary::read_u32_at(ends, snapshot_format::kFrameListEntry * i + 4); }
  uint64_t stored_begin(size_t i) const {
    return i == 0 ? snapshot_format::kFrameListHeader + ends.size() : stored_end(i - 1);
  }
  uint64_t decoded_begin(size_t i) const { return i == 0 ? 0 : decoded_end(i - 1); }
  uint64_t size() const { return decoded_end(count - 1); }

  std::once_flag once;
  // Each frame decoded on first use and kept until the Snapshot goes: set at most once
  // (the first writer wins, a loser frees its copy), so a span into it stays valid.
  std::unique_ptr<std::atomic<const reader::DecodedSection*>[]> decoded;
  // A frame that failed to decode is not tried again: the bytes cannot change.
  std::unique_ptr<std::atomic<bool>[]> failed;
};

struct Snapshot::Caches {
  // Guards `sections` and `failed`. Lookups share it; decompression runs without it and
  // the result is inserted under it exclusively (the first insert stays).
  std::shared_mutex sections_mu;
  std::array<std::shared_ptr<const reader::DecodedSection>, snapshot_format::kMaxSections> sections;
  std::array<bool, snapshot_format::kMaxSections> failed{};

  std::array<SectionFrames, snapshot_format::kMaxSections> frames;

  // One slot per string id the table can hold, made on first use; each slot is set at
  // most once (first writer wins).
  std::once_flag slots_once;
  std::unique_ptr<std::atomic<std::shared_ptr<const std::string>>[]> slots;
  size_t slot_count = 0;
};

}  // namespace zentoq
