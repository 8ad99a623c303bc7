#include "core/snapshot/writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <ranges>
#include <span>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "core/snapshot/reader.h"
#include "platform/mapping.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "util/background_pool.h"
#include "util/binary.h"
#include "util/checksum.h"
#include "util/parallel.h"

namespace zentoq {

void SnapshotRuns::add_node(uint64_t id, std::string_view key) {
  nodes.push_back(Node{id, key_bytes.size(), 0, 0, static_cast<uint32_t>(key.size()), 0, 0});
  key_bytes.append(key);
  open_labels_ = labels.size();
  open_props_ = props.size();
}

void SnapshotRuns::add_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  if ((src > UINT32_MAX || dst > UINT32_MAX) && !wide_edge) wide_edge = WideEdge{edges.size(), src, dst, etype};
  edges.push_back(Edge{static_cast<uint32_t>(src), static_cast<uint32_t>(dst), etype});
  open_props_ = props.size();
}

void SnapshotRuns::close_edge() {
  if (edge_props_at.empty()) {
    if (props.size() == open_props_) return;
    // The first edge with properties: the runs before it are empty, and start where its
    // run does.
    edge_props_at.resize(edges.size(), open_props_);
  } else if (edge_props_at.back() != open_props_) {
    panic("snapshot runs: properties appended between two edges");
  }
  edge_props_at.push_back(props.size());
  open_props_ = props.size();
}

namespace {
// Zeros the pieces of an image point into for its gaps and padding.
constexpr size_t kZeroBlock = 64 * 1024;
constexpr std::array<uint8_t, kZeroBlock> kZeros{};
}  // namespace

uint64_t StoredSection::size() const {
  if (spans.empty()) return bytes.size();
  uint64_t n = 0;
  for (std::span<const uint8_t> s : spans) n += s.size();
  return n;
}

std::vector<std::span<const uint8_t>> StoredSection::pieces() const {
  if (spans.empty()) return {std::span<const uint8_t>(bytes)};
  return spans;
}

std::vector<std::span<const uint8_t>> SnapshotImage::pieces(uint64_t end) const {
  std::vector<std::span<const uint8_t>> out;
  uint64_t pos = 0;
  auto put = [&](std::span<const uint8_t> b) {
    if (pos >= end || b.empty()) return;
    b = b.first(static_cast<size_t>(std::min<uint64_t>(b.size(), end - pos)));
    out.push_back(b);
    pos += b.size();
  };
  auto zeros_to = [&](uint64_t to) {
    while (pos < std::min(to, end))
      put(std::span<const uint8_t>(kZeros).first(std::min<uint64_t>(kZeroBlock, to - pos)));
  };
  put(head);
  // Sections by offset: their placement order.
  std::array<uint32_t, snapshot_format::kMaxSections> ids{};
  size_t n = 0;
  for (uint32_t id = 0; id < snapshot_format::kMaxSections; ++id) {
    if (sections[id].size() != 0) ids[n++] = id;
  }
  std::sort(ids.begin(), ids.begin() + static_cast<long>(n),
            [&](uint32_t a, uint32_t b) { return offsets[a] < offsets[b]; });
  for (size_t i = 0; i < n; ++i) {
    zeros_to(offsets[ids[i]]);
    for (std::span<const uint8_t> piece : sections[ids[i]].pieces()) put(piece);
  }
  zeros_to(crc_at);
  put(crc);
  put(check);
  put(trailer);
  zeros_to(size);
  return out;
}

