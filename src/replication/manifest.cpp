/*
 * Turns a replication manifest into enveloped JSON and back, and judges whether its positions can
 * describe a log. Writing runs from store through envelope_bytes and serialize to
 * write_file_atomically. Reading runs from load through decode, which serialises the decoded
 * values again to verify the checksum, so serialize defines what both directions agree on.
 * load_log adds position_fault on top, while log_fault also examines the segment list.
 */
#include "replication/manifest.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "platform/fault.h"
#include "platform/file.h"
#include "platform/fs_ops.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "replication/paths.h"
#include "util/checksum.h"
#include "util/json/reader.h"
#include "util/json/record.h"
#include "util/json/writer.h"

namespace zentoq::replication {

namespace {

// The position of a name here is the case number in the matching reader's switch below, so the two
// must change together: swapping two names would load one value into the other's field.
constexpr std::array<std::string_view, 4> kSegmentFields = {"id", "start_log_index", "end_log_index", "size_bytes"};
constexpr std::array<std::string_view, 6> kManifestFields = {
    "version", "epoch", "head_log_index", "retained_floor", "active_segment_id", "segments"};
constexpr std::array<std::string_view, 5> kEnvelopeFields = {"version", "payload_crc32", "manifest", "log_id",
                                                             "database"};
constexpr std::array<std::string_view, 3> kDatabaseFields = {"path", "device", "inode"};
constexpr size_t kLogIdDigits = 32;

// A log id is 24 hex digits of random bits and the CRC-32 of those digits as 8 more:
// the key lies outside the manifest's checksum, and this one of its own lets a damaged
// id fail the load instead of reading as the id of another log.
constexpr size_t kLogIdRandomDigits = 24;

// Padded to 8 digits, so that a checksum with leading zeros still gives an id of full length.
std::string log_id_check(std::string_view random_digits) {
  return fmt::format("{:08x}", crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(random_digits.data()),
                                                              random_digits.size())));
}

bool valid_log_id(std::string_view id) {
  // The length is tested first because substr throws when its start lies past the end. Upper-case
  // digits are refused, as log_id_check writes lower case and the comparison is textual.
  return id.size() == kLogIdDigits &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         id.substr(kLogIdRandomDigits) == log_id_check(id.substr(0, kLogIdRandomDigits));
}

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

