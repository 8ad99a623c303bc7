// manifest.json content on arbitrary bytes: the decoder returns a manifest or a clear
// error, never reads outside the input, and a manifest it accepts is written back to
// bytes that decode to the same values. On its first run over an empty corpus folder
// it seeds it with manifests stored the way a primary stores them (fresh, with several
// segments, after a promotion) and a hand-edited form.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corpus_seed.h"
#include "replication/manifest.h"
#include "util/checksum.h"

using namespace zentoq;
using namespace zentoq::replication;

namespace {

void seed_corpus(const std::string& dir) {
  ReplicationManifest several = ReplicationManifest::fresh();
  several.head_log_index = 41;
  several.retained_floor = 9;
  several.active_segment_id = 3;
  several.segments = {{1, 1, 20, 4096}, {2, 21, 40, 4100}, {3, 41, 41, 230}};
  ReplicationManifest promoted = several;
  promoted.epoch = 7;
  promoted.active_segment_id = 4;
  promoted.ensure_active_entry();
  (void)ReplicationManifest::store(dir + "/seed-fresh", ReplicationManifest::fresh());
  (void)ReplicationManifest::store(dir + "/seed-segments", several);
  (void)ReplicationManifest::store(dir + "/seed-promoted", promoted);
  // Hand edited: white space, keys reordered, an unknown key; the same values.
  const std::string inner = several.serialize();
  std::string edited =
      "{ \"manifest\" : " + inner + ",\n  \"note\": [1, {\"x\": null}],\n  \"payload_crc32\": " +
      std::to_string(crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(inner.data()), inner.size()))) +
      ", \"version\": 1 }\n";
  (void)write_file_atomically(dir + "/seed-edited", edited);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return zentoq::fuzz::seed_empty_corpora(*argc, *argv, seed_corpus);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = ReplicationManifest::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) {
    if (m.error().to_string().empty()) __builtin_trap();
    return 0;
  }
  auto again = ReplicationManifest::decode(m->envelope_bytes());
  if (!again || !(*again == *m)) __builtin_trap();
  return 0;
}