std::vector<uint8_t> SnapshotImage::bytes() const {
  std::vector<uint8_t> out;
  out.reserve(size);
  for (std::span<const uint8_t> piece : pieces()) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace zentoq

namespace zentoq::writer {

namespace sf = snapshot_format;

namespace {

// Phys values keep the top bit clear: a set top bit in section 1 means "absent".
constexpr uint64_t kMaxNodes = uint64_t{1} << 31;
// Section 1 holds one u32 per id up to the largest.
constexpr uint64_t kMaxNodeId = UINT32_MAX;
constexpr uint64_t kMaxU32Count = UINT32_MAX;
constexpr uint64_t kMaxStrings = uint64_t{1} << 32;

// The out pass gives back the edge records it has read in steps of this many (3 MiB).
constexpr uint64_t kReleaseEdges = uint64_t{1} << 18;

// The order in which sections are laid out in the image.
constexpr std::array<uint32_t, sf::kMaxSections> kPlacementOrder = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 23, 24, 15, 16, 17, 18, 19, 20, 21, 22, 25, 26, 27, 28};

DbError too_large(std::string_view what, uint64_t value, uint64_t limit) {
  return DbError::internal(fmt::format("snapshot cannot hold {} {} (the limit is {})", what, value, limit));
}

uint32_t sid(SectionId id) { return static_cast<uint32_t>(id); }

// Empties a container and gives its memory back (`v = {}` would keep the capacity).
template <typename V>
void release(V& v) {
  V().swap(v);
}

// The writer's large arrays are written once, front to back, right after they are
// sized: as BigVectors, in huge pages of their own from 1 MiB up, so that first touching
// them takes one fault per 2 MiB (platform/big_array.h). Sized exactly, never grown.
// size_huge keeps what an earlier image left in reused scratch (it is overwritten);
// fill_huge sets every entry. Their fresh pages are faulted in on a few threads first
// (populate_room).
template <typename T>
void size_huge(BigVector<T>& v, uint64_t n) {
  v.reserve(n);
  populate_room(v, n);
  v.resize(n);
}

template <typename T>
void fill_huge(BigVector<T>& v, uint64_t n, T fill) {
  v.reserve(n);
  populate_room(v, n);
  v.assign(n, fill);
}

// A section's bytes as they are built. Fresh ones are not zeroed: each builder writes
// every byte of its sections. Large ones lie in huge pages (platform::PageBuffer),
// whose first touch takes one page fault per 2 MiB; a section that stays raw is
// written from them as it is.
class SectionBytes {
 public:
  // `n` bytes, none of them set, their pages faulted in: for a builder that writes them
  // all at once.
  static SectionBytes fresh(uint64_t n) {
    SectionBytes out = unfaulted(n);
    populate_in_parts(out.data(), n);
    return out;
  }
  // `n` bytes, none of them set, each page left to its first write: for a buffer written
  // only in part (compressed output), or in step with memory given back meanwhile.
  static SectionBytes unfaulted(uint64_t n) {
    auto page = std::make_shared<platform::PageBuffer>(platform::PageBuffer::allocate(std::max<uint64_t>(n, 1)));
    if (!*page) throw std::bad_alloc();
    return SectionBytes(std::shared_ptr<uint8_t[]>(page, page->get()), n);
  }
  // `n` zero bytes. Fresh mapped pages read as zeros (the kernel's shared zero page
  // until written), so only a block from the heap is cleared.
  static SectionBytes zeros(uint64_t n) {
    SectionBytes out = unfaulted(n);
    if (n < platform::kHugeArrayMinBytes) std::memset(out.data(), 0, n);
    return out;
  }
  // `n` bytes, none of them set, on the heap whatever their number.
  static SectionBytes on_heap(uint64_t n) { return SectionBytes(std::shared_ptr<uint8_t[]>(new uint8_t[n]), n); }
  // A buffer built elsewhere, taken over.
  static SectionBytes of(std::vector<uint8_t> bytes) {
    auto held = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    return SectionBytes(std::shared_ptr<uint8_t[]>(held, held->data()), held->size());
  }

  uint8_t* data() const { return data_.get(); }
  uint64_t size() const { return size_; }
  std::span<const uint8_t> view() const { return {data_.get(), static_cast<size_t>(size_)}; }
  // Keeps the bytes alive as long as what it returns.
  std::shared_ptr<const uint8_t[]> hold() && { return std::move(data_); }

 private:
  SectionBytes(std::shared_ptr<uint8_t[]> data, uint64_t size) : data_(std::move(data)), size_(size) {}
  std::shared_ptr<uint8_t[]> data_;
  uint64_t size_ = 0;
};

// Compressed output of at least this much room goes to huge pages.
constexpr uint64_t kHugeOutputRoom = 8 * 1024 * 1024;

// The stored bytes of a zstd section, each frame encoded straight into one buffer
// with room for the most they may take (its untouched pages are never paged in): one
// frame per piece of `raw` ending at each of `frame_ends`, and before them, when there
// are several in a point-read section, the skippable frame that lists them (layout in
// core/snapshot/format.h).
//
// The frames are encoded in runs of consecutive frames, each run into a buffer of its
// own with room for the most its frames may take, so that the runs of a large section
// can be encoded on several threads at once; the stored bytes are the list and then
// each run's output, end to end. Frames are independent, so the bytes are the same
// however the section is cut into runs.
//
// Where `reuse` (an earlier image) has a frame of the same section said to decode to
// the same range, and it does decode to exactly these bytes, its stored bytes are
// copied instead: zstd output is a function of its input and level, so an unchanged
// block costs a decode and a compare instead of an encode. A frame that fails to
// decode, decodes to other bytes or takes more room than an encoding may is not
// carried. Where the earlier image's writer left the digests of its frames
// (frame_digests.h), a block whose digest differs is encoded without the old frame
// being decoded: on a graph changed all over, most blocks are.
//
// Each frame's digest is recorded for the next image's writer (finish()).
class ZstdFrames {
 public:
  // `run_frames`: frames per run (the last run may have fewer); at least 1.
  ZstdFrames(int32_t level, SectionBytes raw, std::vector<uint64_t> frame_ends, uint64_t run_frames,
             const Snapshot* reuse, uint32_t section_id)
      : level_(level),
        raw_(std::move(raw)),
        ends_(std::move(frame_ends)),
        run_frames_(std::max<uint64_t>(run_frames, 1)),
        reuse_(reuse),
        section_id_(section_id),
        listed_(ends_.size() > 1 && is_point_read_section(section_id)),
        old_digests_(reuse ? reuse->frame_digests() : nullptr),
        sizes_(ends_.size(), 0),
        digests_(ends_.size(), 0) {
    const uint64_t n_runs = (ends_.size() + run_frames_ - 1) / run_frames_;
    // The list goes at the front of the first run's buffer.
    const uint64_t list = listed_ ? sf::kFrameListHeader + sf::kFrameListEntry * ends_.size() : 0;
    outs_.reserve(n_runs);
    uint64_t start = 0;
    for (uint64_t r = 0; r < n_runs; ++r) {
      uint64_t room = r == 0 ? list : 0;
      for (uint64_t i = r * run_frames_; i < std::min<uint64_t>((r + 1) * run_frames_, ends_.size()); ++i) {
        room += compress::zstd_bound(ends_[i] - start);
        widest_ = std::max(widest_, ends_[i] - start);
        start = ends_[i];
      }
      // Large room in huge pages: a page fault per 2 MiB of output instead of per 4 KiB,
      // and at most one page partly used. Smaller room stays on the heap's small pages,
      // most of which a short output never touches.
      outs_.push_back(room >= kHugeOutputRoom ? SectionBytes::unfaulted(room) : SectionBytes::on_heap(room));
    }
  }

  size_t runs() const { return outs_.size(); }

  // Encodes run `r` into its room. Runs may be encoded on different threads at once.
  Status encode_run(size_t r) {
    const uint64_t first = r * run_frames_;
    const uint64_t last = std::min<uint64_t>(first + run_frames_, ends_.size());
    uint8_t* const base = outs_[r].data();
    const uint64_t room = outs_[r].size();
    uint64_t at = r == 0 && listed_ ? sf::kFrameListHeader + sf::kFrameListEntry * ends_.size() : 0;
    // Where an old frame is decoded to be compared: room for the widest frame, made on
    // the first frame that has an old one.
    std::unique_ptr<uint8_t[]> old_bytes;
    uint64_t reused_frames = 0;
    uint64_t reused_bytes = 0;
    auto carry = [&](uint64_t from, uint64_t to, uint8_t* dest, uint64_t dest_room) -> size_t {
      const auto old = reuse_->stored_frame(section_id_, from, to);
      const uint64_t want = to - from;
      if (!old || old->size() > compress::zstd_bound(want) || old->size() > dest_room) return 0;
      // Only one zstd frame of exactly this range is what this writer would put here: a
      // range of the old list that decodes to the same bytes may still hold more frames,
      // skippable ones among them (one shaped as a frame list would be read as this
      // section's list when it lands at its start).
      const auto frames = compress::zstd_frames(*old);
      if (!frames || frames->size() != 1 || (*frames)[0].content_size != want) return 0;
      // Without the memory to compare, the frame is encoded as it would be without reuse.
      if (!old_bytes) old_bytes.reset(new (std::nothrow) uint8_t[widest_]);
      if (!old_bytes) return 0;
      auto n = compress::decode_into(CompressionType::Zstd, *old, std::span<uint8_t>(old_bytes.get(), want), want);
      if (!n || *n != want || std::memcmp(old_bytes.get(), raw_.data() + from, want) != 0) return 0;
      std::memcpy(dest, old->data(), old->size());
      ++reused_frames;
      reused_bytes += want;
      return old->size();
    };
    const std::span<const uint8_t> raw = raw_.view();
    for (uint64_t i = first; i < last; ++i) {
      const uint64_t start = i == 0 ? 0 : ends_[i - 1];
      digests_[i] = xxh3(raw.subspan(start, ends_[i] - start));
      const bool may_carry =
          reuse_ && ends_[i] > start && old_digest(start, ends_[i]).value_or(digests_[i]) == digests_[i];
      size_t n = may_carry ? carry(start, ends_[i], base + at, room - at) : 0;
      if (n == 0) {
        ZQ_TRY_ASSIGN(n, compress::zstd_encode_into(level_, raw.subspan(start, ends_[i] - start),
                                                    std::span<uint8_t>(base + at, room - at)));
      }
      sizes_[i] = n;
      at += n;
    }
    std::lock_guard lock(mu_);
    reused_frames_ += reused_frames;
    reused_bytes_ += reused_bytes;
    return {};
  }

  // The section, once every run is encoded: the list, then each run's output.
  StoredSection finish() {
    uint8_t* const base = outs_[0].data();
    StoredSection packed;
    uint64_t at = 0;
    if (listed_) {
      binary::store_le<uint32_t>(base, sf::kFrameListMagic);
      binary::store_le<uint32_t>(base + 4, static_cast<uint32_t>(4 + sf::kFrameListEntry * ends_.size()));
      binary::store_le<uint32_t>(base + 8, static_cast<uint32_t>(ends_.size()));
      at = sf::kFrameListHeader + sf::kFrameListEntry * ends_.size();
    }
    for (size_t r = 0; r < runs(); ++r) {
      uint64_t run_bytes = 0;
      for (uint64_t i = r * run_frames_; i < std::min<uint64_t>((r + 1) * run_frames_, ends_.size()); ++i) {
        run_bytes += sizes_[i];
        at += sizes_[i];
        if (listed_) {
          // Both ends fit a u32: only sections below 4 GiB are compressed, and the
          // output is kept only when it is shorter than the section.
          uint8_t* entry = base + sf::kFrameListHeader + sf::kFrameListEntry * i;
          binary::store_le<uint32_t>(entry, static_cast<uint32_t>(std::min<uint64_t>(at, UINT32_MAX)));
          binary::store_le<uint32_t>(entry + 4, static_cast<uint32_t>(ends_[i]));
        }
      }
      if (r == 0) {
        // After the list, in the same buffer.
        packed.spans.assign(1, std::span<const uint8_t>(base, at));
      } else {
        packed.spans.emplace_back(outs_[r].data(), run_bytes);
      }
    }
    if (outs_.size() == 1) {
      packed.held = std::move(outs_[0]).hold();
    } else {
      auto all = std::make_shared<std::vector<SectionBytes>>(std::move(outs_));
      packed.held = std::shared_ptr<const uint8_t[]>(all, all->front().data());
    }
    packed.reused_frames = reused_frames_;
    packed.reused_bytes = reused_bytes_;
    packed.digests = FrameDigests::Section{ends_, std::move(digests_)};
    return packed;
  }

  std::optional<uint64_t> old_digest(uint64_t begin, uint64_t end) const {
    return old_digests_ ? old_digests_->of(section_id_, begin, end) : std::nullopt;
  }

  // The raw bytes, given back for a section that stays raw.
  SectionBytes take_raw() && { return std::move(raw_); }

 private:
  const int32_t level_;
  SectionBytes raw_;
  const std::vector<uint64_t> ends_;
  const uint64_t run_frames_;
  const Snapshot* const reuse_;
  const uint32_t section_id_;
  const bool listed_;
  const FrameDigests* const old_digests_;  // the earlier image's, when its writer left them
  uint64_t widest_ = 0;
  std::vector<uint64_t> sizes_;     // stored size per frame, set by the run that encodes it
  std::vector<uint64_t> digests_;   // of each frame's bytes, set by the run that encodes it
  std::vector<SectionBytes> outs_;  // each run's output, the list before the first one's
  std::mutex mu_;
  uint64_t reused_frames_ = 0;
  uint64_t reused_bytes_ = 0;
};

uint32_t stored_crc(const StoredSection& s) {
  Crc32 crc;
  for (std::span<const uint8_t> piece : s.pieces()) crc.update(piece);
  return crc.value();
}

// Whether compress_section_frames tries to compress a section of this size.
bool compression_wanted(const CompressionSettings& settings, uint32_t section_id, uint64_t raw_size) {
  const bool vector_store =
      section_id == sid(SectionId::VectorStoreIndex) || section_id == sid(SectionId::VectorStoreBlob);
  return settings.enabled && !vector_store && raw_size >= settings.min_size && raw_size <= UINT32_MAX &&
         settings.type != CompressionType::None &&
         static_cast<uint32_t>(settings.type) <= static_cast<uint32_t>(CompressionType::Deflate);
}

// A section as it is stored: `packed` (its compressed form, when it was compressed)
// when that is shorter, else `raw` as it is.
StoredSection shorter_of(const CompressionSettings& settings, std::optional<StoredSection> packed, SectionBytes raw) {
  const uint64_t raw_size = raw.size();
  if (packed && packed->size() < raw_size) {
    packed->compression = static_cast<uint32_t>(settings.type);
    packed->uncompressed_length = static_cast<uint32_t>(raw_size);
    packed->crc = stored_crc(*packed);
    return std::move(*packed);
  }
  StoredSection stored{{}, 0, raw_uncompressed_length(raw_size), {raw.view()}, {}, crc32(raw.view())};
  stored.held = std::move(raw).hold();
  return stored;
}

// compress_section_frames, except that the stored bytes stay in the buffer they were
// built or encoded into (`held`, covered by `spans`) instead of being copied into
// `bytes`.
StoredSection store_section(const CompressionSettings& settings, uint32_t section_id, SectionBytes raw,
                            std::span<const uint64_t> frame_ends, const Snapshot* reuse = nullptr) {
  const uint64_t raw_size = raw.size();
  if (!compression_wanted(settings, section_id, raw_size)) return shorter_of(settings, std::nullopt, std::move(raw));
  if (settings.type == CompressionType::Zstd) {
    std::vector<uint64_t> ends = frame_ends.empty() ? std::vector<uint64_t>{raw_size}
                                                    : std::vector<uint64_t>(frame_ends.begin(), frame_ends.end());
    const uint64_t frames = ends.size();
    ZstdFrames zstd(settings.level, std::move(raw), std::move(ends), frames, reuse, section_id);
    std::optional<StoredSection> packed;
    if (zstd.encode_run(0)) packed = zstd.finish();
    return shorter_of(settings, std::move(packed), std::move(zstd).take_raw());
  }
  std::optional<StoredSection> packed;
  if (auto bytes = compress::encode(settings.type, std::clamp(settings.level, 0, 9), raw.view())) {
    packed = StoredSection{std::move(*bytes), 0, 0, {}, {}, {}};
  }
  return shorter_of(settings, std::move(packed), std::move(raw));
}

// Every section of the image. Sections that compression may shrink are handed to the
// background pool as they are added, so they compress while later ones are built;
// each is compressed alone, exactly as compress_section_frames does it inline
// (point-read sections one frame per block, the others one frame per MiB).
class SectionSet {
 public:
  SectionSet(const CompressionSettings& s, const Snapshot* reuse) : settings_(s), reuse_(reuse) {}
  SectionSet(const SectionSet&) = delete;
  SectionSet& operator=(const SectionSet&) = delete;
  ~SectionSet() { wait_all(); }

  // `frame_ends`: where the frames of a point-read section end; none = fixed blocks.
  void add(SectionId id, std::vector<uint8_t> raw, std::vector<uint64_t> frame_ends = {}) {
    add(id, SectionBytes::of(std::move(raw)), std::move(frame_ends));
  }
  void add(SectionId id, SectionBytes raw, std::vector<uint64_t> frame_ends = {}) {
    const uint32_t n = sid(id);
    if (frame_ends.empty()) {
      frame_ends = section_frame_ends(n, raw.size());
    }
    if (!worth_a_worker(n, raw.size())) {
      stored_[n] = store_section(settings_, n, std::move(raw), frame_ends, reuse_);
      return;
    }
    if (settings_.type == CompressionType::Zstd && compression_wanted(settings_, n, raw.size())) {
      return add_runs(n, std::move(raw), std::move(frame_ends));
    }
    auto shared =
        std::make_shared<std::pair<SectionBytes, std::vector<uint64_t>>>(std::move(raw), std::move(frame_ends));
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    // A section that fails on a pool thread (no memory for its output) is reported to
    // the thread that waits for the set, in finish(): an exception must not end a pool
    // thread, which would end the process.
    auto job = [this, n, shared]() noexcept {
      std::optional<StoredSection> out;
      std::exception_ptr failed;
      try {
        out = store_section(settings_, n, std::move(shared->first), shared->second, reuse_);
      } catch (...) {
        failed = std::current_exception();
      }
      done(n, std::move(out), failed);
    };
    try {
      background::submit(job);
    } catch (...) {
      // Not queued: nobody else will count it down.
      done(n, std::nullopt, nullptr);
      throw;
    }
  }
  // A section as it is stored, built by the caller.
  void put(SectionId id, StoredSection stored) { stored_[sid(id)] = std::move(stored); }
  // Waits for the sections in the pool; every section is in place afterwards, or the
  // first failure of one on a pool thread is thrown here.
  void finish() {
    wait_all();
    std::lock_guard lock(mu_);
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }
  std::optional<StoredSection>& at(uint32_t id) { return stored_[id]; }

 private:
  // Smaller sections compress inline: a hand-over costs more than they take, and an
  // image of small sections starts no thread.
  static constexpr uint64_t kWorkerMinSize = 128 * 1024;

  bool worth_a_worker(uint32_t id, uint64_t size) const {
    return settings_.enabled && settings_.type != CompressionType::None && size >= kWorkerMinSize &&
           size >= settings_.min_size && id != sid(SectionId::VectorStoreIndex) &&
           id != sid(SectionId::VectorStoreBlob);
  }

  // A zstd section's frames in runs of about kRunBytes, each run a job of its own, so
  // that a large point-read section is encoded on several threads at once; the job that
  // ends last puts the section together. A section of one frame is one run.
  static constexpr uint64_t kRunBytes = 1024 * 1024;

  struct Runs {
    Runs(const CompressionSettings& s, uint32_t n, SectionBytes raw, std::vector<uint64_t> ends, uint64_t run_frames,
         const Snapshot* reuse)
        : frames(s.level, std::move(raw), std::move(ends), run_frames, reuse, n) {}
    ZstdFrames frames;
    std::atomic<size_t> left{0};
    std::atomic<bool> unencoded{false};  // a run failed to encode: the section stays raw
    std::atomic<bool> failed{false};     // a run threw, or was not queued: no section
  };

  void add_runs(uint32_t n, SectionBytes raw, std::vector<uint64_t> frame_ends) {
    const uint64_t want = std::clamp<uint64_t>(raw.size() / kRunBytes, 1, frame_ends.size());
    const uint64_t run_frames = (frame_ends.size() + want - 1) / want;
    auto runs = std::make_shared<Runs>(settings_, n, std::move(raw), std::move(frame_ends), run_frames, reuse_);
    const size_t count = runs->frames.runs();
    runs->left = count;
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    for (size_t r = 0; r < count; ++r) {
      auto job = [this, n, runs, r]() noexcept {
        try {
          if (!runs->frames.encode_run(r)) runs->unencoded = true;
        } catch (...) {
          runs->failed = true;
          note_failure(std::current_exception());
        }
        run_ended(n, *runs, 1);
      };
      try {
        background::submit(job);
      } catch (...) {
        // The runs not queued end here; the caller gets the failure.
        runs->failed = true;
        run_ended(n, *runs, count - r);
        throw;
      }
    }
  }

  // `ended` runs of section `n` are over; the last one stores the section.
  void run_ended(uint32_t n, Runs& runs, size_t ended) noexcept {
    if (runs.left.fetch_sub(ended) != ended) return;
    std::optional<StoredSection> out;
    std::exception_ptr failed;
    if (!runs.failed) {
      try {
        std::optional<StoredSection> packed;
        if (!runs.unencoded) packed = runs.frames.finish();
        out = shorter_of(settings_, std::move(packed), std::move(runs.frames).take_raw());
      } catch (...) {
        failed = std::current_exception();
      }
    }
    done(n, std::move(out), failed);
  }

  void note_failure(std::exception_ptr failed) {
    std::lock_guard lock(mu_);
    if (!failed_) failed_ = failed;
  }

  // A section handed to the pool is over: stored (`out`), failed, or not queued.
  void done(uint32_t n, std::optional<StoredSection> out, std::exception_ptr failed) noexcept {
    std::lock_guard lock(mu_);
    if (out) stored_[n] = std::move(*out);
    if (failed && !failed_) failed_ = failed;
    if (--pending_ == 0) done_.notify_all();
  }

  void wait_all() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return pending_ == 0; });
  }

  const CompressionSettings settings_;
  const Snapshot* const reuse_;
  std::array<std::optional<StoredSection>, sf::kMaxSections> stored_;
  std::mutex mu_;
  std::condition_variable done_;
  size_t pending_ = 0;
  std::exception_ptr failed_;
};