json::Result<void> read_u64_into(json::Reader& r, uint64_t& out) {
  auto v = r.read_u64();
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

json::Result<void> read_u32_into(json::Reader& r, uint32_t& out) {
  auto v = r.read_u32();
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

json::Result<void> read_segment(json::Reader& r, SegmentMeta& s) {
  static constexpr json::RecordShape shape{"SegmentMeta", kSegmentFields};
  return json::read_record(r, shape, [&](size_t i) -> json::Result<void> {
    switch (i) {
      case 0:
        return read_u64_into(r, s.id);
      case 1:
        return read_u64_into(r, s.start_log_index);
      case 2:
        return read_u64_into(r, s.end_log_index);
      default:
        return read_u64_into(r, s.size_bytes);
    }
  });
}

json::Result<void> read_manifest(json::Reader& r, ReplicationManifest& m) {
  static constexpr json::RecordShape shape{"ReplicationManifest", kManifestFields};
  return json::read_record(r, shape, [&](size_t i) -> json::Result<void> {
    switch (i) {
      case 0:
        return read_u32_into(r, m.version);
      case 1:
        return read_u64_into(r, m.epoch);
      case 2:
        return read_u64_into(r, m.head_log_index);
      case 3:
        return read_u64_into(r, m.retained_floor);
      case 4:
        return read_u64_into(r, m.active_segment_id);
      default:
        // Starts from an empty list, so that entries already in `m` do not mix with those read.
        m.segments.clear();
        return json::read_array(r, [&]() -> json::Result<void> {
          SegmentMeta s;
          if (auto e = read_segment(r, s); !e) return e;
          m.segments.push_back(s);
          return {};
        });
    }
  });
}

json::Result<void> read_database(json::Reader& r, DatabaseFileId& d) {
  static constexpr json::RecordShape shape{"DatabaseFileId", kDatabaseFields};
  return json::read_record(r, shape, [&](size_t i) -> json::Result<void> {
    switch (i) {
      case 0: {
        auto text = r.read_string();
        if (!text) return std::unexpected(std::move(text.error()));
        d.path = std::string(*text);
        return {};
      }
      case 1:
        return read_u64_into(r, d.device);
      default:
        return read_u64_into(r, d.inode);
    }
  });
}

}  // namespace

ReplicationManifest ReplicationManifest::fresh() {
  ReplicationManifest m;
  // Segment 1 starts at index 1 and ends at 0, which is how an empty segment is written. Its id
  // matches the default active_segment_id and its end the default head of 0, so log_fault accepts
  // the result.
  m.segments.push_back(SegmentMeta{1, 1, 0, 0});
  m.log_id = new_log_id();
  return m;
}

std::string ReplicationManifest::new_log_id() {
  // Two digits come from each byte: 12 bytes give the 24 random digits, and the check adds 8 for
  // 32.
  std::array<uint8_t, kLogIdRandomDigits / 2> bytes{};
  platform::random_bytes(bytes);
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out + log_id_check(out);
}

// The key order and number format here feed the checksum. Adding, renaming or reordering a key
// makes decode compute another CRC for manifests already on disk and refuse them.
std::string ReplicationManifest::serialize() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.name("version");
  w.integer(uint64_t{version});
  w.name("epoch");
  w.integer(epoch);
  w.name("head_log_index");
  w.integer(head_log_index);
  w.name("retained_floor");
  w.integer(retained_floor);
  w.name("active_segment_id");
  w.integer(active_segment_id);
  w.name("segments");
  w.begin_array();
  for (const auto& s : segments) {
    w.begin_object();
    w.name("id");
    w.integer(s.id);
    w.name("start_log_index");
    w.integer(s.start_log_index);
    w.name("end_log_index");
    w.integer(s.end_log_index);
    w.name("size_bytes");
    w.integer(s.size_bytes);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::string ReplicationManifest::envelope_bytes() const {
  const std::string body = serialize();
  // The checksum is taken over exactly the bytes embedded below.
  std::string out = fmt::format("{{\"version\":1,\"payload_crc32\":{},\"manifest\":{}", crc32(as_bytes(body)), body);
  if (!log_id.empty()) out += fmt::format(",\"log_id\":\"{}\"", log_id);
  if (database) {
    out += ",\"database\":";
    // A path may hold characters that JSON must escape, so this object goes through the writer,
    // which appends to the text already in `out`.
    json::Writer w(out);
    w.begin_object();
    w.name("path");
    w.string(database->path);
    w.name("device");
    w.integer(database->device);
    w.name("inode");
    w.integer(database->inode);
    w.end_object();
  }
  out += '}';
  return out;
}

Status ReplicationManifest::store(const std::string& path, const ReplicationManifest& m) {
  ZQ_TRY(platform::ensure_parent_dir(path));
  const std::string bytes = m.envelope_bytes();
  return write_file_atomically(path, bytes);
}

Result<ReplicationManifest> ReplicationManifest::decode(std::string_view text) {
  json::Reader r(text);
  uint32_t envelope_version = 0;
  uint32_t stored_crc = 0;
  ReplicationManifest m;
  std::string log_id;
  std::optional<DatabaseFileId> database;
  // The mask sets bits 3 and 4, the positions of "log_id" and "database" in kEnvelopeFields: the
  // two keys that older files lack.
  static constexpr json::RecordShape shape{"ManifestEnvelope", kEnvelopeFields, (uint64_t{1} << 3) | (uint64_t{1} << 4),
                                           3};
  auto ok = json::read_record(r, shape, [&](size_t i) -> json::Result<void> {
    switch (i) {
      case 0:
        return read_u32_into(r, envelope_version);
      case 1:
        return read_u32_into(r, stored_crc);
      case 2:
        return read_manifest(r, m);
      case 4:
        // The optional is filled only when the key is met, so a file without "database" leaves it
        // empty.
        return read_database(r, database.emplace());
      default: {
        auto text = r.read_string();
        if (!text) return std::unexpected(std::move(text.error()));
        log_id = std::string(*text);
        return {};
      }
    }
  });
  if (ok) ok = r.finish();
  if (!ok) return fail(DbError::serialization("decode replication manifest envelope: " + ok.error().text()));
  // Tested before the checksum, so that an envelope of another version is reported as such and not
  // as damage.
  if (envelope_version != 1) return fail(DbError::version_mismatch(envelope_version, 1));
  // Only what serialize writes is covered here; log_id and database are not, which is why the id
  // is checked separately below.
  const uint32_t computed = crc32(as_bytes(m.serialize()));
  if (computed != stored_crc) return fail(DbError::crc_mismatch(stored_crc, computed));
  // A file without the key leaves log_id empty, and that is accepted.
  if (!log_id.empty() && !valid_log_id(log_id)) {
    return fail(DbError::serialization(
        fmt::format("decode replication manifest envelope: log_id must be {} lower-case hex digits ending in their "
                    "check, found \"{}\"",
                    kLogIdDigits, utf8_lossy(log_id))));
  }
  m.log_id = std::move(log_id);
  m.database = std::move(database);
  return m;
}

Result<ReplicationManifest> ReplicationManifest::load(const std::string& path) {
  ZQ_TRY_ASSIGN(std::string text, platform::read_bounded_file(path, kManifestMaxBytes, false));
  return decode(text);
}

namespace {

// The largest head or segment id a manifest may hold: the log then still has room for
// more appends than any primary makes, so no index is handed out twice by saturation.
constexpr uint64_t kMaxLogIndex = uint64_t{1} << 62;

}  // namespace

std::optional<std::string> ReplicationManifest::position_fault() const {
  // The limits come first, so that head_log_index + 1 further down cannot wrap to 0. A head of
  // exactly 2^62 still passes.
  if (head_log_index > kMaxLogIndex) {
    return fmt::format("has head_log_index {}, a head that cannot grow", head_log_index);
  }
  if (active_segment_id > kMaxLogIndex) {
    return fmt::format("has active_segment_id {}, an id that cannot grow", active_segment_id);
  }
  if (epoch == 0 && head_log_index > 0) return std::string("has epoch 0 over logged frames");
  // A floor one past the head is allowed: with head 10, a floor of 11 passes and 12 is refused.
  if (retained_floor > head_log_index + 1) {
    return fmt::format("has retained_floor {} above its head_log_index {}", retained_floor, head_log_index);
  }
  return std::nullopt;
}

std::optional<std::string> ReplicationManifest::log_fault() const {
  // An empty list skips this test and the loop below, leaving only position_fault to decide.
  if (!segments.empty() && !active_entry()) {
    return fmt::format("names active segment {}, which its segment list lacks", active_segment_id);
  }
  if (std::optional<std::string> problem = position_fault()) return problem;
  for (size_t k = 0; k < segments.size(); ++k) {
    const SegmentMeta& s = segments[k];
    const bool last = k + 1 == segments.size();
    // The + 1 admits an empty segment: 11..10 passes, 12..10 does not. An end of UINT64_MAX wraps
    // the sum to 0 but is refused anyway, being above the head, which position_fault has limited
    // to 2^62.
    if (s.start_log_index > s.end_log_index + 1 || s.end_log_index > head_log_index) {
      return fmt::format("lists segment {} with log indexes {}..{} outside its head_log_index {}", s.id,
                         s.start_log_index, s.end_log_index, head_log_index);
    }
    // Ids may skip numbers but must rise, while the ranges must join: after a segment ending at 5
    // the next starts at 6. The previous end has passed the test above, so adding 1 to it cannot
    // wrap.
    if (k > 0 && (s.id <= segments[k - 1].id || s.start_log_index != segments[k - 1].end_log_index + 1)) {
      return fmt::format("lists segment {} out of order after segment {}", s.id, segments[k - 1].id);
    }
    // Both sides must agree, so one test refuses an active segment before the end of the list as
    // well as a last segment that is not the active one.
    if (last != (s.id == active_segment_id)) {
      return fmt::format("lists segment {} after its active segment {}", s.id, active_segment_id);
    }
    // Together with the joined ranges, this makes the list run without a gap up to the head.
    if (last && s.end_log_index != head_log_index) {
      return fmt::format("has its active segment {} end at log index {}, not at its head_log_index {}", s.id,
                         s.end_log_index, head_log_index);
    }
  }
  return std::nullopt;
}

Result<ReplicationManifest> ReplicationManifest::load_log(const std::string& path) {
  ZQ_TRY_ASSIGN(ReplicationManifest m, load(path));
  // Only the positions are tested, not the segment list, so a manifest that log_fault would refuse
  // can still be returned here.
  if (std::optional<std::string> problem = m.position_fault()) {
    return fail(DbError::invalid_replication_state(
        fmt::format("replication manifest {} {}, so it does not describe a log", utf8_lossy(path), *problem)));
  }
  return m;
}

// The pointer leads into `segments`, so adding or removing entries may invalidate it; null means
// that no entry has the active id.
const SegmentMeta* ReplicationManifest::active_entry() const {
  for (const auto& s : segments) {
    if (s.id == active_segment_id) return &s;
  }
  return nullptr;
}

SegmentMeta* ReplicationManifest::active_entry() {
  // Casting const away is allowed because this overload runs on a non-const object, which owns the
  // entry.
  return const_cast<SegmentMeta*>(std::as_const(*this).active_entry());
}

void ReplicationManifest::ensure_active_entry() {
  if (active_entry()) return;
  // With head 10 the new entry is 11..10, hence empty. At UINT64_MAX the start stays there, since
  // adding 1 would wrap it to 0 and make the end UINT64_MAX.
  const uint64_t start = head_log_index == UINT64_MAX ? UINT64_MAX : head_log_index + 1;
  // Added at the back, where log_fault expects the active segment.
  segments.push_back(SegmentMeta{active_segment_id, start, start - 1, 0});
}

Result<FileStamp> FileStamp::read(const std::string& path) {
  // Both values come from one file_meta call, so they describe the file at the same moment.
  ZQ_TRY_ASSIGN(platform::FileMeta info, platform::file_meta(path));
  return FileStamp{info.modified_ns, info.len};
}

Status write_file_atomically(const std::string& path, std::string_view bytes, std::string_view before_rename) {
  // The temporary file sits beside the target, which keeps the rename within one directory. Its
  // name is fixed, so writers of the same path must take turns.
  const std::string tmp = path + ".tmp";
  ZQ_TRY_ASSIGN(platform::File f, platform::File::open(tmp, platform::OpenMode::CreateTruncate));
  ZQ_TRY(f.write_at(0, as_bytes(bytes)));
  // The data must reach the disk before the rename; otherwise a crash could leave the target name
  // on incomplete content.
  ZQ_TRY(f.sync_data());
  platform::crash_point(before_rename);
  ZQ_TRY(platform::rename_path(tmp, path));
  // Makes the rename itself durable. An error from here on is returned although `path` already
  // holds the new bytes, so a failed status does not prove that the old content is still there.
  ZQ_TRY(platform::sync_directory(platform::parent_directory(path)));
  return f.close();
}

}  // namespace zentoq::replication
