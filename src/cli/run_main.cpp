/*
 * Serves as the process entry point: it ignores SIGPIPE, configures the streams, and runs the
 * credential helper at once when the program is invoked under the helper's name. Otherwise it
 * parses once, builds the output context from the parsed command, and dispatches by the command
 * variant's alternative to its handler. An error is reported and mapped to an exit status by its
 * kind; success exits 0. Every exit path goes through `finish`, so standard output is flushed
 * before `std::exit`.
 */
#include "cli/run_main.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>

#include "cli/command_path.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/parse.hpp"
#include "core/text.hpp"

namespace kelto {
namespace {

// Compared with the stem of argv[0], so a link named "docker-credential-kelto" or
// "docker-credential-kelto.sh" starts the helper.
constexpr std::string_view k_credential_helper_stem = "docker-credential-kelto";

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::exit(status);
}

// The last path component that names something: empty and "." components do not count.
std::optional<std::string_view> file_name(std::string_view path) {
  // For example, "/usr/bin/tool/" yields "tool", while "a/.." and "" yield none.
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The `<=` makes the text after the last '/' one more component; a trailing '/' adds only an
  // empty one, which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      last = component;
    }
    start = end + 1;
  }
  if (!last || *last == "..") {
    return std::nullopt;
  }
  return last;
}

Status dispatch(const Cli& cli, const OutputContext& ctx) {
  return std::visit(
      [&](const auto& top) -> Status {
        using T = std::decay_t<decltype(top)>;
        if constexpr (std::is_same_v<T, AuthCommand>) {
          return auth_command(cli, top.cmd, ctx);
        } else if constexpr (std::is_same_v<T, ProjectsCommand>) {
          return projects_command(cli, top.cmd, ctx);
        } else if constexpr (std::is_same_v<T, AppCommand>) {
          return app_command(cli, top.cmd, ctx);
        } else if constexpr (std::is_same_v<T, DbCommand>) {
          // A bare `db` with no verb runs its list verb.
          return db_command(cli, top.cmd.value_or(DbCmd{DbList{}}), ctx);
        } else if constexpr (std::is_same_v<T, VmCommand>) {
          return vm_command(cli, top.cmd, ctx);
        } else if constexpr (std::is_same_v<T, MetaCommand>) {
          return meta_command(top.cmd, ctx);
        } else {
          static_assert(std::is_same_v<T, CredentialHelperCommand>);
          // The helper ends the process with its own status here, so this branch never returns a
          // Status.
          finish(credential_helper(top.verb));
        }
      },
      cli.command);
}

} // namespace

std::optional<std::string_view> file_stem(std::string_view arg0) {
  const std::optional<std::string_view> name = file_name(arg0);
  if (!name) {
    return std::nullopt;
  }
  // Only the last extension is dropped ("tool.tar.gz" gives "tool.tar"), and a leading dot is kept
  // (".hidden" stays whole).
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return name;
  }
  return name->substr(0, dot);
}

void run_main(int argc, char** argv) {
  // A reader that closed its pipe must turn into a failed write, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  configure_streams();

  if (argc >= 1 && argv[0] != nullptr) {
    // An argv[0] with no usable name yields none, which never equals the stem.
    if (file_stem(argv[0]) == k_credential_helper_stem) {
      // The verb is compared as text downstream; stray bytes must not derail that.
      const std::string verb = argc >= 2 ? to_valid_utf8(argv[1]) : std::string();
      finish(credential_helper(verb));
    }
  }

  const Cli cli = parse_cli(argc, argv);
  const OutputContext ctx{.command = command_path(cli.command), .json = cli.json};
  const Status status = dispatch(cli, ctx);
  // A failed handler's error is reported first, then the process exits with the status of its
  // kind.
  if (!status) {
    report_error(ctx, status.error());
    finish(exit_status(status.error().kind));
  }
  finish(0);
}

} // namespace kelto
