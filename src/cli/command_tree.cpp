#include "cli/command_tree.hpp"

#include <vector>

#include "cli/tree_decl.hpp"
#include "core/defaults.hpp"

namespace kelto {
namespace {

void build_auth_command(CLI::App& auth) {
  CLI::App* login =
      auth.add_subcommand("login", "Log in via your identity provider (browser), through the "
                                   "cplane broker");
  add_text_option(
      *login, "--email", "EMAIL",
      "Pre-fill the sign-in form (home-realm discovery picks your IdP from the domain)");
  add_flag_once(*login, "--no-browser",
                "Don't open/expect a local browser — print a URL to open on any device and poll "
                "for the result. Auto-enabled over SSH. Use this for remote/headless shells where "
                "the loopback callback can't reach your terminal");
  auth.add_subcommand("logout", "Clear the cached login (best-effort server-side revoke)");
  auth.add_subcommand("whoami", "Show the current identity / auth mode");
  CLI::App* docker =
      auth.add_subcommand("docker", "Wire docker up to authenticate to the registry via kelto");
  add_text_option(*docker, "--registry", "REGISTRY")->default_str(std::string(k_registry_host));
}

void build_projects_command(CLI::App& projects) {
  CLI::App* use = projects.add_subcommand("use", "Set the default project for this machine");
  add_positional(*use, "project", "PROJECT");
  projects.add_subcommand("list", "List your projects");
}

void build_meta_command(CLI::App& meta) {
  CLI::App* skill = meta.add_subcommand(
      "skill", "Print the bundled Claude Code skill, or install it into ~/.claude/skills");
  add_flag_once(*skill, "--install",
                "Write the skill to the Claude Code skills dir instead of printing it");
  add_text_option(*skill, "--dir", "DIR",
                  "Target skill directory (default: ~/.claude/skills/kelto)");

  CLI::App* completions = meta.add_subcommand(
      "completions", "Generate a shell completion script (install: redirect into your shell's "
                     "completions dir, e.g. `kelto cli completions fish > "
                     "~/.config/fish/completions/kelto.fish`)");
  const std::vector<std::string> shells(k_shell_names.begin(), k_shell_names.end());
  add_positional(*completions, "shell", "SHELL")->check(CLI::IsMember(shells));

  CLI::App* upgrade = meta.add_subcommand(
      "upgrade", "Update this CLI to the version published on " + std::string(k_cli_download_host));
  add_flag_once(*upgrade, "--check",
                "Only report whether a newer version exists; change nothing. Exit 0 either way");
  add_text_option(
      *upgrade, "--version", "VERSION",
      "Install this exact version instead of the published one (also allows going back)");
  add_flag_once(*upgrade, "--force", "Reinstall even when the running version already matches");
}

void build_credential_helper_command(CLI::App& helper) {
  add_positional(helper, "verb", "VERB", "One of: get | store | erase | list");
}

} // namespace

void cli_command(CLI::App& root) {
  root.description("The kelto CLI — deploy apps and operate the fleet");
  // Global options must be accepted after the verbs too, and at most one verb is taken at every
  // level; subcommands added below inherit both settings.
  root.fallthrough();
  root.require_subcommand(1);

  // The program version belongs to the root alone: after a verb the same word is no version
  // request (`cli upgrade` has a `--version` option of its own).
  CLI::App* root_ptr = &root;
  root.add_flag_function(
          "-V,--version",
          [root_ptr](std::int64_t) {
            if (!root_ptr->get_subcommands().empty()) {
              throw CLI::ExtrasError(std::vector<std::string>{"--version"});
            }
            throw CLI::CallForVersion();
          },
          "Print version")
      ->trigger_on_parse();

  add_flag_once(root, "--json",
                "Machine output: one JSON envelope (streams are NDJSON). Branch on the exit code");
  add_text_option(root, "--api", "API",
                  "Override the API base (else $KELTO_API, else the compiled default)");
  add_text_option(root, "--project", "PROJECT",
                  "Override the project (else app.toml's `project`, else the saved context)");
  add_text_option(root, "-a,--app", "APP", "Override the app name (else app.toml's `app`)");

  CLI::App* auth = root.add_subcommand(
      "auth", "Log in/out, identity, registry wiring (login | logout | whoami | docker)");
  auth->require_subcommand(1);
  build_auth_command(*auth);

  build_projects_command(*add_group(root, "projects", "Project context (list | use)"));

  build_app_command(*add_group(
      root, "app",
      "The app (list | init | launch | deploy | logs | status | open | scale | sizes | run | "
      "destroy | events | doctor | validate | diff | releases | rollback | runs | secrets | "
      "domains)"));

  build_db_command(*add_group(
      root, "db",
      "Managed databases (create | list | uri | attach | failover | destroy). `--offering` picks "
      "the engine — `postgres` by default, `valkey` for the in-memory one"));

  build_vm_command(*add_group(root, "vm",
                              "Virtual machines (list | types | create | status | start | stop | "
                              "console | archive | migrate | destroy)"));

  CLI::App* meta = root.add_subcommand("cli", "This CLI itself (skill | completions | upgrade)");
  meta->require_subcommand(1);
  build_meta_command(*meta);

  CLI::App* helper = root.add_subcommand(
      "credential-helper",
      "The Docker/Podman credential-helper protocol (hidden; normally reached via the "
      "`docker-credential-kelto` symlink, not invoked by name)");
  helper->group("");
  build_credential_helper_command(*helper);
}

std::unique_ptr<CLI::App> build_cli() {
  auto root = std::make_unique<CLI::App>("", "kelto");
  cli_command(*root);
  return root;
}

std::string init_limit_default() {
  return std::to_string(200);
}

std::string init_buckets_default() {
  return std::to_string(60);
}

const std::string& force_limit_default() {
  static const std::string text = init_limit_default();
  return text;
}

const std::string& force_buckets_default() {
  static const std::string text = init_buckets_default();
  return text;
}

std::string_view long_about(std::string_view path) {
  if (path == "db failover") {
    return "Turn automatic failover on or off for a running database.\n\nThe only ordered "
           "setting that can be changed while the database serves: it decides who promotes, not "
           "how the data is stored, so nothing has to be rebuilt for it to take effect.";
  }
  return {};
}

} // namespace kelto
