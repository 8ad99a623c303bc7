// manifest.json: the exact bytes of a new sidecar, tolerant reading of hand-edited
// files, the checksum and version checks, the decode errors, and atomic replacement.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "files.h"
#include "platform/fault.h"
#include "platform/paths.h"
#include "replication/manifest.h"
#include "support/scratch_dir.h"

using namespace zentoq;
using namespace zentoq::replication;
using zentoq::test::ScratchDir;
using namespace zentoq::test;

namespace {

// Fixed bytes to compare the serializer against. The checksum covers the inner manifest object,
// and the log id is not part of it, which is why the same number serves with any id.
const std::string kFresh =
    R"({"version":1,"payload_crc32":635827088,"manifest":{"version":1,"epoch":1,"head_log_index":0,)"
    R"("retained_floor":0,"active_segment_id":1,"segments":[{"id":1,"start_log_index":1,"end_log_index":0,"size_bytes":0}]}})";

}  // namespace

// The envelope of `fresh`: the form without a log id, then the id as the last key.
std::string fresh_with_id(const std::string& id) {
  // Cuts the closing brace, adds the key and closes the object again. The id is pasted in
  // unchecked, so tests can also build envelopes with a bad one.
  return kFresh.substr(0, kFresh.size() - 1) + R"(,"log_id":")" + id + R"("})";
}

TEST(Manifest, FreshSidecarBytes) {
  const auto m = ReplicationManifest::fresh();
  // The inner object alone, without the log id. The wrapper with its version, checksum and keys
  // adds 51 bytes, which gives the 209 of the envelope checked below.
  EXPECT_EQ(m.serialize().size(), 158u);
  ASSERT_EQ(m.log_id.size(), 32u);
  EXPECT_EQ(m.log_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls give different ids, so a test comparing whole manifests or bytes must reuse one
  // value or clear the id.
  EXPECT_NE(ReplicationManifest::fresh().log_id, m.log_id);
  EXPECT_EQ(m.envelope_bytes(), fresh_with_id(m.log_id));
  ReplicationManifest bare = m;
  // An empty id drops the key altogether instead of writing an empty string.
  bare.log_id.clear();
  EXPECT_EQ(bare.envelope_bytes(), kFresh);
  EXPECT_EQ(kFresh.size(), 209u);
  ScratchDir dir;
  // Neither parent directory exists yet; store has to create both.
  const std::string path = dir.file("side/deeper/manifest.json");
  ASSERT_TRUE(ReplicationManifest::store(path, m));
  EXPECT_EQ(slurp(path), fresh_with_id(m.log_id));
  auto back = ReplicationManifest::load(path);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
  // The Part's form, without the key, loads with no id.
  auto plain = ReplicationManifest::decode(kFresh);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->log_id, "");
}

TEST(Manifest, LogIdIsCheckedAndOnlyInTheMapForm) {
  const std::string id = ReplicationManifest::fresh().log_id;
  std::string flipped = id;
  // Swapping one hex digit for another keeps length and alphabet valid, so only the check at the
  // end of the id can reject it.
  flipped[5] = flipped[5] == '0' ? '1' : '0';
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // The bad ids fail for different reasons: a wrong check twice, a wrong length, a number in place
  // of a string, and an id added as a fourth element of the sequence form, which has no place for
  // it.
  const Case cases[] = {
      {fresh_with_id(id), ""},
      {fresh_with_id(flipped),
       R"(Serialization error: decode replication manifest envelope: log_id must be 32 lower-case hex digits ending in their check, found ")" +
           flipped + "\""},
      {fresh_with_id(std::string(32, 'a')),
       "Serialization error: decode replication manifest envelope: log_id must be"},
      {fresh_with_id("abc"), "Serialization error: decode replication manifest envelope: log_id must be"},
      {kFresh.substr(0, kFresh.size() - 1) + R"(,"log_id":7})",
       "Serialization error: decode replication manifest envelope"},
      {"[1,635827088,[1,1,0,0,1,[[1,1,0,0]]],\"" + id + "\"]",
       "Serialization error: decode replication manifest envelope"},
  };
  for (const Case& c : cases) {
    auto m = ReplicationManifest::decode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.text << ": " << m.error().to_string();
      EXPECT_EQ(m->log_id, id);
    } else {
      ASSERT_FALSE(m) << c.text;
      // A prefix comparison, because several rows give just the start of the message.
      EXPECT_TRUE(m.error().to_string().starts_with(c.error)) << m.error().to_string();
    }
  }
}

