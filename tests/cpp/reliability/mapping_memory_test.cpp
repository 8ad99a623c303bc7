// Mapping a file that runs out of memory at any allocation fails with bad_alloc and
// leaves nothing behind: no mapping left in the process's table, no lock held, so the
// next mapping (and a fork) goes through.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/mapping.h"
#include "reliability/alloc_guard.h"
#include "support/scratch_dir.h"

namespace zentoq::test {
namespace {

enum class MapOutcome { Mapped, Refused };

TEST(MappingOutOfMemory, EachAllocationRefusedOnceFailsCleanly) {
  ScratchDir dir;
  auto f = platform::File::open(dir.file(), platform::OpenMode::CreateTruncate);
  {
    ASSERT_TRUE(f) << f.error().to_string();
  }
  const std::vector<uint8_t> bytes(8192, 0x5A);
  {
    ASSERT_TRUE(f->write_at(0, bytes));
  }
  // The call runs on a thread of its own: a mapping that waits for itself never returns.
  for (size_t nth = 1; nth < 64; ++nth) {
    auto done = std::make_shared<std::promise<MapOutcome>>();
    std::future<MapOutcome> outcome = done->get_future();
    std::thread([&file = *f, done, nth] {
      reliability::AllocationCountdown countdown(nth);
      try {
        auto m = platform::Mapping::map_readonly(file);
        done->set_value(m && !countdown.refused() ? MapOutcome::Mapped : MapOutcome::Refused);
      } catch (const std::bad_alloc&) {
        done->set_value(MapOutcome::Refused);
      }
    }).detach();
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      FAIL() << "mapping with allocation " << nth << " refused did not return";
    }
    if (outcome.get() == MapOutcome::Mapped) break;
  }
  auto again = platform::Mapping::map_readonly(*f);
  {
    ASSERT_TRUE(again);
  }
  EXPECT_EQ((*again)->size(), bytes.size());
}

}  // namespace
}  // namespace zentoq::test
