#include "replication/replica_source.h"

#include <vector>

#include "platform/file.h"
#include "replication/manifest.h"
#include "replication/paths.h"
#include "replication/replica_log.h"
#include "util/checksum.h"

namespace zentoq::replication {

namespace {

// Reads `path` to its end in chunks, handing each to `sink`.
template <typename Sink>
Result<FileSum> stream_file(const std::string& path, Sink&& sink) {
  // Never waits on a FIFO or a device put in the file's place.
  ZQ_TRY_ASSIGN(platform::File in, platform::open_regular(path, false));
  std::vector<uint8_t> buf(kSourceReadChunkBytes);
  Crc32 crc;
  Xxh64 digest;
  uint64_t at = 0;
  for (;;) {
    ZQ_TRY_ASSIGN(size_t n, in.read_at(at, buf));
    if (n == 0) break;
    const std::span<const uint8_t> chunk(buf.data(), n);
    crc.update(chunk);
    digest.update(chunk);
    ZQ_TRY(sink(at, chunk));
    at += n;
  }
  return FileSum{at, crc.value(), digest.value()};
}

}  // namespace

Result<SourcePosition> source_position(const ReplicaReplication& replica) {
  const auto& sidecar = replica.source_sidecar_path();
  if (!sidecar) return fail(DbError::invalid_replication_state("replica source sidecar path is not configured"));
  ZQ_TRY_ASSIGN(ReplicationManifest m, ReplicationManifest::load_log(join(*sidecar, kManifestFile)));
  return SourcePosition{m.epoch, proven_head(*sidecar, m), std::move(m.log_id)};
}

Result<FileSum> file_crc32(const std::string& path) {
  return stream_file(path, [](uint64_t, std::span<const uint8_t>) -> Status { return {}; });
}

Result<FileSum> copy_file_crc32(const std::string& from, const std::string& to) {
  // The copy holds the whole source graph, which its owner may keep from other users: it
  // is made readable by this user only, and unnamed until it is whole. A copy left by an
  // earlier attempt (whatever its mode) is replaced, never reopened, so no other user who
  // opened that one reads this one.
  ZQ_TRY_ASSIGN(platform::File out, platform::create_unnamed_for(to, 0600));
  ZQ_TRY_ASSIGN(auto sum, stream_file(from, [&](uint64_t at, std::span<const uint8_t> chunk) {
                  return out.write_at(at, chunk);
                }));
  // Not synced: the copy lives for one attempt, and a crash leaves it to be replaced.
  ZQ_TRY(platform::publish_unnamed_replacing(out, to));
  return sum;
}

Result<SourceSample> take_sample(const ReplicaReplication& replica) {
  ZQ_TRY_ASSIGN(auto position, source_position(replica));
  ZQ_TRY_ASSIGN(FileSum sum, file_crc32(replica.source_db_path()));
  return SourceSample{position.epoch, position.head_log_index, std::move(position.log_id), sum};
}

}  // namespace zentoq::replication
