// The backup module functions and the backup classes. Errors reach Python as the engine
// error's display text alone ("Internal error: ...", "IO error: ..."), with no action
// prefix.
#include <fmt/format.h>

#include "backup/backup.h"
#include "bindings/database.h"
#include "bindings/py/args.h"
#include "bindings/py/method.h"
#include "bindings/types/backup.h"
#include "bindings/types/value_class.h"
#include "core/single_file/engine.h"
#include "util/text_format.h"

namespace zentoq::bindings {
namespace {

using detail::get_field;
using detail::repr_slot;
using py::field;
using py::Field;
using py::RecordClass;
using py::RecordClassDecl;
using text::debug;

// The names given here are spelled out again in the format string of backup_options_repr, so a
// field added, renamed or removed must be changed in both places.
constexpr Field<BackupOptions> kBackupFields[] = {
    field<&BackupOptions::checkpoint>("checkpoint"),
    field<&BackupOptions::overwrite>("overwrite"),
};
constexpr Field<RestoreOptions> kRestoreFields[] = {
    field<&RestoreOptions::overwrite>("overwrite"),
};
constexpr Field<OfflineBackupOptions> kOfflineFields[] = {
    field<&OfflineBackupOptions::overwrite>("overwrite"),
};

// Prints the fields as stored, before create_backup fills in its defaults: an unset checkpoint is
// shown as unset, although the backup then runs with true.
std::string backup_options_repr(const BackupOptions& o) {
  return fmt::format("BackupOptions(checkpoint={}, overwrite={})", debug(o.checkpoint), debug(o.overwrite));
}
std::string restore_options_repr(const RestoreOptions& o) {
  return fmt::format("RestoreOptions(overwrite={})", debug(o.overwrite));
}
std::string offline_options_repr(const OfflineBackupOptions& o) {
  return fmt::format("OfflineBackupOptions(overwrite={})", debug(o.overwrite));
}

// Path and type are shown as they are, without escaping; the timestamp is not shown.
using BR = backup::BackupResult;
std::string backup_result_repr(const BR& r) {
  return fmt::format("BackupResult(path='{}', size={}, type='{}')", r.path, r.size, r.type);
}

// The null third member of an entry is the setter, so Python code can read these attributes but
// not assign them. The all-null entry ends the table and must stay last.
PyGetSetDef kResultGetSet[] = {
    {"path", get_field<BR, &BR::path>, nullptr, nullptr, nullptr},
    {"size", get_field<BR, &BR::size>, nullptr, nullptr, nullptr},
    {"timestamp", get_field<BR, &BR::timestamp>, nullptr, nullptr, nullptr},
    {"type", get_field<BR, &BR::type>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot kResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<BR>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<BR, backup_result_repr>)},
    {Py_tp_getset, kResultGetSet},
};

// The instance size and the dealloc slot both rest on py::Box<BR>, so they must change together.
// The slots hold no Py_tp_new; the instances made here come from backup_result_to_python.
const py::ClassDecl kResultDecl{"BackupResult", nullptr, "Backup result information",
                                static_cast<int>(sizeof(py::Box<BR>)), kResultSlots};

// An options object that leaves overwrite unset counts as false.
bool overwrite_of(const std::optional<bool>& o) { return o.value_or(false); }

// Takes the result by value so that its strings can be moved into the Python object; an error is
// raised as the engine's text instead.
PyObject* result_or_raise(Result<BR> r) {
  if (!r) return py::raise_db_error(r.error());
  return backup_result_to_python(std::move(*r));
}

}  // namespace

PyObject* backup_result_to_python(backup::BackupResult result) {
  return py::make_instance(backup_result_type(), std::move(result));
}

PyTypeObject* backup_options_type() { return RecordClass<BackupOptions>::type(); }
PyTypeObject* restore_options_type() { return RecordClass<RestoreOptions>::type(); }
PyTypeObject* offline_backup_options_type() { return RecordClass<OfflineBackupOptions>::type(); }
// The cell is a function-local static, so all callers share one cell and hence one class object.
PyTypeObject* backup_result_type() {
  static py::TypeCell cell;
  return cell.get(kResultDecl);
}

