/*
 * Reads the primary's segment files for a replica and judges whether they continue its cursor.
 * collect_frames gathers the frames after the cursor in order and cuts them at the first break,
 * which report_break turns into a counted miss or a reseed demand. cursor_outside_log finds
 * cursors that cannot lie in the primary's log, with proven_head reading past the manifest when
 * its head looks too low. decode_commit_payload splits a commit payload into WAL records, and the
 * value comparisons treat floats by their bits.
 */
#include "replication/replica_log.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/paths.h"
#include "replication/paths.h"

namespace zentoq::replication {

namespace {

// Stays at the maximum instead of wrapping to 0, which would sort below positions already applied.
uint64_t next_index(uint64_t i) { return i == std::numeric_limits<uint64_t>::max() ? i : i + 1; }

// Strictly after, epoch first: past 3:40 come both 3:41 and 4:1, but not 3:40 itself.
bool after(const ReplicationFrame& f, uint64_t epoch, uint64_t log_index) {
  return std::pair(f.epoch, f.log_index) > std::pair(epoch, log_index);
}

// `log_index` is the last index present before the hole. With 40 there and 44 next, the detail
// names 41..43.
LogBreak gap(uint64_t epoch, uint64_t log_index, uint64_t first_present) {
  LogBreak b;
  b.kind = LogBreak::Kind::Gap;
  b.epoch = epoch;
  b.log_index = log_index;
  b.detail = fmt::format("missing log range {}..{}", next_index(log_index), first_present - 1);
  return b;
}

// Keeps the continuous prefix of `frames` (sorted) and says where it breaks.
void cut_at_break(CollectedFrames& out, uint64_t epoch, uint64_t log_index) {
  // (e, i) is the last frame kept, at first the cursor. Indexes must run on across epochs: after
  // 3:40, frame 4:41 is kept, 4:45 is a gap and 4:38 a stale epoch.
  uint64_t e = epoch;
  uint64_t i = log_index;
  std::vector<ReplicationFrame> kept;
  kept.reserve(out.frames.size());
  for (ReplicationFrame& f : out.frames) {
    if (!after(f, e, i)) continue;  // the same frame twice
    const uint64_t want = next_index(i);
    if (f.log_index == want) {
      e = f.epoch;
      i = f.log_index;
      kept.push_back(std::move(f));
      continue;
    }
    if (f.log_index > want) {
      out.stop = gap(e, i, f.log_index);
    } else {
      // Only a newer epoch can be after (e, i) with an index at or below i.
      LogBreak b;
      b.kind = LogBreak::Kind::StaleEpoch;
      b.epoch = e;
      b.log_index = i;
      b.stale_epoch = f.epoch;
      b.stale_log_index = f.log_index;
      out.stop = std::move(b);
    }
    break;
  }
  // The kept frames were moved out of the old list, so it is replaced as a whole; everything from
  // the break on is dropped.
  out.frames = std::move(kept);
}

}  // namespace

Result<CollectedFrames> collect_frames(ReplicaReplication& replica, const std::string& source_sidecar,
                                       const ReplicationManifest& manifest, uint64_t epoch, uint64_t log_index,
                                       uint64_t limit) {
  const uint64_t needed = next_index(log_index);
  std::vector<SegmentMeta> segments = manifest.segments;
  // Sorts a copy by id, so a small limit is filled from the lowest segments and stopping early
  // leaves only higher ids unread.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const SegmentMeta& a, const SegmentMeta& b) { return a.id < b.id; });

  MutexLock lk(replica.resume_mutex());
  std::optional<CatchUpResumePoint>& resume = replica.resume_point();
  CollectedFrames out;
  for (const SegmentMeta& seg : segments) {
    // The active segment's recorded end lags behind its file in a relaxed mode (the
    // manifest is stored now and then, and not at the close that writes the queued
    // frames): it is read whatever its entry says.
    if (seg.id != manifest.active_segment_id && seg.end_log_index != 0 && seg.end_log_index < needed) continue;
    // Also covers a limit of 0, for which no segment is opened.
    if (out.frames.size() >= limit) break;
    const std::string path = join(source_sidecar, segment_file_name(seg.id));
    auto meta = platform::file_meta(path);
    if (!meta) continue;  // pruned meanwhile
    const uint64_t room = limit - out.frames.size();
    uint64_t start = 0;
    // The saved offset is used only if it skips nothing still needed. With the cursor at 40,
    // needed is 41; a point whose next index is 51 lies too far on, and the segment is read from
    // its start.
    if (resume && resume->next_log_index <= needed && resume->segment_id == seg.id && resume->epoch == manifest.epoch &&
        resume->log_id == manifest.log_id) {
      // A file now shorter than the saved offset is opened at its end, not beyond it.
      start = std::min(resume->byte_offset, meta->len);
    }
    ZQ_TRY_ASSIGN(SegmentReader reader, SegmentReader::open(path, start));
    std::vector<ReplicationFrame> kept;
    std::optional<std::pair<uint64_t, uint64_t>> last_read;  // (epoch, log index)
    // Frames at or below the cursor are dropped: their payloads are passed over unread.
    const auto wanted = [&](uint64_t e, uint64_t i) { return std::pair(e, i) > std::pair(epoch, log_index); };
    while (kept.size() < room) {
      ZQ_TRY_ASSIGN(std::optional<ReplicationFrame> frame, ReplicationFrame::read(reader, wanted));
      if (!frame) break;
      last_read = std::pair(frame->epoch, frame->log_index);
      // `wanted` only spares the payload: frames it declines still come back with their position.
      // They must be filtered out here, yet still count for last_read.
      if (after(*frame, epoch, log_index)) kept.push_back(std::move(*frame));
    }
    // When no frame was read, the former resume point stays. Otherwise the last segment read wins,
    // since there is only one point. It stores the frame's epoch, so a point left in an older
    // epoch fails the comparison with the manifest's.
    if (last_read) {
      resume =
          CatchUpResumePoint{last_read->first, seg.id, reader.offset(), next_index(last_read->second), manifest.log_id};
    }
    for (ReplicationFrame& f : kept) out.frames.push_back(std::move(f));
  }
  // Segment ids do not prove frame order, and cut_at_break relies on frames sorted by position.
  std::stable_sort(out.frames.begin(), out.frames.end(), [](const ReplicationFrame& a, const ReplicationFrame& b) {
    return std::pair(a.epoch, a.log_index) < std::pair(b.epoch, b.log_index);
  });
  if (out.frames.size() > limit) out.frames.resize(limit);

  if (out.frames.empty()) {
    // Finding nothing is normal when the replica has caught up: with cursor and head both at 40
    // there is no stop, with the head at 42 there is one.
    if (manifest.head_log_index > log_index) {
      LogBreak b;
      b.epoch = epoch;
      b.log_index = log_index;
      b.detail = fmt::format("applied log {} but primary head is {} and required frames are unavailable", log_index,
                             manifest.head_log_index);
      out.stop = std::move(b);
    }
    return out;
  }
  cut_at_break(out, epoch, log_index);
  return out;
}

// Starts at the manifest's head and raises it for each frame that follows on directly in the
// manifest's epoch. With head 40 and frames 41, 42 and 44 in the file, the result is 42.
uint64_t proven_head(const std::string& source_sidecar, const ReplicationManifest& manifest) {
  uint64_t head = manifest.head_log_index;
  uint64_t from = 0;
  for (const SegmentMeta& s : manifest.segments) {
    // If the manifest lists no entry for the active segment, `from` stays 0 and the file is read
    // from its start.
    if (s.id == manifest.active_segment_id) from = s.size_bytes;
  }
  auto reader = SegmentReader::open(join(source_sidecar, segment_file_name(manifest.active_segment_id)), from);
  if (!reader) return head;
  for (;;) {
    auto frame = ReplicationFrame::read(*reader);
    // A read error and the end of the file both stop here, so the result covers only frames
    // actually read.
    if (!frame || !*frame) return head;
    const ReplicationFrame& f = **frame;
    if (f.log_index <= head) continue;  // the manifest recorded fewer bytes than it covers
    if (f.epoch != manifest.epoch || f.log_index != next_index(head)) return head;
    head = f.log_index;
  }
}

std::optional<std::string> cursor_outside_log(const ReplicaCursorState& at, const ReplicationManifest& manifest,
                                              const std::string& source_sidecar) {
  // A manifest without an id (written by hand, or before logs had ids) says nothing
  // about which log it is; the position checks below still hold.
  if (!at.log_id.empty() && !manifest.log_id.empty() && at.log_id != manifest.log_id) {
    return fmt::format(
        "replica needs reseed: the primary's log is {}, not the log {} this replica's cursor {}:{} counts in",
        manifest.log_id, at.log_id, at.applied_epoch, at.applied_log_index);
  }
  // Positions compare only within one log, so this follows the id check. A cursor in an older
  // epoch passes here whatever its index.
  if (at.applied_epoch > manifest.epoch) {
    return fmt::format("replica needs reseed: applied log {}:{} is in an epoch after the primary's epoch {}",
                       at.applied_epoch, at.applied_log_index, manifest.epoch);
  }
  if (at.applied_epoch == manifest.epoch && at.applied_log_index > manifest.head_log_index) {
    // The manifest's head may lag behind the file, so the file is read before a reseed is
    // demanded. A cursor at 42 against a recorded head of 40 is fine if frames 41 and 42 are
    // there.
    const uint64_t head = proven_head(source_sidecar, manifest);
    if (at.applied_log_index > head) {
      return fmt::format("replica needs reseed: applied log {}:{} is above the primary's head {}:{}", at.applied_epoch,
                         at.applied_log_index, manifest.epoch, head);
    }
  }
  return std::nullopt;
}

DbError report_break(ReplicaReplication& replica, const LogBreak& stop) {
  if (stop.kind == LogBreak::Kind::Gap) {
    // A gap may still fill, so it is counted as a miss rather than demanding a reseed at once. The
    // count is kept at the first missing index, 41 when the last good one is 40, so repeated tries
    // at one gap add up.
    return replica.record_missing_frames(stop.epoch, next_index(stop.log_index), stop.detail);
  }
  std::string message =
      fmt::format("replica needs reseed: epoch {} resumes at log index {} at or below applied log {}:{}",
                  stop.stale_epoch, stop.stale_log_index, stop.epoch, stop.log_index);
  // A stale epoch demands a reseed at once, without retries. If that cannot be stored, the store's
  // error is returned instead.
  if (auto recorded = replica.record_error(message, true); !recorded) return recorded.error();
  return DbError::invalid_replication_state(std::move(message));
}

// Compares bits, not values: a NaN equals a NaN of the same bits, while 0.0 and -0.0 differ.
bool same_floats(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  }
  return true;
}

