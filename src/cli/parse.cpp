#include "cli/parse.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "cli/arg_values.hpp"
#include "cli/command_tree.hpp"
#include "cli/output.hpp"
#include "core/defaults.hpp"
#include "core/text.hpp"

namespace kelto {
namespace {

constexpr std::string_view k_missing_verb = "a subcommand is required but one was not provided";

CliError parse_error(std::string message) {
  return CliError{std::move(message), ErrorKind::usage};
}

CliError unrecognized_verb(const std::string& name) {
  return parse_error("the subcommand '" + name + "' wasn't recognized");
}

CliError missing_argument(std::string_view id) {
  return parse_error("the following required argument was not provided: " + std::string(id));
}

// The tree and the readers below are written together; a lookup that misses is a broken
// invariant, not a user error.
[[noreturn]] void broken_invariant(std::string_view what) {
  std::fprintf(stderr, "kelto: internal error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// ---- reading one command's parse result ----

const CLI::App* chosen_verb(const CLI::App& group) {
  const std::vector<CLI::App*> verbs = group.get_subcommands();
  return verbs.empty() ? nullptr : verbs.front();
}

const CLI::Option& option_of(const CLI::App& cmd, const std::string& name) {
  const CLI::Option* option = cmd.get_option_no_throw(name);
  if (option == nullptr) {
    broken_invariant("no argument " + name + " on " + cmd.get_name());
  }
  return *option;
}

bool flag(const CLI::App& cmd, const std::string& name) {
  return option_of(cmd, name).count() > 0;
}

// The value given, else the declared default, else nothing.
std::optional<std::string> optional_text(const CLI::App& cmd, const std::string& name) {
  const CLI::Option& option = option_of(cmd, name);
  if (!option.results().empty()) {
    return option.results().front();
  }
  if (!option.get_default_str().empty()) {
    return option.get_default_str();
  }
  return std::nullopt;
}

Result<std::string> required_text(const CLI::App& cmd, const std::string& name,
                                  std::string_view id) {
  std::optional<std::string> value = optional_text(cmd, name);
  if (!value) {
    return std::unexpected(missing_argument(id));
  }
  return std::move(*value);
}

std::vector<std::string> texts(const CLI::App& cmd, const std::string& name) {
  return option_of(cmd, name).results();
}

// Integers were checked by the tree's validators, so a text that does not convert here means the
// tree and the readers disagree.
std::optional<std::int64_t> optional_i64(const CLI::App& cmd, const std::string& name) {
  const std::optional<std::string> text = optional_text(cmd, name);
  if (!text) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> value = parse_i64_arg(*text);
  if (!value) {
    broken_invariant(name + " is not a signed integer");
  }
  return value;
}

std::optional<std::uint64_t> optional_u64(const CLI::App& cmd, const std::string& name) {
  const std::optional<std::string> text = optional_text(cmd, name);
  if (!text) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> value = parse_u64_arg(*text);
  if (!value) {
    broken_invariant(name + " is not an unsigned integer");
  }
  return value;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> verbs) {
  return std::find(verbs.begin(), verbs.end(), name) != verbs.end();
}

// ---- auth, projects, cli ----

Result<AuthCmd> auth_cmd_from_matches(const CLI::App& auth) {
  const CLI::App* verb = chosen_verb(auth);
  if (verb == nullptr) {
    return std::unexpected(parse_error(std::string(k_missing_verb)));
  }
  const std::string& name = verb->get_name();
  if (name == "login") {
    return AuthLogin{.email = optional_text(*verb, "--email"),
                     .no_browser = flag(*verb, "--no-browser")};
  }
  if (name == "logout") {
    return AuthLogout{};
  }
  if (name == "whoami") {
    return AuthWhoami{};
  }
  if (name == "docker") {
    KELTO_TRY_ASSIGN(registry, required_text(*verb, "--registry", "registry"));
    return AuthDocker{.registry = std::move(registry)};
  }
  return std::unexpected(unrecognized_verb(name));
}

Result<std::optional<ProjectsCmd>> projects_cmd_from_matches(const CLI::App& projects) {
  const CLI::App* verb = chosen_verb(projects);
  if (verb == nullptr || !is_one_of(verb->get_name(), {"use", "list"})) {
    return std::nullopt;
  }
  if (verb->get_name() == "use") {
    KELTO_TRY_ASSIGN(project, required_text(*verb, "project", "project"));
    return ProjectsCmd{ProjectsUse{.project = std::move(project)}};
  }
  return ProjectsCmd{ProjectsList{}};
}

Shell shell_named(std::string_view name) {
  for (std::size_t i = 0; i < k_shell_names.size(); ++i) {
    if (k_shell_names[i] == name) {
      return static_cast<Shell>(i);
    }
  }
  broken_invariant("unknown shell " + std::string(name));
}

Result<MetaCmd> meta_cmd_from_matches(const CLI::App& meta) {
  const CLI::App* verb = chosen_verb(meta);
  if (verb == nullptr) {
    return std::unexpected(parse_error(std::string(k_missing_verb)));
  }
  const std::string& name = verb->get_name();
  if (name == "skill") {
    return MetaSkill{.install = flag(*verb, "--install"), .dir = optional_text(*verb, "--dir")};
  }
  if (name == "completions") {
    KELTO_TRY_ASSIGN(shell, required_text(*verb, "shell", "shell"));
    return MetaCompletions{.shell = shell_named(shell)};
  }
  if (name == "upgrade") {
    return MetaUpgrade{.check = flag(*verb, "--check"),
                       .version = optional_text(*verb, "--version"),
                       .force = flag(*verb, "--force")};
  }
  return std::unexpected(unrecognized_verb(name));
}

// ---- app ----

LogsArgs logs_args_from_matches(const CLI::App& logs) {
  LogsArgs args;
  args.follow = flag(logs, "--follow");
  args.no_follow = flag(logs, "--no-follow");
  args.since = optional_text(logs, "--since");
  args.until = optional_text(logs, "--until");
  args.context = optional_text(logs, "--context");
  args.level = optional_text(logs, "--level");
  args.source = optional_text(logs, "--source");
  args.stream = optional_text(logs, "--stream");
  args.q = optional_text(logs, "--query");
  args.process = optional_text(logs, "--process");
  args.instance = optional_text(logs, "--instance");
  args.all = flag(logs, "--all");
  args.resource = optional_text(logs, "--resource");
  args.platform = flag(logs, "--platform");
  args.node = optional_text(logs, "--node");
  args.component = optional_text(logs, "--component");
  args.limit = optional_i64(logs, "--limit").value_or(0);
  args.cursor = optional_text(logs, "--cursor");
  args.schema = flag(logs, "--schema");
  args.no_color = flag(logs, "--no-color");
  args.utc = flag(logs, "--utc");
  return args;
}

Result<AppInit> app_init_from_matches(const CLI::App& verb) {
  KELTO_TRY_ASSIGN(kind, required_text(verb, "--kind", "kind"));
  return AppInit{.name = optional_text(verb, "--name"),
                 .image = optional_text(verb, "--image"),
                 .port = optional_i64(verb, "--port"),
                 .kind = std::move(kind)};
}

Result<AppCmd> app_verb_from_matches(const CLI::App& verb) {
  const std::string& name = verb.get_name();
  if (name == "list") {
    return AppList{};
  }
  if (name == "init") {
    return app_init_from_matches(verb);
  }
  if (name == "launch") {
    KELTO_TRY_ASSIGN(init, app_init_from_matches(verb));
    KELTO_TRY_ASSIGN(timeout, required_text(verb, "--timeout", "timeout"));
    return AppLaunch{.name = std::move(init.name),
                     .image = std::move(init.image),
                     .port = init.port,
                     .kind = std::move(init.kind),
                     .detach = flag(verb, "--detach"),
                     .timeout = std::move(timeout)};
  }
  if (name == "deploy") {
    KELTO_TRY_ASSIGN(timeout, required_text(verb, "--timeout", "timeout"));
    return AppDeploy{.image = optional_text(verb, "--image"),
                     .detach = flag(verb, "--detach"),
                     .timeout = std::move(timeout)};
  }
  if (name == "logs") {
    KELTO_TRY_ASSIGN(logs_verb, logs_verb_from_matches(verb));
    return AppLogs{.verb = std::move(logs_verb), .args = logs_args_from_matches(verb)};
  }
  if (name == "status") {
    return AppStatus{};
  }
  if (name == "open") {
    return AppOpen{};
  }
  if (name == "scale") {
    return AppScale{.replicas = optional_i64(verb, "--replicas"),
                    .size = optional_text(verb, "--size")};
  }
  if (name == "sizes") {
    return AppSizes{};
  }
  if (name == "run") {
    return AppRun{.image = optional_text(verb, "--image"), .command = texts(verb, "command")};
  }
  if (name == "destroy") {
    return AppDestroy{.yes = flag(verb, "--yes")};
  }
  if (name == "events") {
    return AppEvents{.follow = flag(verb, "--follow")};
  }
  if (name == "doctor") {
    return AppDoctor{};
  }
  if (name == "validate") {
    return AppValidate{};
  }
  if (name == "diff") {
    return AppDiff{};
  }
  if (name == "releases") {
    return AppReleases{};
  }
  if (name == "rollback") {
    return AppRollback{.to = optional_i64(verb, "--to")};
  }
  if (name == "runs") {
    KELTO_TRY_ASSIGN(runs, runs_cmd_from_matches(verb));
    return AppRuns{.cmd = std::move(runs)};
  }
  if (name == "secrets") {
    KELTO_TRY_ASSIGN(secrets, secrets_cmd_from_matches(verb));
    return AppSecrets{.cmd = std::move(secrets)};
  }
  if (name == "domains") {
    KELTO_TRY_ASSIGN(domains, domains_cmd_from_matches(verb));
    return AppDomains{.cmd = std::move(domains)};
  }
  return std::unexpected(unrecognized_verb(name));
}

bool app_cmd_has_subcommand(std::string_view name) {
  return is_one_of(name,
                   {"list",  "init",     "launch",   "deploy",  "logs",    "status", "open",
                    "scale", "sizes",    "run",      "destroy", "events",  "doctor", "validate",
                    "diff",  "releases", "rollback", "runs",    "secrets", "domains"});
}

Result<std::optional<AppCmd>> app_cmd_from_matches(const CLI::App& app) {
  const CLI::App* verb = chosen_verb(app);
  if (verb == nullptr || !app_cmd_has_subcommand(verb->get_name())) {
    return std::nullopt;
  }
  return app_verb_from_matches(*verb);
}

// ---- db and vm verbs ----

Result<DbCmd> db_verb_from_matches(const CLI::App& verb) {
  const std::string& name = verb.get_name();
  if (name == "list") {
    return DbList{};
  }
  KELTO_TRY_ASSIGN(db_name, required_text(verb, "name", "name"));
  if (name == "create") {
    KELTO_TRY_ASSIGN(offering, required_text(verb, "--offering", "offering"));
    KELTO_TRY_ASSIGN(plan, required_text(verb, "--plan", "plan"));
    return DbCreate{.name = std::move(db_name),
                    .offering = std::move(offering),
                    .plan = std::move(plan),
                    .network = optional_text(verb, "--network"),
                    .security_group = texts(verb, "--security-group"),
                    .topology = optional_text(verb, "--topology"),
                    .persistence = optional_text(verb, "--persistence"),
                    .fsync = optional_text(verb, "--fsync"),
                    .auto_failover = flag(verb, "--auto-failover"),
                    .failover_after = optional_u64(verb, "--failover-after"),
                    .detach = flag(verb, "--detach")};
  }
  if (name == "uri") {
    return DbUri{.name = std::move(db_name)};
  }
  if (name == "attach") {
    return DbAttach{.name = std::move(db_name)};
  }
  if (name == "failover") {
    KELTO_TRY_ASSIGN(state, required_text(verb, "state", "state"));
    return DbFailover{.name = std::move(db_name),
                      .state = std::move(state),
                      .after = optional_u64(verb, "--after")};
  }
  if (name == "destroy") {
    return DbDestroy{.name = std::move(db_name), .yes = flag(verb, "--yes")};
  }
  return std::unexpected(unrecognized_verb(name));
}

Result<VmCmd> vm_verb_from_matches(const CLI::App& verb) {
  const std::string& name = verb.get_name();
  if (name == "list") {
    return VmList{};
  }
  if (name == "types") {
    return VmTypes{};
  }
  KELTO_TRY_ASSIGN(vm_name, required_text(verb, "name", "name"));
  if (name == "create") {
    KELTO_TRY_ASSIGN(type, required_text(verb, "--type", "type"));
    KELTO_TRY_ASSIGN(timeout, required_text(verb, "--timeout", "timeout"));
    return VmCreate{.name = std::move(vm_name),
                    .type = std::move(type),
                    .image = optional_text(verb, "--image"),
                    .volume = optional_text(verb, "--volume"),
                    .disk = optional_i64(verb, "--disk"),
                    .class_ = optional_text(verb, "--class"),
                    .user_data = optional_text(verb, "--user-data"),
                    .network = optional_text(verb, "--network"),
                    .security_group = texts(verb, "--security-group"),
                    .stopped = flag(verb, "--stopped"),
                    .detach = flag(verb, "--detach"),
                    .timeout = std::move(timeout)};
  }
  if (name == "status") {
    return VmStatus{.name = std::move(vm_name)};
  }
  if (name == "start" || name == "stop") {
    KELTO_TRY_ASSIGN(timeout, required_text(verb, "--timeout", "timeout"));
    const bool detach = flag(verb, "--detach");
    if (name == "start") {
      return VmStart{.name = std::move(vm_name), .detach = detach, .timeout = std::move(timeout)};
    }
    return VmStop{.name = std::move(vm_name), .detach = detach, .timeout = std::move(timeout)};
  }
  if (name == "console") {
    return VmConsole{.name = std::move(vm_name)};
  }
  if (name == "archive") {
    return VmArchive{.name = std::move(vm_name)};
  }
  if (name == "migrate") {
    KELTO_TRY_ASSIGN(to, required_text(verb, "--to", "to"));
    return VmMigrate{.name = std::move(vm_name),
                     .to = std::move(to),
                     .hydration = optional_text(verb, "--hydration"),
                     .yes = flag(verb, "--yes")};
  }
  if (name == "destroy") {
    return VmDestroy{.name = std::move(vm_name), .yes = flag(verb, "--yes")};
  }
  return std::unexpected(unrecognized_verb(name));
}

// ---- the parse itself ----

// The verbs below the root that the parse selected, outermost first.
std::vector<CLI::App*> selected_chain(CLI::App& root) {
  std::vector<CLI::App*> chain;
  CLI::App* current = &root;
  while (!current->get_subcommands().empty()) {
    current = current->get_subcommands().front();
    chain.push_back(current);
  }
  return chain;
}

std::vector<std::string> names_of(const std::vector<CLI::App*>& chain) {
  std::vector<std::string> words;
  for (const CLI::App* cmd : chain) {
    words.push_back(cmd->get_name());
  }
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += text.empty() ? word : " " + word;
  }
  return text;
}

// True when `--help` (not `-h`) was written before any `--`.
bool long_help_requested(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") {
      return false;
    }
    if (arg == "--help") {
      return true;
    }
  }
  return false;
}

// The first word left over by the parse that is not an option, when there is one.
std::optional<std::string> first_stray_word(CLI::App& root) {
  for (const std::string& word : root.remaining(true)) {
    if (!word.empty() && word.front() != '-') {
      return word;
    }
  }
  return std::nullopt;
}

// Counts of the `logs` flags that may stand only before a `stats` or `sql` verb, taken when the
// verb was reached, so words given after it can be told apart.
struct LocalFlagCounts {
  bool verb_seen = false;
  std::array<std::size_t, 3> counts{};
};

constexpr std::array<const char*, 3> k_logs_local_flags = {"--follow", "--no-follow", "--schema"};

std::array<std::size_t, 3> local_flag_counts(const CLI::App& logs) {
  std::array<std::size_t, 3> counts{};
  for (std::size_t i = 0; i < k_logs_local_flags.size(); ++i) {
    counts[i] = option_of(logs, k_logs_local_flags[i]).count();
  }
  return counts;
}

ParseExit error_exit(std::string_view message, const std::vector<std::string>& words) {
  return ParseExit{.status = 2, .out = {}, .err = format_parse_error(message, words)};
}

} // namespace

