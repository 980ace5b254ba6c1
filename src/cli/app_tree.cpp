#include "cli/command_tree.hpp"
#include "cli/tree_decl.hpp"

namespace kelto {
namespace {

// The arguments `init` and `launch` share.
void add_init_args(CLI::App& verb) {
  add_text_option(verb, "--name", "NAME");
  add_text_option(verb, "--image", "IMAGE");
  add_i64_option(verb, "--port", "PORT");
  add_text_option(verb, "--kind", "KIND")->default_str("web");
}

void add_wait_args(CLI::App& verb) {
  add_flag_once(verb, "--detach");
  add_text_option(verb, "--timeout", "TIMEOUT")->default_str("5m");
}

void build_logs_command(CLI::App& logs) {
  CLI::App* stats =
      logs.add_subcommand("stats", "Histogram + facet counts for the window instead of rows");
  add_u64_option(*stats, "--buckets", "BUCKETS", "Time buckets in the histogram")
      ->default_str(force_buckets_default());

  CLI::App* sql = logs.add_subcommand(
      "sql", "Read-only SQL over the window. The table is `logs`; `attr(attributes,'key')` reads "
             "one extracted field. Example: `kelto app logs sql \"SELECT "
             "attr(attributes,'path') route, count(*) n FROM logs GROUP BY 1\"`");
  add_positional(*sql, "statement", "STATEMENT", "The statement. SELECT/WITH only");

  build_logs_args(logs);
}

void build_secrets_command(CLI::App& secrets) {
  secrets.add_subcommand("list", "List the app's secret key names (never values)");
  CLI::App* set = secrets.add_subcommand(
      "set", "Set one or more `KEY=VALUE` secrets (redeploys unless --stage)");
  set->add_option("pairs")
      ->type_name("KEY=VALUE")
      ->expected(1, -1)
      ->allow_extra_args()
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  add_flag_once(*set, "--stage");
  CLI::App* unset =
      secrets.add_subcommand("unset", "Remove a secret key (redeploys unless --stage)");
  add_positional(*unset, "key", "KEY");
  add_flag_once(*unset, "--stage");
  CLI::App* import =
      secrets.add_subcommand("import", "Import KEY=VALUE lines from stdin (a `.env` file)");
  add_flag_once(*import, "--stage");
}

void build_domains_command(CLI::App& domains) {
  domains.add_subcommand("list");
  for (const char* verb : {"add", "remove", "check"}) {
    add_positional(*domains.add_subcommand(verb), "host", "HOST");
  }
}

} // namespace

void build_app_command(CLI::App& app) {
  app.add_subcommand("list", "List the apps in this project");

  add_init_args(*app.add_subcommand("init",
                                    "Write an `app.toml` in the current directory (no server "
                                    "effects)"));

  CLI::App* launch =
      app.add_subcommand("launch", "Sugar: `app init` + `app deploy` (the < 5-min demo)");
  add_init_args(*launch);
  add_wait_args(*launch);

  CLI::App* deploy = app.add_subcommand(
      "deploy", "Deploy the app.toml spec (create-or-update), stream events → converged");
  add_text_option(*deploy, "--image", "IMAGE");
  add_wait_args(*deploy);

  CLI::App* logs = add_group(app, "logs",
                             "The app's logs — tail by default; a time flag switches to query "
                             "mode. `--all` reads the whole project, `--platform` the fleet's own "
                             "plane");
  build_logs_command(*logs);

  app.add_subcommand("status", "Phase, version, replicas ready, URL");
  app.add_subcommand("open", "Print (or open) the app's URL");

  CLI::App* scale = app.add_subcommand(
      "scale", "Server-side patch of replicas / size (the imperative escape hatch)");
  add_i64_option(*scale, "--replicas", "REPLICAS");
  add_text_option(*scale, "--size", "SIZE");

  app.add_subcommand("sizes",
                     "The instance-size catalog (the valid `--size` / `[scale].size` values)");

  CLI::App* run = app.add_subcommand(
      "run", "Run a one-off job for the app (a settled run, e.g. a migration): `kelto app run "
             "[--image REF] -- cmd`");
  // Everything after the first command word belongs to the command, options of `run` included.
  run->positionals_at_end();
  add_text_option(*run, "--image", "IMAGE");
  // At least one value is expected but none is required, so a leading `--` stays with `run`.
  run->add_option("command", "The command to run (after `--`)")
      ->type_name("COMMAND")
      ->expected(1, -1)
      ->allow_extra_args()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  add_flag_once(*app.add_subcommand("destroy", "Destroy the app (level-triggered teardown)"),
                "--yes");
  add_flag_once(*app.add_subcommand("events", "The reconciler timeline for the app"),
                "-f,--follow");
  app.add_subcommand("doctor", "Connectivity, auth, and DNS checks for the app");
  app.add_subcommand("validate", "Lint app.toml (+ required fields per kind)");
  app.add_subcommand("diff", "Diff app.toml against the server's desired state");
  app.add_subcommand("releases", "Release history: version, image, who, when, outcome");
  add_i64_option(
      *app.add_subcommand("rollback",
                          "Roll back to an earlier version (new deployment from an old snapshot)"),
      "--to", "TO");

  add_group(app, "runs", "One-off runs of the app (list)")
      ->add_subcommand("list", "List the app's one-off runs (history)");
  build_secrets_command(
      *add_group(app, "secrets", "The app's secrets (list | set | unset | import)"));
  build_domains_command(
      *add_group(app, "domains", "The app's custom domains (list | add | remove | check)"));
}

void build_logs_args(CLI::App& logs) {
  CLI::Option* follow =
      add_flag_once(logs, "-f,--follow", "Follow the tail. The default when no time flag is given")
          ->group("Output");
  CLI::Option* no_follow =
      add_flag_once(logs, "--no-follow", "Print matching rows and exit, even without a time flag")
          ->group("Output");
  follow->excludes(no_follow);
  no_follow->excludes(follow);

  add_text_option(logs, "--since", "SINCE",
                  "Lower time bound: a duration (`2h`, `30m`, `7d`), an RFC-3339 instant, or "
                  "`HH:MM` (today at that time). Implies --no-follow")
      ->group("Time");
  add_text_option(logs, "--until", "UNTIL",
                  "Upper time bound: same forms as --since. Implies --no-follow")
      ->group("Time");
  add_text_option(logs, "--context", "CONTEXT",
                  "With -q: also fetch ±this window of the same stream around each hit (`30s`)")
      ->group("Time");

  add_text_option(logs, "--level", "LEVEL", "Exact level (`error`) or a minimum (`warn+`)")
      ->group("Match");
  add_text_option(logs, "--source", "SOURCE", "Record origin: container | kernel | console | app")
      ->group("Match");
  add_text_option(logs, "--stream", "STREAM", "Container stream: stdout | stderr")->group("Match");
  add_text_option(logs, "-q,--query", "Q",
                  "Server-side text match over the body AND the extracted attributes")
      ->group("Match");

  CLI::Option* process =
      add_text_option(logs, "--process", "PROCESS",
                      "One process of the app (the container name: web, worker, …)")
          ->group("Scope");
  CLI::Option* instance =
      add_text_option(logs, "--instance", "INSTANCE",
                      "One instance: the replica ordinal (`2`) or a full resource id")
          ->group("Scope");
  CLI::Option* all =
      add_flag_once(logs, "--all",
                    "Read the whole project instead of one app (every resource, one time axis)")
          ->group("Scope");
  add_text_option(logs, "--resource", "RESOURCE",
                  "Read one resource id (pod-… / ctr-…) instead of the app scope")
      ->group("Scope");
  CLI::Option* platform =
      add_flag_once(logs, "--platform",
                    "Operator scope: the platform's OWN infra plane — reconciler narration plus "
                    "the node daemons. The `journalctl`-over-SSH replacement; needs fleet-wide "
                    "read")
          ->group("Scope");
  for (CLI::Option* scoped : {process, instance, all}) {
    scoped->excludes(platform);
    platform->excludes(scoped);
  }
  add_text_option(logs, "--node", "NODE", "Operator filter: only records shipped from this node")
      ->group("Scope");
  add_text_option(logs, "--component", "COMPONENT",
                  "Operator filter: only records from this platform component (ebpf | vmm | "
                  "scheduler | …)")
      ->group("Scope");

  add_i64_option(logs, "--limit", "LIMIT")->default_str(force_limit_default())->group("Volume");
  add_text_option(logs, "--cursor", "CURSOR",
                  "Continue a truncated page (the cursor printed on stderr)")
      ->group("Volume");

  add_flag_once(logs, "--schema", "Print the JSON-Schema of a --json row and exit")
      ->group("Output");
  add_flag_once(logs, "--no-color")->group("Output");
  add_flag_once(logs, "--utc", "Absolute UTC timestamps instead of HH:MM:SS")->group("Output");
}

} // namespace kelto
