// Transaction methods of `Database`: begin, begin_bulk, commit, rollback,
// has_transaction, and the commit-token pair commit_with_token / wait_for_token.
// Transactions belong to the calling OS thread (the engine keys them by thread).
#include <algorithm>
#include <chrono>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/database.h"
#include "bindings/database_method.h"
#include "bindings/py/allow_threads.h"
#include "core/single_file/engine.h"
#include "platform/system.h"
#include "replication/paths.h"
#include "replication/primary.h"
#include "replication/replica.h"
#include "util/saturating.h"

namespace zentoq::bindings {
namespace {

constexpr uint64_t kPollIntervalNs = 10'000'000;

std::string token_text(const CommitToken& t) { return fmt::format("{}:{}", t.epoch, t.log_index); }

// "<epoch>:<log index>", exactly two components.
std::expected<CommitToken, std::string> parse_commit_token(std::string_view token) {
  using replication::parse_identifier_component;
  const std::vector<std::string_view> parts = replication::split_identifier(token);
  auto part = [&](size_t i) -> std::optional<std::string_view> {
    if (i < parts.size()) return parts[i];
    return std::nullopt;
  };
  auto epoch = parse_identifier_component(part(0), "epoch", token);
  if (!epoch) return std::unexpected(epoch.error());
  auto log_index = parse_identifier_component(part(1), "log_index", token);
  if (!log_index) return std::unexpected(log_index.error());
  if (parts.size() > 2) return std::unexpected(fmt::format("invalid token format: {}", token));
  return CommitToken{*epoch, *log_index};
}

// now + timeout_ms milliseconds, saturating instead of wrapping for timeouts beyond
// the clock's range (they then wait for ever, as asked).
uint64_t saturating_deadline(uint64_t now_ns, int64_t timeout_ms) {
  return saturating_add(now_ns, saturating_mul(static_cast<uint64_t>(timeout_ms), 1'000'000));
}

// Whether this database has seen `wanted`: a primary by its last commit token, a
// replica by its applied position. A database without replication never has.
bool token_observed(Engine& db, const CommitToken& wanted) {
  if (auto primary = db.primary_replication_status()) {
    if (primary->last_token) {
      const auto& t = *primary->last_token;
      return t.epoch > wanted.epoch || (t.epoch == wanted.epoch && t.log_index >= wanted.log_index);
    }
  }
  if (auto replica = db.replica_replication_status()) {
    return std::pair(replica->applied_epoch, replica->applied_log_index) >= std::pair(wanted.epoch, wanted.log_index);
  }
  return false;
}

PyObject* token_or_none(const std::optional<CommitToken>& token) {
  if (!token) Py_RETURN_NONE;
  return py::to_python(token_text(*token));
}

// Begins a transaction and gives its id as a new int. With no memory for the int the
// transaction just begun is rolled back before the MemoryError is raised: a begin that
// raises leaves the calling thread without a transaction, whatever the reason.
PyObject* begin_transaction(PyObject* self, bool read_only, bool bulk, const char* action) {
  auto id = with_engine(self, HandleAccess::Read, [&](Engine& e) { return e.begin(read_only, bulk); });
  if (!id) return nullptr;
  if (!*id) return py::raise_failed(action, id->error());
  PyObject* result = py::to_python(**id);
  if (result) return result;
  PyObject* no_memory = PyErr_GetRaisedException();
  if (!with_engine(self, HandleAccess::Read, [](Engine& e) { return e.rollback(); })) PyErr_Clear();
  PyErr_SetRaisedException(no_memory);
  return nullptr;
}

constexpr py::Method kBegin{
    .name = "begin",
    .params = "read_only=None",
    .call =
        [](PyObject* self, std::optional<bool> read_only) {
          return begin_transaction(self, read_only.value_or(false), false, "begin transaction");
        },
};
constexpr py::Method kBeginBulk{
    .name = "begin_bulk",
    .doc = "Begin a bulk-load transaction (fast path, MVCC disabled)",
    .call = [](PyObject* self) { return begin_transaction(self, false, true, "begin bulk transaction"); },
};
constexpr py::Method kCommit{
    .name = "commit",
    .call = [](Engine& db) { return db.commit(); },
    .out = [](const std::optional<CommitToken>&) -> PyObject* { Py_RETURN_NONE; },
    .action = "commit",
};
constexpr py::Method kRollback{
    .name = "rollback",
    .call = [](Engine& db) { return db.rollback(); },
    .action = "rollback",
};
constexpr py::Method kHasTransaction{
    .name = "has_transaction",
    .call = [](Engine& db) { return db.has_transaction(); },
};
constexpr py::Method kCommitWithToken{
    .name = "commit_with_token",
    .doc = "Commit and return replication commit token (e.g. \"2:41\") when available.",
    .call = [](Engine& db) { return db.commit(); },
    .out = token_or_none,
    .action = "commit",
};
// The arguments are checked before the handle is locked. Each poll borrows the object
// and takes the handle's read lock for the look only; between polls the interpreter
// lock is released with neither held (the caller's reference keeps the object alive),
// so that another thread's call, vacuum and optimize included, runs meanwhile as it
// would after the wait.
constexpr py::Method kWaitForToken{
    .name = "wait_for_token",
    .params = "token, timeout_ms",
    .doc = "Wait until this DB has observed at least the provided commit token.",
    .call = [](PyObject* self, const std::string& token, int64_t timeout_ms) -> PyObject* {
      if (timeout_ms < 0) return py::raise_runtime_error("timeout_ms must be non-negative");
      auto wanted = parse_commit_token(token);
      if (!wanted) return py::raise_runtime_error(fmt::format("Invalid token: {}", wanted.error()));
      const uint64_t deadline = saturating_deadline(platform::monotonic_ns(), timeout_ms);
      while (true) {
        auto seen = with_engine(self, HandleAccess::Read, [&](Engine& e) { return token_observed(e, *wanted); });
        if (!seen) return nullptr;
        if (*seen) return py::to_python(true);
        const uint64_t now = platform::monotonic_ns();
        if (now >= deadline) return py::to_python(false);
        py::AllowThreads unlocked;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(kPollIntervalNs, deadline - now)));
      }
    },
};

const PyMethodDef kMethods[] = {
    db_def<kBegin>(),          db_def<kBeginBulk>(),       db_def<kCommit>(),       db_def<kRollback>(),
    db_def<kHasTransaction>(), db_def<kCommitWithToken>(), db_def<kWaitForToken>(),
};

}  // namespace

std::span<const PyMethodDef> transaction_methods() { return kMethods; }

}  // namespace zentoq::bindings
