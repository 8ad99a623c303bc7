// The steps of open that run on the engine object before anyone else can reach it:
// loading the snapshot, replaying the committed WAL transactions into the delta, and
// folding the WAL regions of an interrupted background checkpoint.
#include "core/single_file/recovery.h"
#include "core/single_file/engine_settings.h"
#include "core/single_file/log_file.h"
#include "core/single_file/name_registry.h"
#include "core/single_file/vector_store_set.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/single_file/checkpoint/checkpointer.h"
#include "core/single_file/single_file_db.h"
#include "core/snapshot/salvage.h"
#include "util/binary.h"
#include "util/saturating.h"

namespace zentoq {

namespace recovery {

uint64_t stretches_size(const WalBuffer& wal, std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  uint64_t total = 0;
  for (const auto& [from, to] : ranges) total += saturating_sub(std::min(to, wal.area_size()), from);
  return total;
}

Result<WalScan> scan_stretches(const WalBuffer& wal, const Pager& pager,
                               std::span<const std::pair<uint64_t, uint64_t>> ranges,
                               std::shared_ptr<const platform::Mapping> file) {
  const uint64_t area = wal.area_size();
  WalScan scan;
  const uint64_t total = stretches_size(wal, ranges);
  uint64_t reach = 0;  // the end of the furthest stretch, as a file offset
  for (const auto& [from, to] : ranges) {
    const uint64_t end = std::min(to, area);
    if (from < end) reach = std::max(reach, saturating_add(wal.area_offset(), end));
  }
  // Within the mapping, no offset below `reach` overflows.
  if (file && wal.dirty_page_count() == 0 && reach <= file->size()) {
    scan.file = std::move(file);
  } else {
    scan.bytes = WalBytes(static_cast<size_t>(total));
  }
  size_t at = 0;
  size_t frames = 0;
  for (const auto& [from, to] : ranges) {
    WalScan::Stretch st;
    st.from = from;
    st.to = std::max(from, std::min(to, area));
    const size_t len = static_cast<size_t>(st.to - st.from);
    if (scan.file) {
      st.bytes = scan.file->bytes().subspan(len == 0 ? 0 : static_cast<size_t>(wal.area_offset() + from), len);
    } else {
      st.bytes = std::span<const uint8_t>(scan.bytes.data() + at, len);
      if (len != 0) ZQ_TRY(wal.read_bytes_into(wal.area_offset() + from, {scan.bytes.data() + at, len}, pager));
      at += len;
    }
    st.first_frame = frames;
    size_t pos = 0;
    while (pos + 8 <= len) {
      if (binary::read_u32_at(st.bytes, pos) == 0) break;
      auto frame = WalRecord::view(st.bytes, pos);
      if (!frame) break;
      st.min_tx_id = std::min(st.min_tx_id, frame->first.tx_id);
      ++frames;
      pos = frame->second;
    }
    st.stop = from + pos;
    // A stretch that ends inside its last 8 bytes has nothing more to hold.
    if (st.to - st.stop < 8) st.stop = st.to;
    st.end_frame = frames;
    scan.stretches.push_back(st);
  }
  return scan;
}

Result<std::pair<uint64_t, uint64_t>> primary_stretch(const WalBuffer& wal, const DbHeader& header) {
  if (header.wal_head < header.wal_tail)
    return fail(DbError::invalid_wal("WAL head cannot be behind tail in linear mode"));
  if (wal.area_size() < header.wal_head) return fail(DbError::invalid_wal("WAL head exceeds WAL size"));
  return std::pair{header.wal_tail, header.wal_head};
}

namespace {

// The intact frames of a stretch: from its start up to where its scan stopped (a torn
// tail inside its last 8 bytes counts as the end).
std::span<const uint8_t> intact_part(const WalScan::Stretch& st) {
  return st.bytes.first(std::min(static_cast<size_t>(st.stop - st.from), st.bytes.size()));
}

template <typename F>
void for_each_checked_frame(std::span<const uint8_t> bytes, F&& f) {
  for (size_t pos = 0; pos + 8 <= bytes.size() && binary::read_u32_at(bytes, pos) != 0;) {
    const auto [frame, next] = WalRecord::view_checked(bytes, pos);
    f(frame, pos, next);
    pos = next;
  }
}

}  // namespace

std::vector<WalFrame> intact_frames(const WalScan::Stretch& st) {
  std::vector<WalFrame> frames;
  frames.reserve(st.end_frame - st.first_frame);
  for_each_checked_frame(intact_part(st), [&](const WalFrame& f, size_t, size_t) { frames.push_back(f); });
  return frames;
}

Result<std::vector<WalRecord>> scan_wal(const WalBuffer& wal, const Pager& pager, const DbHeader& header) {
  ZQ_TRY_ASSIGN(const auto stretch, primary_stretch(wal, header));
  return scan_records(wal, pager, stretch);
}

Result<std::vector<WalRecord>> scan_records(const WalBuffer& wal, const Pager& pager,
                                            std::pair<uint64_t, uint64_t> stretch) {
  ZQ_TRY_ASSIGN(const auto scan, scan_stretches(wal, pager, std::span(&stretch, 1)));
  const WalScan::Stretch& st = scan.stretches[0];
  std::vector<WalRecord> records;
  records.reserve(st.end_frame - st.first_frame);
  for_each_checked_frame(intact_part(st), [&](const WalFrame& f, size_t, size_t) {
    records.push_back(WalRecord{f.type, f.flags, f.tx_id, std::vector<uint8_t>(f.payload.begin(), f.payload.end())});
  });
  return records;
}

std::optional<uint64_t> intact_frame_after(const WalScan& scan, size_t i, uint64_t min_tx_id) {
  // The later stretches follow stretch i in log order: a frame of theirs counts too.
  for (size_t j = i; j < scan.stretches.size(); ++j) {
    const WalScan::Stretch& st = scan.stretches[j];
    const std::span<const uint8_t> bytes = st.bytes;
    // Frames start at multiples of 8; the bad frame itself is skipped.
    for (uint64_t at = j == i ? st.stop - st.from + 8 : 0; at + 8 <= bytes.size(); at += 8) {
      auto frame = WalRecord::view(bytes, static_cast<size_t>(at));
      if (frame && frame->first.tx_id >= min_tx_id) return st.from + at;
    }
  }
  return std::nullopt;
}

uint64_t commits_after(const WalScan& scan, size_t i, uint64_t from, uint64_t min_tx_id) {
  uint64_t commits = 0;
  for (size_t j = i; j < scan.stretches.size(); ++j) {
    const WalScan::Stretch& st = scan.stretches[j];
    // `from` may lie in a later stretch (positions grow in log order): the stretches
    // before it have nothing from it on.
    uint64_t at = from > st.from ? from - st.from : 0;
    while (at + 8 <= st.bytes.size()) {
      auto frame = WalRecord::view(st.bytes, static_cast<size_t>(at));
      if (!frame || frame->first.tx_id < min_tx_id) {
        at += 8;
        continue;
      }
      if (frame->first.type == WalRecordType::Commit) ++commits;
      at = frame->second;
    }
  }
  return commits;
}

namespace {

// committed_transactions() over frames it may reorder and keep: one run per committed
// transaction, in commit order, each in WAL order, without Begin and Commit markers.
CommittedLog group_committed(std::vector<WalFrame>&& frames) {
  constexpr uint32_t kNone = UINT32_MAX;
  // One list per Begin; `owner` names each frame's list. Lists, not records, get a map
  // entry while they are open.
  struct List {
    uint64_t tx_id;
    uint32_t count = 0;
    uint32_t start = 0;     // in the grouped frames, once committed
    uint32_t rank = kNone;  // position in commit order, once committed
  };
  std::vector<List> lists;
  std::vector<uint32_t> owner(frames.size(), kNone);
  std::vector<uint32_t> commit_order;
  std::unordered_map<uint64_t, uint32_t> open;
  for (size_t i = 0; i < frames.size(); ++i) {
    const WalFrame& f = frames[i];
    switch (f.type) {
      case WalRecordType::Begin:
        lists.push_back(List{f.tx_id});
        open[f.tx_id] = static_cast<uint32_t>(lists.size() - 1);
        break;
      case WalRecordType::Commit:
        if (auto it = open.find(f.tx_id); it != open.end()) {
          lists[it->second].rank = static_cast<uint32_t>(commit_order.size());
          commit_order.push_back(it->second);
          open.erase(it);
        }
        break;
      case WalRecordType::Rollback:
        open.erase(f.tx_id);
        break;
      default:
        if (auto it = open.find(f.tx_id); it != open.end()) {
          owner[i] = it->second;
          lists[it->second].count += 1;
        }
        break;
    }
  }
  CommittedLog log;
  uint32_t total = 0;
  for (uint32_t l : commit_order) {
    lists[l].start = total;
    total += lists[l].count;
  }
  // Transactions that did not interleave (the engine's writers log one at a time) are
  // already in commit order: the kept frames close up in place. Otherwise a counting
  // sort places each list's frames in its run.
  bool in_order = true;
  uint32_t last_rank = 0;
  for (size_t i = 0; i < frames.size() && in_order; ++i) {
    const uint32_t l = owner[i];
    if (l == kNone || lists[l].rank == kNone) continue;
    in_order = lists[l].rank >= last_rank;
    last_rank = lists[l].rank;
  }
  if (in_order) {
    size_t kept = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const uint32_t l = owner[i];
      if (l != kNone && lists[l].rank != kNone) frames[kept++] = frames[i];
    }
    frames.resize(kept);
    log.frames = std::move(frames);
  } else {
    log.frames.resize(total);
    std::vector<uint32_t> fill(lists.size(), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
      const uint32_t l = owner[i];
      if (l == kNone || lists[l].rank == kNone) continue;
      log.frames[lists[l].start + fill[l]++] = frames[i];
    }
    frames = {};
  }
  log.txs.reserve(commit_order.size());
  for (uint32_t l : commit_order) {
    log.txs.push_back(
        CommittedTx{lists[l].tx_id, std::span<const WalFrame>(log.frames).subspan(lists[l].start, lists[l].count), {}});
  }
  return log;
}

}  // namespace

CommittedLog committed_transactions(std::vector<WalRecord> records) {
  std::vector<WalFrame> frames;
  frames.reserve(records.size());
  for (const WalRecord& r : records) frames.push_back(WalFrame{r.type, r.flags, r.tx_id, r.payload});
  CommittedLog log = group_committed(std::move(frames));
  // The views point into the records' payloads, which moving the vector keeps in place.
  log.records = std::move(records);
  return log;
}

CommittedLog committed_transactions(std::span<const std::span<const uint8_t>> stretches) {
  // A list opened by a Begin: its stretch and the position after the Begin frame. Lists,
  // not records, get a map entry while they are open.
  struct Opened {
    size_t stretch;
    size_t after_begin;
  };
  std::unordered_map<uint64_t, Opened> open;
  CommittedLog log;
  // Each committed transaction's frames lie between its Begin and its Commit, and none
  // of its records lies elsewhere. Viewing them there is exact when those ranges do not
  // overlap and none crosses into another stretch: then the other frames in a range
  // belong to no committed transaction, and walking the ranges reads each byte once.
  bool separate = true;
  size_t last_stretch = 0;
  size_t last_end = 0;
  for (size_t s = 0; s < stretches.size() && separate; ++s) {
    for_each_checked_frame(stretches[s], [&](const WalFrame& f, size_t pos, size_t next) {
      switch (f.type) {
        case WalRecordType::Begin:
          open.insert_or_assign(f.tx_id, Opened{s, next});
          break;
        case WalRecordType::Commit:
          if (auto it = open.find(f.tx_id); it != open.end()) {
            const Opened o = it->second;
            open.erase(it);
            if (o.stretch != s || std::pair{o.stretch, o.after_begin} < std::pair{last_stretch, last_end}) {
              separate = false;
            }
            last_stretch = s;
            last_end = pos;
            // Once not separate, the frames are grouped anew below; a Begin in another
            // stretch has no range in this one.
            if (separate) {
              log.txs.push_back(CommittedTx{f.tx_id, {}, stretches[s].subspan(o.after_begin, pos - o.after_begin)});
            }
          }
          break;
        case WalRecordType::Rollback:
          open.erase(f.tx_id);
          break;
        default:
          break;
      }
    });
  }
  if (separate) return log;
  std::vector<WalFrame> frames;
  for (const std::span<const uint8_t> bytes : stretches) {
    for_each_checked_frame(bytes, [&](const WalFrame& f, size_t, size_t) { frames.push_back(f); });
  }
  return group_committed(std::move(frames));
}

CommittedLog committed_transactions(WalScan& scan, size_t kept) {
  std::vector<std::span<const uint8_t>> stretches;
  for (size_t i = 0; i < kept && i < scan.stretches.size(); ++i) stretches.push_back(intact_part(scan.stretches[i]));
  CommittedLog log = committed_transactions(stretches);
  log.bytes = std::move(scan.bytes);
  log.file = std::move(scan.file);
  return log;
}

std::optional<uint64_t> parse_crc_chunk_bytes(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v))
      return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<uint64_t> snapshot_crc_chunk_bytes() {
  return parse_crc_chunk_bytes(std::getenv("ZENTOQ_SNAPSHOT_CRC_CHUNK_BYTES"));
}

}  // namespace recovery

