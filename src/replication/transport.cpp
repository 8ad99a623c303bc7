/*
 * Serves a sidecar's replication log and a database file as JSON text. A log request loads the
 * manifest, parses the cursor, then walks the segments in id order and adds the frames after the
 * cursor to one page, until a frame or byte limit stops it or the segments run out. The page is
 * written out with the cursor to send in the next request. A snapshot request reads the database
 * file once for its length, checksum and optional base64 data, and adds a start cursor from which
 * log paging can go on.
 */
#include "replication/transport.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/paths.h"
#include "replication/manifest.h"
#include "replication/paths.h"
#include "replication/segment.h"
#include "util/checksum.h"
#include "util/json/writer.h"
#include "util/saturating.h"

namespace zentoq::replication {

namespace {

constexpr size_t kPayloadChunk = 65536;

DbError invalid(std::string text) { return DbError::invalid_replication_state(std::move(text)); }

// Sets len to the byte length of the space character at the front and leaves it alone when there
// is none. U+00A0 is the bytes C2 A0 and gives 2; U+3000 is E3 80 80 and gives 3.
bool is_unicode_space(std::string_view s, size_t& len) {
  // ASCII white space and the common multi-byte spaces (U+0085, U+00A0, U+1680,
  // U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
  const auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return false;
  const unsigned char c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return len = 1, true;
  if (c == 0xC2 && s.size() >= 2 && (u(1) == 0x85 || u(1) == 0xA0)) return len = 2, true;
  if (c == 0xE1 && s.size() >= 3 && u(1) == 0x9A && u(2) == 0x80) return len = 3, true;
  if (c == 0xE2 && s.size() >= 3 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
    return len = 3, true;
  if (c == 0xE2 && s.size() >= 3 && u(1) == 0x81 && u(2) == 0x9F) return len = 3, true;
  if (c == 0xE3 && s.size() >= 3 && u(1) == 0x80 && u(2) == 0x80) return len = 3, true;
  return false;
}

bool blank(std::string_view s) {
  while (!s.empty()) {
    size_t len = 0;
    if (!is_unicode_space(s, len)) return false;
    s.remove_prefix(len);
  }
  return true;
}

struct PageRequest {
  std::optional<LogTransportCursor> cursor;
  uint64_t max_frames = 0;
  uint64_t max_bytes = 0;
  bool include_payload = false;
};

struct PageFrame {
  uint64_t bytes, epoch, log_index, segment_id, segment_offset;
  std::optional<std::string> payload;  // base64
};

// Shared by the page_segment calls of one request, so the limits apply to the whole page and not
// to each segment. next stays empty until a frame is added.
struct LogPage {
  std::vector<PageFrame> frames;
  uint64_t total = 0;
  std::optional<LogTransportCursor> next;
  bool eof = true;             // false once a frame did not fit the page
  std::vector<uint8_t> chunk;  // reused while payloads are read
};

// The header of the frame at `start`: nothing at the end of the segment, a torn or
// refused header an error that names where it stands.
Result<std::optional<ReplicationFrameHeader>> read_page_header(SegmentReader& reader, uint64_t segment_id,
                                                               uint64_t start) {
  std::array<uint8_t, kFrameHeaderBytes> bytes{};
  ZQ_TRY_ASSIGN(size_t got, reader.read_up_to(bytes));
  // Zero bytes are the one accepted end here: 1 to 31 bytes are a torn frame, whereas
  // ReplicationFrame::read takes 1 to 3 stray bytes as the end.
  if (got == 0) return std::optional<ReplicationFrameHeader>();
  if (got < bytes.size()) return fail(frame_truncated_error(segment_id, start));
  const ReplicationFrameHeader h = ReplicationFrameHeader::decode(bytes);
  switch (h.fault()) {
    case FrameHeaderFault::None:
      break;
    case FrameHeaderFault::Magic:
      return fail(invalid(fmt::format("invalid replication frame magic 0x{:08X} in segment {} at byte {}", h.magic,
                                      segment_id, start)));
    case FrameHeaderFault::Version:
      return fail(DbError::version_mismatch(h.version, kFrameVersion));
    case FrameHeaderFault::Flags:
      return fail(invalid(fmt::format("unsupported replication frame flags 0x{:04X} in segment {} at byte {}", h.flags,
                                      segment_id, start)));
    case FrameHeaderFault::PayloadLen:
      return fail(invalid(fmt::format("frame payload exceeds limit: {}", h.payload_len)));
  }
  return std::optional(h);
}

// Reads the frame's payload and checks its CRC: the payload in base64 when `keep`, else
// nothing. It is read in chunks, so a length from a damaged header never allocates more
// than the file holds (plus one chunk).
Result<std::optional<std::string>> read_page_payload(SegmentReader& reader, const ReplicationFrameHeader& h, bool keep,
                                                     uint64_t segment_id, uint64_t start, std::vector<uint8_t>& chunk) {
  const bool checked = h.flags == kFlagChecksum;
  std::vector<uint8_t> payload;
  Crc32 crc;
  chunk.resize(kPayloadChunk);
  // A payload of 150000 bytes is read as 65536, 65536 and 18928. The CRC runs over the parts, so a
  // frame that is not kept can be checked without being held whole.
  for (uint64_t left = h.payload_len; left > 0;) {
    const std::span<uint8_t> part(chunk.data(), static_cast<size_t>(std::min<uint64_t>(left, kPayloadChunk)));
    ZQ_TRY_ASSIGN(bool whole, reader.read_exact(part));
    if (!whole) return fail(frame_truncated_error(segment_id, start));
    if (checked) crc.update(part);
    if (keep) payload.insert(payload.end(), part.begin(), part.end());
    left -= part.size();
  }
  if (checked && crc.value() != h.payload_crc32) return fail(DbError::crc_mismatch(h.payload_crc32, crc.value()));
  if (!keep) return std::optional<std::string>();
  return std::optional(base64_encode(payload));
}

// Adds the segment's frames after the cursor to the page, every frame read and checked
// (those before the cursor too); stops with page.eof false at the first frame that does
// not fit the page.
Status page_segment(const std::string& path, uint64_t segment_id, const PageRequest& request, LogPage& page) {
  ZQ_TRY_ASSIGN(SegmentReader reader, SegmentReader::open(path));
  for (;;) {
    const uint64_t start = reader.offset();
    ZQ_TRY_ASSIGN(std::optional<ReplicationFrameHeader> h, read_page_header(reader, segment_id, start));
    if (!h) return {};
    const uint64_t size = kFrameHeaderBytes + h->payload_len;
    if (start > UINT64_MAX - size) return fail(invalid("replication frame payload overflow"));
    const std::optional<LogTransportCursor>& cursor = request.cursor;
    // Positions compare by epoch, log index, segment, then offset. A cursor made here holds the
    // end of the last frame sent: after index 5 at byte 100 of segment 2 with size 60 its offset
    // is 160, so that frame compares lower (100 < 160) and index 6 of the same epoch compares
    // higher.
    const bool selected =
        !cursor || std::tuple(h->epoch, h->log_index, segment_id, start) >
                       std::tuple(cursor->epoch, cursor->log_index, cursor->segment_id, cursor->segment_offset);
    if (selected) {
      // A frame larger than the whole budget could never be sent, and an empty page with eof false
      // would make the client ask for it again and again, so this is an error.
      if (size > request.max_bytes) {
        return fail(DbError::invalid_query(
            fmt::format("max_bytes budget {} is smaller than frame size {}", request.max_bytes, size)));
      }
      // With max_bytes 1000 and 700 already used, a frame of 400 ends the page and waits for the
      // next request. Its payload is not read, and next still points just after the last frame
      // added.
      if (page.frames.size() >= request.max_frames || saturating_add(page.total, size) > request.max_bytes) {
        page.eof = false;
        return {};
      }
    }
    ZQ_TRY_ASSIGN(std::optional<std::string> b64,
                  read_page_payload(reader, *h, selected && request.include_payload, segment_id, start, page.chunk));
    if (selected) {
      page.frames.push_back(PageFrame{size, h->epoch, h->log_index, segment_id, start, std::move(b64)});
      page.total = saturating_add(page.total, size);
      page.next = LogTransportCursor{h->epoch, segment_id, start + size, h->log_index};
    }
  }
}

void optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s)
    w.string(*s);
  else
    w.null();
}

// Keys are written in alphabetical order, here and in snapshot_json. The top-level epoch,
// head_log_index and retained_floor come from the manifest, not from the frames. next_cursor is
// null when no frame was added, which leaves the client at the cursor it sent.
std::string page_json(const ReplicationManifest& m, const std::optional<LogTransportCursor>& cursor,
                      const LogPage& page) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.name("cursor");
  optional_string(w, cursor ? std::optional(cursor->text()) : std::nullopt);
  w.name("eof");
  w.boolean(page.eof);
  w.name("epoch");
  w.integer(m.epoch);
  w.name("frame_count");
  w.integer(uint64_t{page.frames.size()});
  w.name("frames");
  w.begin_array();
  for (const auto& f : page.frames) {
    w.begin_object();
    w.name("bytes");
    w.integer(f.bytes);
    w.name("epoch");
    w.integer(f.epoch);
    w.name("log_index");
    w.integer(f.log_index);
    w.name("payload_base64");
    optional_string(w, f.payload);
    w.name("segment_id");
    w.integer(f.segment_id);
    w.name("segment_offset");
    w.integer(f.segment_offset);
    w.end_object();
  }
  w.end_array();
  w.name("head_log_index");
  w.integer(m.head_log_index);
  w.name("next_cursor");
  optional_string(w, page.next ? std::optional(page.next->text()) : std::nullopt);
  w.name("retained_floor");
  w.integer(m.retained_floor);
  w.name("total_bytes");
  w.integer(page.total);
  w.end_object();
  return out;
}

}  // namespace

