// replica-progress.json content on arbitrary bytes: the decoder returns the map or a
// clear error, never reads outside the input, and a map it accepts is written back to
// bytes that decode to the same map. On its first run over an empty corpus folder it
// seeds it with progress files stored the way the primary stores them (empty, several
// replicas, awkward replica ids) and a hand-edited form.
#include <cstdint>
#include <string>
#include <string_view>

#include "corpus_seed.h"
#include "replication/manifest.h"
#include "replication/progress.h"

using namespace zentoq;
using namespace zentoq::replication;

namespace {

void seed_corpus(const std::string& dir) {
  (void)ReplicaProgressEnvelope::store(dir + "/seed-empty", {});
  (void)ReplicaProgressEnvelope::store(
      dir + "/seed-replicas", {{"replica-a", {1, 17}}, {"replica-b", {2, 0}}, {"z", {UINT64_MAX, UINT64_MAX}}});
  (void)ReplicaProgressEnvelope::store(dir + "/seed-ids", {{"quote\" back\\ tab\t \xc3\xa9", {3, 4}}, {"", {1, 1}}});
  (void)write_file_atomically(dir + "/seed-edited",
                              "{ \"replicas\": { \"a\": {\"applied_log_index\": 5, \"epoch\": 1},\n"
                              "  \"a\": {\"epoch\": 2, \"applied_log_index\": 3} }, \"version\": 1, \"x\": [0] }\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return zentoq::fuzz::seed_empty_corpora(*argc, *argv, seed_corpus);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto map = ReplicaProgressEnvelope::decode_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!map) {
    if (map.error().to_string().empty()) __builtin_trap();
    return 0;
  }
  auto again = ReplicaProgressEnvelope::decode_text(ReplicaProgressEnvelope::serialize(*map));
  if (!again || !(*again == *map)) __builtin_trap();
  return 0;
}
