#include "core/delta/run_arena.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/mapping.h"

namespace zentoq::run_arena {

namespace {

// Two huge pages; chunks are aligned to their size, so each holds its huge pages whole.
constexpr size_t kChunkBytes = size_t{4} << 20;
// Larger arrays come from the heap: a chunk's unused tail stays small.
constexpr size_t kMaxCarve = size_t{64} << 10;
// The chunk's live count sits at its start; arrays follow.
constexpr size_t kHeadBytes = 64;

struct ChunkHead {
  // Arrays carved from the chunk and still alive, plus one while a scope carves from it.
  std::atomic<uint64_t> live;
};

// Set once, before the first array is carved; an address in [base, end) was carved.
std::atomic<uint8_t*> g_base{nullptr};
std::atomic<uint8_t*> g_end{nullptr};

struct Region {
  std::mutex mu;
  std::vector<uint8_t*> free_chunks;  // handed back, pages released
  uint8_t* next_fresh = nullptr;      // chunks from here on were never handed out
};

// Never destroyed: arrays carved from it may outlive statics.
Region* region() {
  static Region* r = [] {
    auto* reg = new Region;
    const size_t bytes = region_bytes_for(platform::address_space_limit());
    auto* raw = bytes == 0 ? nullptr : static_cast<uint8_t*>(platform::reserve_memory_region(bytes));
    if (raw != nullptr) {
      const auto at = reinterpret_cast<uintptr_t>(raw);
      auto* first = reinterpret_cast<uint8_t*>((at + kChunkBytes - 1) & ~uintptr_t{kChunkBytes - 1});
      reg->next_fresh = first;
      g_end.store(raw + bytes, std::memory_order_release);
      g_base.store(first, std::memory_order_release);
    }
    return reg;
  }();
  return r;
}

ChunkHead* head_of(uint8_t* chunk) { return reinterpret_cast<ChunkHead*>(chunk); }

// A chunk for a scope to carve from, its count holding the scope; nullptr when none is
// left.
uint8_t* take_chunk() {
  Region* reg = region();
  uint8_t* chunk = nullptr;
  {
    std::lock_guard g(reg->mu);
    if (!reg->free_chunks.empty()) {
      chunk = reg->free_chunks.back();
      reg->free_chunks.pop_back();
    } else if (reg->next_fresh != nullptr && reg->next_fresh + kChunkBytes <= g_end.load(std::memory_order_relaxed)) {
      chunk = reg->next_fresh;
      reg->next_fresh += kChunkBytes;
    }
  }
  if (chunk != nullptr) new (chunk) ChunkHead{{1}};
  return chunk;
}

void drop(uint8_t* chunk) {
  if (head_of(chunk)->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  platform::release_region_pages(chunk, kChunkBytes);
  Region* reg = region();
  std::lock_guard g(reg->mu);
  reg->free_chunks.push_back(chunk);
}

struct Carver {
  int depth = 0;
  uint8_t* chunk = nullptr;
  size_t used = 0;
};

thread_local Carver t_carver;

}  // namespace

size_t region_bytes_for(size_t address_space_limit) {
  // Address space only: pages exist where arrays were carved and still live. Under a
  // limit on address space the region takes a quarter of it at most, so the mappings of
  // the database file and everything else still fit; too small a share is not worth it.
  constexpr size_t kMaxRegion = size_t{64} << 30;
  constexpr size_t kMinRegion = 16 * kChunkBytes;
  const size_t bytes = std::min(kMaxRegion, address_space_limit / 4) & ~(kChunkBytes - 1);
  return bytes < kMinRegion ? 0 : bytes;
}

void* allocate(size_t bytes, size_t align) {
  Carver& c = t_carver;
  // A zero-byte array would sit at its chunk's end when the chunk is full, which is the
  // next chunk's address.
  if (c.depth == 0 || bytes == 0 || bytes > kMaxCarve || align > kHeadBytes) return nullptr;
  size_t at = (c.used + align - 1) & ~(align - 1);
  if (c.chunk == nullptr || at + bytes > kChunkBytes) {
    if (c.chunk != nullptr) drop(c.chunk);
    c.chunk = take_chunk();
    if (c.chunk == nullptr) return nullptr;
    c.used = kHeadBytes;
    at = kHeadBytes;
  }
  c.used = at + bytes;
  head_of(c.chunk)->live.fetch_add(1, std::memory_order_relaxed);
  return c.chunk + at;
}

bool carving() { return t_carver.depth > 0; }

bool owns(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  const uint8_t* base = g_base.load(std::memory_order_relaxed);
  return base != nullptr && b >= base && b < g_end.load(std::memory_order_relaxed);
}

void release(void* p) {
  const uint8_t* base = g_base.load(std::memory_order_relaxed);
  const auto off = static_cast<size_t>(static_cast<uint8_t*>(p) - base);
  drop(const_cast<uint8_t*>(base) + (off & ~(kChunkBytes - 1)));
}

BulkScope::BulkScope() : outermost_(t_carver.depth == 0) {
  if (outermost_) (void)region();
  ++t_carver.depth;
}

BulkScope::BulkScope(size_t entries) : active_(entries >= kMinBulkEntries) {
  if (!active_) return;
  outermost_ = t_carver.depth == 0;
  if (outermost_) (void)region();
  ++t_carver.depth;
}

BulkScope::~BulkScope() {
  if (!active_) return;
  Carver& c = t_carver;
  --c.depth;
  if (!outermost_ || c.chunk == nullptr) return;
  drop(c.chunk);
  c.chunk = nullptr;
  c.used = 0;
}

}  // namespace zentoq::run_arena
