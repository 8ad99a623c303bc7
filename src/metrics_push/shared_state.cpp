/*
 * Shares circuit breaker state through a JSON file or an HTTP endpoint. The load and persist entry
 * points pick the store from the config, a file path winning over a URL, and a URL store is built
 * afresh for each call. What outlives a call is the process-wide etag map: answers to earlier
 * requests leave their etags there, and later conditional writes send them back in if-match.
 * Failures end as an empty optional or a silent return, so a caller cannot tell an unreachable
 * store from one without the key.
 */
#include "metrics_push/shared_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "metrics_push/http_client.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "util/json/record.h"
#include "util/json/writer.h"

namespace zentoq::metrics {
namespace {

// Far more than a state document holds (a few numbers per endpoint key).
constexpr uint64_t kBreakerStateMaxBytes = uint64_t{16} << 20;

// The index of a name is its position in the array form of a state, its case in read_field and its
// bit in the duplicate mask, so these must change together.
constexpr std::array<std::string_view, 5> kFields = {
    "consecutive_failures", "open_until_ms", "half_open_remaining_probes", "half_open_in_flight", "ewma_error_score"};

// Moves a read value into its field; on an error the field keeps what it had.
template <typename T>
json::Result<void> store(json::Result<T> v, T& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

// Callers pass an index below kFields.size(), so the default case stands for index 4,
// ewma_error_score.
json::Result<void> read_field(json::Reader& r, size_t i, OtlpCircuitBreakerState& s) {
  switch (i) {
    case 0:
      return store(r.read_u32(), s.consecutive_failures);
    case 1:
      return store(r.read_u64(), s.open_until_ms);
    case 2:
      return store(r.read_u32(), s.half_open_remaining_probes);
    case 3:
      return store(r.read_bool(), s.half_open_in_flight);
    default:
      return store(r.read_f64(), s.ewma_error_score);
  }
}

// Members go out in alphabetical order, which the PATCH bodies use; whole-table documents use
// append_state_declaration_order instead.
void append_state_sorted(std::string& out, const OtlpCircuitBreakerState& s) {
  out += "{\"consecutive_failures\":";
  out += fmt::format("{}", s.consecutive_failures);
  out += ",\"ewma_error_score\":";
  json::append_double(out, s.ewma_error_score);
  out += ",\"half_open_in_flight\":";
  out += s.half_open_in_flight ? "true" : "false";
  out += ",\"half_open_remaining_probes\":";
  out += fmt::format("{}", s.half_open_remaining_probes);
  out += ",\"open_until_ms\":";
  out += fmt::format("{}", s.open_until_ms);
  out += '}';
}

// A null pointer means the table has no entry for the key, and the update then carries
// "state":null.
void append_update(std::string& out, std::string_view key, const OtlpCircuitBreakerState* s) {
  out += "{\"key\":";
  json::append_string(out, key);
  out += ",\"state\":";
  if (s) {
    append_state_sorted(out, *s);
  } else {
    out += "null";
  }
  out += '}';
}

// The updates list: the own key first (null when absent), then the other entries in
// table order, up to `max_keys`. Returns the number written.
size_t append_updates(std::string& out, std::string_view key, const BreakerTable& table, uint32_t max_keys) {
  out += '[';
  const auto own = table.find(std::string(key));
  append_update(out, key, own == table.end() ? nullptr : &own->second);
  // The own key is written before the limit is looked at, so a limit of 0 or 1 still sends that
  // one update; with a limit of 3, up to two others follow.
  size_t written = 1;
  for (const auto& [k, s] : table) {
    if (written >= max_keys) break;
    // The own key is already at the front, and a second entry for it would repeat it.
    if (k == key) continue;
    out += ',';
    append_update(out, k, &s);
    ++written;
  }
  out += ']';
  return written;
}

std::mutex g_etags_mutex;
// Maps a request key to the last etag stored for it. The map is allocated once and never freed, so
// no static destructor can take it from a thread still running at exit.
std::unordered_map<std::string, std::string>& etags() {
  static auto* map = new std::unordered_map<std::string, std::string>();
  return *map;
}

// ---- file store

std::optional<OtlpCircuitBreakerState> find_state(
    const std::optional<std::vector<std::pair<std::string, OtlpCircuitBreakerState>>>& doc, std::string_view key) {
  if (!doc) return std::nullopt;
  std::optional<OtlpCircuitBreakerState> found;
  for (const auto& [k, s] : *doc) {
    if (k == key) found = s;  // a repeated key keeps the later state
  }
  return found;
}

std::optional<OtlpCircuitBreakerState> load_file(const std::string& path, std::string_view key) {
  // A C-style open stops at the first NUL and would name a different file from the one configured.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  auto bytes = platform::read_bounded_file(path, kBreakerStateMaxBytes, true);
  if (!bytes) return std::nullopt;
  return find_state(parse_breaker_document(*bytes), key);
}

void persist_file(const std::string& path, const std::string& text) {
  if (path.find('\0') != std::string::npos) return;
  // O_NONBLOCK: a FIFO in place of the file fails the open instead of waiting for a
  // reader; anything but a regular file is left alone.
  const int fd = platform::open_descriptor(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return;
  struct stat st;
  // The open does not use O_TRUNC, so the file is emptied only after fstat has shown it to be a
  // regular one. The order of these tests matters: ftruncate must stay last.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted write has stored nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked; the next round goes on from there.
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// ---- URL store

struct UrlStore {
  // A reference, like the key view below: both must outlive the store, which the entry points
  // ensure by using it within a single call.
  const OtlpExporterConfig& config;
  std::string url;  // trimmed
  std::string_view key;

  uint64_t timeout() const { return exchange_timeout_ms(config); }
  std::string request_key(std::string_view part) const {
    // Per-key patches get an etag slot for each breaker key, while the other modes share one slot
    // per URL. With URL U and key k, "patch" gives "U::patch::k" and "doc" gives "U::doc".
    return part == "patch" ? fmt::format("{}::patch::{}", url, key) : fmt::format("{}::{}", url, part);
  }

  // Adds the lease header; false when the lease id cannot go into a header.
  bool add_lease(Headers& h) const {
    if (!config.circuit_breaker_state_lease_id) return true;
    const std::string& lease = *config.circuit_breaker_state_lease_id;
    if (!is_valid_header_value(lease)) return false;
    h.emplace_back("x-zentoq-breaker-lease", lease);
    return true;
  }
  bool add_if_match(Headers& h, const std::string& rkey) const {
    if (!config.circuit_breaker_state_cas) return true;
    // Without a remembered etag the header is "*", which in HTTP matches any existing
    // representation, so the first write is not tied to a certain version.
    std::string etag = breaker_etag(rkey).value_or("*");
    if (!is_valid_header_value(etag)) return false;
    h.emplace_back("if-match", std::move(etag));
    return true;
  }
  void store_etag(const HttpResponse& r, std::initializer_list<std::string> rkeys) const {
    if (!config.circuit_breaker_state_cas) return;
    auto etag = r.header("etag");
    // An answer without an etag leaves the remembered one in place.
    if (!etag) return;
    std::lock_guard lock(g_etags_mutex);
    for (const std::string& k : rkeys) etags()[k] = *etag;
  }

  std::expected<HttpResponse, std::string> send(std::string_view method, const Headers& h,
                                                std::optional<std::string_view> body) const {
    // Each request builds its own agent. The error text is only a marker, since the callers here
    // test for failure and drop it.
    auto agent = HttpAgent::build(url, config, timeout());
    if (!agent) return std::unexpected(std::string("client"));
    return agent->send(method, url, h, body);
  }

  std::optional<OtlpCircuitBreakerState> load() const {
    Headers h;
    if (config.circuit_breaker_state_patch) {
      // The key travels as a header in this mode, so one that is not a valid header value ends the
      // load before anything is sent.
      if (!is_valid_header_value(key)) return std::nullopt;
      h.emplace_back("x-zentoq-breaker-mode", "patch-v1");
      h.emplace_back("x-zentoq-breaker-key", std::string(key));
    }
    if (!add_lease(h)) return std::nullopt;
    auto r = send("GET", h, std::nullopt);
    if (!r || r->status >= 400) return std::nullopt;
    if (!config.circuit_breaker_state_patch) {
      // The etag is kept before the body is parsed, so it is remembered even when the document
      // turns out to be unreadable.
      store_etag(*r, {request_key("doc")});
      return find_state(parse_breaker_document(r->body), key);
    }
    if (config.circuit_breaker_state_cas) {
      if (auto etag = r->header("etag")) {
        std::lock_guard lock(g_etags_mutex);
        etags()[request_key("patch")] = *etag;
        // persist_patch looks up its etag under the slot of its own mode, so the etag of this GET
        // is also filed under the batch and merge slots when those modes are on.
        if (config.circuit_breaker_state_patch_batch) etags()[request_key("batch")] = *etag;
        if (config.circuit_breaker_state_patch_merge) etags()[request_key("merge")] = *etag;
      }
    }
    return parse_per_key_body(r->body);
  }

  void persist_put(const BreakerTable& table) const {
    const std::string body = serialize_breaker_states(table);
    const std::string rkey = request_key("doc");
    Headers h{{"content-type", "application/json"}};
    if (!add_if_match(h, rkey) || !add_lease(h)) return;
    auto r = send("PUT", h, body);
    if (!r) return;
    // A 409 or 412 means the condition failed, and the etag in that answer lets the next persist
    // match the server's version. Nothing is resent here, and other failures keep the old etag.
    if (r->status < 400 || r->status == 409 || r->status == 412) store_etag(*r, {rkey});
  }

  void persist_patch(const BreakerTable& table) const {
    if (!is_valid_header_value(key)) return;
    std::string_view mode;
    std::string body;
    std::string rkey;
    // Merge wins when both merge and batch are enabled. Mode, body and etag slot are chosen
    // together and stay fixed for all attempts.
    if (config.circuit_breaker_state_patch_merge) {
      mode = "patch-merge-v1";
      body = patch_body_merge(key, table, config.circuit_breaker_state_patch_merge_max_keys);
      rkey = request_key("merge");
    } else if (config.circuit_breaker_state_patch_batch) {
      mode = "patch-batch-v1";
      body = patch_body_batch(key, table, config.circuit_breaker_state_patch_batch_max_keys);
      rkey = request_key("batch");
    } else {
      mode = "patch-v1";
      body = patch_body_per_key(key, table);
      rkey = request_key("patch");
    }
    for (uint32_t attempt = 1;; ++attempt) {
      // The headers are rebuilt on each attempt because if-match must pick up the etag stored from
      // the previous refusal; the body is sent again unchanged.
      Headers h{{"content-type", "application/json"},
                {"x-zentoq-breaker-mode", std::string(mode)},
                {"x-zentoq-breaker-key", std::string(key)}};
      if (!add_if_match(h, rkey) || !add_lease(h)) return;
      auto r = send("PATCH", h, body);
      if (!r) return;
      if (r->status < 400) {
        store_etag(*r, {rkey});
        return;
      }
      // Only a version conflict under conditional writes is worth another attempt; any other error
      // status ends the persist.
      if (!config.circuit_breaker_state_cas || (r->status != 409 && r->status != 412)) return;
      store_etag(*r, {rkey});
      // Tested after the request, so at least one is sent: a maximum of 3 allows three requests,
      // and 0 behaves like 1. Attempts follow each other without a delay.
      if (attempt >= config.circuit_breaker_state_patch_retry_max_attempts) return;
    }
  }
};

}  // namespace

void append_state_declaration_order(std::string& out, const OtlpCircuitBreakerState& s) {
  out += "{\"consecutive_failures\":";
  out += fmt::format("{}", s.consecutive_failures);
  out += ",\"open_until_ms\":";
  out += fmt::format("{}", s.open_until_ms);
  out += ",\"half_open_remaining_probes\":";
  out += fmt::format("{}", s.half_open_remaining_probes);
  out += ",\"half_open_in_flight\":";
  out += s.half_open_in_flight ? "true" : "false";
  out += ",\"ewma_error_score\":";
  json::append_double(out, s.ewma_error_score);
  out += '}';
}

// An empty table gives "{}", which parses back as a document without entries.
std::string serialize_breaker_states(const BreakerTable& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, s] : table) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, k);
    out += ':';
    append_state_declaration_order(out, s);
  }
  out += '}';
  return out;
}

