#pragma once
// The one place that decides what reaches standard output and standard error: human lines for
// people, and for `--json` the success envelope, NDJSON event lines and the error envelope. Every
// writer of either stream waits for room where another program left the description non-blocking
// (EAGAIN), as a blocking write would. A failed write to either stream ends the process at once; a
// write is judged by its own outcome, never by a failure that an earlier one met and that its
// writer chose to ignore.

#include <cstdio>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelto {

// The standard streams of a run; tests hand in their own files.
struct Streams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// What every handler and output call knows about the run: the dotted command path, the mode and
// where the output goes.
struct OutputContext {
  std::string command;
  bool json = false;
  Streams streams;
};

// The kinds of human line, each with its mark: "✓ ", "✗ ", "• ", "→ ", "~ ", two spaces of
// indentation for detail under a line, and none for plain text.
enum class LineKind { ok, failed, note, progress, difference, detail, plain };

// Sets standard output line-buffered and standard error unbuffered; called once at start-up.
void configure_streams();

// Human mode: the mark of `kind`, `text` and a newline on standard output, with control
// characters made visible, line breaks too: whatever `text` holds from outside, it is one line.
// JSON mode: nothing.
void print_line(const OutputContext& ctx, LineKind kind, std::string_view text);

// Human mode: `text` and a newline on standard output, with control characters (line breaks too)
// made visible. JSON mode: nothing.
void print_human_line(const OutputContext& ctx, std::string_view text);

// Human mode: "warning: ", `text` and a newline on standard error, with control characters (line
// breaks too) made visible, for a step that failed without failing the command. JSON mode:
// nothing.
void print_warning(const OutputContext& ctx, std::string_view text);

// JSON mode: one event line {"data":…,"event":path}. Human mode: the mark of `kind`, `text` and a
// newline, with control characters (line breaks too) made visible.
void emit_event(const OutputContext& ctx, LineKind kind, std::string_view text, JsonValue data);

// JSON mode: the success envelope {"command":…,"data":…,"ok":true}. Human mode: nothing.
void emit_result(const OutputContext& ctx, JsonValue data);

// The error that ends the command: the error envelope or "error: {message}" on standard error,
// the message's control characters made visible but its line breaks kept.
void report_error(const OutputContext& ctx, const CliError& error);

// One compact JSON line of `row` on standard output, in either mode (NDJSON streams).
void write_ndjson_row(const OutputContext& ctx, const JsonValue& row);

// `text` exactly as given on the run's standard output or standard error, for the writers that
// own their format (log rows, completion scripts); the caller has made outside text safe.
void write_out(const OutputContext& ctx, std::string_view text);
void write_err(const OutputContext& ctx, std::string_view text);

// Writes `text` to `file` without acting on a failure, for output that must not end the run when
// nobody reads it: log rows, the credential helper's answer, a prompt's question. Gives the
// operating system's error of a failed write (0 when it went through) and leaves the stream's error
// flag clear.
int write_ignoring_errors(std::FILE* file, std::string_view text);

// The error a write to `fd` would meet now because its reader has gone (a pipe or socket whose
// other end is closed, a terminal hung up), 0 while it may still be read. Asks the descriptor, so
// nothing is written: how output that may stay quiet for long (a follow, the console) learns that
// nobody reads it.
int output_reader_gone(int fd);

// Whether a write that failed with `error` failed because its reader has gone: EPIPE (SIGPIPE is
// ignored), or on a socket ECONNRESET or ENOTCONN.
bool means_reader_gone(int error);

// A follow goes on only while someone reads it: ends the process as a failed write does when
// `failed_write` (the error of a row the follow could not write) is set or the reader of `ctx`'s
// standard output has gone. A follow asks before each poll and after each page it writes, so one
// that nobody reads sends no further request.
void end_follow_if_output_gone(const OutputContext& ctx, int failed_write = 0);

// The success envelope, event line and error envelope as text without a newline (for tests and
// for the few writers that own their stream).
std::string result_envelope(const OutputContext& ctx, JsonValue data);
std::string event_line(const OutputContext& ctx, JsonValue data);
std::string error_envelope(const OutputContext& ctx, const CliError& error);

// A reader that went away (SIGPIPE is ignored, so this is EPIPE) or a full disk: nothing further
// can be reported on the broken stream `stream` ("stdout"), so the process ends at once with a
// last word on standard error.
[[noreturn]] void die_on_write_failure(const char* stream, int error);

// Writes `text` to standard output (or standard error) exactly as given and flushes it; a failure
// ends the process at once with a diagnostic naming the stream.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

} // namespace kelto