SectionBytes u32_bytes(std::span<const uint32_t> values) {
  SectionBytes out = SectionBytes::fresh(values.size() * 4);
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A name table (sections 11-13): entry i = string id of name i, 0 when id i has no
// name; as many entries as the highest id needs, so ids with gaps keep their names.
SectionBytes name_section(const std::map<uint32_t, std::string>& names, StringTable& strings, uint64_t& count) {
  count = names.empty() ? 0 : names.rbegin()->first;
  std::vector<uint32_t> entries(count + 1, 0);
  for (const auto& [id, name] : names) {
    if (id != 0) entries[id] = strings.intern_name(name);
  }
  return u32_bytes(entries);
}

struct KeyEntry {
  uint64_t hash;
  uint32_t string_id;
  uint64_t node_id;
};

}  // namespace

ValueSlot encode_value_slot(const PropertyValue& value, const StringTable& strings, VectorValues& vectors) {
  ValueSlot slot{static_cast<uint8_t>(value.tag()), 0};
  switch (value.tag()) {
    case PropTag::Null:
      break;
    case PropTag::Bool:
      slot.payload = *value.as_bool() ? 1 : 0;
      break;
    case PropTag::Int:
      slot.payload = static_cast<uint64_t>(*value.as_int());
      break;
    case PropTag::Float:
      slot.payload = std::bit_cast<uint64_t>(*value.as_float());
      break;
    case PropTag::String:
      slot.payload = strings.find(*value.as_string()).value_or(0);
      break;
    case PropTag::Vector: {
      const auto& v = *value.as_vector();
      slot.payload = vectors.count();
      const size_t at = vectors.data.size();
      vectors.data.resize(at + v.size() * sizeof(float));
      if (!v.empty()) std::memcpy(vectors.data.data() + at, v.data(), v.size() * sizeof(float));
      vectors.offsets.push_back(vectors.data.size());
      break;
    }
  }
  return slot;
}

uint32_t raw_uncompressed_length(uint64_t size) { return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size); }

StoredSection compress_section(const CompressionSettings& settings, uint32_t section_id, std::vector<uint8_t> raw) {
  const uint64_t size = raw.size();
  return compress_section_frames(settings, section_id, std::move(raw), std::span<const uint64_t>(&size, 1));
}

bool is_point_read_section(uint32_t section_id) {
  switch (static_cast<SectionId>(section_id)) {
    case SectionId::PhysToNodeId:
    case SectionId::NodeIdToPhys:
    case SectionId::StringOffsets:
    case SectionId::StringBytes:
    case SectionId::NodeKeys:
    case SectionId::KeyIndex:
    case SectionId::KeyBuckets:
    case SectionId::NodePropOffsets:
    case SectionId::NodePropKeys:
    case SectionId::NodePropValues:
    case SectionId::EdgePropOffsets:
    case SectionId::EdgePropKeys:
    case SectionId::EdgePropValues:
    case SectionId::NodeLabelOffsets:
    case SectionId::NodeLabelIds:
      return true;
    default:
      return false;
  }
}

std::vector<uint64_t> section_frame_ends(uint32_t section_id, uint64_t size) {
  const uint64_t step = is_point_read_section(section_id) ? kPointReadFrameBytes : kWholeReadFrameBytes;
  std::vector<uint64_t> ends;
  ends.reserve(size / step + 1);
  for (uint64_t end = step; end < size; end += step) ends.push_back(end);
  ends.push_back(size);
  return ends;
}

std::vector<uint64_t> string_frame_ends(std::span<const uint64_t> string_ends) {
  std::vector<uint64_t> ends;
  uint64_t start = 0;
  for (uint64_t end : string_ends) {
    if (end - start < kPointReadFrameBytes) continue;
    ends.push_back(end);
    start = end;
  }
  const uint64_t total = string_ends.empty() ? 0 : string_ends.back();
  if (ends.empty() || ends.back() != total) ends.push_back(total);
  return ends;
}

StoredSection compress_section_frames(const CompressionSettings& settings, uint32_t section_id,
                                      std::vector<uint8_t> raw, std::span<const uint64_t> frame_ends) {
  StoredSection out = store_section(settings, section_id, SectionBytes::of(std::move(raw)), frame_ends);
  if (out.held) {
    out.bytes.assign(out.spans[0].begin(), out.spans[0].end());
    out.spans.clear();
    out.held.reset();
  }
  return out;
}

std::vector<uint8_t> position_trailer(uint64_t generation, uint32_t image_crc,
                                      const record::ReplicaPosition& position) {
  if (position.log_id.size() > record::kMaxLogIdBytes) {
    panic(fmt::format("log id of {} bytes is too long", position.log_id.size()));
  }
  std::vector<uint8_t> out;
  out.reserve(sf::kPositionFixedSize + position.log_id.size());
  binary::put_u32(out, sf::kPositionMagic);
  binary::put_u64(out, generation);
  binary::put_u32(out, image_crc);
  binary::put_u64(out, position.epoch);
  binary::put_u64(out, position.log_index);
  binary::put_u32(out, static_cast<uint32_t>(position.log_id.size()));
  binary::put_bytes(out, std::string_view(position.log_id));
  Crc32 crc;
  crc.update(out);
  binary::put_u32(out, crc.value());
  return out;
}

