// Replication frames: the header bytes, the reader on every cut and every damaged
// field, the 64 MiB limit, and the segment writer's buffering and fault handling.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "replication/segment.h"
#include "support/scratch_dir.h"
#include "util/checksum.h"

using namespace zentoq;
using namespace zentoq::replication;
using zentoq::test::ScratchDir;

namespace {

// Builds one frame as a 32-byte header followed by the payload. The checksum is computed only for
// flags 0; with other flags the field stays 0 and says nothing about the payload.
std::vector<uint8_t> frame_bytes(uint64_t epoch, uint64_t index, std::vector<uint8_t> payload, uint16_t flags = 0,
                                 uint16_t version = 1) {
  ReplicationFrameHeader h;
  h.version = version;
  h.flags = flags;
  h.epoch = epoch;
  h.log_index = index;
  h.payload_len = static_cast<uint32_t>(payload.size());
  h.payload_crc32 = flags == 0 ? crc32(payload) : 0;
  auto hb = h.encode();
  std::vector<uint8_t> out(hb.begin(), hb.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> payload_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  // Byte i is seed + 7i modulo 256, so payload_of(3, 2) gives 2, 9, 16. Neighbouring bytes differ,
  // which lets a comparison notice shifted or lost bytes.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

// All frames of the bytes, or the first error's text.
struct Scan {
  std::vector<ReplicationFrame> frames;
  std::optional<DbError> error;
};
Scan scan(std::span<const uint8_t> bytes) {
  Scan s;
  auto r = SegmentReader::over(bytes);
  for (;;) {
    // A read has three outcomes: an error, an empty optional at the end of the bytes, or a frame.
    // The error must be tested first, because *f is only valid on success. Frames read before an
    // error stay in the result.
    auto f = ReplicationFrame::read(r);
    if (!f) {
      s.error = f.error();
      return s;
    }
    if (!*f) return s;
    s.frames.push_back(std::move(**f));
  }
}

std::vector<uint8_t> slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(Frame, ExampleHeaderBytes) {
  ReplicationFrameHeader h;
  h.flags = 1;
  h.epoch = 1;
  h.log_index = 1;
  h.payload_len = 40;
  // Only four fields are set above, so the magic and version bytes come from the header's
  // defaults. Integers are little-endian: the payload length 40 is 0x28 at byte 24.
  const std::array<uint8_t, 32> want = {0x52, 0x4C, 0x4F, 0x47, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(h.encode(), want);
  // The payload header is 16 bytes: a four-byte mark, the 64-bit value 7 and the 32-bit length 24
  // (0x18).
  const std::array<uint8_t, 16> payload = {0x52, 0x50, 0x4C, 0x31, 0x07, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00};
  EXPECT_EQ(encode_commit_payload_header(7, 24), payload);
}

TEST(Frame, CutAtEveryOffset) {
  const auto frame = frame_bytes(3, 9, payload_of(20, 1));
  // A whole frame first, so the cut frame is not the first one.
  const auto first = frame_bytes(3, 8, payload_of(5, 2));
  // The frame is 32 + 20 = 52 bytes, so the cuts run from 0 to 52. The upper bound is included to
  // cover the undamaged frame as well.
  for (size_t cut = 0; cut <= frame.size(); ++cut) {
    std::vector<uint8_t> bytes = first;
    bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<long>(cut));
    const Scan s = scan(bytes);
    std::string field;
    // The expected name is that of the first field left incomplete. At cut 6 the version is whole
    // and the flags bytes are missing, which the reader reports as "reserved". Cuts 0 to 3 match
    // no branch.
    if (cut >= 4 && cut < 6)
      field = "version";
    else if (cut >= 6 && cut < 8)
      field = "reserved";
    else if (cut >= 8 && cut < 16)
      field = "epoch";
    else if (cut >= 16 && cut < 24)
      field = "log_index";
    else if (cut >= 24 && cut < 28)
      field = "payload_len";
    else if (cut >= 28 && cut < 32)
      field = "payload_crc32";
    else if (cut >= 32 && cut < frame.size())
      field = "payload";
    // An empty name means no error is expected. A cut inside the four magic bytes counts as the
    // end of the segment, leaving just the first frame; cut 52 gives both frames.
    if (field.empty()) {
      ASSERT_FALSE(s.error) << cut << ": " << s.error->to_string();
      ASSERT_EQ(s.frames.size(), cut == frame.size() ? 2u : 1u) << cut;
    } else {
      ASSERT_TRUE(s.error) << cut;
      EXPECT_EQ(s.error->kind(), DbErrorKind::InvalidWal);
      EXPECT_EQ(s.error->to_string(), "Invalid WAL: truncated replication segment while reading " + field)
          << cut << " " << s.error->to_string();
    }
  }
  EXPECT_TRUE(scan({}).frames.empty());
  EXPECT_FALSE(scan({}).error);
}

TEST(Frame, DamagedFields) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    DbErrorKind kind;
    std::string contains;
  };
  auto golr = frame_bytes(1, 1, payload_of(4, 0));
  // The reversed magic, read as a little-endian number, is 0x524C4F47, so the digits in the
  // expected text run in the opposite order to the bytes of the file.
  golr[0] = 'G', golr[1] = 'O', golr[2] = 'L', golr[3] = 'R';
  auto changed = frame_bytes(1, 1, payload_of(8, 0));
  // The payload starts at byte 32, so this flips a bit in its fourth byte. The header stays valid
  // and only the checksum can reveal the change.
  changed[35] ^= 1;
  // Version 2 with a header cut inside payload_crc32: the truncation is what is reported.
  auto v2_cut = frame_bytes(1, 1, payload_of(8, 0), 0, 2);
  v2_cut.resize(30);
  auto too_big = frame_bytes(1, 1, {}, 1);
  // The four bytes are 0x04000001 in little-endian order, one above 64 MiB. The limit has to be
  // checked before the payload is read, or this case would report a truncated payload instead.
  too_big[24] = 0x01, too_big[25] = 0x00, too_big[26] = 0x00, too_big[27] = 0x04;  // 67108865, no payload present
  // The rows also fix the order of the checks. "version 2" carries the unsupported flags 2 too,
  // and the version must win; "version 2 cut" shows that the whole header is read before the
  // version is judged.
  const Case cases[] = {
      {"GOLR", golr, DbErrorKind::InvalidWal, "invalid replication frame magic: 0x524C4F47"},
      {"flags 2", frame_bytes(1, 1, payload_of(4, 0), 2), DbErrorKind::InvalidWal,
       "unsupported replication frame flags: 0x0002"},
      {"changed payload", changed, DbErrorKind::CrcMismatch, "CRC mismatch: stored 0x"},
      {"version 2", frame_bytes(1, 1, payload_of(4, 0), 2, 2), DbErrorKind::VersionMismatch,
       "Version mismatch: file requires version 2, we support 1"},
      {"version 2 cut", v2_cut, DbErrorKind::InvalidWal, "while reading payload_crc32"},
      {"67108865", too_big, DbErrorKind::InvalidWal, "frame payload exceeds limit: 67108865"},
  };
  for (const auto& c : cases) {
    const Scan s = scan(c.bytes);
    ASSERT_TRUE(s.error) << c.name;
    EXPECT_EQ(s.error->kind(), c.kind) << c.name;
    EXPECT_NE(s.error->to_string().find(c.contains), std::string::npos) << c.name << ": " << s.error->to_string();
  }
  // Flags 1 ignores whatever the checksum field holds.
  auto unchecked = frame_bytes(4, 5, payload_of(8, 3), 1);
  unchecked[28] = 0xAB;
  const Scan s = scan(unchecked);
  ASSERT_FALSE(s.error);
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.frames[0].epoch, 4u);
  EXPECT_EQ(s.frames[0].log_index, 5u);
  EXPECT_EQ(s.frames[0].payload, payload_of(8, 3));
}

