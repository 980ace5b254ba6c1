/*
 * Carries out the `db` verbs against the platform API. List joins the project's service instances
 * with its service endpoints to show each address. Create orders an instance from a catalog
 * offering, wires a private endpoint into a network and polls until the instance is ready. Uri,
 * attach, failover and destroy act on an existing instance found by name or id. Connection URIs
 * come from revealing the credential secret that db_secret_name names. Each handler resolves its
 * target first, then makes its calls in order and returns the first error any call gives.
 */
#include "compute/db.hpp"

#include <chrono>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "cli/table.hpp"
#include "compute/handlers.hpp"
#include "core/text.hpp"
#include "platform/api_path.hpp"
#include "platform/context.hpp"
#include "platform/waits.hpp"

namespace kelto {
namespace {

// How long `create` waits for the database to be ready with an address; fixed, with no option to
// change it, because a rerun of `create` picks the order up and waits again.
constexpr std::chrono::seconds k_ready_wait{180};

// The collection of a project's service instances; list, find_database and create read it, and
// create posts new orders to it.
std::string instances_path(std::string_view project) {
  return api_path("/v1/projects/{}/service-instances", project);
}

// The endpoints of one instance: create reads it to see whether an endpoint exists and posts to it
// to add one, and wait_ready reads it for the address.
std::string endpoints_path(std::string_view project, std::string_view instance) {
  return api_path("/v1/projects/{}/service-instances/{}/endpoints", project, instance);
}

// Empty when the endpoint has no string network, which create treats as an endpoint not yet wired.
std::optional<std::string> endpoint_network(const JsonValue& endpoint) {
  return str_at(endpoint, "/spec/network");
}

// The first element of `endpoints`, when it is a non-empty array.
const JsonValue* first_endpoint(const JsonValue& endpoints) {
  // Null for an empty array or any non-array answer, so every caller checks before dereferencing.
  return endpoints.is_array() && !endpoints.empty() ? &endpoints.front() : nullptr;
}

// The id of the database `name` (a name or an id) in `project`.
Result<std::string> find_database(const Target& target, std::string_view name) {
  // Lists every instance of the project and matches the list locally; no match becomes not_found.
  KELTO_TRY_ASSIGN(instances, api_get(target.client, instances_path(target.project)));
  auto id = find_by_name_or_id(instances, name);
  if (!id) {
    return fail(ErrorKind::not_found, fmt::format("no database '{}'", visible_text(name)));
  }
  return std::move(*id);
}

// The address the list shows for each instance named in `endpoints`: that of the first endpoint
// naming it, "-" when its address is not a string. One pass, so a long list costs no more per row.
std::unordered_map<std::string, std::string> endpoint_cells(const JsonValue& endpoints) {
  std::unordered_map<std::string, std::string> cells;
  if (endpoints.is_array()) {
    for (const JsonValue& endpoint : endpoints) {
      // The first endpoint naming an instance wins, and endpoints without a string instance are
      // skipped.
      if (auto instance = str_at(endpoint, "/spec/instance");
          instance && !cells.contains(*instance)) {
        cells.emplace(std::move(*instance), str_at(endpoint, "/status/vip").value_or("-"));
      }
    }
  }
  return cells;
}

// Polls the instance `id` until it is ready with an address (gives the address), fails, or the
// wait's deadline passes.
Result<std::string> wait_ready(RunContext& run, const Target& target, const std::string& id,
                               std::string_view name) {
  // The deadline is 180 s after the first poll starts, measured on run.clock, which the sleep
  // below also uses.
  const auto deadline = run.clock.now() + k_ready_wait;
  const std::string path = api_path("/v1/projects/{}/service-instances/{}", target.project, id);
  while (true) {
    // Each round reads the instance and then its endpoints afresh; a failed read ends the wait
    // with that error instead of retrying.
    KELTO_TRY_ASSIGN(instance, api_get(target.client, path));
    const std::string phase = str_at(instance, "/status/phase").value_or("");
    KELTO_TRY_ASSIGN(endpoints, api_get(target.client, endpoints_path(target.project, id)));
    const JsonValue* endpoint = first_endpoint(endpoints);
    const std::string vip =
        endpoint != nullptr ? str_at(*endpoint, "/status/vip").value_or("") : "";
    // Ready alone is not enough: the first endpoint must also carry a non-empty vip, or polling
    // goes on until the deadline.
    if (phase == "Ready" && !vip.empty()) {
      return vip;
    }
    // Failed ends the wait at once with the platform's status message, or "unknown" when it has
    // none.
    if (phase == "Failed") {
      return fail(ErrorKind::failure,
                  fmt::format("provisioning failed: {}",
                              str_at(instance, "/status/status_message").value_or("unknown")));
    }
    // The deadline is checked after a poll, so at least one poll always runs; a poll at exactly
    // the deadline still sleeps and polls once more.
    if (run.clock.now() > deadline) {
      return fail(ErrorKind::timeout, fmt::format("timed out waiting for {} (phase {})",
                                                  visible_text(name), visible_text(phase)));
    }
    run.clock.sleep(k_poll_interval);
  }
}

} // namespace

// The name is inserted as given, e.g. "orders" gives "svc-orders".
std::string db_secret_name(std::string_view name) {
  return fmt::format("svc-{}", name);
}

// Two calls: list the project's secrets to find svc-{name} by name and take its id, then post an
// empty object to that secret's reveal path. A listed secret without a string id counts as missing
// too.
Result<std::string> reveal_db_uri(const ApiClient& client, std::string_view project,
                                  std::string_view name) {
  const std::string secret = db_secret_name(name);
  KELTO_TRY_ASSIGN(secrets, api_get(client, api_path("/v1/projects/{}/secrets", project)));
  const JsonValue* item = find_by_name(secrets, secret);
  const std::optional<std::string> id = item ? str_at(*item, "/metadata/id") : std::nullopt;
  if (!id) {
    return fail(ErrorKind::not_found,
                fmt::format("credential secret for '{}' not ready yet", visible_text(name)));
  }
  KELTO_TRY_ASSIGN(answer,
                   api_post(client, api_path("/v1/projects/{}/secrets/{}/reveal", project, *id),
                            JsonValue::object()));
  // An answer without a string /data/uri gives an empty string, not an error; create prints the
  // URI only when it is non-empty.
  return str_at(answer, "/data/uri").value_or("");
}

// Only options the user gave reach params: topology replica, persistence mode aof and auto
// failover after 30 give params {topology: replica, persistence: {mode: aof}, autoFailover: true,
// autoFailoverGraceSeconds: 30}.
JsonValue db_order_body(const DbCreate& create, std::string_view offering_id) {
  JsonValue params = JsonValue::object();
  if (create.topology) {
    params["topology"] = *create.topology;
  }
  if (create.persistence || create.fsync) {
    JsonValue persistence = JsonValue::object();
    if (create.persistence) {
      persistence["mode"] = *create.persistence;
    }
    if (create.fsync) {
      persistence["fsync"] = *create.fsync;
    }
    params["persistence"] = std::move(persistence);
  }
  // Auto failover and its grace period are sent only when the topology is exactly "replica"; with
  // any other or no topology both are dropped.
  if (create.auto_failover && create.topology == "replica") {
    params["autoFailover"] = true;
    if (create.failover_after) {
      params["autoFailoverGraceSeconds"] = *create.failover_after;
    }
  }
  JsonValue spec = {{"name", create.name}, {"offering", offering_id}, {"plan", create.plan}};
  // params is left out of the spec when no option filled it, rather than sent as an empty object.
  if (!params.empty()) {
    spec["params"] = std::move(params);
  }
  return {{"spec", std::move(spec)}};
}

Result<bool> parse_failover_state(std::string_view text) {
  std::string state(trim(text));
  // Only ASCII letters are lowered, so non-ASCII bytes pass through unchanged and never match a
  // word.
  for (char& c : state) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const std::string_view on : {"on", "yes", "true", "enable", "enabled"}) {
    if (state == on) {
      return true;
    }
  }
  for (const std::string_view off : {"off", "no", "false", "disable", "disabled"}) {
    if (state == off) {
      return false;
    }
  }
  // The message echoes the trimmed, lower-cased text: " Maybe " is reported as 'maybe'.
  return fail(ErrorKind::usage,
              fmt::format("expected `on` or `off`, got '{}'", visible_text(state)));
}

