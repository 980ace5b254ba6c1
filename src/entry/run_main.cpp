#include "entry/run_main.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <variant>

#include <fmt/format.h>

#include "cli/command_path.hpp"
#include "cli/output.hpp"
#include "cli/parse.hpp"
#include "core/text.hpp"
#include "entry/handlers.hpp"

namespace kelto {
namespace {

constexpr std::string_view k_credential_helper_stem = "docker-credential-kelto";

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::exit(status);
}

// The last path component that names something: empty and "." components do not count.
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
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

GlobalOptions global_options(const Cli& cli) {
  return GlobalOptions{.json = cli.json, .api = cli.api, .project = cli.project, .app = cli.app};
}

// A standard descriptor the caller closed (`kelto … <&-`) is filled with /dev/null before
// anything else is opened. Otherwise the first file, socket or lock kelto opens takes its number:
// text meant for standard output lands in that file, and the console reads its own event
// descriptor as typed keys. Each is opened against its stream's direction (standard input for
// writing only, the other two for reading only), so that using the stream still fails as it did
// on the closed descriptor. Descriptors are filled from 0 up, so each open gives the number that
// is missing.
Status fill_closed_standard_descriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    if (::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) < 0) {
      return fail(ErrorKind::failure,
                  fmt::format("cannot open /dev/null in place of the closed descriptor {}: {}", fd,
                              std::strerror(errno)));
    }
  }
  return {};
}

// The process around this run, read once before any handler starts.
Surroundings process_surroundings() {
  return Surroundings{.env = env_var, .out_is_terminal = ::isatty(STDOUT_FILENO) == 1};
}

} // namespace

std::optional<std::string_view> file_stem(std::string_view arg0) {
  const std::optional<std::string_view> name = file_name(arg0);
  if (!name) {
    return std::nullopt;
  }
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return name;
  }
  return name->substr(0, dot);
}

namespace {

// Runs the command of `argv`; `reporting` becomes its output context as soon as that is known.
[[noreturn]] void run_command(int argc, char** argv, OutputContext& reporting) {
  if (argc >= 1 && argv[0] != nullptr) {
    if (file_stem(argv[0]) == k_credential_helper_stem) {
      // The verb is compared as text downstream; stray bytes must not derail that.
      const std::string verb = argc >= 2 ? to_valid_utf8(argv[1]) : std::string();
      RunContext run({}, OutputContext{.command = "credential-helper"}, system_clock(),
                     process_surroundings());
      reporting = run.out;
      finish(credential_helper(run, verb));
    }
  }

  const Cli cli = parse_cli(argc, argv);
  RunContext run(global_options(cli),
                 OutputContext{.command = command_path(cli.command), .json = cli.json},
                 system_clock(), process_surroundings());
  reporting = run.out;
  if (const auto* helper = std::get_if<CredentialHelperCommand>(&cli.command)) {
    finish(credential_helper(run, helper->verb));
  }
  const Status status = dispatch(run, cli.command);
  if (!status) {
    report_error(run.out, status.error());
    finish(exit_status(status.error().kind));
  }
  finish(0);
}

} // namespace

void run_main(int argc, char** argv) {
  if (const Status filled = fill_closed_standard_descriptors(); !filled) {
    report_error(OutputContext{}, filled.error());
    finish(exit_status(filled.error().kind));
  }
  // A reader that closed its pipe must turn into a failed write, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  configure_streams();

  // Before the command line is read, an error can only be told as plain text.
  OutputContext reporting;
  try {
    run_command(argc, argv, reporting);
  } catch (const std::bad_alloc&) {
    // Input larger than memory (an answer, a file, a site) ends the command as any failure does:
    // with its message and envelope, not an abort. What failed to fit is gone by now.
    report_error(reporting, CliError{"out of memory", ErrorKind::failure});
    finish(exit_status(ErrorKind::failure));
  }
}

} // namespace kelto
