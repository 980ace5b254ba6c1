#pragma once
// Strict reading of small JSON records (saved sessions, sign-in answers): an object whose named
// fields each occur at most once, each read with the exact type it must have, with errors that
// name the field.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelto {

// `text` as one JSON object in which none of `fields` occurs twice; `type_name` names the record
// in the error when `text` holds another JSON type. Members not in `fields` may repeat.
TextResult<JsonValue> parse_record(std::string_view text, std::span<const std::string_view> fields,
                                   std::string_view type_name);

// The string member `field` of `record`; missing or of another type is an error.
TextResult<std::string> required_text(const JsonValue& record, std::string_view field);

// The member `field` of `record` as a signed 64-bit integer; missing, of another type or out of
// range is an error.
TextResult<std::int64_t> required_i64(const JsonValue& record, std::string_view field);

// The string member `field` of `record`, none when absent or null; another type is an error.
TextResult<std::optional<std::string>> optional_text(const JsonValue& record,
                                                     std::string_view field);

} // namespace kelto
