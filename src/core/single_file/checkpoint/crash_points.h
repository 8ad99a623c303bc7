// Names of the places in both checkpoint variants where crash tests stop the process
// (platform::crash_point): one after every write and every sync of the file.
#pragma once

#include <string_view>

namespace zentoq::checkpoint_crash_points {

// Shared: the new image is in the file and synced; the final header is written, then
// synced; the file is cut back to the end of the new image.
inline constexpr std::string_view kAfterImageWrite = "checkpoint.after_image_write";
inline constexpr std::string_view kAfterHeaderWrite = "checkpoint.after_header_write";
inline constexpr std::string_view kAfterHeaderSync = "checkpoint.after_header_sync";
inline constexpr std::string_view kAfterTrim = "checkpoint.after_trim";

// The points of the shared steps, as one set: the blocking checkpoint and optimize each
// name their own.
struct ImagePoints {
  std::string_view image_write;
  std::string_view header_write;
  std::string_view header_sync;
  std::string_view trim;
};
inline constexpr ImagePoints kImagePoints{kAfterImageWrite, kAfterHeaderWrite, kAfterHeaderSync, kAfterTrim};

// Background: the switch to the secondary region.
inline constexpr std::string_view kAfterSwitchFlush = "checkpoint.after_switch_flush";
inline constexpr std::string_view kAfterSwitchWrite = "checkpoint.after_switch_header_write";
inline constexpr std::string_view kAfterSwitchSync = "checkpoint.after_switch_header_sync";

// Background build, with no engine lock held (commits go on): the committed delta
// copied for the collection; the image built in memory, not yet written.
inline constexpr std::string_view kAfterDeltaCopy = "checkpoint.after_delta_copy";
inline constexpr std::string_view kAfterImageBuild = "checkpoint.after_image_build";

// Background completion: the WAL made durable, the interim header (new image, records
// still in the secondary region), the records moved to the primary region.
inline constexpr std::string_view kAfterRecordsFlush = "checkpoint.after_records_flush";
inline constexpr std::string_view kAfterRecordsSync = "checkpoint.after_records_sync";
inline constexpr std::string_view kAfterInterimWrite = "checkpoint.after_interim_header_write";
inline constexpr std::string_view kAfterInterimSync = "checkpoint.after_interim_header_sync";
inline constexpr std::string_view kAfterMoveFlush = "checkpoint.after_move_flush";
inline constexpr std::string_view kAfterMoveSync = "checkpoint.after_move_sync";

// Background recovery after a failed build: records moved back, header rewritten.
inline constexpr std::string_view kAfterRecoveryFlush = "checkpoint.after_recovery_flush";
inline constexpr std::string_view kAfterRecoverySync = "checkpoint.after_recovery_sync";
inline constexpr std::string_view kAfterRecoveryWrite = "checkpoint.after_recovery_header_write";
inline constexpr std::string_view kAfterRecoveryHeaderSync = "checkpoint.after_recovery_header_sync";

}  // namespace zentoq::checkpoint_crash_points
