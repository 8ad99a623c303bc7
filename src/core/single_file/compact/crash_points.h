// Names of the places in vacuum and optimize where crash tests stop the process
// (platform::crash_point): one after every write, sync and truncation of the file.
#pragma once

#include <string_view>

#include "core/single_file/checkpoint/crash_points.h"

namespace zentoq::compact_crash_points {

// Optimize: its image written and synced, page 0 naming it written, then synced, and
// the file cut back to the end of the new image.
inline constexpr checkpoint_crash_points::ImagePoints kOptimize{
    "optimize.after_image_write", "optimize.after_header_write", "optimize.after_header_sync", "optimize.after_trim"};

// Vacuum, in order: the WAL records held in memory written, page 0 naming them written
// and synced; the image copied to its staging place (only when its old and new pages
// overlap) and page 0 naming that copy written and synced (also, naming the image where
// it lies, before a shrink writes it into the old WAL area); the image copied to its
// final place; page 0 naming it written and synced; the file cut.
inline constexpr std::string_view kAfterWalFlush = "vacuum.after_wal_flush";
inline constexpr std::string_view kAfterWalHeaderWrite = "vacuum.after_wal_header_write";
inline constexpr std::string_view kAfterWalHeaderSync = "vacuum.after_wal_header_sync";
inline constexpr std::string_view kAfterStageCopy = "vacuum.after_stage_copy";
inline constexpr std::string_view kAfterStageHeaderWrite = "vacuum.after_stage_header_write";
inline constexpr std::string_view kAfterStageHeaderSync = "vacuum.after_stage_header_sync";
inline constexpr std::string_view kAfterImageCopy = "vacuum.after_image_copy";
inline constexpr std::string_view kAfterHeaderWrite = "vacuum.after_header_write";
inline constexpr std::string_view kAfterHeaderSync = "vacuum.after_header_sync";
inline constexpr std::string_view kAfterTruncate = "vacuum.after_truncate";

}  // namespace zentoq::compact_crash_points
