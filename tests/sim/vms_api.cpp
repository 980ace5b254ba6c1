// Virtual machines and what creating one needs: instance types, image templates, volumes and
// security groups; power orders that converge over polls, archive, migration, and consoles served
// by the websocket listener in console_listener.cpp.
#include <algorithm>

#include <fmt/format.h>

#include "console_listener.hpp"
#include "world.hpp"

namespace kelto::sim {
namespace {

// The catalogs a seed gives are answered exactly as given, so a test can hand out odd shapes.
JsonValue seed_member(const World& world, const char* key, JsonValue fallback) {
  // Answers the seed's member exactly as stored when the seed is an object that has `key`;
  // otherwise `fallback`, so a seed without catalogs still answers with an empty list or object.
  return world.seed.is_object() && world.seed.contains(key) ? world.seed[key] : fallback;
}

// The seed member is an object keyed by project id; a project missing from it, or a member that is
// not an object, gives an empty array. Callers check first that the project exists, so an empty
// answer never hides a 404.
JsonValue per_project(const World& world, const char* key, const std::string& project) {
  const JsonValue all = seed_member(world, key, JsonValue::object());
  return all.is_object() && all.contains(project) ? all[project] : JsonValue::array();
}

// Number of GETs that keep showing the transitional phase after a power order, 1 by default;
// negative seed values clamp to 0, so with -3 the very first GET settles the VM.
std::int64_t convergence_polls(const World& world) {
  return std::max<std::int64_t>(0, i64_at(world.seed, "/vm_convergence").value_or(1));
}

// The state of this file: {"vms": [record…], "volumes": [record…], "counter": N}; a record is
// {"project", "object", …bookkeeping}.
JsonValue& state(World& world) {
  // Built on the first call that touches VMs or volumes and stored in `world.state`; every later
  // call gets the same object, so changes made by handlers last across requests.
  if (!world.state.contains("vms")) {
    JsonValue vms = JsonValue::array();
    for (const JsonValue& item : seed_member(world, "vms", JsonValue::array())) {
      // A seeded VM without `status.phase` takes its `spec.desiredState`, else Running, and it
      // gets no `polls_left`, so `advance` leaves it as seeded.
      JsonValue status = item.contains("status") ? item["status"] : JsonValue::object();
      if (!status.contains("phase")) {
        status["phase"] = str_at(item, "/spec/desiredState").value_or("Running");
      }
      vms.push_back({{"project", str_at(item, "/project").value_or("")},
                     {"object",
                      {{"metadata", {{"id", str_at(item, "/id").value_or("")}}},
                       {"spec", item.value("spec", JsonValue::object())},
                       {"status", std::move(status)}}},
                     {"simulate", item.value("simulate", JsonValue::object())},
                     {"console", item.value("console", JsonValue::object())},
                     {"estimate", item.value("estimate", JsonValue())}});
    }
    // Seeded volumes keep only metadata and spec; volumes made by `create_volume` also get a Ready
    // status.
    JsonValue volumes = JsonValue::array();
    for (const JsonValue& item : seed_member(world, "volumes", JsonValue::array())) {
      volumes.push_back({{"project", str_at(item, "/project").value_or("")},
                         {"object",
                          {{"metadata", {{"id", str_at(item, "/id").value_or("")}}},
                           {"spec", item.value("spec", JsonValue::object())}}}});
    }
    // VMs and volumes number their ids from one counter.
    const std::int64_t counter = std::max(
        highest_numbered_id(seed_member(world, "vms", JsonValue::array()), "/id", "vm_"),
        highest_numbered_id(seed_member(world, "volumes", JsonValue::array()), "/id", "vol_"));
    // The counter starts at the highest numeric id suffix in the seed, e.g. vm_web_00000007 and
    // vol_0000000003 give 7, so the next id is numbered 8 and cannot repeat a seeded one.
    world.state["vms"] = {
        {"vms", std::move(vms)}, {"volumes", std::move(volumes)}, {"counter", counter}};
  }
  return world.state["vms"];
}

// Increments before answering: a counter of 7 gives 8 and stores 8. VMs and volumes share it, so a
// VM made after volume 8 is numbered 9.
std::int64_t next_number(World& world) {
  JsonValue& counter = state(world)["counter"];
  counter = counter.get<std::int64_t>() + 1;
  return counter.get<std::int64_t>();
}

// Both project and id must match: the same id in another project is not found. The pointer refers
// to the stored record, so writes through it change the simulated state.
JsonValue* find_record(World& world, const char* kind, const std::string& project,
                       const std::string& id) {
  for (JsonValue& record : state(world)[kind]) {
    if (record["project"] == project && str_at(record, "/object/metadata/id") == id) {
      return &record;
    }
  }
  return nullptr;
}

// Copies only each record's `object`, in the order added; bookkeeping such as `polls_left` or
// `simulate` stays hidden, and listing never calls `advance`, so only single-VM GETs make
// progress.
JsonValue list_of(World& world, const char* kind, const std::string& project) {
  JsonValue items = JsonValue::array();
  for (const JsonValue& record : state(world)[kind]) {
    if (record["project"] == project) {
      items.push_back(record["object"]);
    }
  }
  return items;
}

Reply no_project(const std::string& project) {
  return detail_reply(404, fmt::format("project '{}' not found", project));
}

Reply no_vm(const std::string& id) {
  return detail_reply(404, fmt::format("vm '{}' not found", id));
}

// Starts converging `record` on `target` through the transitional `phase`.
void start_converging(const World& world, JsonValue& record, const std::string& target,
                      const std::string& phase) {
  // Overwrites any earlier target and poll count, so a new power order in the middle of converging
  // starts the count again.
  record["target"] = target;
  record["polls_left"] = convergence_polls(world);
  record["object"]["status"]["phase"] = phase;
}

// One GET's worth of progress: a converging VM spends its polls, then settles on its target (or
// on the seed's outcome).
void advance(JsonValue& record) {
  // Records without `polls_left` (seeded, archived or already settled) are never changed by a GET.
  if (!record.contains("polls_left")) {
    return;
  }
  const std::int64_t left = record["polls_left"].get<std::int64_t>();
  // With `polls_left` 1, the first GET lowers it to 0 and still shows the transitional phase; the
  // second GET settles.
  if (left > 0) {
    record["polls_left"] = left - 1;
    return;
  }
  // The outcome comes from the record's `simulate`, set from `vm_simulate` at creation or from the
  // seeded VM. With never_settle, `polls_left` stays at 0, so every later GET returns here and the
  // phase never changes.
  const std::string outcome = str_at(record, "/simulate/outcome").value_or("succeed");
  if (outcome == "never_settle") {
    return;
  }
  JsonValue& status = record["object"]["status"];
  // A failed VM reports Failed with the seeded message, or an empty one when none is seeded.
  if (outcome == "fail") {
    status["phase"] = "Failed";
    status["message"] = str_at(record, "/simulate/message").value_or("");
  } else {
    status["phase"] = record["target"];
  }
  // Removing `polls_left` ends the convergence; `target` stays but is only read again after the
  // next `start_converging`.
  record.erase("polls_left");
}

// Catalogs are global: no project check, and the seed's value is answered unchanged.
Reply instance_types(World& world, const Call&) {
  return json_reply(200, seed_member(world, "instance_types", JsonValue::array()));
}

Reply platform_templates(World& world, const Call&) {
  return json_reply(200, seed_member(world, "platform_templates", JsonValue::array()));
}

// The project is looked up in `world.projects` before the per-project seed member, so an unknown
// project is a 404 rather than an empty list.
Reply project_templates(World& world, const Call& call) {
  if (find_project(world, call.params[0]) == nullptr) {
    return no_project(call.params[0]);
  }
  return json_reply(200, per_project(world, "templates", call.params[0]));
}

Reply security_groups(World& world, const Call& call) {
  if (find_project(world, call.params[0]) == nullptr) {
    return no_project(call.params[0]);
  }
  return json_reply(200, per_project(world, "security_groups", call.params[0]));
}

Reply list_volumes(World& world, const Call& call) {
  if (find_project(world, call.params[0]) == nullptr) {
    return no_project(call.params[0]);
  }
  return json_reply(200, list_of(world, "volumes", call.params[0]));
}

// Order of checks: unknown project 404, missing name 422. Names are not checked for uniqueness, so
// two volumes may share one.
Reply create_volume(World& world, const Call& call) {
  const std::string& project = call.params[0];
  if (find_project(world, project) == nullptr) {
    return no_project(project);
  }
  if (!str_at(call.body, "/spec/name")) {
    return detail_reply(422, "spec.name is required");
  }
  // The id zero-pads the shared counter to ten digits, e.g. number 9 gives vol_0000000009; the
  // spec is stored as sent.
  JsonValue object = {{"metadata", {{"id", fmt::format("vol_{:010}", next_number(world))}}},
                      {"spec", call.body["spec"]},
                      {"status", {{"phase", "Ready"}}}};
  state(world)["volumes"].push_back({{"project", project}, {"object", object}});
  return json_reply(201, std::move(object));
}

Reply patch_volume(World& world, const Call& call) {
  // The lookup comes before the body check, so an unknown volume or project answers 404 even when
  // the body is bad.
  JsonValue* record = find_record(world, "volumes", call.params[0], call.params[1]);
  if (record == nullptr) {
    return detail_reply(404, fmt::format("volume '{}' not found", call.params[1]));
  }
  if (!call.body.is_object() || !call.body.contains("spec") || !call.body["spec"].is_object()) {
    return detail_reply(422, "spec must be an object");
  }
  (*record)["object"]["spec"].merge_patch(call.body["spec"]);
  return json_reply(200, (*record)["object"]);
}

Reply list_vms(World& world, const Call& call) {
  if (find_project(world, call.params[0]) == nullptr) {
    return no_project(call.params[0]);
  }
  return json_reply(200, list_of(world, "vms", call.params[0]));
}

// Order of checks: unknown project 404, missing required fields 422, a name already used in the
// same project 409. Names in other projects do not conflict.
Reply create_vm(World& world, const Call& call) {
  const std::string& project = call.params[0];
  if (find_project(world, project) == nullptr) {
    return no_project(project);
  }
  const auto name = str_at(call.body, "/spec/name");
  const auto type = str_at(call.body, "/spec/instanceType");
  if (!name || !type || !str_at(call.body, "/spec/volumeId")) {
    return detail_reply(422, "spec.name, spec.instanceType and spec.volumeId are required");
  }
  for (const JsonValue& vm : list_of(world, "vms", project)) {
    if (str_at(vm, "/spec/name") == name) {
      return detail_reply(409, fmt::format("vm '{}' already exists", *name));
    }
  }
  JsonValue spec = call.body["spec"];
  // When `spec.instanceType` equals a seeded type's `metadata.id`, that type's cpuCores and
  // memoryMb overwrite the client's values (null if the type lacks them); an unknown type leaves
  // the spec as sent. The loop does not stop, so the last matching type wins.
  for (const JsonValue& item : seed_member(world, "instance_types", JsonValue::array())) {
    if (str_at(item, "/metadata/id") == type && item.contains("spec")) {
      spec["cpuCores"] = item["spec"].value("cpuCores", JsonValue());
      spec["memoryMb"] = item["spec"].value("memoryMb", JsonValue());
    }
  }
  // The number is taken only after every check passes, so rejected requests use none. Number 8
  // gives the address 10.0.0.18.
  const std::int64_t number = next_number(world);
  JsonValue nic = {{"primary", true}, {"ipv4Address", fmt::format("10.0.0.{}", 10 + number)}};
  // The primary NIC takes its network from the first entry of `spec.nics`; without nics it has no
  // network member.
  if (const JsonValue* nics = array_at(spec, "/nics"); nics != nullptr && !nics->empty()) {
    nic["network"] = (*nics)[0].value("network", JsonValue());
  }
  // The id joins name and an eight-digit number, e.g. web and 8 give vm_web_00000008;
  // `highest_numbered_id` reads 8 back from its trailing digits.
  JsonValue record = {{"project", project},
                      {"object",
                       {{"metadata", {{"id", fmt::format("vm_{}_{:08}", *name, number)}}},
                        {"spec", std::move(spec)},
                        {"status", {{"nics", JsonValue::array({std::move(nic)})}}}}},
                      {"simulate", JsonValue::object()},
                      {"console", JsonValue::object()},
                      {"estimate", JsonValue()}};
  // `vm_simulate` is keyed by VM name, not id, so a test can script a VM before it exists.
  const JsonValue simulate = seed_member(world, "vm_simulate", JsonValue::object());
  if (simulate.is_object() && simulate.contains(*name)) {
    record["simulate"] = simulate[*name];
  }
  // A new VM shows Provisioning until `advance` settles it on `spec.desiredState`, else Running.
  // The answer is copied before the record is moved into the list.
  start_converging(world, record, str_at(call.body, "/spec/desiredState").value_or("Running"),
                   "Provisioning");
  JsonValue answer = record["object"];
  state(world)["vms"].push_back(std::move(record));
  return json_reply(201, std::move(answer));
}

Reply get_vm(World& world, const Call& call) {
  JsonValue* record = find_record(world, "vms", call.params[0], call.params[1]);
  if (record == nullptr) {
    return no_vm(call.params[1]);
  }
  // Each GET moves the VM one step before answering, so the reply already shows that step.
  advance(*record);
  return json_reply(200, (*record)["object"]);
}

Reply patch_vm(World& world, const Call& call) {
  JsonValue* record = find_record(world, "vms", call.params[0], call.params[1]);
  if (record == nullptr) {
    return no_vm(call.params[1]);
  }
  if (!call.body.is_object() || !call.body.contains("spec") || !call.body["spec"].is_object()) {
    return detail_reply(422, "spec must be an object");
  }
  (*record)["object"]["spec"].merge_patch(call.body["spec"]);
  if (auto desired = str_at(call.body, "/spec/desiredState")) {
    // Any `spec.desiredState` in a patch restarts convergence, even one equal to the current
    // phase: Stopped passes through Stopping, every other value through Starting. The spec is
    // merged first, so the answer shows both.
    start_converging(world, *record, *desired, *desired == "Stopped" ? "Stopping" : "Starting");
  }
  return json_reply(200, (*record)["object"]);
}

Reply delete_vm(World& world, const Call& call) {
  JsonValue& vms = state(world)["vms"];
  for (auto it = vms.begin(); it != vms.end(); ++it) {
    if ((*it)["project"] == call.params[0] &&
        str_at(*it, "/object/metadata/id") == call.params[1]) {
      vms.erase(it);
      // Removed at once with an empty 202 body; a later GET answers 404. Volumes named in its spec
      // are not touched.
      return json_reply(202, JsonValue::object());
    }
  }
  return no_vm(call.params[1]);
}

Reply archive_vm(World& world, const Call& call) {
  JsonValue* record = find_record(world, "vms", call.params[0], call.params[1]);
  if (record == nullptr) {
    return no_vm(call.params[1]);
  }
  // Removing `polls_left` stops `advance`, so later GETs keep showing Archived even if the VM was
  // converging.
  record->erase("polls_left");
  (*record)["object"]["status"]["phase"] = "Archived";
  return json_reply(200, (*record)["object"]);
}

Reply migrate_estimate(World& world, const Call& call) {
  JsonValue* record = find_record(world, "vms", call.params[0], call.params[1]);
  if (record == nullptr) {
    return no_vm(call.params[1]);
  }
  // A non-null seeded estimate is answered exactly as seeded; otherwise the fixed estimate below.
  if (!(*record)["estimate"].is_null()) {
    return json_reply(200, (*record)["estimate"]);
  }
  return json_reply(200, {{"bytesToMove", 3221225472LL},
                          {"hydration", "background"},
                          {"unavailableSeconds", 12},
                          {"hydrationSeconds", 90},
                          {"freshBackupRequired", true}});
}

Reply migrate_vm(World& world, const Call& call) {
  JsonValue* record = find_record(world, "vms", call.params[0], call.params[1]);
  if (record == nullptr) {
    return no_vm(call.params[1]);
  }
  const auto node = str_at(call.body, "/spec/targetNode");
  if (!node) {
    return detail_reply(422, "spec.targetNode is required");
  }
  (*record)["object"]["status"]["migratingTo"] = *node;
  return json_reply(202, (*record)["object"]);
}

Reply open_console(World& world, const Call& call) {
  JsonValue* record = find_record(world, "vms", call.params[0], call.params[1]);
  if (record == nullptr) {
    return no_vm(call.params[1]);
  }
  const JsonValue& console = (*record)["console"];
  // A seeded `console.answer` replaces the whole reply and no session is opened.
  if (console.contains("answer")) {
    return json_reply(200, console["answer"]);
  }
  // Settings missing from the seed default to empty, zero or false; the token the listener returns
  // becomes the last segment of the URL.
  const std::string token = open_console_session(
      {.banner = str_at(console, "/banner").value_or(""),
       .numbered_lines = static_cast<std::size_t>(i64_at(console, "/numbered_lines").value_or(0)),
       .close_on = str_at(console, "/close_on").value_or(""),
       .keep_open = bool_at(console, "/keep_open").value_or(false),
       .stop_reading = bool_at(console, "/stop_reading").value_or(false),
       .read_delay = std::chrono::milliseconds(i64_at(console, "/read_delay_ms").value_or(0)),
       .close_after = std::chrono::milliseconds(i64_at(console, "/close_after_ms").value_or(0)),
       .flood = bool_at(console, "/flood").value_or(false)});
  // The URL has the shape of the `console_socket` route below, filled with the ids as decoded from
  // this request's path.
  return json_reply(200, {{"url", fmt::format("/v1/projects/{}/vms/{}/console/ws/{}",
                                              call.params[0], call.params[1], token)},
                          {"expiresIn", 60}});
}

// The websocket request itself: the API host hands it on to the console listener.
Reply console_socket(World&, const Call& call) {
  const int port = console_listener_port();
  // A negative port means the console listener is not running, so the redirect has nowhere to
  // point.
  if (port < 0) {
    return detail_reply(503, "console listener unavailable");
  }
  // Neither the project nor the VM is checked here; only the token (`params[2]`) is passed on, in
  // the Location header of the 307.
  Reply reply = json_reply(307, {{"detail", "the console lives elsewhere"}});
  reply.headers["Location"] = fmt::format("ws://127.0.0.1:{}/session/{}", port, call.params[2]);
  return reply;
}

// Its constructor adds these routes to the list that `handle_api` searches. The trailing false
// lets the websocket route skip the bearer-token check.
const RouteTable k_routes{{
    {"GET", "/v1/instance-types", instance_types},
    {"GET", "/v1/templates", platform_templates},
    {"GET", "/v1/projects/{}/templates", project_templates},
    {"GET", "/v1/projects/{}/security-groups", security_groups},
    {"GET", "/v1/projects/{}/volumes", list_volumes},
    {"POST", "/v1/projects/{}/volumes", create_volume},
    {"PATCH", "/v1/projects/{}/volumes/{}", patch_volume},
    {"GET", "/v1/projects/{}/vms", list_vms},
    {"POST", "/v1/projects/{}/vms", create_vm},
    {"GET", "/v1/projects/{}/vms/{}", get_vm},
    {"PATCH", "/v1/projects/{}/vms/{}", patch_vm},
    {"DELETE", "/v1/projects/{}/vms/{}", delete_vm},
    {"POST", "/v1/projects/{}/vms/{}/archive", archive_vm},
    {"GET", "/v1/projects/{}/vms/{}/migrate", migrate_estimate},
    {"POST", "/v1/projects/{}/vms/{}/migrate", migrate_vm},
    {"POST", "/v1/projects/{}/vms/{}/console", open_console},
    {"GET", "/v1/projects/{}/vms/{}/console/ws/{}", console_socket, false},
}};

} // namespace
} // namespace kelto::sim