namespace {

uint64_t saturating_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

// Fills a dictionary from a snapshot name section: entry i is the string id of name i.
void load_names(const Snapshot& snap, U32Column names, uint64_t count, SchemaDictionary& dict) {
  if (names.size() >= 2) {
    const uint64_t last = std::min({count, names.size() - 1, uint64_t{std::numeric_limits<uint32_t>::max()}});
    for (uint64_t id = 1; id <= last; ++id) {
      const uint32_t sid = names[id];
      if (sid == 0) continue;
      if (auto name = snap.string(sid)) dict.insert(static_cast<uint32_t>(id), std::string(*name));
    }
  }
  dict.raise_next_id(saturating_inc(count));
}

}  // namespace

Status SingleFileDb::finish_open(bool existed, SnapshotParseMode parse_mode) {
  ZQ_TRY(load_snapshot(recovery::snapshot_crc_chunk_bytes(), parse_mode));
  WalBuffer& wal = log_->wal();
  DbHeader& header = log_->edit_header();
  // How far the regions reach as page 0 says, before a cut below moves the heads back.
  const WalBuffer::HighWater marks = wal.high_water();
  // Records that count lie in both WAL regions: a background checkpoint was interrupted
  // (page 0 names the secondary region, or still carries the flag of one).
  const bool both_regions = existed && (header.checkpoint_in_progress != 0 || header.active_wal_region != 0);
  // Read where they lie, primary region (from the tail) first, then the secondary one:
  // moving them into one region first would overwrite WAL pages page 0 still
  // describes, and together they need not fit the primary region.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (both_regions) {
    ranges = {{wal.tail(), wal.primary_head()}, {wal.secondary_start(), wal.secondary_head()}};
  } else if (existed && header.wal_head != 0) {
    ZQ_TRY_ASSIGN(auto primary, recovery::primary_stretch(wal, header));
    ranges.push_back(primary);
  }
  // Only MVCC and a primary's catch-up read the log after the replay.
  const bool log_outlives_replay = settings_->mvcc_enabled || settings_->primary;
  // A writer that drops the log after the replay views a large WAL in the file: nothing
  // writes to the WAL before then. A read-only engine reads it into its own memory, as
  // it does the image: another process's writer may write over the WAL meanwhile. A WAL
  // below a huge page is read as well (into the heap): a mapping would cost more.
  std::shared_ptr<const platform::Mapping> view;
  if (!settings_->read_only && !log_outlives_replay &&
      recovery::stretches_size(wal, ranges) >= platform::kHugeArrayMinBytes) {
    if (auto mapped = pager::mmap_file(log_->pager().file())) view = std::move(*mapped);
  }
  ZQ_TRY_ASSIGN(auto scan, recovery::scan_stretches(wal, log_->pager(), ranges, std::move(view)));
  // The log is the stretches in order. A stretch that stops early is torn (cut, and the
  // next stretch still counts) when no intact frame follows the stop, in it or in a later
  // stretch, or else damaged: then a strict open fails before anything is written, and a
  // salvage open keeps the frames before the damage and drops everything after it, the
  // later stretches included.
  //
  // Damage at or past the position page 0 says the WAL was synced up to is no damage
  // to durable frames: WAL pages written since the last sync reach the disk in any
  // order, so a power cut may keep a later one and lose an earlier one. That tail is
  // what an unsynced commit may lose: it is cut, with a warning, in both modes.
  //
  // Damage before that position is never a torn tail, also with no intact frame after
  // it: the frames there were durable before page 0 named them, so no power cut takes
  // them. Taken for torn, a damaged last frame (a synced transaction's Commit record)
  // would drop that transaction without a word.
  const std::optional<uint64_t> synced = header::synced_wal_end(header);
  size_t kept_stretches = scan.stretches.size();
  std::optional<size_t> damaged;
  uint64_t min_tx_id = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < scan.stretches.size(); ++i) {
    const auto& st = scan.stretches[i];
    min_tx_id = std::min(min_tx_id, st.min_tx_id);
    if (st.stop >= st.to) continue;
    const uint64_t bar = st.end_frame == 0 ? 0 : min_tx_id;
    const auto later = recovery::intact_frame_after(scan, i, bar);
    const bool before_sync = synced && st.stop < *synced;
    if (!later && !before_sync) continue;
    uint64_t dropped = 0;
    for (size_t j = i; j < scan.stretches.size(); ++j) {
      const auto& s = scan.stretches[j];
      dropped += s.to - (j == i ? s.stop : s.from);
    }
    if (synced && !before_sync) {
      warn_unsynced_tail(st.stop, *synced, dropped, recovery::commits_after(scan, i, *later, bar), st.to);
    } else {
      const std::string why = later ? fmt::format("with an intact frame after it at offset {}", *later)
                                    : fmt::format("before the end of its last sync at {}", *synced);
      ZQ_TRY(check_wal_damage(st.stop, why, st.to, dropped, parse_mode));
    }
    damaged = i;
    kept_stretches = i + 1;
    break;
  }
  // Transactions are found by where their Begin and Commit frames lie: a WAL of millions
  // of records needs no array of frame views.
  CommittedLog committed = recovery::committed_transactions(scan, kept_stretches);
  const std::unordered_map<uint32_t, uint64_t> vector_store_lengths = replay(committed.txs);
  // Without a reader after the replay the WAL bytes go now, before the rest of the open
  // builds on the delta.
  if (!log_outlives_replay) committed = CommittedLog{};

  uint64_t secondary_end = 0;
  if (both_regions) {
    const auto& primary = scan.stretches[0];
    const auto& secondary = scan.stretches[1];
    // Damage in the primary region drops the whole secondary one; damage in the
    // secondary region keeps its frames before the damage, which the replay applied.
    secondary_end = damaged == size_t{0} ? secondary.from : secondary.stop;
    // Salvage dropped frames, or the primary region's scan stopped at a torn frame: the
    // regions end where the kept records end, so that new records never land behind a
    // bad frame (a later open would take the secondary region's frames after a bad
    // primary one for damage).
    const uint64_t primary_end = primary.stop < primary.to ? primary.stop : wal.primary_head();
    if ((damaged || primary_end != wal.primary_head()) && !settings_->read_only) {
      header.wal_primary_head = primary_end;
      header.wal_secondary_head = secondary_end;
      header.wal_head = header.active_wal_region != 0 ? secondary_end : header.wal_primary_head;
      wal = WalBuffer::from_header(header);
    }
  } else if (!scan.stretches.empty() && !settings_->read_only) {
    // The scan stopped at a torn or damaged frame before the head. New records appended
    // at the head would sit behind that frame, where no later scan reaches them: the
    // WAL ends at the last intact frame instead, and page 0 says so (synced) before any
    // new record can be written over the damaged ones.
    const uint64_t intact_end = scan.stretches[0].stop;
    if (intact_end < header.wal_head) {
      header.wal_head = intact_end;
      header.wal_primary_head = intact_end;
      wal = WalBuffer::from_header(header);
      ZQ_TRY(write_header_at_open());
    }
  }
  if (!settings_->read_only) {
    // Frames past the heads (a cut tail, commits whose page 0 a crash lost, or old
    // frames behind pages a power cut during a zeroing did zero) would be overwritten
    // only in part by new records, and a later power cut that keeps a page 0 but not its
    // WAL pages would replay what is left. Every non-zero byte past the heads is zeroed
    // and synced before anything is appended; where a zeroing left holes or unwritten
    // ranges, finding none reads nothing there.
    wal.raise_high_water(marks);
    ZQ_TRY(wal.extend_high_water(log_->pager()));
    ZQ_TRY(Checkpointer{*this}.zero_stale_wal_locked());
  }
  // Every node the replay deleted loses the image's vectors, also one the WAL created
  // before deleting it (the deleted set does not list it), as its commit dropped them.
  ZQ_TRY(
      vector_stores_->open(snapshot_.get(), delta_.node_vectors(), delta_.all_deleted_nodes(), vector_store_lengths));
  ZQ_TRY(open_mvcc(committed.txs));
  // The primary's log catches up before the fold empties the WAL: a checkpoint never
  // folds a transaction the log lacks.
  ZQ_TRY(open_replication(committed.txs));
  // A read-only engine keeps both regions as they are, in memory as on disk.
  if (both_regions && !settings_->read_only) ZQ_TRY(fold_wal_regions(secondary_end));
  return {};
}

