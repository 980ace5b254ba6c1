#pragma once
// The generic JSON value of requests, answers, envelopes and events, and readers that never throw.
// Objects are `std::map`-backed, so keys always come out in byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelto {

using JsonValue = nlohmann::json;

// The value at JSON pointer `pointer` ("/status/phase"), or null when absent or malformed.
const JsonValue* json_at(const JsonValue& value, std::string_view pointer);

// The string at `pointer`, when there is one.
std::optional<std::string> str_at(const JsonValue& value, std::string_view pointer);

// The integer at `pointer` when it is an integer within the signed 64-bit range (no fractions).
std::optional<std::int64_t> i64_at(const JsonValue& value, std::string_view pointer);

// The boolean at `pointer`, when there is one.
std::optional<bool> bool_at(const JsonValue& value, std::string_view pointer);

// The array at `pointer`, when there is one.
const JsonValue* array_at(const JsonValue& value, std::string_view pointer);

// `value` as one compact line without a newline; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_compact(const JsonValue& value);

// `value` pretty-printed with two-space indentation.
std::string dump_pretty(const JsonValue& value);

// Parses `text`, or nothing when it is not exactly one JSON document.
std::optional<JsonValue> parse_json(std::string_view text);

} // namespace kelto