TEST(Frame, LargestPayloadIsAccepted) {
  // The accepting side of the limit: a payload of exactly the maximum passes, while the 67108865
  // row in DamagedFields fails. Flags 0 makes the reader verify the checksum over the full length.
  const auto bytes = frame_bytes(1, 1, std::vector<uint8_t>(kMaxFramePayloadBytes, 0x5A), 0);
  const Scan s = scan(bytes);
  ASSERT_FALSE(s.error) << s.error->to_string();
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.frames[0].payload.size(), kMaxFramePayloadBytes);
}

TEST(SegmentStore, UnbufferedWritesEachFrame) {
  ScratchDir dir;
  const std::string path = dir.file("side/segment-00000000000000000001.rlog");
  auto store = SegmentLogStore::open(path, 0);
  ASSERT_TRUE(store) << store.error().to_string();
  for (uint64_t i = 1; i <= 3; ++i) {
    auto batch = payload_of(10 * i, static_cast<uint8_t>(i));
    const auto head = encode_commit_payload_header(100 + i, static_cast<uint32_t>(batch.size()));
    ReplicationFrameHeader h;
    h.epoch = 1;
    h.log_index = i;
    h.payload_len = static_cast<uint32_t>(16 + batch.size());
    // The store takes the payload as two pieces, but a reader sees them as one run of bytes. The
    // checksum must therefore cover head and then batch, in the order they are written.
    Crc32 c;
    c.update(head);
    c.update(batch);
    h.payload_crc32 = c.value();
    ASSERT_TRUE(store->append(h.encode(), head, std::move(batch)));
    // With a threshold of 0 nothing may wait in memory. Frames take 48 + 10i bytes, so the file
    // must measure 58, 126 and 204 bytes after the three appends.
    EXPECT_EQ(slurp(path).size(), store->file_end());
  }
  const auto bytes = slurp(path);
  const Scan s = scan(bytes);
  ASSERT_FALSE(s.error);
  ASSERT_EQ(s.frames.size(), 3u);
  for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(s.frames[i - 1].log_index, i);
  // Reopening continues after the existing frames, never truncating.
  {
    auto again = SegmentLogStore::open(path, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->file_end(), bytes.size());
  }
  EXPECT_EQ(slurp(path), bytes);
}