SnapshotRuns runs_of(SnapshotBuildInput input) {
  SnapshotRuns runs;
  runs.nodes.reserve(input.nodes.size());
  runs.edges.reserve(input.edges.size());
  for (SnapshotNodeRecord& n : input.nodes) {
    runs.add_node(n.id, n.key.value_or(std::string()));
    runs.labels.insert(runs.labels.end(), n.labels.begin(), n.labels.end());
    for (auto& [k, v] : n.props) runs.props.push_back(SnapshotRuns::Prop{k, std::move(v)});
    runs.close_node();
  }
  release(input.nodes);
  for (SnapshotEdgeRecord& e : input.edges) {
    runs.add_edge(e.src, e.etype, e.dst);
    for (auto& [k, v] : e.props) runs.props.push_back(SnapshotRuns::Prop{k, std::move(v)});
    runs.close_edge();
  }
  release(input.edges);
  runs.label_names = std::move(input.label_names);
  runs.etype_names = std::move(input.etype_names);
  runs.propkey_names = std::move(input.propkey_names);
  runs.generation = input.generation;
  runs.vector_store_index = std::move(input.vector_store_index);
  runs.vector_store_blob = std::move(input.vector_store_blob);
  runs.stores_complete = input.stores_complete;
  runs.compression = input.compression;
  runs.replica_position = std::move(input.replica_position);
  return runs;
}

Result<std::vector<uint8_t>> build_snapshot(SnapshotBuildInput input) {
  SnapshotRuns runs = runs_of(std::move(input));
  SnapshotWriterScratch scratch;
  return build_snapshot_runs(runs, scratch);
}

namespace {

// How far ahead of a pass over the edges the entries of their random ends are fetched.
constexpr uint64_t kEndsAhead = 16;
// Start fetching the cache line at `p`, to be read or to be written.
inline void fetch_to_read(const void* p) { __builtin_prefetch(p, 0); }
inline void fetch_to_write(const void* p) { __builtin_prefetch(p, 1); }
// Keys from which the string table and the key index split their passes between threads.
constexpr uint64_t kSideThreadKeys = 128 * 1024;

// Running offsets of per-item runs, from their counts: a leading 0, then each end.
Result<SectionBytes> offsets_of(std::span<const uint32_t> counts, std::string_view what) {
  SectionBytes out = SectionBytes::fresh((counts.size() + 1) * 4);
  uint64_t total = 0;
  uint8_t* p = out.data();
  binary::store_le<uint32_t>(p, 0);
  for (size_t i = 0; i < counts.size(); ++i) {
    total += counts[i];
    if (total > kMaxU32Count) return fail(too_large(what, total, kMaxU32Count));
    binary::store_le<uint32_t>(p + 4 * (i + 1), static_cast<uint32_t>(total));
  }
  return out;
}

// Stable counting sort of `items` (a sized range of u32) by bucket (< buckets): `out`
// lists them bucket by bucket, each bucket in the order of `items`; `counts` ends as
// the bucket sizes.
template <class Items, class BucketOf>
void counting_sort_of(const Items& items, uint64_t buckets, BucketOf bucket_of, BigVector<uint32_t>& counts,
                      BigVector<uint32_t>& out, BigVector<uint32_t>& next) {
  fill_huge(counts, buckets, uint32_t{0});
  for (uint32_t i : items) ++counts[bucket_of(i)];
  size_huge(next, buckets);
  uint32_t at = 0;
  for (uint64_t b = 0; b < buckets; ++b) {
    next[b] = at;
    at += counts[b];
  }
  size_huge(out, std::ranges::size(items));
  for (uint32_t i : items) out[next[bucket_of(i)]++] = i;
}

// The same for the items 0..n-1 (n < 2^32) in order.
template <class BucketOf>
void counting_sort(uint64_t n, uint64_t buckets, BucketOf bucket_of, BigVector<uint32_t>& counts,
                   BigVector<uint32_t>& out, BigVector<uint32_t>& next) {
  counting_sort_of(std::views::iota(uint32_t{0}, static_cast<uint32_t>(n)), buckets, bucket_of, counts, out, next);
}

// Numbers the edge types in ascending order from 0, so that runs are ordered by type
// with a counting sort: rank_of[i] = rank of edge i's type. Returns the number of types.
uint64_t etype_ranks(const BigVector<SnapshotRuns::Edge>& edges, BigVector<uint32_t>& rank_of,
                     BigVector<uint32_t>& table) {
  uint32_t max_type = 0;
  for (const auto& e : edges) max_type = std::max(max_type, e.etype);
  size_huge(rank_of, edges.size());
  // Type ids are dictionary ids, dense from 1: a table indexed by type. Sparse ones
  // (not written by this system) are ranked by a search in their sorted list.
  if (max_type < std::max<uint64_t>(uint64_t{1} << 16, 4 * edges.size())) {
    table.assign(uint64_t{max_type} + 1, 0);
    for (const auto& e : edges) table[e.etype] = 1;
    uint32_t rank = 0;
    for (uint32_t& t : table) rank += std::exchange(t, rank);
    for (size_t i = 0; i < edges.size(); ++i) rank_of[i] = table[edges[i].etype];
    return rank;
  }
  std::vector<uint32_t> types;
  types.reserve(edges.size());
  for (const auto& e : edges) types.push_back(e.etype);
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  for (size_t i = 0; i < edges.size(); ++i) {
    rank_of[i] = static_cast<uint32_t>(std::lower_bound(types.begin(), types.end(), edges[i].etype) - types.begin());
  }
  return types.size();
}

void put_slot_at(uint8_t* p, ValueSlot slot) {
  p[0] = slot.tag;
  std::memset(p + 1, 0, 7);
  binary::store_le<uint64_t>(p + 8, slot.payload);
}

// One in-edge as sections 6-8 hold it.
struct InEdge {
  uint32_t src;
  uint32_t etype;
  uint32_t out;
};

// Puts the in-edges [start, end) of one destination, in out order, in type order,
// equal types keeping their order (out order: by source).
void type_order_run(SectionBytes& src, SectionBytes& etype, SectionBytes& out, uint64_t start, uint64_t end,
                    std::vector<InEdge>& run) {
  auto type_at = [&](uint64_t p) { return binary::load_le<uint32_t>(etype.data() + 4 * p); };
  uint64_t p = start + 1;
  while (p < end && type_at(p - 1) <= type_at(p)) ++p;
  if (p == end) return;
  run.clear();
  for (p = start; p < end; ++p) {
    run.push_back(InEdge{binary::load_le<uint32_t>(src.data() + 4 * p), type_at(p),
                         binary::load_le<uint32_t>(out.data() + 4 * p)});
  }
  if (run.size() <= 32) {
    // Insertion sort: stable, and no buffer for the few in-edges most nodes have.
    for (size_t i = 1; i < run.size(); ++i) {
      const InEdge e = run[i];
      size_t j = i;
      for (; j > 0 && run[j - 1].etype > e.etype; --j) run[j] = run[j - 1];
      run[j] = e;
    }
  } else {
    // Out positions ascend through the run: ordering by (type, out position) is the
    // stable order by type.
    std::sort(run.begin(), run.end(),
              [](const InEdge& a, const InEdge& b) { return std::tie(a.etype, a.out) < std::tie(b.etype, b.out); });
  }
  for (p = start; p < end; ++p) {
    const InEdge& e = run[p - start];
    binary::store_le<uint32_t>(src.data() + 4 * p, e.src);
    binary::store_le<uint32_t>(etype.data() + 4 * p, e.etype);
    binary::store_le<uint32_t>(out.data() + 4 * p, e.out);
  }
}

// One image being built: each method lays out one group of sections from the runs and
// hands them to `sections`. They run in the order build_snapshot_image calls them: the
// node order comes first, the strings before anything that refers to a string id, and
// the edge properties after the adjacency's out order is known (they follow it).
class ImageBuilder {
 public:
  ImageBuilder(SnapshotRuns& input, SnapshotWriterScratch& scratch)
      : input_(input),
        scratch_(scratch),
        settings_(input.compression.value_or(CompressionSettings{})),
        sections_(settings_, input.reuse) {}

  uint64_t edge_count() const { return n_edges_; }
  // Whether out position k is input edge k (see in_out_order); known before the
  // adjacency is built.
  bool out_is_input() const { return out_is_input_; }

  // Nodes in id order, phys = rank: the ids are marked in an array indexed by id (the
  // image's section 1 needs it anyway) and read back in order. Sections 0 and 1.
  Status node_order() {
    const auto& nodes = input_.nodes;
    if (nodes.size() > kMaxNodes) return fail(too_large("node count", nodes.size(), kMaxNodes));
    n_nodes_ = nodes.size();
    for (const auto& n : nodes) max_id_ = std::max(max_id_, n.id);
    if (max_id_ > kMaxNodeId) return fail(too_large("node id", max_id_, kMaxNodeId));
    BigVector<uint32_t>& phys_of = scratch_.phys_of;
    BigVector<uint32_t>& order = order_;
    if (n_nodes_ == 0) {
      phys_of.assign(1, sf::kAbsentPhys);
      order.clear();
    } else {
      fill_huge(phys_of, max_id_ + 1, sf::kAbsentPhys);
      for (uint64_t i = 0; i < n_nodes_; ++i) phys_of[nodes[i].id] = static_cast<uint32_t>(i);
      order.clear();
      order.reserve(n_nodes_);
      for (uint64_t id = 0; id <= max_id_; ++id) {
        if (phys_of[id] == sf::kAbsentPhys) continue;
        order.push_back(phys_of[id]);
        phys_of[id] = static_cast<uint32_t>(order.size() - 1);
      }
    }
    SectionBytes ids = SectionBytes::fresh(n_nodes_ * 8);
    for (uint64_t p = 0; p < n_nodes_; ++p) binary::store_le<uint64_t>(ids.data() + 8 * p, node_at(p).id);
    sections_.add(SectionId::PhysToNodeId, std::move(ids));
    sections_.add(SectionId::NodeIdToPhys, u32_bytes(phys_of));
    out_is_input_ = in_out_order();
    return {};
  }

  // The adjacency on a thread of its own, beside the node-side work (see
  // out_and_in_sections): the future of adjacency(). It places the in-edges once
  // release_records() has been called (BesideAdjacency sees to it).
  std::future<Status> adjacency_beside() {
    beside_ = true;
    return std::async(std::launch::async, [this] { return adjacency(); });
  }
  void release_records() {
    records_released_.store(true);
    records_released_.notify_all();
  }