// Epoch 3, segment 2, offset 4096 and index 17 give 3:2:4096:17. parse_cursor expects this same
// order, although page_segment compares the index before the segment.
std::string LogTransportCursor::text() const {
  return fmt::format("{}:{}:{}:{}", epoch, segment_id, segment_offset, log_index);
}

std::string base64_encode(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = b.size() - i; rest > 0) {
    // Missing bytes count as zero bits. The single byte 0x4D gives v = 0x4D0000, whose top two
    // 6-bit groups are 19 and 16, so the text is TQ==.
    const uint32_t v = (uint32_t(b[i]) << 16) | (rest == 2 ? uint32_t(b[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::optional<LogTransportCursor>, std::string> parse_cursor(std::optional<std::string_view> text) {
  if (!text || blank(*text)) return std::optional<LogTransportCursor>();
  const std::vector<std::string_view> parts = split_identifier(*text);
  static constexpr std::string_view kNames[4] = {"epoch", "segment_id", "segment_offset", "log_index"};
  uint64_t v[4];
  for (size_t i = 0; i < 4; ++i) {
    // A missing part goes in as no value, along with its name, for the component parser to judge.
    // Extra parts are refused only after the first four have parsed, so an error in one of those
    // is reported first.
    auto r = parse_identifier_component(i < parts.size() ? std::optional(parts[i]) : std::nullopt, kNames[i], *text);
    if (!r) return std::unexpected(r.error());
    v[i] = *r;
  }
  if (parts.size() > 4) return std::unexpected(fmt::format("invalid cursor format: {}", *text));
  return std::optional(LogTransportCursor{v[0], v[1], v[2], v[3]});
}

Result<std::string> log_page_json(const std::string& sidecar, std::optional<std::string_view> cursor_text,
                                  uint64_t max_frames, uint64_t max_bytes, bool include_payload) {
  ZQ_TRY_ASSIGN(ReplicationManifest m, ReplicationManifest::load(join(sidecar, kManifestFile)));
  auto parsed = parse_cursor(cursor_text);
  if (!parsed) return fail(invalid(fmt::format("invalid cursor: {}", parsed.error())));
  const PageRequest request{*parsed, max_frames, max_bytes, include_payload};

  std::vector<SegmentMeta> segments = m.segments;
  // Ascending ids matter because paging stops at the first frame that does not fit: if a later
  // position were sent before an earlier one, the next cursor would pass over the earlier frame
  // for good.
  std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  LogPage page;
  for (const auto& s : segments) {
    const std::string path = join(sidecar, segment_file_name(s.id));
    if (!platform::file_meta(path)) continue;
    ZQ_TRY(page_segment(path, s.id, request, page));
    if (!page.eof) break;
  }
  return page_json(m, request.cursor, page);
}

Result<std::string> snapshot_json(const std::string& db_path, const PrimaryReplicationStatus& status,
                                  bool include_data) {
  ZQ_TRY(platform::file_meta(db_path));
  ZQ_TRY_ASSIGN(platform::File f, platform::open_regular(db_path, false));
  return snapshot_json(f, db_path, status, include_data);
}

Result<std::string> snapshot_json(const platform::File& f, const std::string& db_path,
                                  const PrimaryReplicationStatus& status, bool include_data) {
  ZQ_TRY_ASSIGN(const uint64_t length, f.size());
  const auto too_big = [](uint64_t n) {
    return invalid(fmt::format("snapshot size {} exceeds max inline payload {} bytes", n, kMaxInlineSnapshotBytes));
  };
  // Refuses before anything is read or held in memory. The loop checks again because the file can
  // grow between the size call and the last read; a file of exactly the limit passes both.
  if (include_data && length > kMaxInlineSnapshotBytes) return fail(too_big(length));
  std::vector<uint8_t> chunk(kPayloadChunk);
  std::vector<uint8_t> data;
  Crc32 crc;
  uint64_t count = 0;
  for (;;) {
    ZQ_TRY_ASSIGN(size_t n, f.read_at(count, chunk));
    if (n == 0) break;
    count = saturating_add(count, n);
    if (include_data && count > kMaxInlineSnapshotBytes) return fail(too_big(count));
    const std::span<const uint8_t> got(chunk.data(), n);
    crc.update(got);
    if (include_data) data.insert(data.end(), got.begin(), got.end());
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.name("byte_length");
  // The count of bytes actually read, which the CRC and the data cover, and not the size asked for
  // at the start.
  w.integer(count);
  w.name("checksum_crc32c");
  w.string(fmt::format("{:08x}", crc.value()));
  w.name("data_base64");
  if (include_data)
    w.string(base64_encode(data));
  else
    w.null();
  w.name("db_path");
  w.string(utf8_lossy(db_path));
  w.name("epoch");
  w.integer(status.epoch);
  w.name("format");
  w.string("single-file-db-copy");
  w.name("generated_at_ms");
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number,
  // so 0 is written instead.
  w.integer(uint64_t(ms > 0 ? ms : 0));
  w.name("head_log_index");
  w.integer(status.head_log_index);
  w.name("retained_floor");
  w.integer(status.retained_floor);
  w.name("start_cursor");
  // With segment and offset 0 this sorts before other positions of the same epoch and index, so
  // log_page_json also selects a frame at the floor itself, unless it stands at byte 0 of segment
  // 0.
  w.string(LogTransportCursor{status.epoch, 0, 0, status.retained_floor}.text());
  w.end_object();
  return out;
}

}  // namespace zentoq::replication
