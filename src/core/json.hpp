#pragma once
// The generic JSON value of requests, answers, envelopes and events, and readers that never throw.
// Objects are `std::map`-backed, so keys always come out in byte order.

#include <cstdint>
#include <expected>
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

// How deeply arrays and objects from outside may nest. The reader itself does not recurse, but
// writing and comparing values do, so a hostile document must be refused before it is kept.
inline constexpr std::size_t k_max_json_depth = 512;

// `value` as one compact line without a newline; invalid UTF-8 in strings becomes U+FFFD and
// floating-point numbers take their shortest form that reads back to the same value.
std::string dump_compact(const JsonValue& value);

// `value` pretty-printed with two-space indentation, numbers and strings as in `dump_compact`.
std::string dump_pretty(const JsonValue& value);

// `number` in its shortest form that reads back to the same double: "1.5", "1e23", "1.5e-7",
// "100.0" (an integral value keeps ".0" so it reads back as a float); non-finite values are "null".
std::string format_double(double number);

// Parses `text` as exactly one JSON document (white space around it allowed, a byte-order mark
// not) nested at most `k_max_json_depth` deep, passing each parse event to `watch` when given.
// The error is the reader's description of the problem.
std::expected<JsonValue, std::string>
read_json(std::string_view text, const JsonValue::parser_callback_t& watch = nullptr);

// `read_json` of `text`, or nothing when it fails.
std::optional<JsonValue> parse_json(std::string_view text);

} // namespace kelto