bool domains_cmd_has_subcommand(std::string_view name) {
  return is_one_of(name, {"add", "list", "check", "remove"});
}

bool secrets_cmd_has_subcommand(std::string_view name) {
  return is_one_of(name, {"set", "list", "unset", "import"});
}

Result<std::optional<LogsVerb>> logs_verb_from_matches(const CLI::App& logs) {
  const CLI::App* verb = chosen_verb(logs);
  if (verb == nullptr || !is_one_of(verb->get_name(), {"stats", "sql"})) {
    return std::nullopt;
  }
  if (verb->get_name() == "stats") {
    const std::optional<std::uint64_t> buckets = optional_u64(*verb, "--buckets");
    if (!buckets) {
      return std::unexpected(missing_argument("buckets"));
    }
    return LogsVerb{LogsStats{.buckets = *buckets}};
  }
  KELTO_TRY_ASSIGN(statement, required_text(*verb, "statement", "statement"));
  return LogsVerb{LogsSql{.statement = std::move(statement)}};
}

Result<std::optional<RunsCmd>> runs_cmd_from_matches(const CLI::App& runs) {
  const CLI::App* verb = chosen_verb(runs);
  if (verb == nullptr || verb->get_name() != "list") {
    return std::nullopt;
  }
  return RunsCmd{RunsList{}};
}

