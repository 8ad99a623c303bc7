// SingleFileDb::optimize: the blocking checkpoint with the caller's section compression.
//
// It shares every step with the checkpoint (checkpoint/checkpoint.cpp), so it inherits
// its guarantees: the image goes where no image page 0 may name lies, is read back
// before page 0 names it, and memory changes only after that page 0 is durable; page 0
// then says the WAL is empty in both regions, as a reopen must find it.
#include "core/single_file/checkpoint/checkpointer.h"
#include "core/single_file/compact/crash_points.h"
#include "core/single_file/engine_settings.h"

namespace zentoq {

Status SingleFileDb::optimize(const CompressionSettings& compression) {
  if (settings_->read_only) return fail(DbError::read_only());
  return Checkpointer{*this, compression, compact_crash_points::kOptimize}.run_blocking();
}

}  // namespace zentoq
