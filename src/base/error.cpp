/*
 * Builds database errors and turns them into messages. A factory stores only the kind and the raw
 * details (a text, one or two numbers, a key list or a system error number), mostly through
 * with_text and with_numbers. The wording around those details is added when to_string switches on
 * the kind, so a factory and its case there must agree on which field holds what. System errors
 * differ in that their text is composed at construction, from the errno value and, where given, a
 * path.
 */
#include "base/error.h"

#include <cstring>

#include <fmt/format.h>

#include "base/text/debug_string.h"

namespace zentoq {

DbError DbError::with_text(DbErrorKind k, std::string text) {
  DbError e(k);
  e.text_ = std::move(text);
  return e;
}

// What a and b mean depends on the kind, and nothing but their order tells them apart: to_string
// prints them by position.
DbError DbError::with_numbers(DbErrorKind k, uint64_t a, uint64_t b) {
  DbError e(k);
  e.a_ = a;
  e.b_ = b;
  return e;
}

std::string os_error_text(int err) {
  // strerror and strerror_r translate into the language of LC_MESSAGES and the encoding
  // of LC_CTYPE, which a program may set at any time; strerrordesc_np never does.
  if (const char* desc = strerrordesc_np(err)) return desc;
  // strerrordesc_np returns null for a number it does not know, so 9999 becomes "Unknown error
  // 9999" and no null pointer reaches the string.
  return fmt::format("Unknown error {}", err);
}

// For example, ENOENT (2) gives "No such file or directory (os error 2)".
std::string os_error_detail(int err) { return fmt::format("{} (os error {})", os_error_text(err), err); }

std::string system_error_text(const std::system_error& e) {
  const std::error_code& code = e.code();
  // On Linux the values of both categories are errno numbers, so the text can be looked up
  // directly. That leaves out the prefix and the locale-dependent message that what() may carry.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return os_error_text(code.value());
  }
  // Another category numbers its errors in its own way; looked up as an errno, such a value would
  // give the text of an unrelated error.
  return e.what();
}

DbError DbError::io_errno(int err) {
  DbError e = with_text(DbErrorKind::Io, os_error_detail(err));
  // Kept apart from the text so that a caller can rebuild the error with a path, as at_target in
  // place_file.cpp does when the text does not yet name the target.
  e.os_error_ = err;
  return e;
}
// The path goes in front, as in "/data/x: No space left on device (os error 28)". at_target
// recognizes an error that already names its target by exactly this "path: " start, so changing
// the separator would make it rebuild such errors needlessly.
DbError DbError::io_errno(int err, std::string_view path) {
  DbError e = io_errno(err);
  e.text_ = fmt::format("{}: {}", path, e.text_);
  return e;
}
// Records no system error number, unlike io_errno, so the message has to name the path itself
// where that matters.
DbError DbError::io(std::string message) { return with_text(DbErrorKind::Io, std::move(message)); }
// The expected value goes first. Both parameters have the same type, so swapping them would
// compile and only the message would be wrong.
DbError DbError::invalid_magic(uint32_t expected, uint32_t found) {
  return with_numbers(DbErrorKind::InvalidMagic, expected, found);
}
DbError DbError::version_mismatch(uint32_t required, uint32_t supported) {
  return with_numbers(DbErrorKind::VersionMismatch, required, supported);
}
DbError DbError::crc_mismatch(uint32_t stored, uint32_t computed) {
  return with_numbers(DbErrorKind::CrcMismatch, stored, computed);
}
DbError DbError::node_not_found(uint64_t id) { return with_numbers(DbErrorKind::NodeNotFound, id); }
DbError DbError::key_not_found(std::string key) { return with_text(DbErrorKind::KeyNotFound, std::move(key)); }
DbError DbError::duplicate_key(std::string key) { return with_text(DbErrorKind::DuplicateKey, std::move(key)); }
// The one kind that fills both a number and the key list: the transaction id goes into a_, the
// keys into keys_.
DbError DbError::transaction_conflict(uint64_t tx_id, std::vector<std::string> keys) {
  DbError e = with_numbers(DbErrorKind::TransactionConflict, tx_id);
  e.keys_ = std::move(keys);
  return e;
}
DbError DbError::wal_buffer_full() { return DbError(DbErrorKind::WalBufferFull); }
// The text given here becomes the whole message, without a prefix; an empty one gives the same
// message as the overload without arguments.
DbError DbError::wal_buffer_full(std::string t) { return with_text(DbErrorKind::WalBufferFull, std::move(t)); }
DbError DbError::read_only() { return DbError(DbErrorKind::ReadOnly); }
DbError DbError::invalid_snapshot(std::string t) { return with_text(DbErrorKind::InvalidSnapshot, std::move(t)); }
DbError DbError::invalid_wal(std::string t) { return with_text(DbErrorKind::InvalidWal, std::move(t)); }
DbError DbError::compression(std::string t) { return with_text(DbErrorKind::Compression, std::move(t)); }
DbError DbError::no_transaction() { return DbError(DbErrorKind::NoTransaction); }
DbError DbError::transaction_in_progress() { return DbError(DbErrorKind::TransactionInProgress); }
DbError DbError::closed() { return DbError(DbErrorKind::Closed); }
DbError DbError::lock_failed(std::string t) { return with_text(DbErrorKind::LockFailed, std::move(t)); }
DbError DbError::invalid_section_id(uint32_t id) { return with_numbers(DbErrorKind::InvalidSectionId, id); }
DbError DbError::invalid_prop_value_tag(uint8_t tag) { return with_numbers(DbErrorKind::InvalidPropValueTag, tag); }
DbError DbError::invalid_wal_record_type(uint8_t type) { return with_numbers(DbErrorKind::InvalidWalRecordType, type); }
DbError DbError::vector_dimension_mismatch(uint64_t expected, uint64_t found) {
  return with_numbers(DbErrorKind::VectorDimensionMismatch, expected, found);
}
DbError DbError::invalid_path(std::string t) { return with_text(DbErrorKind::InvalidPath, std::move(t)); }
DbError DbError::create_failed(std::string t) { return with_text(DbErrorKind::CreateFailed, std::move(t)); }
DbError DbError::serialization(std::string t) { return with_text(DbErrorKind::Serialization, std::move(t)); }
DbError DbError::internal(std::string t) { return with_text(DbErrorKind::Internal, std::move(t)); }
DbError DbError::invalid_schema(std::string t) { return with_text(DbErrorKind::InvalidSchema, std::move(t)); }
DbError DbError::invalid_query(std::string t) { return with_text(DbErrorKind::InvalidQuery, std::move(t)); }
DbError DbError::invalid_replication_state(std::string t) {
  return with_text(DbErrorKind::InvalidReplicationState, std::move(t));
}