TEST(SegmentStore, SixteenMebibyteThreshold) {
  ScratchDir dir(true);
  const std::string path = dir.file("segment.rlog");
  auto store = SegmentLogStore::open(path, kRelaxedSegmentBufferBytes);
  ASSERT_TRUE(store);
  const auto append = [&](uint64_t index, size_t batch_len) {
    ReplicationFrameHeader h;
    // Flags 1 leaves the payload unchecked, so no checksum has to be computed over these
    // megabytes.
    h.flags = 1;
    h.log_index = index;
    h.payload_len = static_cast<uint32_t>(16 + batch_len);
    const auto head = encode_commit_payload_header(index, static_cast<uint32_t>(batch_len));
    return store->append(h.encode(), head, std::vector<uint8_t>(batch_len, 1));
  };
  ASSERT_TRUE(append(1, 8 << 20));
  EXPECT_EQ(slurp(path).size(), 0u);
  // Brings pending bytes to exactly 16 MiB minus one: still queued.
  const uint64_t first = 48 + (8 << 20);
  // A frame costs 48 bytes besides its batch: 32 of header and 16 of payload header. The first
  // takes 8388656 bytes, so a batch of 8388511 brings the total to 16777215.
  ASSERT_TRUE(append(2, kRelaxedSegmentBufferBytes - 1 - first - 48));
  EXPECT_EQ(slurp(path).size(), 0u);
  EXPECT_EQ(store->pending_bytes(), kRelaxedSegmentBufferBytes - 1);
  // The next frame reaches 16 MiB: all three are written together.
  ASSERT_TRUE(append(3, 0));
  EXPECT_EQ(store->pending_bytes(), 0u);
  const auto bytes = slurp(path);
  // The frame that reaches the threshold is written whole with the others, so one flush can exceed
  // 16 MiB: here 16777215 + 48 bytes.
  EXPECT_EQ(bytes.size(), kRelaxedSegmentBufferBytes - 1 + 48);
  EXPECT_EQ(scan(bytes).frames.size(), 3u);
}

// A write that fails part-way leaves only whole frames in the file; the rest stays
// queued and is written once by the next flush.
TEST(SegmentStore, FailedFlushKeepsEveryFrameOnce) {
  using namespace zentoq::platform;
  // Each frame is 32 + 16 + 30 = 78 bytes. The lengths stop the write before, inside and just
  // after a header, inside a payload, exactly on a frame boundary (78) and one byte past one (79,
  // 157).
  for (uint64_t short_bytes : {0ull, 1ull, 31ull, 32ull, 60ull, 78ull, 79ull, 100ull, 157ull, 200ull}) {
    for (int err : {5, 28}) {
      ScratchDir dir;
      const std::string path = dir.file("segment.rlog");
      // Four frames make 312 bytes, far below this threshold, so the appends only queue and the
      // first write happens in the flush under the fault plan.
      auto store = SegmentLogStore::open(path, 1 << 20);
      ASSERT_TRUE(store);
      for (uint64_t i = 1; i <= 4; ++i) {
        ReplicationFrameHeader h;
        h.flags = 1;
        h.log_index = i;
        h.payload_len = 16 + 30;
        ASSERT_TRUE(store->append(h.encode(), encode_commit_payload_header(i, 30), payload_of(30, uint8_t(i))));
      }
      FaultPlan plan;
      plan.on_io = [&](const IoEvent& ev) {
        FaultDecision d;
        // Only writes are altered. The truncation that removes a partial frame gets the default
        // decision; UncutTailRefusesAppends covers the case where it fails as well.
        if (ev.op == IoOp::Write) {
          d.action = FaultAction::ShortWrite;
          d.short_bytes = short_bytes;
          d.error_number = err;
        }
        return d;
      };
      install_fault_plan(std::move(plan));
      auto st = store->flush();
      // The plan must go before the second flush, which has to succeed, and before the loop
      // variables its lambda captured by reference end.
      clear_fault_plan();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().os_error(), err);
      // Integer division counts the frames that got through completely. For 100 bytes it gives 1:
      // the 22 bytes of the second frame are cut off, the file holds 78 bytes and three frames
      // remain queued.
      const uint64_t whole = short_bytes / 78;
      EXPECT_EQ(slurp(path).size(), whole * 78) << short_bytes;
      EXPECT_EQ(store->queued_frames(), 4 - whole);
      ASSERT_TRUE(store->flush());
      const Scan s = scan(slurp(path));
      ASSERT_FALSE(s.error);
      // Four frames with indexes 1 to 4 prove both halves: a frame already in the file was not
      // written again, and none was dropped from the queue.
      ASSERT_EQ(s.frames.size(), 4u) << short_bytes;
      for (uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(s.frames[i - 1].log_index, i);
    }
  }
}

