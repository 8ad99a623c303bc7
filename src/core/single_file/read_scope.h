// The frame every engine read shares: find the calling thread's transaction and lock,
// in the engine's lock order, its mutex, the delta lock (shared) and the snapshot lock
// (shared), all held until the read ends.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/single_file/layered_view.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

struct SingleFileDb::ReadScope {
  explicit ReadScope(const SingleFileDb& db)
      : tx(db.current_tx()),
        tx_lock(tx ? std::unique_lock<std::mutex>(tx->mu) : std::unique_lock<std::mutex>()),
        delta_lock(db.delta_mu_),
        snapshot_lock(db.snapshot_mu_),
        view(tx ? &tx->pending : nullptr, db.delta_, db.snapshot_.get()) {}
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

  std::shared_ptr<TxState> tx;
  std::unique_lock<std::mutex> tx_lock;
  std::shared_lock<std::shared_mutex> delta_lock;
  std::shared_lock<std::shared_mutex> snapshot_lock;
  LayeredView view;
};

}  // namespace zentoq
