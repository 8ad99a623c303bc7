// The helpers every test of an open engine starts from: a scratch directory, the small
// options record (and an engine opened and closed with it), raw access to the file's
// header and WAL, and fixtures built by code (a snapshot image written into a closed
// file, WAL records appended behind the engine's back). Tests vary the options record
// they get here rather than spelling a new one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/header/header.h"
#include "core/pager/pager.h"
#include "core/single_file/recovery.h"
#include "core/single_file/single_file_db.h"
#include "core/snapshot/writer.h"
#include "core/wal/buffer.h"
#include "core/wal/record.h"
#include "platform/fault.h"
#include "support/disk_header.h"
#include "support/scratch_dir.h"

namespace zentoq::test {

inline std::string error_text(const DbError& e) { return e.to_string(); }

// Small and fast: 4 KiB pages, a 64 KiB WAL (primary region 49152 bytes) unless told
// otherwise, full sync, no automatic checkpoints.
inline SingleFileOpenOptions small_options(uint64_t wal_size = 64 * 1024) {
  SingleFileOpenOptions o;
  o.page_size = 4096;
  o.wal_size = wal_size;
  o.auto_checkpoint = false;
  o.background_checkpoint = false;
  return o;
}

inline std::unique_ptr<SingleFileDb> open_ok(const std::string& path, SingleFileOpenOptions o = small_options()) {
  auto db = SingleFileDb::open(path, std::move(o));
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
  return db ? std::move(*db) : nullptr;
}

inline void close_ok(std::unique_ptr<SingleFileDb> db, std::optional<double> threshold = std::nullopt) {
  auto st = SingleFileDb::close(std::move(db), threshold);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().to_string());
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The file opened for raw edits by a test (the engine must not have it open).
struct RawFile {
  explicit RawFile(const std::string& path)
      : pager(make(path)), header(read_header()), wal(WalBuffer::from_header(header)) {}

  static Pager make(const std::string& path) {
    auto f = platform::File::open(path, platform::OpenMode::ReadWrite);
    EXPECT_TRUE(f.has_value());
    auto p = Pager::from_file(std::move(*f), 4096);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
  DbHeader read_header() {
    auto page = pager.read_page(0);
    auto h = header::parse_header(*page);
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  void append(WalRecordType type, uint64_t tx, std::vector<uint8_t> payload = {}) {
    auto r = wal.append_record(type, tx, payload, pager);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // Flushes the WAL pages and points the header at them.
  void commit_header() {
    ASSERT_TRUE(wal.flush(pager).has_value());
    wal.copy_positions_to(header);
    write_header();
  }
  void write_header() {
    std::vector<uint8_t> page(pager.page_size());
    header::serialize_header_into(header, page);
    ASSERT_TRUE(pager.write_page(0, page).has_value());
    ASSERT_TRUE(pager.sync().has_value());
  }
  std::vector<WalRecord> scan() {
    auto r = recovery::scan_wal(wal, pager, header);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<WalRecord>{};
  }

  Pager pager;
  DbHeader header;
  WalBuffer wal;
};

// Writes `input` as the file's snapshot image, right after its WAL area, and points the
// header at it with an empty WAL (as a checkpoint leaves the file).
inline void install_snapshot(const std::string& path, SnapshotBuildInput input) {
  auto image = writer::build_snapshot(std::move(input));
  ASSERT_TRUE(image.has_value()) << image.error().to_string();
  RawFile f(path);
  const uint64_t start = f.header.wal_start_page + f.header.wal_page_count;
  ASSERT_TRUE(f.pager.write_pages(static_cast<uint32_t>(start), *image).has_value());
  const uint64_t pages = (image->size() + 4095) / 4096;
  f.header.snapshot_start_page = start;
  f.header.snapshot_page_count = pages;
  f.header.total_pages = start + pages;
  f.header.snapshot_generation += 1;
  f.header.wal_head = f.header.wal_tail = f.header.wal_primary_head = 0;
  f.write_header();
}

inline std::vector<uint8_t> payload_create_node(uint64_t id, std::string_view key = {}) {
  std::vector<uint8_t> p;
  record::encode_create_node(p, id, key);
  return p;
}

inline std::vector<uint8_t> payload_edge(uint64_t s, uint32_t t, uint64_t d) {
  std::vector<uint8_t> p;
  record::encode_edge(p, record::EdgeTriple{s, t, d});
  return p;
}

// A database file holding one committed node with key `key`, in the WAL, or in the
// image when `checkpointed`.
inline void file_with_node(const std::string& path, std::string_view key, bool checkpointed = false) {
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->begin().has_value());
  ASSERT_TRUE(db->create_node(key).has_value());
  ASSERT_TRUE(db->commit().has_value());
  if (checkpointed) {
    ASSERT_TRUE(db->checkpoint().has_value());
  }
  close_ok(std::move(db));
}

// A transaction that committed into the secondary WAL region while a background
// checkpoint ran, then the process died: page 0 still carries the checkpoint's flag.
inline void commit_in_secondary_region(const std::string& path, uint64_t tx, uint64_t node, std::string_view key) {
  RawFile f(path);
  f.wal.activate_secondary();
  f.append(WalRecordType::Begin, tx);
  f.append(WalRecordType::CreateNode, tx, payload_create_node(node, key));
  f.append(WalRecordType::Commit, tx);
  f.header.checkpoint_in_progress = 1;
  f.commit_header();
}

// The writers the graph-operation layer builds on the engine's helpers, as that layer
// does: log the record, then record the change in the pending delta.
inline Status delete_node(SingleFileDb& db, uint64_t id) {
  ZQ_TRY_ASSIGN(WriteTx w, db.require_write_tx());
  std::vector<uint8_t> p;
  record::encode_delete_node(p, id);
  ZQ_TRY(db.log_tx_record(*w.tx, WalRecordType::DeleteNode, p));
  std::lock_guard lk(w.tx->mu);
  w.tx->pending.delete_node(id);
  return {};
}

inline Status delete_edge(SingleFileDb& db, uint64_t s, uint32_t t, uint64_t d) {
  ZQ_TRY_ASSIGN(WriteTx w, db.require_write_tx());
  ZQ_TRY(db.log_tx_record(*w.tx, WalRecordType::DeleteEdge, payload_edge(s, t, d)));
  std::lock_guard lk(w.tx->mu);
  w.tx->pending.delete_edge(s, t, d);
  return {};
}

using FaultPlanScope = platform::ScopedFaultPlan;

}  // namespace zentoq::test
