// The log page and snapshot documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "files.h"
#include "replication/paths.h"
#include "replication/primary.h"
#include "replication/transport.h"
#include "support/scratch_dir.h"
#include "util/checksum.h"

using namespace zentoq;
using namespace zentoq::replication;
using zentoq::test::ScratchDir;
using namespace zentoq::test;

namespace {

// The value of a top-level string or null key of a compact document ("" for null).
std::string field(const std::string& doc, const std::string& key) {
  // The search text includes the opening quote, so "cursor" does not match inside "next_cursor".
  // It is a plain text search and the first hit wins, at whatever depth it stands.
  const std::string k = "\"" + key + "\":";
  const size_t at = doc.find(k);
  // A missing key gets its own marker, so it cannot pass for null, which is returned as an empty
  // string.
  if (at == std::string::npos) return "<missing>";
  const size_t v = at + k.size();
  if (doc.compare(v, 4, "null") == 0) return "";
  if (doc[v] == '"') return doc.substr(v + 1, doc.find('"', v + 1) - v - 1);
  // Numbers and booleans run up to the next comma or closing bracket, as in "eof":true, which
  // gives true.
  return doc.substr(v, doc.find_first_of(",}]", v) - v);
}

// When the key is missing, stoul throws on the "<missing>" marker and the test fails instead of
// counting zero frames.
size_t count_frames(const std::string& doc) { return std::stoul(field(doc, "frame_count")); }

// A primary with a known layout. Each commit of 52 bytes becomes a frame of 32 + 16 + 52 = 100
// bytes, and 300 bytes per segment hold three of them, so frame n starts at a multiple of 100.
// Pages are read from the sidecar directory, not through p, hence the flush after the appends.
// Members are destroyed in reverse order, so p goes before the directory it writes in.
struct Fixture {
  ScratchDir dir;
  std::unique_ptr<PrimaryReplication> p;
  std::string side;
  explicit Fixture(int frames, LogSync sync = LogSync::Full) {
    PrimaryOptions o;
    o.sync = sync;
    o.segment_max_bytes = 300;
    o.retention_min_entries = 0;
    auto r = PrimaryReplication::open(dir.file("g"), o);
    EXPECT_TRUE(r);
    p = std::move(*r);
    side = dir.file("g.replication");
    for (int i = 1; i <= frames; ++i) EXPECT_TRUE(p->append_commit(uint64_t(i), std::vector<uint8_t>(52, uint8_t(i))));
    EXPECT_TRUE(p->flush_segment());
  }
  Result<std::string> page(std::optional<std::string_view> cursor, uint64_t max_frames = 128,
                           uint64_t max_bytes = 1048576, bool payload = true) {
    return log_page_json(side, cursor, max_frames, max_bytes, payload);
  }
};

}  // namespace

TEST(LogPage, EmptyPage) {
  Fixture f(0);
  // The whole text is compared, so this also fixes the key order and the compact form. Without
  // frames the page is already at its end and has no next cursor.
  EXPECT_EQ(f.page(std::nullopt).value(),
            R"({"cursor":null,"eof":true,"epoch":1,"frame_count":0,"frames":[],"head_log_index":0,)"
            R"("next_cursor":null,"retained_floor":0,"total_bytes":0})");
}

TEST(LogPage, PagingUntilEof) {
  Fixture f(10);  // frames of 100 bytes, three per segment
  std::optional<std::string> cursor;
  std::vector<std::string> pages;
  // The bound ends the loop should eof never come; the page count below then fails the test.
  for (int guard = 0; guard < 20; ++guard) {
    auto page = f.page(cursor, 4);
    ASSERT_TRUE(page) << page.error().to_string();
    pages.push_back(*page);
    if (field(*page, "eof") == "true") break;
    cursor = field(*page, "next_cursor");
  }
  // Ten frames in pages of four are 1 to 4, 5 to 8 and 9 to 10. The first two pages cross from one
  // segment into the next.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(count_frames(pages[0]) + count_frames(pages[1]) + count_frames(pages[2]), 10u);
  EXPECT_EQ(count_frames(pages[2]), 2u);
  // A cursor is epoch, segment, byte offset and log index. Frame 4 is the first in segment 2, so
  // the position after it is byte 100, and the index names the last frame sent.
  EXPECT_EQ(field(pages[0], "next_cursor"), "1:2:100:4");
  EXPECT_NE(pages[0].find(R"({"bytes":100,"epoch":1,"log_index":1,"payload_base64":"UlBMMQEAAAAAAAAANAAAAA)"),
            std::string::npos)
      << pages[0];
  // Exactly max_frames left: one page with eof true.
  auto rest = f.page(std::string("1:3:0:6"), 4);
  ASSERT_TRUE(rest);
  // Index 6 leaves frames 7 to 10. The page is full and final at once, so eof cannot be derived
  // from a page being shorter than asked.
  EXPECT_EQ(count_frames(*rest), 4u);
  EXPECT_EQ(field(*rest, "eof"), "true");
}

