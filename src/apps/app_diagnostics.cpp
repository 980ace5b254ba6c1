/*
 * Runs the app commands that inspect rather than change the app, plus rollback. Doctor gathers
 * auth, API, app and DNS checks into one list, prints each as a line and emits them all as one
 * result. Validate reports every manifest problem at once, diff compares app.toml with the
 * server's spec, releases lists deployments and rollback posts a rollback request. Each handler
 * reaches the manifest, project and client through the run context and reports through its output
 * context, pairing human lines with one emitted result.
 */
#include "apps/app_diagnostics.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "apps/app_verbs.hpp"
#include "apps/handlers.hpp"
#include "cli/table.hpp"
#include "core/text.hpp"
#include "platform/api_client.hpp"
#include "platform/context.hpp"

namespace kelto {
namespace {

constexpr std::string_view k_https = "https://";

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

// True when the system resolver finds at least one address for `host` on port 443.
bool host_resolves(const std::string& host) {
  // Port "443" with SOCK_STREAM asks for addresses an HTTPS connection could use; any address
  // family counts.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "443", &hints, &found);
  const bool resolves = rc == 0 && found != nullptr;
  // On failure `found` can stay null, so it is freed only when set.
  if (found != nullptr) {
    ::freeaddrinfo(found);
  }
  return resolves;
}

// The `app` check and, for an HTTPS URL, the `dns` check of the manifest's app; nothing when the
// app cannot be looked up, since the other checks already say why.
void app_checks(RunContext& run, const ApiClient& client, const AppToml& manifest,
                std::vector<DoctorCheck>& checks) {
  auto project = run.project();
  if (!project) {
    return;
  }
  auto app_id = resolve_app_id(client, *project, manifest.app);
  if (!app_id) {
    return;
  }
  auto answer = api_get(client, app_path(*project, *app_id));
  if (!answer) {
    return;
  }
  // The phase falls back to "?", so a reply without /status/phase still adds a passing check, such
  // as "web is ?".
  checks.push_back(
      {"app", true,
       fmt::format("{} is {}", manifest.app, str_at(*answer, "/status/phase").value_or("?"))});
  const std::optional<std::string> url = str_at(*answer, "/status/url");
  if (!url || !url->starts_with(k_https)) {
    return;
  }
  const std::string host = url->substr(k_https.size());
  const bool resolves = host_resolves(host);
  checks.push_back(
      {"dns", resolves,
       fmt::format("{} {}", host, resolves ? "resolves" : "does NOT resolve (cert cannot issue)")});
}

} // namespace

// Appends to `out` rather than replacing it, one object per check with the keys check, detail and
// ok.
void doctor_checks_json(const std::vector<DoctorCheck>& checks, std::vector<JsonValue>& out) {
  for (const DoctorCheck& check : checks) {
    out.push_back({{"check", check.check}, {"detail", check.detail}, {"ok", check.ok}});
  }
}

std::vector<std::string> manifest_problems(const AppToml& manifest) {
  std::vector<std::string> problems;
  // Every problem is collected, not just the first: a web app with neither image nor port yields
  // two.
  if (is_blank(manifest.app)) {
    problems.emplace_back("`app` is required");
  }
  if (!manifest.deploy.image || is_blank(*manifest.deploy.image)) {
    problems.emplace_back("[deploy].image is required (or pass --image at deploy)");
  }
  // Only kinds "cron" and "web" have extra requirements; any other kind is checked for app and
  // image alone.
  if (manifest.kind == "cron" && (!manifest.cron.schedule || is_blank(*manifest.cron.schedule))) {
    problems.emplace_back("[cron].schedule is required for a cron app");
  }
  if (manifest.kind == "web" && !manifest.http.port) {
    problems.emplace_back("[http].port is required for a web app");
  }
  return problems;
}

std::vector<JsonValue> diff_rows(const AppToml& manifest, const JsonValue& server) {
  std::vector<JsonValue> rows;
  const std::optional<std::string>& local_image = manifest.deploy.image;
  const std::string server_image = str_at(server, "/spec/image").value_or("");
  // An unset or empty local image never counts as a difference, whatever the server holds.
  if (local_image && !local_image->empty() && *local_image != server_image) {
    rows.push_back({{"field", "image"}, {"local", *local_image}, {"server", server_image}});
  }
  // The defaults differ on purpose: with no [scale].replicas and no /spec/replicas, the row reads
  // local 1 against server 0.
  const std::int64_t local_replicas = manifest.scale.replicas.value_or(1);
  const std::int64_t server_replicas = i64_at(server, "/spec/replicas").value_or(0);
  if (local_replicas != server_replicas) {
    rows.push_back({{"field", "replicas"}, {"local", local_replicas}, {"server", server_replicas}});
  }
  return rows;
}

// Always returns success; a failed check shows only as ok=false in its row and in the overall ok.
Status handle(RunContext& run, const AppDoctor&) {
  const OutputContext& ctx = run.out;
  std::vector<DoctorCheck> checks;
  auto client = run.client();
  if (client) {
    checks.push_back({"auth", true, "credentials resolved"});
    // The API check fetches the OpenAPI document and, when it answers, shows the base URL as its
    // detail.
    auto api = api_get(**client, "/v1/openapi.json");
    checks.push_back(api ? DoctorCheck{"api", true, (*client)->base_url}
                         : DoctorCheck{"api", false, api.error().message});
  } else {
    checks.push_back({"auth", false, client.error().message});
  }
  // The app and dns checks need both a client and a manifest; without either, only auth and api
  // appear.
  if (client) {
    if (const AppToml* manifest = run.manifest()) {
      app_checks(run, **client, *manifest, checks);
    }
  }

  bool all_ok = true;
  for (const DoctorCheck& check : checks) {
    print_line(ctx, check.ok ? LineKind::ok : LineKind::failed,
               fmt::format("{}: {}", check.check, check.detail));
    all_ok = all_ok && check.ok;
  }
  std::vector<JsonValue> rows;
  doctor_checks_json(checks, rows);
  emit_result(ctx, {{"checks", std::move(rows)}, {"ok", all_ok}});
  return {};
}

Status handle(RunContext& run, const AppValidate&) {
  const OutputContext& ctx = run.out;
  // Problems are found before the project is resolved, but a missing project returns first, so
  // none of them is printed then.
  KELTO_TRY_ASSIGN(manifest, run.manifest_required());
  const std::vector<std::string> problems = manifest_problems(*manifest);
  KELTO_TRY(run.project());
  if (!problems.empty()) {
    for (const std::string& problem : problems) {
      print_line(ctx, LineKind::failed, problem);
    }
    // The problems join with "; " into one usage error, e.g. "`app` is required; [http].port is
    // required for a web app".
    return fail(ErrorKind::usage, fmt::format("{}", fmt::join(problems, "; ")));
  }
  print_line(ctx, LineKind::ok, "app.toml is valid.");
  emit_result(ctx, {{"valid", true}});
  return {};
}

Status handle(RunContext& run, const AppDiff&) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(manifest, run.manifest_required());
  KELTO_TRY_ASSIGN(target, run.target());
  KELTO_TRY_ASSIGN(app_id, resolve_app_id(target.client, target.project, manifest->app));
  KELTO_TRY_ASSIGN(server, api_get(target.client, app_path(target.project, app_id)));
  std::vector<JsonValue> rows = diff_rows(*manifest, server);
  for (const JsonValue& row : rows) {
    // dump_compact keeps a string's quotes and prints numbers bare, e.g. "image: local="img:2"
    // server="img:1"".
    print_line(ctx, LineKind::difference,
               fmt::format("{}: local={} server={}", row["field"].get<std::string>(),
                           dump_compact(row["local"]), dump_compact(row["server"])));
  }
  if (rows.empty()) {
    print_line(ctx, LineKind::ok, "app.toml matches the server's desired state.");
  }
  // Read before rows is moved into the result, after which its emptiness is no longer reliable.
  const bool in_sync = rows.empty();
  emit_result(ctx, {{"diffs", std::move(rows)}, {"inSync", in_sync}});
  return {};
}