std::string DbError::to_string() const {
  switch (kind_) {
    case DbErrorKind::Io:
      return fmt::format("IO error: {}", text_);
    case DbErrorKind::InvalidMagic:
      // Padded to eight hex digits, the full width of the 32-bit values: 0x1A2B prints as
      // 0x00001A2B.
      return fmt::format("Invalid magic number: expected 0x{:08X}, got 0x{:08X}", a_, b_);
    case DbErrorKind::VersionMismatch:
      return fmt::format("Version mismatch: file requires version {}, we support {}", a_, b_);
    case DbErrorKind::CrcMismatch:
      return fmt::format("CRC mismatch: stored 0x{:08X}, computed 0x{:08X}", a_, b_);
    case DbErrorKind::NodeNotFound:
      return fmt::format("Node not found: {}", a_);
    case DbErrorKind::KeyNotFound:
      return fmt::format("Key not found: {}", text_);
    case DbErrorKind::DuplicateKey:
      return fmt::format("Duplicate key: {}", text_);
    // The braces limit the scope of list; without them the later case labels would jump past its
    // initialization, which does not compile.
    case DbErrorKind::TransactionConflict: {
      std::string list = "[";
      for (size_t i = 0; i < keys_.size(); ++i) {
        // The separator goes before every key but the first, so three keys get two of them and an
        // empty list prints as "[]".
        if (i) list += ", ";
        list += text::debug_quote(keys_[i]);
      }
      list += "]";
      return fmt::format("Transaction {} conflict on keys: {}", a_, list);
    }
    case DbErrorKind::WalBufferFull:
      if (!text_.empty()) return text_;
      return "WAL buffer full: checkpoint required before continuing writes";
    case DbErrorKind::ReadOnly:
      return "Database is read-only";
    case DbErrorKind::InvalidSnapshot:
      return fmt::format("Invalid snapshot: {}", text_);
    case DbErrorKind::InvalidWal:
      return fmt::format("Invalid WAL: {}", text_);
    case DbErrorKind::Compression:
      return fmt::format("Compression error: {}", text_);
    case DbErrorKind::NoTransaction:
      return "No active transaction";
    case DbErrorKind::TransactionInProgress:
      return "Transaction already in progress";
    case DbErrorKind::Closed:
      return "Database is closed";
    case DbErrorKind::LockFailed:
      return fmt::format("Failed to acquire lock: {}", text_);
    case DbErrorKind::InvalidSectionId:
      return fmt::format("Invalid section ID: {}", a_);
    case DbErrorKind::InvalidPropValueTag:
      return fmt::format("Invalid property value tag: {}", a_);
    case DbErrorKind::InvalidWalRecordType:
      return fmt::format("Invalid WAL record type: {}", a_);
    case DbErrorKind::VectorDimensionMismatch:
      return fmt::format("Vector dimension mismatch: expected {}, got {}", a_, b_);
    case DbErrorKind::InvalidPath:
      return fmt::format("Invalid database path: {}", text_);
    case DbErrorKind::CreateFailed:
      return fmt::format("Failed to create database: {}", text_);
    case DbErrorKind::Serialization:
      return fmt::format("Serialization error: {}", text_);
    case DbErrorKind::Internal:
      return fmt::format("Internal error: {}", text_);
    case DbErrorKind::InvalidSchema:
      return fmt::format("Invalid schema: {}", text_);
    case DbErrorKind::InvalidQuery:
      return fmt::format("Invalid query: {}", text_);
    case DbErrorKind::InvalidReplicationState:
      return fmt::format("Invalid replication state: {}", text_);
  }
  // Reached only when kind_ holds a value that no case names. The switch has no default, so a new
  // kind needs its own case to get a message.
  return "unknown error";
}

}  // namespace zentoq
