#include "core/single_file/engine.h"

#include <utility>

#include "core/single_file/single_file_db.h"

namespace zentoq {

Result<std::unique_ptr<Engine>> Engine::open(std::string path, SingleFileOpenOptions options) {
  auto db = SingleFileDb::open(std::move(path), std::move(options));
  if (!db) return fail(std::move(db).error());
  return std::unique_ptr<Engine>(std::move(*db));
}

Status Engine::close(std::unique_ptr<Engine> engine, std::optional<double> checkpoint_threshold) {
  return SingleFileDb::close(std::unique_ptr<SingleFileDb>(static_cast<SingleFileDb*>(engine.release())),
                             checkpoint_threshold);
}

SingleFileDb& Engine::impl() { return static_cast<SingleFileDb&>(*this); }
const SingleFileDb& Engine::impl() const { return static_cast<const SingleFileDb&>(*this); }

}  // namespace zentoq
