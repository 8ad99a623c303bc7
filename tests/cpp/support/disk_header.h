// Page 0 of a database file as the file holds it now (the engine may have the file
// open). A missing or damaged header fails the calling test and gives a default header.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/header/header.h"
#include "platform/file.h"

namespace zentoq::test {

inline DbHeader disk_header(const std::string& path) {
  auto file = platform::File::open(path, platform::OpenMode::ReadOnly);
  EXPECT_TRUE(file.has_value());
  std::vector<uint8_t> page(4096);
  if (file) {
    EXPECT_TRUE(file->read_full_at(0, page).has_value());
  }
  auto h = header::parse_header(page);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().to_string());
  return h ? *h : DbHeader{};
}

}  // namespace zentoq::test