// Every verb resolves its project and client before it looks at its own arguments, so a missing
// project or session is what the user hears about first.

Status handle(RunContext& run, const DbList&) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(target, run.target());
  KELTO_TRY_ASSIGN(instances, api_get(target.client, instances_path(target.project)));
  KELTO_TRY_ASSIGN(endpoints, api_get(target.client, api_path("/v1/projects/{}/service-endpoints",
                                                              target.project)));
  // Endpoints are fetched once for the whole project and indexed by instance id, so each row is
  // one map lookup keyed by the instance's /metadata/id.
  const auto cells = endpoint_cells(endpoints);
  emit_list(ctx, std::move(instances),
            {.heading = [&] { return project_heading(target.client, "Databases", target.project); },
             .headers = header_cells({"NAME", "PHASE", "ENDPOINT"}),
             .row =
                 [&](const JsonValue& item) {
                   const auto cell = cells.find(str_at(item, "/metadata/id").value_or(""));
                   return Row{new_cell(str_at(item, "/spec/name").value_or("?")),
                              new_cell(str_at(item, "/status/phase").value_or("?")),
                              new_cell(cell != cells.end() ? cell->second : "-")};
                 },
             .empty_message = "No databases in this project. Try `kelto db create`."});
  return {};
}

Status handle(RunContext& run, const DbCreate& cmd) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(target, run.target());
  // Checked before any API call, so this rejected combination costs no requests.
  if (cmd.topology == "replica" && cmd.persistence == "none") {
    return fail(ErrorKind::usage,
                "--topology replica needs a persistence mode: a restarted non-persistent primary "
                "comes back empty and its replica resyncs the void over the last surviving copy. "
                "Use --topology single for a pure cache, or give the pair a persistence mode.");
  }
  const ApiClient& client = target.client;
  const std::string& project = target.project;

  KELTO_TRY_ASSIGN(catalog, api_get(client, api_path("/v1/projects/{}/service-catalog", project)));
  // The offering is matched by name only, within this project's catalog.
  const JsonValue* offering = find_by_name(catalog, cmd.offering);
  if (offering == nullptr) {
    return fail(ErrorKind::not_found,
                fmt::format("no offering '{}' in the catalog — ask an operator to publish one",
                            visible_text(cmd.offering)));
  }
  const std::string offering_id = str_at(*offering, "/metadata/id").value_or("");

  // An instance of that name is picked up as it is, so running `create` again resumes a wait.
  KELTO_TRY_ASSIGN(instances, api_get(client, instances_path(project)));
  std::string id;
  // A match by name or id skips the order entirely, and the "Ordered" line below is printed in
  // both branches with this run's offering and plan.
  if (auto existing = find_by_name_or_id(instances, cmd.name)) {
    id = std::move(*existing);
  } else {
    KELTO_TRY_ASSIGN(ordered,
                     api_post(client, instances_path(project), db_order_body(cmd, offering_id)));
    id = str_at(ordered, "/metadata/id").value_or("");
  }
  print_line(ctx, LineKind::ok,
             fmt::format("Ordered {} ({}/{}).", cmd.name, cmd.offering, cmd.plan));

  // The network is resolved even when an endpoint already exists, because the comparison below
  // needs it.
  KELTO_TRY_ASSIGN(network, resolve_network(client, project, cmd.network));
  KELTO_TRY_ASSIGN(endpoints, api_get(client, endpoints_path(project, id)));
  const JsonValue* endpoint = first_endpoint(endpoints);
  const std::optional<std::string> wired =
      endpoint != nullptr ? endpoint_network(*endpoint) : std::nullopt;
  // Only the first endpoint counts: once it names a network nothing is posted, and a different
  // network earns only a note, so a rerun adds no second endpoint.
  if (wired) {
    if (*wired != network) {
      print_line(ctx, LineKind::note,
                 fmt::format("{} is already reachable in network {}; leaving it there.", cmd.name,
                             *wired));
    }
  } else {
    JsonValue spec = {{"network", network}};
    if (!cmd.security_group.empty()) {
      spec["securityGroups"] = cmd.security_group;
    }
    KELTO_TRY(api_post(client, endpoints_path(project, id), {{"spec", std::move(spec)}}));
    print_line(ctx, LineKind::ok, "Wiring private endpoint into your network…");
  }

  // Detach returns after the order and the wiring, skipping the wait and the URI; a later create
  // without --detach picks the instance up and waits.
  if (cmd.detach) {
    emit_result(ctx, {{"detached", true}, {"instance", id}, {"name", cmd.name}});
    return {};
  }
  KELTO_TRY_ASSIGN(vip, wait_ready(run, target, id, cmd.name));

  // The platform writes the credential secret on its own schedule; a database that is ready
  // without it yet is still a success, and `kelto db uri` shows the URI later.
  const std::string uri = reveal_db_uri(client, project, cmd.name).value_or("");
  print_line(ctx, LineKind::ok, fmt::format("{} is ready at {}.", cmd.name, vip));
  if (!uri.empty()) {
    print_line(ctx, LineKind::detail, fmt::format("DATABASE_URL = {}", uri));
    print_line(ctx, LineKind::detail,
               fmt::format("reference it in an app:  kelto db attach {}", cmd.name));
  }
  // The phase is reported as Ready because wait_ready returns only on that phase; uri is empty
  // when the secret was missing or held none.
  emit_result(ctx, {{"instance", id},
                    {"name", cmd.name},
                    {"phase", "Ready"},
                    {"secret", db_secret_name(cmd.name)},
                    {"uri", uri},
                    {"vip", vip}});
  return {};
}

