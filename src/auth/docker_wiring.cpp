#include "auth/docker_wiring.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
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

Result<DockerConfigLock> lock_docker_config(const std::filesystem::path& docker_dir) {
  const std::filesystem::path path = docker_dir / "config.json.kelto-lock";
  // The lock is a means to write config.json: a failure names the file the user knows.
  const auto refuse = [&](int error) {
    return fail(ErrorKind::failure,
                cannot_write_text(docker_dir / "config.json", std::strerror(error)));
  };
  // Never through a link, and never waiting on a FIFO someone put there.
  DockerConfigLock lock{
      UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600))};
  if (lock.file.get() < 0) {
    return refuse(errno);
  }
  // Root saving in another user's home leaves the lock to the folder's owner, whose own saves
  // must open it later.
  struct stat folder {};
  struct stat made {};
  if (::geteuid() == 0 && ::stat(docker_dir.c_str(), &folder) == 0 &&
      ::fstat(lock.file.get(), &made) == 0 && made.st_uid != folder.st_uid &&
      ::fchown(lock.file.get(), folder.st_uid, folder.st_gid) != 0) {
    return refuse(errno);
  }
  while (::flock(lock.file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return refuse(errno);
    }
  }
  return lock;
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

  // Read only where the save writes: not through a link it would not follow, nor from a file
  // another user could have put in place.
  auto read = read_state_file(config);
  if (!read) {
    return fail(ErrorKind::failure, std::move(read).error());
  }
  std::optional<std::string> current;
  if (*read) {
    if (!is_valid_utf8(**read)) {
      return unusable();
    }
    current = std::move(**read);
  } else if (read->error().kind != ErrorKind::not_found) {
    return cannot_read(read->error().message);
  }
  const auto merged = merge_cred_helper(current, registry);
  if (!merged) {
    return unusable();
  }
  // The file may hold other registries' passwords: an existing file keeps its mode, a new one is
  // private.
  if (auto written = write_file_atomic(config, *merged, k_private_new_file); !written) {
    return fail(ErrorKind::failure, std::move(written).error());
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