// Reads one state and leaves the cursor behind it, so callers check for themselves that nothing
// follows. Fields that are missing keep the defaults of a fresh OtlpCircuitBreakerState.
json::Result<OtlpCircuitBreakerState> read_breaker_state(json::Reader& r) {
  constexpr std::string_view kExpected = "struct OtlpCircuitBreakerState";
  OtlpCircuitBreakerState s;
  const int c = r.peek_significant();
  if (c < 0) return std::unexpected(r.peek_error(json::msg::kEofValue));
  if (c == '[') {
    if (auto e = r.enter_peeked(); !e) return std::unexpected(std::move(e.error()));
    bool first = true;
    for (size_t i = 0;; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // A shorter array is accepted: [3,500] sets consecutive_failures to 3 and open_until_ms to
      // 500 and leaves the rest at their defaults. A sixth element is an error.
      if (i >= kFields.size()) return std::unexpected(r.error(json::msg::kTrailingCharacters));
      if (auto e = read_field(r, i, s); !e) return std::unexpected(std::move(e.error()));
    }
    if (auto e = r.end_array(); !e) return std::unexpected(std::move(e.error()));
    return s;
  }
  if (c != '{') return std::unexpected(r.invalid_type(kExpected));
  if (auto e = r.enter_peeked(); !e) return std::unexpected(std::move(e.error()));
  bool first = true;
  uint32_t seen = 0;
  while (true) {
    auto more = r.next_member(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto name = r.read_name();
    if (!name) return std::unexpected(std::move(name.error()));
    // An index one past the last name stands for an unknown member.
    size_t field = kFields.size();
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (*name == kFields[i]) field = i;
    }
    if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
    if (field == kFields.size()) {
      // Unknown members are skipped whole, and repeats of them are not noticed, so a document with
      // additional fields still loads.
      if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
      continue;
    }
    // Bit n of seen stands for kFields[n]: after open_until_ms the mask has the value 2, and a
    // second open_until_ms fails here before its value is read.
    if (seen & (1u << field)) {
      return std::unexpected(r.error(fmt::format("duplicate field `{}`", kFields[field])));
    }
    seen |= 1u << field;
    if (auto e = read_field(r, field, s); !e) return std::unexpected(std::move(e.error()));
  }
  if (auto e = r.end_object(); !e) return std::unexpected(std::move(e.error()));
  return s;
}