Status handle(RunContext& run, const DbUri& cmd) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(target, run.target());
  // Fails with not_found until the platform has written the secret; a secret without a URI still
  // succeeds with an empty value.
  KELTO_TRY_ASSIGN(uri, reveal_db_uri(target.client, target.project, cmd.name));
  print_human_line(ctx, uri);
  emit_result(ctx, {{"name", cmd.name}, {"uri", uri}});
  return {};
}

Status handle(RunContext& run, const DbAttach& cmd) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(target, run.target());
  // Only proves that the credential secret exists; the URI itself is not shown.
  KELTO_TRY(reveal_db_uri(target.client, target.project, cmd.name));
  const std::string secret = db_secret_name(cmd.name);
  print_human_line(ctx, "Reference the database from an app via secretKeyRef:");
  print_line(ctx, LineKind::detail,
             fmt::format("env:  DATABASE_URL  ←  secret '{}' key 'uri'", secret));
  // app.toml's env holds plain strings only; an app gets a secret value through its own secrets,
  // which reach it as environment variables on its next deploy.
  print_line(ctx, LineKind::detail,
             fmt::format("app secrets:  kelto app secrets set DATABASE_URL=\"$(kelto db uri {})\"",
                         cmd.name));
  emit_result(ctx,
              {{"env", "DATABASE_URL"}, {"key", "uri"}, {"name", cmd.name}, {"secret", secret}});
  return {};
}