// A stretch's scan stopped at `stop`, before its end `to`, and `why` says why that is
// damage, not a torn tail: an intact frame follows, or the stop lies before the synced
// position (a torn tail - a crash or power cut while the last frames were written - is
// cut silently). A strict open fails before anything is written; a salvage open keeps
// the records before the damage and says what it drops.
Status SingleFileDb::check_wal_damage(uint64_t stop, std::string_view why, uint64_t to, uint64_t dropped,
                                      SnapshotParseMode mode) {
  if (mode == SnapshotParseMode::Strict) {
    return fail(DbError::invalid_wal(
        fmt::format("damaged frame at WAL offset {} {}; the file is left as it is "
                    "(open with snapshot_parse_mode \"salvage\" to keep the records before the damage)",
                    stop, why)));
  }
  std::fputs(fmt::format("Warning: WAL damaged at offset {}: keeping the records before it and dropping {} bytes "
                         "up to the WAL head at {}\n",
                         stop, dropped, to)
                 .c_str(),
             stderr);
  return {};
}

void SingleFileDb::warn_unsynced_tail(uint64_t stop, uint64_t synced, uint64_t dropped, uint64_t transactions,
                                      uint64_t to) {
  std::fputs(fmt::format("Warning: WAL damaged at offset {}, past the end of its last sync at {}: dropping the "
                         "unsynced tail of {} bytes and {} committed transactions up to the WAL head at {}\n",
                         stop, synced, dropped, transactions, to)
                 .c_str(),
             stderr);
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
  WalBuffer& wal = log_->wal();
  DbHeader& header = log_->edit_header();
  const bool image_dropped = header.snapshot_page_count != 0 && !snapshot_;
  if (!image_dropped) {
    Checkpointer fold{*this};
    const Status folded = fold.run_blocking();
    if (folded) return {};
    // Installed, its page 0 durable, only the zeroing failed: page 0 no longer names the
    // regions, and the marks stay for the first commit to zero them.
    if (fold.installed) {
      std::fputs(fmt::format("Warning: Failed to zero stale WAL frames: {}\n", folded.error().to_string()).c_str(),
                 stderr);
      return {};
    }
    std::fputs(fmt::format("Warning: Failed to fold the WAL regions at open: {}\n", folded.error().to_string()).c_str(),
               stderr);
  }
  DbHeader positions = header;
  positions.active_wal_region = 1;
  positions.wal_primary_head = wal.primary_head();
  positions.wal_secondary_head = secondary_end;
  positions.wal_head = secondary_end;
  WalBuffer next = WalBuffer::from_header(positions);
  if (wal.secondary_active() && wal.secondary_head() == next.secondary_head()) return {};
  next.raise_high_water(wal.high_water());
  wal = std::move(next);
  wal.copy_positions_to(header);
  header.checkpoint_in_progress = 1;
  return write_header_at_open();
}

