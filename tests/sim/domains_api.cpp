// Custom domains of apps: listed, added and deleted. A new domain waits for its DNS record and has
// no certificate yet; seeded ones are answered as given.
#include <fmt/format.h>

#include "world.hpp"

namespace kelto::sim {
namespace {

// world.state["domains"]: {"items": [{"project", "app", "domain"}], "next": N}, made from the
// seed's "domains" member on first use: each seed item names its "project" and "app" (the app's
// id) beside the domain's own members.
JsonValue& domains_state(World& world) {
  // The state is built only on a call that finds world.state["domains"] still null; later calls
  // return the same object, so each domain route sees the changes the others made.
  JsonValue& state = world.state["domains"];
  if (state.is_null()) {
    const JsonValue* seeded = json_at(world.seed, "/domains");
    // next starts one above what highest_numbered_id reports for the seeded ids under the dom_
    // prefix, or at 1 with no seed; add_domain takes its numbers from it.
    const std::int64_t highest =
        seeded != nullptr ? highest_numbered_id(*seeded, "/id", "dom_") : 0;
    state = {{"items", JsonValue::array()}, {"next", highest + 1}};
    if (seeded != nullptr && seeded->is_array()) {
      for (const JsonValue& item : *seeded) {
        if (!item.is_object()) {
          continue;
        }
        // The seed item is copied and stripped of project and app, which are kept beside it for
        // filtering; an item lacking either gets an empty string there.
        JsonValue domain = item;
        domain.erase("project");
        domain.erase("app");
        state["items"].push_back({{"project", str_at(item, "/project").value_or("")},
                                  {"app", str_at(item, "/app").value_or("")},
                                  {"domain", std::move(domain)}});
      }
    }
  }
  return state;
}

// call.params holds the route's placeholders in order, project then app; domains come back in the
// order they were seeded or added.
Reply list_domains(World& world, const Call& call) {
  if (find_app(world, call.params[0], call.params[1]) == nullptr) {
    return not_found("app", call.params[1]);
  }
  JsonValue list = JsonValue::array();
  for (const JsonValue& item : domains_state(world)["items"]) {
    if (item["project"] == call.params[0] && item["app"] == call.params[1]) {
      list.push_back(item["domain"]);
    }
  }
  return json_reply(200, std::move(list));
}

// A hostname is refused with 409 when any stored domain has it, whatever project or app that
// domain belongs to.
Reply add_domain(World& world, const Call& call) {
  if (find_app(world, call.params[0], call.params[1]) == nullptr) {
    return not_found("app", call.params[1]);
  }
  const auto host = str_at(call.body, "/spec/hostname");
  if (!host || host->empty()) {
    return detail_reply(422, "spec.hostname is required");
  }
  JsonValue& state = domains_state(world);
  for (const JsonValue& item : state["items"]) {
    if (str_at(item, "/domain/hostname") == *host) {
      return detail_reply(409, fmt::format("domain '{}' is already in use", *host));
    }
  }
  // A new domain starts Pending, without a certificate and not the default; the stored entry and
  // the answer carry the same members.
  const std::int64_t number = take_next_number(state);
  JsonValue domain = {{"id", fmt::format("dom_{}", number)},
                      {"hostname", *host},
                      {"isDefault", false},
                      {"dnsState", "Pending"},
                      {"certificate", nullptr}};
  state["items"].push_back(
      {{"project", call.params[0]}, {"app", call.params[1]}, {"domain", domain}});
  return json_reply(201, std::move(domain));
}

Reply delete_domain(World& world, const Call& call) {
  JsonValue& items = domains_state(world)["items"];
  // Only the first entry with the same project, app and domain id is removed and its domain
  // answered; an id stored under another app answers 404.
  for (auto it = items.begin(); it != items.end(); ++it) {
    if ((*it)["project"] == call.params[0] && (*it)["app"] == call.params[1] &&
        str_at(*it, "/domain/id") == call.params[2]) {
      // The domain is copied out before erase, which ends the entry it came from.
      JsonValue answer = (*it)["domain"];
      items.erase(it);
      return json_reply(200, std::move(answer));
    }
  }
  return not_found("domain", call.params[2]);
}

const RouteTable k_routes{{
    {"GET", "/v1/projects/{}/apps/{}/domains", list_domains},
    {"POST", "/v1/projects/{}/apps/{}/domains", add_domain},
    {"DELETE", "/v1/projects/{}/apps/{}/domains/{}", delete_domain},
}};

} // namespace
} // namespace kelto::sim
