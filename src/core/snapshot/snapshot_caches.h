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

namespace zentoq {

struct Snapshot::Caches {
  // Guards `sections` and `failed`. Lookups share it; decompression runs without it and
  // the result is inserted under it exclusively (the first insert stays).
  std::shared_mutex sections_mu;
  std::array<std::shared_ptr<const reader::DecodedSection>, snapshot_format::kMaxSections> sections;
  std::array<bool, snapshot_format::kMaxSections> failed{};

  // One slot per string id the table can hold, made on first use; each slot is set at
  // most once (first writer wins).
  std::once_flag slots_once;
  std::unique_ptr<std::atomic<std::shared_ptr<const std::string>>[]> slots;
  size_t slot_count = 0;
};

}  // namespace zentoq