bool prop_value_option_ne(const std::optional<PropertyValue>& a, const std::optional<PropertyValue>& b) {
  // Two absent values are equal; one absent and one present differ.
  if (!a || !b) return a.has_value() != b.has_value();
  // Equal tags are what make the dereferences below valid. Values of different types differ even
  // when numerically equal, such as Int 1 and Float 1.0.
  if (a->tag() != b->tag()) return true;
  switch (a->tag()) {
    case PropTag::Null:
      return false;
    case PropTag::Bool:
      return *a->as_bool() != *b->as_bool();
    case PropTag::Int:
      return *a->as_int() != *b->as_int();
    case PropTag::Float:
      return std::bit_cast<uint64_t>(*a->as_float()) != std::bit_cast<uint64_t>(*b->as_float());
    case PropTag::String:
      return *a->as_string() != *b->as_string();
    case PropTag::Vector:
      return !same_floats(*a->as_vector(), *b->as_vector());
  }
  // Reached only for a tag that no case names; such values count as different.
  return true;
}

// All or nothing: one bad record fails the whole payload, and the records decoded before it are
// discarded.
Result<std::vector<WalRecord>> decode_commit_payload(std::span<const uint8_t> payload) {
  auto invalid = [](std::string text) { return fail(DbError::invalid_replication_state(std::move(text))); };
  if (payload.size() < kCommitPayloadHeaderBytes) return invalid("replication commit payload too short");
  const CommitPayloadHeader head = CommitPayloadHeader::decode(payload);
  if (head.magic != kCommitPayloadMagic) return invalid("replication commit payload has invalid magic");
  const uint64_t batch_len = head.batch_len;
  // The size check above keeps this subtraction from wrapping. Comparing batch_len with the
  // remainder also avoids a sum that a huge length could overflow.
  const uint64_t room = payload.size() - kCommitPayloadHeaderBytes;
  if (batch_len > room) return invalid("replication payload truncated");
  if (batch_len != room) return invalid("replication payload contains unexpected trailing bytes");
  const std::span<const uint8_t> batch = payload.subspan(kCommitPayloadHeaderBytes);
  std::vector<WalRecord> records;
  size_t at = 0;
  // An empty batch is valid and gives no records. Offsets count from the start of the batch, not
  // of the payload.
  while (at < batch.size()) {
    auto decoded = WalRecord::decode(batch, at);
    if (!decoded) return invalid(fmt::format("invalid WAL payload in replication frame at offset {}", at));
    // decoded->second is the offset of the next record. It must grow each round, or the loop would
    // not end.
    if (decoded->second <= at) return invalid("non-progressing WAL record parse in replication payload");
    records.push_back(std::move(decoded->first));
    at = decoded->second;
  }
  return records;
}

}  // namespace zentoq::replication
