#pragma once
// The NDJSON log row: the service's camel-case rows mapped onto a fixed set of snake-case keys,
// every one always present, and the JSON Schema that documents that row.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// The ids of the rows a follow printed, the latest `cap` of them: a row whose id is held was
// printed and is not printed again, whatever its age; any other row is new, however late it comes.
// When the set is full the id printed first gives way, so memory stays bounded however long the
// follow runs.
class PrintedRowIds {
public:
  explicit PrintedRowIds(std::size_t cap) : cap_(cap) {}

  // Records `id` as printed; false when it already was.
  bool insert(std::string id);

  bool contains(const std::string& id) const { return ids_.contains(id); }
  std::size_t size() const { return ids_.size(); }

private:
  std::size_t cap_;
  std::unordered_set<std::string> ids_;
  // The held ids in the order they were printed; elements of `ids_` keep their address.
  std::deque<const std::string*> order_;
};

// Keeps, in order, the rows of `rows` whose ids `printed` does not hold and records those ids;
// rows without a text `id` are always kept.
void retain_unseen_rows(std::vector<JsonValue>& rows, PrintedRowIds& printed);

// The largest `createdAt` among `rows`, or nothing when no row has a usable one.
std::optional<std::int64_t> max_created_at(const std::vector<JsonValue>& rows);

} // namespace kelto
