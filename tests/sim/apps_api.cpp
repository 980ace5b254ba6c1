// Apps: create-or-update by name, rollouts that converge over polls, scaling, deletion, one-off
// runs, events, the deployment history and rollback.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "world.hpp"

namespace kelto::sim {
namespace {

// How the current rollout of an app proceeds, from the app's or the world's "simulate" settings.
struct Timing {
  // Polls spent in Pending after a rollout starts; timing_of replaces this default with the app's
  // setting, else the world's.
  std::int64_t pending_polls = 1;
  // Polls spent in Deploying before the outcome applies.
  std::int64_t deploying_polls = 1;
  // "never_settle" keeps the app Deploying, "fail" fails it, and any other value, including the
  // default "succeed", makes it Running.
  std::string outcome;
  // Status message and event text of a failed rollout.
  std::string message;
  // URL written to the status on success.
  std::string url;
};

// Empty when the app has no string spec.name.
std::string app_name(const App& app) {
  return str_at(app.object, "/spec/name").value_or("");
}

Timing timing_of(const World& world, const App& app) {
  const std::string name = app_name(app);
  JsonValue simulate = app.simulate;
  if (simulate.is_null() && world.simulate.contains(name)) {
    simulate = world.simulate[name];
  }
  if (!simulate.is_object()) {
    simulate = JsonValue::object();
  }
  return Timing{
      .pending_polls = i64_at(simulate, "/pending_polls").value_or(world.pending_polls),
      .deploying_polls = i64_at(simulate, "/deploying_polls").value_or(world.deploying_polls),
      .outcome = str_at(simulate, "/outcome").value_or("succeed"),
      .message = str_at(simulate, "/message").value_or("container exited with code 1"),
      .url = str_at(simulate, "/url")
                 .value_or(fmt::format("http://{}.{}.localhost", name, app.project)),
  };
}

// Defaults to one replica and clamps negative counts to zero.
std::int64_t replicas_of(const App& app) {
  return std::max<std::int64_t>(0, i64_at(app.object, "/spec/replicas").value_or(1));
}

// The highest version in status.currentVersion or in any recorded deployment, never below zero, so
// the next version stays unique even if the status was overwritten lower.
std::int64_t current_version(const App& app) {
  std::int64_t version =
      std::max<std::int64_t>(0, i64_at(app.object, "/status/currentVersion").value_or(0));
  for (const JsonValue& deployment : app.deployments) {
    version = std::max(version, i64_at(deployment, "/version").value_or(0));
  }
  return version;
}

// Each event is stamped with tick(world).
void record_event(World& world, App& app, std::string kind, std::string message) {
  app.events.push_back(
      {{"at", tick(world)}, {"kind", std::move(kind)}, {"message", std::move(message)}});
}

// Appends a deployment of the app's current spec as `version`; a rollout still in progress is
// superseded by it.
void record_deployment(World& world, App& app, std::int64_t version, const JsonValue* identity) {
  for (JsonValue& deployment : app.deployments) {
    if (str_at(deployment, "/outcome") == "in_progress") {
      deployment["outcome"] = "superseded";
    }
  }
  // createdBy prefers the caller's email, then the username, then an empty string; with no
  // identity both are absent.
  const JsonValue who = identity != nullptr ? *identity : JsonValue::object();
  // The spec is stored with the deployment, which is what rollback restores later.
  app.deployments.push_back({
      {"version", version},
      {"image", str_at(app.object, "/spec/image").value_or("")},
      {"createdBy", str_at(who, "/email").value_or(str_at(who, "/username").value_or(""))},
      {"createdAt", rfc3339(tick(world))},
      {"outcome", "in_progress"},
      {"spec", app.object["spec"]},
  });
  // currentVersion moves with the new deployment, so the status and current_version agree.
  app.object["status"]["currentVersion"] = version;
}

// Returns the app to Pending with no ready replicas and no message; setting rollout_polls to zero
// is what lets advance move the rollout on.
void start_rollout(App& app) {
  JsonValue& status = app.object["status"];
  if (!status.is_object()) {
    status = JsonValue::object();
  }
  status["phase"] = "Pending";
  status["replicasReady"] = 0;
  status.erase("message");
  app.rollout_polls = 0;
}

// Clearing rollout_polls freezes the status, so later GETs no longer advance it; every deployment
// still in progress gets this outcome.
void settle(World& world, App& app, const char* outcome, std::string kind, std::string message) {
  app.rollout_polls.reset();
  for (JsonValue& deployment : app.deployments) {
    if (str_at(deployment, "/outcome") == "in_progress") {
      deployment["outcome"] = outcome;
    }
  }
  record_event(world, app, std::move(kind), std::move(message));
}

// Moves the app's rollout on by one poll: Pending, then Deploying with replicas coming up, then
// the outcome the seed chose.
void advance(World& world, App& app) {
  // With no rollout under way, the status is returned as it is.
  if (!app.rollout_polls) {
    return;
  }
  // The counter is read before it is incremented, so the first poll is poll 0.
  const std::int64_t poll = (*app.rollout_polls)++;
  const Timing timing = timing_of(world, app);
  const std::int64_t replicas = replicas_of(app);
  // With pending_polls 1, deploying_polls 2 and 3 replicas, steps is 3: poll 0 is Pending with 0
  // ready, polls 1 and 2 are Deploying with 1 and 2 ready, and poll 3 settles with all 3.
  const std::int64_t steps = timing.deploying_polls + 1;
  JsonValue& status = app.object["status"];
  const std::int64_t version = current_version(app);
  if (poll < timing.pending_polls) {
    status["phase"] = "Pending";
    status["replicasReady"] = 0;
  } else if (poll < timing.pending_polls + timing.deploying_polls) {
    status["phase"] = "Deploying";
    status["replicasReady"] = replicas * (poll - timing.pending_polls + 1) / steps;
  } else if (timing.outcome == "never_settle") {
    status["phase"] = "Deploying";
    status["replicasReady"] = replicas * timing.deploying_polls / steps;
  } else if (timing.outcome == "fail") {
    status["phase"] = "Failed";
    status["replicasReady"] = 0;
    status["message"] = timing.message;
    settle(world, app, "failed", "DeployFailed", timing.message);
  } else {
    status["phase"] = "Running";
    status["replicasReady"] = replicas;
    status["url"] = timing.url;
    settle(world, app, "succeeded", "DeploySucceeded", fmt::format("v{} is running", version));
  }
}

// The id of a new app named `name`: readable, and unique within the world.
std::string new_app_id(const World& world, const std::string& name) {
  std::string base = "app_";
  for (const char c : name) {
    // Each non-alphanumeric byte becomes '-', so "my app" and "my.app" share the base app_my-app.
    base += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '-';
  }
  std::string id = base;
  // Ids are checked across all projects; a second app_my-app becomes app_my-app_2, the next
  // app_my-app_3.
  for (int n = 2;; ++n) {
    const bool taken = std::any_of(world.apps.begin(), world.apps.end(), [&](const App& app) {
      return str_at(app.object, "/metadata/id") == id;
    });
    if (!taken) {
      return id;
    }
    id = fmt::format("{}_{}", base, n);
  }
}

Reply list_apps(World& world, const Call& call) {
  const std::string& project = call.params[0];
  if (find_project(world, project) == nullptr) {
    return not_found("project", project);
  }
  JsonValue list = JsonValue::array();
  for (const App& app : world.apps) {
    if (app.project == project) {
      list.push_back(app.object);
    }
  }
  return json_reply(200, std::move(list));
}

Reply deploy_app(World& world, const Call& call) {
  const std::string& project = call.params[0];
  if (find_project(world, project) == nullptr) {
    return not_found("project", project);
  }
  const JsonValue* spec = json_at(call.body, "/spec");
  const auto name = str_at(call.body, "/spec/name");
  // A name made only of spaces and tabs counts as missing.
  if (spec == nullptr || !spec->is_object() || !name ||
      name->find_first_not_of(" \t") == std::string::npos) {
    return detail_reply(422, "spec.name is required");
  }
  App* app = nullptr;
  // The loop does not stop at a match, so if two apps share the name, the later one is updated.
  for (App& candidate : world.apps) {
    if (candidate.project == project && app_name(candidate) == *name) {
      app = &candidate;
    }
  }
  const bool created = app == nullptr;
  if (created) {
    App fresh;
    fresh.project = project;
    fresh.object = {{"metadata", {{"id", new_app_id(world, *name)}}},
                    {"status", JsonValue::object()}};
    world.apps.push_back(std::move(fresh));
    // The pointer is taken only after push_back has added the new app.
    app = &world.apps.back();
  }
  // The spec is replaced whole, not merged, and set before record_deployment so that the
  // deployment's snapshot holds the new spec.
  const std::int64_t version = current_version(*app) + 1;
  app->object["spec"] = *spec;
  record_deployment(world, *app, version, call.identity);
  record_event(world, *app, "DeployStarted", fmt::format("deploying v{}", version));
  start_rollout(*app);
  // 201 for a new app, 200 when an existing one was redeployed.
  return json_reply(created ? 201 : 200, app->object);
}

Reply get_app(World& world, const Call& call) {
  App* app = find_app(world, call.params[0], call.params[1]);
  if (app == nullptr) {
    return not_found("app", call.params[1]);
  }
  // Each GET is one poll: the reply shows the status after this step, so clients drive the rollout
  // by polling.
  advance(world, *app);
  return json_reply(200, app->object);
}

Reply patch_app(World& world, const Call& call) {
  App* app = find_app(world, call.params[0], call.params[1]);
  if (app == nullptr) {
    return not_found("app", call.params[1]);
  }
  const JsonValue* spec = json_at(call.body, "/spec");
  if (spec == nullptr || !spec->is_object()) {
    return detail_reply(422, "spec must be an object");
  }
  // Merges the given spec into the existing one; unlike deploy_app no new deployment is recorded,
  // so a deployment still in progress stays open and is settled by this restarted rollout.
  app->object["spec"].merge_patch(*spec);
  record_event(world, *app, "SpecUpdated", fmt::format("updated {}", dump_compact(*spec)));
  start_rollout(*app);
  return json_reply(200, app->object);
}

Reply delete_app(World& world, const Call& call) {
  App* app = find_app(world, call.params[0], call.params[1]);
  if (app == nullptr) {
    return not_found("app", call.params[1]);
  }
  // The reply is built before the erase, which invalidates app.
  const JsonValue answer = {{"metadata", app->object["metadata"]},
                            {"status", {{"phase", "Deleting"}}}};
  // The index comes from the pointer's offset into world.apps.
  world.apps.erase(world.apps.begin() + (app - world.apps.data()));
  return json_reply(202, answer);
}

Reply list_runs(World& world, const Call& call) {
  App* app = find_app(world, call.params[0], call.params[1]);
  return app == nullptr ? not_found("app", call.params[1]) : json_reply(200, app->runs);
}

Reply start_run(World& world, const Call& call) {
  App* app = find_app(world, call.params[0], call.params[1]);
  if (app == nullptr) {
    return not_found("app", call.params[1]);
  }
  JsonValue command = JsonValue::array();
  // command is optional and defaults to an empty array; when present it must be an array whose
  // every element is a string.
  if (const JsonValue* given = json_at(call.body, "/spec/command")) {
    const bool words =
        given->is_array() &&
        std::all_of(given->begin(), given->end(), [](const auto& w) { return w.is_string(); });
    if (!words) {
      return detail_reply(422, "spec.command must be an array of strings");
    }
    command = *given;
  }
  // The counter rises only after validation, so rejected requests use no number; runs are numbered
  // per app.
  const std::int64_t number = ++app->run_count;
  // The image comes from the request, else from the app's spec, else it is empty.
  const std::string image =
      str_at(call.body, "/spec/image").value_or(str_at(app->object, "/spec/image").value_or(""));
  JsonValue run = {{"metadata", {{"id", fmt::format("run_{}", number)}}},
                   {"name", fmt::format("{}-run-{}", app_name(*app), number)},
                   {"status", "Running"},
                   {"spec", {{"command", std::move(command)}, {"image", image}}},
                   {"createdAt", rfc3339(tick(world))}};
  app->runs.push_back(run);
  return json_reply(201, std::move(run));
}

Reply list_events(World& world, const Call& call) {
  App* app = find_app(world, call.params[0], call.params[1]);
  return app == nullptr ? not_found("app", call.params[1]) : json_reply(200, app->events);
}

Reply list_deployments(World& world, const Call& call) {
  App* app = find_app(world, call.params[0], call.params[1]);
  if (app == nullptr) {
    return not_found("app", call.params[1]);
  }
  JsonValue newest_first = JsonValue::array();
  // Deployments are stored oldest first, so walking them backwards gives newest first.
  for (auto it = app->deployments.rbegin(); it != app->deployments.rend(); ++it) {
    newest_first.push_back(*it);
  }
  return json_reply(200, std::move(newest_first));
}

// A rollback is a new deployment made from the spec of an earlier one.
Reply rollback(World& world, const Call& call) {
  App* app = find_app(world, call.params[0], call.params[1]);
  if (app == nullptr) {
    return not_found("app", call.params[1]);
  }
  const JsonValue* to = json_at(call.body, "/spec/toVersion");
  // A toVersion that is present but neither null nor an integer is rejected.
  if (to != nullptr && !to->is_null() && !i64_at(call.body, "/spec/toVersion")) {
    return detail_reply(422, "spec.toVersion must be an integer or null");
  }
  const std::int64_t current = current_version(*app);
  const JsonValue* target = nullptr;
  // The loop keeps the last match, and versions are appended in rising order, so without toVersion
  // this picks the newest version below the current one: with versions 1, 2, 3 and current 3 it
  // picks 2; an explicit toVersion may even name the current version.
  for (const JsonValue& deployment : app->deployments) {
    const std::int64_t version = i64_at(deployment, "/version").value_or(0);
    const bool wanted = (to == nullptr || to->is_null())
                            ? version < current
                            : version == i64_at(call.body, "/spec/toVersion");
    if (wanted) {
      target = &deployment;
    }
  }
  // Without toVersion, having no earlier version gives 409; an explicit version that matches
  // nothing gives 404 naming it.
  if (target == nullptr) {
    return (to == nullptr || to->is_null())
               ? detail_reply(409, "no earlier version to roll back to")
               : detail_reply(404, fmt::format("version {} not found", dump_compact(*to)));
  }
  const std::int64_t target_version = i64_at(*target, "/version").value_or(0);
  // The stored spec is restored whole when present; otherwise only the image is copied onto the
  // current spec.
  if (const JsonValue* spec = json_at(*target, "/spec"); spec != nullptr && spec->is_object()) {
    app->object["spec"] = *spec;
  } else if (const auto image = str_at(*target, "/image")) {
    app->object["spec"]["image"] = *image;
  }
  // The rollback is recorded as version current + 1, so rolling 3 back to 2 creates v4 carrying
  // v2's spec.
  record_deployment(world, *app, current + 1, call.identity);
  record_event(world, *app, "DeployStarted",
               fmt::format("rolling back to v{} as v{}", target_version, current + 1));
  start_rollout(*app);
  return json_reply(200, app->object);
}

// The handlers read the first {} as call.params[0], the project, and the second as call.params[1],
// the app's name.
const RouteTable k_routes{{
    {"GET", "/v1/projects/{}/apps", list_apps},
    {"POST", "/v1/projects/{}/apps", deploy_app},
    {"GET", "/v1/projects/{}/apps/{}", get_app},
    {"PATCH", "/v1/projects/{}/apps/{}", patch_app},
    {"DELETE", "/v1/projects/{}/apps/{}", delete_app},
    {"GET", "/v1/projects/{}/apps/{}/runs", list_runs},
    {"POST", "/v1/projects/{}/apps/{}/runs", start_run},
    {"GET", "/v1/projects/{}/apps/{}/events", list_events},
    {"GET", "/v1/projects/{}/apps/{}/deployments", list_deployments},
    {"POST", "/v1/projects/{}/apps/{}/rollback", rollback},
}};

} // namespace

} // namespace kelto::sim
