// The delta's flat containers against the standard containers they stand in for, under
// random operations: same contents, same order where there is one, after every step.
#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/delta/delta_types.h"
#include "core/delta/flat_containers.h"
#include "platform/big_array.h"

namespace zentoq {
namespace {

// Ids drawn from a small range so that keys collide, are erased and come back; the
// high bits vary so that the probe chains wrap around the table.
uint64_t draw_id(std::mt19937_64& rng, uint64_t range) { return (rng() % range) * 0x9E3779B97F4A7C15ULL; }

TEST(FlatIdMapTest, MatchesStdMapUnderRandomOperations) {
  for (const uint64_t range : {4ull, 64ull, 5000ull}) {
    std::mt19937_64 rng(range);
    FlatIdMap<uint64_t> flat;
    std::map<uint64_t, uint64_t> model;
    for (int step = 0; step < 40000; ++step) {
      const uint64_t id = draw_id(rng, range);
      switch (rng() % 5) {
        case 0:
        case 1:
          flat[id] += step;
          model[id] += step;
          break;
        case 2:
          EXPECT_EQ(flat.erase(id), model.erase(id));
          break;
        case 3: {
          // Erasing while iterating: every entry is visited once, the kept ones stay.
          if (rng() % 64 != 0) break;
          std::set<uint64_t> seen;
          for (auto it = flat.begin(); it != flat.end();) {
            EXPECT_TRUE(seen.insert(it->first).second);
            if (it->second % 3 == 0) {
              model.erase(it->first);
              it = flat.erase(it);
            } else {
              ++it;
            }
          }
          break;
        }
        default: {
          auto r = flat.try_emplace(id, 7u);
          auto m = model.try_emplace(id, 7u);
          EXPECT_EQ(r.second, m.second);
          EXPECT_EQ(r.first->second, m.first->second);
        }
      }
      ASSERT_EQ(flat.size(), model.size()) << "step " << step;
      EXPECT_EQ(flat.contains(id), model.contains(id));
      if (step % 997 == 0) {
        std::map<uint64_t, uint64_t> seen(flat.begin(), flat.end());
        ASSERT_EQ(seen, model) << "step " << step;
        for (const auto& [k, v] : model) ASSERT_EQ(flat.at(k), v);
      }
    }
    flat.clear();
    EXPECT_TRUE(flat.empty());
    EXPECT_FALSE(flat.contains(draw_id(rng, range)));
  }
}

// reserve_huge on a map that already holds entries (a replay into a delta that is not
// empty): every entry stays findable and new ones land beside them.
TEST(FlatIdMapTest, ReserveHugeKeepsEntries) {
  for (const size_t held : {0u, 1u, 9u, 3000u}) {
    for (const size_t more : {0u, 1u, 5000u, 3000000u}) {
      SCOPED_TRACE(fmt::format("held {} more {}", held, more));
      FlatIdMap<uint64_t> flat;
      for (uint64_t i = 0; i < held; ++i) flat[i * 7919] = i;
      flat.reserve_huge(flat.size() + more);
      EXPECT_GE(flat.capacity(), held + more);
      for (uint64_t i = 0; i < held; ++i) ASSERT_EQ(flat.at(i * 7919), i);
      for (uint64_t i = held; i < held + std::min<size_t>(more, 5000); ++i) flat[i * 7919] = i;
      for (uint64_t i = 0; i < held + std::min<size_t>(more, 5000); ++i) ASSERT_EQ(flat.at(i * 7919), i);
      EXPECT_FALSE(flat.contains(uint64_t{1}));
    }
  }
}

// A map past the size whose arrays get mappings of their own, with ids dense and
// spread: every entry is found through growth, erasure of a third and the moves that
// erasure makes, and ids never inserted are not.
TEST(FlatIdMapTest, BigMapsFindEveryEntry) {
  for (const uint64_t stride :
       {uint64_t{1}, uint64_t{16}, uint64_t{17}, uint64_t{4096}, uint64_t{0x9E3779B97F4A7C15ULL}}) {
    SCOPED_TRACE(fmt::format("stride {}", stride));
    constexpr uint64_t kCount = 300000;
    FlatIdMap<uint64_t> flat;
    for (uint64_t i = 1; i <= kCount; ++i) ASSERT_TRUE(flat.try_emplace(i * stride, i).second);
    for (uint64_t i = 3; i <= kCount; i += 3) ASSERT_EQ(flat.erase(i * stride), 1u);
    ASSERT_EQ(flat.size(), kCount - kCount / 3);
    for (uint64_t i = 1; i <= kCount; ++i) {
      auto it = flat.find(i * stride);
      if (i % 3 == 0) {
        ASSERT_TRUE(it == flat.end()) << i;
      } else {
        ASSERT_TRUE(it != flat.end() && it->second == i) << i;
      }
    }
    for (uint64_t i = kCount + 1; i <= kCount + 1000; ++i) ASSERT_FALSE(flat.contains(i * stride)) << i;
  }
}

// Arrays below and above the size that takes a mapping of its own, grown across it and
// shrunk back: the contents stay, and a mapped array starts on a huge-page boundary.
TEST(BigVectorTest, KeepsContentsAcrossTheMappingSize) {
  constexpr size_t kHuge = size_t{2} << 20;
  for (const size_t bytes :
       {size_t{64}, platform::kHugeArrayMinBytes - 8, platform::kHugeArrayMinBytes, 3 * kHuge + 8}) {
    SCOPED_TRACE(fmt::format("bytes {}", bytes));
    const size_t n = bytes / sizeof(uint64_t);
    BigVector<uint64_t> v;
    for (uint64_t i = 0; i < n; ++i) v.push_back(i * 31);
    v.shrink_to_fit();
    if (v.capacity() * sizeof(uint64_t) >= platform::kHugeArrayMinBytes) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % kHuge, 0u);
    }
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(v[i], i * 31);
    v.resize(n / 3);
    v.shrink_to_fit();
    for (uint64_t i = 0; i < n / 3; ++i) ASSERT_EQ(v[i], i * 31);
  }
}

