/*
 * Declares the `app` command tree. Each verb, subgroup, option and flag is attached to a Node and
 * bound to a field of a command struct, so parsing fills those structs directly. Templates share
 * the argument sets that init and launch, and launch and deploy, have in common. The logs subgroup
 * gets its own verbs and then its query flags, which live in AppLogs::args through nested. Each
 * group ends with a verbs call that names the field recording which verb was chosen.
 */
#include "cli/command_tree.hpp"
#include "cli/tree_decl.hpp"

namespace kelto {
namespace {

// The arguments `init` and `launch` share.
template <class Verb> void add_init_args(Node<Verb>& verb) {
  // Verb can be any command struct with name, image, port and kind members; AppInit and AppLaunch
  // are the two given these here.
  verb.option("--name", "NAME", &Verb::name);
  verb.option("--image", "IMAGE", &Verb::image);
  verb.option("--port", "PORT", &Verb::port);
  verb.option("--kind", "KIND", &Verb::kind);
}

// Launch and deploy both get --detach and --timeout from here.
template <class Verb> void add_wait_args(Node<Verb>& verb) {
  verb.flag("--detach", &Verb::detach);
  verb.option("--timeout", "TIMEOUT", &Verb::timeout);
}

// A field of the query flags every `app logs` form shares.
template <auto Field> auto in_args() {
  // nested binds a field reached through AppLogs::args, so every logs form shares one LogsArgs.
  // For example, in_args<&LogsArgs::follow>() targets AppLogs::args.follow.
  return nested<&AppLogs::args, Field>();
}

// Declared ahead because build_logs_command calls it, while its definition comes after
// build_app_command.
void build_logs_args(Node<AppLogs>& logs);

void build_logs_command(Node<AppLogs>& logs) {
  // stats adds --buckets, an option of its own that the other logs forms do not have.
  logs.verb<LogsStats>("Histogram + facet counts for the window instead of rows")
      .option("--buckets", "BUCKETS", &LogsStats::buckets, "Time buckets in the histogram");

  // The statement is a single positional, so SQL text containing spaces must be quoted as one
  // shell word, as the example shows.
  logs.verb<LogsSql>("Read-only SQL over the window. The table is `logs`; "
                     "`attr(attributes,'key')` reads one extracted field. Example: `kelto app "
                     "logs sql \"SELECT attr(attributes,'path') route, count(*) n FROM logs "
                     "GROUP BY 1\"`")
      .positional("statement", "STATEMENT", &LogsSql::statement, "The statement. SELECT/WITH only");
  // The chosen logs verb, stats or sql, is recorded in AppLogs::verb.
  logs.verbs(&AppLogs::verb);

  // The shared query flags go on the logs node itself, after its verbs.
  build_logs_args(logs);
}

void build_secrets_command(Node<AppSecrets>& secrets) {
  secrets.verb<SecretsList>("List the app's secret key names (never values)");
  auto& set =
      secrets.verb<SecretsSet>("Set one or more `KEY=VALUE` secrets (redeploys unless --stage)");
  // expected(1, -1) with TakeAll gathers every KEY=VALUE word into pairs. Unlike app run's
  // command, pairs is required, so `secrets set` with no pair fails to parse.
  set.bind(set.add_option("pairs")
               ->type_name("KEY=VALUE")
               ->expected(1, -1)
               ->allow_extra_args()
               ->required()
               ->transform(value_unmarked())
               ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll),
           &SecretsSet::pairs);
  // set, unset and import are separate structs, so each binds its own --stage field.
  set.flag("--stage", &SecretsSet::stage);
  auto& unset = secrets.verb<SecretsUnset>("Remove a secret key (redeploys unless --stage)");
  unset.positional("key", "KEY", &SecretsUnset::key);
  unset.flag("--stage", &SecretsUnset::stage);
  secrets.verb<SecretsImport>("Import KEY=VALUE lines from stdin (a `.env` file)")
      .flag("--stage", &SecretsImport::stage);
  secrets.verbs(&AppSecrets::cmd);
}

void build_domains_command(Node<AppDomains>& domains) {
  // The domains verbs are given empty help strings.
  domains.verb<DomainsList>("");
  domains.verb<DomainsAdd>("").positional("host", "HOST", &DomainsAdd::host);
  domains.verb<DomainsRemove>("").positional("host", "HOST", &DomainsRemove::host);
  domains.verb<DomainsCheck>("").positional("host", "HOST", &DomainsCheck::host);
  domains.verbs(&AppDomains::cmd);
}

} // namespace

