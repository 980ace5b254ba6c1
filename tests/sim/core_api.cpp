// Identity, session refresh, organisations, projects and networks.
#include <fmt/format.h>

#include "world.hpp"

namespace kelto::sim {
namespace {

// Scans `entries` in order and returns the first whose metadata id equals `id`, or null when none
// does; an entry without an id never matches. The pointer points into `entries`, so it stays valid
// only while that vector is not resized.
const Entry* find_entry(const std::vector<Entry>& entries, std::string_view id) {
  for (const Entry& entry : entries) {
    if (str_at(entry.object, "/metadata/id") == id) {
      return &entry;
    }
  }
  return nullptr;
}

// Copies every entry's object whose `parent` equals `parent`, in vector order; an unknown parent
// yields an empty array rather than an error.
JsonValue children(const std::vector<Entry>& entries, std::string_view parent) {
  JsonValue list = JsonValue::array();
  for (const Entry& entry : entries) {
    if (entry.parent == parent) {
      list.push_back(entry.object);
    }
  }
  return list;
}

// Maps the presented refresh token to the access token stored beside it and answers with that same
// token, not a new one. A token missing from `world.tokens` is registered again with an empty
// object as its identity.
Reply refresh(World& world, const Call& call) {
  const auto presented = str_at(call.body, "/refresh_token");
  if (!presented || !world.refresh_tokens.contains(*presented)) {
    return detail_reply(401, "invalid refresh token");
  }
  const std::string token = world.refresh_tokens[*presented].get<std::string>();
  if (!world.tokens.contains(token)) {
    world.tokens[token] = JsonValue::object();
  }
  return json_reply(200, {{"token", token}});
}

// Dereferences `call.identity` unchecked, so it must be set before this handler runs.
Reply me(World&, const Call& call) {
  return json_reply(200, *call.identity);
}

Reply list_orgs(World& world, const Call&) {
  JsonValue list = JsonValue::array();
  for (const Entry& org : world.orgs) {
    list.push_back(org.object);
  }
  return json_reply(200, std::move(list));
}

Reply get_org(World& world, const Call& call) {
  const Entry* org = find_entry(world.orgs, call.params[0]);
  if (org == nullptr) {
    return not_found("organisation", call.params[0]);
  }
  return json_reply(200, org->object);
}

Reply org_projects(World& world, const Call& call) {
  if (find_entry(world.orgs, call.params[0]) == nullptr) {
    return not_found("organisation", call.params[0]);
  }
  return json_reply(200, children(world.projects, call.params[0]));
}

Reply get_project(World& world, const Call& call) {
  const Entry* project = find_project(world, call.params[0]);
  if (project == nullptr) {
    return not_found("project", call.params[0]);
  }
  return json_reply(200, project->object);
}

Reply project_networks(World& world, const Call& call) {
  if (find_project(world, call.params[0]) == nullptr) {
    return not_found("project", call.params[0]);
  }
  return json_reply(200, children(world.networks, call.params[0]));
}

// Lists every registered route as an OpenAPI path with an empty operation. Each "{}" placeholder
// becomes "{id}", so "/v1/orgs/{}/projects" becomes "/v1/orgs/{id}/projects". Routes that share a
// pattern merge under one path.
Reply openapi(World&, const Call&) {
  JsonValue paths = JsonValue::object();
  for (const auto* routes : route_tables()) {
    for (const Route& route : *routes) {
      std::string path(route.pattern);
      for (auto at = path.find("{}"); at != std::string::npos; at = path.find("{}", at)) {
        path.replace(at, 2, "{id}");
      }
      std::string method(route.method);
      // The shift c - 'A' + 'a' lowercases only uppercase letters, turning "PATCH" into "patch".
      for (char& c : method) {
        c = static_cast<char>(c - 'A' + 'a');
      }
      paths[path][method] = JsonValue::object();
    }
  }
  return json_reply(200, {{"openapi", "3.0.3"},
                          {"info", {{"title", "platform API (simulated)"}, {"version", "sim"}}},
                          {"paths", std::move(paths)}});
}

// Refresh carries the same explicit false flag as the sign-in routes; the other routes leave that
// field at its default.
const RouteTable k_routes{{
    {"POST", "/v1/auth/cli/refresh", refresh, false},
    {"GET", "/v1/me", me},
    {"GET", "/v1/openapi.json", openapi},
    {"GET", "/v1/orgs", list_orgs},
    {"GET", "/v1/orgs/{}", get_org},
    {"GET", "/v1/orgs/{}/projects", org_projects},
    {"GET", "/v1/projects/{}", get_project},
    {"GET", "/v1/projects/{}/networks", project_networks},
}};

} // namespace

} // namespace kelto::sim
