/*
 * Provides the Python classes for pages of nodes and edges, traversal hits, and export and import
 * counts. Pages and counts are boxed records: a ValueClass built from a field table supplies their
 * constructor, getters and signature, and create_object wraps a record made in C++. Iterating a
 * NodePage makes a separate iterator object with its own ids and position. Traversal hits take
 * another path, with a compact object layout, their own getters and a list of freed objects for
 * reuse, because a walk can produce very many of them. That list is shared state, and only
 * new_traversal_result and traversal_result_dealloc change it.
 */
#include "bindings/types/pages.h"

#include <fmt/format.h>

#include "bindings/py/args.h"
#include "bindings/py/borrow.h"
#include "bindings/py/class_builder.h"
#include "bindings/types/value_class.h"
#include "util/text_format.h"

namespace zentoq::bindings {
namespace {

using detail::get_field;
using detail::record_of;
using detail::repr_slot;
using py::guard;

// `position` is the index of the next id to hand out and runs from 0 to items.size(). It stays
// there at the end, so further calls keep reporting the end.
struct NodePageIterator {
  std::vector<int64_t> items;
  size_t position = 0;
};

// `count` is the number of items in this page, while `total` is the page's own field and is not
// computed here. The two wrappers below exist because repr_slot takes a function of the record
// alone.
template <typename Page>
std::string page_repr(const char* name, const Page& p) {
  return fmt::format("{}(count={}, has_more={}, total={})", name, p.items.size(), text::bool_text(p.has_more),
                     text::debug(p.total));
}

std::string node_page_repr(const NodePage& p) { return page_repr("NodePage", p); }
std::string edge_page_repr(const EdgePage& p) { return page_repr("EdgePage", p); }

// The hit, header and all in one pymalloc block of 48 bytes. Made only by
// traversal_results_to_list; no constructor, no borrow flag (it never changes). A freed
// object waiting for reuse holds the next one instead of a hit.
struct TraversalResultObject {
  PyObject_HEAD union {
    traversal::TraversalHit hit;
    TraversalResultObject* next_kept;
  };
};

// Casts without a check, so `self` must be a live TraversalResult. In a freed object the same
// bytes hold the list link.
const traversal::TraversalHit& hit_of(PyObject* self) { return reinterpret_cast<TraversalResultObject*>(self)->hit; }

// Getter slot: ids read as signed 64 bits, depth and edge type as they are.
template <auto Member>
PyObject* get_hit_field(PyObject* self, void*) {
  // The member's size picks the conversion: an 8-byte value is reread as signed, so a stored 2^64
  // - 1 comes out as -1, and a smaller one goes through unsigned long. A new 8-byte member would
  // be read as signed too. Both calls report failure by nullptr with an exception set and throw
  // nothing, so no guard is needed.
  const auto value = hit_of(self).*Member;
  if constexpr (sizeof(value) == sizeof(uint64_t)) {
    return PyLong_FromLongLong(static_cast<int64_t>(value));
  } else {
    return PyLong_FromUnsignedLong(value);
  }
}

// Casts node_id the same way as its getter, so text and attribute show the same number. The guard
// is here because formatting allocates and can throw.
PyObject* traversal_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const traversal::TraversalHit& h = hit_of(self);
    return py::Converter<std::string>::to_py(
        fmt::format("TraversalResult(node_id={}, depth={})", static_cast<int64_t>(h.node_id), h.depth));
  });
}

// Freed TraversalResult objects kept for the next results, up to 48 MiB: a walk's
// results are mostly made and dropped together, and a kept object is reused without
// pymalloc's pool set-up or the page faults of the arenas pymalloc hands back to the
// system once they empty. Used only under the interpreter lock (the module runs in one
// interpreter).
struct KeptResults {
  // 2^20 objects of 48 bytes are 50,331,648 bytes, the 48 MiB named above. If the object grows,
  // the memory kept grows with it.
  static constexpr size_t kMaxKept = size_t{1} << 20;
  TraversalResultObject* head = nullptr;
  // Equals the length of the list from `head`, so the two must change together.
  size_t count = 0;
};
KeptResults kept_results;

// A new object holding `hit`; nullptr with MemoryError.
PyObject* new_traversal_result(PyTypeObject* type, const traversal::TraversalHit& hit) {
  TraversalResultObject* obj = kept_results.head;
  if (obj) {
    // The link has to be read before the new hit is stored, since both occupy the same bytes.
    kept_results.head = obj->next_kept;
    --kept_results.count;
  } else {
    obj = static_cast<TraversalResultObject*>(PyObject_Malloc(sizeof(TraversalResultObject)));
    if (!obj) return PyErr_NoMemory();
  }
  // A reused object still has the header of its former life, so it is set up again like a fresh
  // block: reference count 1 and the type. This also takes a reference to the heap type, which
  // traversal_result_dealloc gives back.
  PyObject_Init(reinterpret_cast<PyObject*>(obj), type);
  obj->hit = hit;
  return reinterpret_cast<PyObject*>(obj);
}

