#include "cli/output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace kelto {
namespace {

// Writes `text` to `file` and flushes it: 0, or the error of the write that failed. A stream with
// a descriptor is written through `write_all`, which waits for room where another program left a
// shared description non-blocking (the terminal a shell hands on is often such a one), where stdio
// would take EAGAIN for a failure and drop what it held. Whatever stdio still holds goes first.
int put_text(std::FILE* file, std::string_view text) {
  // The flag may be left over from a failure that was deliberately ignored (a prompt's flush, a
  // row nobody reads): this write is judged on its own outcome alone.
  std::clearerr(file);
  errno = 0;
  const int fd = ::fileno(file);
  bool written = false;
  if (fd < 0) {
    // A stream in memory, which never blocks.
    written = std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
              std::fflush(file) == 0 && std::ferror(file) == 0;
  } else {
    written = std::fflush(file) == 0 && write_all(fd, text);
  }
  const int error = written ? 0 : (errno != 0 ? errno : EIO);
  std::clearerr(file);
  return error;
}

void write_stream(std::FILE* file, const char* name, std::string_view text) {
  if (const int error = put_text(file, text); error != 0) {
    die_on_write_failure(name, error);
  }
}

std::string_view line_mark(LineKind kind) {
  switch (kind) {
  case LineKind::ok:
    return "✓ ";
  case LineKind::failed:
    return "✗ ";
  case LineKind::note:
    return "• ";
  case LineKind::progress:
    return "→ ";
  case LineKind::difference:
    return "~ ";
  case LineKind::detail:
    return "  ";
  case LineKind::plain:
    break;
  }
  return "";
}

std::string line_of(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return line;
}

} // namespace

void die_on_write_failure(const char* stream, int error) {
  const std::string message =
      std::string("kelto: failed writing to ") + stream + ": " + std::strerror(error) + "\n";
  [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, message.data(), message.size());
  _exit(exit_status(ErrorKind::failure));
}

void configure_streams() {
  static char stdout_buffer[BUFSIZ];
  std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void write_stdout(std::string_view text) {
  write_stream(stdout, "stdout", text);
}
void write_stderr(std::string_view text) {
  write_stream(stderr, "stderr", text);
}

void write_out(const OutputContext& ctx, std::string_view text) {
  write_stream(ctx.streams.out, "stdout", text);
}

void write_err(const OutputContext& ctx, std::string_view text) {
  write_stream(ctx.streams.err, "stderr", text);
}

int write_ignoring_errors(std::FILE* file, std::string_view text) {
  return put_text(file, text);
}

int output_reader_gone(int fd) {
  pollfd watch{.fd = fd, .events = 0, .revents = 0};
  if (::poll(&watch, 1, 0) <= 0) {
    return 0;
  }
  if ((watch.revents & POLLNVAL) != 0) {
    return EBADF;
  }
  return (watch.revents & (POLLERR | POLLHUP)) != 0 ? EPIPE : 0;
}

bool means_reader_gone(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

void end_follow_if_output_gone(const OutputContext& ctx, int failed_write) {
  const int error =
      failed_write != 0 ? failed_write : output_reader_gone(::fileno(ctx.streams.out));
  if (error != 0) {
    die_on_write_failure("stdout", error);
  }
}

void print_line(const OutputContext& ctx, LineKind kind, std::string_view text) {
  if (ctx.json) {
    return;
  }
  std::string line(line_mark(kind));
  line += visible_text(text);
  line.push_back('\n');
  write_out(ctx, line);
}

void print_human_line(const OutputContext& ctx, std::string_view text) {
  print_line(ctx, LineKind::plain, text);
}

void print_warning(const OutputContext& ctx, std::string_view text) {
  if (ctx.json) {
    return;
  }
  write_err(ctx, line_of("warning: " + visible_text(text)));
}

void write_ndjson_row(const OutputContext& ctx, const JsonValue& row) {
  write_out(ctx, line_of(dump_compact(row)));
}

std::string result_envelope(const OutputContext& ctx, JsonValue data) {
  JsonValue envelope = JsonValue::object();
  envelope["ok"] = true;
  envelope["command"] = ctx.command;
  envelope["data"] = std::move(data);
  return dump_compact(envelope);
}

std::string event_line(const OutputContext& ctx, JsonValue data) {
  JsonValue event = JsonValue::object();
  event["event"] = ctx.command;
  event["data"] = std::move(data);
  return dump_compact(event);
}

std::string error_envelope(const OutputContext& ctx, const CliError& error) {
  JsonValue envelope = JsonValue::object();
  envelope["ok"] = false;
  envelope["command"] = ctx.command;
  envelope["error"] = {{"code", error_kind_name(error.kind)}, {"message", error.message}};
  return dump_compact(envelope);
}

void emit_event(const OutputContext& ctx, LineKind kind, std::string_view text, JsonValue data) {
  if (ctx.json) {
    write_out(ctx, line_of(event_line(ctx, std::move(data))));
  } else {
    print_line(ctx, kind, text);
  }
}

void emit_result(const OutputContext& ctx, JsonValue data) {
  if (ctx.json) {
    write_out(ctx, line_of(result_envelope(ctx, std::move(data))));
  }
}

void report_error(const OutputContext& ctx, const CliError& error) {
  if (ctx.json) {
    write_err(ctx, line_of(error_envelope(ctx, error)));
    return;
  }
  // A message's line breaks are its own (a detail of several lines, a hint under the failure); a
  // value that must stay on its line was made visible where it was put into the sentence.
  write_err(ctx, line_of("error: " + visible_lines(error.message)));
}

} // namespace kelto
