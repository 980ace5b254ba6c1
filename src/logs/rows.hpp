#pragma once
// The NDJSON log row: the service's camel-case rows mapped onto a fixed set of snake-case keys,
// every one always present, and the JSON Schema that documents that row.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace kelto {

// The printed row of the service's row `row`: eighteen keys copied (null when missing, all null
// when `row` is no object), `time` computed from `createdAt`.
JsonValue normalize_log_row(const JsonValue& row);

// Appends to `out` the printed row of `row` as one compact JSON line without its newline: the
// bytes of `normalize_log_row` serialized, written without building the row first.
void append_ndjson_row(const JsonValue& row, std::string& out);

// The schema property {"description": `description`, "type": [`type`, "null"]}.
JsonValue nullable_property(std::string_view type, std::string_view description);

// The JSON Schema of the printed row.
JsonValue log_row_schema();

// The `createdAt` of `row` when it is an integer within the signed 64-bit range.
std::optional<std::int64_t> created_at(const JsonValue& row);

// Keeps, in order, the rows of `rows` whose `id` text is not in `seen` and adds their ids to it;
// rows without a text `id` are always kept.
void retain_unseen_rows(std::vector<JsonValue>& rows, std::unordered_set<std::string>& seen);

// The ids of the rows a follow printed, each at its place on the feed's time axis. A timed row is
// placed at the later of its `createdAt` and the watermark when the follow last met it; only those
// near the watermark are worth keeping, because the follow asks only for rows after it and takes
// any row older than that as one it printed. A row without `createdAt` is placed at the watermark
// when first met and stays there: nothing but its id tells a repeat of it from a new row, so it is
// kept until the cap needs its room.
struct RecentRowIds {
  std::unordered_map<std::string, std::int64_t> places;
  // The ids of timed rows ordered by place, the oldest first.
  std::set<std::pair<std::int64_t, std::string>> by_place;
  // The ids of untimed rows ordered by place, the oldest first.
  std::set<std::pair<std::int64_t, std::string>> untimed;
};

// Keeps, in order, the rows of `rows` that are new to `seen` and adds their ids at their place
// given `watermark`; an id met again moves up to `watermark` unless its row is untimed. A row
// timed before `horizon` is not new, whatever `seen` holds. Rows without a text `id` are always
// kept.
void retain_unseen_rows(std::vector<JsonValue>& rows, RecentRowIds& seen, std::int64_t watermark,
                        std::int64_t horizon);

// Forgets the timed ids of `seen` placed before `horizon`, then the oldest of all beyond the `cap`
// latest.
void forget_rows_before(RecentRowIds& seen, std::int64_t horizon, std::size_t cap);

// The largest `createdAt` among `rows`, or nothing when no row has a usable one.
std::optional<std::int64_t> max_created_at(const std::vector<JsonValue>& rows);

} // namespace kelto