// Hub runs: inserted ascending, descending and at random, then thinned by erase and
// erase_if, the run reads back in std::set's order and answers contains alike.
// An end keeps its node id in two 32-bit halves: ids on both sides of 2^32 keep their
// value and their order.
TEST(EdgeEndTest, OrdersByTypeThenTheWholeNodeId) {
  const uint64_t ids[] = {0,         1, 0xFFFF'FFFF, uint64_t{1} << 32, (uint64_t{1} << 32) + 1, 0xFFFF'FFFF'0000'0000,
                          UINT64_MAX};
  for (uint32_t ta : {0u, 1u, UINT32_MAX}) {
    for (uint64_t a : ids) {
      const EdgeEnd x{ta, a};
      EXPECT_EQ(uint64_t{x.node}, a);
      for (uint32_t tb : {0u, 1u, UINT32_MAX}) {
        for (uint64_t b : ids) {
          const EdgeEnd y{tb, b};
          EXPECT_EQ(x <=> y, std::tuple(ta, a) <=> std::tuple(tb, b)) << ta << " " << a << " " << tb << " " << b;
          EXPECT_EQ(x == y, ta == tb && a == b);
        }
      }
    }
  }
}

TEST(BlockedSortedSetTest, MatchesStdSetForHubRuns) {
  enum Order { kAscending, kDescending, kRandom };
  for (const Order order : {kAscending, kDescending, kRandom}) {
    std::mt19937_64 rng(order);
    EdgeSet run;
    std::set<EdgeEnd> model;
    const uint64_t n = 20000;
    // Ids on both sides of 2^32.
    const uint64_t kAround32 = (uint64_t{1} << 32) - n / 4;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t k = order == kAscending ? i : order == kDescending ? n - i : rng() % (n / 2);
      const EdgeEnd e{static_cast<uint32_t>(k % 3), kAround32 + k};
      EXPECT_EQ(run.insert(e).second, model.insert(e).second);
      EXPECT_TRUE(run.contains(e));
    }
    auto same = [&](const char* when) {
      ASSERT_EQ(run.size(), model.size()) << when;
      ASSERT_TRUE(std::equal(run.begin(), run.end(), model.begin(), model.end())) << when;
    };
    same("after inserts");
    // A run built in bulk and a copy read the same and take the same changes.
    EdgeSet bulk;
    bulk.assign_sorted(EdgeSet::Run(model.begin(), model.end()));
    EdgeSet copy = run;
    const size_t copied = copy.size();
    EXPECT_EQ(bulk, run);
    EXPECT_EQ(copy, run);
    for (uint64_t i = 0; i < n; i += 3) {
      const EdgeEnd e{static_cast<uint32_t>(i % 3), kAround32 + i};
      EXPECT_EQ(run.erase(e), model.erase(e));
      bulk.erase(e);
      EXPECT_EQ(bulk.insert(EdgeEnd{7, i}).second, model.insert(EdgeEnd{7, i}).second);
      run.insert(EdgeEnd{7, i});
    }
    same("after erase");
    EXPECT_EQ(bulk, run);
    EXPECT_EQ(copy.size(), copied);  // the copy owns its blocks
    EXPECT_EQ(run.erase_if([](const EdgeEnd& e) { return e.node % 7 != 0; }),
              std::erase_if(model, [](const EdgeEnd& e) { return e.node % 7 != 0; }));
    same("after erase_if");
    for (const EdgeEnd& e : model) EXPECT_TRUE(run.contains(e));
    EXPECT_FALSE(run.contains(EdgeEnd{9, 1}));
    run.erase_if([](const EdgeEnd&) { return true; });
    EXPECT_TRUE(run.empty());
    EXPECT_EQ(run.begin(), run.end());
  }
}

