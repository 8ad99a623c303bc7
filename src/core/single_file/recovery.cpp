// The steps of open that run on the engine object before anyone else can reach it:
// loading the snapshot, replaying the committed WAL transactions into the delta, and
// folding the WAL regions of an interrupted background checkpoint.
#include "core/single_file/recovery.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/single_file/single_file_db.h"
#include "util/binary.h"

namespace zentoq {

namespace recovery {

Result<std::vector<WalRecord>> scan_wal(const WalBuffer& wal, const Pager& pager, const DbHeader& header) {
  if (header.wal_head < header.wal_tail) return fail(DbError::invalid_wal("WAL head cannot be behind tail in linear mode"));
  const uint64_t area = wal.area_size();
  if (area < header.wal_head) return fail(DbError::invalid_wal("WAL head exceeds WAL size"));
  std::vector<WalRecord> records;
  if (header.wal_head == header.wal_tail) return records;

  // One read of the area from the tail on; positions below are relative to the tail.
  const uint64_t base = header.wal_tail;
  ZQ_TRY_ASSIGN(auto bytes, wal.read_bytes(wal.area_offset() + base, area - base, pager));
  uint64_t pos = base;
  while (pos < header.wal_head && pos + 8 <= area) {
    const size_t at = static_cast<size_t>(pos - base);
    const uint32_t total = binary::read_u32_at(bytes, at);
    if (total == 0) break;
    auto decoded = WalRecord::decode(bytes, at);
    if (!decoded) break;
    records.push_back(std::move(decoded->first));
    pos = base + decoded->second;
  }
  return records;
}

Result<std::optional<uint64_t>> intact_frame_after(const WalBuffer& wal, const Pager& pager, const DbHeader& header,
                                                   uint64_t stop, uint64_t min_tx_id) {
  const uint64_t end = std::min(header.wal_head, wal.area_size());
  if (stop >= end) return std::optional<uint64_t>{};
  ZQ_TRY_ASSIGN(auto bytes, wal.read_bytes(wal.area_offset() + stop, end - stop, pager));
  // Frames start at multiples of 8; the bad frame itself is skipped.
  for (uint64_t at = 8; at + 8 <= bytes.size(); at += 8) {
    auto decoded = WalRecord::decode(bytes, static_cast<size_t>(at));
    if (decoded && decoded->first.tx_id >= min_tx_id) return std::optional<uint64_t>{stop + at};
  }
  return std::optional<uint64_t>{};
}

std::optional<std::string> image_structure_problem(const Snapshot& snap) {
  const uint64_t n = snap.node_count();
  if (n > std::numeric_limits<uint32_t>::max()) return fmt::format("node count {} is out of range", n);
  if (n > snap.max_node_id()) return fmt::format("node count {} exceeds the largest node id {}", n, snap.max_node_id());
  uint64_t previous = 0;
  for (uint64_t phys = 0; phys < n; ++phys) {
    const std::optional<uint64_t> id = snap.node_id_at(phys);
    if (!id) return fmt::format("node {} of {} has no id", phys, n);
    if (*id == 0 || *id <= previous || *id > snap.max_node_id()) {
      return fmt::format("node ids are not increasing within 1..{} (id {} at node {})", snap.max_node_id(), *id, phys);
    }
    if (snap.phys_of_node(*id) != std::optional<uint32_t>(static_cast<uint32_t>(phys))) {
      return fmt::format("node id {} does not map back to node {}", *id, phys);
    }
    previous = *id;
  }
  uint64_t out_total = 0, in_total = 0;
  for (uint64_t phys = 0; phys < n; ++phys) {
    for (auto it = snap.out_edges(phys); auto e = it.next();) {
      if (e->phys >= n) return fmt::format("an edge of node {} points at node {} of {}", phys, e->phys, n);
      ++out_total;
    }
    for (auto it = snap.in_edges(phys); auto e = it.next();) {
      if (e->phys >= n) return fmt::format("an edge into node {} comes from node {} of {}", phys, e->phys, n);
      ++in_total;
    }
  }
  if (out_total != in_total) return fmt::format("{} out-edges but {} in-edges", out_total, in_total);
  return std::nullopt;
}

std::vector<CommittedTx> committed_transactions(std::vector<WalRecord> records) {
  std::vector<CommittedTx> committed;
  std::unordered_map<uint64_t, std::vector<WalRecord>> open;
  for (WalRecord& r : records) {
    switch (r.type) {
      case WalRecordType::Begin:
        open[r.tx_id].clear();
        break;
      case WalRecordType::Commit:
        if (auto it = open.find(r.tx_id); it != open.end()) {
          committed.push_back(CommittedTx{r.tx_id, std::move(it->second)});
          open.erase(it);
        }
        break;
      case WalRecordType::Rollback:
        open.erase(r.tx_id);
        break;
      default:
        if (auto it = open.find(r.tx_id); it != open.end()) it->second.push_back(std::move(r));
        break;
    }
  }
  return committed;
}

std::optional<uint64_t> parse_crc_chunk_bytes(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<uint64_t> snapshot_crc_chunk_bytes() { return parse_crc_chunk_bytes(std::getenv("ZENTOQ_SNAPSHOT_CRC_CHUNK_BYTES")); }

}  // namespace recovery

namespace {

uint64_t saturating_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

// Fills a dictionary from a snapshot name section: entry i is the string id of name i.
void load_names(const Snapshot& snap, SectionId section, uint64_t count, SchemaDictionary& dict) {
  if (auto bytes = snap.section(section); bytes && bytes->size() >= 8) {
    const uint64_t last = std::min({count, bytes->size() / 4 - 1, uint64_t{std::numeric_limits<uint32_t>::max()}});
    for (uint64_t id = 1; id <= last; ++id) {
      const uint32_t sid = binary::read_u32_at_index(*bytes, id);
      if (sid == 0) continue;
      if (auto name = snap.string(sid)) dict.insert(static_cast<uint32_t>(id), std::string(*name));
    }
  }
  dict.raise_next_id(saturating_inc(count));
}

}  // namespace

Status SingleFileDb::finish_open(bool existed, SnapshotParseMode parse_mode) {
  ZQ_TRY(load_snapshot(recovery::snapshot_crc_chunk_bytes(), parse_mode));
  // Records that count lie in both WAL regions: a background checkpoint was interrupted
  // (page 0 names the secondary region, or still carries the flag of one).
  const bool both_regions = existed && (header_.checkpoint_in_progress != 0 || header_.active_wal_region != 0);
  std::vector<CommittedTx> committed;
  uint64_t secondary_end = 0;
  if (both_regions) {
    // Read where they lie, primary region (from the tail) first, then the secondary one:
    // moving them into one region first would overwrite WAL pages page 0 still
    // describes, and together they need not fit the primary region.
    ZQ_TRY_ASSIGN(auto records, wal_.scan_region(WalBuffer::Region::Primary, pager_));
    ZQ_TRY_ASSIGN(auto secondary, wal_.scan_region(WalBuffer::Region::Secondary, pager_));
    secondary_end = wal_.secondary_start();
    for (const WalRecord& r : secondary) secondary_end += WalRecord::frame_size(r.payload.size());
    records.insert(records.end(), std::make_move_iterator(secondary.begin()), std::make_move_iterator(secondary.end()));
    committed = recovery::committed_transactions(std::move(records));
    for (const CommittedTx& tx : committed) replay(tx);
  } else if (existed && header_.wal_head != 0) {
    ZQ_TRY_ASSIGN(auto records, recovery::scan_wal(wal_, pager_, header_));
    uint64_t intact_end = header_.wal_tail;
    uint64_t min_tx_id = records.empty() ? 0 : std::numeric_limits<uint64_t>::max();
    for (const WalRecord& r : records) {
      intact_end += WalRecord::frame_size(r.payload.size());
      min_tx_id = std::min(min_tx_id, r.tx_id);
    }
    if (intact_end < header_.wal_head) ZQ_TRY(check_wal_damage(intact_end, min_tx_id, parse_mode));
    committed = recovery::committed_transactions(std::move(records));
    for (const CommittedTx& tx : committed) replay(tx);
    // The scan stopped at a torn or damaged frame before the head. New records appended
    // at the head would sit behind that frame, where no later scan reaches them: the WAL
    // ends at the last intact frame instead, and page 0 says so (synced) before any new
    // record can be written over the damaged ones.
    if (!read_only_ && intact_end < header_.wal_head) {
      header_.wal_head = intact_end;
      header_.wal_primary_head = intact_end;
      wal_ = WalBuffer::from_header(header_);
      ZQ_TRY(write_header_at_open());
    }
  }
  ZQ_TRY(open_vector_stores());
  ZQ_TRY(open_mvcc(committed));
  // A read-only engine keeps both regions as they are, in memory as on disk.
  if (both_regions && !read_only_) ZQ_TRY(fold_wal_regions(secondary_end));
  return open_replication(std::move(committed));
}

// The scan stopped at `stop`, before the header's wal_head. A torn tail (a crash or power
// cut while the last frames were written) is cut silently. Damage - an intact frame
// follows the bad one - fails a strict open before anything is written; a salvage open
// keeps the records before it and says what it drops.
Status SingleFileDb::check_wal_damage(uint64_t stop, uint64_t min_tx_id, SnapshotParseMode mode) {
  ZQ_TRY_ASSIGN(auto later, recovery::intact_frame_after(wal_, pager_, header_, stop, min_tx_id));
  if (!later) return {};
  if (mode == SnapshotParseMode::Strict) {
    return fail(DbError::invalid_wal(fmt::format(
        "damaged frame at WAL offset {} with an intact frame after it at offset {}; the file is left as it is "
        "(open with snapshot_parse_mode \"salvage\" to keep the records before the damage)",
        stop, *later)));
  }
  std::fputs(fmt::format("Warning: WAL damaged at offset {}: keeping the records before it and dropping {} bytes "
                         "up to the WAL head at {}\n",
                         stop, header_.wal_head - stop, header_.wal_head)
                 .c_str(),
             stderr);
  return {};
}

// Both regions were replayed in place; a blocking checkpoint now writes the graph into
// a new image and empties them. It is as crash-safe as any checkpoint: until its page 0
// is synced, page 0 names the old image and both regions, all intact.
//
// When it fails (no room for the image, say) the open still succeeds: the file stays as
// page 0 describes it, and the engine goes on with the secondary region active, ending
// at its last intact frame, so that new commits land behind every record a later
// replay reads, in commit order. The next checkpoint empties both regions. The same
// without trying, when a salvage open dropped the image page 0 names: a new image now
// would replace it by one without its contents.
Status SingleFileDb::fold_wal_regions(uint64_t secondary_end) {
  const bool image_dropped = header_.snapshot_page_count != 0 && !snapshot_;
  if (!image_dropped) {
    const Status folded = checkpoint();
    if (folded) return {};
    std::fputs(fmt::format("Warning: Failed to fold the WAL regions at open: {}\n", folded.error().to_string()).c_str(),
               stderr);
  }
  DbHeader positions = header_;
  positions.active_wal_region = 1;
  positions.wal_primary_head = wal_.primary_head();
  positions.wal_secondary_head = secondary_end;
  positions.wal_head = secondary_end;
  const WalBuffer next = WalBuffer::from_header(positions);
  if (wal_.secondary_active() && wal_.secondary_head() == next.secondary_head()) return {};
  wal_ = next;
  wal_.copy_positions_to(header_);
  header_.checkpoint_in_progress = 1;
  return write_header_at_open();
}

// Page 0 from the in-memory header, synced. Only open calls it, before any other
// thread can reach the engine.
Status SingleFileDb::write_header_at_open() {
  header_.change_counter += 1;
  header::serialize_header_into(header_, header_page_);
  ZQ_TRY(pager_.write_page(0, header_page_));
  return pager_.sync();
}

Status SingleFileDb::load_snapshot(std::optional<uint64_t> crc_chunk, SnapshotParseMode mode) {
  if (header_.snapshot_page_count == 0) return {};
  uint64_t offset;
  if (__builtin_mul_overflow(header_.snapshot_start_page, uint64_t{page_size_}, &offset)) {
    offset = std::numeric_limits<uint64_t>::max();
  }
  // A read-only engine reads the image into its own memory: a writer of the file may
  // place a later image over these pages or cut the file back while this one reads. The
  // copy starts at the image.
  std::shared_ptr<const platform::Mapping> mapping;
  if (read_only_) {
    ZQ_TRY_ASSIGN(const uint64_t size, pager_.file().size());
    if (offset >= size) return fail(DbError::invalid_snapshot("Snapshot too small: 0 bytes"));
    ZQ_TRY_ASSIGN(mapping, platform::Mapping::copy_readonly(pager_.file(), offset));
    offset = 0;
  } else {
    ZQ_TRY_ASSIGN(mapping, pager::mmap_file(pager_.file()));
  }
  // Salvage parses with the CRC checked first: an image that fails it is still read,
  // but only after a warning and a check of its structure.
  SnapshotParseOptions parse_options{crc_chunk, false};
  auto parsed = reader::parse_snapshot(mapping, offset, parse_options);
  bool crc_failed = false;
  if (!parsed && mode == SnapshotParseMode::Salvage && parsed.error().kind() == DbErrorKind::CrcMismatch) {
    std::fputs(fmt::format("Warning: Snapshot image failed its CRC check ({}); checking its structure before use\n",
                           parsed.error().to_string())
                   .c_str(),
               stderr);
    crc_failed = true;
    parse_options.skip_crc = true;
    parsed = reader::parse_snapshot(std::move(mapping), offset, parse_options);
  }
  if (!parsed) {
    if (mode == SnapshotParseMode::Strict) return fail(std::move(parsed).error());
    std::fputs(fmt::format("Warning: Failed to parse snapshot: {}\n", parsed.error().to_string()).c_str(), stderr);
    return {};
  }
  if (crc_failed) {
    if (auto problem = recovery::image_structure_problem(*parsed)) {
      std::fputs(fmt::format("Warning: Dropping the snapshot image that failed its CRC check: {}\n", *problem).c_str(),
                 stderr);
      return {};
    }
  }
  auto snap = std::make_shared<const Snapshot>(std::move(*parsed));
  load_names(*snap, SectionId::LabelNames, snap->label_count(), labels_);
  load_names(*snap, SectionId::EtypeNames, snap->etype_count(), etypes_);
  load_names(*snap, SectionId::PropkeyNames, snap->propkey_count(), propkeys_);
  // The header's max_node_id still counts: ids drawn after the snapshot by transactions
  // that never committed are not handed out again.
  raise_next_node_id(saturating_inc(snap->max_node_id()));
  snapshot_ = std::move(snap);
  return {};
}

void SingleFileDb::raise_next_node_id(uint64_t next) {
  uint64_t cur = next_node_id_.load(std::memory_order_relaxed);
  while (cur < next && !next_node_id_.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) {
  }
}

void SingleFileDb::replay_create_node(uint64_t id, std::optional<std::string> key) {
  raise_next_node_id(saturating_inc(id));
  // A record of a node the snapshot already holds (written while a checkpoint built the
  // image) changes nothing, unless the replay deleted that node first: then it is a new
  // node with the same id.
  if (snapshot_ && snapshot_->phys_of_node(id) && !delta_.hides_lower_node(id)) return;
  delta_.create_node(id, std::move(key));
}

}  // namespace zentoq
