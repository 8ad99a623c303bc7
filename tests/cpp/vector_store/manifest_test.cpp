// The vector store's bookkeeping and its VEC1 record.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vector/ivf/serialize/vec1.h"
#include "vector/store/manifest.h"
#include "vector/store/snapshot_vectors.h"

namespace zentoq::vector {
namespace {

// Builds an empty store from the engine's default configuration, overriding just the two sizes
// that decide where a vector lands. Scaling to unit length on insert stays switched on, and the
// expected values in these tests depend on it.
VectorManifest store_of(uint64_t dims, uint64_t row_group = 1024, uint64_t target = 100000) {
  VectorStoreConfig c = VectorStoreConfig::engine_default(dims);
  c.row_group_size = row_group;
  c.fragment_target_size = target;
  return VectorManifest(c);
}

// Ids count up from 0, and insert returns the id it gave out. Inserting node 10 again does not
// reuse its slot: the new vector gets id 1 and a slot of its own, and the slot of id 0 is marked
// as deleted.
TEST(VectorManifest, FirstInsertAndReinsertBookkeeping) {
  VectorManifest s = store_of(2);
  ASSERT_EQ(s.insert(10, std::vector<float>{3, 4}), 0u);
  EXPECT_EQ(s.vector_locations.at(0), (VectorLocation{0, 0}));
  EXPECT_EQ(s.fragments.size(), 1u);
  EXPECT_EQ(s.fragments[0].row_groups.size(), 1u);
  // {3, 4} has length 5, so it is stored as {3/5, 4/5}.
  EXPECT_EQ(s.vector_for_node(10), (std::vector<float>{0.6f, 0.8f}));

  ASSERT_EQ(s.insert(10, std::vector<float>{1, 0}), 1u);
  // The old id leaves both maps, while its position lives on as a set bit in the fragment's
  // bitmap.
  EXPECT_FALSE(s.vector_to_node.contains(0));
  EXPECT_FALSE(s.vector_locations.contains(0));
  EXPECT_EQ(s.node_to_vector.at(10), 1u);
  EXPECT_TRUE(s.fragments[0].is_deleted(0));
  EXPECT_EQ(s.total_deleted, 1u);
  EXPECT_EQ(s.fragments[0].deleted_count, 1u);
  // total_vectors counts slots, deleted ones included: two slots with one deleted leave one live
  // vector.
  EXPECT_EQ(s.total_vectors, 2u);
  EXPECT_EQ(s.fragments[0].total_vectors, 2u);
  EXPECT_EQ(s.vector_by_id(0), std::nullopt);
}

// Two limits steer growth. The row group size opens a new row group inside the same fragment; the
// target size seals the fragment and moves on to the next.
TEST(VectorManifest, RowGroupsBitmapAndSealing) {
  VectorManifest s = store_of(1);
  for (uint64_t n = 0; n < 1025; ++n) ASSERT_TRUE(s.insert(n, std::vector<float>{1.0f + n}));
  // local_index counts through the whole fragment, so the 1025th vector is at 1024 although it is
  // the first in its row group.
  EXPECT_EQ(s.vector_locations.at(1024), (VectorLocation{0, 1024}));
  EXPECT_EQ(s.fragments[0].row_groups.size(), 2u);
  // A bitmap word covers 32 positions; 1025 positions need 33 words, the last of them for a single
  // bit.
  EXPECT_EQ(s.fragments[0].deletion_bitmap.size(), 33u);
  EXPECT_EQ(s.vector_for_node(1024), (std::vector<float>{1.0f}));

  // Row groups of 2 and a target of 3: vectors 0 and 1 fill the first row group, vector 2 opens
  // the second and reaches the target, and vector 3 starts fragment 1 at local index 0.
  VectorManifest small = store_of(1, 2, 3);
  for (uint64_t n = 0; n < 4; ++n) ASSERT_TRUE(small.insert(n, std::vector<float>{1}));
  ASSERT_EQ(small.fragments.size(), 2u);
  EXPECT_EQ(small.fragments[0].state, FragmentState::Sealed);
  EXPECT_EQ(small.fragments[0].row_groups.size(), 2u);
  EXPECT_EQ(small.active_fragment_id, 1u);
  EXPECT_EQ(small.vector_locations.at(3), (VectorLocation{1, 0}));
  EXPECT_EQ(small.vector_for_node(3), (std::vector<float>{1}));
}

TEST(VectorManifest, RefusalsChangeNothing) {
  VectorManifest s = store_of(4);
  struct Case {
    std::vector<float> v;
    const char* text;
  };
  // The first bad value from the front names the error: NaN before infinity reports NaN, infinity
  // before NaN reports infinity. Negative zero counts as zero.
  const Case cases[] = {
      {{1, 2}, "Vector dimension mismatch: expected 4, got 2"},
      {{0, -0.0f, 0, 0}, "Invalid vector: Vector is all zeros"},
      {{1, NAN, INFINITY, 1}, "Invalid vector: Vector contains NaN"},
      {{INFINITY, NAN, 1, 1}, "Invalid vector: Vector contains Infinity"},
  };
  for (const Case& c : cases) {
    auto r = s.insert(1, c.v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // A refusal has to come before an id is taken or a row group is opened. Fragment 0 exists even
  // in an empty store, so it can be indexed here.
  EXPECT_EQ(s.next_vector_id, 0u);
  EXPECT_EQ(s.fragments[0].row_groups.size(), 0u);
}

// Vector ids are never reused: the largest u64 is never handed out, and an insert
// that would need it is refused and changes nothing (a wrapped counter would hand out
// the ids of live vectors again).
TEST(VectorManifest, VectorIdsEndWithARefusal) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  VectorManifest s = store_of(2);
  ASSERT_EQ(s.insert(1, std::vector<float>{1, 0}), 0u);
  // Moves the counter so that the next insert takes the largest id that may be handed out.
  s.next_vector_id = kMax - 1;
  ASSERT_EQ(s.insert(2, std::vector<float>{0, 1}), kMax - 1);
  // Node 3 is new, while node 1 already has a vector. For node 1 the check must come before the
  // old vector is deleted, or the refused insert would lose it.
  for (const uint64_t node : {3, 1}) {
    auto r = s.insert(node, std::vector<float>{1, 1});
    // An unexpected success turns into its id, so a failing test shows which id was given out.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().to_string(), "Invariant violation: vector ids exhausted");
  }
  EXPECT_EQ(s.next_vector_id, kMax);
  EXPECT_EQ(s.total_vectors, 2u);
  EXPECT_EQ(s.vector_for_node(1), (std::vector<float>{1, 0}));
  EXPECT_EQ(s.vector_for_node(2), (std::vector<float>{0, 1}));
  EXPECT_FALSE(s.has_node(3));
}

TEST(VectorManifest, DeletesAndTinyVectors) {
  VectorManifest s = store_of(2);
  ASSERT_EQ(s.insert(5, std::vector<float>{1e-12f, 0}), 0u);
  // The value is tiny but not zero, so it is accepted; it reads back unscaled rather than as {1,
  // 0}.
  EXPECT_EQ(s.vector_for_node(5), (std::vector<float>{1e-12f, 0}));
  s.delete_vector(0);
  // Deleting twice, or deleting an unknown id, does nothing. Otherwise the counters would run
  // ahead of the one slot that is really deleted.
  s.delete_vector(0);
  s.delete_vector(77);
  EXPECT_EQ(s.total_deleted, 1u);
  EXPECT_EQ(s.fragments[0].deleted_count, 1u);
  EXPECT_FALSE(s.has_node(5));
}

TEST(VectorManifest, ZeroRowGroupSizeLocatesNothingAndRefusesInserts) {
  VectorManifest s = store_of(2);
  ASSERT_TRUE(s.insert(1, std::vector<float>{1, 0}));
  // Set after a good insert, so that there is a stored vector whose position can no longer be
  // split into a row group and a row.
  s.config.row_group_size = 0;
  EXPECT_EQ(s.vector_for_node(1), std::nullopt);
  auto r = s.insert(2, std::vector<float>{1, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invariant violation: row_group_size is 0");
  EXPECT_TRUE(s.node_to_vector.contains(1));
}

// Positions a damaged record may name far past the vectors a fragment holds: neither an
// insert nor a delete sizes the deletion bitmap to them.
TEST(VectorManifest, PositionsPastTheStoredVectorsAllocateNothing) {
  VectorManifest s = store_of(2, uint64_t{1} << 31);
  ASSERT_TRUE(s.insert(1, std::vector<float>{1, 0}));
  // A second row group behind a first that is not full: the next slot is 2^31 + 1.
  s.fragments[0].row_groups.push_back(RowGroup{1, 1, {0, 1}});
  // A bitmap reaching position 2^31 + 1 would need 67108865 words, about 256 MiB, for row groups
  // that hold two vectors. The refusal therefore has to come before the bitmap grows.
  auto r = s.insert(2, std::vector<float>{0, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Invariant violation: fragment 0 would place its next vector past the vectors it holds");
  EXPECT_TRUE(s.has_node(1));
  EXPECT_FALSE(s.has_node(2));
  EXPECT_EQ(s.fragments[0].deletion_bitmap.size(), 1u);

  // A row group size whose positions pass u64.
  s.config.row_group_size = UINT64_MAX;
  // The next slot would be 1 * (2^64 - 1) + 1, which wraps to 0 in u64 arithmetic and would look
  // like an ordinary position.
  EXPECT_FALSE(s.insert(3, std::vector<float>{0, 1}));

  // A location far past the stored vectors: the delete marks nothing.
  s.fragments[0].total_vectors = UINT32_MAX;
  // 2^31 is below the claimed total of 2^32 - 1, so a comparison with total_vectors alone would
  // let this position through.
  s.vector_locations[0].local_index = uint64_t{1} << 31;
  s.delete_vector(0);
  EXPECT_EQ(s.fragments[0].deletion_bitmap.size(), 1u);
  EXPECT_EQ(s.total_deleted, 0u);
}

// The first call creates the store for key 3 with 4 dimensions; the second finds it and ignores
// the 7. A caller can't assume that the returned store has the dimension it asked for.
TEST(VectorManifest, StoreForKeyKeepsAnExistingStore) {
  VectorStoreMap stores;
  snapshot_vectors::store_for_key(stores, 3, 4);
  EXPECT_EQ(snapshot_vectors::store_for_key(stores, 3, 7).config.dimensions, 4u);
}

// The 108 bytes are the 68-byte manifest header, the 32-byte header of the one empty fragment and
// two mapping counts of 4 bytes.
TEST(Vec1Record, EmptyStoreIs108BytesAndRoundTrips) {
  VectorManifest s = store_of(4);
  std::vector<uint8_t> bytes;
  write_vec1(s, bytes);
  EXPECT_EQ(bytes.size(), 108u);
  auto back = read_vec1(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->config, s.config);
  EXPECT_EQ(back->fragments, s.fragments);

  ASSERT_TRUE(s.insert(1, std::vector<float>{1, 2, 3, 4}));
  ASSERT_TRUE(s.insert(2, std::vector<float>{4, 3, 2, 1}));
  // After this delete the record holds two slots but one entry per map, so the round trip must
  // carry the bitmap as well as the maps.
  s.delete_node(1);
  bytes.clear();
  write_vec1(s, bytes);
  back = read_vec1(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fragments, s.fragments);
  EXPECT_EQ(back->node_to_vector, s.node_to_vector);
  EXPECT_EQ(back->vector_to_node, s.vector_to_node);
  EXPECT_EQ(back->vector_locations, s.vector_locations);
  // The counter comes back too, so a store that was read goes on at id 2 instead of giving out 0
  // or 1 again.
  EXPECT_EQ(back->next_vector_id, 2u);
  EXPECT_EQ(back->vector_for_node(2), s.vector_for_node(2));
}

// The index is a 4-byte count and then 20 bytes per store: key, offset into the blob, length. Two
// stores give 4 + 2 * 20 = 44. Key 7 is added first to show that entries come out in ascending key
// order.
TEST(Vec1Record, SectionsHoldKeysInOrder) {
  VectorStoreMap stores;
  stores.emplace(7, store_of(2));
  stores.emplace(3, store_of(5));
  ASSERT_TRUE(stores.at(7).insert(1, std::vector<float>{1, 1}));
  auto sec = snapshot_vectors::write_sections(stores);
  ASSERT_EQ(sec.index.size(), 44u);
  uint32_t count, k0, k1;
  uint64_t o0, l0, o1, l1;
  // Some 8-byte fields start at offsets such as 28 that are not multiples of 8, so the values are
  // copied out rather than read through a cast pointer.
  std::memcpy(&count, sec.index.data(), 4);
  std::memcpy(&k0, sec.index.data() + 4, 4);
  std::memcpy(&o0, sec.index.data() + 8, 8);
  std::memcpy(&l0, sec.index.data() + 16, 8);
  std::memcpy(&k1, sec.index.data() + 24, 4);
  std::memcpy(&o1, sec.index.data() + 28, 8);
  std::memcpy(&l1, sec.index.data() + 36, 8);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(k0, 3u);
  EXPECT_EQ(k1, 7u);
  EXPECT_EQ(o0, 0u);
  EXPECT_EQ(l0, 108u);
  // The stores lie in the blob without a gap: the second begins where the first ends, and its end
  // is the end of the blob.
  EXPECT_EQ(o1, l0);
  EXPECT_EQ(o1 + l1, sec.blob.size());
}

// A record with one fragment of one row group (2 floats) and a one-word bitmap, and
// one entry per mapping: the offsets of each part, for cutting inside it.
std::vector<uint8_t> sample_record() {
  VectorManifest s = store_of(2);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns one.
  EXPECT_TRUE(s.insert(9, std::vector<float>{0, 1}));
  std::vector<uint8_t> bytes;
  write_vec1(s, bytes);
  return bytes;
}

TEST(Vec1Record, ReaderTexts) {
  const std::vector<uint8_t> good = sample_record();
  // The parts start at 0, 68, 100, 116, 124, 128, 132, 148 and 152, and the record ends at 168.
  // The cuts below are one of these starts plus a few bytes, so a change of layout must update
  // them too.
  ASSERT_EQ(good.size(), 68u + 32 + 16 + 8 + 4 + 4 + 16 + 4 + 16);
  struct Case {
    const char* name;
    void (*edit)(std::vector<uint8_t>&);
    const char* text;
  };
  // With data length 3, 3 / 4 gives no floats and the reader stays at 116. The bitmap word then
  // comes from the first float and the node count from the second, 1.0f, whose bits are
  // 1065353216; times 16 bytes that is 17045651456. With the huge fragment count, the 32 mapping
  // bytes from 128 pass as the header of fragment 1, and reading ends at 160 with 8 bytes left.
  const Case cases[] = {
      {"67 bytes", [](auto& b) { b.resize(67); },
       "Buffer underflow in manifest header: need 68 bytes at offset 0, but only 67 available"},
      {"magic", [](auto& b) { b[0] = 0x30; }, "Invalid magic: expected 0x56454331, got 0x56454330"},
      {"metric 3", [](auto& b) { b[8] = 3; },
       "Invalid metric value: 3. Expected 0 (cosine), 1 (euclidean), or 2 (dot)"},
      {"fragment header cut", [](auto& b) { b.resize(68 + 31); },
       "Buffer underflow in fragment 0 header: need 32 bytes at offset 68, but only 31 available"},
      {"row group header cut", [](auto& b) { b.resize(100 + 15); },
       "Buffer underflow in fragment 0 row group 0 header: need 16 bytes at offset 100, but only 15 available"},
      {"row group data cut", [](auto& b) { b.resize(116 + 7); },
       "Buffer underflow in fragment 0 row group 0 data: need 8 bytes at offset 116, but only 7 available"},
      {"bitmap cut", [](auto& b) { b.resize(124 + 3); },
       "Buffer underflow in fragment 0 deletion bitmap: need 4 bytes at offset 124, but only 3 available"},
      {"node map count cut", [](auto& b) { b.resize(128 + 2); },
       "Buffer underflow in node-to-vector mapping count: need 4 bytes at offset 128, but only 2 available"},
      {"node map data cut", [](auto& b) { b.resize(132 + 15); },
       "Buffer underflow in node-to-vector mapping data: need 16 bytes at offset 132, but only 15 available"},
      {"location count cut", [](auto& b) { b.resize(148 + 1); },
       "Buffer underflow in vector-to-location mapping count: need 4 bytes at offset 148, but only 1 available"},
      {"location data cut", [](auto& b) { b.resize(152 + 8); },
       "Buffer underflow in vector-to-location mapping data: need 16 bytes at offset 152, but only 8 available"},
      // 3 bytes: no float read, so the bitmap and the counts are read 8 bytes early.
      {"data length not a multiple of 4", [](auto& b) { b[108] = 3; },
       "Buffer underflow in node-to-vector mapping data: need 17045651456 bytes at offset 124, but only 44 available"},
      {"huge fragment count", [](auto& b) { b[24] = 0xff, b[25] = 0xff, b[26] = 0xff, b[27] = 0xff; },
       "Buffer underflow in fragment 2 header: need 32 bytes at offset 160, but only 8 available"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.edit(b);
    auto r = read_vec1(b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  struct Ok {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // These edits are accepted: metric 0x100 has a low byte of 0 and reads as cosine, state 7 reads
  // as sealed, and a normalise value of 2 reads as off. Byte 72 is 4 bytes into the fragment
  // header at 68.
  const Ok oks[] = {{"metric 0x100", 9, 1}, {"state 7", 72, 7}, {"normalise 2", 20, 2}};
  for (const Ok& o : oks) {
    std::vector<uint8_t> b = good;
    b[o.at] = o.value;
    auto r = read_vec1(b);
    ASSERT_TRUE(r) << o.name << ": " << r.error().to_string();
    if (o.at == 9) {
      EXPECT_EQ(r->config.metric, DistanceMetric::Cosine);
    }
    if (o.at == 72) {
      EXPECT_EQ(r->fragments[0].state, FragmentState::Sealed);
    }
    if (o.at == 20) {
      EXPECT_FALSE(r->config.normalize_on_insert);
    }
  }
}

// Vector i takes the data bytes from offsets[i] up to offsets[i + 1], so n vectors need n + 1
// offsets.
TEST(SnapshotVectors, ReadVectorErrors) {
  auto u64s = [](std::vector<uint64_t> v) {
    std::vector<uint8_t> b(v.size() * 8);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  };
  const std::vector<uint8_t> data(16, 0);
  struct Case {
    std::vector<uint64_t> offsets;
    uint64_t index;
    const char* text;
  };
  // Two offsets describe one vector, so index 1 is out of range. For UINT64_MAX, index + 1 wraps
  // to 0, and a bounds test on that sum would let it through.
  const Case cases[] = {
      {{0, 8}, 1, "Invalid snapshot: Vector index out of range: 1"},
      {{8, 4}, 0, "Invalid snapshot: Vector range invalid for idx=0: start=8, end=4, data_len=16"},
      {{0, 20}, 0, "Invalid snapshot: Vector range invalid for idx=0: start=0, end=20, data_len=16"},
      {{0, 6}, 0, "Invalid snapshot: Vector byte length is not multiple of 4 for idx=0: 6"},
      {{0, 0}, UINT64_MAX, "Invalid snapshot: Vector index out of range: 18446744073709551615"},
  };
  for (const Case& c : cases) {
    auto r = snapshot_vectors::read_vector(u64s(c.offsets), data, c.index);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // Equal neighbouring offsets are valid and give an empty vector; the next one spans 8 bytes, two
  // floats.
  auto ok = snapshot_vectors::read_vector(u64s({0, 0, 8}), data, 0);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
  EXPECT_EQ(snapshot_vectors::read_vector(u64s({0, 0, 8}), data, 1)->size(), 2u);
}

}  // namespace
}  // namespace zentoq::vector