void build_app_command(Node<AppCommand>& app) {
  app.verb<AppList>("List the apps in this project");

  // init gets only the four spec options; launch below adds the wait options as well.
  add_init_args(app.verb<AppInit>("Write an `app.toml` in the current directory (no server "
                                  "effects)"));

  auto& launch = app.verb<AppLaunch>("Sugar: `app init` + `app deploy` (the < 5-min demo)");
  add_init_args(launch);
  add_wait_args(launch);

  auto& deploy =
      app.verb<AppDeploy>("Deploy the app.toml spec (create-or-update), stream events → converged");
  // deploy takes only --image from the spec options, plus the wait options.
  deploy.option("--image", "IMAGE", &AppDeploy::image);
  add_wait_args(deploy);

  // logs is a subgroup with verbs and flags of its own, built in the helpers above and below.
  build_logs_command(app.subgroup<AppLogs>(
      "The app's logs — tail by default; a time flag switches to query mode. `--all` reads the "
      "whole project, `--platform` the fleet's own plane"));

  app.verb<AppStatus>("Phase, version, replicas ready, URL");
  app.verb<AppOpen>("Print (or open) the app's URL");

  auto& scale =
      app.verb<AppScale>("Server-side patch of replicas / size (the imperative escape hatch)");
  scale.option("--replicas", "REPLICAS", &AppScale::replicas);
  scale.option("--size", "SIZE", &AppScale::size);

  app.verb<AppSizes>("The instance-size catalog (the valid `--size` / `[scale].size` values)");

  auto& run = app.verb<AppRun>("Run a one-off job for the app (a settled run, e.g. a migration): "
                               "`kelto app run [--image REF] -- cmd`");
  // Everything after the first command word belongs to the command, options of `run` included.
  run.positionals_at_end();
  // For example, `app run --image r -- ls --image x` gives image r and the command ls --image x.
  run.option("--image", "IMAGE", &AppRun::image);
  // At least one value is expected but none is required, so a leading `--` stays with `run`.
  run.bind(run.add_option("command", "The command to run (after `--`)")
               ->type_name("COMMAND")
               ->expected(1, -1)
               ->allow_extra_args()
               ->transform(value_unmarked())
               ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll),
           &AppRun::command);

  // --yes is the only argument of destroy.
  app.verb<AppDestroy>("Destroy the app (level-triggered teardown)")
      .flag("--yes", &AppDestroy::yes);
  // The option string "-f,--follow" gives the flag both a short and a long name.
  app.verb<AppEvents>("The reconciler timeline for the app")
      .flag("-f,--follow", &AppEvents::follow);
  app.verb<AppDoctor>("Connectivity, auth, and DNS checks for the app");
  app.verb<AppValidate>("Lint app.toml (+ required fields per kind)");
  app.verb<AppDiff>("Diff app.toml against the server's desired state");
  app.verb<AppReleases>("Release history: version, image, who, when, outcome");
  app.verb<AppRollback>("Roll back to an earlier version (new deployment from an old snapshot)")
      .option("--to", "TO", &AppRollback::to);

  // The runs subgroup holds one verb, list.
  auto& runs = app.subgroup<AppRuns>("One-off runs of the app (list)");
  runs.verb<RunsList>("List the app's one-off runs (history)");
  runs.verbs(&AppRuns::cmd);
  build_secrets_command(
      app.subgroup<AppSecrets>("The app's secrets (list | set | unset | import)"));
  build_domains_command(
      app.subgroup<AppDomains>("The app's custom domains (list | add | remove | check)"));
  // The chosen top-level app verb is recorded in AppCommand::cmd.
  app.verbs(&AppCommand::cmd);
}

