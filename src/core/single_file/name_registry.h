// NameRegistry: the engine's three name dictionaries (labels, edge types, property keys)
// and the lock that gives a new name exactly one id.
//
// Lookups take only a dictionary's own lock (core/schema/schema_dictionary.h). A new
// name is defined under the definition lock (rank 2 of util/lock_rank.h: after the
// checkpoint run lock and the commit gate, before every other engine lock), around its
// second check, its id and the write that makes it durable.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "core/schema/schema_dictionary.h"
#include "util/ranked_mutex.h"

namespace zentoq {

class NameRegistry {
 public:
  NameRegistry() = default;
  NameRegistry(const NameRegistry&) = delete;
  NameRegistry& operator=(const NameRegistry&) = delete;

  SchemaDictionary& labels() { return labels_; }
  SchemaDictionary& etypes() { return etypes_; }
  SchemaDictionary& propkeys() { return propkeys_; }
  const SchemaDictionary& labels() const { return labels_; }
  const SchemaDictionary& etypes() const { return etypes_; }
  const SchemaDictionary& propkeys() const { return propkeys_; }

  // The id of `name` in `dict` (one of this registry's). A name still unknown under the
  // definition lock gets a new id, which define(id) logs and inserts; the id is never
  // given back, also when define fails.
  template <typename Define>
  Result<uint32_t> get_or_define(SchemaDictionary& dict, std::string_view name, Define&& define) {
    MutexLock dl(definition_mu_);
    if (auto id = dict.get_id(name)) return *id;
    ZQ_TRY_ASSIGN(const uint32_t id, dict.draw_id());
    ZQ_TRY(std::forward<Define>(define)(id));
    return id;
  }

 private:
  RankedMutex definition_mu_{LockRank::NameDefinition};
  // Each with its own locks and its next-id counter.
  SchemaDictionary labels_{"label"};
  SchemaDictionary etypes_{"edge type"};
  SchemaDictionary propkeys_{"property key"};
};

}  // namespace zentoq
