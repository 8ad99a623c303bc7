/*
 * Finds the lowest page run for an image by testing only the starts where a free run can begin.
 * With first_free 10, count 5 and a kept run [12, 20), page 10 fails because 12 < 15, and page 20
 * is taken.
 */
#include "core/single_file/checkpoint/placement.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "core/pager/pager.h"

namespace zentoq::checkpoint {

namespace {

constexpr uint64_t kPageLimit = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;

// Callers keep start + count within kPageLimit.
bool overlaps(uint64_t start, uint64_t count, const PageRun& r) {
  return r.count != 0 && start < r.end() && r.start < start + count;
}

}  // namespace

// The remainder is tested instead of adding page_size - 1 to bytes, which could overflow. The page
// size must not be zero.
uint64_t pages_for(uint64_t bytes, uint32_t page_size) { return bytes / page_size + (bytes % page_size != 0 ? 1 : 0); }

Result<uint64_t> place_image(uint64_t first_free, uint64_t count, std::span<const PageRun> keep, uint32_t page_size) {
  const PageRun lock{pager::lock_byte_first_page(page_size),
                     pager::lock_byte_end_page(page_size) - pager::lock_byte_first_page(page_size)};
  // A fitting run starts either at the first free page or right after an obstacle.
  std::vector<uint64_t> candidates{first_free, lock.end()};
  for (const PageRun& r : keep) {
    if (r.count != 0) candidates.push_back(r.end());
  }
  std::sort(candidates.begin(), candidates.end());
  for (uint64_t start : candidates) {
    if (start < first_free) continue;
    // The first test keeps the subtraction from wrapping. Candidates are sorted, so once one ends
    // past the limit the later ones do too.
    if (start > kPageLimit || count > kPageLimit - start) break;
    if (overlaps(start, count, lock)) continue;
    if (std::any_of(keep.begin(), keep.end(), [&](const PageRun& r) { return overlaps(start, count, r); })) continue;
    return start;
  }
  return fail(DbError::io_errno(EFBIG));
}

}  // namespace zentoq::checkpoint
