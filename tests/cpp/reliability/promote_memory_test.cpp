// A promotion that runs out of memory anywhere: the process goes on, and the primary
// follows what manifest.json says afterwards (the new epoch once it names it), so it
// neither fences itself nor writes frames outside the segment the manifest names.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "reliability/alloc_guard.h"
#include "replication/primary.h"
#include "support/scratch_dir.h"

namespace zentoq::test {
namespace {

using replication::PrimaryReplication;

replication::PrimaryOptions promote_options() {
  replication::PrimaryOptions o;
  o.sync = replication::LogSync::Full;
  return o;
}

TEST(PromoteOutOfMemory, APromotionRefusedAnywhereLeavesTheLogItsFileSays) {
  for (size_t nth = 1;; ++nth) {
    ScratchDir dir;
    const std::string db = dir.file("g");
    bool refused = false;
    {
      auto opened = PrimaryReplication::open(db, promote_options());
      ASSERT_TRUE(opened) << opened.error().to_string();
      PrimaryReplication& p = **opened;
      ASSERT_TRUE(p.append_commit(1, std::vector<uint8_t>(8, 1)));
      {
        reliability::AllocationCountdown countdown(nth);
        try {
          (void)p.promote_to_next_epoch();
        } catch (const std::bad_alloc&) {
        }
        refused = countdown.refused();
      }
      auto on_disk = replication::ReplicationManifest::load(p.manifest_path());
      ASSERT_TRUE(on_disk) << on_disk.error().to_string();
      EXPECT_EQ(p.manifest().epoch, on_disk->epoch) << "allocation " << nth;
      EXPECT_FALSE(p.fenced()) << "allocation " << nth;
      // An append either lands in the epoch the file names or is refused; it is never
      // fenced by the primary's own promotion.
      auto t = p.append_commit(2, std::vector<uint8_t>(8, 2));
      if (t) {
        EXPECT_EQ(t->epoch, on_disk->epoch) << "allocation " << nth;
      } else {
        EXPECT_EQ(t.error().to_string().find("fenced"), std::string::npos)
            << "allocation " << nth << ": " << t.error().to_string();
      }
    }
    auto reopened = PrimaryReplication::open(db, promote_options());
    ASSERT_TRUE(reopened) << "allocation " << nth << ": " << reopened.error().to_string();
    if (::testing::Test::HasFailure() || !refused) break;
  }
}

}  // namespace
}  // namespace zentoq::test