void traversal_result_dealloc(PyObject* self) {
  // Read now because the type is still needed at the end, when the object is already on the list
  // or freed.
  PyTypeObject* type = Py_TYPE(self);
  auto* obj = reinterpret_cast<TraversalResultObject*>(self);
  if (kept_results.count < KeptResults::kMaxKept) {
    // Overwrites the hit without running a destructor, so TraversalHit must stay a type that needs
    // none. The list is last in, first out: after freeing A and then B, the next new object reuses
    // B.
    obj->next_kept = kept_results.head;
    kept_results.head = obj;
    ++kept_results.count;
  } else {
    PyObject_Free(self);
  }
  // Gives back the reference each instance holds on its heap type. Without it the type's count
  // would grow with every object made.
  Py_DECREF(type);
}

std::string export_repr(const ExportResult& r) {
  return fmt::format("ExportResult(node_count={}, edge_count={})", r.node_count, r.edge_count);
}

std::string import_repr(const ImportResult& r) {
  return fmt::format("ImportResult(node_count={}, edge_count={}, skipped={})", r.node_count, r.edge_count, r.skipped);
}

// The page types define no truth-value slot, so Python falls back on this length: a page without
// items is false even when has_more is true.
template <typename Page>
Py_ssize_t page_len(PyObject* self) {
  return static_cast<Py_ssize_t>(record_of<Page>(self).items.size());
}

PyObject* get_edge_items(PyObject* self, void*) {
  return guard([&]() -> PyObject* { return full_edges_to_list(record_of<EdgePage>(self).items); });
}

PyObject* node_page_iter(PyObject* self) {
  return guard([&]() -> PyObject* {
    // The iterator gets a copy of the ids, so it does not need the page to stay alive, and several
    // iterators over one page advance independently.
    return py::make_instance(node_page_iterator_type(), NodePageIterator{record_of<NodePage>(self).items, 0});
  });
}

PyObject* iterator_next(PyObject* self) {
  return guard([&]() -> PyObject* {
    // Advancing changes the iterator, so it is borrowed exclusively until the lambda returns. A
    // refused borrow must leave an exception set, because Python would take a bare nullptr for the
    // end of the iteration.
    py::ExclusiveBorrow borrow(py::borrow_flag<NodePageIterator>(self));
    if (!borrow.ok()) return nullptr;
    NodePageIterator& it = py::unbox<NodePageIterator>(self);
    // nullptr with no exception set is the end of iteration.
    if (it.position >= it.items.size()) return nullptr;
    // The position moves on once the id is handed out: after a MemoryError the next
    // call gives the same id.
    PyObject* id = PyLong_FromLongLong(it.items[it.position]);
    if (id) ++it.position;
    return id;
  });
}

// The fields with a default text follow the one without, as a Python signature does not allow a
// parameter without a default after one that has it.
constexpr detail::ValueField<NodePage> kNodePageFields[] = {
    detail::value_field<&NodePage::items>("items"),
    detail::value_field<&NodePage::next_cursor>("next_cursor", "None"),
    detail::value_field<&NodePage::has_more>("has_more", "False"),
    detail::value_field<&NodePage::total>("total", "None"),
};
// The items row is written out by hand so that reads go through get_edge_items. Its lambda
// captures nothing and so can serve as a plain function pointer.
constexpr detail::ValueField<EdgePage> kEdgePageFields[] = {
    {"items", get_edge_items,
     [](PyObject* arg, const char* name, EdgePage& out) { return py::convert_arg(arg, name, out.items); }},
    detail::value_field<&EdgePage::next_cursor>("next_cursor", "None"),
    detail::value_field<&EdgePage::has_more>("has_more", "False"),
    detail::value_field<&EdgePage::total>("total", "None"),
};
constexpr detail::ValueField<ExportResult> kExportFields[] = {
    detail::value_field<&ExportResult::node_count>("node_count"),
    detail::value_field<&ExportResult::edge_count>("edge_count"),
};
constexpr detail::ValueField<ImportResult> kImportFields[] = {
    detail::value_field<&ImportResult::node_count>("node_count"),
    detail::value_field<&ImportResult::edge_count>("edge_count"),
    detail::value_field<&ImportResult::skipped>("skipped"),
};

// These objects are template arguments of value_new and so need static storage. They must also
// stay above the slot tables and declarations, which call getset() and signature() during
// initialisation; within a file that runs in order of definition.
const detail::ValueClass<NodePage> kNodePageClass{"NodePage", kNodePageFields};
const detail::ValueClass<EdgePage> kEdgePageClass{"EdgePage", kEdgePageFields};
const detail::ValueClass<ExportResult> kExportClass{"ExportResult", kExportFields};
const detail::ValueClass<ImportResult> kImportClass{"ImportResult", kImportFields};

