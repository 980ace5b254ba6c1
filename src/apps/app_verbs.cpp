/*
 * Handlers for the everyday app verbs. Each one resolves a target through RunContext, calls the
 * API at a path built by app_path, prints human lines, then emits a JSON result. The list verbs
 * pass the raw array to emit_list with a row lambda. text_or and int_or_zero turn missing or
 * mistyped fields into placeholders, so a partial server answer still prints. Destroy asks its
 * question before the session is resolved. Events keeps a set of seen keys across polls, so follow
 * mode prints each event once.
 */
#include "apps/app_verbs.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "apps/handlers.hpp"
#include "apps/spec.hpp"
#include "cli/output.hpp"
#include "cli/prompt.hpp"
#include "cli/table.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/api_path.hpp"
#include "platform/context.hpp"
#include "platform/size_catalog.hpp"

namespace kelto {
namespace {

// The pause between two reads of the event feed in follow mode.
constexpr std::chrono::seconds k_events_poll{2};

// The text at `pointer` of `value`, or `fallback` when it is not a string there.
std::string text_or(const JsonValue& value, std::string_view pointer, std::string_view fallback) {
  // The optional from str_at is empty whenever there is no text at the pointer, so a missing field
  // prints the placeholder instead of failing the command.
  return str_at(value, pointer).value_or(std::string(fallback));
}

// The integer at `pointer` of `value`; anything but a signed 64-bit integer reads as 0.
std::int64_t int_or_zero(const JsonValue& value, std::string_view pointer) {
  return i64_at(value, pointer).value_or(0);
}

} // namespace

std::string app_path(std::string_view project, std::string_view app_id) {
  return api_path("/v1/projects/{}/apps/{}", project, app_id);
}

// This uses the target's app_id, not its display name `app`, which the handlers only put in
// messages.
std::string app_path(const Target& app) {
  return app_path(app.project, app.app_id);
}

// Only leading "--" words are skipped. For example {"--","--","ls","--","-l"} stops at index 2 and
// returns {"ls","--","-l"}. An input made only of "--" words leaves first at size() and returns an
// empty vector.
std::vector<std::string> run_command_args(std::span<const std::string> words) {
  std::size_t first = 0;
  while (first < words.size() && words[first] == "--") {
    ++first;
  }
  return {words.begin() + static_cast<std::ptrdiff_t>(first), words.end()};
}

// This verb needs only a project, so target() is called without an app scope.
Status handle(RunContext& run, const AppList&) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(target, run.target());
  KELTO_TRY_ASSIGN(apps, api_get(target.client, api_path("/v1/projects/{}/apps", target.project)));
  emit_list(ctx, std::move(apps),
            {.heading = [&] { return project_heading(target.client, "Apps", target.project); },
             .headers = header_cells({"NAME", "PHASE", "URL"}),
             .row =
                 [](const JsonValue& item) {
                   // A missing name or phase shows as "?", and a missing URL as an empty cell.
                   return Row{new_cell(text_or(item, "/spec/name", "?")),
                              new_cell(text_or(item, "/status/phase", "?")),
                              new_cell(text_or(item, "/status/url", ""))};
                 },
             .empty_message = "No apps in this project. Try `kelto app init`."});
  return {};
}

Status handle(RunContext& run, const AppStatus&) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  KELTO_TRY_ASSIGN(answer, api_get(app.client, app_path(app)));
  print_human_line(ctx, fmt::format("app:      {}", app.app));
  print_human_line(ctx, fmt::format("phase:    {}", text_or(answer, "/status/phase", "?")));
  // A missing count reads as 0. For example, an answer with /spec/replicas 3 and no
  // /status/replicasReady prints "replicas: 0/3".
  print_human_line(ctx,
                   fmt::format("version:  v{}", int_or_zero(answer, "/status/currentVersion")));
  print_human_line(ctx, fmt::format("replicas: {}/{}", int_or_zero(answer, "/status/replicasReady"),
                                    int_or_zero(answer, "/spec/replicas")));
  // The URL and message lines appear only when the server sent them as strings.
  if (auto url = str_at(answer, "/status/url")) {
    print_human_line(ctx, fmt::format("url:      {}", *url));
  }
  if (auto message = str_at(answer, "/status/message")) {
    print_human_line(ctx, fmt::format("message:  {}", *message));
  }
  // The whole answer is the JSON result, so scripts see every field, not only the printed ones.
  emit_result(ctx, std::move(answer));
  return {};
}

namespace {

// True when `url` starts with an http or https scheme, which is case-insensitive.
bool is_web_address(std::string_view url) {
  const auto has_scheme = [&](std::string_view scheme) {
    return url.size() >= scheme.size() &&
           equals_ignore_ascii_case(url.substr(0, scheme.size()), scheme);
  };
  return has_scheme("https://") || has_scheme("http://");
}

} // namespace

Status handle(RunContext& run, const AppOpen&) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  KELTO_TRY_ASSIGN(answer, api_get(app.client, app_path(app)));
  const std::optional<std::string> url = str_at(answer, "/status/url");
  // An app without a URL yet is a not_found error rather than an empty line.
  if (!url) {
    return fail(ErrorKind::not_found, "the app has no URL yet");
  }
  print_human_line(ctx, *url);
  // The URL comes from the server: only web addresses reach the desktop's opener, never a local
  // file, another scheme's handler or something the opener would read as an option.
  if (!ctx.json && is_web_address(*url)) {
    open_browser(*url);
  }
  emit_result(ctx, {{"url", *url}});
  return {};
}

