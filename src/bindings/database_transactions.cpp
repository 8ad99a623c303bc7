// Transaction methods of `Database`: begin, begin_bulk, commit, rollback,
// has_transaction, and the commit-token pair commit_with_token / wait_for_token.
// Transactions belong to the calling OS thread (the engine keys them by thread).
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
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"
#include "platform/system.h"
#include "replication/paths.h"
#include "replication/replica.h"

namespace zentoq::bindings {
namespace {

using py::fastcall;
using py::kFastcall;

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
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t ms = static_cast<uint64_t>(timeout_ms);
  uint64_t span = ms > kMax / 1'000'000 ? kMax : ms * 1'000'000;
  return span > kMax - now_ns ? kMax : now_ns + span;
}

// Whether this database has seen `wanted`: a primary by its last commit token, a
// replica by its applied position. A database without replication never has.
bool token_observed(SingleFileDb& db, const CommitToken& wanted) {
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

PyObject* begin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"read_only"};
    static constexpr py::Signature sig{"Database.begin()", names, 0};
    std::optional<bool> read_only;
    if (!py::parse_args(sig, args, nargs, kwnames, read_only)) return nullptr;
    auto r = with_engine(self, HandleAccess::Read, [&](SingleFileDb& db) {
      return db.begin(read_only.value_or(false), false);
    });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed("begin transaction", r->error());
    return py::to_python(**r);
  });
}

PyObject* begin_bulk(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    auto r = with_engine(self, HandleAccess::Read, [](SingleFileDb& db) { return db.begin(false, true); });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed("begin bulk transaction", r->error());
    return py::to_python(**r);
  });
}

PyObject* commit(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    auto r = with_engine(self, HandleAccess::Read, [](SingleFileDb& db) { return db.commit(); });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed("commit", r->error());
    Py_RETURN_NONE;
  });
}

PyObject* rollback(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    auto r = with_engine(self, HandleAccess::Read, [](SingleFileDb& db) { return db.rollback(); });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed("rollback", r->error());
    Py_RETURN_NONE;
  });
}

PyObject* has_transaction(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    auto r = with_engine(self, HandleAccess::Read, [](SingleFileDb& db) { return db.has_transaction(); });
    if (!r) return nullptr;
    return py::to_python(*r);
  });
}

PyObject* commit_with_token(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    auto r = with_engine(self, HandleAccess::Read, [](SingleFileDb& db) { return db.commit(); });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed("commit", r->error());
    if (!**r) Py_RETURN_NONE;
    return py::to_python(token_text(***r));
  });
}

PyObject* wait_for_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"token", "timeout_ms"};
    static constexpr py::Signature sig{"Database.wait_for_token()", names, 2};
    std::string token;
    int64_t timeout_ms = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, token, timeout_ms)) return nullptr;
    if (timeout_ms < 0) return py::raise_runtime_error("timeout_ms must be non-negative");
    auto wanted = parse_commit_token(token);
    if (!wanted) return py::raise_runtime_error(fmt::format("Invalid token: {}", wanted.error()));
    auto r = with_engine(self, HandleAccess::Read, [&](SingleFileDb& db) {
      uint64_t deadline = saturating_deadline(platform::monotonic_ns(), timeout_ms);
      while (true) {
        if (token_observed(db, *wanted)) return true;
        if (platform::monotonic_ns() >= deadline) return false;
        // The interpreter lock and the handle's read lock stay held while sleeping.
        std::this_thread::sleep_for(std::chrono::nanoseconds(kPollIntervalNs));
      }
    });
    if (!r) return nullptr;
    return py::to_python(*r);
  });
}

const PyMethodDef kMethods[] = {
    {"begin", fastcall(&begin), kFastcall, "begin($self, read_only=None)\n--\n\n"},
    {"begin_bulk", begin_bulk, METH_NOARGS,
     "begin_bulk($self)\n--\n\nBegin a bulk-load transaction (fast path, MVCC disabled)"},
    {"commit", commit, METH_NOARGS, "commit($self)\n--\n\n"},
    {"rollback", rollback, METH_NOARGS, "rollback($self)\n--\n\n"},
    {"has_transaction", has_transaction, METH_NOARGS, "has_transaction($self)\n--\n\n"},
    {"commit_with_token", commit_with_token, METH_NOARGS,
     "commit_with_token($self)\n--\n\nCommit and return replication commit token (e.g. \"2:41\") "
     "when available."},
    {"wait_for_token", fastcall(&wait_for_token), kFastcall,
     "wait_for_token($self, token, timeout_ms)\n--\n\nWait until this DB has observed at least the "
     "provided commit token."},
};

}  // namespace

std::span<const PyMethodDef> transaction_methods() { return kMethods; }

}  // namespace zentoq::bindings