namespace {

// The parameters arrive bound but unconverted (null when not given) and are converted
// in parameter order: the handle first.
constexpr py::Method kCreateBackup{
    .name = "create_backup",
    .params = "db, backup_path, options=None",
    .call = [](PyObject*, PyObject* db_obj, PyObject* path_obj, PyObject* options_obj) -> PyObject* {
      // The borrow lasts until the lambda returns, so it covers the whole backup. As it is taken
      // first, a wrong db argument is reported before a bad path or bad options.
      DatabaseBorrow db = extract_database_arg(db_obj, "db");
      if (!db.ok()) return nullptr;
      py::FilePath path;
      std::optional<BackupOptions> options;
      if (!py::convert_arg(path_obj, "backup_path", path)) return nullptr;
      // An omitted options argument is a null pointer and must not reach the converter; the
      // optional then stays empty.
      if (options_obj && !py::convert_arg(options_obj, "options", options)) return nullptr;
      backup::BackupSettings settings;
      // Without options the defaults of BackupSettings stand. With them, unset fields are filled
      // in here: BackupOptions(overwrite=True) gives checkpoint true and overwrite true, and
      // BackupOptions() gives true and false.
      if (options) {
        settings.checkpoint = options->checkpoint.value_or(true);
        settings.overwrite = overwrite_of(options->overwrite);
      }
      // Read access is enough even when a checkpoint is asked for, since the handle lock only
      // guards the engine against being closed; the engine orders writers itself.
      auto r = with_engine(db, HandleAccess::Read,
                           [&](Engine& engine) { return backup::create_backup(engine, path.text, settings); });
      // Two layers can fail: an empty outer value means that the call on the handle did not go
      // through, while the inner Result carries the error of the backup itself.
      if (!r) return nullptr;
      return result_or_raise(std::move(*r));
    },
};
// Works on paths alone, with no Database handle, borrow or handle lock. Unlike create_backup it
// receives its arguments already converted, and it returns a string, not a BackupResult.
constexpr py::Method kRestoreBackup{
    .name = "restore_backup",
    .params = "backup_path, restore_path, options=None",
    .call = [](PyObject*, const py::FilePath& backup_path, const py::FilePath& restore_path,
               const std::optional<RestoreOptions>& options) -> PyObject* {
      // The test of options comes first because an empty optional must not be dereferenced; no
      // options and an unset field both end up as false.
      const bool overwrite = options && overwrite_of(options->overwrite);
      Result<std::string> r = backup::restore_backup(backup_path.text, restore_path.text, overwrite);
      if (!r) return py::raise_db_error(r.error());
      return py::to_python(*r);
    },
};
constexpr py::Method kBackupInfo{
    .name = "backup_info",
    .params = "backup_path",
    .call = [](PyObject*,
               const py::FilePath& backup_path) { return result_or_raise(backup::backup_info(backup_path.text)); },
};
// Takes the database by path, so no open handle is involved, and its options have no checkpoint
// field, unlike those of create_backup.
constexpr py::Method kCreateOfflineBackup{
    .name = "create_offline_backup",
    .params = "db_path, backup_path, options=None",
    .call =
        [](PyObject*, const py::FilePath& db_path, const py::FilePath& backup_path,
           const std::optional<OfflineBackupOptions>& options) {
          const bool overwrite = options && overwrite_of(options->overwrite);
          return result_or_raise(backup::create_offline_backup(db_path.text, backup_path.text, overwrite));
        },
};

}  // namespace

// The method descriptions are template arguments here, which is why they have to be constexpr
// objects.
PyMethodDef create_backup_def() { return py::def<py::ModuleFrame, kCreateBackup>(); }
PyMethodDef restore_backup_def() { return py::def<py::ModuleFrame, kRestoreBackup>(); }
PyMethodDef backup_info_def() { return py::def<py::ModuleFrame, kBackupInfo>(); }
PyMethodDef create_offline_backup_def() { return py::def<py::ModuleFrame, kCreateOfflineBackup>(); }

}  // namespace zentoq::bindings

namespace zentoq::py {

using namespace bindings;

// The static is built on the first call and lives until the process ends, so the returned
// reference stays valid. The field table and the repr function must belong to the same record
// type.
const RecordClassDecl<BackupOptions>& RecordTraits<BackupOptions>::decl() {
  static const RecordClassDecl<BackupOptions> s{"BackupOptions", "Options for creating a backup", kBackupFields,
                                                &backup_options_repr};
  return s;
}

const RecordClassDecl<RestoreOptions>& RecordTraits<RestoreOptions>::decl() {
  static const RecordClassDecl<RestoreOptions> s{"RestoreOptions", "Options for restoring a backup", kRestoreFields,
                                                 &restore_options_repr};
  return s;
}

const RecordClassDecl<OfflineBackupOptions>& RecordTraits<OfflineBackupOptions>::decl() {
  static const RecordClassDecl<OfflineBackupOptions> s{"OfflineBackupOptions", "Options for offline backup",
                                                       kOfflineFields, &offline_options_repr};
  return s;
}

}  // namespace zentoq::py
