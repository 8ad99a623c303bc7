// Vacuum and optimize: the two methods of `Database` that rewrite the file's layout.
// Unlike every other graph method they take an exclusive borrow of the object (after
// binding the arguments, before converting them) and the handle's lock for writing,
// so no other method of the object runs meanwhile.
#include <array>
#include <optional>
#include <string>

#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "bindings/open_options.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {
namespace {

template <typename T>
bool convert_slot(PyObject* slot, const char* name, T& out) {
  return slot == nullptr || py::convert_arg(slot, name, out);
}

// The engine's answer under the write lock: a refused compression type (raised bare),
// else the operation's status.
struct Outcome {
  std::optional<std::string> option_error;
  Status status;
};

PyObject* finish(std::string_view action, const std::optional<Outcome>& r) {
  if (!r) return nullptr;
  if (r->option_error) return py::raise_runtime_error(*r->option_error);
  if (!r->status) return py::raise_failed(action, r->status.error());
  Py_RETURN_NONE;
}

// The parameters arrive bound but unconverted (null when not given): the exclusive
// borrow comes first, then the conversions.
constexpr py::Method kOptimize{
    .name = "optimize",
    .params = "options=None",
    .call = [](PyObject* self, PyObject* options_arg) -> PyObject* {
      DatabaseBorrow db = borrow_database_mut(self);
      if (!db.ok()) return nullptr;
      std::optional<SingleFileOptimizeOptions> options;
      if (!convert_slot(options_arg, "options", options)) return nullptr;
      return finish("optimize", with_engine(db, HandleAccess::Write, [&](Engine& e) -> Outcome {
                      // No compression options: every section is stored raw.
                      CompressionSettings settings;
                      if (options && options->compression) {
                        auto parsed = parse_compression_options(*options->compression);
                        if (!parsed) return Outcome{std::move(parsed.error().message), {}};
                        settings = *parsed;
                      }
                      return Outcome{std::nullopt, e.optimize(settings)};
                    }));
    },
};
constexpr py::Method kVacuum{
    .name = "vacuum",
    .params = "shrink_wal=True, min_wal_size=None",
    .call = [](PyObject* self, PyObject* shrink_wal_arg, PyObject* min_wal_size_arg) -> PyObject* {
      DatabaseBorrow db = borrow_database_mut(self);
      if (!db.ok()) return nullptr;
      bool shrink_wal = true;
      std::optional<uint64_t> min_wal_size;
      if (!convert_slot(shrink_wal_arg, "shrink_wal", shrink_wal) ||
          !convert_slot(min_wal_size_arg, "min_wal_size", min_wal_size)) {
        return nullptr;
      }
      return finish("vacuum", with_engine(db, HandleAccess::Write, [&](Engine& e) {
                      return Outcome{std::nullopt, e.vacuum(shrink_wal, min_wal_size)};
                    }));
    },
};

const PyMethodDef kMethods[] = {db_def<kOptimize>(), db_def<kVacuum>()};

}  // namespace

std::span<const PyMethodDef> compact_methods() { return kMethods; }

}  // namespace zentoq::bindings