TEST(LogPage, Budgets) {
  Fixture f(3);
  // A frame above the budget fails, also on a page already full by count.
  for (uint64_t max_frames : {1, 5}) {
    auto r = f.page(std::nullopt, max_frames, 99);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid query: max_bytes budget 99 is smaller than frame size 100");
  }
  // One 100-byte frame fits into 150 bytes and the count stops the page there. Two frames remain,
  // so eof is false.
  auto full = f.page(std::nullopt, 1, 150);
  ASSERT_TRUE(full);
  EXPECT_EQ(count_frames(*full), 1u);
  EXPECT_EQ(field(*full, "eof"), "false");
  auto by_bytes = f.page(std::nullopt, 10, 250);
  // The third frame would bring the total to 300, above 250. That ends the page without an error,
  // because each frame alone fits the budget.
  EXPECT_EQ(count_frames(*by_bytes), 2u);
  // The sum counts whole frames as stored, headers included, not the length of their base64 text.
  EXPECT_EQ(field(*by_bytes, "total_bytes"), "200");
}

TEST(LogPage, WithoutPayloadStillVerifies) {
  Fixture f(2);
  auto page = f.page(std::nullopt, 128, 1048576, false);
  ASSERT_TRUE(page);
  // The search text includes the quote that opens a string value, so it finds only a payload that
  // was really sent.
  EXPECT_EQ(page->find("payload_base64\":\""), std::string::npos);
  std::string bytes = slurp(f.side + "/" + segment_file_name(1));
  // The second frame starts at byte 100 and its payload at 132, so byte 150 lies in the payload
  // and the header stays intact.
  bytes[150] ^= 1;
  {
    std::ofstream(f.side + "/" + segment_file_name(1), std::ios::binary | std::ios::trunc) << bytes;
  }
  auto bad = f.page(std::nullopt, 128, 1048576, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DbErrorKind::CrcMismatch);
}

