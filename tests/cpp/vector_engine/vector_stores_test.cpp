// The engine's vector stores: the section-27 index reader, the rebuild from vector
// properties, loading on demand (also while the image is replaced), WAL replay, and crash
// safety of vector commits.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/single_file/vector_store_set.h"
#include "support/engine_fixture.h"
#include "vector/distance/distance.h"
#include "vector/ivf/serialize/vec1.h"

namespace zentoq {
namespace {

using test::ScratchDir;
namespace sv = vector::snapshot_vectors;

// A new database file whose image holds the given vector store sections.
void install_store_sections(const ScratchDir& dir, sv::StoreSections sections) {
  // Opening and closing first creates a valid database file; the snapshot installed afterwards
  // carries just the two store sections.
  test::close_ok(test::open_ok(dir.file()));
  SnapshotBuildInput in;
  in.vector_store_index = std::move(sections.index);
  in.vector_store_blob = std::move(sections.blob);
  test::install_snapshot(dir.file(), std::move(in));
}

// Layout: a 4-byte count, then 20 bytes per entry with the key at +0, the offset at +4 and the
// length at +12. The count is passed apart from the entries so that a test can make them disagree.
// memcpy is used because the 8-byte fields are not all aligned.
std::vector<uint8_t> index_bytes(uint32_t count, std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> entries) {
  std::vector<uint8_t> b(4 + 20 * entries.size());
  std::memcpy(b.data(), &count, 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    auto [k, o, l] = entries[i];
    std::memcpy(b.data() + 4 + 20 * i, &k, 4);
    std::memcpy(b.data() + 8 + 20 * i, &o, 8);
    std::memcpy(b.data() + 16 + 20 * i, &l, 8);
  }
  return b;
}

// Builds an image and parses it straight back. The parsed snapshot is given the byte buffer by
// move, so it does not point into a local of this function.
Result<Snapshot> image_with(std::vector<uint8_t> index, std::vector<uint8_t> blob,
                            std::vector<SnapshotNodeRecord> nodes = {}) {
  SnapshotBuildInput in;
  in.nodes = std::move(nodes);
  in.vector_store_index = std::move(index);
  in.vector_store_blob = std::move(blob);
  auto bytes = writer::build_snapshot(std::move(in));
  if (!bytes) return fail(bytes.error());
  return reader::parse_snapshot(SharedBytes::of_vector(std::move(*bytes)), 0);
}

TEST(VectorStoreIndex, ReaderTexts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> index;
    size_t blob;
    const char* text;
  };
  // Each case trips a different check. Truncated: two entries need 4 + 2 * 20 = 44 bytes, but one
  // gives 24. Overflow: 5 + UINT64_MAX wraps to 4, which would pass a plain comparison with the
  // blob size 8. Out of bounds: 4 + 5 = 9. Duplicate: the two ranges are valid and disjoint, and
  // just the key repeats.
  const Case cases[] = {
      {"blob missing", index_bytes(0, {}), 0,
       "Invalid snapshot: Vector store index present but vector store blob section is missing"},
      {"too small", {1, 0}, 8, "Invalid snapshot: Vector store index section too small"},
      {"truncated", index_bytes(2, {{1, 0, 4}}), 8,
       "Invalid snapshot: Vector store index truncated: expected at least 44 bytes, found 24"},
      {"overflow", index_bytes(1, {{1, 5, UINT64_MAX}}), 8,
       "Invalid snapshot: Vector store entry 0 overflow: offset=5, len=18446744073709551615"},
      {"out of bounds", index_bytes(2, {{1, 0, 4}, {2, 4, 5}}), 8,
       "Invalid snapshot: Vector store entry 1 out of bounds: 4..9 exceeds blob size 8"},
      {"duplicate", index_bytes(2, {{3, 0, 4}, {3, 4, 4}}), 8,
       "Invalid snapshot: Duplicate vector store entry for prop key 3"},
  };
  for (const Case& c : cases) {
    auto snap = image_with(c.index, std::vector<uint8_t>(c.blob, 0));
    // Parsing accepts these images; the bad index is reported when read_index looks at it, so the
    // two steps are asserted apart.
    ASSERT_TRUE(snap) << c.name << ": " << snap.error().to_string();
    auto r = sv::read_index(*snap);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  // Eight zero bytes make a valid range but are far too short for a manifest header, so the error
  // comes from decoding and is wrapped with the key.
  auto snap = image_with(index_bytes(1, {{4, 0, 8}}), std::vector<uint8_t>(8, 0));
  ASSERT_TRUE(snap);
  auto r = sv::read_store(*snap, 4, {4, 0, 8});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Invalid snapshot: Failed to deserialize vector store for prop key 4: Buffer underflow in manifest header: "
            "need 68 bytes at offset 0, but only 8 available");
  // The entry is passed by hand and never went through read_index, which shows that read_store
  // checks the range against the blob itself: 4 + 8 = 12 exceeds 8.
  r = sv::read_store(*snap, 4, {4, 4, 8});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Invalid snapshot: Vector store entry for prop key 4 out of bounds: 4..12 exceeds blob size 8");
}

// A node whose vector sits in property key 2, the key that the rebuilt store is looked up by.
SnapshotNodeRecord vector_node(uint64_t id, std::vector<float> v) {
  SnapshotNodeRecord n;
  n.id = id;
  n.props.emplace(2, PropertyValue::of_vector(std::move(v)));
  return n;
}

TEST(VectorStoreRebuild, FromVectorPropertiesInNodeOrderSkippingRefusals) {
  SnapshotBuildInput in;
  // The nodes are listed as 1, 0, 2, 3, yet node 0 must get vector id 0 and set the dimension to
  // 4. Node 2 then fails on its length of 3, and node 3 because a zero vector has no direction to
  // normalise. No store sections are given, so load has to build from the properties.
  in.nodes = {vector_node(1, {0, 0, 3, 4}), vector_node(0, {1, 0, 0, 0}), vector_node(2, {1, 2, 3}),
              vector_node(3, {0, 0, 0, 0})};
  auto bytes = writer::build_snapshot(std::move(in));
  ASSERT_TRUE(bytes);
  auto snap = reader::parse_snapshot(SharedBytes::of_vector(std::move(*bytes)), 0);
  ASSERT_TRUE(snap);
  ::testing::internal::CaptureStderr();
  auto loaded = sv::load(*snap);
  // The capture is ended before the assertion on loaded, so an early return cannot leave stderr
  // redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->stores.size(), 1u);
  const auto& store = loaded->stores.at(2);
  EXPECT_EQ(store.config.dimensions, 4u);
  EXPECT_EQ(store.node_to_vector.at(0), 0u);
  EXPECT_EQ(store.node_to_vector.at(1), 1u);
  // The stored vector is normalised: {0, 0, 3, 4} has norm 5.
  EXPECT_EQ(store.vector_for_node(1), (std::vector<float>{0, 0, 0.6f, 0.8f}));
  EXPECT_EQ(
      err,
      "Warning: Skipped vector property while rebuilding vector stores: Vector dimension mismatch for prop key 2: "
      "expected 4, got 3\n"
      "Warning: Skipped vector property while rebuilding vector stores: Failed to insert vector for node 3 (prop 2): "
      "Invalid vector: Vector is all zeros\n");
}

// A file whose snapshot holds stores for keys 1, 2 and 3 (lazy at open).
void three_stores(const std::string& path) {
  // The checkpoint matters: it moves the stores into the snapshot. Vectors left in the WAL would
  // be replayed at the next open, and replay loads the stores it touches.
  auto db = test::open_ok(path);
  ASSERT_TRUE(db->begin());
  for (uint32_t key = 1; key <= 3; ++key) {
    ASSERT_TRUE(db->set_node_vector(10, key, std::vector<float>{1, float(key)}));
  }
  ASSERT_TRUE(db->commit());
  ASSERT_TRUE(db->checkpoint());
  test::close_ok(std::move(db));
}

// Counts the stores in memory; keys still waiting in the snapshot are not in this map.
size_t loaded_count(const SingleFileDb& db) {
  return db.vector_stores().read([](const vector::VectorStoreMap& m) { return m.size(); });
}

TEST(LazyVectorStores, OnlyTheUsedKeyIsLoadedAndTwoThreadsEndWithOneStore) {
  ScratchDir dir;
  three_stores(dir.file());
  auto db = test::open_ok(dir.file());
  EXPECT_EQ(db->lazy_vector_store_keys(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(loaded_count(*db), 0u);
  // A plain lookup is enough to load the store: key 2 moves from the lazy list to the loaded map,
  // and keys 1 and 3 stay where they are.
  EXPECT_TRUE(db->has_node_vector(10, 2));
  EXPECT_EQ(db->lazy_vector_store_keys(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(loaded_count(*db), 1u);
  std::vector<std::jthread> threads;
  // Four threads ask for the same key at once. Each must see success, whichever of them does the
  // read.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(db->ensure_vector_store_loaded(3)); });
  // Destroying a jthread joins it, so the checks below run after the four loads have finished.
  threads.clear();
  EXPECT_EQ(db->lazy_vector_store_keys(), (std::vector<uint32_t>{1}));
  // Keys 2 and 3, one store each; the race added no second store.
  EXPECT_EQ(loaded_count(*db), 2u);
  EXPECT_TRUE(db->has_node_vector(10, 3));
}

TEST(LazyVectorStores, ReplayLoadsOnlyTheKeysItsRecordsName) {
  ScratchDir dir;
  three_stores(dir.file());
  {
    auto db = test::open_ok(dir.file());
    ASSERT_TRUE(db->begin());
    // Committed after the last checkpoint, so at the next open this vector comes from the WAL
    // while node 10 comes from the snapshot.
    ASSERT_TRUE(db->set_node_vector(11, 2, std::vector<float>{0, 1}));
    ASSERT_TRUE(db->commit());
    test::close_ok(std::move(db));
  }
  auto db = test::open_ok(dir.file());
  EXPECT_EQ(db->lazy_vector_store_keys(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(loaded_count(*db), 1u);
  auto v = db->get_node_vector(11, 2);
  ASSERT_TRUE(v);
  // {0, 1} already has length 1, so normalisation gives back the same values.
  EXPECT_EQ(**v, (std::vector<float>{0, 1}));
  // Node 10 is still found, so replay inserted into the store read from the snapshot and did not
  // start an empty one for key 2.
  EXPECT_TRUE(db->has_node_vector(10, 2));
}

TEST(LazyVectorStores, ASnapshotReloadMakesTheStoresLazyAgainInTheNewImage) {
  ScratchDir dir;
  three_stores(dir.file());
  auto db = test::open_ok(dir.file());
  EXPECT_TRUE(db->has_node_vector(10, 1));
  ASSERT_TRUE(db->checkpoint());
  // The checkpoint has loaded keys 2 and 3 as well, since the new image must hold the stores
  // nobody had used yet.
  EXPECT_TRUE(db->lazy_vector_store_keys().empty());
  ASSERT_TRUE(db->reload_snapshot());
  EXPECT_EQ(db->lazy_vector_store_keys(), (std::vector<uint32_t>{1, 2, 3}));
  // The reload drops the loaded stores too, so the next lookup reads from the new image and not
  // from an old copy.
  EXPECT_EQ(loaded_count(*db), 0u);
  auto v = db->get_node_vector(10, 3);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->size(), 2u);
}

TEST(LazyVectorStores, AFailedLoadStaysLazy) {
  ScratchDir dir;
  {
    vector::VectorStoreMap stores;
    stores.emplace(5, vector::VectorManifest(vector::VectorStoreConfig::engine_default(2)));
    ASSERT_TRUE(stores.at(5).insert(1, std::vector<float>{1, 0}));
    auto sections = sv::write_sections(stores);
    // The sections are valid until this byte is changed, so the index still reads well and the
    // fault shows up when the store is decoded.
    sections.blob[8] = 3;  // metric 3
    install_store_sections(dir, std::move(sections));
  }
  auto db = test::open_ok(dir.file());
  // The second pass proves that a failure does not use up the lazy entry: the same error comes
  // back, where a dropped entry would look like a key without a store.
  for (int i = 0; i < 2; ++i) {
    auto st = db->ensure_vector_store_loaded(5);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(),
              "Invalid snapshot: Failed to deserialize vector store for prop key 5: Invalid metric value: 3. "
              "Expected 0 (cosine), 1 (euclidean), or 2 (dot)");
    EXPECT_EQ(db->lazy_vector_store_keys(), (std::vector<uint32_t>{5}));
    EXPECT_FALSE(db->has_node_vector(1, 5));
  }
  ASSERT_TRUE(db->begin());
  // An insert must fail too. Starting a fresh store for key 5 would hide the vectors that are
  // still in the snapshot.
  EXPECT_FALSE(db->set_node_vector(2, 5, std::vector<float>{1, 1}));
  ASSERT_TRUE(db->rollback());
  // A checkpoint writes a whole new image and would lose key 5 if it went on without that store,
  // so it has to report the failure.
  EXPECT_FALSE(db->checkpoint());
}

// A store whose vector ids are spent refuses a commit that would insert into it, before
// its Commit record: the vectors of other nodes stay theirs, before and after a reopen.
// A checkpoint that replaces the image while a lazy store is read (between the lookup of
// its entry and the read) leaves the set with the new image's entry: the read for the old
// entry decoded the new image's bytes at the old place and is not installed, the new
// entry is not dropped, and the store is read again from it. Each read gives a store whose
// dimensions tell which entry it was read for.
TEST(VectorStoreLazyLoad, AnImageReplacedDuringTheReadIsReadAgain) {
  // The loader needs the set that it is itself passed to, so it goes through this pointer, which
  // must be assigned before the first load.
  VectorStoreSet* set_ptr = nullptr;
  std::vector<uint64_t> offsets_read;
  VectorStoreSet set(
      [&](uint32_t key_id, const vector::VectorStoreIndexEntry& entry) -> Result<vector::VectorManifest> {
        offsets_read.push_back(entry.offset);
        // Just the first read replaces the image. Doing so on each read would make every result
        // stale, and the retry could not settle.
        if (offsets_read.size() == 1) {
          vector::LoadedVectorStores next;
          next.lazy[key_id] = vector::VectorStoreIndexEntry{key_id, 200, 64};
          set_ptr->replace(std::move(next), {});
        }
        vector::VectorStoreMap made;
        // The dimension marks the origin of the store: 3 for the old entry at offset 100, 2 for
        // the new one at offset 200.
        const uint64_t dims = entry.offset == 200 ? 2 : 3;
        EXPECT_TRUE(sv::store_for_key(made, key_id, dims).insert(1, std::vector<float>(dims, 1.0f)).has_value());
        return std::move(made.at(key_id));
      });
  set_ptr = &set;
  vector::LoadedVectorStores first;
  first.lazy[7] = vector::VectorStoreIndexEntry{7, 100, 64};
  set.replace(std::move(first), {});

  EXPECT_TRUE(set.ensure_loaded(7).has_value());
  // The old entry is read once, its result thrown away, and the new entry read once.
  EXPECT_EQ(offsets_read, (std::vector<uint64_t>{100, 200}));
  EXPECT_TRUE(set.lazy_keys().empty());
  const uint64_t dims = set.read([](const vector::VectorStoreMap& m) -> uint64_t {
    const vector::VectorManifest* s = sv::find_store(m, 7);
    return s ? s->config.dimensions : 0;
  });
  // A 3 here would mean that the stale store was installed; 0 would mean that no store was.
  EXPECT_EQ(dims, 2u);
}

// The vector ids run out while the database is in use. The refusal must come at commit and leave
// nothing behind in memory, in the WAL or in a later image.
TEST(VectorStoreIds, ACommitPastTheLastIdIsRefused) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  ScratchDir dir;
  {
    vector::VectorStoreMap stores;
    stores.emplace(5, vector::VectorManifest(vector::VectorStoreConfig::engine_default(2)));
    ASSERT_TRUE(stores.at(5).insert(1, std::vector<float>{1, 0}));
    // One id is left to give: node 2 takes kMax - 1, the counter reaches kMax, and from then on
    // inserts are refused.
    stores.at(5).next_vector_id = kMax - 1;
    install_store_sections(dir, sv::write_sections(stores));
  }
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db->begin());
  ASSERT_TRUE(db->set_node_vector(2, 5, std::vector<float>{0, 1}));
  ASSERT_TRUE(db->commit());
  // Two nodes are tried, so the second attempt also shows that a refused commit ends its
  // transaction and that begin works again.
  for (const uint64_t node : {3, 4}) {
    ASSERT_TRUE(db->begin());
    // Setting the vector still succeeds; the shortage is noticed at commit.
    ASSERT_TRUE(db->set_node_vector(node, 5, std::vector<float>{1, 1}));
    auto c = db->commit();
    EXPECT_EQ(c ? "committed" : c.error().to_string(),
              fmt::format("Internal error: Failed to apply vector insert during commit for node {} (prop 5): "
                          "Invariant violation: vector ids exhausted",
                          node));
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto one = db->get_node_vector(1, 5);
    auto two = db->get_node_vector(2, 5);
    // A failed lookup is replaced by an empty vector, so it shows as a mismatch and an error
    // result is not dereferenced.
    EXPECT_EQ(one ? **one : std::vector<float>{}, (std::vector<float>{1, 0}));
    EXPECT_EQ(two ? **two : std::vector<float>{}, (std::vector<float>{0, 1}));
    EXPECT_FALSE(db->has_node_vector(3, 5));
    EXPECT_FALSE(db->has_node_vector(4, 5));
  };
  check("committed");
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file());
  // This state comes from WAL replay. Had a refused commit left its Commit record, replay would
  // try the insert again here.
  check("reopened");
  ASSERT_TRUE(db->checkpoint());
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file());
  // Now the stores come from the image written by the checkpoint, the third source that must
  // agree.
  check("after a checkpoint");
}

// Encodes the payload directly, so a test can log a vector that does not fit the store.
std::vector<uint8_t> set_vector_payload(uint64_t node, uint32_t key, std::vector<float> v) {
  std::vector<uint8_t> p;
  record::encode_set_node_vector(p, node, key, v);
  return p;
}

TEST(VectorReplay, AMismatchingRecordFailsTheOpen) {
  ScratchDir dir;
  {
    auto db = test::open_ok(dir.file());
    ASSERT_TRUE(db->begin());
    ASSERT_TRUE(db->set_node_vector(1, 3, std::vector<float>{1, 0, 0, 0}));
    ASSERT_TRUE(db->commit());
    ASSERT_TRUE(db->checkpoint());  // the store of key 3 waits lazily in the snapshot
    test::close_ok(std::move(db));
  }
  {
    // The records go into the file without passing through the engine: a complete transaction
    // whose vector has 3 elements, while the snapshot's store for key 3 has 4.
    test::RawFile f(dir.file());
    f.append(WalRecordType::Begin, 90);
    f.append(WalRecordType::SetNodeVector, 90, set_vector_payload(2, 3, {1, 2, 3}));
    f.append(WalRecordType::Commit, 90);
    f.commit_header();
  }
  // Opened directly and not through open_ok, because failure is the expected result. A committed
  // record that cannot be applied stops the open and is not skipped.
  auto r = SingleFileDb::open(dir.file(), test::small_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().to_string(),
      "Invalid WAL: Failed to apply vector insert during WAL replay for node 2 (prop 3): Vector dimension mismatch: "
      "expected 4, got 3");
}

// Crash safety: a child commits vectors (with checkpoints of both kinds in between) and
// acknowledges each commit through a pipe until it is killed; every acknowledged
// vector is there after reopening.
SingleFileOpenOptions crash_options(bool background) {
  // Parent and child use the same options, so the file is reopened as it was written. Full sync
  // mode is set for the commits that get acknowledged.
  SingleFileOpenOptions o = test::small_options(256 * 1024);
  o.sync_mode = SyncMode::Full;
  o.background_checkpoint = background;
  return o;
}

// Computed from i alone, so the parent can work out what the child stored. The first element is at
// least 1, so the vector is never all zeros.
std::vector<float> vec_of(uint64_t i) { return {1.0f + float(i % 7), float(i), -2.0f}; }

// Leaves through _exit alone, so the forked copy runs no destructors or exit handlers; the
// parent's scratch directory and test state are not cleaned up from here.
[[noreturn]] void vector_child(const std::string& path, int ack_fd, bool background) {
  auto opened = SingleFileDb::open(path, crash_options(background));
  if (!opened) ::_exit(2);
  SingleFileDb& db = **opened;
  for (uint64_t i = 0;; ++i) {
    if (!db.begin()) ::_exit(3);
    if (!db.set_node_vector(i, 4, vec_of(i))) ::_exit(0);
    // Commit 3 also deletes vector 2, commit 6 vector 5, and so on. Insert and delete share a
    // transaction, so they must survive together or not at all.
    if (i % 3 == 0 && i > 0 && !db.delete_node_vector(i - 1, 4)) ::_exit(0);
    if (!db.commit()) ::_exit(4);
    // Sent after commit has returned, so a number in the pipe stands for a finished commit. A
    // write this small is atomic on a pipe, so the reader gets whole numbers.
    if (::write(ack_fd, &i, sizeof i) != sizeof i) ::_exit(5);
    // Checkpoints follow commits 4, 9, 14 and so on, so a kill can also land inside one.
    if (i % 5 == 4) {
      if (!(background ? db.background_checkpoint() : db.checkpoint())) ::_exit(6);
    }
  }
}

// SIGKILL stops the process but not the kernel, so data already handed to the system survives. The
// test is about the order of writes, not about losing power.
TEST(VectorCrash, AcknowledgedVectorsSurviveAKill) {
  std::mt19937 rng(2020);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const bool background = round % 2;
    ScratchDir dir;
    // The file is created and closed before the fork, so the child does not inherit an open
    // database.
    test::close_ok(test::open_ok(dir.file(), crash_options(background)));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const size_t kill_after = std::uniform_int_distribution<size_t>(1, 30)(rng);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // Does not return, so the child cannot run on into the parent's checks.
      vector_child(dir.file(), fds[1], background);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end; otherwise the reads after the kill would
    // wait for ever instead of meeting end of file.
    std::vector<uint64_t> acks;
    uint64_t v;
    while (acks.size() < kill_after && ::read(fds[0], &v, sizeof v) == sizeof v) acks.push_back(v);
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting first makes sure the last writer is gone. The loop after it collects
    // acknowledgements sent between the last read and the kill, which count as promises too.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    while (::read(fds[0], &v, sizeof v) == sizeof v) acks.push_back(v);
    ::close(fds[0]);
    // An empty list would mean the child failed before its first commit; acks.back() below also
    // needs an element.
    ASSERT_FALSE(acks.empty());
    auto db = test::open_ok(dir.file(), crash_options(background));
    ASSERT_TRUE(db);
    for (uint64_t i : acks) {
      // Vector 2 counts as deleted once commit 3 is acknowledged. Vectors whose successor is not a
      // multiple of 3 are never deleted.
      const bool deleted = (i + 1) % 3 == 0 && std::find(acks.begin(), acks.end(), i + 1) != acks.end();
      auto got = db->get_node_vector(i, 4);
      if (deleted) {
        EXPECT_FALSE(got) << i;
        continue;
      }
      // The commit after the last acknowledged one deletes this vector and may have
      // reached the file before the kill stopped its acknowledgement: either is right.
      if ((i + 1) % 3 == 0 && i == acks.back() && !got) continue;
      ASSERT_TRUE(got) << i;
      std::vector<float> want = vec_of(i);
      // The store keeps normalised vectors, so the expected one goes through the same function and
      // can be compared exactly.
      vector::distance::normalize_in_place(want);
      EXPECT_EQ(**got, want) << i;
    }
  }
}

}  // namespace
}  // namespace zentoq
