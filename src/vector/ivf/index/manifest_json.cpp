/*
 * Parses the JSON text of a vector store in one forward pass, writing each value through the
 * caller's references as soon as it is read. Each record type has a table of member names;
 * json::read_record hands the callback an index into that table, and the switch on it picks the
 * destination. The nesting of the calls follows the text: manifest, fragment, row group, floats.
 * The first error stops the pass and travels up unchanged, leaving the fields read so far filled.
 * layout_fault is a separate step for a store that is already complete.
 */
#include "vector/ivf/index/manifest_json.h"

#include <array>

#include <fmt/format.h>

#include "util/json/record.h"

namespace zentoq::vector {
namespace {

using json::Reader;
using json::RecordShape;
using json::Result;

// The order is part of the format: an index here is the case number in read_manifest_json and the
// place of the value when the record is written as an array. A name moved here without its case
// would send values to the wrong field.
constexpr std::array<std::string_view, 9> kManifestFields = {"config",         "fragments",      "active_fragment_id",
                                                             "total_vectors",  "total_deleted",  "next_vector_id",
                                                             "node_to_vector", "vector_to_node", "vector_locations"};
constexpr std::array<std::string_view, 5> kConfigFields = {"dimensions", "metric", "row_group_size",
                                                           "fragment_target_size", "normalize_on_insert"};
constexpr std::array<std::string_view, 6> kFragmentFields = {
    "id", "state", "row_groups", "total_vectors", "deletion_bitmap", "deleted_count"};
constexpr std::array<std::string_view, 3> kRowGroupFields = {"id", "count", "data"};
constexpr std::array<std::string_view, 2> kLocationFields = {"fragment_id", "local_index"};
// The index found here is cast straight to DistanceMetric, so the order must stay that of the
// enum. kStates has the same tie to FragmentState.
constexpr std::array<std::string_view, 3> kMetrics = {"Cosine", "Euclidean", "DotProduct"};
constexpr std::array<std::string_view, 2> kStates = {"Active", "Sealed"};

// Joins a read and its assignment in one returnable expression. On an error `out` keeps its value,
// but the caller has already evaluated the argument that names it, so an element made by
// emplace_back or m[id] stays behind with its default value.
template <typename T>
Result<void> into(Result<T> v, T& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

Result<void> read_config(Reader& r, VectorStoreConfig& c) {
  return json::read_record(r, RecordShape{"VectorStoreConfig", kConfigFields}, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return into(r.read_u64(), c.dimensions);
      case 1: {
        auto m = json::read_unit_variant(r, kMetrics);
        if (!m) return std::unexpected(std::move(m.error()));
        c.metric = static_cast<DistanceMetric>(*m);
        return {};
      }
      case 2:
        return into(r.read_u64(), c.row_group_size);
      case 3:
        return into(r.read_u64(), c.fragment_target_size);
      default:
        return into(r.read_bool(), c.normalize_on_insert);
    }
  });
}

Result<void> read_row_group(Reader& r, RowGroup& g) {
  return json::read_record(r, RecordShape{"RowGroup", kRowGroupFields}, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return into(r.read_u64(), g.id);
      case 1:
        return into(r.read_u64(), g.count);
      default:
        // Emptied first, so the list holds just the floats of this array and not what the row
        // group held before.
        g.data.clear();
        return json::read_array(r, [&]() { return into(r.read_f32(), g.data.emplace_back()); });
    }
  });
}

Result<void> read_fragment(Reader& r, Fragment& f) {
  return json::read_record(r, RecordShape{"Fragment", kFragmentFields}, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return into(r.read_u64(), f.id);
      case 1: {
        auto s = json::read_unit_variant(r, kStates);
        if (!s) return std::unexpected(std::move(s.error()));
        f.state = static_cast<FragmentState>(*s);
        return {};
      }
      case 2:
        f.row_groups.clear();
        // The row group is appended empty and then filled in place, which avoids moving its
        // floats. The reference stays valid because parsing a row group never touches
        // f.row_groups.
        return json::read_array(r, [&]() { return read_row_group(r, f.row_groups.emplace_back()); });
      case 3:
        return into(r.read_u64(), f.total_vectors);
      case 4:
        f.deletion_bitmap.clear();
        return json::read_array(r, [&]() { return into(r.read_u32(), f.deletion_bitmap.emplace_back()); });
      default:
        return into(r.read_u64(), f.deleted_count);
    }
  });
}

Result<void> read_location(Reader& r, VectorLocation& l) {
  return json::read_record(r, RecordShape{"VectorLocation", kLocationFields}, [&](size_t i) -> Result<void> {
    return i == 0 ? into(r.read_u64(), l.fragment_id) : into(r.read_u64(), l.local_index);
  });
}

Result<void> read_id_to_id(Reader& r, std::unordered_map<uint64_t, uint64_t>& m) {
  m.clear();
  return json::read_id_map(r, [&](uint64_t id) { return into(r.read_u64(), m[id]); });
}

}  // namespace

std::optional<std::string> layout_fault(const VectorStoreConfig& config, std::span<const Fragment> fragments) {
  // Tested before the row groups, because a search divides local_index by this value and also
  // takes the remainder.
  if (config.row_group_size == 0) return "row_group_size is 0: no vector can be located";
  for (size_t f = 0; f < fragments.size(); ++f) {
    const std::vector<RowGroup>& groups = fragments[f].row_groups;
    for (size_t g = 0; g < groups.size(); ++g) {
      const RowGroup& rg = groups[g];
      uint64_t need = 0;
      // A count of 3 with 4 dimensions needs 12 floats: 10 are a fault, 15 pass. The overflow test
      // matters because a count of 2^62 with 8 dimensions would wrap to a need of 0 and pass.
      if (__builtin_mul_overflow(rg.count, config.dimensions, &need) || need > rg.data.size()) {
        // f and g are positions in the lists, not the ids stored in the fragment and the row
        // group.
        return fmt::format(
            "row group {} of fragment {} holds {} floats, fewer than its count of {} vectors of {} dimensions", g, f,
            rg.data.size(), rg.count, config.dimensions);
      }
    }
  }
  return std::nullopt;
}

json::Result<void> read_manifest_json(std::string_view text, const ManifestFields& out) {
  Reader r(text);
  auto e = json::read_record(r, RecordShape{"VectorManifest", kManifestFields}, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return read_config(r, out.config);
      case 1:
        out.fragments.clear();
        return json::read_array(r, [&]() { return read_fragment(r, out.fragments.emplace_back()); });
      case 2:
        return into(r.read_u64(), out.active_fragment_id);
      case 3:
        return into(r.read_u64(), out.total_vectors);
      case 4:
        return into(r.read_u64(), out.total_deleted);
      case 5:
        return into(r.read_u64(), out.next_vector_id);
      case 6:
        return read_id_to_id(r, out.node_to_vector);
      case 7:
        return read_id_to_id(r, out.vector_to_node);
      default:
        out.vector_locations.clear();
        // The location is read into a local and filed only once complete, so a failed entry leaves
        // no half-read location in the map.
        return json::read_id_map(r, [&](uint64_t id) {
          VectorLocation loc;
          auto e = read_location(r, loc);
          if (e) out.vector_locations[id] = loc;
          return e;
        });
    }
  });
  if (!e) return e;
  return r.finish();
}

}  // namespace zentoq::vector
