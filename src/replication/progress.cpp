#include "replication/progress.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "replication/manifest.h"
#include "replication/paths.h"
#include "util/json/reader.h"
#include "util/json/record.h"
#include "util/json/writer.h"

namespace zentoq::replication {

namespace {

constexpr std::array<std::string_view, 2> kEnvelopeFields = {"version", "replicas"};
constexpr std::array<std::string_view, 2> kProgressFields = {"epoch", "applied_log_index"};

// How long a reader to whom the file is advice (the primary) waits for its lock. Every
// holder keeps it for one read-modify-write of a small file: a lock held longer is no
// report, and must not keep the primary waiting with the interpreter lock held.
constexpr auto kAdviceLockPatience = std::chrono::seconds(2);
constexpr auto kAdviceLockPoll = std::chrono::milliseconds(10);

// Takes the lock: waiting as long as it takes, or at most kAdviceLockPatience.
Status take_lock(platform::File& lock, const std::string& path, bool bounded) {
  if (!bounded) return lock.lock(platform::LockKind::Exclusive, true);
  const auto until = std::chrono::steady_clock::now() + kAdviceLockPatience;
  for (;;) {
    Status st = lock.lock(platform::LockKind::Exclusive, false);
    if (st || st.error().os_error() != EWOULDBLOCK) return st;
    if (std::chrono::steady_clock::now() >= until) {
      return fail(DbError::lock_failed(fmt::format("{} stayed locked by another process for {} s", path,
                                                   std::chrono::seconds(kAdviceLockPatience).count())));
    }
    std::this_thread::sleep_for(kAdviceLockPoll);
  }
}

// Runs `body` with the progress lock held; the lock is given back (and its failure
// reported) after the body, whatever the body's outcome.
template <typename T, typename Body>
Result<T> with_progress_lock(const std::string& sidecar, Body&& body, bool bounded = false) {
  ZQ_TRY(platform::make_directories(sidecar));
  const std::string lock_path = join(sidecar, kProgressLockFile);
  ZQ_TRY_ASSIGN(platform::File lock, platform::File::open(lock_path, platform::OpenMode::OpenOrCreate));
  ZQ_TRY(take_lock(lock, lock_path, bounded));
  Result<T> out = body(join(sidecar, kProgressFile));
  auto unlocked = lock.unlock();
  if (!out) return out;
  if (!unlocked) return fail(unlocked.error());
  return out;
}

json::Result<void> read_progress(json::Reader& r, ReplicaProgress& p) {
  static constexpr json::RecordShape shape{"ReplicaProgress", kProgressFields};
  return json::read_record(r, shape, [&](size_t i) -> json::Result<void> {
    auto v = r.read_u64();
    if (!v) return std::unexpected(std::move(v.error()));
    (i == 0 ? p.epoch : p.applied_log_index) = *v;
    return {};
  });
}

}  // namespace

std::string ReplicaProgressEnvelope::serialize(const ReplicaProgressMap& map) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.name("version");
  w.integer(uint64_t{1});
  w.name("replicas");
  w.begin_object();
  for (const auto& [id, p] : map) {
    w.name(id);
    w.begin_object();
    w.name("epoch");
    w.integer(p.epoch);
    w.name("applied_log_index");
    w.integer(p.applied_log_index);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

Result<ReplicaProgressMap> ReplicaProgressEnvelope::decode_text(std::string_view text) {
  json::Reader r(text);
  uint32_t version = 0;
  ReplicaProgressMap map;
  static constexpr json::RecordShape shape{"ReplicaProgressEnvelope", kEnvelopeFields};
  auto ok = json::read_record(r, shape, [&](size_t i) -> json::Result<void> {
    if (i == 0) {
      auto v = r.read_u32();
      if (!v) return std::unexpected(std::move(v.error()));
      version = *v;
      return {};
    }
    map.clear();
    return json::read_name_map(r, [&](std::string id) -> json::Result<void> {
      ReplicaProgress p;
      if (auto e = read_progress(r, p); !e) return e;
      map[std::move(id)] = p;  // a repeated id: the later entry wins
      return {};
    });
  });
  if (ok) ok = r.finish();
  if (!ok) return fail(DbError::serialization("decode replica progress envelope: " + ok.error().text()));
  if (version != 1) return fail(DbError::version_mismatch(version, 1));
  return map;
}

Result<ReplicaProgressMap> ReplicaProgressEnvelope::decode(const std::string& path) {
  if (!platform::file_meta(path)) return ReplicaProgressMap{};
  ZQ_TRY_ASSIGN(std::string text, platform::read_bounded_file(path, kProgressMaxBytes, false));
  auto map = decode_text(text);
  // The file is what the user can act on (repair or remove it): the error names it.
  if (!map && map.error().kind() == DbErrorKind::Serialization) {
    return fail(DbError::serialization(fmt::format("{} in file {}", map.error().text(), path)));
  }
  return map;
}

Status ReplicaProgressEnvelope::store(const std::string& path, const ReplicaProgressMap& map) {
  // The reader takes only UTF-8 text: an id that is not would make the file unreadable
  // for every replica.
  for (const auto& [id, p] : map) {
    if (!text::valid_utf8(id)) {
      return fail(DbError::serialization("encode replica progress envelope: replica id is not valid UTF-8"));
    }
  }
  // Nor may the document outgrow what decode reads: the next report would find it
  // unreadable and start a fresh one, losing the position of every other replica.
  std::string text = serialize(map);
  if (text.size() > kProgressMaxBytes) {
    return fail(DbError::serialization(fmt::format(
        "encode replica progress envelope: {} bytes, over the {} a reader takes", text.size(), kProgressMaxBytes)));
  }
  return write_file_atomically(path, text, "replication.progress.before_rename");
}

Result<ReplicaProgressMap> ReplicaProgressEnvelope::load(const std::string& sidecar) {
  return with_progress_lock<ReplicaProgressMap>(sidecar, [](const std::string& path) { return decode(path); });
}

Result<ReplicaProgressMap> ReplicaProgressEnvelope::load_advice(const std::string& sidecar) {
  return with_progress_lock<ReplicaProgressMap>(sidecar, [](const std::string& path) { return decode(path); }, true);
}

Status ReplicaProgressEnvelope::record_progress(const std::string& sidecar, const std::string& replica_id,
                                                uint64_t epoch, uint64_t applied_log_index) {
  return with_progress_lock<void>(sidecar, [&](const std::string& path) -> Status {
    // The file is advice to the primary's retention: one that cannot be read is replaced
    // by a fresh document rather than stop every report (the primary warns of it).
    ReplicaProgressMap map = decode(path).value_or(ReplicaProgressMap{});
    map[replica_id] = ReplicaProgress{epoch, applied_log_index};
    platform::crash_point("replication.progress.before_store");
    return store(path, map);
  });
}

Status ReplicaProgressEnvelope::reset(const std::string& sidecar) {
  return with_progress_lock<void>(sidecar, [](const std::string& path) { return store(path, {}); });
}

}  // namespace zentoq::replication
