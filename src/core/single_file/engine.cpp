/*
 * Joins the Engine interface to its one implementation: open and close convert between the two
 * pointer types, and the small reads pass on to the name tables and the committed delta.
 */
#include "core/single_file/engine.h"

#include <utility>

#include "core/single_file/name_registry.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

Result<std::unique_ptr<Engine>> Engine::open(std::string path, SingleFileOpenOptions options) {
  auto db = SingleFileDb::open(std::move(path), std::move(options));
  if (!db) return fail(std::move(db).error());
  return std::unique_ptr<Engine>(std::move(*db));
}

Status Engine::close(std::unique_ptr<Engine> engine, std::optional<double> checkpoint_threshold) {
  // The unchecked downcast holds because SingleFileDb is the only class behind Engine. Ownership
  // leaves the caller before the close runs, so a failed close cannot be retried on the same
  // engine.
  return SingleFileDb::close_file(std::unique_ptr<SingleFileDb>(static_cast<SingleFileDb*>(engine.release())),
                                  checkpoint_threshold);
}

// The operations the layers above read the engine's state through (engine.h).

NameEntries SingleFileDb::label_entries() const { return names_->labels().entries(); }
NameEntries SingleFileDb::etype_entries() const { return names_->etypes().entries(); }
NameEntries SingleFileDb::propkey_entries() const { return names_->propkeys().entries(); }

DeltaSizes SingleFileDb::delta_sizes(bool count_edge_pairs) const {
  // The sizes are taken inside the callback, while the delta's lock is held, so they all describe
  // one state of it.
  return read_delta([&](const DeltaState& d) { return d.sizes(count_edge_pairs); });
}

}  // namespace zentoq