  // Adjacency (sections 2-8). Out-edges by (source, type, destination, input position);
  // in-edges by (destination, type, source, out position). Types are ranked in id order,
  // so ordering by type id and by rank agree. A checkpoint hands the edges over in out
  // order already: then the out sections are written straight from the input, which
  // counts the in-edges on the way. Else the out order comes from counting sorts (least
  // significant key first, each pass stable) and the in-edges are placed from the out
  // sections. Either way the in-edges are placed by one pass over the out positions,
  // bucketed by destination, which leaves each destination's run in out order: only
  // runs with more than one type are put in type order (stably) in place. Uses only the
  // scratch arrays no other method touches meanwhile.
  Status adjacency() {
    ZQ_TRY(place_edges());
    // Nothing else reads the edge records: they go as soon as they are placed, not with
    // the other records.
    release(input_.edges);
    return {};
  }
  Status place_edges() {
    const auto& edges = input_.edges;
    const uint64_t n_edges = edges.size();
    BigVector<uint32_t>& counts = scratch_.counts;
    if (const auto& wide = input_.wide_edge) {
      // An end past the largest id an image holds names no node; an edge before it may
      // fail first.
      for (uint64_t i = 0; i < wide->index; ++i) ZQ_TRY(check_ends(edges[i]));
      return fail(unknown_end(wide->src, wide->etype, wide->dst));
    }
    // Filled as the out pass gives the records' pages back (below): not faulted in ahead.
    SectionBytes dst = SectionBytes::unfaulted(n_edges * 4);
    SectionBytes etype = SectionBytes::unfaulted(n_edges * 4);
    BigVector<uint32_t>& in_counts = scratch_.in_counts;
    if (out_is_input_) {
      fill_huge(counts, n_nodes_, uint32_t{0});
      fill_huge(in_counts, n_nodes_, uint32_t{0});
      // Edges [lo, hi) into the out sections, their in-edges counted into `in`. Two parts
      // split at a source touch no out count in common, and each counts its in-edges
      // apart. Nothing reads a record once this pass is past it, so on a large graph its
      // pages go back as the pass leaves them: the records are then not held beside all
      // of the out sections they become.
      auto out_pass = [&](uint64_t lo, uint64_t hi, BigVector<uint32_t>& in) -> Status {
        uint64_t kept = lo;  // records before this one are given back
        for (uint64_t i = lo; i < hi; ++i) {
          // The destinations are random: the phys of one a few edges on, then its count,
          // are fetched meanwhile.
          if (i + kEndsAhead < hi && edges[i + kEndsAhead].dst <= max_id_)
            fetch_to_read(&scratch_.phys_of[edges[i + kEndsAhead].dst]);
          if (i + kEndsAhead / 2 < hi) {
            if (const uint32_t d = phys(edges[i + kEndsAhead / 2].dst); d < n_nodes_) fetch_to_write(&in[d]);
          }
          const auto& e = edges[i];
          ZQ_TRY(check_ends(e));
          ++counts[phys(e.src)];
          const uint32_t d = phys(e.dst);
          ++in[d];
          binary::store_le<uint32_t>(dst.data() + 4 * i, d);
          binary::store_le<uint32_t>(etype.data() + 4 * i, e.etype);
          if (i + 1 - kept == kReleaseEdges) {
            release_edges_between(kept, i + 1);
            kept = i + 1;
          }
        }
        return {};
      };
      if (n_edges >= kSideThreadEdges) {
        // The later half on a thread of its own, counting into in_counts; the first half
        // counts into scratch_.next, where in_sections starts the later half's in-edges of
        // each destination after the first half's. The first edge that names no node is
        // the error, as in one pass.
        const uint64_t mid = out_split();
        BigVector<uint32_t>& first = scratch_.next;
        fill_huge(first, n_nodes_, uint32_t{0});
        auto upper = std::async(std::launch::async, [&] { return out_pass(mid, n_edges, in_counts); });
        Status lower = out_pass(0, mid, first);
        Status later = upper.get();
        ZQ_TRY(lower);
        ZQ_TRY(later);
        for (uint64_t d = 0; d < n_nodes_; ++d) in_counts[d] += first[d];
        first_counted_ = true;
      } else {
        ZQ_TRY(out_pass(0, n_edges, in_counts));
      }
      release(input_.edges);
      return out_and_in_sections(std::move(dst), std::move(etype));
    }
    BigVector<uint32_t>& src_of = scratch_.src_of;
    BigVector<uint32_t>& dst_of = scratch_.dst_of;
    BigVector<uint32_t>& out = scratch_.record_of;  // out position -> input edge
    BigVector<uint32_t>& next = scratch_.next;
    BigVector<uint32_t>& rank_of = scratch_.etype_of;
    BigVector<uint32_t>& pass = scratch_.pass;
    BigVector<uint32_t>& by_type = scratch_.by_type;
    fill_huge(in_counts, n_nodes_, uint32_t{0});
    size_huge(src_of, n_edges);
    size_huge(dst_of, n_edges);
    for (uint64_t i = 0; i < n_edges; ++i) {
      const auto& e = edges[i];
      ZQ_TRY(check_ends(e));
      src_of[i] = phys(e.src);
      dst_of[i] = phys(e.dst);
      ++in_counts[dst_of[i]];
    }
    const uint64_t n_types = etype_ranks(edges, rank_of, counts);
    counting_sort(n_edges, n_nodes_, [&](uint64_t i) { return dst_of[i]; }, counts, pass, next);
    counting_sort_of(
        std::span<const uint32_t>(pass), n_types, [&](uint32_t i) { return rank_of[i]; }, counts, by_type, next);
    counting_sort_of(
        std::span<const uint32_t>(by_type), n_nodes_, [&](uint32_t i) { return src_of[i]; }, counts, out, next);
    for (uint64_t k = 0; k < n_edges; ++k) {
      binary::store_le<uint32_t>(dst.data() + 4 * k, dst_of[out[k]]);
      binary::store_le<uint32_t>(etype.data() + 4 * k, edges[out[k]].etype);
    }
    return out_and_in_sections(std::move(dst), std::move(etype));
  }

  // The out sections, then the in sections placed from them. The out sections compress
  // while the in-edges are placed, which only reads them (and holds them meanwhile).
  Status out_and_in_sections(SectionBytes dst, SectionBytes etype) {
    ZQ_TRY(out_sections(dst, etype));
    // Beside the node-side work, the in-edges wait until it has let go of the node
    // records: the in sections are the largest the build makes, and the records with
    // that work's string table and key index arrays would otherwise be held beside them
    // (unless the caller has the room: SnapshotRuns::in_edges_early).
    if (beside_ && !input_.in_edges_early) records_released_.wait(false);
    return in_sections(dst, etype);
  }

  // Of input edges in out order: the first source boundary at or past half the edges,
  // where in_sections splits the out positions.
  uint64_t out_split() const {
    const auto& edges = input_.edges;
    uint64_t mid = (edges.size() + 1) / 2;
    while (mid > 0 && mid < edges.size() && edges[mid].src == edges[mid - 1].src) ++mid;
    return mid;
  }

  uint32_t phys(uint64_t id) const { return id <= max_id_ && n_nodes_ != 0 ? scratch_.phys_of[id] : sf::kAbsentPhys; }
  static DbError unknown_end(uint64_t src, uint32_t etype, uint64_t dst) {
    return DbError::internal(
        fmt::format("snapshot edge {} -[{}]-> {} names a node that is not in it", src, etype, dst));
  }
  Status check_ends(const SnapshotRuns::Edge& e) const {
    if (phys(e.src) == sf::kAbsentPhys || phys(e.dst) == sf::kAbsentPhys)
      return fail(unknown_end(e.src, e.etype, e.dst));
    return {};
  }

  // Gives back the pages that lie wholly within edge records [from, to), which nothing
  // reads again.
  void release_edges_between(uint64_t from, uint64_t to) {
    auto& edges = input_.edges;
    constexpr size_t kSize = sizeof(SnapshotRuns::Edge);
    platform::release_array_pages(edges.data(), edges.capacity() * kSize, from * kSize, to * kSize);
  }

  // The out offsets (from scratch counts) and the out sections.
  Status out_sections(SectionBytes dst, SectionBytes etype) {
    ZQ_TRY_ASSIGN(auto offsets, offsets_of(std::span<const uint32_t>(scratch_.counts.data(), n_nodes_), "out-edges"));
    sections_.add(SectionId::OutOffsets, std::move(offsets));
    sections_.add(SectionId::OutDst, std::move(dst));
    sections_.add(SectionId::OutEtype, std::move(etype));
    return {};
  }

