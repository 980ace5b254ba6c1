/*
 * Parses one JSON object through `read_json` while a parse callback notes which of the named
 * fields each top-level key is. The field readers then look up one member and check its exact JSON
 * type. Every error they give names the field involved.
 */
#include "core/record.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace kelto {

// JSON readers keep the last of two equal keys silently, so repeats are caught while parsing.
TextResult<JsonValue> parse_record(std::string_view text, std::span<const std::string_view> fields,
                                   std::string_view type_name) {
  std::optional<std::string> duplicate;
  std::vector<std::string> seen;
  const JsonValue::parser_callback_t watch_keys = [&](int depth, JsonValue::parse_event_t event,
                                                      JsonValue& parsed) {
    // Depth 1 takes only keys of the outermost object, so nested objects may reuse these names.
    // Once one repeat is found, later keys are ignored and the first repeat is reported.
    if (event == JsonValue::parse_event_t::key && depth == 1 && parsed.is_string() && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (const std::string_view field : fields) {
        if (field == key) {
          // For example, {"id":1,"id":2} with fields {"id"} finds "id" already seen at its second
          // occurrence.
          if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            duplicate = key;
          }
          seen.push_back(key);
        }
      }
    }
    // Returning true keeps every parsed value in the result.
    return true;
  };
  auto read = read_json(text, watch_keys);
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  JsonValue value = std::move(*read);
  // Checked only after the parse succeeds, so a syntax error is reported before a repeated field.
  if (duplicate) {
    return std::unexpected("duplicate field `" + *duplicate + "`");
  }
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", value.type_name(), type_name));
  }
  return value;
}

TextResult<std::string> required_text(const JsonValue& record, std::string_view field) {
  const auto found = record.find(std::string(field));
  if (found == record.end()) {
    return std::unexpected(fmt::format("missing field `{}`", field));
  }
  if (!found->is_string()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string for `{}`", found->type_name(), field));
  }
  return found->get<std::string>();
}

TextResult<std::int64_t> required_i64(const JsonValue& record, std::string_view field) {
  const auto found = record.find(std::string(field));
  if (found == record.end()) {
    return std::unexpected(fmt::format("missing field `{}`", field));
  }
  // An unsigned value up to the signed maximum is accepted; one above it falls through to the type
  // error.
  if (found->is_number_unsigned() &&
      found->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(found->get<std::uint64_t>());
  }
  // Unsigned values are excluded here so that one out of range does not reach `get<std::int64_t>`.
  // Floats, even 1.0, are refused.
  if (found->is_number_integer() && !found->is_number_unsigned()) {
    return found->get<std::int64_t>();
  }
  return std::unexpected(fmt::format("invalid type: {}, expected a signed 64-bit integer for `{}`",
                                     found->type_name(), field));
}

TextResult<std::optional<std::string>> optional_text(const JsonValue& record,
                                                     std::string_view field) {
  const auto found = record.find(std::string(field));
  // An explicit null reads the same as a missing member.
  if (found == record.end() || found->is_null()) {
    return std::optional<std::string>();
  }
  if (!found->is_string()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string for `{}`", found->type_name(), field));
  }
  return std::optional<std::string>(found->get<std::string>());
}

} // namespace kelto
