/*
 * Checks the two-way mapping between names and 32-bit ids, and the counter that new ids come from.
 * Single-threaded tests drive one dictionary through creating, inserting and raising the counter,
 * then read both directions back, since an insert has to move the counter as well as the maps. The
 * last two tests start eight threads on one dictionary, join them, and only then compare what each
 * thread was given.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/schema/schema_dictionary.h"

namespace zentoq {
namespace {

TEST(SchemaDictionaryTest, IdsStartAtOneAndRepeatNamesKeepTheirId) {
  SchemaDictionary labels("label");
  SchemaDictionary etypes("edge type");
  struct Step {
    SchemaDictionary* dict;
    const char* name;
    uint32_t id;
    uint64_t next_after;
  };
  // The steps run in order and build on each other: next_after is the counter of that step's own
  // dictionary, so a repeated name leaves it at 3. The empty string is a name like any other, and
  // case matters.
  const Step steps[] = {
      {&labels, "Person", 1, 2}, {&etypes, "KNOWS", 1, 2}, {&labels, "City", 2, 3},
      {&labels, "Person", 1, 3}, {&labels, "", 3, 4},      {&labels, "person", 4, 5},
  };
  for (const auto& s : steps) {
    auto id = s.dict->get_or_create(s.name);
    ASSERT_TRUE(id.has_value()) << s.name;
    EXPECT_EQ(*id, s.id) << s.name;
    EXPECT_EQ(s.dict->next_id(), s.next_after) << s.name;
  }
  EXPECT_EQ(labels.get_id("Person"), 1u);
  EXPECT_EQ(labels.get_name(2), "City");
  EXPECT_EQ(labels.get_id(""), 3u);
  EXPECT_EQ(etypes.get_id(""), std::nullopt);
  EXPECT_EQ(etypes.get_name(2), std::nullopt);
  EXPECT_EQ(labels.get_name(0), std::nullopt);
  EXPECT_EQ(labels.entries(),
            (std::vector<std::pair<uint32_t, std::string>>{{1, "Person"}, {2, "City"}, {3, ""}, {4, "person"}}));
}

TEST(SchemaDictionaryTest, InsertedIdsAreNeverHandedOutAgain) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::string>> inserts;
    uint32_t next_new_id;
  };
  // The counter ends one past the highest id inserted, whatever the order: 9 then 2 gives 10, and
  // the gap between 1 and 7 is not filled. Id 0 leaves it at 1.
  const Case cases[] = {
      {"snapshot_names", {{1, "a"}, {2, "b"}, {3, "c"}}, 4},
      {"gap_in_ids", {{1, "a"}, {7, "b"}}, 8},
      {"lower_id_later", {{9, "a"}, {2, "b"}}, 10},
      {"id_zero", {{0, "z"}}, 1},
  };
  for (const auto& c : cases) {
    SchemaDictionary d;
    for (const auto& [id, name] : c.inserts) d.insert(id, name);
    EXPECT_EQ(d.get_or_create("fresh"), c.next_new_id) << c.name;
    for (const auto& [id, name] : c.inserts) {
      EXPECT_EQ(d.get_id(name), id) << c.name;
      EXPECT_EQ(d.get_name(id), name) << c.name;
    }
  }
}

TEST(SchemaDictionaryTest, RenamingAnIdKeepsTheMapsInverse) {
  SchemaDictionary d;
  d.insert(2, "p");
  d.insert(2, "q");
  EXPECT_EQ(d.get_id("p"), std::nullopt);
  EXPECT_EQ(d.get_id("q"), 2u);
  EXPECT_EQ(d.get_name(2), "q");
  // A name moving to another id leaves the old id its name: data stored under it keeps it.
  d.insert(5, "q");
  EXPECT_EQ(d.get_id("q"), 5u);
  EXPECT_EQ(d.get_name(2), "q");
  // Size follows the ids, 2 and 5, although both now carry the single name q.
  EXPECT_EQ(d.size(), 2u);
}

TEST(SchemaDictionaryTest, CounterNeverWraps) {
  SchemaDictionary d("label");
  // The counter is wider than an id: handing out 0xFFFFFFFF leaves it at 2^32, which marks the ids
  // as used up. Neither an insert at the top id nor a lower raise may bring it back down.
  d.raise_next_id(0xFFFFFFFFull);
  EXPECT_EQ(d.get_or_create("last"), 0xFFFFFFFFu);
  auto more = d.get_or_create("one too many");
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().kind(), DbErrorKind::Internal);
  EXPECT_FALSE(d.draw_id().has_value());
  EXPECT_EQ(d.get_id("one too many"), std::nullopt);
  d.insert(0xFFFFFFFFu, "renamed");
  EXPECT_FALSE(d.draw_id().has_value());
  d.raise_next_id(5);
  EXPECT_EQ(d.next_id(), uint64_t{1} << 32);
}

TEST(SchemaDictionaryTest, RacingGetOrCreateGivesOneIdPerName) {
  constexpr int kThreads = 8;
  constexpr int kNames = 64;
  SchemaDictionary d;
  std::vector<std::vector<uint32_t>> seen(kThreads, std::vector<uint32_t>(kNames));
  std::barrier start(kThreads);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the reads below
    // it need no lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kNames; ++i) {
          // Half the threads walk the names backwards so that races happen on every name.
          int n = (t % 2 == 0) ? i : kNames - 1 - i;
          auto id = d.get_or_create("name" + std::to_string(n));
          // Each thread writes only its own row, sized beforehand. A failed call is stored as 0,
          // which the check for a lowest id of 1 would catch.
          seen[t][n] = id.value_or(0);
        }
      });
    }
  }
  std::set<uint32_t> ids;
  for (int n = 0; n < kNames; ++n) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][n], seen[0][n]) << "name" << n;
    ids.insert(seen[0][n]);
    EXPECT_EQ(d.get_name(seen[0][n]), "name" + std::to_string(n));
  }
  // 64 distinct ids from 1 to 64 leave no gaps, so a thread that loses a race for a name must not
  // use up an id.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kNames));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), static_cast<uint32_t>(kNames));
  EXPECT_EQ(d.next_id(), static_cast<uint64_t>(kNames) + 1);
  EXPECT_EQ(d.size(), static_cast<size_t>(kNames));
}

TEST(SchemaDictionaryTest, ConcurrentDrawsAreDistinct) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 2000;
  SchemaDictionary d;
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kDraws; ++i) drawn[t].push_back(d.draw_id().value_or(0));
      });
    }
  }
  std::vector<uint32_t> all;
  for (const auto& v : drawn) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // With 16000 draws, no duplicates, a first id of 1 and a last of 16000 mean that every id
  // between was drawn once.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), static_cast<uint32_t>(kThreads * kDraws));
}

}  // namespace
}  // namespace zentoq