std::optional<std::vector<std::pair<std::string, OtlpCircuitBreakerState>>> parse_breaker_document(
    std::string_view text) {
  // The limit holds for file documents too, whatever the read limit of load_file lets through.
  if (text.size() > kMaxHttpBody) return std::nullopt;
  json::Reader r(text);
  std::vector<std::pair<std::string, OtlpCircuitBreakerState>> out;
  // The callback reads from the same reader as read_name_map, so it must consume exactly one value
  // for each key. Entries go into a list that keeps repeated keys, and find_state then takes the
  // last.
  auto read = json::read_name_map(r, [&](std::string key) -> json::Result<void> {
    auto s = read_breaker_state(r);
    if (!s) return std::unexpected(std::move(s.error()));
    out.emplace_back(std::move(key), *s);
    return {};
  });
  // Entries read before an error are dropped with the rest, and text after the closing brace also
  // voids the document.
  if (!read || !r.finish()) return std::nullopt;
  return out;
}

std::optional<OtlpCircuitBreakerState> parse_per_key_body(std::string_view text) {
  // A blank body means that the endpoint has no state for this key.
  if (trim_ws(text).empty()) return std::nullopt;
  {
    json::Reader r(text);
    auto s = read_breaker_state(r);
    if (s && r.finish()) return *s;
  }
  json::Reader r(text);
  if (r.peek_significant() != '{') return std::nullopt;
  if (!r.enter_peeked()) return std::nullopt;
  std::optional<OtlpCircuitBreakerState> found;
  bool first = true;
  while (true) {
    auto more = r.next_member(first);
    if (!more) return std::nullopt;
    if (!*more) break;
    auto name = r.read_name();
    if (!name) return std::nullopt;
    const bool is_state = *name == "state";
    if (!r.colon()) return std::nullopt;
    if (is_state) {
      auto s = read_breaker_state(r);
      if (!s) return std::nullopt;
      found = *s;
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  if (!r.end_object()) return std::nullopt;
  if (!r.finish()) return std::nullopt;
  return found;
}

std::string patch_body_per_key(std::string_view key, const BreakerTable& table) {
  std::string out;
  const auto own = table.find(std::string(key));
  append_update(out, key, own == table.end() ? nullptr : &own->second);
  return out;
}

std::string patch_body_batch(std::string_view key, const BreakerTable& table, uint32_t max_keys) {
  std::string out = "{\"updates\":";
  append_updates(out, key, table, max_keys);
  out += '}';
  return out;
}

std::string patch_body_merge(std::string_view key, const BreakerTable& table, uint32_t max_keys) {
  uint64_t total = table.size();
  // append_updates writes the own key even when the table lacks it, so the total must count it as
  // well; the guard keeps the sum from wrapping to 0.
  if (!table.contains(std::string(key))) total = total == UINT64_MAX ? total : total + 1;
  std::string updates;
  // The updates are built first because "truncated" depends on how many were written. With four
  // keys in the table, the own one among them, and a limit of 2, the total is 4, two are written
  // and truncated is true.
  const size_t written = append_updates(updates, key, table, max_keys);
  std::string out = "{\"scope_key\":";
  json::append_string(out, key);
  out += fmt::format(",\"total_keys\":{},\"truncated\":{},\"updates\":", total, written < total ? "true" : "false");
  out += updates;
  out += '}';
  return out;
}

std::optional<OtlpCircuitBreakerState> breaker_load_shared_state(std::string_view key,
                                                                 const OtlpExporterConfig& config) {
  // A configured path settles the matter: if the file yields nothing, the URL is not tried.
  if (config.circuit_breaker_state_path) {
    return load_file(std::string(trim_ws(*config.circuit_breaker_state_path)), key);
  }
  if (config.circuit_breaker_state_url) {
    UrlStore store{config, std::string(trim_ws(*config.circuit_breaker_state_url)), key};
    return store.load();
  }
  return std::nullopt;
}

void persist_breaker_state(const OtlpExporterConfig& config, std::string_view key, const BreakerTable& table) {
  if (config.circuit_breaker_state_path) {
    // The file is rewritten with the whole table, so the key plays no part here.
    persist_file(std::string(trim_ws(*config.circuit_breaker_state_path)), serialize_breaker_states(table));
    return;
  }
  if (config.circuit_breaker_state_url) {
    UrlStore store{config, std::string(trim_ws(*config.circuit_breaker_state_url)), key};
    if (config.circuit_breaker_state_patch) {
      store.persist_patch(table);
    } else {
      store.persist_put(table);
    }
  }
}

// Gives the same text as UrlStore::request_key("doc"), which is built from the trimmed URL; an
// untrimmed one would name a different slot.
std::string breaker_doc_key(std::string_view state_url) { return fmt::format("{}::doc", state_url); }

void remember_breaker_etag(const std::string& request_key, std::string etag) { etags()[request_key] = std::move(etag); }

std::optional<std::string> breaker_etag(const std::string& request_key) {
  std::lock_guard lock(g_etags_mutex);
  auto it = etags().find(request_key);
  if (it == etags().end()) return std::nullopt;
  // Returns a copy, because another thread may replace the entry once the lock is released.
  return it->second;
}

}  // namespace zentoq::metrics
