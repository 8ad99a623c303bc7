/*
 * Gives Python two kinds of mode object and a profile object with settable fields, plus three
 * ready-made profiles. Each class is a set of tables and a ClassDecl, which a *_type() function
 * turns into a type object through a static cell. The converters at the end go through those same
 * functions, both to make instances and to check arguments. A profile's fields are read under a
 * shared borrow and written under an exclusive one; a refused borrow ends the call with an error
 * return.
 */
#include "bindings/profiles.h"

#include "bindings/py/class_builder.h"
#include "util/text_format.h"

namespace zentoq::bindings {
namespace {

using py::Box;

// ---- SyncMode ----------------------------------------------------------------------

PyObject* sync_mode_full(PyObject*, PyObject*) {
  return py::guard([] { return py::to_python(SyncMode::Full); });
}
PyObject* sync_mode_normal(PyObject*, PyObject*) {
  return py::guard([] { return py::to_python(SyncMode::Normal); });
}
PyObject* sync_mode_off(PyObject*, PyObject*) {
  return py::guard([] { return py::to_python(SyncMode::Off); });
}

PyObject* sync_mode_repr(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    switch (py::unbox<SyncMode>(self)) {
      case SyncMode::Full:
        return PyUnicode_FromString("SyncMode.full()");
      case SyncMode::Normal:
        return PyUnicode_FromString("SyncMode.normal()");
      // Off shares this arm with any value that is neither Full nor Normal, so the switch returns
      // on every path.
      default:
        return PyUnicode_FromString("SyncMode.off()");
    }
  });
}

// METH_STATIC makes the interpreter pass null as the first argument, so these functions leave it
// unnamed. The all-null row ends the table.
PyMethodDef kSyncModeMethods[] = {
    {"full", sync_mode_full, METH_NOARGS | METH_STATIC, "full()\n--\n\nFull durability: fsync on every commit"},
    {"normal", sync_mode_normal, METH_NOARGS | METH_STATIC,
     "normal()\n--\n\nNormal: fsync on checkpoint only (~1000x faster)\n"
     "Safe from application crashes, but not OS crashes."},
    {"off", sync_mode_off, METH_NOARGS | METH_STATIC, "off()\n--\n\nNo fsync (fastest, for testing only)"},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kSyncModeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<SyncMode>)},
    {Py_tp_repr, reinterpret_cast<void*>(&sync_mode_repr)},
    {Py_tp_methods, kSyncModeMethods},
};

// The size must be that of the Box<SyncMode> which box_dealloc and unbox work on; change the
// payload type in all of them together.
const py::ClassDecl kSyncModeSpec{"SyncMode", nullptr,
                                  "Synchronization mode for WAL writes\n"
                                  "\n"
                                  "Controls the durability vs performance trade-off for commits.\n"
                                  "- \"full\": Fsync on every commit (durable to OS, slowest)\n"
                                  "- \"normal\": Fsync only on checkpoint (~1000x faster, safe from app crash)\n"
                                  "- \"off\": No fsync (fastest, data may be lost on any crash)",
                                  sizeof(Box<SyncMode>), kSyncModeSlots};

// ---- SnapshotParseMode -------------------------------------------------------------

PyObject* parse_mode_strict(PyObject*, PyObject*) {
  return py::guard([] { return py::to_python(SnapshotParseMode::Strict); });
}
PyObject* parse_mode_salvage(PyObject*, PyObject*) {
  return py::guard([] { return py::to_python(SnapshotParseMode::Salvage); });
}

PyObject* parse_mode_repr(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    // Only Salvage is tested for; any other code prints as strict.
    return PyUnicode_FromString(py::unbox<SnapshotParseMode>(self) == SnapshotParseMode::Salvage
                                    ? "SnapshotParseMode.salvage()"
                                    : "SnapshotParseMode.strict()");
  });
}

PyMethodDef kParseModeMethods[] = {
    {"strict", parse_mode_strict, METH_NOARGS | METH_STATIC, "strict()\n--\n\nStrict: snapshot parse errors are fatal"},
    {"salvage", parse_mode_salvage, METH_NOARGS | METH_STATIC,
     "salvage()\n--\n\nSalvage: ignore snapshot parse errors and recover from WAL only"},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kParseModeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<SnapshotParseMode>)},
    {Py_tp_repr, reinterpret_cast<void*>(&parse_mode_repr)},
    {Py_tp_methods, kParseModeMethods},
};

