/*
 * Builds the body {"spec": …} that a deploy posts, from the app manifest and an optional image
 * that overrides the manifest's. A missing or blank image fails with `usage` before anything is
 * built. CPU and memory come from the manifest's size preset. A static app gets a `staticConfig`
 * object, while other apps get their port, health-check and network fields.
 */
#include "apps/spec.hpp"

#include <string>

#include <fmt/format.h>

#include "core/duration.hpp"
#include "core/text.hpp"
#include "platform/size_catalog.hpp"

namespace kelto {
namespace {

// Items keep their order; an empty vector gives [].
JsonValue string_array(const std::vector<std::string>& items) {
  JsonValue array = JsonValue::array();
  for (const std::string& item : items) {
    array.push_back(item);
  }
  return array;
}

} // namespace

Result<JsonValue> build_spec(const AppToml& manifest, std::optional<std::string_view> image,
                             ImageOption option) {
  const bool is_static = manifest.kind == "static";
  // A given image wins even when it is blank, so `--image " "` fails although the manifest may
  // name one.
  const std::optional<std::string_view> candidate =
      image ? image : std::optional<std::string_view>(manifest.deploy.image);
  if (!candidate || trim(*candidate).empty()) {
    if (is_static) {
      return fail(ErrorKind::usage,
                  "internal: a static deploy reached the spec builder without a pushed artifact");
    }
    return fail(ErrorKind::usage,
                fmt::format("no image — set [deploy].image in app.toml{}",
                            option == ImageOption::offered ? " or pass --image" : ""));
  }
  // The preset is looked up even without a size, yet "size" itself is sent only when set.
  const auto [cpu_millis, memory_mb] = size_preset(manifest.scale.size);

  JsonValue spec = JsonValue::object();
  spec["name"] = manifest.app;
  spec["kind"] = manifest.kind;
  spec["image"] = std::string(*candidate);
  spec["env"] = JsonValue::object();
  for (const auto& [key, value] : manifest.env) {
    spec["env"][key] = value;
  }
  // One replica unless the manifest says otherwise.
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
    // An interval that parse_duration_secs cannot read leaves the field out instead of failing the
    // build.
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
