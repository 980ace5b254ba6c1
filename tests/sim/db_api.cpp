// Managed databases: the service catalog, service instances that converge to Ready over GETs,
// their private endpoints, and the credential secret the platform writes once one is ready.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "secrets_api.hpp"
#include "world.hpp"

namespace kelto::sim {
namespace {

// One seeded or ordered resource as {"project", "object"}, the object in the API's shape.
JsonValue placed(const JsonValue& item) {
  // Reshapes a seed item that has top-level id, project, spec and status. Missing strings become
  // empty, and missing spec or status become empty objects. For example,
  // {"id":"svc_a","project":"p1"} becomes
  // {"project":"p1","object":{"metadata":{"id":"svc_a"},"spec":{},"status":{}}}.
  JsonValue object = {{"metadata", {{"id", str_at(item, "/id").value_or("")}}},
                      {"spec", item.contains("spec") ? item["spec"] : JsonValue::object()},
                      {"status", item.contains("status") ? item["status"] : JsonValue::object()}};
  return {{"project", str_at(item, "/project").value_or("")}, {"object", std::move(object)}};
}

// Returns a copy of the array at `pointer`, or an empty array when the seed lacks it or holds a
// non-array there, so callers can loop without checks.
JsonValue seeded_list(const World& world, std::string_view pointer) {
  const JsonValue* list = json_at(world.seed, pointer);
  return list != nullptr && list->is_array() ? *list : JsonValue::array();
}

// world.state["db"]: {"catalog": [...], "instances": [{"project", "object", "polls"}],
// "endpoints": [{"project", "object"}], "next": N}, made from the seed's "db" member on first use.
JsonValue& db_state(World& world) {
  // Built only while the member is null; later calls return the stored state, so later seed edits
  // are not seen. Catalog entries keep only the object, with no project. "next" starts one past
  // what highest_numbered_id reports for the seeded "ep_" ids. Both endpoint ids and addresses
  // draw from it.
  JsonValue& state = world.state["db"];
  if (state.is_null()) {
    state = {{"catalog", JsonValue::array()},
             {"instances", JsonValue::array()},
             {"endpoints", JsonValue::array()},
             {"next", highest_numbered_id(seeded_list(world, "/db/endpoints"), "/id", "ep_") + 1}};
    for (const JsonValue& item : seeded_list(world, "/db/catalog")) {
      state["catalog"].push_back(placed(item)["object"]);
    }
    for (const JsonValue& item : seeded_list(world, "/db/instances")) {
      state["instances"].push_back(placed(item));
    }
    for (const JsonValue& item : seeded_list(world, "/db/endpoints")) {
      state["endpoints"].push_back(placed(item));
    }
  }
  return state;
}

// How the provisioning of the database `name` ends, from the seed's `db.simulate.NAME`:
// `outcome` "ready" (default), "fail" (with `message`) or "no_address" (Ready, but its endpoint
// never gets an address); `pending_polls` GETs answer "Provisioning" first (default 1).
struct Provisioning {
  std::string outcome;
  std::string message;
  // Matches the default provisioning_of applies when the seed gives no pending_polls.
  std::int64_t pending_polls = 1;
};

// Reads the seed afresh on every call rather than caching it in db_state, and applies defaults to
// a name absent from `db.simulate`. The default message matters only when the outcome is "fail".
Provisioning provisioning_of(const World& world, const std::string& name) {
  const JsonValue* settings = json_at(world.seed, "/db/simulate");
  JsonValue simulate = settings != nullptr && settings->is_object() && settings->contains(name)
                           ? (*settings)[name]
                           : JsonValue::object();
  return Provisioning{
      .outcome = str_at(simulate, "/outcome").value_or("ready"),
      .message = str_at(simulate, "/message").value_or("no capacity left for this plan"),
      .pending_polls = i64_at(simulate, "/pending_polls").value_or(1),
  };
}

// Both project and id must match, so the same id in another project is not found. The pointer
// points into the instances array; a later push_back or delete_instance's replacement of that
// array leaves it dangling.
JsonValue* find_instance(World& world, std::string_view project, std::string_view id) {
  for (JsonValue& item : db_state(world)["instances"]) {
    if (item["project"] == project && str_at(item, "/object/metadata/id") == id) {
      return &item;
    }
  }
  return nullptr;
}

// Provisioning and Failed instances are never addressable; a "no_address" outcome stays
// unaddressable even once Ready.
bool addressable(const World& world, const JsonValue& instance) {
  const std::string name = str_at(instance, "/object/spec/name").value_or("");
  return str_at(instance, "/object/status/phase") == "Ready" &&
         provisioning_of(world, name).outcome != "no_address";
}

// Gives `endpoint` an address when its instance can be reached.
void assign_address(World& world, const JsonValue& instance, JsonValue& endpoint) {
  // An existing vip is kept, so each endpoint is addressed at most once, whether at creation or
  // when its instance turns Ready, whichever comes later.
  if (!addressable(world, instance) || str_at(endpoint, "/object/status/vip")) {
    return;
  }
  JsonValue& state = db_state(world);
  const std::int64_t number = take_next_number(state);
  endpoint["object"]["status"]["vip"] = fmt::format("10.96.0.{}", number);
}

// The URI the platform stores in the credential secret of a ready instance.
std::string connection_uri(World& world, const JsonValue& instance) {
  const std::string project = instance["project"].get<std::string>();
  const std::string id = str_at(instance, "/object/metadata/id").value_or("");
  const std::string name = str_at(instance, "/object/spec/name").value_or("");
  std::string engine = "postgres";
  for (const JsonValue& offering : db_state(world)["catalog"]) {
    if (str_at(offering, "/metadata/id") == str_at(instance, "/object/spec/offering")) {
      engine = str_at(offering, "/spec/name").value_or(engine);
    }
  }
  std::string host = name;
  for (const JsonValue& endpoint : db_state(world)["endpoints"]) {
    if (endpoint["project"] == project && str_at(endpoint, "/object/spec/instance") == id) {
      host = str_at(endpoint, "/object/status/vip").value_or(host);
      break;
    }
  }
  return fmt::format("{}://{}:pw-{}@{}/{}", engine, name, id, host, name);
}

// Moves the instance's provisioning on by one GET.
void advance(World& world, JsonValue& instance) {
  // Only "Provisioning" moves, so once an instance is Ready or Failed, later GETs return it
  // unchanged.
  if (str_at(instance, "/object/status/phase") != "Provisioning") {
    return;
  }
  // `polls` counts the earlier GETs. With pending_polls 1, the first GET sees 0 and stays
  // Provisioning; the second sees 1 and settles. With pending_polls 0, the first GET settles it.
  // Seeded instances without "polls" start at 0.
  const std::int64_t polls = i64_at(instance, "/polls").value_or(0);
  instance["polls"] = polls + 1;
  const std::string name = str_at(instance, "/object/spec/name").value_or("");
  const Provisioning provisioning = provisioning_of(world, name);
  if (polls < provisioning.pending_polls) {
    return;
  }
  JsonValue& status = instance["object"]["status"];
  // A failed instance gets no endpoint addresses and no credential secret.
  if (provisioning.outcome == "fail") {
    status["phase"] = "Failed";
    status["status_message"] = provisioning.message;
    return;
  }
  // Addresses are assigned before connection_uri runs, so the stored URI carries the new vip.
  // Under "no_address", assign_address does nothing and the host falls back to the name.
  status["phase"] = "Ready";
  const std::string project = instance["project"].get<std::string>();
  const std::string id = str_at(instance, "/object/metadata/id").value_or("");
  for (JsonValue& endpoint : db_state(world)["endpoints"]) {
    if (endpoint["project"] == project && str_at(endpoint, "/object/spec/instance") == id) {
      assign_address(world, instance, endpoint);
    }
  }
  // The secret "svc-NAME" is written again only if the instance returns to Provisioning, which
  // nothing here does; delete_instance removes it.
  put_secret(world, project, fmt::format("svc-{}", name),
             {{"uri", connection_uri(world, instance)}});
}

// With `instance` empty, every endpoint of the project is listed; otherwise only those whose
// spec.instance equals it.
JsonValue endpoints_of(World& world, std::string_view project,
                       std::optional<std::string_view> instance) {
  JsonValue list = JsonValue::array();
  for (const JsonValue& endpoint : db_state(world)["endpoints"]) {
    if (endpoint["project"] == project &&
        (!instance || str_at(endpoint, "/object/spec/instance") == *instance)) {
      list.push_back(endpoint["object"]);
    }
  }
  return list;
}

// Every existing project sees the same catalog.
Reply list_catalog(World& world, const Call& call) {
  if (find_project(world, call.params[0]) == nullptr) {
    return not_found("project", call.params[0]);
  }
  return json_reply(200, db_state(world)["catalog"]);
}

// Listing does not call advance, so only a GET of the instance itself moves its phase.
Reply list_instances(World& world, const Call& call) {
  const std::string& project = call.params[0];
  if (find_project(world, project) == nullptr) {
    return not_found("project", project);
  }
  JsonValue list = JsonValue::array();
  for (const JsonValue& item : db_state(world)["instances"]) {
    if (item["project"] == project) {
      list.push_back(item["object"]);
    }
  }
  return json_reply(200, std::move(list));
}

Reply order_instance(World& world, const Call& call) {
  const std::string& project = call.params[0];
  if (find_project(world, project) == nullptr) {
    return not_found("project", project);
  }
  const auto name = str_at(call.body, "/spec/name");
  const auto offering = str_at(call.body, "/spec/offering");
  const JsonValue* params = json_at(call.body, "/spec/params");
  // Name must be a non-empty string, and offering and plan must be strings. Params may be absent
  // but must be an object when given, although the message does not mention them.
  if (!name || name->empty() || !offering || !str_at(call.body, "/spec/plan") ||
      (params != nullptr && !params->is_object())) {
    return detail_reply(422, "spec.name, spec.offering and spec.plan are required");
  }
  JsonValue& state = db_state(world);
  // The offering must equal the metadata id of a catalog entry.
  const bool known =
      std::any_of(state["catalog"].begin(), state["catalog"].end(),
                  [&](const JsonValue& o) { return str_at(o, "/metadata/id") == offering; });
  if (!known) {
    return detail_reply(422, fmt::format("unknown offering '{}'", *offering));
  }
  // Names are unique per project only; the same name may be reused in another project.
  for (const JsonValue& item : state["instances"]) {
    if (item["project"] == project && str_at(item, "/object/spec/name") == name) {
      return detail_reply(409, fmt::format("service instance '{}' already exists", *name));
    }
  }
  // Every character that is not a letter or digit becomes '-', so "my_db.1" gives the id
  // "svc_my-db-1".
  std::string id = "svc_";
  for (const char c : *name) {
    id += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '-';
  }
  // The request's whole spec is stored as sent. The instance starts Provisioning with no polls,
  // and the POST itself does not advance it.
  JsonValue instance = {{"project", project},
                        {"polls", 0},
                        {"object",
                         {{"metadata", {{"id", id}}},
                          {"spec", call.body["spec"]},
                          {"status", {{"phase", "Provisioning"}}}}}};
  state["instances"].push_back(instance);
  return json_reply(201, instance["object"]);
}

Reply get_instance(World& world, const Call& call) {
  JsonValue* instance = find_instance(world, call.params[0], call.params[1]);
  if (instance == nullptr) {
    return not_found("service instance", call.params[1]);
  }
  // Each GET advances one step before answering, so the reply already shows the new phase.
  advance(world, *instance);
  return json_reply(200, (*instance)["object"]);
}

Reply patch_instance(World& world, const Call& call) {
  JsonValue* instance = find_instance(world, call.params[0], call.params[1]);
  if (instance == nullptr) {
    return not_found("service instance", call.params[1]);
  }
  const JsonValue* params = json_at(call.body, "/spec/params");
  if (params == nullptr || !params->is_object()) {
    return detail_reply(422, "spec.params must be an object");
  }
  // A non-object params is replaced by {} first so merge_patch can apply. Under JSON merge patch,
  // null removes a key: current {"size":1,"tier":"a"} patched with {"tier":null,"size":2} becomes
  // {"size":2}. The phase is untouched.
  JsonValue& current = (*instance)["object"]["spec"]["params"];
  if (!current.is_object()) {
    current = JsonValue::object();
  }
  current.merge_patch(*params);
  return json_reply(200, (*instance)["object"]);
}

Reply delete_instance(World& world, const Call& call) {
  const std::string& project = call.params[0];
  JsonValue* instance = find_instance(world, project, call.params[1]);
  if (instance == nullptr) {
    return not_found("service instance", call.params[1]);
  }
  // The name and the reply are taken before the arrays are replaced, since `instance` dangles
  // afterwards.
  const std::string name = str_at(*instance, "/object/spec/name").value_or("");
  const JsonValue answer = {{"metadata", (*instance)["object"]["metadata"]},
                            {"status", {{"phase", "Deleting"}}}};
  JsonValue& state = db_state(world);
  // The instance and every endpoint naming it are removed at once, then its "svc-NAME" secret. The
  // 202 still says "Deleting", although it is already gone from every list.
  const auto belongs = [&](const JsonValue& item, std::string_view pointer) {
    return item["project"] == project && str_at(item, pointer) == call.params[1];
  };
  JsonValue kept_instances = JsonValue::array();
  for (const JsonValue& item : state["instances"]) {
    if (!belongs(item, "/object/metadata/id")) {
      kept_instances.push_back(item);
    }
  }
  JsonValue kept_endpoints = JsonValue::array();
  for (const JsonValue& item : state["endpoints"]) {
    if (!belongs(item, "/object/spec/instance")) {
      kept_endpoints.push_back(item);
    }
  }
  state["instances"] = std::move(kept_instances);
  state["endpoints"] = std::move(kept_endpoints);
  drop_secret(world, project, fmt::format("svc-{}", name));
  return json_reply(202, answer);
}

Reply list_instance_endpoints(World& world, const Call& call) {
  if (find_instance(world, call.params[0], call.params[1]) == nullptr) {
    return not_found("service instance", call.params[1]);
  }
  return json_reply(200, endpoints_of(world, call.params[0], call.params[1]));
}

Reply create_endpoint(World& world, const Call& call) {
  const std::string& project = call.params[0];
  JsonValue* instance = find_instance(world, project, call.params[1]);
  if (instance == nullptr) {
    return not_found("service instance", call.params[1]);
  }
  const auto network = str_at(call.body, "/spec/network");
  // The network must be one of `world.networks` whose parent is this project and whose metadata id
  // matches.
  const bool known =
      network && std::any_of(world.networks.begin(), world.networks.end(), [&](const Entry& entry) {
        return entry.parent == project && str_at(entry.object, "/metadata/id") == network;
      });
  if (!known) {
    return detail_reply(422, "spec.network must name a network of the project");
  }
  JsonValue& state = db_state(world);
  // The endpoint id and, via assign_address, its vip each call take_next_number on the same state,
  // so ids and address octets share one sequence.
  const std::int64_t number = take_next_number(state);
  JsonValue spec = call.body["spec"];
  // The path's instance id overrides any spec.instance in the body.
  spec["instance"] = call.params[1];
  JsonValue endpoint = {{"project", project},
                        {"object",
                         {{"metadata", {{"id", fmt::format("ep_{}", number)}}},
                          {"spec", std::move(spec)},
                          {"status", JsonValue::object()}}}};
  // Addressed before being stored, so a Ready instance's endpoint is returned with its vip;
  // otherwise advance adds one when the instance turns Ready.
  assign_address(world, *instance, endpoint);
  state["endpoints"].push_back(endpoint);
  return json_reply(201, endpoint["object"]);
}

Reply list_project_endpoints(World& world, const Call& call) {
  if (find_project(world, call.params[0]) == nullptr) {
    return not_found("project", call.params[0]);
  }
  return json_reply(200, endpoints_of(world, call.params[0], std::nullopt));
}

// Every path is scoped by project id; the instance routes also take the instance id as the second
// parameter.
const RouteTable k_routes{{
    {"GET", "/v1/projects/{}/service-catalog", list_catalog},
    {"GET", "/v1/projects/{}/service-instances", list_instances},
    {"POST", "/v1/projects/{}/service-instances", order_instance},
    {"GET", "/v1/projects/{}/service-instances/{}", get_instance},
    {"PATCH", "/v1/projects/{}/service-instances/{}", patch_instance},
    {"DELETE", "/v1/projects/{}/service-instances/{}", delete_instance},
    {"GET", "/v1/projects/{}/service-instances/{}/endpoints", list_instance_endpoints},
    {"POST", "/v1/projects/{}/service-instances/{}/endpoints", create_endpoint},
    {"GET", "/v1/projects/{}/service-endpoints", list_project_endpoints},
}};

} // namespace
} // namespace kelto::sim
