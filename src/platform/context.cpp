/*
 * Works out which project, app and network a command acts on, and builds the project heading. A
 * project comes from the flag, else app.toml, else the saved context.json. An app or network given
 * by name or id is looked up in the project's list from the API. project_heading fetches the
 * project and its org on a best-effort basis and leaves the text to format_project_heading, which
 * can be tested without a network.
 */
#include "platform/context.hpp"

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/api_path.hpp"
#include "platform/credentials.hpp"

namespace kelto {
namespace {

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

// The default project saved in context.json, or none for any problem with the file; the error is
// the refusal of a file another user could have put in place.
TextResult<std::optional<std::string>> saved_project() {
  // With no home directory there is no context file, and so no saved project.
  const auto path = context_path();
  if (!path) {
    return std::nullopt;
  }
  // A read error is the one problem that propagates; a missing file gives empty text and so no
  // project.
  KELTO_TRY_ASSIGN(text, read_utf8_file(*path));
  if (!text) {
    return std::nullopt;
  }
  const auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  return str_at(*parsed, "/project");
}

// The first item of `list` whose name, or else id, equals `key`.
const JsonValue* first_match(const JsonValue& list, std::string_view key) {
  // Items are checked in list order, so an earlier item whose id equals `key` wins over a later
  // item with that name.
  for (const JsonValue& item : list) {
    if (str_at(item, "/spec/name") == key || str_at(item, "/metadata/id") == key) {
      return &item;
    }
  }
  return nullptr;
}

} // namespace

Result<std::string> resolve_project(const std::optional<std::string>& option,
                                    const std::optional<std::string>& manifest_project) {
  // The flag beats app.toml, and the saved project is read only when neither is set, so a broken
  // context.json cannot fail a command that names its project.
  std::optional<std::string> project = option ? option : manifest_project;
  if (!project) {
    auto saved = saved_project();
    if (!saved) {
      return fail(ErrorKind::failure, std::move(saved).error());
    }
    project = std::move(*saved);
  }
  // A whitespace-only value counts as no project, even when it came from the flag.
  if (!project || is_blank(*project)) {
    return fail(ErrorKind::usage,
                "no project — pass --project, set it in app.toml, or `kelto projects use <p>`");
  }
  return std::move(*project);
}

Result<std::string> resolve_app_name(const std::optional<std::string>& option,
                                     const std::optional<std::string>& manifest_app) {
  std::optional<std::string> app = option ? option : manifest_app;
  if (!app || is_blank(*app)) {
    return fail(ErrorKind::usage,
                "no app — pass -a/--app or run inside a directory with an app.toml");
  }
  return std::move(*app);
}

std::optional<std::filesystem::path> context_path() {
  const auto home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  return *home / ".config" / "kelto" / "context.json";
}

const JsonValue* find_by_name(const JsonValue& items, std::string_view name) {
  if (!items.is_array()) {
    return nullptr;
  }
  for (const JsonValue& item : items) {
    // Unlike first_match, this looks at names only.
    if (str_at(item, "/spec/name") == name) {
      return &item;
    }
  }
  return nullptr;
}

std::optional<std::string> find_by_name_or_id(const JsonValue& list, std::string_view key) {
  if (!list.is_array()) {
    return std::nullopt;
  }
  if (const JsonValue* item = first_match(list, key)) {
    // A matching item that has no string id still gives none.
    return str_at(*item, "/metadata/id");
  }
  return std::nullopt;
}

Result<std::string> resolve_app_id(const ApiClient& client, std::string_view project,
                                   std::string_view app) {
  KELTO_TRY_ASSIGN(apps, api_get(client, api_path("/v1/projects/{}/apps", project)));
  auto id = find_by_name_or_id(apps, app);
  if (!id) {
    return fail(ErrorKind::not_found, fmt::format("app '{}' not found in project {}",
                                                  visible_text(app), visible_text(project)));
  }
  return std::move(*id);
}

Result<std::string> resolve_network(const ApiClient& client, std::string_view project,
                                    const std::optional<std::string>& network) {
  KELTO_TRY_ASSIGN(networks, api_get(client, api_path("/v1/projects/{}/networks", project)));
  return select_network(networks, project, network);
}

Result<std::string> select_network(const JsonValue& list, std::string_view project,
                                   const std::optional<std::string>& network) {
  // A match with no string id yields an empty id rather than an error.
  const auto id_of = [](const JsonValue& item) {
    return str_at(item, "/metadata/id").value_or("");
  };
  if (network) {
    // A list that is not an array makes any named network "not found".
    const JsonValue* match = list.is_array() ? first_match(list, *network) : nullptr;
    if (match == nullptr) {
      return fail(ErrorKind::not_found, fmt::format("network '{}' not found in {}",
                                                    visible_text(*network), visible_text(project)));
    }
    return id_of(*match);
  }
  if (!list.is_array() || list.empty()) {
    return fail(ErrorKind::usage,
                "no network in this project — create one first or pass --network");
  }
  // Without --network the choice runs: the first item with spec.default true, then the first named
  // "paas", then the only item; otherwise it is a usage error.
  for (const JsonValue& item : list) {
    if (const JsonValue* flag = json_at(item, "/spec/default");
        flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
      return id_of(item);
    }
  }
  for (const JsonValue& item : list) {
    if (str_at(item, "/spec/name") == "paas") {
      return id_of(item);
    }
  }
  if (list.size() == 1) {
    return id_of(list.front());
  }
  return fail(ErrorKind::usage, "multiple networks — pass --network");
}

std::string project_heading(const ApiClient& client, std::string_view label,
                            std::string_view project) {
  std::optional<JsonValue> answer;
  std::optional<std::string> org_name;
  // Each lookup failure is ignored: the heading then uses only what was fetched, and at least the
  // project key.
  if (auto fetched = api_get(client, api_path("/v1/projects/{}", project))) {
    answer = std::move(*fetched);
    if (const auto org = str_at(*answer, "/spec/org")) {
      if (const auto org_answer = api_get(client, api_path("/v1/orgs/{}", *org))) {
        org_name = str_at(*org_answer, "/spec/name");
      }
    }
  }
  return format_project_heading(label, project, answer, org_name);
}

std::string format_project_heading(std::string_view label, std::string_view project,
                                   const std::optional<JsonValue>& project_answer,
                                   const std::optional<std::string>& org_name) {
  std::optional<std::string> name;
  std::optional<std::string> org_label;
  if (project_answer) {
    name = str_at(*project_answer, "/spec/name");
    // With no fetched org name, an "org_" id is shown without its prefix; any other id shows no
    // org at all.
    if (const auto org = str_at(*project_answer, "/spec/org")) {
      if (org_name) {
        org_label = org_name;
      } else if (org->starts_with("org_")) {
        org_label = org->substr(4);
      }
    }
  }
  // Example: label "Apps", project "prj_1", name "web" and org "org_team" with no org name give
  // "Apps in team / web (prj_1)".
  const std::string project_label =
      name && *name != project ? fmt::format("{} ({})", *name, project) : std::string(project);
  if (org_label) {
    return fmt::format("{} in {} / {}", label, *org_label, project_label);
  }
  return fmt::format("{} in {}", label, project_label);
}

} // namespace kelto
