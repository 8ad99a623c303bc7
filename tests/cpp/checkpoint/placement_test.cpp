// Placement of a new image: never over an image page 0 may name, never across the
// lock-byte page at 1 GiB, first fit otherwise.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "core/single_file/checkpoint/placement.h"

namespace zentoq {
namespace {

// Runs place_image over tables of kept page runs and checks the start page it picks, then checks
// that it refuses runs it cannot address and that pages_for rounds up. Each case gives the first
// page an image may use, the image's length in pages and the runs it must not overlap. The
// expected start is the lowest page from which the whole image fits.
struct PlaceCase {
  const char* name;
  uint32_t page_size;
  uint64_t first_free;
  uint64_t count;
  // Each run is a start page and a page count: {17, 5} covers 17 to 21, so the next candidate is
  // 22. {17, 262120} ends at 262136, leaving 7 pages before lock page 262144; 10 pages do not fit,
  // so the image starts at 262145.
  std::vector<PageRun> keep;
  uint64_t expected;
};

// With 4096-byte pages the lock-byte page is 262144; with 65536-byte pages 16384.
const PlaceCase kPlaceCases[] = {
    {"first_image_after_wal", 4096, 17, 3, {}, 17},
    {"current_image_at_wal_end", 4096, 17, 3, {{17, 5}}, 22},
    {"freed_area_reused_when_it_fits", 4096, 17, 3, {{22, 5}}, 17},
    {"freed_area_too_small", 4096, 17, 6, {{22, 5}}, 27},
    {"exact_fit_before_current", 4096, 17, 5, {{22, 5}}, 17},
    {"both_current_and_unconfirmed_kept", 4096, 17, 4, {{17, 3}, {20, 2}}, 22},
    {"gap_between_kept_images", 4096, 17, 2, {{17, 3}, {22, 4}}, 20},
    {"image_would_cross_lock_page", 65536, 16383, 2, {}, 16385},
    {"image_would_start_on_lock_page", 65536, 16384, 1, {}, 16385},
    {"image_ends_right_before_lock_page", 65536, 16380, 4, {}, 16380},
    {"after_current_crossing_lock_page", 4096, 17, 10, {{17, 262120}}, 262145},
    {"one_page_before_lock_page_is_free", 65536, 16000, 1, {{16000, 383}}, 16383},
};

class PlaceImage : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceImage, FirstFitAvoidingKeptImagesAndLockPage) {
  const PlaceCase& c = GetParam();
  auto start = checkpoint::place_image(c.first_free, c.count, c.keep, c.page_size);
  ASSERT_TRUE(start.has_value()) << start.error().to_string();
  EXPECT_EQ(*start, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceImage, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceImage, RunPastTheLastAddressablePageIsRefused) {
  const uint64_t last = uint64_t{UINT32_MAX};
  // Three pages from 4294967294 would need page 4294967296, one past UINT32_MAX.
  auto start = checkpoint::place_image(last - 1, 3, {}, 4096);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().os_error(), EFBIG);
  const std::vector<PageRun> huge{{17, UINT64_MAX}};  // a damaged header: saturates
  // In plain 64-bit arithmetic 17 + UINT64_MAX wraps to 16, which would make page 17 look free.
  EXPECT_FALSE(checkpoint::place_image(17, 1, huge, 4096).has_value());
}

// An exact multiple takes no extra page; one byte more does.
TEST(PagesFor, RoundsUp) {
  EXPECT_EQ(checkpoint::pages_for(836, 4096), 1u);
  EXPECT_EQ(checkpoint::pages_for(4096, 4096), 1u);
  EXPECT_EQ(checkpoint::pages_for(4097, 4096), 2u);
}

}  // namespace
}  // namespace zentoq
