#include "apps/secrets.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "apps/handlers.hpp"
#include "apps/spec.hpp"
#include "cli/prompt.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "manifest/manifest.hpp"
#include "platform/api_path.hpp"
#include "platform/context.hpp"

namespace kelto {
namespace {

// A .env file of secrets is a few kilobytes.
constexpr std::size_t k_import_limit = 16 * k_mib;

// The name of the platform secret that holds the secrets of the app `app`.
std::string app_secret_name(std::string_view app) {
  return fmt::format("app-{}", app);
}

// The id of the secret named `name` in `project`, or none when the project has no such secret.
Result<std::optional<std::string>> find_secret_id(const ApiClient& client, std::string_view project,
                                                  std::string_view name) {
  KELTO_TRY_ASSIGN(list, api_get(client, api_path("/v1/projects/{}/secrets", project)));
  return find_by_name_or_id(list, name);
}

JsonValue map_object(const SecretMap& map) {
  JsonValue data = JsonValue::object();
  for (const auto& [key, value] : map) {
    data[key] = value;
  }
  return data;
}

// A failure of the redeploy that follows a change: the change itself is already saved, which the
// message says so that neither a person nor a script reads it as "nothing happened".
CliError redeploy_failure(CliError error) {
  error.message =
      fmt::format("the secret change was saved, but the redeploy failed: {}", error.message);
  return error;
}

// The last step of every change: staged, redeployed from app.toml without waiting, or a hint to
// deploy by hand.
Status secrets_finish(RunContext& run, const Target& target, bool stage, std::string_view summary) {
  const OutputContext& ctx = run.out;
  if (stage) {
    print_line(ctx, LineKind::ok, fmt::format("Secrets {} (staged — deploy to apply).", summary));
    emit_result(ctx, {{"app", target.app}, {"staged", true}});
    return {};
  }
  const AppToml* manifest = run.manifest();
  // Only the manifest of the app whose secrets changed can roll them out: the app option may name
  // another app than the app.toml beside it. A static site runs what was pushed to the registry;
  // a spec posted without a push would be refused, so such an app is rolled out by `app deploy`.
  if (manifest != nullptr && manifest->app == target.app && manifest->kind != "static") {
    auto body = build_spec(*manifest, std::nullopt, ImageOption::absent);
    if (!body) {
      return std::unexpected(redeploy_failure(std::move(body).error()));
    }
    if (auto posted =
            api_post(target.client, api_path("/v1/projects/{}/apps", target.project), *body);
        !posted) {
      return std::unexpected(redeploy_failure(std::move(posted).error()));
    }
    print_line(ctx, LineKind::ok, fmt::format("Secrets {}; redeploying.", summary));
  } else {
    print_line(ctx, LineKind::ok,
               fmt::format("Secrets {}. Run `kelto app deploy` to roll the change out.", summary));
  }
  emit_result(ctx, {{"app", target.app}, {"applied", true}});
  return {};
}

// All of `file` as text, within `k_import_limit`; a read error or bytes that are not UTF-8 fail
// with kind `failure`, an input past the bound with kind `usage`.
Result<std::string> read_all_text(std::FILE* file) {
  auto text = read_stream(file, k_import_limit);
  if (!text) {
    CliError error = std::move(text).error();
    if (error.kind == ErrorKind::usage) {
      error.message = "standard input is " + error.message;
    }
    return std::unexpected(std::move(error));
  }
  if (!is_valid_utf8(*text)) {
    return fail(ErrorKind::failure, "stream did not contain valid UTF-8");
  }
  return std::move(*text);
}

} // namespace

Result<SecretMap> secrets_reveal(const ApiClient& client, std::string_view project,
                                 std::string_view name) {
  KELTO_TRY_ASSIGN(id, find_secret_id(client, project, name));
  SecretMap map;
  if (!id) {
    return map;
  }
  KELTO_TRY_ASSIGN(answer,
                   api_post(client, api_path("/v1/projects/{}/secrets/{}/reveal", project, *id),
                            JsonValue::object()));
  const JsonValue* data = json_at(answer, "/data");
  if (answer.is_object() && data != nullptr && data->is_object()) {
    for (const auto& [key, value] : data->items()) {
      map[key] = value.is_string() ? value.get<std::string>() : std::string();
    }
  }
  return map;
}

Status secrets_write(const ApiClient& client, std::string_view project, std::string_view name,
                     const SecretMap& map) {
  KELTO_TRY_ASSIGN(id, find_secret_id(client, project, name));
  if (!map.empty()) {
    if (id) {
      KELTO_TRY(api_patch(client, api_path("/v1/projects/{}/secrets/{}", project, *id),
                          {{"spec", {{"data", map_object(map)}}}}));
    } else {
      KELTO_TRY(api_post(client, api_path("/v1/projects/{}/secrets", project),
                         {{"spec", {{"data", map_object(map)}, {"name", name}}}}));
    }
  } else if (id) {
    KELTO_TRY(api_delete(client, api_path("/v1/projects/{}/secrets/{}", project, *id)));
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> dotenv_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = trim(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    std::string_view value = trim(line.substr(equals + 1));
    while (value.starts_with('"')) {
      value.remove_prefix(1);
    }
    while (value.ends_with('"')) {
      value.remove_suffix(1);
    }
    pairs.emplace_back(std::string(trim(line.substr(0, equals))), std::string(value));
  }
  return pairs;
}

Status handle(RunContext& run, const SecretsList&) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(target, run.target(TargetScope::app_name));
  const std::string secret = app_secret_name(target.app);
  KELTO_TRY_ASSIGN(list,
                   api_get(target.client, api_path("/v1/projects/{}/secrets", target.project)));
  JsonValue keys = JsonValue::array();
  if (const JsonValue* item = find_by_name(list, secret)) {
    if (const JsonValue* found = json_at(*item, "/spec/keys")) {
      keys = *found;
    }
  }
  if (keys.is_array()) {
    for (const JsonValue& key : keys) {
      print_human_line(ctx, key.is_string() ? key.get<std::string>() : std::string());
    }
  }
  emit_result(ctx, {{"app", target.app}, {"keys", std::move(keys)}});
  return {};
}

Status handle(RunContext& run, const SecretsSet& cmd) {
  KELTO_TRY_ASSIGN(target, run.target(TargetScope::app_name));
  const std::string secret = app_secret_name(target.app);
  KELTO_TRY_ASSIGN(map, secrets_reveal(target.client, target.project, secret));
  for (const std::string& pair : cmd.pairs) {
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      return fail(ErrorKind::usage, fmt::format("bad KEY=VALUE: '{}'", visible_text(pair)));
    }
    map[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  KELTO_TRY(secrets_write(target.client, target.project, secret, map));
  return secrets_finish(run, target, cmd.stage, fmt::format("set {} key(s)", cmd.pairs.size()));
}

Status handle(RunContext& run, const SecretsUnset& cmd) {
  KELTO_TRY_ASSIGN(target, run.target(TargetScope::app_name));
  const std::string secret = app_secret_name(target.app);
  KELTO_TRY_ASSIGN(map, secrets_reveal(target.client, target.project, secret));
  if (map.erase(cmd.key) == 0) {
    return fail(ErrorKind::not_found,
                fmt::format("no such secret key '{}'", visible_text(cmd.key)));
  }
  KELTO_TRY(secrets_write(target.client, target.project, secret, map));
  return secrets_finish(run, target, cmd.stage, fmt::format("unset '{}'", cmd.key));
}

Status handle(RunContext& run, const SecretsImport& cmd) {
  KELTO_TRY_ASSIGN(target, run.target(TargetScope::app_name));
  const std::string secret = app_secret_name(target.app);
  // The input is read whole before anything is revealed, so a broken pipe changes nothing.
  KELTO_TRY_ASSIGN(text, read_all_text(run.out.streams.in));
  if (!run.out.json && !text.empty() && !text.ends_with('\n') &&
      typed_line_left_open(run.out.streams.in)) {
    // Ctrl-D instead of Enter after the last line: what follows would start on that line.
    end_open_line(run.out.streams);
  }
  KELTO_TRY_ASSIGN(map, secrets_reveal(target.client, target.project, secret));
  const auto pairs = dotenv_pairs(text);
  for (const auto& [key, value] : pairs) {
    map[key] = value;
  }
  KELTO_TRY(secrets_write(target.client, target.project, secret, map));
  return secrets_finish(run, target, cmd.stage, fmt::format("imported {} key(s)", pairs.size()));
}

} // namespace kelto