Result<std::optional<SecretsCmd>> secrets_cmd_from_matches(const CLI::App& secrets) {
  const CLI::App* verb = chosen_verb(secrets);
  if (verb == nullptr || !secrets_cmd_has_subcommand(verb->get_name())) {
    return std::nullopt;
  }
  const std::string& name = verb->get_name();
  if (name == "list") {
    return SecretsCmd{SecretsList{}};
  }
  if (name == "set") {
    std::vector<std::string> pairs = texts(*verb, "pairs");
    if (pairs.empty()) {
      return std::unexpected(missing_argument("pairs"));
    }
    return SecretsCmd{SecretsSet{.pairs = std::move(pairs), .stage = flag(*verb, "--stage")}};
  }
  if (name == "unset") {
    KELTO_TRY_ASSIGN(key, required_text(*verb, "key", "key"));
    return SecretsCmd{SecretsUnset{.key = std::move(key), .stage = flag(*verb, "--stage")}};
  }
  return SecretsCmd{SecretsImport{.stage = flag(*verb, "--stage")}};
}

Result<std::optional<DomainsCmd>> domains_cmd_from_matches(const CLI::App& domains) {
  const CLI::App* verb = chosen_verb(domains);
  if (verb == nullptr || !domains_cmd_has_subcommand(verb->get_name())) {
    return std::nullopt;
  }
  const std::string& name = verb->get_name();
  if (name == "list") {
    return DomainsCmd{DomainsList{}};
  }
  KELTO_TRY_ASSIGN(host, required_text(*verb, "host", "host"));
  if (name == "add") {
    return DomainsCmd{DomainsAdd{.host = std::move(host)}};
  }
  if (name == "remove") {
    return DomainsCmd{DomainsRemove{.host = std::move(host)}};
  }
  return DomainsCmd{DomainsCheck{.host = std::move(host)}};
}

