/*
 * Defines the Python classes for vector search in two ways. The option classes IvfConfig, PqConfig
 * and SearchOptions are declared by a table of fields and a repr function, joined in the
 * RecordClassDecl that RecordTraits returns and RecordClass works from. The output classes
 * SearchResult and IvfStats are assembled by hand from getter and slot tables, have no constructor
 * slot, and are filled from C++ through create_list and create_object. Both kinds format their
 * repr from the record with the helpers here.
 */
#include "bindings/types/vector_options.h"

#include <cmath>

#include <fmt/format.h>

#include "bindings/py/class_builder.h"
#include "bindings/types/value_class.h"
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

// The defaults quoted in these texts are documentation only; editing a text does not change the
// value used.
constexpr Field<IvfConfig> kIvfConfigFields[] = {
    field<&IvfConfig::n_clusters>("n_clusters", "Number of clusters (default: 100)"),
    field<&IvfConfig::n_probe>("n_probe", "Number of clusters to probe during search (default: 10)"),
    field<&IvfConfig::metric>("metric", "Distance metric (\"cosine\", \"euclidean\", \"dot_product\")"),
};

// As an example of the even split, 128 dimensions with 16 subspaces leave 8 dimensions in each.
constexpr Field<PqConfig> kPqConfigFields[] = {
    field<&PqConfig::num_subspaces>("num_subspaces", "Number of subspaces (must divide dimensions evenly)"),
    field<&PqConfig::num_centroids>("num_centroids", "Number of centroids per subspace (default: 256)"),
    field<&PqConfig::max_iterations>("max_iterations", "Max k-means iterations for training (default: 25)"),
};

constexpr Field<SearchOptions> kSearchOptionsFields[] = {
    field<&SearchOptions::n_probe>("n_probe", "Number of clusters to probe (overrides index default)"),
    field<&SearchOptions::threshold>("threshold", "Minimum similarity threshold (0-1)"),
};

// Fields go through text::debug rather than straight to fmt, so that function decides how each
// value is spelled.
std::string ivf_config_repr(const IvfConfig& c) {
  return fmt::format("IvfConfig(n_clusters={}, n_probe={}, metric={})", debug(c.n_clusters), debug(c.n_probe),
                     debug(c.metric));
}

// max_iterations is left out of the text form.
std::string pq_config_repr(const PqConfig& c) {
  return fmt::format("PqConfig(num_subspaces={}, num_centroids={})", debug(c.num_subspaces), debug(c.num_centroids));
}

std::string search_options_repr(const SearchOptions& o) {
  return fmt::format("SearchOptions(n_probe={}, threshold={})", debug(o.n_probe), debug(o.threshold));
}

// Four digits after the point; NaN and the infinities as NaN, inf, -inf.
std::string fixed4(double v) {
  // Must come before the formatting below: fmt would write nan in lower case and could add a sign.
  if (std::isnan(v)) return "NaN";
  // An infinity has no digits to round, so only its sign is looked at.
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Rounds rather than cuts: 0.98766 becomes 0.9877. Small negative values keep their sign, so
  // -0.00001 becomes -0.0000.
  return fmt::format("{:.4f}", v);
}

// vector_id is left out. Because of the rounding, two results that differ only beyond the fourth
// digit look alike here; the getters return the unrounded numbers.
std::string search_result_repr(const SearchResult& r) {
  return fmt::format("SearchResult(node_id={}, distance={}, similarity={})", r.node_id, fixed4(r.distance),
                     fixed4(r.similarity));
}

// Shows three of the seven fields; the average, the empty count and the size limits are reachable
// only as properties.
std::string ivf_stats_repr(const IvfStats& s) {
  return fmt::format("IvfStats(trained={}, n_clusters={}, total_vectors={})", text::bool_text(s.trained), s.n_clusters,
                     s.total_vectors);
}

