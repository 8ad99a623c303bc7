// Checkpoint methods of `Database`: the blocking and the background checkpoint, and the
// test whether the active WAL region is full enough for one. None needs a transaction;
// all take the handle's lock for reading.
#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {
namespace {

constexpr py::Method kCheckpoint{
    .name = "checkpoint",
    .call = [](Engine& db) { return db.checkpoint(); },
    .action = "checkpoint",
};
constexpr py::Method kBackgroundCheckpoint{
    .name = "background_checkpoint",
    .call = [](Engine& db) { return db.background_checkpoint(); },
    .action = "background checkpoint",
};
// used / size of the active region >= threshold, in 64-bit floating point: a NaN
// threshold is never reached, nor one above 1.0.
constexpr py::Method kShouldCheckpoint{
    .name = "should_checkpoint",
    .params = "threshold=0.5",
    .call = [](Engine& db, py::Defaulted<double, 0.5> threshold) { return db.should_checkpoint(threshold); },
};

const PyMethodDef kMethods[] = {
    db_def<kCheckpoint>(),
    db_def<kBackgroundCheckpoint>(),
    db_def<kShouldCheckpoint>(),
};

}  // namespace

std::span<const PyMethodDef> checkpoint_methods() { return kMethods; }

}  // namespace zentoq::bindings
