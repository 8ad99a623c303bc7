// The engine-wide error type. Every fallible engine operation returns
// `Result<T>` = std::expected<T, DbError>; errors are values, never exceptions.
//
// The variant order is fixed (it is the variant number) and so is each variant's
// display text: the Python layer passes `DbError::to_string()` on verbatim.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zentoq {

enum class DbErrorKind : uint8_t {
  Io = 0,
  InvalidMagic = 1,
  VersionMismatch = 2,
  CrcMismatch = 3,
  NodeNotFound = 4,
  KeyNotFound = 5,
  DuplicateKey = 6,
  TransactionConflict = 7,
  WalBufferFull = 8,
  ReadOnly = 9,
  InvalidSnapshot = 10,
  InvalidWal = 11,
  Compression = 12,
  NoTransaction = 13,
  TransactionInProgress = 14,
  Closed = 15,
  LockFailed = 16,
  InvalidSectionId = 17,
  InvalidPropValueTag = 18,
  InvalidWalRecordType = 19,
  VectorDimensionMismatch = 20,
  InvalidPath = 21,
  CreateFailed = 22,
  Serialization = 23,
  Internal = 24,
  InvalidSchema = 25,
  InvalidQuery = 26,
  InvalidReplicationState = 27,
};

class DbError {
 public:
  DbErrorKind kind() const { return kind_; }
  // The operating-system error number of an Io error made from one, else 0.
  int os_error() const { return os_error_; }
  const std::string& text() const { return text_; }
  uint64_t first() const { return a_; }
  uint64_t second() const { return b_; }
  const std::vector<std::string>& keys() const { return keys_; }

  // The display text; never fails.
  std::string to_string() const;

  // Io from an errno value: "IO error: " and its os_error_detail.
  static DbError io_errno(int err);
  // The same, naming the file it concerns: "IO error: <path>: " and its os_error_detail.
  static DbError io_errno(int err, std::string_view path);
  // Io made inside the engine: "IO error: <message>".
  static DbError io(std::string message);
  static DbError invalid_magic(uint32_t expected, uint32_t found);
  static DbError version_mismatch(uint32_t required, uint32_t supported);
  static DbError crc_mismatch(uint32_t stored, uint32_t computed);
  static DbError node_not_found(uint64_t id);
  static DbError key_not_found(std::string key);
  static DbError duplicate_key(std::string key);
  static DbError transaction_conflict(uint64_t tx_id, std::vector<std::string> keys);
  static DbError wal_buffer_full();
  // WalBufferFull whose text says why a checkpoint would not help.
  static DbError wal_buffer_full(std::string text);
  static DbError read_only();
  static DbError invalid_snapshot(std::string text);
  static DbError invalid_wal(std::string text);
  static DbError compression(std::string text);
  static DbError no_transaction();
  static DbError transaction_in_progress();
  static DbError closed();
  static DbError lock_failed(std::string text);
  static DbError invalid_section_id(uint32_t id);
  static DbError invalid_prop_value_tag(uint8_t tag);
  static DbError invalid_wal_record_type(uint8_t type);
  static DbError vector_dimension_mismatch(uint64_t expected, uint64_t found);
  static DbError invalid_path(std::string text);
  static DbError create_failed(std::string text);
  static DbError serialization(std::string text);
  static DbError internal(std::string text);
  static DbError invalid_schema(std::string text);
  static DbError invalid_query(std::string text);
  static DbError invalid_replication_state(std::string text);

  bool operator==(const DbError&) const = default;

 private:
  DbError(DbErrorKind k) : kind_(k) {}
  static DbError with_text(DbErrorKind k, std::string text);
  static DbError with_numbers(DbErrorKind k, uint64_t a, uint64_t b = 0);

  DbErrorKind kind_;
  int os_error_ = 0;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  std::string text_;
  std::vector<std::string> keys_;
};

// A std::expected that must not be dropped unread: ignoring an engine error is a bug.
// Anything a std::expected<T, DbError> does works on it; `(void)` marks a deliberate
// discard.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, DbError> {
  using Base = std::expected<T, DbError>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<DbError> fail(DbError e) { return std::unexpected<DbError>(std::move(e)); }

// The system's description of an errno value as the C locale words it ("No such file or
// directory"; "Unknown error <n>" for a number it does not know), whatever locale the
// process has set: error texts read the same in every program, and stay valid UTF-8
// under a locale of another encoding (they are stored, in the replica cursor, as UTF-8).
std::string os_error_text(int err);
// The same followed by the number: "<description> (os error <n>)", the form every error
// text that carries a system error uses.
std::string os_error_detail(int err);
// The description of a std::system_error the standard library raised for an errno value
// (a thread that cannot start): os_error_text of its code, where what() would word it in
// the process's locale; what() for an error of another category.
std::string system_error_text(const std::system_error& e);

}  // namespace zentoq

// Propagates the error of an expression that yields a Result/Status.
#define ZQ_TRY(expr)                                                                \
  do {                                                                              \
    auto zq_try_result_ = (expr);                                                   \
    if (!zq_try_result_) return std::unexpected(std::move(zq_try_result_).error()); \
  } while (0)

// Binds the value of a Result or propagates its error.
#define ZQ_TRY_ASSIGN(lhs, expr) ZQ_TRY_ASSIGN_IMPL_(ZQ_CONCAT_(zq_tmp_, __LINE__), lhs, expr)
#define ZQ_CONCAT_INNER_(a, b) a##b
#define ZQ_CONCAT_(a, b) ZQ_CONCAT_INNER_(a, b)
#define ZQ_TRY_ASSIGN_IMPL_(tmp, lhs, expr)                 \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