Status handle(RunContext& run, const AppScale& scale) {
  const OutputContext& ctx = run.out;
  // At least one of the two flags is required. This is checked before any target lookup or network
  // call.
  if (!scale.replicas && !scale.size) {
    return fail(ErrorKind::usage, "nothing to scale — pass --replicas and/or --size");
  }
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  JsonValue spec = JsonValue::object();
  if (scale.replicas) {
    spec["replicas"] = *scale.replicas;
  }
  if (scale.size) {
    spec["size"] = *scale.size;
    // When the preset's cpu_millis is below 1, for example 0, only the size name goes into the
    // patch and the CPU and memory fields are left out.
    const auto [cpu_millis, memory_mb] = size_preset(*scale.size);
    if (cpu_millis >= 1) {
      spec["cpuMillis"] = cpu_millis;
      spec["memoryMb"] = memory_mb;
    }
  }
  // The patch carries only the fields set above, so --replicas alone sends no size.
  KELTO_TRY_ASSIGN(answer, api_patch(app.client, app_path(app), {{"spec", std::move(spec)}}));
  print_line(ctx, LineKind::ok, fmt::format("Scaled {}.", app.app));
  emit_result(ctx, std::move(answer));
  return {};
}

Status handle(RunContext& run, const AppRun& cmd) {
  const OutputContext& ctx = run.out;
  // Leading "--" separators are dropped first, so `-- ls -l` is sent as ["ls","-l"].
  const std::vector<std::string> command = run_command_args(cmd.command);
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  // The command is always sent, even when it is empty. The image is added only when --image was
  // given.
  JsonValue spec = {{"command", command}};
  if (cmd.image) {
    spec["image"] = *cmd.image;
  }
  KELTO_TRY_ASSIGN(answer,
                   api_post(app.client, app_path(app) + "/runs", {{"spec", std::move(spec)}}));
  print_line(ctx, LineKind::ok,
             fmt::format("Started run {} for {}.", text_or(answer, "/name", ""), app.app));
  emit_result(ctx, std::move(answer));
  return {};
}

Status handle(RunContext& run, const RunsList&) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  KELTO_TRY_ASSIGN(runs, api_get(app.client, app_path(app) + "/runs"));
  emit_list(ctx, std::move(runs),
            {.heading = [&] { return fmt::format("One-off runs for {}", app.app); },
             .headers = header_cells({"NAME", "STATUS"}),
             .row =
                 [](const JsonValue& item) {
                   return Row{new_cell(text_or(item, "/name", "")),
                              new_cell(text_or(item, "/status", "?"))};
                 },
             .empty_message = "No one-off runs yet."});
  return {};
}

Status handle(RunContext& run, const AppDestroy& destroy) {
  const OutputContext& ctx = run.out;
  // The question comes before the session is resolved: a refusal needs no sign-in.
  KELTO_TRY(run.project());
  KELTO_TRY_ASSIGN(app, run.app_name());
  // With --yes there is no question. Otherwise any failure from confirm_or_refuse, including the
  // refusal in --json mode, ends the command before the delete.
  if (!destroy.yes) {
    KELTO_TRY(confirm_or_refuse(
        ctx, "refusing to destroy without --yes in --json mode",
        fmt::format("Destroy app '{}'? This deletes its pods, ingress, and domains. [y/N]: ",
                    app)));
  }
  KELTO_TRY_ASSIGN(target, run.target(TargetScope::app));
  // The command does not wait for the teardown; it returns once the delete request succeeds.
  KELTO_TRY(api_delete(target.client, app_path(target)));
  print_line(ctx, LineKind::ok, fmt::format("Destroying {} (teardown is level-triggered).", app));
  emit_result(ctx, {{"app", app}, {"destroying", true}});
  return {};
}

Status handle(RunContext& run, const AppEvents& events) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  // The key of each event already printed is kept across polls. It is the event's /at integer and
  // its kind, joined by a dash.
  std::set<std::string> seen;
  while (true) {
    KELTO_TRY_ASSIGN(answer, api_get(app.client, app_path(app) + "/events"));
    // A non-array answer prints nothing for that poll but does not end follow mode.
    if (answer.is_array()) {
      for (const JsonValue& item : answer) {
        const std::string kind = text_or(item, "/kind", "");
        // For example, an event with /at 17 and kind "Scaled" has the key "17-Scaled". When a
        // later poll returns it again, it is skipped.
        if (!seen.insert(fmt::format("{}-{}", int_or_zero(item, "/at"), kind)).second) {
          continue;
        }
        if (ctx.json) {
          write_ndjson_row(ctx, item);
        } else {
          print_human_line(ctx, fmt::format("{}  {}", kind, text_or(item, "/message", "")));
        }
      }
    }
    // Without --follow the feed is read exactly once.
    if (!events.follow) {
      break;
    }
    run.clock.sleep(k_events_poll);
    // In follow mode the loop ends only through an API error or through end_follow_if_output_gone.
    // The pause goes through run.clock, not the system clock.
    end_follow_if_output_gone(ctx);
  }
  // count is the number of distinct keys printed over all polls.
  emit_result(ctx, {{"app", app.app}, {"count", seen.size()}});
  return {};
}

} // namespace kelto