// When the partial frame cannot be cut off the store refuses to write after it.
TEST(SegmentStore, UncutTailRefusesAppends) {
  using namespace zentoq::platform;
  ScratchDir dir;
  const std::string path = dir.file("segment.rlog");
  auto store = SegmentLogStore::open(path, 0);
  ASSERT_TRUE(store);
  ReplicationFrameHeader h;
  h.flags = 1;
  h.log_index = 1;
  h.payload_len = 16;
  FaultPlan plan;
  plan.on_io = [&](const IoEvent& ev) {
    FaultDecision d;
    // The write leaves 10 of the frame's 48 bytes behind, and the failing truncate below keeps the
    // store from removing them.
    if (ev.op == IoOp::Write) d = {FaultAction::ShortWrite, 5, 10};
    if (ev.op == IoOp::Truncate) d = {FaultAction::Fail, 5, 0};
    return d;
  };
  install_fault_plan(std::move(plan));
  EXPECT_FALSE(store->append(h.encode(), encode_commit_payload_header(1, 0), {}));
  clear_fault_plan();
  // No fault is active any more, so this refusal comes from state the store kept. Writing now
  // would put a frame after 10 stray bytes, where a reader could not find it.
  auto again = store->flush();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), DbErrorKind::InvalidReplicationState);
  EXPECT_EQ(slurp(path).size(), 10u);
}

// A real short write: the file-size limit stops the write inside the second frame.
TEST(SegmentStore, RealShortWriteThroughFileSizeLimit) {
  ScratchDir dir;
  const std::string path = dir.file("segment.rlog");
  // The size limit and the ignored signal apply to a whole process, so they are set in a child.
  // Its verdict returns as the exit code: 0 as expected, 2 when the open failed, 3 for a wrong
  // state after the flush.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is in bytes. The three queued frames need 234, so the write stops at 100, 22 bytes
    // into the second frame. With SIGXFSZ ignored, exceeding the limit becomes a write error
    // instead of killing the child.
    struct rlimit lim = {100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto store = SegmentLogStore::open(path, 1 << 20);
    if (!store) ::_exit(2);
    for (uint64_t i = 1; i <= 3; ++i) {
      ReplicationFrameHeader h;
      h.flags = 1;
      h.log_index = i;
      h.payload_len = 46;
      (void)store->append(h.encode(), encode_commit_payload_header(i, 30), payload_of(30, 1));
    }
    auto st = store->flush();
    ::_exit(!st && store->queued_frames() == 2 && store->file_end() == 78 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this must hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const Scan s = scan(slurp(path));
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(slurp(path).size(), 78u);
}

TEST(SegmentStore, ReadsFromFileAtOffset) {
  ScratchDir dir;
  const std::string path = dir.file("segment.rlog");
  auto a = frame_bytes(1, 1, payload_of(9000, 1));
  auto b = frame_bytes(1, 2, payload_of(3, 2));
  {
    // The stream is closed at the end of this block, which puts its buffered bytes into the file
    // before the reader opens it.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(a.data()), static_cast<long>(a.size()));
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
  }
  auto r = SegmentReader::open(path, a.size());
  ASSERT_TRUE(r);
  auto f = ReplicationFrame::read(*r);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->log_index, 2u);
  // The offset counts from the start of the file, not from where the reader was opened: 9032 + 35
  // = 9067.
  EXPECT_EQ(r->offset(), a.size() + b.size());
  auto whole = SegmentReader::open(path);
  ASSERT_TRUE(whole);
  auto g = ReplicationFrame::read(*whole);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->payload, payload_of(9000, 1));
  EXPECT_EQ(whole->offset(), a.size());
  EXPECT_FALSE(SegmentReader::open(dir.file("missing.rlog")));
  EXPECT_EQ(frame_truncated_error(2, 40).to_string(),
            "Invalid replication state: replication frame truncated in segment 2 at byte 40");
}