Status handle(RunContext& run, const AppReleases&) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  KELTO_TRY_ASSIGN(deployments, api_get(app.client, app_path(app) + "/deployments"));
  emit_list(ctx, std::move(deployments),
            {.heading = [&] { return fmt::format("Releases for {}", app.app); },
             .headers = header_cells({"VERSION", "OUTCOME", "IMAGE", "BY"}),
             .row =
                 [](const JsonValue& item) {
                   // A deployment without /version is shown as "v0".
                   return Row{new_cell(fmt::format("v{}", i64_at(item, "/version").value_or(0))),
                              new_cell(str_at(item, "/outcome").value_or("?")),
                              new_cell(str_at(item, "/image").value_or("")),
                              new_cell(str_at(item, "/createdBy").value_or(""))};
                 },
             .empty_message = "No deployments yet."});
  return {};
}

Status handle(RunContext& run, const AppRollback& rollback) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  // Without --to, toVersion is sent as an explicit null, not left out of the spec.
  const JsonValue to = rollback.to ? JsonValue(*rollback.to) : JsonValue(nullptr);
  KELTO_TRY_ASSIGN(
      answer, api_post(app.client, app_path(app) + "/rollback", {{"spec", {{"toVersion", to}}}}));
  // The version printed is the one the reply reports, or v0 when /status/currentVersion is absent.
  print_line(ctx, LineKind::ok,
             fmt::format("Rolled back {} to v{}.", app.app,
                         i64_at(answer, "/status/currentVersion").value_or(0)));
  emit_result(ctx, std::move(answer));
  return {};
}

} // namespace kelto
