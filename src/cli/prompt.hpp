#pragma once
// Small terminal utilities of the handlers: one question and its answer, the confirmation a
// destructive verb asks for, and opening a URL in the browser. Decoding a query component is
// `url_decode` in `core/url.hpp`.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "core/error.hpp"
#include "core/url.hpp"

namespace kelto {

// The longest answer line read, without its newline: far above anything typed at a prompt.
inline constexpr std::size_t k_answer_limit = 4096;

// Writes `question` to the output stream of `streams` without a newline and returns the next line
// of its input stream as `read_answer_line` does. When the input ended (or failed) before a
// newline, the question's line is ended on the output stream.
Result<std::optional<std::string>> prompt_line(const Streams& streams, std::string_view question);

// Ends the line that input ended without a newline left open on the output stream of `streams`
// (Ctrl-D on a terminal echoes none), so that what follows starts at the left margin. A failure to
// write is ignored, as a question's is.
void end_open_line(const Streams& streams);

// Whether `input` is a terminal whose input ended (or failed) while reading a line: what was typed
// of it stays on the screen without a newline, for `end_open_line` to end.
bool typed_line_left_open(std::FILE* input);

// Reads one line from `input` (up to and including a newline, or to the end), however long that
// blocks, and returns it trimmed; the empty text at the end of input. A line longer than
// `k_answer_limit` is no answer: none, with no more of it read. A read error or invalid UTF-8 is a
// `failure`.
Result<std::optional<std::string>> read_answer_line(std::FILE* input);

// True when `answer` is "y" or "yes" in any ASCII letter case, ignoring surrounding white space.
bool is_confirmation(std::string_view answer);

// In JSON mode the `usage` error `refusal`; otherwise asks `question` and accepts only a
// confirming answer ("aborted" otherwise).
Status confirm_or_refuse(const OutputContext& ctx, std::string_view refusal,
                         std::string_view question);

// Starts `xdg-open` with `url` and returns at once; a failure to start it is ignored.
void open_browser(const std::string& url);

} // namespace kelto