TEST(SortedVecTest, SetAndMapKeepKeyOrder) {
  SortedVecSet<uint32_t> labels;
  std::set<uint32_t> model;
  SortedVecMap<int> props;
  std::map<uint32_t, int> props_model;
  std::mt19937_64 rng(5);
  for (int step = 0; step < 2000; ++step) {
    const auto k = static_cast<uint32_t>(rng() % 40);
    if (rng() % 3 == 0) {
      EXPECT_EQ(labels.erase(k), model.erase(k));
      EXPECT_EQ(props.erase(k), props_model.erase(k));
    } else {
      EXPECT_EQ(labels.insert(k).second, model.insert(k).second);
      EXPECT_EQ(props.insert_or_assign(k, step).second, props_model.insert_or_assign(k, step).second);
    }
    ASSERT_TRUE(std::equal(labels.begin(), labels.end(), model.begin(), model.end()));
    ASSERT_TRUE(std::equal(props.begin(), props.end(), props_model.begin(), props_model.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
    EXPECT_EQ(props.contains(k), props_model.contains(k));
  }
}

// A label set emptied, copied, moved and compared: each copy stands alone, and an empty
// set equals a fresh one however it got empty.
TEST(SortedVecTest, LabelSetsCopyMoveAndEmpty) {
  struct Case {
    std::vector<uint32_t> insert;
    std::vector<uint32_t> erase;
  };
  const Case cases[] = {
      {{}, {}}, {{7}, {7}}, {{3, 1, 2}, {}}, {{5, 5, 9, 1}, {5}}, {{10, 20, 30, 40, 50}, {10, 20, 30, 40, 50}},
  };
  for (const Case& c : cases) {
    SortedVecSet<uint32_t> set;
    std::set<uint32_t> model;
    for (const uint32_t x : c.insert) EXPECT_EQ(set.insert(x).second, model.insert(x).second);
    for (const uint32_t x : c.erase) EXPECT_EQ(set.erase(x), model.erase(x));
    ASSERT_TRUE(std::equal(set.begin(), set.end(), model.begin(), model.end()));
    EXPECT_EQ(set.empty(), model.empty());
    EXPECT_EQ(set == SortedVecSet<uint32_t>{}, model.empty());
    SortedVecSet<uint32_t> copy = set;
    EXPECT_EQ(copy, set);
    copy.insert(1000);
    EXPECT_FALSE(set.contains(1000));
    SortedVecSet<uint32_t> moved = std::move(copy);
    EXPECT_TRUE(moved.contains(1000));
    moved = set;
    EXPECT_EQ(moved, set);
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.begin(), set.end());
  }
}

// Property maps hold shared values: every entry is one owner, however the map grew,
// shifted, was copied or emptied, and a value taken from the map itself goes in whole.
TEST(SortedVecTest, MapOfSharedValuesOwnsEachOnce) {
  using Value = std::shared_ptr<const int>;
  std::vector<Value> values;
  for (int i = 0; i < 64; ++i) values.push_back(std::make_shared<const int>(i));
  auto owners = [&] {
    long n = 0;
    for (const Value& v : values) n += v.use_count() - 1;
    return n;
  };
  {
    SortedVecMap<Value> map;
    std::map<uint32_t, Value> model;
    std::mt19937_64 rng(11);
    for (int step = 0; step < 3000; ++step) {
      const auto k = static_cast<uint32_t>(rng() % 48);
      const Value& v = values[rng() % values.size()];
      switch (rng() % 4) {
        case 0:
          EXPECT_EQ(map.erase(k), model.erase(k));
          break;
        case 1:
          EXPECT_EQ(map.emplace(k, v).second, model.emplace(k, v).second);
          break;
        case 2:
          if (!map.empty()) {
            // The first entry's own value, put at a key that may shift it or grow the map.
            const Value taken = model.begin()->second;
            EXPECT_EQ(map.insert_or_assign(k, map.begin()->second).second, model.insert_or_assign(k, taken).second);
          }
          break;
        default:
          EXPECT_EQ(map.insert_or_assign(k, v).second, model.insert_or_assign(k, v).second);
      }
      ASSERT_TRUE(std::equal(map.begin(), map.end(), model.begin(), model.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
      ASSERT_EQ(owners(), 2 * static_cast<long>(model.size())) << "step " << step;
    }
    SortedVecMap<Value> copy = map;
    EXPECT_EQ(copy, map);
    EXPECT_EQ(owners(), 3 * static_cast<long>(model.size()));
    copy.insert_or_assign(1000, values[0]);
    EXPECT_FALSE(map.contains(1000));
    SortedVecMap<Value> moved = std::move(copy);
    EXPECT_TRUE(moved.contains(1000));
    moved.clear();
    EXPECT_TRUE(moved.empty());
    model.clear();
    EXPECT_EQ(owners(), static_cast<long>(map.size()));
  }
  EXPECT_EQ(owners(), 0);
}

// A key inside (up to 15 bytes) or on the heap reads back the same, copied, moved and
// compared; the empty text is no key.
TEST(KeyTextTest, ReadsBackInsideAndOnTheHeap) {
  const std::string cases[] = {
      "", "k", "k1000000", std::string(15, 'x'), std::string(16, 'y'), std::string("a\0b", 3), std::string(5000, 'z')};
  for (const std::string& text : cases) {
    const KeyText key(text);
    EXPECT_EQ(key.view(), text);
    EXPECT_EQ(key.has_value(), !text.empty());
    EXPECT_EQ(key.text(), text.empty() ? std::nullopt : std::optional<std::string>(text));
    KeyText copy = key;
    EXPECT_EQ(copy, key);
    EXPECT_EQ(copy.view(), text);
    KeyText moved = std::move(copy);
    EXPECT_EQ(moved.view(), text);
    EXPECT_FALSE(copy.has_value());  // NOLINT: a moved-from key is no key
    moved = KeyText("other");
    EXPECT_EQ(moved.view(), "other");
    moved = key;
    EXPECT_EQ(moved.view(), text);
    KeyText source(text + "!");
    moved = std::move(source);
    EXPECT_EQ(moved.view(), text + "!");
    EXPECT_FALSE(source.has_value());  // NOLINT: moved from
    EXPECT_EQ(key <=> KeyText(text + "~"), std::strong_ordering::less);
  }
  EXPECT_FALSE(KeyText().has_value());
}

// The compact run against a vector under every change the delta makes to a run.
TEST(CompactRunTest, MatchesVector) {
  std::mt19937_64 rng(3);
  CompactRun<EdgeEnd> run;
  std::vector<EdgeEnd> model;
  for (int step = 0; step < 4000; ++step) {
    const EdgeEnd e{static_cast<uint32_t>(rng() % 4), rng()};
    const size_t at = model.empty() ? 0 : rng() % (model.size() + 1);
    switch (rng() % 8) {
      case 0:
        run.push_back(e);
        model.push_back(e);
        break;
      case 1: {
        const std::vector<EdgeEnd> more(rng() % 20, e);
        run.insert(run.begin() + at, more.begin(), more.end());
        model.insert(model.begin() + static_cast<ptrdiff_t>(at), more.begin(), more.end());
        break;
      }
      case 2:
        if (at < model.size()) {
          const size_t n = std::min<size_t>(rng() % 8, model.size() - at);
          run.erase(run.begin() + at, run.begin() + at + n);
          model.erase(model.begin() + static_cast<ptrdiff_t>(at), model.begin() + static_cast<ptrdiff_t>(at + n));
        }
        break;
      case 3: {
        const size_t n = rng() % 64;
        run.resize(n);
        model.resize(n);
        break;
      }
      case 4:
        run.shrink_to_fit();
        break;
      case 5: {
        run.reserve(rng() % 128);
        break;
      }
      case 6:
        if (!model.empty()) {
          // An item of the run itself, inserted into it.
          run.insert(run.begin() + at, run[0]);
          model.insert(model.begin() + static_cast<ptrdiff_t>(at), model[0]);
        }
        break;
      default:
        run.insert(run.begin() + at, e);
        model.insert(model.begin() + static_cast<ptrdiff_t>(at), e);
    }
    ASSERT_EQ(run.size(), model.size()) << "step " << step;
    ASSERT_GE(run.capacity(), run.size());
    ASSERT_TRUE(std::equal(run.begin(), run.end(), model.begin(), model.end())) << "step " << step;
  }
  CompactRun<EdgeEnd> copy = run;
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), model.begin(), model.end()));
  copy.assign(model.begin(), model.begin() + static_cast<ptrdiff_t>(model.size() / 2));
  EXPECT_EQ(copy.size(), model.size() / 2);
  EXPECT_EQ(run.size(), model.size());
}

// Composite keys whose ids coincide or swap places: a node's vector under the key id
// equal to its own node id (node n, key n, for every n), (a, b) beside (b, a), an edge
// whose source id equals its type id. Each such set must spread over the hash values, or
// an unordered map of them walks one chain per lookup.
TEST(CompositeHashTest, EqualAndSwappedIdsHashApart) {
  constexpr uint64_t kCount = 2000;
  std::set<size_t> diagonal, swapped, edges;
  for (uint64_t n = 1; n <= kCount; ++n) {
    diagonal.insert(NodeVectorKeyHash{}(NodeVectorKey{n, static_cast<uint32_t>(n)}));
    swapped.insert(NodeVectorKeyHash{}(NodeVectorKey{n, 7}));
    swapped.insert(NodeVectorKeyHash{}(NodeVectorKey{7, static_cast<uint32_t>(n)}));
    edges.insert(EdgeKeyHash{}(EdgeKey{n, static_cast<uint32_t>(n), 1}));
  }
  EXPECT_EQ(diagonal.size(), kCount);
  // (7, 7) is in both halves.
  EXPECT_EQ(swapped.size(), 2 * kCount - 1);
  EXPECT_EQ(edges.size(), kCount);
}

}  // namespace
}  // namespace zentoq
