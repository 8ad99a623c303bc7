// The export-document reader on arbitrary bytes: no crash, nesting bounded by the
// reader's depth limit, every failure with a message and a position, and every property
// of a document that reads converts to a value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/export_reader.h"
#include "backup/import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = zentoq::backup::parse_export_document(text);
  if (!doc) {
    if (doc.error().message.empty() || doc.error().position.line == 0) std::abort();
    return 0;
  }
  for (const auto& n : doc->nodes) {
    for (const auto& [name, prop] : n.props) (void)zentoq::backup::import_value(prop);
  }
  for (const auto& e : doc->edges) {
    // An edge's table indexes name entries the document holds.
    if (e.etype_name > doc->etype_names.size() || e.props > doc->edge_props.size()) std::abort();
    for (const auto& [name, prop] : doc->props_of(e)) (void)zentoq::backup::import_value(prop);
  }
  return 0;
}
