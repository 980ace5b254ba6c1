#pragma once
// Which project, app and network a command works on: the command line first, then app.toml, then
// (for the project) the default saved by `kelto projects use`; names or ids typed by the user are
// turned into ids by listing the collection.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/api_client.hpp"

namespace kelto {

// The project from the global `option`, else app.toml's `manifest_project`, else context.json; the
// first present source must not be blank.
Result<std::string> resolve_project(const std::optional<std::string>& option,
                                    const std::optional<std::string>& manifest_project);

// The app name from the global `option`, else app.toml's `manifest_app`; the first present source
// must not be blank.
Result<std::string> resolve_app_name(const std::optional<std::string>& option,
                                     const std::optional<std::string>& manifest_app);

// The path of context.json beside credentials.json, or none without a home directory.
std::optional<std::filesystem::path> context_path();

// The first item of the array `items` whose `/spec/name` is `name`; null when there is none or
// `items` is no array.
const JsonValue* find_by_name(const JsonValue& items, std::string_view name);

// The id of the first item of the array `list` whose name or else id equals `key`; none when
// nothing matches or the match has no string id.
std::optional<std::string> find_by_name_or_id(const JsonValue& list, std::string_view key);

// The id of the app named (or with id) `app` in `project`.
Result<std::string> resolve_app_id(const ApiClient& client, std::string_view project,
                                   std::string_view app);

// The network of `project` named (or with id) `network`, or the project's default network when
// none is given.
Result<std::string> resolve_network(const ApiClient& client, std::string_view project,
                                    const std::optional<std::string>& network);

// The choice `resolve_network` makes from the network list `list` of `project`.
Result<std::string> select_network(const JsonValue& list, std::string_view project,
                                   const std::optional<std::string>& network);

// The heading line above a list: "`label` in org / project (key)"; never fails.
std::string project_heading(const ApiClient& client, std::string_view label,
                            std::string_view project);

// The heading for `label` and `project` from the project answer `project_answer` (if any) and the
// organisation's name `org_name` (if known).
std::string format_project_heading(std::string_view label, std::string_view project,
                                   const std::optional<JsonValue>& project_answer,
                                   const std::optional<std::string>& org_name);

} // namespace kelto
