#include "apps/spec.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <string>

#include "core/text.hpp"

namespace kelto {
namespace {

constexpr std::array<SizePreset, 6> k_size_catalog{{
    {"nano-1", 100, 128},
    {"small-1", 250, 256},
    {"small-2", 500, 512},
    {"medium-1", 1000, 1024},
    {"medium-2", 2000, 2048},
    {"large-1", 4000, 4096},
}};

// `text` as an optionally signed run of ASCII digits within the signed 64-bit range; nothing else,
// not even inner white space, may appear.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Parsing with the sign attached keeps the most negative value in range.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const char* end = signed_digits.data() + signed_digits.size();
  const auto [ptr, ec] = std::from_chars(signed_digits.data(), end, value);
  if (ec != std::errc{} || ptr != end) {
    return std::nullopt;
  }
  return value;
}

JsonValue string_array(const std::vector<std::string>& items) {
  JsonValue array = JsonValue::array();
  for (const std::string& item : items) {
    array.push_back(item);
  }
  return array;
}

} // namespace

std::span<const SizePreset> size_catalog() {
  return k_size_catalog;
}

std::pair<std::int64_t, std::int64_t> size_preset(std::optional<std::string_view> name) {
  if (!name) {
    return {0, 0};
  }
  for (const SizePreset& preset : k_size_catalog) {
    if (preset.name == *name) {
      return {preset.cpu_millis, preset.memory_mb};
    }
  }
  return {0, 0};
}

std::optional<std::int64_t> parse_duration_secs(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  if (auto seconds = parse_decimal(trimmed)) {
    return seconds;
  }
  std::int64_t factor = 0;
  switch (trimmed.back()) {
  case 's':
    factor = 1;
    break;
  case 'm':
    factor = 60;
    break;
  case 'h':
    factor = 3600;
    break;
  default:
    return std::nullopt;
  }
  const auto count = parse_decimal(trimmed.substr(0, trimmed.size() - 1));
  if (!count) {
    return std::nullopt;
  }
  // Minutes or hours whose seconds overflow read as none rather than wrapping into a wrong deadline
  // or health setting.
  if (*count > std::numeric_limits<std::int64_t>::max() / factor ||
      *count < std::numeric_limits<std::int64_t>::min() / factor) {
    return std::nullopt;
  }
  return *count * factor;
}

Result<JsonValue> build_spec(const AppToml& manifest, std::optional<std::string_view> image) {
  const bool is_static = manifest.kind == "static";
  const std::optional<std::string_view> candidate =
      image ? image : std::optional<std::string_view>(manifest.deploy.image);
  if (!candidate || trim(*candidate).empty()) {
    if (is_static) {
      return fail(ErrorKind::usage,
                  "internal: a static deploy reached the spec builder without a pushed artifact");
    }
    return fail(ErrorKind::usage, "no image — set [deploy].image in app.toml or pass --image");
  }
  const auto [cpu_millis, memory_mb] = size_preset(manifest.scale.size);

  JsonValue spec = JsonValue::object();
  spec["name"] = manifest.app;
  spec["kind"] = manifest.kind;
  spec["image"] = std::string(*candidate);
  spec["env"] = JsonValue::object();
  for (const auto& [key, value] : manifest.env) {
    spec["env"][key] = value;
  }
  spec["replicas"] = manifest.scale.replicas.value_or(1);
  spec["cpuMillis"] = cpu_millis;
  spec["memoryMb"] = memory_mb;
  if (manifest.scale.size) {
    spec["size"] = *manifest.scale.size;
  }
  if (manifest.cron.schedule) {
    spec["cronSchedule"] = *manifest.cron.schedule;
  }
  if (manifest.cron.command) {
    spec["cronCommand"] = string_array(*manifest.cron.command);
  }

  if (is_static) {
    // A static site is served by the platform itself: ports, health checks and network placement
    // do not apply to it.
    const StaticTable& site = manifest.static_;
    spec["staticConfig"] = {
        {"spa", site.spa},
        {"notFound", site.not_found ? JsonValue(*site.not_found) : JsonValue(nullptr)},
        {"immutable", site.immutable ? string_array(*site.immutable) : JsonValue(nullptr)},
    };
  } else {
    const HttpTable& http = manifest.http;
    if (http.port) {
      spec["httpPort"] = *http.port;
    }
    if (http.checks.path) {
      spec["healthPath"] = *http.checks.path;
    }
    if (auto interval =
            http.checks.interval ? parse_duration_secs(*http.checks.interval) : std::nullopt) {
      spec["healthIntervalS"] = *interval;
    }
    if (auto timeout =
            http.checks.timeout ? parse_duration_secs(*http.checks.timeout) : std::nullopt) {
      spec["healthTimeoutS"] = *timeout;
    }
    if (manifest.network.network) {
      spec["network"] = *manifest.network.network;
    }
    if (manifest.network.security_groups) {
      spec["securityGroups"] = string_array(*manifest.network.security_groups);
    }
  }

  JsonValue body = JsonValue::object();
  body["spec"] = std::move(spec);
  return body;
}

} // namespace kelto
