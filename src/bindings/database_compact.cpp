// Vacuum and optimize: the two methods of `Database` that rewrite the file's layout.
// Unlike every other graph method they take an exclusive borrow of the object (after
// binding the arguments, before converting them) and the handle's lock for writing,
// so no other method of the object runs meanwhile.
#include <array>
#include <optional>
#include <string>

#include "bindings/database_graph.h"
#include "bindings/open_options.h"
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using graph::fast;
using graph::kFast;

constexpr const char* kVacuumNames[] = {"shrink_wal", "min_wal_size"};
constexpr const char* kOptimizeNames[] = {"options"};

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

PyObject* vacuum(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.vacuum()", kVacuumNames, 0};
    std::array<PyObject*, 2> slots{};
    if (!py::bind_arguments(sig, args, nargs, kwnames, slots)) return nullptr;
    DatabaseBorrow db = borrow_database_mut(self);
    if (!db.ok()) return nullptr;
    bool shrink_wal = true;
    std::optional<uint64_t> min_wal_size;
    if (!convert_slot(slots[0], kVacuumNames[0], shrink_wal) || !convert_slot(slots[1], kVacuumNames[1], min_wal_size)) {
      return nullptr;
    }
    return finish("vacuum", with_engine(db, HandleAccess::Write, [&](SingleFileDb& e) {
                    return Outcome{std::nullopt, e.vacuum(shrink_wal, min_wal_size)};
                  }));
  });
}

PyObject* optimize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.optimize()", kOptimizeNames, 0};
    std::array<PyObject*, 1> slots{};
    if (!py::bind_arguments(sig, args, nargs, kwnames, slots)) return nullptr;
    DatabaseBorrow db = borrow_database_mut(self);
    if (!db.ok()) return nullptr;
    std::optional<SingleFileOptimizeOptions> options;
    if (!convert_slot(slots[0], kOptimizeNames[0], options)) return nullptr;
    return finish("optimize", with_engine(db, HandleAccess::Write, [&](SingleFileDb& e) -> Outcome {
                    // No compression options: every section is stored raw.
                    CompressionSettings settings;
                    if (options && options->compression) {
                      auto parsed = parse_compression_options(*options->compression);
                      if (!parsed) return Outcome{std::move(parsed.error().message), {}};
                      settings = *parsed;
                    }
                    return Outcome{std::nullopt, e.optimize(settings)};
                  }));
  });
}

const PyMethodDef kMethods[] = {
    {"optimize", fast(&optimize), kFast, "optimize($self, options=None)\n--\n\n"},
    {"vacuum", fast(&vacuum), kFast, "vacuum($self, shrink_wal=True, min_wal_size=None)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> compact_methods() { return kMethods; }

}  // namespace zentoq::bindings