// A damaged or cut payload fails the page alike whether the payload is sent or only
// passed over.
TEST(LogPage, DamagedPayloadFailsWithAndWithoutPayload) {
  struct Case {
    bool payload;
    bool cut;  // the file ends inside the second frame's payload, else a payload byte is flipped
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
    Fixture f(2);
    const std::string path = f.side + "/" + segment_file_name(1);
    std::string bytes = slurp(path);
    if (c.cut)
      bytes.resize(150);
    else
      bytes[150] ^= 1;
    {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    auto bad = f.page(std::nullopt, 128, 1048576, c.payload);
    ASSERT_FALSE(bad) << c.payload << c.cut;
    if (c.cut) {
      EXPECT_EQ(bad.error().kind(), DbErrorKind::InvalidReplicationState);
      // The frame would run to byte 200 but the file ends at 150. The message gives the frame's
      // start, byte 100, not the place of the cut.
      EXPECT_NE(bad.error().text().find("replication frame truncated in segment 1 at byte 100"), std::string::npos)
          << bad.error().text();
    } else {
      EXPECT_EQ(bad.error().kind(), DbErrorKind::CrcMismatch);
    }
  }
}

// A damaged frame header fails the page with the segment and the frame's offset where
// the text can carry them; the frames before it are not sent.
TEST(LogPage, DamagedFrameHeaderFailsThePage) {
  struct Case {
    size_t at;  // byte of the second frame's header (which starts at byte 100)
    std::string bytes;
    DbErrorKind kind;
    std::string text;  // the display text
  };
  // Offsets are 100 plus the field's place in the header: magic 0, version 4, flags 6, payload
  // length 24. Values with zero bytes need the explicit string length, or they would end at the
  // first zero. The version and limit texts carry no segment or offset.
  const Case cases[] = {
      {100, "XLOG", DbErrorKind::InvalidReplicationState,
       "Invalid replication state: invalid replication frame magic 0x474F4C58 in segment 1 at byte 100"},
      {104, std::string("\x02\x00", 2), DbErrorKind::VersionMismatch,
       "Version mismatch: file requires version 2, we support 1"},
      {106, std::string("\x02\x00", 2), DbErrorKind::InvalidReplicationState,
       "Invalid replication state: unsupported replication frame flags 0x0002 in segment 1 at byte 100"},
      {124, std::string("\x01\x00\x00\x04", 4), DbErrorKind::InvalidReplicationState,
       "Invalid replication state: frame payload exceeds limit: 67108865"},
  };
  for (const Case& c : cases) {
    Fixture f(2);
    const std::string path = f.side + "/" + segment_file_name(1);
    std::string bytes = slurp(path);
    bytes.replace(c.at, c.bytes.size(), c.bytes);
    {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    auto bad = f.page(std::nullopt);
    // Recording the failure and going on lets the remaining cases run, and error() is not called
    // on a page that succeeded.
    if (bad) {
      ADD_FAILURE() << "byte " << c.at << ": " << *bad;
      continue;
    }
    EXPECT_EQ(bad.error().kind(), c.kind) << c.at;
    EXPECT_EQ(bad.error().to_string(), c.text) << c.at;
  }
}

TEST(LogPage, Cursors) {
  Fixture f(1);
  struct Case {
    std::optional<std::string> cursor;
    std::string echo;   // expected cursor echo, "" for null
    std::string error;  // expected error display
  };
  // An accepted cursor is echoed from its parsed numbers, so 007 returns as 7. Blank and empty
  // cursors count as none. The first row also shows that an epoch and an index beyond this log are
  // not errors.
  const Case cases[] = {
      {"007:1:0:5", "7:1:0:5", ""},
      {" \t ", "", ""},
      {"", "", ""},
      {std::nullopt, "", ""},
      {"1:2:3", "",
       "Invalid replication state: invalid cursor: invalid replication identifier (log_index missing): 1:2:3"},
      {"1:2:3:4:", "", "Invalid replication state: invalid cursor: invalid cursor format: 1:2:3:4:"},
      {"1:x:3:4", "", "Invalid replication state: invalid cursor: invalid segment_id: x"},
  };
  for (const auto& c : cases) {
    auto page = f.page(c.cursor ? std::optional<std::string_view>(*c.cursor) : std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(page) << page.error().to_string();
      EXPECT_EQ(field(*page, "cursor"), c.echo);
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().to_string(), c.error);
    }
  }
}

// A hand-made sidecar: epoch 5, frames 10 and 11 in segment 1, segment 2 missing.
TEST(LogPage, LogIndexOutranksSegmentAndMissingSegmentSkipped) {
  ScratchDir dir;
  const std::string side = dir.file("side");
  ReplicationManifest m;
  m.epoch = 5;
  m.head_log_index = 12;
  m.active_segment_id = 3;
  // Each entry holds the segment id, first and last log index and byte length. Segment 1 has two
  // 48-byte frames, 96 bytes. Segment 3 is active and still empty, so its first index, 13, is one
  // above its last.
  m.segments = {{1, 10, 11, 96}, {2, 12, 12, 48}, {3, 13, 12, 0}};
  ASSERT_TRUE(ReplicationManifest::store(side + "/manifest.json", m));
  std::string bytes;
  for (uint64_t idx : {10, 11}) {
    ReplicationFrameHeader h;
    h.flags = 1;
    h.epoch = 5;
    h.log_index = idx;
    h.payload_len = 16;
    const auto hb = h.encode();
    const auto pb = encode_commit_payload_header(idx, 0);
    bytes.append(hb.begin(), hb.end());
    bytes.append(pb.begin(), pb.end());
  }
  {
    std::ofstream(side + "/" + segment_file_name(1), std::ios::binary) << bytes;
  }
  // The cursor names segment 9, which the manifest does not list. Its index 10 decides, so reading
  // goes on at frame 11 in segment 1.
  auto page = log_page_json(side, "5:9:0:10", 128, 1048576, true);
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(count_frames(*page), 1u);
  EXPECT_EQ(field(*page, "next_cursor"), "5:1:96:11");
  // Frame 12 is in the manifest but its file does not exist. The page ends normally after frame
  // 11, although the head is 12.
  EXPECT_EQ(field(*page, "eof"), "true");
}

TEST(Snapshot, Document) {
  Fixture f(4);
  // The replica has confirmed index 2 and retention_min_entries is 0, so retention may move the
  // floor up to 3. Frame 3 itself must stay readable.
  ASSERT_TRUE(f.p->report_replica_progress("r", 1, 2));
  ASSERT_TRUE(f.p->run_retention());
  const std::string db = f.dir.file("g");
  {
    std::ofstream(db, std::ios::binary) << "abc";
  }
  auto doc = snapshot_json(db, f.p->status(), true);
  ASSERT_TRUE(doc);
  EXPECT_EQ(field(*doc, "byte_length"), "3");
  // The expected digits are the CRC-32 of the three bytes "abc", in lower-case hexadecimal.
  EXPECT_EQ(field(*doc, "checksum_crc32c"), "352441c2");
  EXPECT_EQ(field(*doc, "data_base64"), "YWJj");
  EXPECT_EQ(field(*doc, "format"), "single-file-db-copy");
  const std::string start = field(*doc, "start_cursor");
  EXPECT_EQ(start, "1:0:0:3");
  // The start cursor selects the frame at the floor.
  auto page = f.page(start);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("\"log_index\":3,"), std::string::npos) << *page;
  // Frames 3 and 4 are sent: with segment 0 the cursor's index is the first frame wanted. In
  // PagingUntilEof the cursor 1:3:0:6 starts after its index instead.
  EXPECT_EQ(count_frames(*page), 2u);
  EXPECT_EQ(field(*snapshot_json(db, f.p->status(), false), "data_base64"), "");
}

