// Where a checkpoint puts its new snapshot image in the file.
//
// Images are contiguous runs of pages after the WAL area. A new image must leave intact
// every image that page 0 on disk may still name (the current one, and each whose
// header write failed since the last durable one) until a header naming the new image
// is durable; and it must not span the reserved lock-byte page at 1 GiB, which the
// pager never writes. The first fit among the free runs is taken, so images alternate
// between the start of the area after the WAL (once the image there is no longer
// current) and the pages after the current image, and the file stays about two images
// long.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace zentoq {

// A run of pages: [start, start + count).
struct PageRun {
  uint64_t start = 0;
  uint64_t count = 0;

  // Saturates: runs come from the header on disk.
  uint64_t end() const { return count > UINT64_MAX - start ? UINT64_MAX : start + count; }
  // Empty runs overlap nothing.
  bool overlaps(const PageRun& o) const { return count != 0 && o.count != 0 && start < o.end() && o.start < end(); }
  bool operator==(const PageRun&) const = default;
};

namespace checkpoint {

// ceil(bytes / page size).
uint64_t pages_for(uint64_t bytes, uint32_t page_size);

// The lowest page at or after `first_free` (the first page after the WAL area) where
// `count` pages overlap none of `keep` and not the lock-byte range. Io EFBIG when the
// run would end past the pager's last addressable page (u32 page numbers).
Result<uint64_t> place_image(uint64_t first_free, uint64_t count, std::span<const PageRun> keep, uint32_t page_size);

}  // namespace checkpoint
}  // namespace zentoq
