#include "auth/docker_wiring.hpp"

#include "core/json.hpp"

namespace kelto {

TextResult<std::string> merge_cred_helper(const std::optional<std::string>& config_text,
                                          std::string_view registry) {
  JsonValue config = JsonValue::object();
  if (config_text) {
    auto parsed = parse_json(*config_text);
    if (!parsed || !parsed->is_object()) {
      return std::unexpected(std::string("it is not a JSON object"));
    }
    config = std::move(*parsed);
  }
  JsonValue& helpers = config["credHelpers"];
  if (!helpers.is_object()) {
    helpers = JsonValue::object();
  }
  helpers[std::string(registry)] = "kelto";
  return dump_pretty(config);
}

TextResult<std::filesystem::path> link_credential_helper() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(error.message());
  }
  const std::filesystem::path dir = executable.parent_path();
  if (dir.empty()) {
    return std::unexpected(std::string("cannot locate the kelto binary directory"));
  }
  const std::filesystem::path link = dir / "docker-credential-kelto";
  // A dangling link counts as something to replace, so the lookup does not follow links.
  if (std::filesystem::exists(std::filesystem::symlink_status(link, error))) {
    std::filesystem::remove(link, error);
  }
  const std::filesystem::path name = executable.filename();
  std::filesystem::create_symlink(name.empty() ? std::filesystem::path("kelto") : name, link,
                                  error);
  if (error) {
    return std::unexpected(error.message());
  }
  return link;
}

} // namespace kelto