TEST(Snapshot, ChecksumLeadingZerosAndInlineLimit) {
  ScratchDir dir(true);
  const std::string db = dir.file("db");
  // A content whose CRC-32 has a leading zero nibble.
  std::string content;
  for (uint32_t i = 0;; ++i) {
    content = std::to_string(i);
    // About one content in sixteen has a checksum below 0x10000000, so the search ends after a few
    // numbers. Printed without padding, such a value would have fewer than eight digits.
    if (crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size())) < 0x10000000u)
      break;
  }
  {
    std::ofstream(db, std::ios::binary) << content;
  }
  const std::string sum = field(*snapshot_json(db, PrimaryReplicationStatus{}, false), "checksum_crc32c");
  EXPECT_EQ(sum.size(), 8u);
  EXPECT_EQ(sum[0], '0');
  // Resizing extends the file with zero bytes, so no large content has to be written. The limit
  // itself is accepted and one byte more fails, but only while the data is to be included.
  std::filesystem::resize_file(db, kMaxInlineSnapshotBytes);
  EXPECT_TRUE(snapshot_json(db, PrimaryReplicationStatus{}, true));
  std::filesystem::resize_file(db, kMaxInlineSnapshotBytes + 1);
  EXPECT_EQ(snapshot_json(db, PrimaryReplicationStatus{}, true).error().to_string(),
            "Invalid replication state: snapshot size 33554433 exceeds max inline payload 33554432 bytes");
  EXPECT_TRUE(snapshot_json(db, PrimaryReplicationStatus{}, false));
}

TEST(Base64, Table) {
  // Inputs of one, two and three bytes cover both padding lengths and none. The last pair needs
  // the character "/", which tells the standard alphabet from the URL-safe one.
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size())), out);
  }
}
