#pragma once
// The simulator's in-memory platform: the state a seed fixture sets up and the API calls change.
// Nothing here knows about HTTP; the server turns requests into calls and replies into answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelto::sim {

// One answer of the simulated API: a status and a JSON body (or raw bytes).
struct Reply {
  int status = 200;
  JsonValue body;
  JsonValue headers = JsonValue::object(); // extra answer headers: name -> text (a redirect's)
  // Bytes answered as they are in place of `body`, for the files a release server publishes.
  std::optional<std::string> raw;
};

// A resource placed under a parent (an organisation, a project), as the collections list it.
struct Entry {
  std::string parent;
  JsonValue object; // {metadata: {id}, spec: {...}, status: {...}}
};

// An app with its history. `object` holds the answer of a GET; the rest is bookkeeping.
struct App {
  std::string project;
  JsonValue object;
  // GETs of the app since its current rollout began; none once the rollout has settled.
  std::optional<std::int64_t> rollout_polls;
  JsonValue deployments = JsonValue::array(); // oldest first
  JsonValue runs = JsonValue::array();
  JsonValue events = JsonValue::array();
  JsonValue simulate; // the seed's "simulate" object of this app, or null
  std::int64_t run_count = 0;
};

// The whole simulated platform.
struct World {
  JsonValue tokens = JsonValue::object();         // bearer token -> identity answered by /v1/me
  JsonValue refresh_tokens = JsonValue::object(); // refresh token -> the session token it issues
  JsonValue simulate = JsonValue::object();       // app name -> "simulate" object
  std::int64_t pending_polls = 1;
  std::int64_t deploying_polls = 1;
  std::int64_t clock = 1'700'000'000; // Unix seconds; every recorded event moves it on by one
  std::vector<Entry> orgs;
  std::vector<Entry> projects; // parent: the organisation id
  std::vector<Entry> networks; // parent: the project id
  std::vector<App> apps;       // parent: `App::project`
  // The whole seed, for route files that read their own members of it.
  JsonValue seed = JsonValue::object();
  // State of the route files that keep their own: one member per file, created on first use.
  JsonValue state = JsonValue::object();
};

// The world described by the seed fixture `seed`, or a usage error naming the bad member.
Result<World> load_world(const JsonValue& seed);

// One API call after routing: the captured path segments, the parsed body and the caller.
struct Call {
  std::vector<std::string> params;
  JsonValue body;                      // null when the request had no body
  const JsonValue* identity = nullptr; // the identity of the bearer token, when one was checked
  std::string query;                   // the raw text after "?" in the target, empty when none
  std::string_view authorization;      // the raw Authorization header, for other schemes
};

// Answers `method` on `path` (without its query) for the holder of `authorization` (the raw
// header value, empty when absent), with the request body `body` and the raw query `query`.
Reply handle_api(World& world, std::string_view method, std::string_view path,
                 std::string_view authorization, std::string_view body,
                 std::string_view query = {});

// Reply helpers shared by the route files.
Reply json_reply(int status, JsonValue body);
Reply detail_reply(int status, std::string detail);

// A route: the method, a pattern whose `{}` segments match any one segment, and its handler.
using Handler = Reply (*)(World&, const Call&);
struct Route {
  std::string_view method;
  std::string_view pattern;
  Handler handler;
  bool needs_token = true;
};

// Every route table: each route file registers its own with a `RouteTable` at start-up.
const std::vector<const std::vector<Route>*>& route_tables();

// Registers `routes` when constructed; a route file holds one at namespace scope:
// `const RouteTable k_routes{{ {"GET", "/v1/…", handler}, … }};`
struct RouteTable {
  explicit RouteTable(std::vector<Route> table);
  std::vector<Route> routes;
};

// The project `id`, or null.
const Entry* find_project(const World& world, std::string_view id);

// The app `id` of `project`, or null.
App* find_app(World& world, std::string_view project, std::string_view id);

// A 404 answer whose detail is "WHAT 'ID' not found".
Reply not_found(std::string_view what, std::string_view id);

// The number a route file gives its next new item from its counter `state["next"]` (1 at first),
// which moves on by one.
std::int64_t take_next_number(JsonValue& state);

// The largest N among the ids of `items` (each at `pointer`) made of `prefix`, anything, and the
// number N as their last digits; 0 when there is none. A counter that starts past it never hands
// out an id the seed already holds.
std::int64_t highest_numbered_id(const JsonValue& items, std::string_view pointer,
                                 std::string_view prefix);

// The current simulated time as Unix seconds, moved on by one.
std::int64_t tick(World& world);

// `unix_seconds` as an RFC 3339 UTC timestamp.
std::string rfc3339(std::int64_t unix_seconds);

} // namespace kelto::sim
