// The release server the self-upgrade reads: the published version, and each build with its
// checksum file. Like a download site, it asks for no token.
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "world.hpp"

namespace kelto::sim {
namespace {

// The seed's "release" member: {"version", "build" or "build_file"}; null when there is no usable
// one.
const JsonValue* release_seed(const World& world) {
  const JsonValue* release = json_at(world.seed, "/release");
  if (release == nullptr || !str_at(*release, "/version") ||
      (!str_at(*release, "/build") && !str_at(*release, "/build_file"))) {
    return nullptr;
  }
  return release;
}

// The published build: "build" as bytes, or the content of the file "build_file" names (a build
// that is no text, such as a real executable).
std::string release_build(const JsonValue& release) {
  if (const auto build = str_at(release, "/build")) {
    return *build;
  }
  std::ifstream file(*str_at(release, "/build_file"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

Reply raw_reply(std::string bytes) {
  Reply reply;
  reply.raw = std::move(bytes);
  return reply;
}

Reply latest_version(World& world, const Call&) {
  const JsonValue* release = release_seed(world);
  if (release == nullptr) {
    return detail_reply(404, "no release is published");
  }
  return raw_reply(*str_at(*release, "/version") + "\n");
}

// The build under any asset name of the published version, or its checksum file when the name
// ends in ".sha256": the hex digest, two spaces and the asset name.
Reply package_file(World& world, const Call& call) {
  const JsonValue* release = release_seed(world);
  if (release == nullptr || call.params[0] != *str_at(*release, "/version")) {
    return detail_reply(404, fmt::format("no release {}", call.params[0]));
  }
  const std::string build = release_build(*release);
  std::string_view asset = call.params[1];
  if (!asset.ends_with(".sha256")) {
    return raw_reply(build);
  }
  asset.remove_suffix(std::string_view(".sha256").size());
  const std::string digest = sha256_hex(build);
  return raw_reply(fmt::format("{}  {}\n", digest, asset));
}

const RouteTable k_routes{{
    {"GET", "/cli/version", latest_version, false},
    {"GET", "/pkg/{}/{}", package_file, false},
}};

} // namespace
} // namespace kelto::sim