  // The in sections (5-8) from the out sections and the in counts (scratch): one pass
  // over the out positions, bucketed by destination, leaves each destination's run in out
  // order; only runs with more than one type are then put in type order (stably) in
  // place. On a large graph the out positions are split in two at a source near half the
  // edges, each part scattered on a thread of its own: the second part's edges to a
  // destination go after the first part's (counted first), so each run is in out order
  // as one pass leaves it. Then the destinations are split in two at half the edges and
  // each half's runs put in type order on a thread of its own.
  Status in_sections(const SectionBytes& dst, const SectionBytes& etype) {
    const uint64_t n_edges = n_edges_;
    const BigVector<uint32_t>& counts = scratch_.counts;
    const BigVector<uint32_t>& in_counts = scratch_.in_counts;
    ZQ_TRY_ASSIGN(auto in_offsets, offsets_of(std::span<const uint32_t>(in_counts.data(), n_nodes_), "in-edges"));
    sections_.add(SectionId::InOffsets, std::move(in_offsets));
    BigVector<uint32_t>& next = scratch_.in_next;
    size_huge(next, n_nodes_);
    uint32_t at = 0;
    // The first destinations whose in-edges start at or past each quarter of the edges
    // (the last entry: the end).
    std::array<uint64_t, 5> quarter{0, n_nodes_, n_nodes_, n_nodes_, n_nodes_};
    for (uint64_t d = 0; d < n_nodes_; ++d) {
      for (uint64_t q = 1; q < 4; ++q) {
        if (quarter[q] == n_nodes_ && 4 * uint64_t{at} >= q * n_edges) quarter[q] = d;
      }
      next[d] = std::exchange(at, at + in_counts[d]);
    }
    SectionBytes in_src = SectionBytes::fresh(n_edges * 4);
    SectionBytes in_etype = SectionBytes::fresh(n_edges * 4);
    SectionBytes in_out = SectionBytes::fresh(n_edges * 4);
    auto dst_at = [&](uint64_t k) { return binary::load_le<uint32_t>(dst.data() + 4 * k); };
    // The out positions of sources [lo, hi), from out position k, each to the next place
    // of its destination in `place`.
    auto scatter = [&](uint64_t lo, uint64_t hi, uint64_t k, BigVector<uint32_t>& place) {
      for (uint64_t s = lo; s < hi; ++s) {
        for (const uint64_t end = k + counts[s]; k < end; ++k) {
          // The destinations are random: the next place of one a few positions on, then
          // the three entries there, are fetched meanwhile.
          if (k + kEndsAhead < n_edges) fetch_to_write(&place[dst_at(k + kEndsAhead)]);
          if (k + kEndsAhead / 2 < n_edges) {
            if (const uint64_t ahead = 4 * uint64_t{place[dst_at(k + kEndsAhead / 2)]}; ahead < 4 * n_edges) {
              fetch_to_write(in_src.data() + ahead);
              fetch_to_write(in_etype.data() + ahead);
              fetch_to_write(in_out.data() + ahead);
            }
          }
          const uint64_t p = 4 * uint64_t{place[dst_at(k)]++};
          binary::store_le<uint32_t>(in_src.data() + p, static_cast<uint32_t>(s));
          binary::store_le<uint32_t>(in_etype.data() + p, binary::load_le<uint32_t>(etype.data() + 4 * k));
          binary::store_le<uint32_t>(in_out.data() + p, static_cast<uint32_t>(k));
        }
      }
    };
    // The in-edges of out positions [from, to) counted per destination into `c`.
    auto count = [&](uint64_t from, uint64_t to, BigVector<uint32_t>& c) {
      for (uint64_t k = from; k < to; ++k) {
        if (k + kEndsAhead < to) fetch_to_write(&c[dst_at(k + kEndsAhead)]);
        ++c[dst_at(k)];
      }
    };
    // The runs of destinations [lo, hi) in type order; `ends`: where each run ends.
    auto type_order = [&](uint64_t lo, uint64_t hi, const BigVector<uint32_t>& ends) {
      std::vector<InEdge> run;
      for (uint64_t d = lo; d < hi; ++d) {
        if (in_counts[d] > 1) type_order_run(in_src, in_etype, in_out, ends[d] - in_counts[d], ends[d], run);
      }
    };
    // The out positions cut at the first source whose run starts at or past each quarter
    // of the edges: part i is sources [source[i], source[i + 1]) from position pos[i].
    std::array<uint64_t, 5> source{0, 0, 0, 0, n_nodes_};
    std::array<uint64_t, 5> pos{0, 0, 0, 0, n_edges};
    for (uint64_t q = 1, src = 0, k = 0; q < 4; ++q) {
      while (src < n_nodes_ && 4 * k < q * n_edges) k += counts[src++];
      source[q] = src;
      pos[q] = k;
    }
    if (n_edges < kSideThreadEdges) {
      scatter(0, n_nodes_, 0, next);
      type_order(0, n_nodes_, next);
    } else {
      // Two parts, or four on a large graph in out order with four CPUs or more, each
      // scattered on a thread of its own: part i's edges to a destination go after those
      // of the parts before it. The first half's counts are the out pass's where it
      // counted them (else counted here); the first and third quarters' are counted
      // here, on two threads.
      const bool four = first_counted_ && n_edges >= 4 * kSideThreadEdges && std::thread::hardware_concurrency() >= 4;
      BigVector<uint32_t>& half_at = scratch_.next;
      BigVector<uint32_t> second_at;
      BigVector<uint32_t> fourth_at;
      if (four) {
        fill_huge(second_at, n_nodes_, uint32_t{0});
        fill_huge(fourth_at, n_nodes_, uint32_t{0});
        auto third = std::async(std::launch::async, [&] { count(pos[2], pos[3], fourth_at); });
        count(0, pos[1], second_at);
        third.get();
      } else if (!first_counted_) {
        fill_huge(half_at, n_nodes_, uint32_t{0});
        count(0, pos[2], half_at);
      }
      for (uint64_t d = 0; d < n_nodes_; ++d) {
        half_at[d] += next[d];
        if (four) {
          second_at[d] += next[d];
          fourth_at[d] += half_at[d];
        }
      }
      // Part i is quarters [cut[i], cut[i + 1]).
      const std::vector<size_t> cut = four ? std::vector<size_t>{0, 1, 2, 3, 4} : std::vector<size_t>{0, 2, 4};
      const std::vector<BigVector<uint32_t>*> place =
          four ? std::vector<BigVector<uint32_t>*>{&next, &second_at, &half_at, &fourth_at}
               : std::vector<BigVector<uint32_t>*>{&next, &half_at};
      const size_t parts = place.size();
      std::vector<std::future<void>> others(parts - 1);
      for (size_t i = 1; i < parts; ++i) {
        others[i - 1] = std::async(std::launch::async,
                                   [&, i] { scatter(source[cut[i]], source[cut[i + 1]], pos[cut[i]], *place[i]); });
      }
      scatter(0, source[cut[1]], 0, next);
      for (auto& f : others) f.get();
      // The last part's places now hold where each run ends.
      const BigVector<uint32_t>& ends = *place.back();
      for (size_t i = 1; i < parts; ++i) {
        others[i - 1] =
            std::async(std::launch::async, [&, i] { type_order(quarter[cut[i]], quarter[cut[i + 1]], ends); });
      }
      type_order(0, quarter[cut[1]], ends);
      for (auto& f : others) f.get();
    }
    sections_.add(SectionId::InSrc, std::move(in_src));
    sections_.add(SectionId::InEtype, std::move(in_etype));
    sections_.add(SectionId::InOutIndex, std::move(in_out));
    return {};
  }

  // Whether the input edges already stand in out order: ascending (source, type,
  // destination), ties kept in input order as the stable sorts keep them. Phys order is
  // id order, so the ids compare as their phys would. A large set is looked at in a few
  // parts at once, each pair of neighbours by one part.
  bool in_out_order() const {
    const auto& edges = input_.edges;
    const size_t parts = edges.size() >= kSideThreadEdges ? std::min<size_t>(4, platform::available_cpus()) : 1;
    std::atomic<bool> ordered{true};
    auto pairs = [&](size_t k) {
      const uint64_t last = part_start(edges.size(), parts, k + 1);
      for (uint64_t i = std::max<uint64_t>(part_start(edges.size(), parts, k), 1); i < last; ++i) {
        const auto& a = edges[i - 1];
        const auto& b = edges[i];
        if (std::tuple(a.src, a.etype, a.dst) > std::tuple(b.src, b.etype, b.dst)) {
          ordered.store(false, std::memory_order_relaxed);
          return;
        }
      }
    };
    in_parts(parts, pairs);
    return ordered.load(std::memory_order_relaxed);
  }

  // The string table (sections 9 and 10) and what refers to it by id: the name tables
  // (11-13) and the node keys (14). Texts in order: names, then keys in phys order,
  // then string values (node properties in phys and key order, edge properties in
  // input and key order).
  Status strings() {
    SectionBytes label_names = name_section(input_.label_names, strings_, label_count_);
    SectionBytes etype_names = name_section(input_.etype_names, strings_, etype_count_);
    SectionBytes propkey_names = name_section(input_.propkey_names, strings_, propkey_count_);
    strings_.reserve(n_nodes_, input_.key_bytes.size());
    fill_huge(key_ids_, n_nodes_, uint32_t{0});
    auto key_at = [&](uint64_t p) { return input_.key_of(node_at(p)); };
    // No two nodes share a key: the keys are numbered and indexed on several threads,
    // unless two turn out equal after all.
    const size_t threads = n_nodes_ >= kSideThreadKeys ? std::min<size_t>(4, platform::available_cpus()) : 1;
    if (!strings_.intern_distinct(n_nodes_, key_at, {key_ids_.data(), key_ids_.size()}, threads)) {
      // Each key's index slot is random: its hash is taken kAhead keys before it is
      // interned, which fetches the slot meanwhile, so that the misses overlap.
      constexpr uint64_t kAhead = 16;
      std::array<uint64_t, kAhead> hashes{};
      for (uint64_t p = 0; p < std::min(kAhead, n_nodes_); ++p) hashes[p] = strings_.hash(key_at(p));
      for (uint64_t p = 0; p < n_nodes_; ++p) {
        const std::string_view key = key_at(p);
        key_ids_[p] = key.empty() ? 0 : strings_.intern(key, hashes[p % kAhead]);
        if (p + kAhead < n_nodes_) hashes[p % kAhead] = strings_.hash(key_at(p + kAhead));
      }
    }
    keyed_ = n_nodes_ - static_cast<uint64_t>(std::ranges::count(key_ids_, uint32_t{0}));
    const auto& props = input_.props;
    for (uint64_t p = 0; p < n_nodes_; ++p) {
      const auto& n = node_at(p);
      any_props_ |= n.prop_count != 0;
      for (uint64_t i = n.props_at; i < n.props_at + n.prop_count; ++i) {
        if (auto s = props[i].string()) note_value_string(i, strings_.intern(*s));
      }
    }
    // The edge records are not read here: the adjacency, on another thread, may let go
    // of them meanwhile.
    for (uint64_t k = 0; !input_.edge_props_at.empty() && k < n_edges_; ++k) {
      const auto [first, count] = input_.edge_props_of(k);
      any_props_ |= count != 0;
      for (uint64_t i = first; i < first + count; ++i) {
        if (auto s = props[i].string()) note_value_string(i, strings_.intern(*s));
      }
    }
    if (strings_.size() > kMaxStrings) return fail(too_large("string count", strings_.size(), kMaxStrings));
    if (strings_.byte_size() > kMaxU32Count) {
      return fail(too_large("string bytes", strings_.byte_size(), kMaxU32Count));
    }
    // Section 9: the start of every string, then the end of the last.
    const std::span<const uint64_t> ends = strings_.ends();
    SectionBytes s9 = SectionBytes::fresh((ends.size() + 1) * 4);
    binary::store_le<uint32_t>(s9.data(), 0);
    for (size_t i = 0; i < ends.size(); ++i)
      binary::store_le<uint32_t>(s9.data() + 4 * (i + 1), static_cast<uint32_t>(ends[i]));
    sections_.add(SectionId::StringOffsets, std::move(s9));
    string_frames_ = string_frame_ends(ends);
    sections_.add(SectionId::LabelNames, std::move(label_names));
    sections_.add(SectionId::EtypeNames, std::move(etype_names));
    sections_.add(SectionId::PropkeyNames, std::move(propkey_names));
    sections_.add(SectionId::NodeKeys, u32_bytes(key_ids_));
    return {};
  }

  // The string bytes (section 10), as soon as the table is complete: the value slots
  // take their string ids from value_ids_, so nothing looks a text up afterwards, and the
  // table's index and views go here. Raw, the bytes are gathered from where the texts
  // lie; to be compressed, they are put together first.
  void string_bytes() {
    const uint64_t size = strings_.byte_size();
    if (compression_wanted(settings_, sid(SectionId::StringBytes), size)) {
      sections_.add(SectionId::StringBytes, strings_.take_bytes(), std::move(string_frames_));
      texts_copied_ = true;
    } else {
      StoredSection raw;
      raw.spans = strings_.gather(raw.bytes);
      raw.uncompressed_length = raw_uncompressed_length(size);
      sections_.put(SectionId::StringBytes, std::move(raw));
    }
    strings_.drop_lookups();
  }