using Hit = traversal::TraversalHit;
PyGetSetDef kTraversalGetSet[] = {
    {"node_id", get_hit_field<&Hit::node_id>, nullptr, "The node ID that was reached", nullptr},
    {"depth", get_hit_field<&Hit::depth>, nullptr, "The depth (number of hops) from the start", nullptr},
    {"edge_src", get_hit_field<&Hit::edge_src>, nullptr, "Source node of the edge used (if any)", nullptr},
    {"edge_dst", get_hit_field<&Hit::edge_dst>, nullptr, "Destination node of the edge used (if any)", nullptr},
    {"edge_type", get_hit_field<&Hit::edge_type>, nullptr, "Edge type used (if any)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <typename R>
constexpr int box_size() {
  return static_cast<int>(sizeof(py::Box<R>));
}

const PyType_Slot kNodePageSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&detail::value_new<NodePage, kNodePageClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<NodePage>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<NodePage, node_page_repr>)},
    {Py_mp_length, reinterpret_cast<void*>(&page_len<NodePage>)},
    {Py_tp_iter, reinterpret_cast<void*>(&node_page_iter)},
    {Py_tp_getset, kNodePageClass.getset()},
};

// Unlike NodePage this class has no iterator slot, so Python code loops over `page.items`.
const PyType_Slot kEdgePageSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&detail::value_new<EdgePage, kEdgePageClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<EdgePage>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<EdgePage, edge_page_repr>)},
    {Py_mp_length, reinterpret_cast<void*>(&page_len<EdgePage>)},
    {Py_tp_getset, kEdgePageClass.getset()},
};

// iter() on an iterator returns the same object, so a loop over a partly used one goes on from its
// current position.
const PyType_Slot kIteratorSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<NodePageIterator>)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iterator_next)},
};

// Instances are not py::Box objects, so box_dealloc must not be used here. The dealloc has to
// match the allocation in new_traversal_result.
const PyType_Slot kTraversalSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&traversal_result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&traversal_repr)},
    {Py_tp_getset, kTraversalGetSet},
};

const PyType_Slot kExportSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&detail::value_new<ExportResult, kExportClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<ExportResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<ExportResult, export_repr>)},
    {Py_tp_getset, kExportClass.getset()},
};

const PyType_Slot kImportSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&detail::value_new<ImportResult, kImportClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<ImportResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<ImportResult, import_repr>)},
    {Py_tp_getset, kImportClass.getset()},
};

const py::ClassDecl kNodePageSpec{"NodePage", kNodePageClass.signature(), "Page of node IDs (cursor-based pagination)",
                                  box_size<NodePage>(), kNodePageSlots};
const py::ClassDecl kEdgePageSpec{"EdgePage", kEdgePageClass.signature(), "Page of edges (cursor-based pagination)",
                                  box_size<EdgePage>(), kEdgePageSlots};
const py::ClassDecl kIteratorSpec{"NodePageIterator", nullptr, "Iterator for NodePage", box_size<NodePageIterator>(),
                                  kIteratorSlots};
// The size must be that of the struct new_traversal_result allocates.
const py::ClassDecl kTraversalSpec{"TraversalResult", nullptr, "A single result from a traversal",
                                   static_cast<int>(sizeof(TraversalResultObject)), kTraversalSlots};
const py::ClassDecl kExportSpec{"ExportResult", kExportClass.signature(), "Export result information",
                                box_size<ExportResult>(), kExportSlots};
const py::ClassDecl kImportSpec{"ImportResult", kImportClass.signature(), "Import result information",
                                box_size<ImportResult>(), kImportSlots};

}  // namespace

PyTypeObject* node_page_type() {
  static py::TypeCell cell;
  return cell.get(kNodePageSpec);
}
PyTypeObject* edge_page_type() {
  static py::TypeCell cell;
  return cell.get(kEdgePageSpec);
}
PyTypeObject* node_page_iterator_type() {
  static py::TypeCell cell;
  return cell.get(kIteratorSpec);
}
PyTypeObject* traversal_result_type() {
  static py::TypeCell cell;
  return cell.get(kTraversalSpec);
}
PyTypeObject* export_result_type() {
  static py::TypeCell cell;
  return cell.get(kExportSpec);
}
PyTypeObject* import_result_type() {
  static py::TypeCell cell;
  return cell.get(kImportSpec);
}

// The page records own vectors and are moved into their objects, which avoids copying the items.
PyObject* NodePage::create_object(NodePage r) { return py::make_instance(node_page_type(), std::move(r)); }
PyObject* EdgePage::create_object(EdgePage r) { return py::make_instance(edge_page_type(), std::move(r)); }
PyObject* ExportResult::create_object(ExportResult r) { return py::make_instance(export_result_type(), r); }
PyObject* ImportResult::create_object(ImportResult r) { return py::make_instance(import_result_type(), r); }

PyObject* traversal_results_to_list(std::span<const traversal::TraversalHit> hits) {
  PyTypeObject* type = traversal_result_type();
  // The type is fetched once for the whole list. A null type has to stop here, because
  // PyObject_Init needs a real one.
  if (!type) return nullptr;
  // Each object copies its hit, so the memory behind the span is needed only during this call.
  return detail::list_of(hits.size(), [&](size_t i) { return new_traversal_result(type, hits[i]); });
}

}  // namespace zentoq::bindings
