// Shared fixtures of the header, pager and WAL tests: a scratch directory, new database
// files laid out the way open creates them, and a fault plan that is always removed.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/header/header.h"
#include "core/pager/pager.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "support/scratch_dir.h"

namespace zentoq::test {

// A scratch directory per use (several per test are fine).
using TempDir = test::ScratchDir;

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

using platform::ScopedFaultPlan;

}  // namespace zentoq::test