  // Key index (sections 15, 16): B buckets, entries grouped by bucket, each bucket by
  // (hash, string id, node id). The entries are placed straight into the section by
  // bucket (a counting sort); a bucket of several is then sorted in place. On a large
  // graph every pass is split between a few threads: the bucket counters are then taken
  // atomically, so a bucket's entries land in no set order, which its sort undoes (node
  // ids differ: the order is total).
  void key_index() {
    const uint64_t keys = keyed_;
    const uint64_t buckets = 2 * keys < 18 ? sf::kMinKeyBuckets : 2 * keys;
    const size_t parts = keys >= kSideThreadKeys ? std::min<size_t>(4, platform::available_cpus()) : 1;
    auto first_of = [&](size_t k) { return part_start(n_nodes_, parts, k); };
    BigVector<uint64_t> hashes;  // per phys; unkeyed nodes' are not read
    fill_huge(hashes, n_nodes_, uint64_t{0});
    in_parts(parts, [&](size_t k) {
      for (uint64_t p = first_of(k); p < first_of(k + 1); ++p) {
        if (key_ids_[p] != 0) hashes[p] = xxh64(input_.key_of(node_at(p)));
      }
    });
    // The bucket starts are counted in place: bucket b's count goes to starts[b + 1],
    // which the running sum makes where bucket b starts; placing an entry then advances
    // its bucket's start, so that afterwards starts[b] is where bucket b ends, and the
    // starts move up by one.
    SectionBytes starts_section = SectionBytes::zeros((buckets + 1) * 4);
    // The section's u32s, little-endian like this machine's (as u32_bytes takes them).
    auto* const starts = reinterpret_cast<uint32_t*>(starts_section.data());
    auto take = [&](uint64_t b) -> uint32_t {
      if (parts == 1) return starts[b]++;
      return std::atomic_ref<uint32_t>(starts[b]).fetch_add(1, std::memory_order_relaxed);
    };
    auto peek = [&](uint64_t b) -> uint32_t {
      if (parts == 1) return starts[b];
      return std::atomic_ref<uint32_t>(starts[b]).load(std::memory_order_relaxed);
    };
    // Buckets are random: a pass over part k takes the bucket of the node kEndsAhead on
    // into a ring and fetches its counter meanwhile; `ahead` is shown the bucket of the
    // node half the ring on.
    auto each_bucket = [&](size_t k, auto&& visit, auto&& ahead) {
      const uint64_t first = first_of(k);
      const uint64_t end = first_of(k + 1);
      std::array<uint64_t, kEndsAhead> ring{};
      auto fetch = [&](uint64_t p) {
        if (p >= end || key_ids_[p] == 0) return;
        ring[p % kEndsAhead] = hashes[p] % buckets;
        fetch_to_write(&starts[ring[p % kEndsAhead]]);
      };
      for (uint64_t p = first; p < std::min(first + kEndsAhead, end); ++p) fetch(p);
      for (uint64_t p = first; p < end; ++p) {
        const uint64_t half = p + kEndsAhead / 2;
        if (half < end && key_ids_[half] != 0) ahead(ring[half % kEndsAhead]);
        if (key_ids_[p] != 0) visit(p, ring[p % kEndsAhead]);
        fetch(p + kEndsAhead);
      }
    };
    in_parts(parts, [&](size_t k) { each_bucket(k, [&](uint64_t, uint64_t b) { take(b + 1); }, [](uint64_t) {}); });
    for (uint64_t b = 1; b <= buckets; ++b) starts[b] += starts[b - 1];
    SectionBytes index = SectionBytes::fresh(keys * sf::kKeyIndexEntrySize);
    auto put = [&](uint64_t slot, const KeyEntry& e) {
      uint8_t* q = index.data() + slot * sf::kKeyIndexEntrySize;
      binary::store_le<uint64_t>(q, e.hash);
      binary::store_le<uint32_t>(q + 8, e.string_id);
      binary::store_le<uint32_t>(q + 12, 0);
      binary::store_le<uint64_t>(q + 16, e.node_id);
    };
    in_parts(parts, [&](size_t k) {
      each_bucket(
          k, [&](uint64_t p, uint64_t b) { put(take(b), KeyEntry{hashes[p], key_ids_[p], node_at(p).id}); },
          [&](uint64_t b) {
            // The entry the bucket's next key goes to (by then), fetched meanwhile.
            if (const uint64_t slot = peek(b); slot < keys)
              fetch_to_write(index.data() + slot * sf::kKeyIndexEntrySize);
          });
    });
    std::memmove(starts + 1, starts, buckets * sizeof(uint32_t));
    starts[0] = 0;
    in_parts(parts, [&](size_t k) {
      std::vector<KeyEntry> run;
      for (uint64_t b = part_start(buckets, parts, k); b < part_start(buckets, parts, k + 1); ++b) {
        const uint64_t begin = starts[b];
        const uint64_t end = starts[b + 1];
        if (end - begin < 2) continue;
        run.clear();
        for (uint64_t i = begin; i < end; ++i) {
          const uint8_t* q = index.data() + i * sf::kKeyIndexEntrySize;
          run.push_back(KeyEntry{binary::load_le<uint64_t>(q), binary::load_le<uint32_t>(q + 8),
                                 binary::load_le<uint64_t>(q + 16)});
        }
        std::sort(run.begin(), run.end(), [](const KeyEntry& x, const KeyEntry& y) {
          return std::tuple(x.hash, x.string_id, x.node_id) < std::tuple(y.hash, y.string_id, y.node_id);
        });
        for (uint64_t i = begin; i < end; ++i) put(i, run[i - begin]);
      }
    });
    sections_.add(SectionId::KeyIndex, std::move(index));
    sections_.add(SectionId::KeyBuckets, std::move(starts_section));
  }

  // Node properties (sections 17-19), one run per phys.
  Status node_props() {
    return prop_sections(
        n_nodes_, [&](uint64_t p) { return std::pair<uint64_t, uint32_t>(node_at(p).props_at, node_at(p).prop_count); },
        SectionId::NodePropOffsets, SectionId::NodePropKeys, SectionId::NodePropValues, "node property entries");
  }

  // Node labels (sections 23, 24): each node's ids sorted, duplicates dropped.
  Status labels() {
    BigVector<uint32_t> counts;
    size_huge(counts, n_nodes_);
    BigVector<uint32_t> ids;
    ids.reserve(input_.labels.size());
    for (uint64_t p = 0; p < n_nodes_; ++p) {
      const auto& n = node_at(p);
      auto run = std::span(input_.labels).subspan(n.labels_at, n.label_count);
      std::sort(run.begin(), run.end());
      const auto end = std::unique(run.begin(), run.end());
      counts[p] = static_cast<uint32_t>(end - run.begin());
      ids.insert(ids.end(), run.begin(), end);
    }
    ZQ_TRY_ASSIGN(auto offsets, offsets_of(std::span<const uint32_t>(counts.data(), n_nodes_), "label entries"));
    sections_.add(SectionId::NodeLabelOffsets, std::move(offsets));
    sections_.add(SectionId::NodeLabelIds, u32_bytes(ids));
    return {};
  }

  // Edge properties (sections 20-22), one run per out-edge position: they follow the
  // out order, so they wait for the adjacency unless that is the input order. Their vectors are numbered after those of
  // the node properties.
  Status edge_props() {
    const BigVector<uint32_t>& out = scratch_.record_of;
    const bool same = out_is_input_;
    // No edge has properties: every run is empty.
    const bool none = input_.edge_props_at.empty();
    return prop_sections(
        n_edges_,
        [&](uint64_t k) {
          if (none) return std::pair<uint64_t, uint32_t>(0, 0);
          return input_.edge_props_of(same ? k : out[k]);
        },
        SectionId::EdgePropOffsets, SectionId::EdgePropKeys, SectionId::EdgePropValues, "edge property entries");
  }

  // The records, each group let go of once no section left to build reads it, so that
  // they are not held beside the sections still being built and compressed. Their
  // properties and texts stay: the string section may point into them.
  // With the records goes the node order, which only reads them.
  void release_node_records() {
    release(input_.nodes);
    release(input_.labels);
    release(order_);
    release_records();
  }
  void release_edge_records() {
    release(input_.edges);
    release(input_.edge_props_at);
  }
  // The values, once every value slot is written, and the keys, once the key index is,
  // unless the raw string section points into their texts.
  void release_values() {
    if (!texts_copied_) return;
    release(input_.props);
    release(value_ids_);
  }
  void release_keys() {
    if (texts_copied_) release(input_.key_bytes);
  }

  // Vector values (sections 25, 26), when any property held a vector.
  void vector_values() {
    has_vectors_ = vectors_.count() > 0;
    if (!has_vectors_) return;
    SectionBytes offs = SectionBytes::fresh(vectors_.offsets.size() * 8);
    for (size_t i = 0; i < vectors_.offsets.size(); ++i)
      binary::store_le<uint64_t>(offs.data() + 8 * i, vectors_.offsets[i]);
    sections_.add(SectionId::VectorOffsets, std::move(offs));
    sections_.add(SectionId::VectorData, std::move(vectors_.data));
  }

  // Vector stores (sections 27, 28), as the vector-search layer wrote them.
  void vector_stores() {
    if (input_.vector_store_index.empty() && has_vectors_ && input_.stores_complete) {
      // An index of no stores. A section of no bytes reads as absent, and a reader refuses
      // an index without its blob, so the blob holds four zero bytes no entry refers to.
      input_.vector_store_index.assign(4, 0);
      input_.vector_store_blob.assign(4, 0);
    }
    has_stores_ = !input_.vector_store_index.empty();
    if (!has_stores_) return;
    sections_.add(SectionId::VectorStoreIndex, std::move(input_.vector_store_index));
    sections_.add(SectionId::VectorStoreBlob, std::move(input_.vector_store_blob));
  }

