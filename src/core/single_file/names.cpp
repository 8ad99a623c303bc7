// Get-or-create of labels, edge types and property keys.
//
// A known name costs one lookup under the dictionary's read lock. A new name is made
// durable before it is handed out: its definition record is committed to the WAL in a
// transaction of its own, apart from any transaction of the calling thread,
//
//   Begin(t)  Define{Label|Etype|Propkey}(t: id, name)  Commit(t)
//
// appended as one unit and flushed, synced and covered by the header as a commit in the
// current sync mode is. Open replays the definition like any committed one, so the name
// survives a reopen without a checkpoint, and replay raises the dictionary's counter past
// its id, so the id never goes to another name. A rollback of the caller's transaction
// does not take the name back (it never belonged to it).
//
// The definition is logged and inserted holding a commit-gate pass and the commit lock,
// so a checkpoint never sees the record without the name or the name without the
// record. New names are serialised by the name-definition lock, so one name never gets
// two ids. A definition that finds the active WAL region full while a background
// checkpoint is on its way gives both back, waits for that checkpoint as a write does,
// and starts again; the id the failed attempt drew is not handed out again.
//
// A read-only engine writes nothing: there the name lives in memory only, and nothing
// that could use its id is ever logged.
//
// Only a definition (define_label and its kin, the import's names) enters the delta's
// definition maps, which the metrics count; a name made on demand by get-or-create enters
// the dictionary alone. Its record is a definition like any other, so once replayed
// after a reopen it counts as one.
#include <limits>
#include <string>
#include <vector>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/commit_pipeline.h"
#include "core/single_file/engine_settings.h"
#include "core/single_file/log_file.h"
#include "core/single_file/name_definer.h"
#include "core/single_file/name_registry.h"
#include "core/single_file/single_file_db.h"
#include "core/single_file/transaction_table.h"
#include "core/wal/visit.h"
#include "platform/system.h"

namespace zentoq {

Result<uint32_t> SingleFileDb::get_or_create_label(std::string_view name) {
  return get_or_create_name(names_->labels(), WalRecordType::DefineLabel, name, NameOrigin::OnDemand);
}

Result<uint32_t> SingleFileDb::get_or_create_etype(std::string_view name) {
  return get_or_create_name(names_->etypes(), WalRecordType::DefineEtype, name, NameOrigin::OnDemand);
}

Result<uint32_t> SingleFileDb::get_or_create_propkey(std::string_view name) {
  return get_or_create_name(names_->propkeys(), WalRecordType::DefinePropkey, name, NameOrigin::OnDemand);
}

Result<uint32_t> SingleFileDb::define_etype(std::string_view name) {
  return get_or_create_name(names_->etypes(), WalRecordType::DefineEtype, name, NameOrigin::Definition);
}

Result<uint32_t> SingleFileDb::define_propkey(std::string_view name) {
  return get_or_create_name(names_->propkeys(), WalRecordType::DefinePropkey, name, NameOrigin::Definition);
}

Result<uint32_t> SingleFileDb::get_or_create_name(SchemaDictionary& dict, WalRecordType type, std::string_view name,
                                                  NameOrigin origin) {
  if (auto id = dict.get_id(name)) return *id;
  if (settings_->read_only) return dict.get_or_create(name);
  // A definition the active WAL region cannot take while a checkpoint is on its way
  // waits for that checkpoint with nothing held (its completion closes the gate) and
  // starts again from the lookup: another thread may have defined the name meanwhile.
  // What a switch must carry is the caller's own open transaction, not the definition,
  // which is committed before it returns.
  return retry_for_wal_room(own_logged_bytes(), [&]() -> Result<uint32_t> {
    // A checkpoint waits for the definition, which logs and inserts as one step
    // (checkpoint/commit_gate.h).
    CommitGate::Pass pass(checkpoint_->gate);
    return names_->get_or_define(dict, name,
                                 [&](uint32_t id) { return commit_definition(dict, type, id, name, origin); });
  });
}

Status SingleFileDb::commit_definition(SchemaDictionary& dict, WalRecordType type, uint32_t id, std::string_view name,
                                       NameOrigin origin) {
  std::vector<uint8_t> payload;
  record::encode_definition(payload, id, name);
  // A name the frame's length field cannot describe could never fit a WAL region.
  if (payload.size() > WalRecord::kMaxPayload) return fail(oversized_record(payload.size()));
  ZQ_TRY_ASSIGN(const uint64_t tx_id, transactions_->draw_id());
  std::vector<uint8_t> frames;
  WalRecord::encode_frame_into(WalRecordType::Begin, tx_id, {}, frames);
  WalRecord::encode_frame_into(type, tx_id, payload, frames);
  WalRecord::encode_frame_into(WalRecordType::Commit, tx_id, {}, frames);

  const bool use_group = uses_group_commit();
  uint64_t sequence = 0;
  // The outcome of the steps after the frames entered the WAL buffer; from there on the
  // name is defined in memory, as a reopen would replay it.
  Status durable;
  {
    MutexLock cl(commits_->commit_mu());
    {
      MutexLock fl(log_->file_mu);
      MutexLock wl(log_->wal_mu);
      if (auto st = log_->zero_stale_wal_before_commit(); !st) return fail(std::move(st).error());
      // Leaving the room the open transactions' Commit records need; a name no WAL
      // region holds fails with the text that says so.
      if (auto appended = log_->append_frames(frames, commit_room()); !appended) {
        if (appended.error().kind() != DbErrorKind::WalBufferFull) return fail(std::move(appended).error());
        return fail(log_->wal_full_error(frames.size() - 2 * WalRecord::frame_size(0), false));
      }
      // Made durable as a commit is, by the same steps. With MVCC page 0's last commit
      // time is the last commit timestamp, which this commit does not draw.
      durable = write_commit_locked(use_group, mvcc_ ? std::nullopt : std::optional(platform::unix_time_ms()), sequence,
                                    [](Status&) {});
    }
    WriterLock dl(delta_mu_);
    if (origin == NameOrigin::Definition) {
      // Defined in memory exactly as replay defines it from the record.
      NameDefiner definer(*names_, delta_);
      (void)visit(type, tx_id, payload, definer);
    } else {
      dict.insert(id, std::string(name));
    }
  }
  if (use_group) durable = group_commit(sequence);
  return durable;
}

}  // namespace zentoq