// Page 0 from the in-memory header, synced. Only open calls it, before any other
// thread can reach the engine.
Status SingleFileDb::write_header_at_open() {
  DbHeader& header = log_->edit_header();
  header.change_counter += 1;
  ZQ_TRY(log_->write_header_page(header));
  return log_->sync();
}

Status SingleFileDb::load_snapshot(std::optional<uint64_t> crc_chunk, SnapshotParseMode mode) {
  const DbHeader& header = log_->header();
  if (header.snapshot_page_count == 0) return {};
  uint64_t offset;
  if (__builtin_mul_overflow(header.snapshot_start_page, uint64_t{settings_->page_size}, &offset)) {
    offset = std::numeric_limits<uint64_t>::max();
  }
  // An image that cannot be read fails a strict open; a salvage open goes on without it.
  auto unreadable = [&](const DbError& error) -> Status {
    if (mode == SnapshotParseMode::Strict) return fail(error);
    std::fputs(fmt::format("Warning: Failed to parse snapshot: {}\n", error.to_string()).c_str(), stderr);
    return {};
  };
  // A read-only engine reads the image into its own memory: a writer of the file may
  // place a later image over these pages or cut the file back while this one reads. The
  // copy starts at the image; none starts past the file's end, where a mapping of the
  // whole file finds no image bytes either.
  std::shared_ptr<const platform::Mapping> mapping;
  if (settings_->read_only) {
    ZQ_TRY_ASSIGN(const uint64_t size, log_->pager().file().size());
    if (offset >= size) return unreadable(DbError::invalid_snapshot("Snapshot too small: 0 bytes"));
    ZQ_TRY_ASSIGN(mapping, platform::Mapping::copy_readonly(log_->pager().file(), offset));
    offset = 0;
  } else {
    ZQ_TRY_ASSIGN(mapping, pager::mmap_file(log_->pager().file()));
  }
  // Salvage parses with the CRC checked first: an image that fails it is still read,
  // but only after a warning and a check of its structure. Either way the image lies
  // within the pages page 0 gives it: the checkpoints and vacuum place later images and
  // WAL pages, and cut the file, by that count alone.
  SnapshotParseOptions parse_options{crc_chunk, false};
  parse_options.max_length = saturating_mul(header.snapshot_page_count, uint64_t{settings_->page_size});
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
  if (!parsed) return unreadable(parsed.error());
  if (crc_failed) {
    // Each group of sections is checked against the others; what fails is dropped with
    // a warning naming it, what stays is consistent (no edge ends at a node not held).
    const snapshot_salvage::Outcome outcome = snapshot_salvage::drop_inconsistent_sections(*parsed);
    if (outcome.unusable) {
      std::fputs(fmt::format("Warning: Dropping the snapshot image that failed its CRC check: {}\n", *outcome.unusable)
                     .c_str(),
                 stderr);
      return {};
    }
    for (const snapshot_salvage::Dropped& d : outcome.dropped) {
      std::fputs(
          fmt::format("Warning: Dropping the {} of the snapshot image that failed its CRC check: {}\n", d.what, d.why)
              .c_str(),
          stderr);
    }
    for (const std::string& c : outcome.corrected) {
      std::fputs(fmt::format("Warning: Snapshot image that failed its CRC check: {}\n", c).c_str(), stderr);
    }
  }
  auto snap = std::make_shared<const Snapshot>(std::move(*parsed));
  load_names(*snap, snap->label_name_ids(), snap->label_count(), names_->labels());
  load_names(*snap, snap->etype_name_ids(), snap->etype_count(), names_->etypes());
  load_names(*snap, snap->propkey_name_ids(), snap->propkey_count(), names_->propkeys());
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
