// Region scans over a WAL area holding the input, behind a valid header. The first
// 16 input bytes choose the stored positions (not necessarily sane ones); the rest
// fills the 4-page WAL area and the page after it. Scans must stay inside the area,
// consolidating the two regions must keep every record, in order, and the open's
// search for bytes past the heads must find everything the move left behind.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/header/header.h"
#include "core/pager/pager.h"
#include "core/wal/buffer.h"
#include "platform/file.h"
#include "util/binary.h"

using namespace zentoq;

namespace {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kWalPages = 4;

void check(bool ok) {
  if (!ok) std::abort();
}

Pager& scratch_pager() {
  static std::optional<Pager> pager = [] {
    const std::string path = "/tmp/zq_fuzz_wal_scan_" + std::to_string(::getpid());
    (void)platform::remove_file(path);
    auto file = platform::File::open(path, platform::OpenMode::CreateExclusive);
    check(file.has_value());
    (void)platform::remove_file(path);  // the open descriptor keeps it alive
    Pager p(std::move(*file), kPageSize, 0);
    check(p.write_page(0, header::serialize_header(DbHeader::for_new_file(kPageSize, kWalPages))).has_value());
    check(p.allocate_pages(kWalPages + 1).has_value());
    return std::optional<Pager>(std::move(p));
  }();
  return *pager;
}

// Random bytes rarely form a frame with a correct CRC, so half of the inputs are read
// as records instead: (type selector, payload length, payload) triples, encoded into
// the primary region until a 0xFF selector switches to the secondary one; the header
// then points at their ends, and one byte chosen by the input is damaged.
struct Expected {
  size_t primary = 0;
  size_t secondary = 0;
};

std::vector<uint8_t> records_area(std::span<const uint8_t> in, DbHeader& h, std::optional<Expected>& expected) {
  static constexpr uint8_t kTypes[] = {1,  2,  3,  10, 11, 12, 20, 21, 22, 23, 24, 30, 31,
                                       32, 40, 50, 51, 52, 53, 54, 55, 60, 61, 62, 63, 64};
  const uint64_t area = uint64_t{kPageSize} * kWalPages;
  const uint64_t secondary_start = area * 3 / 4;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> frame;
  uint64_t primary_end = 0;
  bool in_secondary = false;
  Expected count;
  size_t pos = 16;
  while (pos + 2 <= in.size()) {
    const uint8_t sel = in[pos];
    const size_t n = std::min<size_t>(in[pos + 1], in.size() - pos - 2);
    if (sel == 0xFF && !in_secondary) {
      primary_end = bytes.size();
      bytes.resize(secondary_start, 0);
      in_secondary = true;
      pos += 2;
      continue;
    }
    frame.clear();
    WalRecord::encode_frame_into(static_cast<WalRecordType>(kTypes[sel % std::size(kTypes)]), sel,
                                 in.subspan(pos + 2, n), frame);
    const uint64_t limit = in_secondary ? area : secondary_start;
    if (bytes.size() + frame.size() > limit) break;
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    ++(in_secondary ? count.secondary : count.primary);
    pos += 2 + n;
  }
  if (!in_secondary) primary_end = bytes.size();
  h.wal_primary_head = primary_end;
  h.wal_secondary_head = in_secondary ? bytes.size() : 0;
  h.wal_head = h.active_wal_region ? h.wal_secondary_head : primary_end;
  h.wal_tail = 0;
  if (!bytes.empty() && in[1] != 0) {
    bytes[binary::read_u32_at(in, 4) % bytes.size()] ^= in[1];
  } else {
    expected = count;
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  Pager& pager = scratch_pager();
  std::span<const uint8_t> in(data, size);

  DbHeader h = DbHeader::for_new_file(kPageSize, kWalPages);
  h.active_wal_region = data[0] & 1;
  std::vector<uint8_t> area;
  std::optional<Expected> expected;
  if ((data[0] & 2) != 0) {
    area = records_area(in, h, expected);
  } else {
    h.wal_tail = binary::read_u32_at(in, 0) >> 18;
    h.wal_head = binary::read_u32_at(in, 4) & 0x7FFF;
    h.wal_primary_head = binary::read_u32_at(in, 8) & 0x7FFF;
    h.wal_secondary_head = binary::read_u32_at(in, 12) & 0x7FFF;
    area.assign(in.begin() + 16, in.end());
  }

  std::vector<uint8_t> page(kPageSize);
  for (uint32_t i = 0; i <= kWalPages; ++i) {
    std::fill(page.begin(), page.end(), 0);
    const size_t from = size_t{i} * kPageSize;
    if (from < area.size())
      std::memcpy(page.data(), area.data() + from, std::min<size_t>(kPageSize, area.size() - from));
    check(pager.write_page(1 + i, page).has_value());
  }

  WalBuffer b = WalBuffer::from_header(h);
  auto primary = b.scan_region(WalBuffer::Region::Primary, pager);
  auto secondary = b.scan_region(WalBuffer::Region::Secondary, pager);
  check(primary.has_value() && secondary.has_value());
  if (expected) check(primary->size() == expected->primary && secondary->size() == expected->secondary);
  uint64_t total = 0;
  for (const auto* list : {&*primary, &*secondary}) {
    for (const WalRecord& r : *list) total += WalRecord::frame_size(r.payload.size());
  }
  check(total <= b.area_size());

  if (!b.consolidate_regions(pager)) return 0;
  check(b.active_region() == 0 && b.tail() == 0 && b.head() == b.primary_head());
  auto merged = b.scan_region(WalBuffer::Region::Primary, pager);
  check(merged.has_value() && merged->size() == primary->size() + secondary->size());
  size_t i = 0;
  for (const auto* list : {&*primary, &*secondary}) {
    for (WalRecord r : *list) {
      r.flags = 0;  // rewritten frames carry flags 0
      check((*merged)[i++] == r);
    }
  }

  // The move left the old frames past the new head, as a crash may leave frames past
  // a head. Found and zeroed the way an open does, they leave only zeros past each
  // region's head.
  check(b.flush(pager).has_value());
  check(b.extend_high_water(pager).has_value());
  check(b.zero_stale_frames(pager).has_value() && b.flush(pager).has_value());
  b.forget_stale_frames();
  std::vector<uint8_t> after(b.area_size());
  auto got = pager.file().read_full_at(b.area_offset(), after);
  check(got.has_value() && *got == after.size());
  for (auto [from, to] :
       {std::pair{b.primary_head(), b.primary_size()}, std::pair{b.secondary_head(), b.area_size()}}) {
    for (uint64_t at = from; at < to; ++at) check(after[at] == 0);
  }
  return 0;
}