TEST(Manifest, HandEditedFormsLoad) {
  // Both texts carry the checksum of kFresh though their bytes differ from it. It is therefore
  // computed over the decoded fields written out again, not over the text as found, and an unknown
  // key does not disturb it.
  const std::string cases[] = {
      // indentation, reordered keys, an unknown key of any shape
      "{\n  \"manifest\": {\n    \"segments\": [ {\"size_bytes\":0,\"end_log_index\":0,\"start_log_index\":1,\"id\":1} "
      "],\n"
      "    \"epoch\": 1, \"extra\": {\"a\":[1,2,null]}, \"version\": 1, \"head_log_index\": 0,\n"
      "    \"retained_floor\": 0, \"active_segment_id\": 1\n  },\n  \"payload_crc32\": 635827088,\n  \"version\": "
      "1\n}\n",
      // the sequence form of every record
      "[1,635827088,[1,1,0,0,1,[[1,1,0,0]]]]",
  };
  for (const auto& text : cases) {
    auto m = ReplicationManifest::decode(text);
    ASSERT_TRUE(m) << m.error().to_string();
    ReplicationManifest want = ReplicationManifest::fresh();
    // Neither text has a log id, while fresh() makes one up; without this the comparison would
    // fail.
    want.log_id.clear();
    EXPECT_EQ(*m, want);
  }
}

TEST(Manifest, ChangedValueIsCrcMismatch) {
  std::string text = kFresh;
  // Replaces nine characters by nine, so the JSON stays well formed and just the value disagrees
  // with the checksum.
  text.replace(text.find("\"epoch\":1"), 9, "\"epoch\":2");
  auto m = ReplicationManifest::decode(text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), DbErrorKind::CrcMismatch);
  // 0x25E5F390 is 635827088, the stored number of kFresh, in hex. The computed half is left open.
  EXPECT_TRUE(m.error().to_string().starts_with("CRC mismatch: stored 0x25E5F390, computed 0x"))
      << m.error().to_string();
}

TEST(Manifest, VersionChecks) {
  // Envelope version 2 fails before the checksum (which is also wrong here) is looked at.
  std::string env2 = kFresh;
  // The first 12 characters are the opening brace and the outer version, so the inner version
  // stays 1.
  env2.replace(0, 12, "{\"version\":2");
  env2.replace(env2.find("635827088"), 9, "1");
  auto m = ReplicationManifest::decode(env2);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "Version mismatch: file requires version 2, we support 1");
  // An inner version 2 loads (its checksum recomputed).
  ReplicationManifest inner = ReplicationManifest::fresh();
  // envelope_bytes computes the checksum from the changed value, so nothing but the version
  // differs from a normal file. The outer version decides whether a file is readable; the inner
  // one is passed through.
  inner.version = 2;
  auto back = ReplicationManifest::decode(inner.envelope_bytes());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->version, 2u);
}

