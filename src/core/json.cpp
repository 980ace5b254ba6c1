#include "core/json.hpp"

#include <limits>

namespace kelto {

const JsonValue* json_at(const JsonValue& value, std::string_view pointer) {
  try {
    const JsonValue::json_pointer ptr{std::string(pointer)};
    if (!value.contains(ptr)) {
      return nullptr;
    }
    return &value.at(ptr);
  } catch (const JsonValue::exception&) {
    return nullptr;
  }
}

std::optional<std::string> str_at(const JsonValue& value, std::string_view pointer) {
  const JsonValue* found = json_at(value, pointer);
  if (found == nullptr || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::optional<std::int64_t> i64_at(const JsonValue& value, std::string_view pointer) {
  const JsonValue* found = json_at(value, pointer);
  if (found == nullptr) {
    return std::nullopt;
  }
  if (found->is_number_unsigned()) {
    const auto u = found->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (found->is_number_integer()) {
    return found->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<bool> bool_at(const JsonValue& value, std::string_view pointer) {
  const JsonValue* found = json_at(value, pointer);
  if (found == nullptr || !found->is_boolean()) {
    return std::nullopt;
  }
  return found->get<bool>();
}

const JsonValue* array_at(const JsonValue& value, std::string_view pointer) {
  const JsonValue* found = json_at(value, pointer);
  return found != nullptr && found->is_array() ? found : nullptr;
}

std::string dump_compact(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

std::string dump_pretty(const JsonValue& value) {
  return value.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

std::optional<JsonValue> parse_json(std::string_view text) {
  JsonValue parsed = JsonValue::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

} // namespace kelto