using R = SearchResult;
// The third column is the setter; being null, it makes assignment from Python raise
// AttributeError. The null row at the end stops CPython's scan.
PyGetSetDef kResultGetSet[] = {
    {"vector_id", get_field<R, &R::vector_id>, nullptr, "Vector ID", nullptr},
    {"node_id", get_field<R, &R::node_id>, nullptr, "Associated node ID", nullptr},
    {"distance", get_field<R, &R::distance>, nullptr, "Distance from query", nullptr},
    {"similarity", get_field<R, &R::similarity>, nullptr, "Similarity score (0-1, higher is more similar)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

using S = IvfStats;
// Every figure is read as stored, the average included: nothing is derived from total_vectors and
// n_clusters at this point.
PyGetSetDef kStatsGetSet[] = {
    {"trained", get_field<S, &S::trained>, nullptr, "Whether the index is trained", nullptr},
    {"n_clusters", get_field<S, &S::n_clusters>, nullptr, "Number of clusters", nullptr},
    {"total_vectors", get_field<S, &S::total_vectors>, nullptr, "Total vectors in the index", nullptr},
    {"avg_vectors_per_cluster", get_field<S, &S::avg_vectors_per_cluster>, nullptr, "Average vectors per cluster",
     nullptr},
    {"empty_cluster_count", get_field<S, &S::empty_cluster_count>, nullptr, "Number of empty clusters", nullptr},
    {"min_cluster_size", get_field<S, &S::min_cluster_size>, nullptr, "Minimum cluster size", nullptr},
    {"max_cluster_size", get_field<S, &S::max_cluster_size>, nullptr, "Maximum cluster size", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The record type given to box_dealloc, repr_slot and the sizeof in the declaration has to be the
// same one, or the box is read and destroyed as the wrong type.
const PyType_Slot kResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<R>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<R, search_result_repr>)},
    {Py_tp_getset, kResultGetSet},
};

const PyType_Slot kStatsSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<S>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<S, ivf_stats_repr>)},
    {Py_tp_getset, kStatsGetSet},
};

const py::ClassDecl kResultSpec{"SearchResult", nullptr, "Result of a vector search",
                                static_cast<int>(sizeof(py::Box<R>)), kResultSlots};
const py::ClassDecl kStatsSpec{"IvfStats", nullptr, "Statistics for IVF index", static_cast<int>(sizeof(py::Box<S>)),
                               kStatsSlots};

}  // namespace

// These three types come from RecordClass, which relies on the RecordTraits specialisations at the
// end of the file.
PyTypeObject* ivf_config_type() { return RecordClass<IvfConfig>::type(); }
PyTypeObject* pq_config_type() { return RecordClass<PqConfig>::type(); }
PyTypeObject* search_options_type() { return RecordClass<SearchOptions>::type(); }

PyTypeObject* search_result_type() {
  static py::TypeCell cell;
  return cell.get(kResultSpec);
}

PyTypeObject* ivf_stats_type() {
  static py::TypeCell cell;
  return cell.get(kStatsSpec);
}

// Consumes the records and keeps their order, so three results give a list of three with the first
// one at index 0. An empty vector gives an empty list, not None. If the type cannot be built or an
// object cannot be made, the result is nullptr and no partial list is returned.
PyObject* SearchResult::create_list(std::vector<SearchResult> records) {
  return detail::records_to_list(search_result_type(), std::move(records));
}

PyObject* IvfStats::create_object(IvfStats record) { return py::make_instance(ivf_stats_type(), record); }

}  // namespace zentoq::bindings

namespace zentoq::py {

using namespace bindings;

// The declaration is a function-local static: it is built once, on first call, and the returned
// reference stays valid for the rest of the process. The field table is constexpr, so it is ready
// however early that call comes.
const RecordClassDecl<IvfConfig>& RecordTraits<IvfConfig>::decl() {
  static const RecordClassDecl<IvfConfig> s{"IvfConfig", "Configuration for IVF index", kIvfConfigFields,
                                            &ivf_config_repr};
  return s;
}

const RecordClassDecl<PqConfig>& RecordTraits<PqConfig>::decl() {
  static const RecordClassDecl<PqConfig> s{"PqConfig", "Configuration for Product Quantization", kPqConfigFields,
                                           &pq_config_repr};
  return s;
}

// A new option needs its row in kSearchOptionsFields to be visible to Python, and a change in
// search_options_repr if it should appear in the text form.
const RecordClassDecl<SearchOptions>& RecordTraits<SearchOptions>::decl() {
  static const RecordClassDecl<SearchOptions> s{"SearchOptions", "Options for vector search", kSearchOptionsFields,
                                                &search_options_repr};
  return s;
}

}  // namespace zentoq::py
