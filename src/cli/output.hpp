#pragma once
// The one place that decides what reaches standard output and standard error: human lines for
// people, and for `--json` the success envelope, NDJSON event lines and the error envelope. A
// failed write to either stream ends the process at once.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelto {

// What every handler and output call knows about the run: the dotted command path and the mode.
struct OutputContext {
  std::string command;
  bool json = false;
};

// Sets standard output line-buffered and standard error unbuffered; called once at start-up.
void configure_streams();

// Human mode: `text` and a newline on standard output. JSON mode: nothing.
void print_human_line(const OutputContext& ctx, std::string_view text);
void print_human_line_string(const OutputContext& ctx, const std::string& text);
void print_human_line_owned(const OutputContext& ctx, std::string text);

// JSON mode: one event line {"data":…,"event":path}. Human mode: `text` and a newline.
void emit_event(const OutputContext& ctx, std::string_view text, JsonValue data);
void emit_event_owned(const OutputContext& ctx, std::string text, JsonValue data);

// JSON mode: the success envelope {"command":…,"data":…,"ok":true}. Human mode: nothing.
void emit_result(const OutputContext& ctx, JsonValue data);

// The error that ends the command: the error envelope or "error: {message}" on standard error.
void report_error(const OutputContext& ctx, const CliError& error);

// The success envelope, event line and error envelope as text without a newline (for tests and
// for the few writers that own their stream).
std::string result_envelope(const OutputContext& ctx, JsonValue data);
std::string event_line(const OutputContext& ctx, JsonValue data);
std::string error_envelope(const OutputContext& ctx, const CliError& error);

// Writes `text` to standard output (or standard error) exactly as given and flushes it; a failure
// ends the process at once with a diagnostic naming the stream.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

} // namespace kelto