const py::ClassDecl kParseModeSpec{"SnapshotParseMode", nullptr,
                                   "Snapshot parse behavior for single-file databases\n"
                                   "\n"
                                   "- \"strict\": Fail open if snapshot parsing fails\n"
                                   "- \"salvage\": Ignore snapshot parse errors and recover from WAL only",
                                   sizeof(Box<SnapshotParseMode>), kParseModeSlots};

// ---- RuntimeProfile ----------------------------------------------------------------

PyObject* profile_repr(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    std::string text = "RuntimeProfile(close_checkpoint_if_wal_usage_at_least=";
    {
      // The inner block ends the borrow before the Python string is made. The text shows the
      // threshold only, not open_options.
      py::SharedBorrow b(py::borrow_flag<RuntimeProfile>(self));
      if (!b.ok()) return nullptr;
      text::append_debug(text, py::unbox<RuntimeProfile>(self).close_checkpoint_if_wal_usage_at_least);
    }
    text += ')';
    return py::to_python(text);
  });
}

PyObject* get_open_options(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    // The options are copied out so that the borrow is over before to_python builds Python
    // objects. The caller therefore gets a separate record: changing it leaves the profile as it
    // was, and it takes an assignment to profile.open_options to store the change.
    OpenOptions copy;
    {
      py::SharedBorrow b(py::borrow_flag<RuntimeProfile>(self));
      if (!b.ok()) return nullptr;
      copy = py::unbox<RuntimeProfile>(self).open_options;
    }
    return py::to_python(copy);
  });
}

int set_open_options(PyObject* self, PyObject* value, void*) {
  return py::guard([&]() -> int {
    // Python passes a null value for a del statement on the attribute; -1 with an exception set is
    // how a setter reports failure.
    if (!value) {
      py::raise_attribute_error("can't delete attribute");
      return -1;
    }
    // Conversion goes first, into a local, while the profile is not borrowed, since it works on
    // another Python object and can fail. A refused value leaves the old options in place, and the
    // exclusive borrow covers only the move.
    OpenOptions converted;
    if (!py::convert_arg(value, "open_options", converted)) return -1;
    py::ExclusiveBorrow b(py::borrow_flag<RuntimeProfile>(self));
    if (!b.ok()) return -1;
    py::unbox<RuntimeProfile>(self).open_options = std::move(converted);
    return 0;
  });
}

PyObject* get_threshold(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    // Unlike in get_open_options, the borrow is held through to_python: the field is just an
    // optional number, with no record to build.
    py::SharedBorrow b(py::borrow_flag<RuntimeProfile>(self));
    if (!b.ok()) return nullptr;
    return py::to_python(py::unbox<RuntimeProfile>(self).close_checkpoint_if_wal_usage_at_least);
  });
}

int set_threshold(PyObject* self, PyObject* value, void*) {
  return py::guard([&]() -> int {
    if (!value) {
      py::raise_attribute_error("can't delete attribute");
      return -1;
    }
    // A failed conversion or refused borrow returns before the assignment, so the old threshold
    // stays.
    std::optional<double> converted;
    if (!py::convert_arg(value, "close_checkpoint_if_wal_usage_at_least", converted)) return -1;
    py::ExclusiveBorrow b(py::borrow_flag<RuntimeProfile>(self));
    if (!b.ok()) return -1;
    py::unbox<RuntimeProfile>(self).close_checkpoint_if_wal_usage_at_least = converted;
    return 0;
  });
}

PyGetSetDef kProfileGetSet[] = {
    {"open_options", get_open_options, set_open_options, "Open-time options for Database(path, options)", nullptr},
    {"close_checkpoint_if_wal_usage_at_least", get_threshold, set_threshold, "Optional close-time checkpoint threshold",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot kProfileSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<RuntimeProfile>)},
    {Py_tp_repr, reinterpret_cast<void*>(&profile_repr)},
    {Py_tp_getset, kProfileGetSet},
};

const py::ClassDecl kProfileSpec{"RuntimeProfile", nullptr, "Runtime profile preset for open/close behavior.",
                                 sizeof(Box<RuntimeProfile>), kProfileSlots};

