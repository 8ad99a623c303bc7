// The log-page cursor parser on arbitrary text: a cursor, nothing (blank), or an error
// text; a cursor it accepts is written back to a text that parses to the same cursor.
// On its first run over an empty corpus folder it seeds it with cursors of the forms the
// log page and the snapshot document hand out.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "corpus_seed.h"
#include "replication/transport.h"

using namespace zentoq::replication;

namespace {

void seed_corpus(const std::string& dir) {
  const LogTransportCursor cursors[] = {
      {1, 1, 0, 0}, {1, 2, 4096, 77}, {7, 12, 65536, 123456}, {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}};
  int n = 0;
  for (const auto& c : cursors) std::ofstream(dir + "/seed-" + std::to_string(n++), std::ios::binary) << c.text();
  std::ofstream(dir + "/seed-blank", std::ios::binary) << "  ";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return zentoq::fuzz::seed_empty_corpora(*argc, *argv, seed_corpus);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = parse_cursor(text);
  if (!c) {
    if (c.error().empty()) __builtin_trap();
    return 0;
  }
  if (!*c) return 0;
  auto again = parse_cursor((*c)->text());
  if (!again || !*again) __builtin_trap();
  const LogTransportCursor& a = **c;
  const LogTransportCursor& b = **again;
  if (a.epoch != b.epoch || a.segment_id != b.segment_id || a.segment_offset != b.segment_offset ||
      a.log_index != b.log_index) {
    __builtin_trap();
  }
  return 0;
}