  // Layout: each present section at the next multiple of 64; an empty one takes no room
  // and keeps the position it would have had. Then the header, the table and the CRC.
  SnapshotImage lay_out() {
    sections_.finish();
    SnapshotImage image;
    std::array<SectionEntry, sf::kMaxSections> table{};
    uint64_t pos = sf::kDataStart;
    for (uint32_t id : kPlacementOrder) {
      auto& s = sections_.at(id);
      if (!s) continue;
      table[id].offset = pos;
      const uint64_t size = s->size();
      if (size == 0) continue;
      table[id].length = size;
      table[id].compression = s->compression;
      table[id].uncompressed_length = s->uncompressed_length;
      image.reused_frames += s->reused_frames;
      image.reused_bytes += s->reused_bytes;
      if (s->compression == static_cast<uint32_t>(CompressionType::Zstd) && !s->digests.ends.empty()) {
        if (!image.digests) image.digests = std::make_shared<FrameDigests>();
        image.digests->set(id, std::move(s->digests));
      }
      image.offsets[id] = pos;
      image.sections[id] = std::move(*s);
      pos = binary::align_up(pos + size, sf::kAlign);
    }
    image.crc_at = pos;
    const uint64_t trailer_size =
        input_.replica_position ? sf::kPositionFixedSize + input_.replica_position->log_id.size() : 0;
    const uint64_t pad = std::max<uint64_t>(input_.pad_to, 1);
    const uint64_t end = image.crc_at + sf::kCrcSize + sf::check_record_size(sf::kMaxSections) + trailer_size;
    image.size = (end + pad - 1) / pad * pad;

    uint32_t flags = sf::kFlagInEdges | sf::kFlagKeyBuckets | sf::kFlagNodeLabels;
    if (any_props_) flags |= sf::kFlagProperties;
    if (has_vectors_) flags |= sf::kFlagVectorValues;
    if (has_stores_) flags |= sf::kFlagVectorStores;
    image.head.assign(sf::kDataStart, 0);
    binary::MutBytes img(image.head);
    binary::write_u32_at(img, sf::kOffMagic, sf::kMagic);
    binary::write_u32_at(img, sf::kOffVersion, sf::kVersion);
    binary::write_u32_at(img, sf::kOffMinReaderVersion, sf::kMinReaderVersion);
    binary::write_u32_at(img, sf::kOffFlags, flags);
    binary::write_u64_at(img, sf::kOffGeneration, input_.generation);
    binary::write_u64_at(img, sf::kOffCreatedAt, platform::unix_time_ns());
    binary::write_u64_at(img, sf::kOffNodeCount, n_nodes_);
    binary::write_u64_at(img, sf::kOffEdgeCount, n_edges_);
    binary::write_u64_at(img, sf::kOffMaxNodeId, max_id_);
    binary::write_u64_at(img, sf::kOffLabelCount, label_count_);
    binary::write_u64_at(img, sf::kOffEtypeCount, etype_count_);
    binary::write_u64_at(img, sf::kOffPropkeyCount, propkey_count_);
    binary::write_u64_at(img, sf::kOffStringCount, strings_.size());
    for (uint32_t id = 0; id < sf::kMaxSections; ++id) {
      const uint64_t at = sf::kHeaderSize + sf::kSectionEntrySize * id;
      const SectionEntry& e = table[id];
      binary::write_u64_at(img, at, e.offset);
      binary::write_u64_at(img, at + 8, e.length);
      binary::write_u32_at(img, at + 16, e.compression);
      binary::write_u32_at(img, at + 20, e.uncompressed_length);
    }
    // The image's CRC from the CRCs of its pieces: the head, each section (computed
    // where the section was stored) and the zeros between them.
    uint32_t crc = crc32(image.head);
    uint64_t at = image.head.size();
    auto zeros_to = [&](uint64_t to) {
      while (at < to) {
        const uint64_t n = std::min<uint64_t>(to - at, kZeroBlock);
        crc = Crc32::combine(crc, crc32(std::span<const uint8_t>(kZeros).first(n)), n);
        at += n;
      }
    };
    std::array<uint32_t, sf::kMaxSections> checks{};
    for (uint32_t id = 0; id < sf::kMaxSections; ++id) {
      checks[id] = crc32(std::span<const uint8_t>(image.head)
                             .subspan(sf::kHeaderSize + sf::kSectionEntrySize * id, sf::kSectionEntrySize));
    }
    for (uint32_t id : kPlacementOrder) {
      StoredSection& s = image.sections[id];
      const uint64_t size = s.size();
      if (size == 0) continue;
      if (!s.crc) s.crc = stored_crc(s);
      zeros_to(image.offsets[id]);
      crc = Crc32::combine(crc, *s.crc, size);
      at += size;
      checks[id] = Crc32::combine(checks[id], *s.crc, size);
    }
    zeros_to(image.crc_at);
    binary::store_le<uint32_t>(image.crc.data(), crc);

    // The check record (format.h): a copy of the header, then the checks in id order.
    image.check.assign(sf::check_record_size(sf::kMaxSections), 0);
    binary::MutBytes record(image.check);
    binary::write_u32_at(record, 0, sf::kCheckMagic);
    binary::write_u32_at(record, 4, sf::kMaxSections);
    std::memcpy(image.check.data() + sf::kCheckHead, image.head.data(), sf::kHeaderSize);
    for (uint32_t id = 0; id < sf::kMaxSections; ++id) {
      binary::write_u32_at(record, sf::kCheckHead + sf::kHeaderSize + 4 * id, checks[id]);
    }
    const uint64_t record_crc_at = image.check.size() - 4;
    binary::write_u32_at(record, record_crc_at, crc32(std::span<const uint8_t>(image.check).first(record_crc_at)));
    if (input_.replica_position) image.trailer = position_trailer(input_.generation, crc, *input_.replica_position);
    return image;
  }

 private:
  const SnapshotRuns::Node& node_at(uint64_t phys) const { return input_.nodes[order_[phys]]; }

  // String ids of the string values, by property entry (0 for entries of other types);
  // empty while no entry holds a string.
  void note_value_string(uint64_t entry, uint32_t id) {
    if (value_ids_.empty()) fill_huge(value_ids_, input_.props.size(), uint32_t{0});
    value_ids_[entry] = id;
  }

  ValueSlot slot_of(uint64_t entry) {
    const SnapshotRuns::Prop& p = input_.props[entry];
    if (p.tag() == PropTag::String) return ValueSlot{static_cast<uint8_t>(PropTag::String), value_ids_[entry]};
    return p.with_value([&](const PropertyValue& v) { return encode_value_slot(v, strings_, vectors_); });
  }

  // One property run per item: offsets (running), key ids and value slots. The
  // offsets are written as the runs are; with no entries at all they are all zero.
  template <class RunOf>
  Status prop_sections(uint64_t items, RunOf run_of, SectionId offsets_id, SectionId keys_id, SectionId values_id,
                       std::string_view what) {
    const auto& props = input_.props;
    uint64_t total = 0;
    for (uint64_t i = 0; i < items; ++i) {
      total += run_of(i).second;
      if (total > kMaxU32Count) return fail(too_large(what, total, kMaxU32Count));
    }
    SectionBytes offsets = total == 0 ? SectionBytes::zeros((items + 1) * 4) : SectionBytes::fresh((items + 1) * 4);
    SectionBytes keys = SectionBytes::fresh(total * 4);
    SectionBytes slots = SectionBytes::fresh(total * 16);
    binary::store_le<uint32_t>(offsets.data(), 0);
    uint64_t at = 0;
    for (uint64_t i = 0; i < items && total != 0; ++i) {
      const auto [first, count] = run_of(i);
      for (uint64_t j = first; j < first + count; ++j, ++at) {
        binary::store_le<uint32_t>(keys.data() + 4 * at, props[j].key_id);
        put_slot_at(slots.data() + 16 * at, slot_of(j));
      }
      binary::store_le<uint32_t>(offsets.data() + 4 * (i + 1), static_cast<uint32_t>(at));
    }
    sections_.add(offsets_id, std::move(offsets));
    sections_.add(keys_id, std::move(keys));
    sections_.add(values_id, std::move(slots));
    return {};
  }

  SnapshotRuns& input_;
  SnapshotWriterScratch& scratch_;
  const uint64_t n_edges_ = input_.edges.size();
  const CompressionSettings settings_;
  SectionSet sections_;
  uint64_t n_nodes_ = 0;
  uint64_t max_id_ = 0;
  // Every text the table holds lies in the runs (or where they keep alive) until the
  // image is written.
  StringTable strings_{StringTable::Borrowing{}};
  std::vector<uint64_t> string_frames_;  // where the string bytes' frames end
  BigVector<uint32_t> value_ids_;        // see note_value_string
  bool texts_copied_ = false;            // the string section holds its own copy of the texts
  uint64_t label_count_ = 0;
  uint64_t etype_count_ = 0;
  uint64_t propkey_count_ = 0;
  BigVector<uint32_t> key_ids_;  // key string id per phys
  BigVector<uint32_t> order_;    // phys -> input node record
  bool out_is_input_ = false;    // out position k is input edge k (else scratch_.record_of)
  bool first_counted_ = false;   // the out pass counted the in-edges before the split
  bool beside_ = false;          // the adjacency runs on a thread of its own
  std::atomic<bool> records_released_{false};
  uint64_t keyed_ = 0;
  bool any_props_ = false;
  VectorValues vectors_;
  bool has_vectors_ = false;
  bool has_stores_ = false;
};

// The adjacency built beside the node-side work. Leaving, by any way, lets it go on to
// the in-edges (release_node_records() may have done so already) and waits for it.
class BesideAdjacency {
 public:
  explicit BesideAdjacency(ImageBuilder& image) : image_(image), done_(image.adjacency_beside()) {}
  BesideAdjacency(const BesideAdjacency&) = delete;
  BesideAdjacency& operator=(const BesideAdjacency&) = delete;
  ~BesideAdjacency() {
    image_.release_records();
    if (done_.valid()) done_.wait();
  }
  // Its result, once.
  bool valid() const { return done_.valid(); }
  Status get() { return done_.get(); }

 private:
  ImageBuilder& image_;
  std::future<Status> done_;
};

}  // namespace

Result<SnapshotImage> build_snapshot_image(SnapshotRuns& input, SnapshotWriterScratch& scratch) {
  ImageBuilder image(input, scratch);
  ZQ_TRY(image.node_order());
  if (image.edge_count() > kMaxU32Count) return fail(too_large("edge count", image.edge_count(), kMaxU32Count));
  // The adjacency depends on nothing built below but the node order, and only the edge
  // properties may need its out order: on a large graph it is built on a thread of its own
  // meanwhile (BesideAdjacency).
  std::optional<BesideAdjacency> adjacency;
  if (image.edge_count() >= kSideThreadEdges) {
    adjacency.emplace(image);
  } else {
    ZQ_TRY(image.adjacency());
  }
  ZQ_TRY(image.strings());
  image.string_bytes();
  // The property values go first, so that they are let go of before the key index and
  // the labels are built beside the adjacency: edge properties in input order need no
  // adjacency, else they wait for its out order.
  ZQ_TRY(image.node_props());
  if (image.out_is_input()) {
    ZQ_TRY(image.edge_props());
    image.release_values();
  }
  image.key_index();
  image.release_keys();
  ZQ_TRY(image.labels());
  image.release_node_records();
  if (!image.out_is_input()) {
    if (adjacency && adjacency->valid()) ZQ_TRY(adjacency->get());
    ZQ_TRY(image.edge_props());
    image.release_values();
  }
  if (adjacency && adjacency->valid()) ZQ_TRY(adjacency->get());
  image.release_edge_records();
  image.vector_values();
  image.vector_stores();
  return image.lay_out();
}

Result<std::vector<uint8_t>> build_snapshot_runs(SnapshotRuns& input, SnapshotWriterScratch& scratch) {
  ZQ_TRY_ASSIGN(SnapshotImage image, build_snapshot_image(input, scratch));
  return image.bytes();
}

}  // namespace zentoq::writer
