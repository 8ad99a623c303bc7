// Segment files and replication frames.
//
// A segment file ("segment-<20-digit id>.rlog") is frames back to back, no file header.
// Frame: a 32-byte little-endian header, then the payload.
//
//   0  u32 magic 0x474F4C52 ("RLOG")   16 u64 log_index
//   4  u16 version 1                   24 u32 payload_len (<= 64 MiB)
//   6  u16 flags: 0 CRC checked,       28 u32 payload_crc32 (CRC-32 of the payload
//          1 no CRC (field 0)                 when flags is 0)
//   8  u64 epoch
//
// The payload the primary writes is a commit payload: a 16-byte header (u32 magic
// 0x314C5052 "RPL1", u64 transaction id, u32 batch_len) followed by the transaction's
// WAL records.
//
// Invariant kept by the writer: every frame is in its segment exactly once, whole, in
// append order. A failed write is cut back to the end of the last whole frame and the
// frames that did not reach the file stay queued; a frame is never written twice.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace zentoq::replication {

inline constexpr uint32_t kFrameMagic = 0x474F4C52;
inline constexpr uint32_t kCommitPayloadMagic = 0x314C5052;
inline constexpr uint16_t kFrameVersion = 1;
inline constexpr uint16_t kFlagChecksum = 0;
inline constexpr uint16_t kFlagNoChecksum = 1;
inline constexpr size_t kFrameHeaderBytes = 32;
inline constexpr size_t kCommitPayloadHeaderBytes = 16;
inline constexpr uint32_t kMaxFramePayloadBytes = 67108864;       // 64 MiB
inline constexpr uint64_t kRelaxedSegmentBufferBytes = 16777216;  // 16 MiB
inline constexpr size_t kSegmentReadBufferBytes = 8192;

// What is wrong with a decoded header's fields, in the order a reader checks them.
enum class FrameHeaderFault { None, Magic, Version, Flags, PayloadLen };

struct ReplicationFrameHeader {
  uint32_t magic = kFrameMagic;
  uint16_t version = kFrameVersion;
  uint16_t flags = kFlagChecksum;
  uint64_t epoch = 0;
  uint64_t log_index = 0;
  uint32_t payload_len = 0;
  uint32_t payload_crc32 = 0;
  std::array<uint8_t, kFrameHeaderBytes> encode() const;
  // The fields as stored, unchecked: fault() says whether a reader may go on.
  static ReplicationFrameHeader decode(std::span<const uint8_t, kFrameHeaderBytes> bytes);
  FrameHeaderFault fault() const;
};

std::array<uint8_t, kCommitPayloadHeaderBytes> encode_commit_payload_header(uint64_t tx_id, uint32_t batch_len);

// The fields of a commit payload's header, unchecked; the payload holds at least
// kCommitPayloadHeaderBytes.
struct CommitPayloadHeader {
  uint32_t magic = 0;
  uint64_t tx_id = 0;
  uint32_t batch_len = 0;
  static CommitPayloadHeader decode(std::span<const uint8_t> payload);
};

// Reads a segment from a start offset through an 8192-byte buffer; also reads frames
// held in memory (the fuzz target and the tests).
class SegmentReader {
 public:
  static Result<SegmentReader> open(const std::string& path, uint64_t start = 0);
  static SegmentReader over(std::span<const uint8_t> bytes);

  // Fills `out` completely: true; the data ended first: false (what was there has been
  // consumed).
  Result<bool> read_exact(std::span<uint8_t> out);
  // Fills as much of `out` as the data holds: the count of bytes read.
  Result<size_t> read_up_to(std::span<uint8_t> out);
  // Reads `n` bytes into `out` (replacing its content). The buffer grows with the bytes
  // actually read, so a length from a damaged header cannot make it allocate more than
  // the file holds (plus one step).
  Result<bool> read_vector(std::vector<uint8_t>& out, uint64_t n);
  // Passes over `n` bytes without reading them: true when they are all there, false when
  // the data ends first (the reader then stands at its end).
  Result<bool> skip(uint64_t n);
  // Bytes consumed from the start of the file.
  uint64_t offset() const { return next_ - (len_ - pos_); }

 private:
  SegmentReader() = default;
  Result<size_t> fill();

