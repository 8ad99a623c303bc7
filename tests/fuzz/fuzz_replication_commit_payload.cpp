// A replication frame's commit payload on arbitrary bytes, decoded as the replica's
// catch-up decodes it: the "RPL1" header checks, then the batch into WAL records. It
// returns the records or a clear error, never reads outside the input, and every record
// it returns lies inside the batch and encodes back to a frame that decodes to it. Half
// of the inputs are wrapped in a correct header, so the batch decoding is reached.
//
// On its first run over an empty corpus folder it seeds it with the payloads of the
// frames a primary engine writes for a small graph (nodes with keys, labels, properties
// of every kind, a vector, edges with properties, deletions, a bulk transaction).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "core/single_file/single_file_db.h"
#include "corpus_seed.h"
#include "replication/paths.h"
#include "replication/replica_log.h"
#include "replication/segment.h"

using namespace zentoq;
using namespace zentoq::replication;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void write_graph(SingleFileDb& db) {
  auto tx = [&](auto&& body) {
    if (!db.begin()) return;
    body();
    (void)db.commit();
  };
  uint64_t a = 0, b = 0;
  tx([&] {
    a = db.create_node("alpha").value_or(0);
    b = db.create_node("beta").value_or(0);
    (void)db.set_node_prop(a, 1, PropertyValue::of_string("text \xc3\xa9"));
    (void)db.set_node_prop(a, 2, PropertyValue::of_int(-7));
    (void)db.set_node_prop(b, 3, PropertyValue::of_float(2.5));
    (void)db.set_node_prop(b, 4, PropertyValue::of_bool(true));
  });
  if (auto label = db.get_or_create_label("Person")) tx([&] { (void)db.add_node_label(a, *label); });
  tx([&] {
    const float v[] = {0.5f, -1.0f, 3.25f, 0.0f};
    (void)db.set_node_vector(a, 9, v);
    (void)db.add_edge(a, 1, b);
    (void)db.set_edge_prop(a, 1, b, 5, PropertyValue::of_int(42));
  });
  tx([&] {
    (void)db.delete_edge_prop(a, 1, b, 5);
    (void)db.delete_node_prop(a, 2);
    (void)db.delete_edge(a, 1, b);
    (void)db.delete_node(b);
  });
  if (db.begin(false, true)) {
    for (int i = 0; i < 3; ++i) (void)db.create_node("bulk-" + std::to_string(i));
    (void)db.commit();
  }
}

void seed_corpus(const std::string& dir) {
  const std::string work = dir + "/.seed-" + std::to_string(::getpid());
  std::filesystem::create_directories(work);
  SingleFileOpenOptions o;
  o.wal_size = 256 * 1024;
  o.replication_role = ReplicationRole::Primary;
  if (auto db = SingleFileDb::open(work + "/seed.zq", o)) {
    write_graph(**db);
    (void)SingleFileDb::close(std::move(*db));
  }
  int n = 0;
  if (auto reader = SegmentReader::open(join(work + "/seed.zq.replication", segment_file_name(1)))) {
    for (;;) {
      auto frame = ReplicationFrame::read(*reader);
      if (!frame || !*frame) break;
      std::ofstream(dir + "/seed-" + std::to_string(n++), std::ios::binary)
          .write(reinterpret_cast<const char*>((*frame)->payload.data()),
                 static_cast<std::streamsize>((*frame)->payload.size()));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

void decode(std::span<const uint8_t> payload) {
  auto records = decode_commit_payload(payload);
  if (!records) {
    check(!records.error().to_string().empty());
    return;
  }
  const size_t batch = payload.size() - kCommitPayloadHeaderBytes;
  check(records->size() <= batch / 8);
  for (const WalRecord& r : *records) {
    check(r.payload.size() <= batch);
    const std::vector<uint8_t> frame = r.encode();
    auto again = WalRecord::decode(frame, 0);
    check(again && again->second == frame.size() && again->first.type == r.type && again->first.tx_id == r.tx_id &&
          again->first.payload == r.payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return zentoq::fuzz::seed_empty_corpora(*argc, *argv, seed_corpus);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode(std::span<const uint8_t>(data, size));
  if (size >= 1 && (data[0] & 1) != 0) {
    const auto head = encode_commit_payload_header(size, static_cast<uint32_t>(size - 1));
    std::vector<uint8_t> wrapped(head.begin(), head.end());
    wrapped.insert(wrapped.end(), data + 1, data + size);
    decode(wrapped);
  }
  return 0;
}