Result<std::optional<DbCmd>> db_cmd_from_matches(const CLI::App& db) {
  const CLI::App* verb = chosen_verb(db);
  if (verb == nullptr ||
      !is_one_of(verb->get_name(), {"list", "create", "uri", "attach", "failover", "destroy"})) {
    return std::nullopt;
  }
  return db_verb_from_matches(*verb);
}

Result<std::optional<VmCmd>> vm_cmd_from_matches(const CLI::App& vm) {
  const CLI::App* verb = chosen_verb(vm);
  if (verb == nullptr ||
      !is_one_of(verb->get_name(), {"list", "types", "create", "status", "start", "stop", "console",
                                    "archive", "migrate", "destroy"})) {
    return std::nullopt;
  }
  return vm_verb_from_matches(*verb);
}

Result<Commands> commands_from_matches(const CLI::App& root) {
  const CLI::App* top = chosen_verb(root);
  if (top == nullptr) {
    return std::unexpected(parse_error(std::string(k_missing_verb)));
  }
  const std::string& name = top->get_name();
  if (name == "auth") {
    KELTO_TRY_ASSIGN(auth, auth_cmd_from_matches(*top));
    return AuthCommand{std::move(auth)};
  }
  if (name == "projects") {
    KELTO_TRY_ASSIGN(projects, projects_cmd_from_matches(*top));
    return ProjectsCommand{std::move(projects)};
  }
  if (name == "app") {
    KELTO_TRY_ASSIGN(app, app_cmd_from_matches(*top));
    return AppCommand{std::move(app)};
  }
  if (name == "db") {
    KELTO_TRY_ASSIGN(db, db_cmd_from_matches(*top));
    return DbCommand{std::move(db)};
  }
  if (name == "vm") {
    KELTO_TRY_ASSIGN(vm, vm_cmd_from_matches(*top));
    return VmCommand{std::move(vm)};
  }
  if (name == "cli") {
    KELTO_TRY_ASSIGN(meta, meta_cmd_from_matches(*top));
    return MetaCommand{std::move(meta)};
  }
  if (name == "credential-helper") {
    KELTO_TRY_ASSIGN(verb, required_text(*top, "verb", "verb"));
    return CredentialHelperCommand{std::move(verb)};
  }
  return std::unexpected(unrecognized_verb(name));
}