  platform::File file_;
  std::span<const uint8_t> memory_;
  bool in_memory_ = false;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t next_ = 0;  // file offset of the byte after the buffer
};

struct ReplicationFrame {
  uint64_t epoch = 0;
  uint64_t log_index = 0;
  std::vector<uint8_t> payload;

  // The next frame, nothing at the end of the segment (which 1 to 3 stray bytes also
  // are), or an error; after an error the reader is not used again.
  static Result<std::optional<ReplicationFrame>> read(SegmentReader& r);
  // As read, but a frame for which keep(epoch, log_index) is false comes back without its
  // payload, which is passed over unread and unchecked (a replica drops the frames it
  // has applied already); a payload cut short is still the truncated error.
  static Result<std::optional<ReplicationFrame>> read(SegmentReader& r,
                                                      const std::function<bool(uint64_t, uint64_t)>& keep);
};

// "truncated replication segment while reading {field}" (InvalidWal).
DbError read_truncated_error(std::string_view field);
// "replication frame truncated in segment {id} at byte {offset}" (InvalidReplicationState).
DbError frame_truncated_error(uint64_t segment_id, uint64_t offset);

// The primary's writer of its active segment.
class SegmentLogStore {
 public:
  // Creates missing directories and the file (never truncating it); frames go after
  // its current end. `buffer_capacity` 0 writes every frame at once.
  static Result<SegmentLogStore> open(const std::string& path, uint64_t buffer_capacity);
  static Result<SegmentLogStore> open_rolled(std::string path, uint64_t buffer_capacity);
  // A store that only reads; flush does nothing.
  static SegmentLogStore read_only(std::string path);

  SegmentLogStore(SegmentLogStore&& o) noexcept;
  SegmentLogStore& operator=(SegmentLogStore&& o) noexcept;
  ~SegmentLogStore();

  // Queues one frame (header, the commit payload header, the batch taken without a
  // copy) and writes the queue when unbuffered or when `pending_bytes` reached the
  // capacity. On failure the frame is still queued (or in the file): it keeps its place.
  // The batch is taken only once the frame is queued: when no memory is left to queue
  // it, bad_alloc is thrown with the batch still the caller's and nothing queued.
  Status append(const std::array<uint8_t, kFrameHeaderBytes>& header, std::span<const uint8_t> payload_head,
                std::vector<uint8_t>&& batch);
  // Writes every queued frame with gathered writes. A write that fails part-way is cut
  // back to the end of the last whole frame; the frames not in the file stay queued.
  // When the cut fails the store refuses further writes. Never throws (the destructor
  // and the move assignment call it): no memory for the write is its error, and the
  // frames stay queued.
  Status flush();
  // Forgets the queued frames without writing them (a copy inherited across fork():
  // the parent writes them).
  void abandon() {
    queue_.clear();
    pending_ = 0;
  }
  // flush, then a data sync of the file.
  Status sync();
  // Called before queued frames are written to the file; its error fails the write and
  // keeps the frames queued. (The engine uses it to put its own log on disk first.)
  void set_before_write(std::function<Status()> hook) { before_write_ = std::move(hook); }

  const std::string& path() const { return path_; }
  bool writable() const { return writable_; }
  uint64_t pending_bytes() const { return pending_; }
  size_t queued_frames() const { return queue_.size(); }
  // End of the last whole frame in the file.
  uint64_t file_end() const { return end_; }
  uint64_t buffer_capacity() const { return capacity_; }

 private:
  struct Queued {
    std::array<uint8_t, kFrameHeaderBytes> header;
    std::vector<uint8_t> head;
    std::vector<uint8_t> batch;
    uint64_t size() const { return kFrameHeaderBytes + head.size() + batch.size(); }
  };
  SegmentLogStore() = default;
  Status write_queue();

  std::string path_;
  platform::File file_;
  // A vector, not a deque: libstdc++'s deque allocates even when it is made empty or
  // moved from, which the noexcept move and read_only() must not.
  std::vector<Queued> queue_;
  uint64_t pending_ = 0;
  uint64_t capacity_ = 0;
  uint64_t end_ = 0;
  bool writable_ = false;
  bool broken_ = false;
  std::function<Status()> before_write_;
};

}  // namespace zentoq::replication