// Rows with a wrong checksum of 1 still report a decode error: the structure is judged before the
// checksum is compared.
TEST(Manifest, DecodeErrors) {
  const std::string prefix = "Serialization error: decode replication manifest envelope: ";
  struct Case {
    std::string text;
    std::string message;
  };
  // With a one-digit checksum the inner text starts at column 44. For `"version":1,"epoch":-1` the
  // number takes columns 64 and 65, and the error names 65, its last character. Changing this
  // wrapper shifts the expected columns.
  const auto env = [](const std::string& crc, const std::string& inner) {
    return R"({"version":1,"payload_crc32":)" + crc + R"(,"manifest":{)" + inner + "}}";
  };
  const Case cases[] = {
      {kFresh + "x", "trailing characters at line 1 column 210"},
      {env("1", R"("version":1,"epoch":1,"head_log_index":0,"retained_floor":0,"active_segment_id":1)"),
       "missing field `segments` at line 1 column 125"},
      {env("1", R"("version":1,"epoch":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 65"},
      {env("1", R"("version":1,"epoch":1.5)"), "invalid type: floating point `1.5`, expected u64 at line 1 column 66"},
      {env("1", R"("version":1,"epoch":1e3)"),
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 66"},
      {env("1", R"("version":4294967296)"), "invalid value: integer `4294967296`, expected u32 at line 1 column 63"},
      {env("4294967296", ""), "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {env("1", R"("version":1,"epoch":18446744073709551616)"), ""},
      {env("1", R"("version":1,"epoch":1,"epoch":1)"), "duplicate field `epoch` at line 1 column 72"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {env("1", R"("version":1,"epoch":1,"head_log_index":0,"retained_floor":0,"active_segment_id":1,"segments":{})"),
       "invalid type: map, expected a sequence at line 1 column 136"},
      {env("1", R"("version":1,"epoch":1,"head_log_index":0,"retained_floor":0,"active_segment_id":1,"segments":[7])"),
       "invalid type: integer `7`, expected struct SegmentMeta at line 1 column 138"},
      {"7", "invalid type: integer `7`, expected struct ManifestEnvelope at line 1 column 1"},
      {R"({"version":1,"payload_crc32":1,"manifest":"x"})", ""},
  };
  for (const auto& c : cases) {
    auto m = ReplicationManifest::decode(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().kind(), DbErrorKind::Serialization) << c.text;
    const std::string got = m.error().to_string();
    ASSERT_TRUE(got.starts_with(prefix)) << got;
    // An empty message means the wording is not pinned down; some text must still follow the
    // prefix.
    if (!c.message.empty()) {
      EXPECT_EQ(got.substr(prefix.size()), c.message) << c.text;
    } else {
      EXPECT_GT(got.size(), prefix.size()) << c.text;
    }
  }
}

TEST(Manifest, MissingFileIsIo) {
  ScratchDir dir;
  auto m = ReplicationManifest::load(dir.file("manifest.json"));
  ASSERT_FALSE(m);
  // The kind separates a file that cannot be read from one that cannot be decoded, which gives
  // Serialization.
  EXPECT_EQ(m.error().kind(), DbErrorKind::Io);
}

TEST(Manifest, ActiveEntryRepair) {
  ReplicationManifest m;
  m.head_log_index = 9;
  m.active_segment_id = 4;
  m.ensure_active_entry();
  ASSERT_EQ(m.segments.size(), 1u);
  // The missing entry is added as an empty segment: it starts at head + 1 = 10, ends at the head,
  // 9, and has size 0. A start one above the end is how a segment without frames is written, as in
  // kFresh.
  EXPECT_EQ(m.segments[0], (SegmentMeta{4, 10, 9, 0}));
  // A second call finds the entry and adds nothing.
  m.ensure_active_entry();
  EXPECT_EQ(m.segments.size(), 1u);
  ReplicationManifest top;
  // Head + 1 would wrap to 0 here; the start stays at the maximum instead.
  top.head_log_index = UINT64_MAX;
  top.ensure_active_entry();
  EXPECT_EQ(top.segments[0].start_log_index, UINT64_MAX);
}

TEST(Manifest, FailedReplaceKeepsTarget) {
  using namespace zentoq::platform;
  ScratchDir dir;
  const std::string path = dir.file("manifest.json");
  ASSERT_TRUE(ReplicationManifest::store(path, ReplicationManifest::fresh()));
  ReplicationManifest next = ReplicationManifest::fresh();
  next.head_log_index = 5;
  struct Row {
    IoOp op;
    FaultAction action;
    bool replaced;
  };
  // The rename is the dividing line. A failure up to it leaves the old file in place; a failed
  // directory sync comes after it, so store reports an error although the new content is already
  // visible.
  const Row rows[] = {
      {IoOp::Write, FaultAction::ShortWrite, false}, {IoOp::Write, FaultAction::Fail, false},
      {IoOp::Sync, FaultAction::Fail, false},        {IoOp::Rename, FaultAction::Fail, false},
      {IoOp::DirSync, FaultAction::Fail, true},
  };
  ReplicationManifest first = ReplicationManifest::fresh();
  // Without an id the stored bytes equal kFresh, which the final comparison relies on.
  first.log_id.clear();
  for (const auto& row : rows) {
    // Puts the old content back for each row, so no row depends on what the one before it left
    // behind.
    ASSERT_TRUE(ReplicationManifest::store(path, first));
    FaultPlan plan;
    plan.on_io = [&](const IoEvent& ev) {
      FaultDecision d;
      if (ev.op == row.op) {
        d.action = row.action;
        d.error_number = 28;  // ENOSPC
        d.short_bytes = 10;
      }
      return d;
    };
    install_fault_plan(std::move(plan));
    auto st = ReplicationManifest::store(path, next);
    // Must come before the next row, whose first store has to succeed.
    clear_fault_plan();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), DbErrorKind::Io);
    EXPECT_EQ(slurp(path), row.replaced ? next.envelope_bytes() : kFresh) << static_cast<int>(row.op);
  }
}

TEST(Manifest, DamagedFileIsLeftAlone) {
  ScratchDir dir;
  const std::string path = dir.file("manifest.json");
  // Cuts the 209-byte envelope in the middle. A failed load must neither rewrite nor remove the
  // file, so the damaged bytes stay available.
  const std::string damaged = kFresh.substr(0, 100);
  spit(path, damaged);
  EXPECT_FALSE(ReplicationManifest::load(path));
  EXPECT_EQ(slurp(path), damaged);
}

// Pins down a limit of the stamp: it is taken from file metadata, so a rewrite that keeps length
// and times compares equal.
TEST(FileStamp, SameLengthAndTimeIsNotNoticed) {
  ScratchDir dir;
  const std::string path = dir.file("manifest.json");
  spit(path, "aaaa");
  auto before = FileStamp::read(path);
  ASSERT_TRUE(before);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  spit(path, "bbbb");
  // Puts back the access and modification times read before the rewrite, to the nanosecond. Since
  // spit truncates in place, the file also keeps its inode.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto after = FileStamp::read(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, *after);
  // One more byte changes the length, so the stamps differ even if the clock has not visibly moved
  // on.
  spit(path, "bbbbb");
  EXPECT_NE(*before, *FileStamp::read(path));
  EXPECT_FALSE(FileStamp::read(dir.file("missing")));
}
