// Project secrets: listed by name and key names, created, replaced, deleted, and revealed with
// their values. Only a reveal answers values.
#include "secrets_api.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelto::sim {
namespace {

// world.state["secrets"]: {"items": [{"project", "id", "name", "data"}], "next": N}, made from
// the seed's "secrets" member on first use. A seed item that cannot be read is left out.
JsonValue& secrets_state(World& world) {
  // Built only when world.state["secrets"] is still null; next starts one above what
  // highest_numbered_id finds among the seed's sec_ ids, or at 1 without a seed.
  JsonValue& state = world.state["secrets"];
  if (state.is_null()) {
    const JsonValue* seeded = json_at(world.seed, "/secrets");
    const std::int64_t highest =
        seeded != nullptr ? highest_numbered_id(*seeded, "/id", "sec_") : 0;
    state = {{"items", JsonValue::array()}, {"next", highest + 1}};
    if (seeded != nullptr && seeded->is_array()) {
      for (const JsonValue& item : *seeded) {
        const auto id = str_at(item, "/id");
        const auto project = str_at(item, "/project");
        const auto name = str_at(item, "/spec/name");
        const JsonValue* data = json_at(item, "/data");
        // An item needs a string id, project and spec.name; a data member that is missing or not
        // an object becomes {}.
        if (id && project && name) {
          state["items"].push_back(
              {{"project", *project},
               {"id", *id},
               {"name", *name},
               {"data", data != nullptr && data->is_object() ? *data : JsonValue::object()}});
        }
      }
    }
  }
  return state;
}

// pointer picks the member compared with value, "/name" or "/id"; the first item of project that
// matches is returned, nullptr when none does.
JsonValue* find_secret(World& world, std::string_view project, std::string_view pointer,
                       std::string_view value) {
  for (JsonValue& item : secrets_state(world)["items"]) {
    if (str_at(item, "/project") == project && str_at(item, pointer) == value) {
      return &item;
    }
  }
  return nullptr;
}

// How a secret is listed: its name and key names, never its values.
JsonValue listed(const JsonValue& item) {
  // The answer carries the id under metadata and the key names under spec: data {"user": "a",
  // "pass": "b"} lists keys user and pass and no values.
  JsonValue keys = JsonValue::array();
  for (const auto& [key, value] : item["data"].items()) {
    keys.push_back(key);
  }
  return {{"metadata", {{"id", item["id"]}}}, {"spec", {{"name", item["name"]}, {"keys", keys}}}};
}

// The `spec.data` of `body` when it is an object of strings.
const JsonValue* data_of(const JsonValue& body) {
  const JsonValue* data = json_at(body, "/spec/data");
  if (data == nullptr || !data->is_object()) {
    return nullptr;
  }
  // An empty object passes, since all_of holds over no values; one number or null among the values
  // rejects the whole data.
  const bool strings = std::all_of(data->begin(), data->end(),
                                   [](const JsonValue& value) { return value.is_string(); });
  return strings ? data : nullptr;
}

Reply list_secrets(World& world, const Call& call) {
  const std::string& project = call.params[0];
  if (find_project(world, project) == nullptr) {
    return not_found("project", project);
  }
  JsonValue list = JsonValue::array();
  for (const JsonValue& item : secrets_state(world)["items"]) {
    if (item["project"] == project) {
      list.push_back(listed(item));
    }
  }
  return json_reply(200, std::move(list));
}

Reply create_secret(World& world, const Call& call) {
  const std::string& project = call.params[0];
  if (find_project(world, project) == nullptr) {
    return not_found("project", project);
  }
  const auto name = str_at(call.body, "/spec/name");
  const JsonValue* data = data_of(call.body);
  if (!name || name->empty() || data == nullptr) {
    return detail_reply(422, "spec.name and spec.data (an object of strings) are required");
  }
  // Names are unique within a project only; the same name in another project is a separate secret.
  if (find_secret(world, project, "/name", *name) != nullptr) {
    return detail_reply(409, fmt::format("secret '{}' already exists", *name));
  }
  put_secret(world, project, *name, *data);
  // Looked up again after put_secret, which appended the new item, rather than reusing an earlier
  // lookup.
  return json_reply(201, listed(*find_secret(world, project, "/name", *name)));
}

Reply update_secret(World& world, const Call& call) {
  JsonValue* item = find_secret(world, call.params[0], "/id", call.params[1]);
  if (item == nullptr) {
    return not_found("secret", call.params[1]);
  }
  // The new data replaces the old whole: keys absent from the body are dropped, and the name and
  // id stay.
  const JsonValue* data = data_of(call.body);
  if (data == nullptr) {
    return detail_reply(422, "spec.data must be an object of strings");
  }
  (*item)["data"] = *data;
  return json_reply(200, listed(*item));
}

Reply delete_secret(World& world, const Call& call) {
  JsonValue* item = find_secret(world, call.params[0], "/id", call.params[1]);
  if (item == nullptr) {
    return not_found("secret", call.params[1]);
  }
  // The answer is built before drop_secret erases the item that item points to.
  const JsonValue answer = {{"metadata", {{"id", (*item)["id"]}}}};
  drop_secret(world, call.params[0], (*item)["name"].get<std::string>());
  return json_reply(200, answer);
}

Reply reveal_secret(World& world, const Call& call) {
  JsonValue* item = find_secret(world, call.params[0], "/id", call.params[1]);
  if (item == nullptr) {
    return not_found("secret", call.params[1]);
  }
  // The one answer that carries values: the listed form plus the full data object.
  JsonValue answer = listed(*item);
  answer["data"] = (*item)["data"];
  return json_reply(200, std::move(answer));
}

const RouteTable k_routes{{
    {"GET", "/v1/projects/{}/secrets", list_secrets},
    {"POST", "/v1/projects/{}/secrets", create_secret},
    {"PATCH", "/v1/projects/{}/secrets/{}", update_secret},
    {"DELETE", "/v1/projects/{}/secrets/{}", delete_secret},
    {"POST", "/v1/projects/{}/secrets/{}/reveal", reveal_secret},
}};

} // namespace

// Also used by other route files; an existing secret of that name keeps its id and gets the new
// data, otherwise a new item gets sec_N from take_next_number on the state.
void put_secret(World& world, std::string_view project, std::string_view name,
                const JsonValue& data) {
  if (JsonValue* item = find_secret(world, project, "/name", name)) {
    (*item)["data"] = data;
    return;
  }
  JsonValue& state = secrets_state(world);
  const std::int64_t number = take_next_number(state);
  state["items"].push_back({{"project", project},
                            {"id", fmt::format("sec_{}", number)},
                            {"name", name},
                            {"data", data}});
}

// Removes the first item of project with that name; nothing happens when there is none.
void drop_secret(World& world, std::string_view project, std::string_view name) {
  JsonValue& items = secrets_state(world)["items"];
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (str_at(*it, "/project") == project && str_at(*it, "/name") == name) {
      items.erase(it);
      return;
    }
  }
}

} // namespace kelto::sim