Status handle(RunContext& run, const DbFailover& cmd) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(target, run.target());
  // The state word is parsed before the lookup, so a bad word fails without listing instances.
  KELTO_TRY_ASSIGN(on, parse_failover_state(cmd.state));
  // --after with off is refused rather than ignored.
  if (!on && cmd.after) {
    return fail(ErrorKind::usage, "--after only means something with `on`");
  }
  KELTO_TRY_ASSIGN(id, find_database(target, cmd.name));
  // The grace period is sent as an explicit null unless --after is given with on, so every patch
  // carries the key.
  JsonValue params = {{"autoFailover", on}, {"autoFailoverGraceSeconds", nullptr}};
  if (on && cmd.after) {
    params["autoFailoverGraceSeconds"] = *cmd.after;
  }
  KELTO_TRY_ASSIGN(answer,
                   api_patch(target.client,
                             api_path("/v1/projects/{}/service-instances/{}", target.project, id),
                             {{"spec", {{"params", std::move(params)}}}}));
  // The period shown comes from the platform's answer, not from --after; a missing or non-unsigned
  // value reads as the provider's default.
  if (on) {
    const JsonValue* grace = json_at(answer, "/spec/params/autoFailoverGraceSeconds");
    const std::string period = grace != nullptr && grace->is_number_unsigned()
                                   ? fmt::format("{} s", grace->get<std::uint64_t>())
                                   : "the provider's default";
    print_line(ctx, LineKind::ok,
               fmt::format("{}: the platform promotes the replica after {} of an unreachable "
                           "primary.",
                           cmd.name, period));
    print_line(ctx, LineKind::detail,
               "It promotes only when the replica also reports its link down; the unreplicated "
               "tail is discarded.");
  } else {
    print_line(ctx, LineKind::ok,
               fmt::format("{}: automatic failover off — nothing moves the write address until "
                           "you promote the replica yourself.",
                           cmd.name));
  }
  // The platform's params are echoed back as they are, or null when the answer has none.
  const JsonValue* params_answer = json_at(answer, "/spec/params");
  emit_result(ctx, {{"autoFailover", on},
                    {"name", cmd.name},
                    {"params", params_answer != nullptr ? *params_answer : JsonValue(nullptr)}});
  return {};
}

Status handle(RunContext& run, const DbDestroy& cmd) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(target, run.target());
  // Never asks: a database is gone for good, so only an explicit --yes deletes one.
  if (!cmd.yes) {
    return fail(ErrorKind::usage,
                fmt::format("refusing to destroy '{}' without --yes", visible_text(cmd.name)));
  }
  // The lookup runs only after --yes is checked, so a refusal makes no request beyond resolving
  // the target.
  KELTO_TRY_ASSIGN(id, find_database(target, cmd.name));
  KELTO_TRY(api_delete(target.client,
                       api_path("/v1/projects/{}/service-instances/{}", target.project, id)));
  print_line(ctx, LineKind::ok, fmt::format("Destroyed {}.", cmd.name));
  emit_result(ctx, {{"destroyed", true}, {"name", cmd.name}});
  return {};
}

} // namespace kelto
