// replica-cursor.json content on arbitrary bytes: the decoder returns a cursor state or
// a clear error, never reads outside the input, and a state it accepts is written back
// to text that decodes to the same state. On its first run over an empty corpus folder
// it seeds it with cursor files stored the way the replica stores them (fresh, failing,
// reseed demanded, a miss counted, extreme values) and hand-edited forms (keys out of
// order, an unknown key, the array form, a missing trailing value).
#include <cstdint>
#include <string>
#include <string_view>

#include "corpus_seed.h"
#include "replication/manifest.h"
#include "replication/replica.h"

using namespace zentoq;
using namespace zentoq::replication;

namespace {

void seed_corpus(const std::string& dir) {
  ReplicaCursorState fresh;
  ReplicaCursorState failing{
      3, 41, "Invalid replication state: replica apply failed at 3:42: \"quoted\"\t\xc3\xa9", false, 0, 0, 0, ""};
  ReplicaCursorState reseed{
      1,    7,         "Invalid replication state: replica needs reseed: applied log 7 is below retained floor 9",
      true, 0,         0,
      0,    "log-7f3a"};
  ReplicaCursorState missing{
      2, 5, "replica missing frames after 2:6 (missing log range 6..8); transient retry 3/8", false, 3, 2, 6, ""};
  ReplicaCursorState extreme{UINT64_MAX, UINT64_MAX, std::nullopt, false,
                             UINT32_MAX, UINT64_MAX, UINT64_MAX,   std::string(64, 'f')};
  int n = 0;
  for (const auto& s : {fresh, failing, reseed, missing, extreme}) {
    (void)ReplicaCursorState::store(dir + "/seed-" + std::to_string(n++), s);
  }
  (void)write_file_atomically(dir + "/seed-edited",
                              " {\"needs_reseed\": true, \"applied_log_index\": 9, \"x\": {\"y\": [1, null]},\n"
                              "  \"applied_epoch\": 2}\n");
  (void)write_file_atomically(dir + "/seed-array", "[4, 12, \"err\", false, 1]");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return zentoq::fuzz::seed_empty_corpora(*argc, *argv, seed_corpus);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = ReplicaCursorState::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) {
    if (state.error().to_string().empty()) __builtin_trap();
    return 0;
  }
  auto again = ReplicaCursorState::decode(state->encode());
  if (!again || !(*again == *state)) __builtin_trap();
  return 0;
}
