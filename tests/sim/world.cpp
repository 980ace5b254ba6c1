/*
 * Turns the seed JSON into a World, failing with a usage error that names the offending member,
 * e.g. "seed: apps[2].spec must be an object". `handle_api` then routes each request: the path is
 * split into decoded segments, and the first route in any registered RouteTable whose pattern and
 * method match is chosen. The bearer token is checked against the seed's tokens unless the route
 * opts out, a non-blank body is parsed as JSON, and the handler gets the captured segments. The
 * lookups, reply builders, id counters and simulated clock below are shared by the handlers of
 * every API area.
 */
#include "world.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace kelto::sim {
namespace {

// `segment` with its %XX escapes decoded: clients escape every value they put in a path.
std::string decode_segment(std::string_view segment) {
  // A % followed by two hex digits becomes one byte, e.g. "my%20app" gives "my app"; a lone or
  // cut-off % such as "ab%4" is kept as it is, and + stays a plus.
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() &&
        std::isxdigit(static_cast<unsigned char>(segment[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(segment[i + 2]))) {
      out.push_back(
          static_cast<char>(std::stoi(std::string(segment.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

// Only one leading slash is dropped and empty segments are kept: "/v1/vms/" gives ["v1", "vms",
// ""] and "" gives [""], so a trailing slash adds a segment that no pattern place accepts.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(decode_segment(path.substr(0, slash)));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Whether `segments` fit `pattern`; the segments in `{}` places go to `params`.
bool route_matches(std::string_view pattern, const std::vector<std::string>& segments,
                   std::vector<std::string>& params) {
  // The pattern is split and decoded the same way, so literal segments compare exactly. On a
  // mismatch `params` is left as it was.
  const std::vector<std::string> want = split_path(pattern);
  if (want.size() != segments.size()) {
    return false;
  }
  std::vector<std::string> captured;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{}") {
      // An empty segment never fills a `{}` place, so "/v1/projects//vms" does not route.
      if (segments[i].empty()) {
        return false;
      }
      captured.push_back(segments[i]);
    } else if (want[i] != segments[i]) {
      return false;
    }
  }
  params = std::move(captured);
  return true;
}

// An absent key counts as an empty object; a present value of any other type is an error.
Result<JsonValue> object_member(const JsonValue& item, const char* key, const std::string& where) {
  if (!item.contains(key)) {
    return JsonValue::object();
  }
  if (!item[key].is_object()) {
    return fail(ErrorKind::usage, fmt::format("seed: {}.{} must be an object", where, key));
  }
  return item[key];
}

// Unlike `object_member`, the member is required: absent and non-string values both fail.
Result<std::string> string_member(const JsonValue& item, const char* key,
                                  const std::string& where) {
  if (!item.contains(key) || !item[key].is_string()) {
    return fail(ErrorKind::usage, fmt::format("seed: {}.{} must be a string", where, key));
  }
  return item[key].get<std::string>();
}

// A seed resource {id, spec, status?} and its placement: the member `parent_key` of the item, or
// of its spec when `parent_in_spec` (projects name their organisation in `spec.org`).
Result<Entry> parse_entry(const JsonValue& item, const std::string& where, const char* parent_key,
                          bool parent_in_spec) {
  // `id` is a required string, `spec` defaults to {}, and `status` is copied only when present. A
  // parent read from the spec may be missing and then becomes ""; a top-level parent is required.
  if (!item.is_object()) {
    return fail(ErrorKind::usage, fmt::format("seed: {} must be an object", where));
  }
  KELTO_TRY_ASSIGN(id, string_member(item, "id", where));
  KELTO_TRY_ASSIGN(spec, object_member(item, "spec", where));
  Entry entry;
  entry.object = {{"metadata", {{"id", id}}}, {"spec", spec}};
  if (item.contains("status")) {
    KELTO_TRY_ASSIGN(status, object_member(item, "status", where));
    entry.object["status"] = status;
  }
  if (parent_key != nullptr) {
    if (parent_in_spec) {
      entry.parent = str_at(spec, std::string("/") + parent_key).value_or("");
    } else {
      KELTO_TRY_ASSIGN(parent, string_member(item, parent_key, where));
      entry.parent = parent;
    }
  }
  return entry;
}

// A missing key gives no entries; the first bad item stops the load, and its message names the
// index, e.g. "projects[3]".
Result<std::vector<Entry>> parse_entries(const JsonValue& seed, const char* key,
                                         const char* parent_key, bool parent_in_spec) {
  std::vector<Entry> entries;
  if (!seed.contains(key)) {
    return entries;
  }
  if (!seed[key].is_array()) {
    return fail(ErrorKind::usage, fmt::format("seed: {} must be an array", key));
  }
  for (std::size_t i = 0; i < seed[key].size(); ++i) {
    KELTO_TRY_ASSIGN(entry, parse_entry(seed[key][i], fmt::format("{}[{}]", key, i), parent_key,
                                        parent_in_spec));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Absent gives `fallback`; present must read as an integer of at least 0, so -1, 1.5 or "2" fail.
Result<std::int64_t> count_member(const JsonValue& object, const char* key, std::int64_t fallback,
                                  const std::string& where) {
  if (!object.contains(key)) {
    return fallback;
  }
  const auto value = i64_at(object, std::string("/") + key);
  if (!value || *value < 0) {
    return fail(ErrorKind::usage,
                fmt::format("seed: {}.{} must be a non-negative integer", where, key));
  }
  return *value;
}

// Checks a "simulate" object of the seed, so that a typo fails at start-up instead of changing
// what a test sees.
Status check_simulate(const JsonValue& simulate, const std::string& where) {
  // Every key must be known, so a misspelled one fails the load; outcome accepts only succeed,
  // fail or never_settle.
  if (!simulate.is_object()) {
    return fail(ErrorKind::usage, fmt::format("seed: {} must be an object", where));
  }
  for (const auto& [key, value] : simulate.items()) {
    if (key == "pending_polls" || key == "deploying_polls") {
      KELTO_TRY(count_member(simulate, key.c_str(), 0, where));
    } else if (key == "outcome") {
      const std::string outcome = value.is_string() ? value.get<std::string>() : "";
      if (outcome != "succeed" && outcome != "fail" && outcome != "never_settle") {
        return fail(ErrorKind::usage,
                    fmt::format("seed: {}.outcome must be succeed, fail or never_settle", where));
      }
    } else if (key == "message" || key == "url") {
      if (!value.is_string()) {
        return fail(ErrorKind::usage, fmt::format("seed: {}.{} must be a string", where, key));
      }
    } else {
      return fail(ErrorKind::usage, fmt::format("seed: {}.{} is not a known setting", where, key));
    }
  }
  return {};
}

// The app's project is a required top-level string. `deployments`, `runs` and `events` are
// optional but must be arrays; the conditional expression picks which member takes each.
Result<App> parse_app(const World& world, const JsonValue& item, std::size_t index) {
  const std::string where = fmt::format("apps[{}]", index);
  KELTO_TRY_ASSIGN(entry, parse_entry(item, where, "project", false));
  App app;
  app.project = entry.parent;
  app.object = std::move(entry.object);
  for (const char* key : {"deployments", "runs", "events"}) {
    if (!item.contains(key)) {
      continue;
    }
    if (!item[key].is_array()) {
      return fail(ErrorKind::usage, fmt::format("seed: {}.{} must be an array", where, key));
    }
    (key == std::string_view("deployments") ? app.deployments
     : key == std::string_view("runs")      ? app.runs
                                            : app.events) = item[key];
  }
  // Ordered by version, a missing version counting as 0; stable, so equal versions keep seed
  // order, and `back()` below is the highest version.
  std::stable_sort(app.deployments.begin(), app.deployments.end(),
                   [](const JsonValue& a, const JsonValue& b) {
                     return i64_at(a, "/version").value_or(0) < i64_at(b, "/version").value_or(0);
                   });
  // The larger of the run count and the highest run_ number: runs run_5 and run_9 give 9, three
  // runs without numbered ids give 3.
  app.run_count = std::max(static_cast<std::int64_t>(app.runs.size()),
                           highest_numbered_id(app.runs, "/metadata/id", "run_"));
  if (item.contains("simulate")) {
    KELTO_TRY(check_simulate(item["simulate"], where + ".simulate"));
    app.simulate = item["simulate"];
  }
  if (!app.object.contains("status")) {
    // A seeded app without a status has settled on its latest deployment.
    const std::int64_t version =
        app.deployments.empty() ? 1 : i64_at(app.deployments.back(), "/version").value_or(1);
    const std::string name = str_at(app.object, "/spec/name").value_or("");
    JsonValue status = {{"phase", "Running"},
                        {"currentVersion", version},
                        {"replicasReady", std::max<std::int64_t>(
                                              0, i64_at(app.object, "/spec/replicas").value_or(1))},
                        {"url", fmt::format("http://{}.{}.localhost", name, app.project)}};
    if (const auto url = str_at(app.simulate.is_null() ? world.simulate : app.simulate, "/url")) {
      status["url"] = *url;
    }
    app.object["status"] = std::move(status);
  }
  return app;
}

} // namespace

// `world.simulate` is set before the apps are parsed because `parse_app` reads it. The first
// invalid member ends the load.
Result<World> load_world(const JsonValue& seed) {
  if (!seed.is_object()) {
    return fail(ErrorKind::usage, "seed: not a JSON object");
  }
  World world;
  world.seed = seed;
  // Token values are kept as given without checks; `handle_api` hands the matching value to
  // handlers as the caller's identity.
  if (seed.contains("tokens")) {
    KELTO_TRY_ASSIGN(tokens, object_member(seed, "tokens", "seed"));
    world.tokens = tokens;
  }
  if (seed.contains("refresh_tokens")) {
    KELTO_TRY_ASSIGN(refresh, object_member(seed, "refresh_tokens", "seed"));
    for (const auto& [key, value] : refresh.items()) {
      if (!value.is_string()) {
        return fail(ErrorKind::usage, fmt::format("seed: refresh_tokens.{} must be a string", key));
      }
    }
    world.refresh_tokens = refresh;
  }
  if (seed.contains("simulate")) {
    KELTO_TRY_ASSIGN(simulate, object_member(seed, "simulate", "seed"));
    for (const auto& [name, settings] : simulate.items()) {
      KELTO_TRY(check_simulate(settings, "simulate." + name));
    }
    world.simulate = simulate;
  }
  KELTO_TRY_ASSIGN(convergence, object_member(seed, "convergence", "seed"));
  // Both poll counts default to 1 when `convergence` or the member is missing.
  KELTO_TRY_ASSIGN(pending, count_member(convergence, "pending_polls", 1, "convergence"));
  KELTO_TRY_ASSIGN(deploying, count_member(convergence, "deploying_polls", 1, "convergence"));
  world.pending_polls = pending;
  world.deploying_polls = deploying;
  if (seed.contains("clock")) {
    const auto clock = i64_at(seed, "/clock");
    if (!clock) {
      return fail(ErrorKind::usage, "seed: clock must be an integer");
    }
    world.clock = *clock;
  }
  KELTO_TRY_ASSIGN(orgs, parse_entries(seed, "orgs", nullptr, false));
  KELTO_TRY_ASSIGN(projects, parse_entries(seed, "projects", "org", true));
  KELTO_TRY_ASSIGN(networks, parse_entries(seed, "networks", "project", false));
  world.orgs = std::move(orgs);
  world.projects = std::move(projects);
  world.networks = std::move(networks);
  if (seed.contains("apps")) {
    if (!seed["apps"].is_array()) {
      return fail(ErrorKind::usage, "seed: apps must be an array");
    }
    for (std::size_t i = 0; i < seed["apps"].size(); ++i) {
      KELTO_TRY_ASSIGN(app, parse_app(world, seed["apps"][i], i));
      world.apps.push_back(std::move(app));
    }
  }
  return world;
}

// A function-local static exists before its first use, so RouteTable constructors running during
// static initialisation of other files can register safely. It holds pointers to each table's
// `routes`, so tables must live as long as requests are served.
std::vector<const std::vector<Route>*>& mutable_route_tables() {
  static std::vector<const std::vector<Route>*> tables;
  return tables;
}

const std::vector<const std::vector<Route>*>& route_tables() {
  return mutable_route_tables();
}

RouteTable::RouteTable(std::vector<Route> table) : routes(std::move(table)) {
  mutable_route_tables().push_back(&routes);
}

Reply json_reply(int status, JsonValue body) {
  return Reply{status, std::move(body)};
}

Reply detail_reply(int status, std::string detail) {
  return Reply{status, JsonValue{{"detail", std::move(detail)}}};
}

const Entry* find_project(const World& world, std::string_view id) {
  for (const Entry& project : world.projects) {
    if (str_at(project.object, "/metadata/id") == id) {
      return &project;
    }
  }
  return nullptr;
}

App* find_app(World& world, std::string_view project, std::string_view id) {
  for (App& app : world.apps) {
    if (app.project == project && str_at(app.object, "/metadata/id") == id) {
      return &app;
    }
  }
  return nullptr;
}

Reply not_found(std::string_view what, std::string_view id) {
  return detail_reply(404, fmt::format("{} '{}' not found", what, id));
}

// Reads `next`, default 1, answers it and stores one more: the first call gives 1, the second 2.
// Unlike `next_number` in the VM handlers, this increments after answering.
std::int64_t take_next_number(JsonValue& state) {
  const std::int64_t number = i64_at(state, "/next").value_or(1);
  state["next"] = number + 1;
  return number;
}

// Only the trailing run of digits counts: "run_0012" gives 12, an id with no trailing digits or
// too many to fit is skipped, and a non-array gives 0.
std::int64_t highest_numbered_id(const JsonValue& items, std::string_view pointer,
                                 std::string_view prefix) {
  std::int64_t highest = 0;
  if (!items.is_array()) {
    return highest;
  }
  for (const JsonValue& item : items) {
    const std::string id = str_at(item, pointer).value_or("");
    if (!id.starts_with(prefix)) {
      continue;
    }
    // `find_last_not_of` finds the last non-digit, and one past it starts the digit run; with no
    // trailing digits that start is the end of the string, so `from_chars` fails.
    const std::size_t digits = id.find_last_not_of("0123456789") + 1;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(id.data() + digits, id.data() + id.size(), number);
    if (error == std::errc() && end == id.data() + id.size()) {
      highest = std::max(highest, number);
    }
  }
  return highest;
}

// Answers the current second and moves the clock on by one, so successive calls give distinct
// increasing times.
std::int64_t tick(World& world) {
  return world.clock++;
}

// Formats in UTC: 0 gives "1970-01-01T00:00:00Z".
std::string rfc3339(std::int64_t unix_seconds) {
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

Reply handle_api(World& world, std::string_view method, std::string_view path,
                 std::string_view authorization, std::string_view body, std::string_view query) {
  const std::vector<std::string> segments = split_path(path);
  const Route* chosen = nullptr;
  bool other_method = false;
  Call call;
  call.query = query;
  call.authorization = authorization;
  // Once a route is chosen the remaining ones are skipped; before that, a route with a matching
  // path but another method records that a 405 is possible.
  for (const auto* routes : route_tables()) {
    for (const Route& route : *routes) {
      std::vector<std::string> params;
      if (chosen == nullptr && route_matches(route.pattern, segments, params)) {
        if (route.method == method) {
          chosen = &route;
          call.params = std::move(params);
        } else {
          other_method = true;
        }
      }
    }
  }
  // Requests with no chosen route also need a valid token, so without one a bad path or method
  // answers 401 before any 404 or 405.
  if (chosen == nullptr || chosen->needs_token) {
    constexpr std::string_view prefix = "Bearer ";
    const std::string token =
        authorization.starts_with(prefix) ? std::string(authorization.substr(prefix.size())) : "";
    // The prefix must be exactly "Bearer " with that case; "bearer x" answers 401.
    if (token.empty() || !world.tokens.contains(token)) {
      return detail_reply(401, "invalid token");
    }
    call.identity = &world.tokens[token];
  }
  if (chosen == nullptr) {
    return other_method ? detail_reply(405, "method not allowed")
                        : detail_reply(404, fmt::format("no route for {}", path));
  }
  // An empty or whitespace-only body leaves `call.body` as default. The body is parsed only after
  // routing and the token check, so a bad body on an unknown route answers 404 or 405, not 400.
  if (body.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto parsed = parse_json(body);
    if (!parsed) {
      return detail_reply(400, "request body is not JSON");
    }
    call.body = std::move(*parsed);
  }
  return chosen->handler(world, call);
}

} // namespace kelto::sim
