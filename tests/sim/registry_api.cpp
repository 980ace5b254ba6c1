// The project's container registry as the API names it, and the registry tokens it issues. The
// registry itself is a real one that the tests start; only its host comes from here.
#include "platform/registry.hpp"
#include "world.hpp"

namespace kelto::sim {
namespace {

const JsonValue& registry_seed(const World& world) {
  static const JsonValue k_none = JsonValue::object();
  const JsonValue* seeded = json_at(world.seed, "/registry");
  return seeded != nullptr && seeded->is_object() ? *seeded : k_none;
}

Reply project_registry(World& world, const Call& call) {
  if (find_project(world, call.params[0]) == nullptr) {
    return detail_reply(404, "project not found");
  }
  JsonValue spec = JsonValue::object();
  if (const auto domain = str_at(registry_seed(world), "/domain")) {
    spec["domain"] = *domain;
  }
  return json_reply(200, {{"metadata", {{"id", "registry"}}}, {"spec", spec}});
}

// HTTP Basic with the user "_token" and any accepted API token as the password.
Reply registry_token(World& world, const Call& call) {
  for (const auto& [token, identity] : world.tokens.items()) {
    if (call.authorization == basic_credentials("_token", token)) {
      const JsonValue& seed = registry_seed(world);
      if (const JsonValue* answer = json_at(seed, "/token_answer")) {
        return json_reply(200, *answer);
      }
      return json_reply(200, {{"token", str_at(seed, "/token").value_or("registry-token")}});
    }
  }
  return detail_reply(401, "invalid registry credentials");
}

const RouteTable k_routes{{
    {"GET", "/v1/projects/{}/registry", project_registry},
    {"GET", "/v1/registry/token", registry_token, false},
}};

} // namespace
} // namespace kelto::sim
