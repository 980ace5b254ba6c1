/*
 * Builds the CLI11 command tree from constants. build_cli makes the root, and cli_command adds the
 * global options, the version flag and every group, handing the app, db and vm groups to their own
 * builders. Each verb binds its options and positionals to fields of the plain structs in
 * commands.hpp, so a parse fills those structs. commands_from_matches then reads the chosen
 * command back from a parsed root, and long_about supplies the extra help text that a few commands
 * have.
 */
#include "cli/command_tree.hpp"

#include <vector>

#include "core/defaults.hpp"

namespace kelto {
namespace {

void build_auth_command(Node<AuthCommand>& auth) {
  auto& login = auth.verb<AuthLogin>("Log in via your identity provider (browser), through the "
                                     "cplane broker");
  login.option("--email", "EMAIL", &AuthLogin::email,
               "Pre-fill the sign-in form (home-realm discovery picks your IdP from the domain)");
  login.flag("--no-browser", &AuthLogin::no_browser,
             "Don't open/expect a local browser — print a URL to open on any device and poll "
             "for the result. Auto-enabled over SSH. Use this for remote/headless shells where "
             "the loopback callback can't reach your terminal");
  auth.verb<AuthLogout>("Clear the cached login (best-effort server-side revoke)");
  auth.verb<AuthWhoami>("Show the current identity / auth mode");
  auth.verb<AuthDocker>("Wire docker up to authenticate to the registry via kelto")
      .option("--registry", "REGISTRY", &AuthDocker::registry);
  // Binds the group's chosen verb to AuthCommand::cmd, after every verb of the group has been
  // added, as each builder here does.
  auth.verbs(&AuthCommand::cmd);
}

void build_projects_command(Node<ProjectsCommand>& projects) {
  projects.verb<ProjectsUse>("Set the default project for this machine")
      .positional("project", "PROJECT", &ProjectsUse::project);
  projects.verb<ProjectsList>("List your projects");
  projects.verbs(&ProjectsCommand::cmd);
}

void build_meta_command(Node<MetaCommand>& meta) {
  auto& skill = meta.verb<MetaSkill>(
      "Print the bundled Claude Code skill, or install it into ~/.claude/skills");
  skill.flag("--install", &MetaSkill::install,
             "Write the skill to the Claude Code skills dir instead of printing it");
  skill.option("--dir", "DIR", &MetaSkill::dir,
               "Target skill directory (default: ~/.claude/skills/kelto)");

  // The shell argument is a choice limited to the names in k_shell_names.
  meta.verb<MetaCompletions>("Generate a shell completion script (install: redirect into your "
                             "shell's completions dir, e.g. `kelto cli completions fish > "
                             "~/.config/fish/completions/kelto.fish`)")
      .choice("shell", "SHELL", &MetaCompletions::shell, k_shell_names);

  auto& upgrade = meta.verb<MetaUpgrade>("Update this CLI to the version published on " +
                                         std::string(k_cli_download_host));
  upgrade.flag("--check", &MetaUpgrade::check,
               "Only report whether a newer version exists; change nothing. Exit 0 either way");
  upgrade.option(
      "--version", "VERSION", &MetaUpgrade::version,
      "Install this exact version instead of the published one (also allows going back)");
  upgrade.flag("--force", &MetaUpgrade::force,
               "Reinstall even when the running version already matches");
  meta.verbs(&MetaCommand::cmd);
}

void cli_command(Node<Cli>& root) {
  root.description("The kelto CLI — deploy apps and operate the fleet");
  // Global options must be accepted after the verbs too, and at most one verb is taken at every
  // level; subcommands added below inherit both settings.
  root.fallthrough();
  root.require_subcommand(1);

  // The program version belongs to the root alone: after a verb the same word is no version
  // request (`cli upgrade` has a `--version` option of its own).
  CLI::App* root_ptr = &root;
  // trigger_on_parse runs the callback the moment the flag is read, so get_subcommands() then
  // lists only the verbs typed before it. `kelto --version app` asks for the version, while `kelto
  // app --version` is refused as an extra argument. disable_flag_override refuses a value given to
  // the flag, such as `--version=x`.
  root.add_flag_function(
          "-V,--version",
          [root_ptr](std::int64_t) {
            if (!root_ptr->get_subcommands().empty()) {
              throw CLI::ExtrasError(std::vector<std::string>{"--version"});
            }
            throw CLI::CallForVersion();
          },
          "Print version")
      ->disable_flag_override()
      ->trigger_on_parse();

  root.flag("--json", &Cli::json,
            "Machine output: one JSON envelope (streams are NDJSON). Branch on the exit code");
  root.option("--api", "API", &Cli::api,
              "Override the API base (else $KELTO_API, else the compiled default)");
  root.option("--project", "PROJECT", &Cli::project,
              "Override the project (else app.toml's `project`, else the saved context)");
  root.option("-a,--app", "APP", &Cli::app, "Override the app name (else app.toml's `app`)");

  auto& auth = root.verb<AuthCommand>(
      "Log in/out, identity, registry wiring (login | logout | whoami | docker)");
  // A bare `kelto auth` is refused, since the group has no list verb to stand in for a missing
  // one.
  auth.require_subcommand(1);
  build_auth_command(auth);

  // Groups made with subgroup get no require_subcommand here; given without a verb, they hold
  // their list verb.
  build_projects_command(root.subgroup<ProjectsCommand>("Project context (list | use)"));

  build_app_command(root.subgroup<AppCommand>(
      "The app (list | init | launch | deploy | logs | status | open | scale | sizes | run | "
      "destroy | events | doctor | validate | diff | releases | rollback | runs | secrets | "
      "domains)"));

  build_db_command(root.subgroup<DbCommand>(
      "Managed databases (create | list | uri | attach | failover | destroy). `--offering` picks "
      "the engine — `postgres` by default, `valkey` for the in-memory one"));

  build_vm_command(
      root.subgroup<VmCommand>("Virtual machines (list | types | create | status | "
                               "start | stop | console | archive | migrate | destroy)"));

  auto& meta = root.verb<MetaCommand>("This CLI itself (skill | completions | upgrade)");
  // Like auth, meta has no list verb, so a verb is required.
  meta.require_subcommand(1);
  build_meta_command(meta);

  auto& helper = root.verb<CredentialHelperCommand>(
      "The Docker/Podman credential-helper protocol (hidden; normally reached via the "
      "`docker-credential-kelto` symlink, not invoked by name)");
  // The empty group hides the command from help and marks it hidden in the completion outline, but
  // a command line can still name it.
  helper.group("");
  // usual_values names the verbs that completion offers without refusing others; the handler
  // answers any other verb itself.
  helper
      .positional("verb", "VERB", &CredentialHelperCommand::verb,
                  "One of: get | store | erase | list")
      ->check(usual_values(k_credential_helper_verbs));

  root.verbs(&Cli::command);
}

} // namespace

std::unique_ptr<CLI::App> build_cli() {
  auto root = std::make_unique<Node<Cli>>("", "kelto");
  cli_command(*root);
  return root;
}

Result<Commands> commands_from_matches(const CLI::App& root) {
  // Returns early with read_chosen's error; otherwise `command` is an optional that is empty when
  // no verb was chosen.
  KELTO_TRY_ASSIGN(command, read_chosen<Commands>(root));
  if (!command) {
    return fail(ErrorKind::usage, std::string(k_missing_verb));
  }
  return std::move(*command);
}

// Matches the whole space-joined path exactly. Every other path gets an empty view, so --help
// falls back to the about text.
std::string_view long_about(std::string_view path) {
  if (path == "db failover") {
    return "Turn automatic failover on or off for a running database.\n\nThe only ordered "
           "setting that can be changed while the database serves: it decides who promotes, not "
           "how the data is stored, so nothing has to be rebuilt for it to take effect.";
  }
  return {};
}

} // namespace kelto