// Fields not set here, and wal_size when given as nullopt, stay empty and get their defaults in
// to_single_file_options. The commit window is 2 even when group_commit is false, as in the safe
// preset.
OpenOptions preset_options(std::optional<uint32_t> wal_size, double threshold, SyncMode mode, bool group_commit) {
  OpenOptions o;
  o.read_only = false;
  o.create_if_missing = true;
  o.mvcc = false;
  o.wal_size = wal_size;
  o.checkpoint_threshold = threshold;
  o.sync_mode = mode;
  o.group_commit_enabled = group_commit;
  o.group_commit_window_ms = 2;
  o.replication_role = "disabled";
  return o;
}

}  // namespace

// The cell is static so that every call asks the same one. Instances and the check in extract_mode
// must see the same type object, or valid modes would be refused.
PyTypeObject* sync_mode_type() {
  static py::TypeCell cell;
  return cell.get(kSyncModeSpec);
}

PyTypeObject* snapshot_parse_mode_type() {
  static py::TypeCell cell;
  return cell.get(kParseModeSpec);
}

PyTypeObject* runtime_profile_type() {
  static py::TypeCell cell;
  return cell.get(kProfileSpec);
}

RuntimeProfile recommended_safe_profile() {
  // The first nullopt leaves the WAL size to the default; the second means the profile carries no
  // close-time threshold.
  return {preset_options(std::nullopt, 0.5, SyncMode::Full, false), std::nullopt};
}

RuntimeProfile recommended_balanced_profile() {
  // 64u << 20 is 67,108,864, which fits the uint32_t field.
  return {preset_options(64u << 20, 0.5, SyncMode::Normal, true), std::nullopt};
}

RuntimeProfile recommended_reopen_heavy_profile() {
  // The WAL size is 16,777,216, a quarter of the balanced one. The 0.2 appears twice because the
  // open-time checkpoint_threshold and the close-time threshold are separate fields; this is the
  // only preset that sets the latter.
  return {preset_options(16u << 20, 0.2, SyncMode::Normal, true), 0.2};
}

PyObject* py_recommended_safe_profile(PyObject*, PyObject*) {
  return py::guard([] { return py::to_python(recommended_safe_profile()); });
}
PyObject* py_recommended_balanced_profile(PyObject*, PyObject*) {
  return py::guard([] { return py::to_python(recommended_balanced_profile()); });
}
PyObject* py_recommended_reopen_heavy_profile(PyObject*, PyObject*) {
  return py::guard([] { return py::to_python(recommended_reopen_heavy_profile()); });
}

}  // namespace zentoq::bindings

namespace zentoq::py {

namespace {
// Shared by both mode converters. It writes out only on success, so after a false return the
// caller's value is unchanged. A null type means the class could not be obtained.
template <typename Mode>
bool extract_mode(PyObject* obj, PyTypeObject* type, const char* name, Mode& out) {
  if (!type) return false;
  // This test must come before borrow_flag and unbox, which treat obj as a Box<Mode>. Instances of
  // a subclass pass too.
  if (!PyObject_TypeCheck(obj, type)) {
    set_cannot_convert(obj, name);
    return false;
  }
  SharedBorrow b(borrow_flag<Mode>(obj));
  if (!b.ok()) return false;
  out = unbox<Mode>(obj);
  return true;
}
}  // namespace

bool Converter<SyncMode>::from_py(PyObject* obj, SyncMode& out) {
  return extract_mode(obj, bindings::sync_mode_type(), "SyncMode", out);
}
PyObject* Converter<SyncMode>::to_py(SyncMode mode) { return make_instance(bindings::sync_mode_type(), mode); }

bool Converter<SnapshotParseMode>::from_py(PyObject* obj, SnapshotParseMode& out) {
  return extract_mode(obj, bindings::snapshot_parse_mode_type(), "SnapshotParseMode", out);
}
PyObject* Converter<SnapshotParseMode>::to_py(SnapshotParseMode mode) {
  return make_instance(bindings::snapshot_parse_mode_type(), mode);
}

PyObject* Converter<bindings::RuntimeProfile>::to_py(const bindings::RuntimeProfile& profile) {
  return make_instance(bindings::runtime_profile_type(), profile);
}

}  // namespace zentoq::py
