#include "cli/prompt.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/text.hpp"

extern char** environ;

namespace kelto {

Result<std::optional<std::string>> read_answer_line(std::FILE* input) {
  std::string line;
  for (;;) {
    const int c = read_byte(input);
    if (c == EOF) {
      if (std::ferror(input) != 0) {
        return fail(ErrorKind::failure, std::strerror(errno != 0 ? errno : EIO));
      }
      break;
    }
    if (c == '\n') {
      break;
    }
    if (line.size() == k_answer_limit) {
      // The rest of the line stays unread: an endless one (a pipe of zeros) costs no more.
      return std::nullopt;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!is_valid_utf8(line)) {
    return fail(ErrorKind::failure, "stream did not contain valid UTF-8");
  }
  return std::string(trim(line));
}

void end_open_line(const Streams& streams) {
  write_ignoring_errors(streams.out, "\n");
}

bool typed_line_left_open(std::FILE* input) {
  return (std::feof(input) != 0 || std::ferror(input) != 0) && ::isatty(::fileno(input)) != 0;
}

Result<std::optional<std::string>> prompt_line(const Streams& streams, std::string_view question) {
  // A question names what the user gave (an app, a VM): one line, like every human line. A
  // failure to write it is ignored: the answer is read all the same, and the next line written
  // meets the failure again.
  write_ignoring_errors(streams.out, visible_text(question));
  auto answer = read_answer_line(streams.in);
  if (std::feof(streams.in) != 0 || std::ferror(streams.in) != 0) {
    // No newline ended the answer: the question's line is ended here, as a shell ends its own.
    end_open_line(streams);
  }
  return answer;
}

bool is_confirmation(std::string_view answer) {
  const std::string_view trimmed = trim(answer);
  return equals_ignore_ascii_case(trimmed, "y") || equals_ignore_ascii_case(trimmed, "yes");
}

Status confirm_or_refuse(const OutputContext& ctx, std::string_view refusal,
                         std::string_view question) {
  if (ctx.json) {
    return fail(ErrorKind::usage, std::string(refusal));
  }
  KELTO_TRY_ASSIGN(answer, prompt_line(ctx.streams, question));
  if (!answer || !is_confirmation(*answer)) {
    return fail(ErrorKind::usage, "aborted");
  }
  return {};
}

void open_browser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return;
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // The child is never waited for: the process is short-lived and the browser outlives it.
  [[maybe_unused]] const int ignored =
      posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
}

} // namespace kelto
