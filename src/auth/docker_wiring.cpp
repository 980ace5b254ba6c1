#include "auth/docker_wiring.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/saved_files.hpp"
#include "core/text.hpp"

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

std::optional<DockerConfigDir> docker_config_dir(const EnvReader& env) {
  if (auto named = env("DOCKER_CONFIG"); named && !named->empty()) {
    return DockerConfigDir{std::filesystem::path(std::move(*named)), true};
  }
  if (auto home = home_dir()) {
    return DockerConfigDir{*home / ".docker", false};
  }
  return std::nullopt;
}

Status set_cred_helper(const std::filesystem::path& config, std::string_view registry) {
  const auto cannot_read = [&](std::string_view why) {
    return fail(ErrorKind::failure, fmt::format("cannot read {}: {}", config.string(), why));
  };
  const auto unusable = [&] {
    return fail(ErrorKind::failure,
                fmt::format("cannot update {}: it does not hold a JSON object; the file was left "
                            "unchanged",
                            config.string()));
  };

  // Read only where the save writes, never from a file another user could have put in place, and
  // held from the read to the save, so runs at the same time never lose each other's entries.
  while (true) {
    auto held = HeldFile::take(config, "read");
    if (!held) {
      return fail(ErrorKind::failure, std::move(held).error());
    }
    const auto read = held->read(k_state_file_limit);
    std::optional<std::string> current;
    if (read) {
      if (!is_valid_utf8(*read)) {
        return unusable();
      }
      current = *read;
    } else if (read.error().kind != ErrorKind::not_found) {
      return cannot_read(read.error().message);
    }
    const auto merged = merge_cred_helper(current, registry);
    if (!merged) {
      return unusable();
    }
    // The file may hold other registries' passwords: an existing file keeps its mode, a new one
    // is private.
    auto saved = held->save(*merged, k_private_new_file);
    if (!saved) {
      return fail(ErrorKind::failure, std::move(saved).error());
    }
    if (*saved) {
      return {};
    }
  }
  return {};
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
  // An empty folder in the way goes (one that holds something stays, refused as a file in the
  // way); anything else is replaced in one step, a link made beside it and renamed over it, so
  // runs at the same time never find another's link in their way.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(link, error))) {
    std::filesystem::remove(link, error);
    if (std::filesystem::exists(std::filesystem::symlink_status(link, error))) {
      return std::unexpected(std::string(std::strerror(EEXIST)));
    }
  }
  const std::filesystem::path name = executable.filename();
  const std::filesystem::path made = dir / fmt::format(".docker-credential-kelto.{}", ::getpid());
  std::filesystem::remove(made, error);
  std::filesystem::create_symlink(name.empty() ? std::filesystem::path("kelto") : name, made,
                                  error);
  if (!error) {
    std::filesystem::rename(made, link, error);
  }
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(made, ignored);
    return std::unexpected(error.message());
  }
  return link;
}

} // namespace kelto
