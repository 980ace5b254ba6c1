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

// The ids of the rows a follow printed, each at its place on the feed's time axis: the later of
// its `createdAt` and the watermark when the follow last met it. Only the ids near the watermark
// are worth keeping, because the follow asks only for rows after it.
struct RecentRowIds {
  std::unordered_map<std::string, std::int64_t> places;
  // The same ids ordered by place, the oldest first.
  std::set<std::pair<std::int64_t, std::string>> by_place;
};

// Keeps, in order, the rows of `rows` whose `id` text is not in `seen` and adds their ids at their
// place given `watermark` (a row without a usable `createdAt` is placed at `watermark`); an id met
// again moves up to `watermark`. Rows without a text `id` are always kept.
void retain_unseen_rows(std::vector<JsonValue>& rows, RecentRowIds& seen, std::int64_t watermark);

// Forgets the ids of `seen` placed before `horizon`, then the oldest beyond the `cap` latest.
void forget_rows_before(RecentRowIds& seen, std::int64_t horizon, std::size_t cap);

// The largest `createdAt` among `rows`, or nothing when no row has a usable one.
std::optional<std::int64_t> max_created_at(const std::vector<JsonValue>& rows);

} // namespace kelto
