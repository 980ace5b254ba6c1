#pragma once
// A page of log rows as people and programs read it: text lines (oldest first) with a one-line
// trailer, or NDJSON rows with a one-line JSON summary. Rows go to standard output, the trailer
// or summary to standard error, so a pipe on standard output carries rows only.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/output.hpp"
#include "core/json.hpp"
#include "logs/query.hpp"
#include "platform/api_client.hpp"

namespace kelto {

// How rows are printed: as NDJSON, in colour, with full UTC timestamps.
struct RowStyle {
  bool json = false;
  bool colour = false;
  bool utc = false;
};

// Writes the rows of `page` oldest first in `style` on `ctx`'s standard output, then the summary of
// `scope` and `query` (JSON) or the trailer (text) on standard error. A row that cannot be written
// is passed over for the next; the error of the first such row is given back (0 when every row
// went out), for the caller to end on once the page is done.
int print_log_rows(const OutputContext& ctx, const LogsPage& page, const LogsScope& scope,
                   const LogsQuery& query, RowStyle style);

// One text line of the service's row `row`, without its newline; every text from the row is made
// visible before `colour` adds its escapes, except the line breaks of its message, which is written
// as the lines it holds.
std::string render_log_line(const JsonValue& row, bool colour, bool utc);

// The JSON summary of `page` read with `query` in `scope`.
JsonValue log_page_summary(const LogsScope& scope, const LogsQuery& query, const LogsPage& page);

// The text trailer of `page`, or nothing when its meta reports no segments.
std::optional<std::string> log_page_trailer(const LogsPage& page);

// True when `page` has a next cursor or its meta says the answer is partial.
bool is_truncated(const LogsPage& page);

// The scan line of a statistics or SQL `answer`, or nothing when it carries no `meta`.
std::optional<std::string> scan_meta_line(const JsonValue& answer);

// `bytes` as "1023 B", "1.5 KB" or "2.0 MB".
std::string byte_size_text(std::int64_t bytes);

} // namespace kelto
