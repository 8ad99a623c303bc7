// The two caches a Snapshot fills while it is read: decompressed sections and string
// slots. Private to the snapshot reader.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/snapshot/reader.h"
#include "util/binary.h"

namespace zentoq {

// std::call_once, except that once it has run a flag answers: std::call_once stores
// thread-locals on every call, which a point read per entry would pay each time.
class RunOnce {
 public:
  template <typename F>
  void call(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::call_once(once_, std::forward<F>(f));
    done_.store(true, std::memory_order_release);
  }

 private:
  std::once_flag once_;
  std::atomic<bool> done_{false};
};

// Bytes decoded on first use and kept until the Snapshot goes: set at most once (the
// first to finish wins, a loser frees its copy), so a span into them stays valid. A
// failure is remembered too: the stored bytes cannot change, and damaged bytes must not
// be decoded again on every access.
class DecodedSlot {
 public:
  DecodedSlot() = default;
  DecodedSlot(const DecodedSlot&) = delete;
  DecodedSlot& operator=(const DecodedSlot&) = delete;
  ~DecodedSlot() { delete decoded_.load(std::memory_order_relaxed); }

  // The bytes if they have been decoded, else null.
  const reader::DecodedSection* peek() const { return decoded_.load(std::memory_order_acquire); }

  // The bytes, decoded by `decode` (returning std::optional<reader::DecodedSection>)
  // unless done before; null when they cannot be.
  template <typename Decode>
  const reader::DecodedSection* get(Decode&& decode) {
    if (const reader::DecodedSection* d = peek()) return d;
    if (failed_.load(std::memory_order_relaxed)) return nullptr;
    std::optional<reader::DecodedSection> bytes = decode();
    if (!bytes) {
      failed_.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    auto made = std::make_unique<const reader::DecodedSection>(std::move(*bytes));
    const reader::DecodedSection* expected = nullptr;
    if (!decoded_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return expected;
    return made.release();
  }

 private:
  std::atomic<const reader::DecodedSection*> decoded_{nullptr};
  std::atomic<bool> failed_{false};
};

// A section stored as several zstd frames, read a frame at a time. Filled once, on the
// section's first point read; `count` stays 0 when the section is to be read whole (one
// frame, another compression, or no frame list that fits the section).
struct Snapshot::SectionFrames {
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

  RunOnce once;
  std::unique_ptr<DecodedSlot[]> decoded;  // per frame
};

struct Snapshot::Caches {
  // Each compressed section decoded whole, and the frames of those read a frame at a time.
  std::array<DecodedSlot, snapshot_format::kMaxSections> sections;
  std::array<SectionFrames, snapshot_format::kMaxSections> frames;

  // One slot per string id the table can hold, made on first use; each slot is set at
  // most once (first writer wins).
  RunOnce slots_once;
  std::unique_ptr<std::atomic<std::shared_ptr<const std::string>>[]> slots;
  size_t slot_count = 0;
};

}  // namespace zentoq
