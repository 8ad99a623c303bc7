/*
 * Turns replication frames into segment file bytes and back. For reading, a reader pulls bytes
 * from a file or a memory span through a small buffer, and the frame read takes a header from it,
 * checks the fields, then loads or passes over the payload. For writing, a store queues frames and
 * appends the whole queue with one gathered write, at once or when the pending bytes reach the
 * capacity. Queue, pending count and file end are adjusted together after a write, so a flush that
 * failed part-way can be repeated.
 */
#include "replication/segment.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "platform/fault.h"
#include "platform/fs_ops.h"
#include "platform/paths.h"
#include "replication/paths.h"
#include "util/binary.h"
#include "util/checksum.h"
#include "util/saturating.h"

namespace zentoq::replication {

namespace {

// The name of the header field that holds byte `offset` (the word a truncated header is
// reported with).
std::string_view frame_header_field_at(size_t offset) {
  // Messages name the flags field "reserved".
  static constexpr std::pair<size_t, std::string_view> kFields[] = {
      {4, "magic"}, {6, "version"}, {8, "reserved"}, {16, "epoch"}, {24, "log_index"}, {28, "payload_len"},
  };
  // Each number is the offset just past its field, so the first one above the offset names the
  // field. With 10 bytes read, 10 is not below 4, 6 or 8 but is below 16, which gives "epoch";
  // from 28 on the loop finds nothing.
  for (const auto& [end, name] : kFields)
    if (offset < end) return name;
  return "payload_crc32";
}

}  // namespace

// Each field goes to a fixed offset in little-endian order, so the bytes depend neither on struct
// padding nor on the host. Length and CRC are stored as the caller set them, without a check.
std::array<uint8_t, kFrameHeaderBytes> ReplicationFrameHeader::encode() const {
  std::array<uint8_t, kFrameHeaderBytes> h{};
  binary::store_le(h.data() + 0, magic);
  binary::store_le(h.data() + 4, version);
  binary::store_le(h.data() + 6, flags);
  binary::store_le(h.data() + 8, epoch);
  binary::store_le(h.data() + 16, log_index);
  binary::store_le(h.data() + 24, payload_len);
  binary::store_le(h.data() + 28, payload_crc32);
  return h;
}

ReplicationFrameHeader ReplicationFrameHeader::decode(std::span<const uint8_t, kFrameHeaderBytes> bytes) {
  const uint8_t* p = bytes.data();
  ReplicationFrameHeader h;
  h.magic = binary::load_le<uint32_t>(p + 0);
  h.version = binary::load_le<uint16_t>(p + 4);
  h.flags = binary::load_le<uint16_t>(p + 6);
  h.epoch = binary::load_le<uint64_t>(p + 8);
  h.log_index = binary::load_le<uint64_t>(p + 16);
  h.payload_len = binary::load_le<uint32_t>(p + 24);
  h.payload_crc32 = binary::load_le<uint32_t>(p + 28);
  return h;
}

// Magic comes first because the other fields mean nothing in bytes that are not a frame. Flags 0
// and 1 pass, and so does a payload of exactly 67108864 bytes.
FrameHeaderFault ReplicationFrameHeader::fault() const {
  if (magic != kFrameMagic) return FrameHeaderFault::Magic;
  if (version != kFrameVersion) return FrameHeaderFault::Version;
  if (flags > kFlagNoChecksum) return FrameHeaderFault::Flags;
  if (payload_len > kMaxFramePayloadBytes) return FrameHeaderFault::PayloadLen;
  return FrameHeaderFault::None;
}

std::array<uint8_t, kCommitPayloadHeaderBytes> encode_commit_payload_header(uint64_t tx_id, uint32_t batch_len) {
  std::array<uint8_t, kCommitPayloadHeaderBytes> h{};
  binary::store_le(h.data() + 0, kCommitPayloadMagic);
  binary::store_le(h.data() + 4, tx_id);
  binary::store_le(h.data() + 12, batch_len);
  return h;
}

CommitPayloadHeader CommitPayloadHeader::decode(std::span<const uint8_t> payload) {
  return CommitPayloadHeader{binary::read_u32_at(payload, 0), binary::read_u64_at(payload, 4),
                             binary::read_u32_at(payload, 12)};
}

DbError read_truncated_error(std::string_view field) {
  return DbError::invalid_wal(fmt::format("truncated replication segment while reading {}", field));
}

DbError frame_truncated_error(uint64_t segment_id, uint64_t offset) {
  return DbError::invalid_replication_state(
      fmt::format("replication frame truncated in segment {} at byte {}", segment_id, offset));
}

// ---- reader

Result<SegmentReader> SegmentReader::open(const std::string& path, uint64_t start) {
  SegmentReader r;
  ZQ_TRY_ASSIGN(r.file_, platform::open_regular_file(path, false));
  r.buf_.resize(kSegmentReadBufferBytes);
  r.next_ = start;
  return r;
}

// Keeps a view, not a copy: the caller's bytes must outlive the reader.
SegmentReader SegmentReader::over(std::span<const uint8_t> bytes) {
  SegmentReader r;
  r.in_memory_ = true;
  r.memory_ = bytes;
  r.buf_.resize(kSegmentReadBufferBytes);
  return r;
}

// Overwrites the buffer, so read_up_to calls it only once the buffered bytes are used up. next_
// stays the offset just after the buffer, and a result of 0 means the end of the data.
Result<size_t> SegmentReader::fill() {
  pos_ = 0;
  len_ = 0;
  if (in_memory_) {
    const uint64_t left = next_ < memory_.size() ? memory_.size() - next_ : 0;
    len_ = static_cast<size_t>(std::min<uint64_t>(left, buf_.size()));
    if (len_ > 0) std::memcpy(buf_.data(), memory_.data() + next_, len_);
  } else {
    ZQ_TRY_ASSIGN(len_, file_.read_at(next_, buf_));
  }
  next_ += len_;
  return len_;
}

Result<size_t> SegmentReader::read_up_to(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (pos_ == len_) {
      ZQ_TRY_ASSIGN(size_t n, fill());
      if (n == 0) break;
    }
    const size_t take = std::min(len_ - pos_, out.size() - done);
    std::memcpy(out.data() + done, buf_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

Result<bool> SegmentReader::read_exact(std::span<uint8_t> out) {
  ZQ_TRY_ASSIGN(size_t n, read_up_to(out));
  return n == out.size();
}

Result<bool> SegmentReader::read_vector(std::vector<uint8_t>& out, uint64_t n) {
  constexpr uint64_t kStep = 1 << 20;
  out.clear();
  while (out.size() < n) {
    const size_t at = out.size();
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n - at, kStep));
    // Grows by at most 1 MiB before each read. A damaged length of 50 MiB with 300 KiB left in the
    // file fails in the first step, after 1 MiB.
    out.resize(at + take);
    ZQ_TRY_ASSIGN(bool whole, read_exact(std::span<uint8_t>(out.data() + at, take)));
    if (!whole) return false;
  }
  return true;
}

Result<bool> SegmentReader::skip(uint64_t n) {
  // Buffered bytes go first, since next_ already lies beyond them. With 8160 bytes buffered and n
  // = 10000, the buffer is used up and next_ moves on by the remaining 1840, where the next fill
  // starts.
  const size_t buffered = static_cast<size_t>(std::min<uint64_t>(len_ - pos_, n));
  pos_ += buffered;
  n -= buffered;
  if (n == 0) return true;
  uint64_t end = 0;
  if (in_memory_) {
    end = memory_.size();
  } else {
    ZQ_TRY_ASSIGN(end, file_.size());
  }
  // Testing next_ > end first keeps end - next_ from wrapping, and comparing n with that
  // difference avoids an overflow in next_ + n.
  if (next_ > end || n > end - next_) {
    next_ = std::max(next_, end);
    return false;
  }
  next_ += n;
  return true;
}

Result<std::optional<ReplicationFrame>> ReplicationFrame::read(SegmentReader& r) {
  return read(r, [](uint64_t, uint64_t) { return true; });
}

Result<std::optional<ReplicationFrame>> ReplicationFrame::read(SegmentReader& r,
                                                               const std::function<bool(uint64_t, uint64_t)>& keep) {
  std::array<uint8_t, kFrameHeaderBytes> bytes{};
  ZQ_TRY_ASSIGN(size_t got, r.read_up_to(bytes));
  // Nothing, or 1 to 3 stray bytes: the segment has no further frame.
  if (got < sizeof(kFrameMagic)) return std::optional<ReplicationFrame>();
  const ReplicationFrameHeader h = ReplicationFrameHeader::decode(bytes);
  // A header cut short is reported as torn only once its magic is known to be right.
  const FrameHeaderFault fault = h.fault();
  if (fault == FrameHeaderFault::Magic)
    return fail(DbError::invalid_wal(fmt::format("invalid replication frame magic: 0x{:08X}", h.magic)));
  // Must come before the other faults: the array was zero-filled, so a header cut after 4 bytes
  // would otherwise be reported as version 0 instead of truncated.
  if (got < bytes.size()) return fail(read_truncated_error(frame_header_field_at(got)));
  switch (fault) {
    case FrameHeaderFault::None:
    case FrameHeaderFault::Magic:
      break;
    case FrameHeaderFault::Version:
      return fail(DbError::version_mismatch(h.version, kFrameVersion));
    case FrameHeaderFault::Flags:
      return fail(DbError::invalid_wal(fmt::format("unsupported replication frame flags: 0x{:04X}", h.flags)));
    case FrameHeaderFault::PayloadLen:
      return fail(DbError::invalid_wal(fmt::format("frame payload exceeds limit: {}", h.payload_len)));
  }
  ReplicationFrame f;
  f.epoch = h.epoch;
  f.log_index = h.log_index;
  if (!keep(h.epoch, h.log_index)) {
    ZQ_TRY_ASSIGN(bool present, r.skip(h.payload_len));
    if (!present) return fail(read_truncated_error("payload"));
    return std::optional<ReplicationFrame>(std::move(f));
  }
  ZQ_TRY_ASSIGN(bool complete, r.read_vector(f.payload, h.payload_len));
  if (!complete) return fail(read_truncated_error("payload"));
  if (h.flags == kFlagChecksum) {
    const uint32_t computed = crc32(f.payload);
    if (computed != h.payload_crc32) return fail(DbError::crc_mismatch(h.payload_crc32, computed));
  }
  return std::optional<ReplicationFrame>(std::move(f));
}

// ---- writer

Result<SegmentLogStore> SegmentLogStore::open(const std::string& path, uint64_t buffer_capacity) {
  ZQ_TRY(platform::ensure_parent_dir(path));
  SegmentLogStore s;
  ZQ_TRY_ASSIGN(s.file_, platform::File::open(path, platform::OpenMode::OpenOrCreate));
  ZQ_TRY_ASSIGN(s.end_, s.file_.size());
  s.path_ = path;
  s.capacity_ = buffer_capacity;
  s.writable_ = true;
  return s;
}

Result<SegmentLogStore> SegmentLogStore::open_rolled(std::string path, uint64_t buffer_capacity) {
  return open(path, buffer_capacity);
}

// Opens no file. With writable_ left false, append fails, while flush and sync return success
// before they would touch file_.
SegmentLogStore SegmentLogStore::read_only(std::string path) {
  SegmentLogStore s;
  s.path_ = std::move(path);
  return s;
}

SegmentLogStore::SegmentLogStore(SegmentLogStore&& o) noexcept
    : path_(std::move(o.path_)),
      file_(std::move(o.file_)),
      queue_(std::move(o.queue_)),
      pending_(o.pending_),
      capacity_(o.capacity_),
      end_(o.end_),
      writable_(o.writable_),
      broken_(o.broken_),
      before_write_(std::move(o.before_write_)) {
  // The moved-from store still runs its destructor; the empty queue and cleared writable_ make
  // that flush do nothing and make later appends fail.
  o.queue_.clear();
  o.pending_ = 0;
  o.writable_ = false;
}

SegmentLogStore& SegmentLogStore::operator=(SegmentLogStore&& o) noexcept {
  // Frames still queued here belong to the file about to be replaced, so they are flushed before
  // any member changes. The result is dropped, as in the destructor: a caller that must know
  // whether they landed calls flush or sync first.
  if (this != &o) {
    (void)flush();
    path_ = std::move(o.path_);
    file_ = std::move(o.file_);
    queue_ = std::move(o.queue_);
    pending_ = o.pending_;
    capacity_ = o.capacity_;
    end_ = o.end_;
    writable_ = o.writable_;
    broken_ = o.broken_;
    before_write_ = std::move(o.before_write_);
    o.queue_.clear();
    o.pending_ = 0;
    o.writable_ = false;
  }
  return *this;
}

SegmentLogStore::~SegmentLogStore() { (void)flush(); }

Status SegmentLogStore::append(const std::array<uint8_t, kFrameHeaderBytes>& header,
                               std::span<const uint8_t> payload_head, std::vector<uint8_t>&& batch) {
  if (!writable_) return fail(DbError::invalid_replication_state("replication segment store is not writable"));
  // Queued with an empty batch that is moved in afterwards; moving it into the temporary would
  // lose it if growing the queue threw.
  queue_.push_back(Queued{header, std::vector<uint8_t>(payload_head.begin(), payload_head.end()), {}});
  queue_.back().batch = std::move(batch);
  pending_ = saturating_add(pending_, queue_.back().size());
  // An error here does not take the frame off the queue, so the caller must not append it again.
  if (capacity_ == 0 || pending_ >= capacity_) return flush();
  return {};
}

Status SegmentLogStore::flush() {
  try {
    return write_queue();
  } catch (const std::bad_alloc&) {
    return fail(DbError::internal(fmt::format("out of memory writing replication segment {}", path_)));
  }
}

Status SegmentLogStore::write_queue() {
  if (!writable_ || queue_.empty()) return {};
  // A frame's start is found from the length of the one before it, so frames appended after a
  // partial one would be misread.
  if (broken_) {
    return fail(DbError::invalid_replication_state(fmt::format(
        "replication segment {} ends in a partial frame that could not be cut back; reopen the primary", path_)));
  }
  // Runs before any byte is written, so a failing hook leaves the segment untouched and the frames
  // queued.
  if (before_write_) ZQ_TRY(before_write_());
  // Other primaries of this process may share the file (one sidecar, appends serialised
  // by the sidecar mutex): frames always go after its current end.
  ZQ_TRY_ASSIGN(end_, file_.size());
  // These spans point into queue_, which must not change until the write has returned.
  std::vector<std::span<const uint8_t>> chunks;
  chunks.reserve(queue_.size() * 3);
  for (const auto& q : queue_) {
    chunks.emplace_back(q.header);
    if (!q.head.empty()) chunks.emplace_back(q.head);
    if (!q.batch.empty()) chunks.emplace_back(q.batch);
  }
  uint64_t written = 0;
  auto st = file_.write_chunks_at(end_, chunks, &written);
  if (st) {
    end_ += written;
    queue_.clear();
    pending_ = 0;
    return {};
  }
  // Keep the frames that reached the file whole; cut off the rest and keep it queued.
  uint64_t whole = 0;
  // Counts the frames that lie wholly within the written bytes. With queued sizes 100, 200 and 300
  // and 350 bytes written, two frames landed (300 bytes), the 50 bytes of the third are cut off,
  // and pending_ drops from 600 to 300.
  size_t landed = 0;
  while (landed < queue_.size() && whole + queue_[landed].size() <= written) {
    whole += queue_[landed].size();
    pending_ -= std::min(pending_, queue_[landed].size());
    ++landed;
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(landed));
  end_ += whole;
  // After a successful cut the next flush starts with the first frame that did not land. The write
  // error is returned either way.
  if (auto cut = file_.truncate(end_); !cut) broken_ = true;
  return st;
}

// A failed flush returns before the sync, so for a writable store success covers the queued frames
// too.
Status SegmentLogStore::sync() {
  ZQ_TRY(flush());
  if (!writable_) return {};
  return file_.sync_data();
}

}  // namespace zentoq::replication
