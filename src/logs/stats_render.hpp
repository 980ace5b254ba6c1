#pragma once
// The statistics and SQL answers of the log service as text: a histogram sparkline with the row
// count and the top values of each facet, or an aligned table of the SQL result.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace kelto {

// The statistics `answer` as text, every line ending in a newline.
std::string render_log_stats(const JsonValue& answer);

// The SQL `answer` as an aligned table, every line ending in a newline.
std::string render_sql_table(const JsonValue& answer);

// Appends to `text` one glyph per bucket of `buckets`, scaled against `peak` (greater than 0).
void stats_sparkline(const JsonValue& buckets, std::int64_t peak, std::string& text);

// The (value, count) pairs of the facet object `facet`, in its key order.
std::vector<std::pair<std::string, std::int64_t>> facet_count_pairs(const JsonValue& facet);

// "value count" texts of the first `n` of the sorted `pairs`.
std::vector<std::string>
top_facet_values(const std::vector<std::pair<std::string, std::int64_t>>& pairs, std::size_t n);

// The text of `row`'s value under `column` as a table cell: a text as it is, null or missing as
// "—", any other value as compact JSON.
std::string json_field_text(const JsonValue& row, const std::string& column);

} // namespace kelto
