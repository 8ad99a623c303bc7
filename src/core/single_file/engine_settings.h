// EngineSettings: what an open engine keeps of its open options and of its file's page
// 0, fixed for the engine's lifetime (so read without a lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/single_file/open_options.h"
#include "core/snapshot/writer.h"
#include "mvcc/mvcc_manager.h"
#include "replication/primary.h"

namespace zentoq {

struct EngineSettings {
  // The database path as the caller gave it (what the engine shows), and the same path
  // made absolute at open (what the engine acts on after the open: a relative path would
  // lead elsewhere once the working directory changes).
  std::string path;
  std::string located;
  // The file's, from page 0 (the options' one only had to read page 0).
  uint32_t page_size = 0;
  bool read_only = false;
  SyncMode sync_mode = SyncMode::Full;
  double checkpoint_threshold = 0.5;
  bool auto_checkpoint = true;
  bool background_checkpoint = true;
  CompressionSettings checkpoint_compression{};
  bool group_commit_enabled = false;
  uint64_t group_commit_window_ms = 0;
  bool mvcc_enabled = false;
  mvcc::MvccOpenOptions mvcc;
  // The primary's settings, present for the role primary only (the role replica shows
  // in the engine's replica state).
  std::optional<replication::PrimaryOptions> primary;
};

}  // namespace zentoq
