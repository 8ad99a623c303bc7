// The in-memory side of a name definition record: the name goes into its dictionary and
// into the delta (so the next checkpoint writes it). Used by replay at open and by the
// get-or-create of a new name right after its record is logged, so both define a name
// the same way.
#pragma once

#include <string>
#include <utility>

#include "core/delta/delta_state.h"
#include "core/schema/schema_dictionary.h"
#include "core/single_file/name_registry.h"
#include "core/wal/visit.h"

namespace zentoq {

class NameDefiner : public WalRecordHandler {
 public:
  // The caller holds the delta lock for writing (or is open, before anyone else can
  // reach the engine).
  NameDefiner(NameRegistry& names, DeltaState& delta)
      : labels_(names.labels()), etypes_(names.etypes()), propkeys_(names.propkeys()), delta_(delta) {}

  void define_label(uint32_t id, std::string&& name) override {
    labels_.insert(id, name);
    delta_.define_label(id, std::move(name));
  }
  void define_etype(uint32_t id, std::string&& name) override {
    etypes_.insert(id, name);
    delta_.define_etype(id, std::move(name));
  }
  void define_propkey(uint32_t id, std::string&& name) override {
    propkeys_.insert(id, name);
    delta_.define_propkey(id, std::move(name));
  }

 protected:
  SchemaDictionary& labels_;
  SchemaDictionary& etypes_;
  SchemaDictionary& propkeys_;
  DeltaState& delta_;
};

}  // namespace zentoq
