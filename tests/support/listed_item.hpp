#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace kelto::test {

// One item of a platform list: `spec.name` and `metadata.id`, each left out when none.
inline JsonValue listed_item(const std::optional<std::string>& name,
                             const std::optional<std::string>& id) {
  JsonValue value = JsonValue::object();
  if (name) {
    value["spec"]["name"] = *name;
  }
  if (id) {
    value["metadata"]["id"] = *id;
  }
  return value;
}

} // namespace kelto::test
