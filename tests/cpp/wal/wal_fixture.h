// Shared fixtures of the header, pager and WAL tests: a scratch directory, new database
// files laid out the way open creates them, and a fault plan that is always removed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "core/header/header.h"
#include "core/pager/pager.h"
#include "platform/fault.h"
#include "platform/file.h"

namespace zentoq::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    path_ = std::filesystem::temp_directory_path() /
            ("zq_wal_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline Pager empty_pager(const std::string& path, uint32_t page_size) {
  auto f = platform::File::open(path, platform::OpenMode::CreateExclusive);
  if (!f) throw std::runtime_error(f.error().to_string());
  return Pager(std::move(*f), page_size, 0);
}

// A new database file: header page, then `wal_pages` zero WAL pages.
struct NewDb {
  DbHeader header;
  Pager pager;
};

inline NewDb create_db(const std::string& path, uint32_t page_size, uint32_t wal_pages) {
  Pager pager = empty_pager(path, page_size);
  DbHeader h = DbHeader::for_new_file(page_size, wal_pages);
  auto page = header::serialize_header(h);
  if (!pager.write_page(0, page) || !pager.allocate_pages(wal_pages) || !pager::fsync_file(pager.file())) {
    throw std::runtime_error("cannot create the test database");
  }
  return NewDb{h, std::move(pager)};
}

// Installs a fault plan that decides on I/O operations, for the scope of one test.
class ScopedFaultPlan {
 public:
  explicit ScopedFaultPlan(std::function<platform::FaultDecision(const platform::IoEvent&)> on_io) {
    platform::FaultPlan plan;
    plan.on_io = std::move(on_io);
    platform::install_fault_plan(std::move(plan));
  }
  ~ScopedFaultPlan() { platform::clear_fault_plan(); }
  ScopedFaultPlan(const ScopedFaultPlan&) = delete;
  ScopedFaultPlan& operator=(const ScopedFaultPlan&) = delete;
};

}  // namespace zentoq::testing