namespace {

void build_logs_args(Node<AppLogs>& logs) {
  // These three say how rows are read (or, for --schema, that none are), which means nothing to
  // `stats` and `sql`: they stand only before such a verb.
  CLI::Option* follow =
      logs.mark_pre_verb_option(
              logs.flag("-f,--follow", in_args<&LogsArgs::follow>(),
                        "Follow the tail. The default when no time flag is given"))
          ->group("Output");
  // --no-follow is marked pre-verb like -f, so neither may follow stats or sql.
  CLI::Option* no_follow =
      logs.mark_pre_verb_option(logs.flag("--no-follow", in_args<&LogsArgs::no_follow>(),
                                          "Print matching rows and exit, even without a time flag"))
          ->group("Output");
  // The exclusion is set on both options, so -f and --no-follow cannot be given together.
  follow->excludes(no_follow);
  no_follow->excludes(follow);

  // group() places each option under that heading in help. The headings used here are Output,
  // Time, Match, Scope and Volume.
  logs.option("--since", "SINCE", in_args<&LogsArgs::since>(),
              "Lower time bound: a duration (`2h`, `30m`, `7d`), an RFC-3339 instant, or "
              "`HH:MM` (today at that time). Implies --no-follow")
      ->group("Time");
  logs.option("--until", "UNTIL", in_args<&LogsArgs::until>(),
              "Upper time bound: same forms as --since. Implies --no-follow")
      ->group("Time");
  logs.option("--context", "CONTEXT", in_args<&LogsArgs::context>(),
              "With -q: also fetch ±this window of the same stream around each hit (`30s`)")
      ->group("Time");

  logs.option("--level", "LEVEL", in_args<&LogsArgs::level>(),
              "Exact level (`error`) or a minimum (`warn+`)")
      ->group("Match");
  logs.option("--source", "SOURCE", in_args<&LogsArgs::source>(),
              "Record origin: container | kernel | console | app")
      ->group("Match");
  logs.option("--stream", "STREAM", in_args<&LogsArgs::stream>(),
              "Container stream: stdout | stderr")
      ->group("Match");
  logs.option("-q,--query", "Q", in_args<&LogsArgs::q>(),
              "Server-side text match over the body AND the extracted attributes")
      ->group("Match");

  // process, instance and all are kept as pointers for the exclusion loop against --platform
  // below.
  CLI::Option* process = logs.option("--process", "PROCESS", in_args<&LogsArgs::process>(),
                                     "One process of the app (the container name: web, worker, …)")
                             ->group("Scope");
  CLI::Option* instance =
      logs.option("--instance", "INSTANCE", in_args<&LogsArgs::instance>(),
                  "One instance: the replica ordinal (`2`) or a full resource id")
          ->group("Scope");
  CLI::Option* all =
      logs.flag("--all", in_args<&LogsArgs::all>(),
                "Read the whole project instead of one app (every resource, one time axis)")
          ->group("Scope");
  // --resource is not in that loop, so as far as this parser goes it may be combined with
  // --platform.
  logs.option("--resource", "RESOURCE", in_args<&LogsArgs::resource>(),
              "Read one resource id (pod-… / ctr-…) instead of the app scope")
      ->group("Scope");
  CLI::Option* platform =
      logs.flag("--platform", in_args<&LogsArgs::platform>(),
                "Operator scope: the platform's OWN infra plane — reconciler narration plus "
                "the node daemons. The `journalctl`-over-SSH replacement; needs fleet-wide "
                "read")
          ->group("Scope");
  // Each of the three excludes --platform in both directions. For example, --all --platform is
  // refused, while --process web --all passes this parser.
  for (CLI::Option* scoped : {process, instance, all}) {
    scoped->excludes(platform);
    platform->excludes(scoped);
  }
  // --node and --component carry no exclusions here, so they combine with either scope.
  logs.option("--node", "NODE", in_args<&LogsArgs::node>(),
              "Operator filter: only records shipped from this node")
      ->group("Scope");
  logs.option("--component", "COMPONENT", in_args<&LogsArgs::component>(),
              "Operator filter: only records from this platform component (ebpf | vmm | "
              "scheduler | …)")
      ->group("Scope");

  // --limit has no help text, only its VOLUME heading.
  logs.option("--limit", "LIMIT", in_args<&LogsArgs::limit>())->group("Volume");
  logs.option("--cursor", "CURSOR", in_args<&LogsArgs::cursor>(),
              "Continue a truncated page (the cursor printed on stderr)")
      ->group("Volume");

  // --schema is pre-verb like the follow flags, so it may stand only before a verb.
  logs.mark_pre_verb_option(logs.flag("--schema", in_args<&LogsArgs::schema>(),
                                      "Print the JSON-Schema of a --json row and exit"))
      ->group("Output");
  // --no-color and --utc change only the output and may be used in any logs form.
  logs.flag("--no-color", in_args<&LogsArgs::no_color>())->group("Output");
  logs.flag("--utc", in_args<&LogsArgs::utc>(), "Absolute UTC timestamps instead of HH:MM:SS")
      ->group("Output");
}

} // namespace
} // namespace kelto