std::string format_parse_error(std::string_view message, const std::vector<std::string>& words) {
  const std::unique_ptr<CLI::App> root = build_cli();
  const CLI::App* cmd = root.get();
  std::string name = "kelto";
  for (const std::string& word : words) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : cmd->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == word) {
        next = sub;
      }
    }
    if (next == nullptr) {
      break;
    }
    cmd = next;
    name += " " + word;
  }
  const CLI::Formatter formatter;
  return "error: " + std::string(message) + "\n\n" + formatter.make_usage(cmd, name) +
         "\nFor more information, try '--help'.\n";
}

std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args) {
  const std::unique_ptr<CLI::App> root = build_cli();
  if (args.empty()) {
    return ParseExit{.status = 2, .out = {}, .err = root->help()};
  }
  for (const std::string& arg : args) {
    if (!is_valid_utf8(arg)) {
      return error_exit("invalid UTF-8 was detected in one or more arguments", {});
    }
  }

  // How many words followed a verb-requiring group (`auth`, `cli`): with none, its help answers.
  std::optional<std::size_t> words_after_group;
  for (const char* group : {"auth", "cli"}) {
    root->get_subcommand(group)->preparse_callback(
        [&words_after_group](std::size_t remaining) { words_after_group = remaining; });
  }
  CLI::App* logs = root->get_subcommand("app")->get_subcommand("logs");
  LocalFlagCounts before_verb;
  for (const char* verb : {"stats", "sql"}) {
    logs->get_subcommand(verb)->preparse_callback([&before_verb, logs](std::size_t) {
      before_verb.verb_seen = true;
      before_verb.counts = local_flag_counts(*logs);
    });
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root->parse(reversed);
  } catch (const CLI::CallForVersion&) {
    return ParseExit{.status = 0, .out = "kelto " + std::string(k_version) + "\n", .err = {}};
  } catch (const CLI::CallForHelp&) {
    const std::vector<CLI::App*> chain = selected_chain(*root);
    const std::string_view long_text = long_about(joined(names_of(chain)));
    if (!chain.empty() && !long_text.empty() && long_help_requested(args)) {
      chain.back()->description(std::string(long_text));
    }
    return ParseExit{.status = 0, .out = root->help(), .err = {}};
  } catch (const CLI::ParseError& error) {
    const std::vector<CLI::App*> chain = selected_chain(*root);
    CLI::App* deepest = chain.empty() ? root.get() : chain.back();
    const bool verb_expected =
        !deepest->get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); })
             .empty();
    if (verb_expected) {
      if (const std::optional<std::string> word = first_stray_word(*root)) {
        return error_exit("unrecognized subcommand '" + *word + "'", names_of(chain));
      }
      if (deepest->get_require_subcommand_min() > 0 && words_after_group == 0U) {
        return ParseExit{.status = 2, .out = {}, .err = root->help()};
      }
    }
    // A verb that is still missing is only a symptom when words were left over: name those.
    const std::vector<std::string> leftovers = root->remaining(true);
    if (!leftovers.empty() && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
      return error_exit(CLI::ExtrasError(leftovers).what(), names_of(chain));
    }
    return error_exit(error.what(), names_of(chain));
  }

  const std::vector<std::string> words = names_of(selected_chain(*root));
  if (before_verb.verb_seen) {
    const std::array<std::size_t, 3> now = local_flag_counts(*logs);
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (now[i] > before_verb.counts[i]) {
        return error_exit(std::string("The following argument was not expected: ") +
                              k_logs_local_flags[i],
                          words);
      }
    }
  }

  Result<Commands> command = commands_from_matches(*root);
  if (!command) {
    return error_exit(command.error().message, words);
  }
  return Cli{.json = flag(*root, "--json"),
             .api = optional_text(*root, "--api"),
             .project = optional_text(*root, "--project"),
             .app = optional_text(*root, "--app"),
             .command = std::move(*command)};
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  std::variant<Cli, ParseExit> parsed = parse_args(args);
  if (Cli* cli = std::get_if<Cli>(&parsed)) {
    return std::move(*cli);
  }
  const ParseExit& answer = std::get<ParseExit>(parsed);
  if (!answer.out.empty()) {
    write_stdout(answer.out);
  }
  if (!answer.err.empty()) {
    write_stderr(answer.err);
  }
  std::fflush(stdout);
  std::exit(answer.status);
}

} // namespace kelto
