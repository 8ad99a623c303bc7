#include "core/wal/buffer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "platform/fs_ops.h"
#include "util/binary.h"
#include "util/debug_checks.h"
#include "util/saturating.h"

namespace zentoq {

namespace {

constexpr uint64_t kMaxPageNumber = std::numeric_limits<uint32_t>::max();
// Page buffers kept after a flush; a bulk commit may dirty far more pages than this.
constexpr size_t kMaxSparePages = 16;
// From this many bytes of whole pages on, an append writes them to the file itself (a
// bulk commit's records): cached, they would be a second copy of the transaction in
// memory, page by page, only to be written the same way at the next flush.
constexpr uint64_t kWriteThroughBytes = uint64_t{1} << 20;

// A position or run that does not fit the file's addressing: reported like a failed seek.
DbError bad_position() { return DbError::io_errno(EINVAL); }

// Pages [first, last] touched by `len` > 0 bytes at `offset`.
Result<std::pair<uint32_t, uint32_t>> page_run(uint64_t offset, uint64_t len, uint32_t page_size) {
  uint64_t end;
  if (__builtin_add_overflow(offset, len, &end)) return fail(bad_position());
  const uint64_t last = (end - 1) / page_size;
  if (last > kMaxPageNumber) return fail(bad_position());
  return std::pair{static_cast<uint32_t>(offset / page_size), static_cast<uint32_t>(last)};
}

}  // namespace

uint64_t WalBuffer::primary_size_of(uint64_t area_size) {
  return static_cast<uint64_t>(static_cast<double>(area_size) * 0.75);
}

uint64_t WalBuffer::area_size_for_primary(uint64_t primary, uint32_t page_size) {
  // About primary * 4 / 3, then whole pages, then the rounding of primary_size_of.
  const uint64_t area = primary / 3 * 4 + (primary % 3 * 4 + 2) / 3;
  uint64_t pages = area / page_size + (area % page_size != 0);
  while (primary_size_of(pages * page_size) < primary) ++pages;
  while (pages > 1 && primary_size_of((pages - 1) * page_size) >= primary) --pages;
  return pages * page_size;
}

WalBuffer WalBuffer::from_header(const DbHeader& h) {
  WalBuffer b;
  b.page_size_ = h.page_size;
  b.area_offset_ = saturating_mul(h.page_size, h.wal_start_page);
  b.area_size_ = saturating_mul(h.page_size, h.wal_page_count);
  b.primary_size_ = primary_size_of(b.area_size_);
  b.secondary_start_ = b.primary_size_;
  b.secondary_size_ = b.area_size_ - b.primary_size_;
  b.head_ = h.wal_head;
  b.tail_ = h.wal_tail;
  b.active_region_ = h.active_wal_region;
  // A zero primary head stands for wal_head only while the primary region is the one
  // being written; with the secondary active, wal_head belongs to the secondary region.
  b.primary_head_ = (h.wal_primary_head == 0 && h.active_wal_region == 0) ? h.wal_head : h.wal_primary_head;
  const uint64_t s = h.wal_secondary_head != 0 ? h.wal_secondary_head : b.secondary_start_;
  const bool head_is_secondary =
      h.active_wal_region != 0 && s <= b.secondary_start_ && h.wal_head >= b.secondary_start_;
  b.secondary_head_ = head_is_secondary ? h.wal_head : s;
  b.primary_high_ = b.primary_head_;
  b.secondary_high_ = b.secondary_head_;
  return b;
}

// ---- dirty page cache ----

const WalBuffer::DirtyPage* WalBuffer::find(uint32_t page) const {
  if (last_hit_ < dirty_.size() && dirty_[last_hit_].page == page) return &dirty_[last_hit_];
  auto it =
      std::lower_bound(dirty_.begin(), dirty_.end(), page, [](const DirtyPage& d, uint32_t p) { return d.page < p; });
  if (it == dirty_.end() || it->page != page) return nullptr;
  last_hit_ = static_cast<size_t>(it - dirty_.begin());
  return &*it;
}

WalBuffer::DirtyPage* WalBuffer::find(uint32_t page) { return const_cast<DirtyPage*>(std::as_const(*this).find(page)); }

Status WalBuffer::check_pager(const Pager& pager) const {
  if (pager.page_size() != page_size_) {
    return fail(DbError::internal(
        fmt::format("WAL page size {} differs from the pager's page size {}", page_size_, pager.page_size())));
  }
  return {};
}

Status WalBuffer::write_bytes(uint64_t file_offset, std::span<const uint8_t> bytes, const Pager& pager) {
  if (bytes.empty()) return {};
  ZQ_TRY(check_pager(pager));
  ZQ_TRY_ASSIGN(auto run, page_run(file_offset, bytes.size(), page_size_));
  const auto [first, last] = run;
  const uint64_t end = file_offset + bytes.size();

  auto take_buffer = [this] {
    std::vector<uint8_t> buf;
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
    buf.resize(page_size_);
    return buf;
  };
  auto insert_page = [this](uint32_t page, std::vector<uint8_t> buf) -> DirtyPage& {
    auto at =
        std::lower_bound(dirty_.begin(), dirty_.end(), page, [](const DirtyPage& d, uint32_t q) { return d.page < q; });
    return *dirty_.insert(at, DirtyPage{page, std::move(buf)});
  };

  // Only the first and the last page can be partly covered; their old bytes come from
  // the file, both read before any page is cached, so a failed read changes nothing.
  std::array<uint32_t, 2> partial{};
  size_t partial_count = 0;
  if (file_offset % page_size_ != 0 || end - uint64_t{first} * page_size_ < page_size_)
    partial[partial_count++] = first;
  if (last != first && end % page_size_ != 0) partial[partial_count++] = last;
  std::array<uint32_t, 2> loaded_page{};
  std::array<std::vector<uint8_t>, 2> loaded;
  size_t loaded_count = 0;
  for (size_t i = 0; i < partial_count; ++i) {
    if (find(partial[i])) continue;
    std::vector<uint8_t> buf = take_buffer();
    if (auto st = pager.read_page_into(partial[i], buf); !st) {
      spare_.push_back(std::move(buf));
      for (size_t j = 0; j < loaded_count; ++j) spare_.push_back(std::move(loaded[j]));
      return st;
    }
    loaded_page[loaded_count] = partial[i];
    loaded[loaded_count++] = std::move(buf);
  }
  for (size_t j = 0; j < loaded_count; ++j) insert_page(loaded_page[j], std::move(loaded[j]));

  // Every other missing page is overwritten whole: a fresh buffer, nothing read.
  size_t done = 0;
  for (uint64_t p = first; p <= last; ++p) {
    const auto page = static_cast<uint32_t>(p);
    DirtyPage* d = find(page);
    if (!d) d = &insert_page(page, take_buffer());
    const uint64_t in_page = (file_offset + done) % page_size_;
    const size_t n = std::min<uint64_t>(page_size_ - in_page, bytes.size() - done);
    std::memcpy(d->bytes.data() + in_page, bytes.data() + done, n);
    done += n;
  }
  return {};
}

Status WalBuffer::read_bytes_into(uint64_t file_offset, std::span<uint8_t> out, const Pager& pager) const {
  CleanPage clean;
  return read_into(file_offset, out, pager, clean);
}

Status WalBuffer::read_into(uint64_t file_offset, std::span<uint8_t> out, const Pager& pager, CleanPage& clean) const {
  if (out.empty()) return {};
  ZQ_TRY(check_pager(pager));
  ZQ_TRY_ASSIGN(auto run, page_run(file_offset, out.size(), page_size_));
  const auto [first, last] = run;
  // Nothing cached (at open, say): one read request for a run of a page or more.
  if (dirty_.empty() && out.size() >= page_size_) return pager.read_run_into(file_offset, out);
  size_t done = 0;
  for (uint64_t p = first; p <= last; ++p) {
    const auto page = static_cast<uint32_t>(p);
    const uint8_t* src;
    if (const DirtyPage* d = find(page)) {
      src = d->bytes.data();
    } else {
      if (clean.page != page) {
        clean.bytes.resize(page_size_);
        clean.page = UINT64_MAX;
        ZQ_TRY(pager.read_page_into(page, clean.bytes));
        clean.page = page;
      }
      src = clean.bytes.data();
    }
    const uint64_t in_page = (file_offset + done) % page_size_;
    const size_t n = std::min<uint64_t>(page_size_ - in_page, out.size() - done);
    std::memcpy(out.data() + done, src + in_page, n);
    done += n;
  }
  return {};
}

Result<std::vector<uint8_t>> WalBuffer::read_bytes(uint64_t file_offset, uint64_t length, const Pager& pager) const {
  // The run must be addressable before anything is sized from its length.
  ZQ_TRY(check_pager(pager));
  if (length != 0) ZQ_TRY(page_run(file_offset, length, page_size_));
  std::vector<uint8_t> out(length);
  ZQ_TRY(read_bytes_into(file_offset, out, pager));
  return out;
}

Status WalBuffer::flush(Pager& pager) {
  if (dirty_.empty()) return {};
  for (const DirtyPage& d : dirty_) ZQ_TRY(pager.write_page(d.page, d.bytes));
  drop_dirty_pages();
  return {};
}

void WalBuffer::drop_dirty_pages() {
  // Keeping buffers is only a saving: the room for them is made before any page is
  // moved out, so that a refused allocation keeps none rather than leaving cached pages
  // without their bytes.
  if (spare_.capacity() < kMaxSparePages && !dirty_.empty()) {
    try {
      spare_.reserve(kMaxSparePages);
    } catch (const std::bad_alloc&) {
    }
  }
  const size_t keep = std::min(spare_.capacity(), kMaxSparePages);
  for (DirtyPage& d : dirty_) {
    if (spare_.size() >= keep) break;
    spare_.push_back(std::move(d.bytes));
  }
  dirty_.clear();
  last_hit_ = 0;
}

// ---- appends ----

uint64_t WalBuffer::room() const {
  if (active_region_ == 0) return saturating_sub(primary_size_, primary_head_);
  // A secondary head below the secondary start only comes from a damaged header;
  // appending there would overwrite the primary region.
  if (secondary_head_ < secondary_start_) return 0;
  return saturating_sub(secondary_size_, secondary_head_ - secondary_start_);
}

Status WalBuffer::store(uint64_t file_offset, std::span<const uint8_t> bytes, Pager& pager) {
  uint64_t end;
  if (__builtin_add_overflow(file_offset, bytes.size(), &end)) return fail(bad_position());
  const uint64_t first_whole = file_offset / page_size_ + (file_offset % page_size_ != 0);
  const uint64_t end_whole = end / page_size_;
  if (end_whole <= first_whole || (end_whole - first_whole) * page_size_ < kWriteThroughBytes) {
    return write_bytes(file_offset, bytes, pager);
  }
  if (end_whole - 1 > kMaxPageNumber) return fail(bad_position());
  ZQ_TRY(check_pager(pager));
  const size_t before = first_whole * page_size_ - file_offset;
  const size_t whole = (end_whole - first_whole) * page_size_;
  // Everything here lies past the head, so a failure part way leaves bytes no frame
  // chain reaches, as a torn flush would. The whole pages go first: a cached copy of one
  // (stale, past the head) must not be flushed over them later.
  std::erase_if(dirty_, [&](const DirtyPage& d) { return d.page >= first_whole && d.page < end_whole; });
  last_hit_ = 0;
  ZQ_TRY(pager.write_run(static_cast<uint32_t>(first_whole), bytes.subspan(before, whole)));
  ZQ_TRY(write_bytes(file_offset, bytes.first(before), pager));
  return write_bytes(end_whole * page_size_, bytes.subspan(before + whole), pager);
}

Result<uint64_t> WalBuffer::place(std::span<const uint8_t> frame, Pager& pager) {
  uint64_t& region_head = active_region_ == 0 ? primary_head_ : secondary_head_;
  uint64_t at;
  if (__builtin_add_overflow(area_offset_, region_head, &at)) return fail(bad_position());
  // Marked before the write: a run of whole pages goes to the file at once, and a step
  // after it that fails leaves intact frames past the head, to be zeroed before a page 0
  // can name a head over them.
  uint64_t& high = active_region_ == 0 ? primary_high_ : secondary_high_;
  high = std::max(high, region_head + frame.size());
  ZQ_TRY(store(at, frame, pager));
  region_head += frame.size();
  head_ = region_head;
  check_invariants();
  return head_;
}

const char* WalBuffer::broken_invariant() const {
  if (primary_size_ + secondary_size_ != area_size_ || secondary_start_ != primary_size_) {
    return "the regions do not split the area";
  }
  if (active_region_ == 0 && primary_head_ > primary_size_) return "primary head beyond the primary region";
  if (active_region_ != 0 && (secondary_head_ < secondary_start_ || secondary_head_ > area_size_)) {
    return "secondary head outside the secondary region";
  }
  if (head_ != (active_region_ == 0 ? primary_head_ : secondary_head_)) return "head is not the active region's head";
  if (tail_ > primary_head_) return "tail beyond the primary head";
  if (tail_ % 8 != 0 || head_ % 8 != 0 || secondary_start_ % 8 != 0) return "a frame does not start at a multiple of 8";
  return nullptr;
}

void WalBuffer::check_invariants() const {
  if constexpr (kDebugChecks) {
    if (const char* broken = broken_invariant()) {
      panic(
          fmt::format("WAL buffer invariant broken: {} (area {}, primary {}, head {}, tail {}, primary head {}, "
                      "secondary head {}, active {})",
                      broken, area_size_, primary_size_, head_, tail_, primary_head_, secondary_head_, active_region_));
    }
  }
}

Result<uint64_t> WalBuffer::append_record(WalRecordType type, uint64_t tx_id, std::span<const uint8_t> payload,
                                          Pager& pager) {
  const uint64_t len = WalRecord::frame_size(payload.size());
  if (room() < len) return fail(DbError::wal_buffer_full());
  if (payload.size() > WalRecord::kMaxPayload) {
    return fail(DbError::internal(fmt::format("WAL record payload of {} bytes is too large", payload.size())));
  }
  scratch_.clear();
  WalRecord::encode_frame_into(type, tx_id, payload, scratch_);
  return place(scratch_, pager);
}

Result<uint64_t> WalBuffer::append_record(const WalRecord& rec, Pager& pager) {
  return append_record(rec.type, rec.tx_id, rec.payload, pager);
}

Result<uint64_t> WalBuffer::append_frames(std::span<const uint8_t> frames, Pager& pager, uint64_t keep_free) {
  if (frames.size() % 8 != 0) return fail(DbError::internal("WAL batch bytes must be alignment-sized"));
  const uint64_t room_now = room();
  if (room_now < frames.size() || room_now - frames.size() < keep_free) return fail(DbError::wal_buffer_full());
  return place(frames, pager);
}

// ---- scan ----

template <typename F>
Result<uint64_t> WalBuffer::walk_frames(uint64_t pos, uint64_t end, uint64_t limit, const Pager& pager, F&& f) const {
  std::vector<uint8_t> frame;
  CleanPage clean;
  uint8_t len_bytes[8];
  while (pos < end && limit >= 8 && pos <= limit - 8) {
    uint64_t at;
    if (__builtin_add_overflow(area_offset_, pos, &at)) return fail(bad_position());
    ZQ_TRY(read_into(at, len_bytes, pager, clean));
    const uint32_t total = binary::read_u32_at(len_bytes, 0);
    if (total == 0) break;
    const uint64_t len = binary::align_up(total, 8);
    if (len > limit - pos) break;
    frame.resize(len);
    ZQ_TRY(read_into(at, frame, pager, clean));
    if (!f(std::span<const uint8_t>(frame))) break;
    pos += len;
  }
  return pos;
}

Result<std::vector<WalRecord>> WalBuffer::scan_region(Region region, const Pager& pager) const {
  const uint64_t pos = region == Region::Primary ? tail_ : secondary_start_;
  const uint64_t end = region == Region::Primary ? primary_head_ : secondary_head_;
  // Nothing is read or sized beyond the WAL area, whatever the positions and lengths
  // stored in the file say.
  std::vector<WalRecord> records;
  ZQ_TRY(walk_frames(pos, end, area_size_, pager, [&](std::span<const uint8_t> frame) {
    auto decoded = WalRecord::decode(frame, 0);
    if (!decoded) return false;
    records.push_back(std::move(decoded->first));
    return true;
  }));
  return records;
}

Status WalBuffer::consolidate_regions(Pager& pager) {
  ZQ_TRY_ASSIGN(auto primary, scan_region(Region::Primary, pager));
  ZQ_TRY_ASSIGN(auto secondary, scan_region(Region::Secondary, pager));
  reset_positions();
  for (const auto* list : {&primary, &secondary}) {
    for (const WalRecord& r : *list) ZQ_TRY(append_record(r, pager));
  }
  return {};
}

// ---- position setters ----

void WalBuffer::reset_positions() {
  primary_head_ = 0;
  secondary_head_ = secondary_start_;
  active_region_ = 0;
  head_ = 0;
  tail_ = 0;
  check_invariants();
}

void WalBuffer::activate_secondary() {
  active_region_ = 1;
  head_ = secondary_head_;
  check_invariants();
}

void WalBuffer::activate_primary() {
  active_region_ = 0;
  head_ = primary_head_;
  check_invariants();
}

// ---- stale frames ----

void WalBuffer::raise_high_water(HighWater hw) {
  primary_high_ = std::max(primary_high_, hw.primary);
  secondary_high_ = std::max(secondary_high_, hw.secondary);
}

Status WalBuffer::extend_high_water(const Pager& pager) {
  // Only positions inside their region count: a damaged header's are left as they are.
  if (primary_high_ <= primary_size_) {
    ZQ_TRY_ASSIGN(primary_high_, nonzero_end(primary_high_, primary_size_, pager));
  }
  if (secondary_high_ >= secondary_start_ && secondary_high_ <= area_size_) {
    ZQ_TRY_ASSIGN(secondary_high_, nonzero_end(secondary_high_, area_size_, pager));
  }
  return {};
}

Result<uint64_t> WalBuffer::nonzero_end(uint64_t from, uint64_t to, const Pager& pager) const {
  uint64_t begin, end;
  if (__builtin_add_overflow(area_offset_, from, &begin) || __builtin_add_overflow(area_offset_, to, &end)) {
    return fail(bad_position());
  }
  ZQ_TRY_ASSIGN(const uint64_t last, platform::nonzero_end(pager.file(), begin, end));
  return last - area_offset_;
}

bool WalBuffer::has_stale_frames() const {
  return std::min(primary_high_, primary_size_) > primary_head_ ||
         std::min(secondary_high_, area_size_) > std::max(secondary_head_, secondary_start_);
}

Status WalBuffer::zero_stale_frames(Pager& pager) {
  ZQ_TRY(zero_range(primary_head_, std::min(primary_high_, primary_size_), pager));
  return zero_range(std::max(secondary_head_, secondary_start_), std::min(secondary_high_, area_size_), pager);
}

void WalBuffer::forget_stale_frames() {
  primary_high_ = primary_head_;
  secondary_high_ = secondary_head_;
}

Status WalBuffer::zero_range(uint64_t from, uint64_t to, Pager& pager) {
  if (from >= to) return {};
  uint64_t begin, end;
  if (__builtin_add_overflow(area_offset_, from, &begin) || __builtin_add_overflow(area_offset_, to, &end)) {
    return fail(bad_position());
  }
  // Whole pages [first_whole, end_whole); the partly covered ones at either end go
  // through the cache, which reads their other bytes from the file.
  const uint64_t first_whole = (begin + page_size_ - 1) / page_size_;
  const uint64_t end_whole = end / page_size_;
  if (first_whole >= end_whole) {
    const std::vector<uint8_t> zeros(end - begin, 0);
    return write_bytes(begin, zeros, pager);
  }
  if (begin % page_size_ != 0) {
    const std::vector<uint8_t> zeros(first_whole * page_size_ - begin, 0);
    ZQ_TRY(write_bytes(begin, zeros, pager));
  }
  if (end % page_size_ != 0) {
    const std::vector<uint8_t> zeros(end - end_whole * page_size_, 0);
    ZQ_TRY(write_bytes(end_whole * page_size_, zeros, pager));
  }
  if (end_whole - 1 > kMaxPageNumber) return fail(bad_position());
  // A cached page would be flushed over the zeros later: it is zeroed too.
  for (DirtyPage& d : dirty_) {
    if (d.page >= first_whole && d.page < end_whole) std::fill(d.bytes.begin(), d.bytes.end(), 0);
  }
  // No zeros travel: the file system marks the range (and it stays sparse in copies).
  return pager.zero_run(static_cast<uint32_t>(first_whole), end_whole - first_whole);
}

void WalBuffer::copy_positions_to(DbHeader& h) const {
  h.wal_head = head_;
  h.wal_tail = tail_;
  h.wal_primary_head = primary_head_;
  h.wal_secondary_head = secondary_head_;
  h.active_wal_region = active_region_;
}

}  // namespace zentoq
